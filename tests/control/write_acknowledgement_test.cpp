// The unit's answers to control writes, judged against the echo each write expects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_fixture.h"

using standin::HostCall;
using testing_support::ControlUnderTest;
using testing_support::Snapshot;

namespace {

struct AckCase {
    const char* name;
    int tag;                            // current_tab when the answer arrives
    std::int32_t pending_value;         // the echo the write expects
    std::vector<std::uint16_t> answer;  // rx_regs from word 0
    int result;
    std::int32_t control_result;        // -1: not judged
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

const AckCase ack_cases[] = {
    {"power_on_echo_1", 100, 1, {1}, 0, 1},
    {"power_on_echo_0", 100, 1, {0}, 0, 3},
    {"power_off_echo_0", 102, 0, {0}, 0, 1},
    {"power_off_echo_1", 102, 0, {1}, 0, 3},
    {"setpoint_250", 106, 250, {250}, 0, 1},
    {"setpoint_251_for_250", 106, 250, {251}, 0, 3},
    {"setpoint_by_identifier_224", 106, 224, {224}, 0, 1},
    {"raw_single_top_bit_set", 206, 65535, {65535}, 0, 1},
    // The word is widened without sign: 0xFFFF is 65535, never -1.
    {"raw_single_top_bit_is_not_minus_one", 206, -1, {65535}, 0, 3},
    {"raw_single_ignores_word_1", 206, 5, {5, 9}, 0, 1},
    {"raw_multiple_16_and_count", 210, 3, {16, 3}, 0, 1},
    {"raw_multiple_16_and_other_count", 210, 3, {16, 2}, 0, 3},
    {"raw_multiple_words_swapped", 210, 3, {3, 16}, 0, 3},
    {"raw_multiple_no_function_code", 210, 3, {0, 3}, 0, 3},
    {"raw_multiple_count_top_bit_set", 210, 40000, {16, 40000}, 0, 1},
    {"tag_101_ignored", 101, 1, {1}, 1, -1},
    {"tag_207_ignored", 207, 5, {5}, 1, -1},
    {"tag_310_ignored", 310, 224, {224}, 1, -1},
    {"tag_320_ignored", 320, 1, {1}, 1, -1},
};

class AckTable : public ::testing::TestWithParam<AckCase> {};

// A write tag's answer sets control_result, then resets the exchange once, and returns 0;
// the tag, pending_value and the record stay. Other tags are dropped untouched: 1.
TEST_P(AckTable, JudgesTheEcho)
{
    const AckCase& c = GetParam();
    ControlUnderTest t;
    t.device.current_tab = c.tag;
    t.device.control_result = -1;
    t.device.pending_value = c.pending_value;
    const std::vector<unsigned char> record_before = t.record_bytes();

    EXPECT_EQ(t.host.respond(c.answer), c.result);

    EXPECT_EQ(t.device.control_result, c.control_result);
    EXPECT_EQ(t.device.current_tab, c.tag);
    EXPECT_EQ(t.device.pending_value, c.pending_value);
    EXPECT_EQ(t.record_bytes(), record_before);
    EXPECT_TRUE(t.host.requests.empty());
    const std::vector<Snapshot> judged = {{HostCall::reset, c.tag, c.control_result, c.pending_value}};
    EXPECT_EQ(t.seen, c.result == 0 ? judged : std::vector<Snapshot>());
}

INSTANTIATE_TEST_SUITE_P(Answers, AckTable, ::testing::ValuesIn(ack_cases),
                         [](const ::testing::TestParamInfo<AckCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
