#pragma once

#include <stdexcept>
#include <string>

#include <json/reader.h>
#include <json/value.h>

namespace testing_support {

inline Json::Value parse_json(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text, value)) throw std::invalid_argument("bad JSON in test: " + text);
    return value;
}

}  // namespace testing_support
