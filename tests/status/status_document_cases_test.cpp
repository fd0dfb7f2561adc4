// Whole documents: each folder under cases/ holds a record image (record.hex) and the
// compact text the document of that record serialises to (document.json), so that a
// change of any member, value or text shows.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "device_under_test.h"
#include "json_text.h"
#include "status_fixture.h"

namespace {

std::string case_file(const std::string& name, const char* file)
{
    const std::string path = std::string(HR31VNT_STATUS_CASES) + "/" + name + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A record image written as hexadecimal bytes; "#" starts a comment.
HR31VNT_Data_t parse_record(const std::string& text)
{
    std::vector<unsigned char> bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string field;
        while (fields >> field) {
            std::size_t used = 0;
            const unsigned long byte = std::stoul(field, &used, 16);
            if (used != field.size() || field.size() != 2 || byte > 0xFF)
                throw std::invalid_argument("not a hexadecimal byte: " + field);
            bytes.push_back(static_cast<unsigned char>(byte));
        }
    }
    HR31VNT_Data_t record;
    if (bytes.size() != sizeof record)
        throw std::invalid_argument("record image of " + std::to_string(bytes.size()) + " bytes");
    std::memcpy(&record, bytes.data(), sizeof record);
    return record;
}

class DocumentCaseTest : public ::testing::TestWithParam<const char*> {};

// The record's document serialises (compact writer, as request 801 hands it out) to
// exactly the case's text.
TEST_P(DocumentCaseTest, SerialisesExactly)
{
    testing_support::DeviceUnderTest t;
    t.device.record = parse_record(case_file(GetParam(), "record.hex"));
    const std::string expected = case_file(GetParam(), "document.json");

    const Json::Value& document = status_testing::rebuilt(t.device);
    EXPECT_EQ(Json::FastWriter().write(document), expected);
    // The same comparison member by member, readable where the text above is escaped.
    EXPECT_EQ(status_testing::differences(document, testing_support::parse_json(expected)),
              std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentCaseTest,
                         ::testing::Values("known_record", "zero_record"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
