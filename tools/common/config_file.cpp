#include "config_file.h"

#include <sstream>

#include <json/reader.h>

#include "whole_file.h"

namespace tools {

std::optional<Json::Value> read_config_file(const std::string& path, std::vector<std::string>& errors)
{
    std::string bytes;
    if (!read_whole_file(path, bytes)) {
        errors.push_back(path + ": cannot be read");
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string why;
    std::istringstream text(bytes);
    if (!Json::parseFromStream(builder, text, &root, &why)) {
        // jsoncpp's report, "* Line 1, Column 2\n  Missing ...\n", on one line.
        std::string line;
        std::istringstream parts(why);
        for (std::string part; std::getline(parts, part);) {
            const std::size_t begin = part.find_first_not_of("* \t");
            if (begin != std::string::npos) line += (line.empty() ? "" : ": ") + part.substr(begin);
        }
        errors.push_back(path + ": not JSON: " + line);
        return std::nullopt;
    }
    return root;
}

}  // namespace tools
