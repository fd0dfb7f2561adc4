// Completion of a cycle, cache images and value queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "device_under_test.h"
#include "standin/ttime_hook.h"
#include "stdout_capture.h"

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::second_clock;
using standin::HostCall;
using testing_support::DeviceUnderTest;
using testing_support::StdoutCapture;

namespace {

ptime stamped_time;  // what the fixed clock below was asked to convert

ttime fixed_clock(ptime time)
{
    stamped_time = time;
    return ttime{2020, 3, 5, 7, 8, 9};
}

class Completion : public ::testing::Test {
protected:
    void TearDown() override { standin::set_ttime_hook(nullptr); }

    // An image of 105 bytes, every byte different from the zero record.
    static std::vector<unsigned char> image(std::size_t length = 105)
    {
        std::vector<unsigned char> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
        return bytes;
    }

    DeviceUnderTest t;
};

std::vector<HostCall> calls_of(const standin::RecordingHost& host)
{
    std::vector<HostCall> calls;
    for (const auto& c : host.calls) calls.push_back(c.call);
    return calls;
}

}  // namespace

// RoundDone stamps the record with get_ttime of last_update, publishes, resets, runs the
// threshold checks and writes the history, in that order, printing the rule count.
TEST_F(Completion, RoundDoneStepsInOrder)
{
    standin::set_ttime_hook(fixed_clock);
    t.device.rule_values.push_back({"stale", 1.0f});
    const ptime before = second_clock::local_time();
    StdoutCapture capture;
    t.device.RoundDone();
    EXPECT_EQ(capture.text(), "rvSize is 1\n");
    const ptime after = second_clock::local_time();

    EXPECT_TRUE(t.device.data_ready);
    EXPECT_LE(before, t.device.last_update);
    EXPECT_LE(t.device.last_update, after);
    EXPECT_EQ(t.device.last_update.time_of_day().fractional_seconds(), 0);
    EXPECT_EQ(stamped_time, t.device.last_update);
    EXPECT_EQ(t.device.cycle_state, 1);
    EXPECT_TRUE(t.device.rule_values.empty());
    EXPECT_EQ(t.host.batch_check_sizes, std::vector<std::size_t>{1});

    EXPECT_EQ(calls_of(t.host), (std::vector<HostCall>{HostCall::send_sp, HostCall::reset,
                                                       HostCall::batch_check_threshold,
                                                       HostCall::save_history}));
    const auto record = t.record_bytes();
    EXPECT_EQ(std::vector<unsigned char>(record.begin() + 98, record.end()),
              (std::vector<unsigned char>{0xE4, 0x07, 3, 5, 7, 8, 9}));
    EXPECT_EQ(t.host.published.at(0).bytes, record);
    EXPECT_EQ(t.host.history.at(0), record);
}

// Without a steered clock the stamp is the calendar time of last_update.
TEST_F(Completion, StampIsTheLocalTimeOfCompletion)
{
    StdoutCapture quiet;
    t.device.RoundDone();
    const ttime expected = standin::calendar_ttime(t.device.last_update);
    EXPECT_EQ(std::memcmp(&t.device.record.update_time, &expected, sizeof expected), 0);
    EXPECT_GE(t.device.record.update_time.year, 2024);
}

// threshold_alarm ends equal to the host's batch check, whatever it held before.
TEST_F(Completion, ThresholdAlarmFollowsTheBatchCheck)
{
    StdoutCapture quiet;
    for (bool before : {false, true})
        for (bool check : {false, true}) {
            t.device.threshold_alarm = before;
            t.host.batch_check_result = check;
            t.device.RoundDone();
            EXPECT_EQ(t.device.threshold_alarm, check) << before << check;
        }
}

// Only an image of exactly 105 bytes is taken; any other length, or none, changes nothing.
TEST_F(Completion, CacheImagesOfOtherLengthsAreRefused)
{
    for (std::size_t length : {0u, 1u, 104u, 106u, 210u}) {
        const auto bytes = image(length);
        EXPECT_FALSE(t.device.LoadFromCache(bytes.data(), static_cast<int>(length))) << length;
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_FALSE(t.device.LoadFromCache(text)) << length;
    }
    EXPECT_FALSE(t.device.LoadFromCache(nullptr, 105));
    EXPECT_FALSE(t.device.LoadFromCache(image().data(), -105));
    EXPECT_FALSE(t.device.data_ready);
    EXPECT_TRUE(t.device.last_update.is_not_a_date_time());
    EXPECT_EQ(t.record_bytes(), std::vector<unsigned char>(105, 0));
    EXPECT_TRUE(t.host.calls.empty());
}

// A 105-byte image, by pointer or as a string, completes a cycle: the host receives the
// image with only bytes 98 to 104 replaced by the stamp, its device_id kept as it stands.
TEST_F(Completion, CacheImageCompletesACycle)
{
    standin::set_ttime_hook(fixed_clock);
    t.device.device_id = 1;
    const auto bytes = image();
    auto expected = bytes;
    const unsigned char stamp[] = {0xE4, 0x07, 3, 5, 7, 8, 9};
    std::copy(std::begin(stamp), std::end(stamp), expected.begin() + 98);

    StdoutCapture quiet;
    ASSERT_TRUE(t.device.LoadFromCache(bytes.data(), 105));
    const std::string text(bytes.begin(), bytes.end());
    QDXSPDevice& as_host_sees_it = t.device;
    ASSERT_TRUE(as_host_sees_it.LoadFromCache(text));

    EXPECT_TRUE(t.device.data_ready);
    ASSERT_EQ(t.host.published.size(), 2u);
    ASSERT_EQ(t.host.history.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(t.host.published[i].bytes, expected);
        EXPECT_EQ(t.host.published[i].id, 5156);
        EXPECT_EQ(t.host.history[i], expected);
    }
    EXPECT_EQ(std::uint32_t{t.device.record.device_id}, 0x04030201u);  // a copy: packed
}

// Value queries always fail; the text tells whether the data is missing, stale or merely
// not offered, with 61 seconds as the first stale age.
TEST_F(Completion, ValueQueriesTellWhy)
{
    auto text_of_query = [&] {
        try {
            t.device.Get_Value(1, "回风温度测量值");
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("returned a value");
    };
    EXPECT_EQ(text_of_query(), "数据未就绪");

    StdoutCapture quiet;
    t.device.RoundDone();
    struct Case {
        long age_seconds;
        const char* text;
    };
    for (const Case c : {Case{0, "不支持变量"}, Case{60, "不支持变量"}, Case{61, "数据已超时"},
                         Case{3600, "数据已超时"}, Case{-3600, "不支持变量"}}) {
        // Repeat when the clock turned a second during the query, which moves the age.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ptime now = second_clock::local_time();
            t.device.last_update = now - seconds(c.age_seconds);
            const std::string text = text_of_query();
            if (second_clock::local_time() != now) continue;
            EXPECT_EQ(text, c.text) << c.age_seconds;
            break;
        }
    }
}
