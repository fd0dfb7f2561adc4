/*
 * Checks gateway::read_strict_json from two sides: which texts it takes, with the exact error for
 * each one it refuses, and what value comes out of a text it takes. The first test runs a table of
 * cases through one loop, so a new rule needs only a new row. The second reads members back and
 * writes the value out again with json_text. The messages are compared whole, so rewording one or
 * shifting its offset fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_io.h"

namespace {

// A body is RFC 8259 JSON and nothing more, nested at most eight deep: everything jsoncpp
// would let through by itself (comments, "01", "+1", "1.", raw control characters,
// bytes that are no UTF-8, a byte-order mark) is refused, with where and why.
TEST(StrictJson, RefusesAllButRfc8259)
{
    struct Case {
        std::string text;
        std::string error;  // empty: taken
    };
    // The two sides of the depth limit: eight brackets are taken, and with nine the error names
    // offset 8, the ninth bracket counted from zero.
    const std::string nine(9, '['), eight(8, '[');
    // Offsets count bytes from zero and point at where reading stopped, which may lie past the
    // mistake: in [1,2,] the comma is at 4, but the error gives 5, the bracket after it.
    const Case cases[] = {
        {R"({"degrees":27})", ""},
        {" \t\r\n{\"a\":[1,-0.5e+3,true,false,null,\"\\u00e9\\n\"]} \n", ""},
        {"{\"a\":\"\xE6\xB8\xA9\xF0\x9F\x8C\xA1\"}", ""},
        {eight + std::string(8, ']'), ""},
        {R"({"degrees":27,})", "not JSON: a trailing comma at offset 14"},
        {R"([1,2,])", "not JSON: a trailing comma at offset 5"},
        {R"({"degrees":27 /* c */})", "not JSON: a comment at offset 14"},
        {"// c\n{\"degrees\":27}", "not JSON: a comment at offset 0"},
        {R"({"degrees":27}x)", "not JSON: something after the value at offset 14"},
        {R"({"degrees":27}{})", "not JSON: something after the value at offset 14"},
        {R"({"degrees":27,"degrees":28})", "not JSON: a key given twice in one object"},
        {R"({"degrees":027})", "not JSON: a number with a leading zero at offset 12"},
        {R"({"degrees":+27})", "not JSON: not a value at offset 11"},
        {R"({"degrees":27.})", "not JSON: no digits after the decimal point at offset 14"},
        {R"({"degrees":-})", "not JSON: not a value at offset 12"},
        {R"({"degrees":1e})", "not JSON: no digits in the exponent at offset 13"},
        {R"({"degrees":.5})", "not JSON: not a value at offset 11"},
        {R"({"degrees":NaN})", "not JSON: not a value at offset 11"},
        {R"({'degrees':27})", "not JSON: no key at offset 1"},
        {R"({degrees:27})", "not JSON: no key at offset 1"},
        {"{\"a\":\"x\ty\"}", "not JSON: an unescaped control character at offset 7"},
        {"{\"a\":\"\xFF\"}", "not JSON: a string that is not UTF-8 at offset 6"},
        {"{\"a\":\"\xC0\xAF\"}", "not JSON: a string that is not UTF-8 at offset 6"},
        {"{\"a\":\"\xED\xA0\x80\"}", "not JSON: a string that is not UTF-8 at offset 6"},
        {"\xEF\xBB\xBF{}", "not JSON: not a value at offset 0"},
        {R"({"a":"\x"})", "not JSON: an unknown escape at offset 8"},
        {R"({"a":"\u12"})", "not JSON: a \\u escape without four hexadecimal digits at offset 10"},
        {R"({"a":"open)", "not JSON: an unterminated string at offset 10"},
        {R"({"a" 1})", "not JSON: no ':' after the key at offset 5"},
        {R"({"a":1 "b":2})", "not JSON: no ',' or '}' at offset 7"},
        {"", "not JSON: no value at offset 0"},
        {"tru", "not JSON: not a value at offset 0"},
        {nine + std::string(9, ']'), "not JSON: arrays and objects nested deeper than 8 at offset 8"},
        {R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":1}}}}}}}}})",
         "not JSON: arrays and objects nested deeper than 8 at offset 40"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so no message carries over from the one before.
        std::string error;
        const auto value = gateway::read_strict_json(c.text, error);
        EXPECT_EQ(value.has_value(), c.error.empty()) << c.text;
        // The error counts only when no value came back; a text wrongly taken compares as empty
        // and fails here too.
        EXPECT_EQ(value ? std::string() : error, c.error) << c.text;
    }
}

// What was taken is the value the text holds.
TEST(StrictJson, GivesTheValue)
{
    std::string error;
    const auto value = gateway::read_strict_json(R"({"address":20,"values":[1,65535]})", error);
    // Stops the test here, since the lines below dereference the value.
    ASSERT_TRUE(value) << error;
    EXPECT_EQ((*value)["address"].asInt(), 20);
    EXPECT_EQ((*value)["values"][1].asInt(), 65535);
    // jsoncpp keeps members sorted by key, and these are already in that order, so the text comes
    // back unchanged.
    EXPECT_EQ(gateway::json_text(*value), R"({"address":20,"values":[1,65535]})");
}

}  // namespace
