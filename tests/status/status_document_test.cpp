// The status document as GenJsonData builds it from the record: the value of every kind
// of member, its shape after any rebuild, and when a request rebuilds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "device_under_test.h"
#include "status/document_keys.h"
#include "status_fixture.h"
#include "stdout_capture.h"

using status_testing::complete_cycle;
using status_testing::differences;
using status_testing::rebuilt;
using status_testing::set_register;
using status_testing::zero_document;
using testing_support::DeviceUnderTest;

namespace {

const std::vector<std::string> no_differences;

struct RegisterCase {
    const char* name;
    int reg;
    std::uint16_t word;
    // The members that differ from the document of a zero-filled record.
    std::vector<std::pair<const char*, Json::Value>> members;
};

void PrintTo(const RegisterCase& c, std::ostream* out)
{
    *out << "register " << c.reg << " word " << c.word;
}

const Json::Value invalid("无效值");

const RegisterCase register_cases[] = {
    {"power_switch_0", 0, 0, {{"开关机", Json::Value("关机")}}},
    {"power_switch_1", 0, 1, {{"开关机", Json::Value("开机")}}},
    {"power_switch_2", 0, 2, {{"开关机", invalid}}},
    {"power_switch_65535", 0, 65535, {{"开关机", invalid}}},
    {"temp_ctrl_mode_1", 9, 1, {{"温度控制方式", Json::Value("送风")}}},
    {"temp_ctrl_mode_2", 9, 2, {{"温度控制方式", invalid}}},
    {"temp_ctrl_mode_7", 9, 7, {{"温度控制方式", invalid}}},
    {"temp_ctrl_mode_65535", 9, 65535, {{"温度控制方式", invalid}}},
    {"alarm_clear_1", 64, 1, {{"解除当前告警", Json::Value("执行解除当前告警")}}},
    {"alarm_clear_2", 64, 2, {{"解除当前告警", invalid}}},
    {"alarm_clear_65535", 64, 65535, {{"解除当前告警", invalid}}},
    // Tenths hold the single-precision quotient, and the word is never negative.
    {"ret_temp_231", 3, 231, {{"回风温度测量值", Json::Value(23.100000381469727)}}},
    {"ret_temp_7", 3, 7, {{"回风温度测量值", Json::Value(0.69999998807907104)}}},
    {"ret_temp_250", 3, 250, {{"回风温度测量值", Json::Value(25.0)}}},
    {"ret_temp_65535", 3, 65535, {{"回风温度测量值", Json::Value(6553.5)}}},
    {"ret_temp_top_bit", 3, 0xFFCE, {{"回风温度测量值", Json::Value(6548.60009765625)}}},
    {"humidifier_current_25", 30, 25, {{"加湿电流", Json::Value(2.5)}}},
    {"phase_a_voltage_380", 59, 380, {{"A相电压", Json::Value(38.0)}}},
    {"grid_frequency_500", 62, 500, {{"电网频率", Json::Value(50.0)}}},
    {"undervoltage_limit_65535", 52, 65535, {{"欠压告警阈值", Json::Value(6553.5)}}},
    // The fan speeds are whole units, not tenths.
    {"indoor_fan_speed_1450", 40, 1450, {{"内风机转速", Json::Value(1450.0)}}},
    {"outdoor_fan_speed_65535", 42, 65535, {{"室外机转速", Json::Value(65535.0)}}},
    // Registers carried in the record but not interpreted change nothing.
    {"reg_10", 10, 0xFFFF, {}},
    {"reg_11", 11, 0xFFFF, {}},
    {"reg_31", 31, 0xFFFF, {}},
    {"reg_32", 32, 0xFFFF, {}},
    {"reg_33", 33, 0xFFFF, {}},
    {"reg_34", 34, 0xFFFF, {}},
    {"reg_36", 36, 0xFFFF, {}},
    {"reg_38", 38, 0xFFFF, {}},
    {"reg_39", 39, 0xFFFF, {}},
    {"reg_41", 41, 0xFFFF, {}},
};

class RegisterCaseTest : public ::testing::TestWithParam<RegisterCase> {};

// One register word gives exactly the listed members, and leaves every other member as a
// zero-filled record shows it.
TEST_P(RegisterCaseTest, GivesExactlyItsMembers)
{
    const RegisterCase& c = GetParam();
    DeviceUnderTest t;
    set_register(t.device.record, c.reg, c.word);
    Json::Value expected = zero_document();
    for (const auto& [key, value] : c.members) expected[key] = value;
    EXPECT_EQ(differences(rebuilt(t.device), expected), no_differences);
}

INSTANTIATE_TEST_SUITE_P(Words, RegisterCaseTest, ::testing::ValuesIn(register_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a set bit of a bit word means.
struct BitMeaning {
    int bit;
    const char* key;
    const char* set_text;
    bool alarm;  // also a boolean in "AlertArray"
};

BitMeaning alarm(int bit, const char* key) { return {bit, key, "告警", true}; }

struct BitWord {
    int reg;
    std::vector<BitMeaning> bits;  // the bits not listed mean nothing
};

const BitWord bit_words[] = {
    {12,
     {{0, "开关机状态", "开机", false},
      {1, "风机状态", "开启", false},
      {2, "制热状态", "开启", false},
      {3, "制冷状态", "开启", false},
      {4, "加湿状态", "开启", false},
      {5, "除湿状态", "开启", false},
      alarm(14, "告警状态")}},
    {13,
     {alarm(0, "回风高温告警"), alarm(1, "回风低温告警"), alarm(2, "回风高湿告警"),
      alarm(3, "回风低湿告警"), alarm(4, "送风高温告警"), alarm(5, "送风低温告警"),
      alarm(9, "内部通信异常"), alarm(10, "NTC异常"), alarm(11, "送风机过载")}},
    {14, {alarm(7, "压机1高压"), alarm(9, "压机1低压"), alarm(13, "压机1短周期")}},
    {15,
     {alarm(7, "加湿器电流过大"), alarm(9, "加湿器干烧"), alarm(10, "加湿器运行超时"),
      alarm(11, "加热器过载"), alarm(12, "加热器1运行超时"), alarm(14, "断电重启"),
      alarm(15, "相序错误")}},
    {16,
     {alarm(0, "电源频率偏高"), alarm(1, "电源频率偏低"), alarm(2, "A相过压"),
      alarm(3, "B相过压"), alarm(4, "C相过压"), alarm(5, "A相欠压"), alarm(6, "B相欠压"),
      alarm(7, "C相欠压"), alarm(8, "A相缺相"), alarm(9, "B相缺相"), alarm(10, "C相缺相"),
      alarm(11, "气流丢失告警"), alarm(12, "过滤网运行超时"), alarm(13, "过滤网告警"),
      alarm(14, "远程关机"), alarm(15, "溢水告警")}},
    {17, {alarm(0, "群控异常"), alarm(4, "烟雾告警"), alarm(5, "自定义告警")}},
    {18, {alarm(1, "加湿器异常"), alarm(3, "加湿器过载")}},
};

// The zero document with the meanings of `word`'s set bits applied.
Json::Value expected_for(const BitWord& bits, std::uint16_t word, const Json::Value& zero)
{
    Json::Value expected = zero;
    for (const BitMeaning& meaning : bits.bits) {
        if ((word >> meaning.bit & 1) == 0) continue;
        expected[meaning.key] = meaning.set_text;
        if (meaning.alarm) expected["AlertArray"][meaning.key] = true;
    }
    return expected;
}

// Every bit of the operating-state word and the six alarm words, set alone and cleared
// alone: each listed bit drives exactly its own member (the top bit like any other), and
// the bits not listed change nothing.
TEST(StatusDocument, EachBitAloneDrivesOnlyItsMember)
{
    const Json::Value zero = zero_document();
    for (const BitWord& bits : bit_words)
        for (int bit = 0; bit < 16; ++bit)
            for (const auto word : {static_cast<std::uint16_t>(1u << bit),
                                    static_cast<std::uint16_t>(~(1u << bit))}) {
                SCOPED_TRACE("register " + std::to_string(bits.reg) + " word " +
                             std::to_string(word));
                DeviceUnderTest t;
                set_register(t.device.record, bits.reg, word);
                EXPECT_EQ(differences(rebuilt(t.device), expected_for(bits, word, zero)),
                          no_differences);
            }
}

// "更新时间" prints the six calendar fields as plain decimal numbers, the one-byte fields
// as numbers and never as characters.
TEST(StatusDocument, UpdateTimeText)
{
    const struct {
        ttime time;
        const char* text;
    } cases[] = {
        {{2020, 3, 5, 8, 7, 9}, "2020-3-5 8:7:9"},
        {{2020, 12, 31, 23, 59, 58}, "2020-12-31 23:59:58"},
        {{0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"},
        {{1999, 10, 13, 0, 48, 65}, "1999-10-13 0:48:65"},
        {{65535, 255, 255, 255, 255, 128}, "65535-255-255 255:255:128"},
    };
    for (const auto& c : cases) {
        DeviceUnderTest t;
        t.device.record.update_time = c.time;
        EXPECT_EQ(rebuilt(t.device)["更新时间"], Json::Value(c.text)) << c.text;
    }
}

// After any rebuild the document has 79 top-level members, "AlertArray" is an object of
// 41 booleans, each equal to the state text of its top-level namesake, and every other
// member is a text or a real.
TEST(StatusDocument, SameShapeWhateverTheRecord)
{
    std::vector<HR31VNT_Data_t> records(3);
    std::memset(&records[1], 0xFF, sizeof records[1]);
    const std::vector<std::uint16_t> registers = testing_support::distinct_registers();
    for (int reg : {0, 3, 9, 12, 13, 14, 15, 16, 17, 18, 30, 40, 42, 45, 52, 57, 62, 64})
        set_register(records[2], reg, registers[static_cast<std::size_t>(reg)]);
    records[2].update_time = {2020, 3, 5, 8, 7, 9};

    for (const HR31VNT_Data_t& record : records) {
        DeviceUnderTest t;
        t.device.record = record;
        const Json::Value& document = rebuilt(t.device);
        ASSERT_TRUE(document.isObject());
        EXPECT_EQ(document.size(), 79u);
        const Json::Value& alerts = document["AlertArray"];
        ASSERT_TRUE(alerts.isObject());
        EXPECT_EQ(alerts.size(), 41u);
        for (const std::string& key : alerts.getMemberNames()) {
            ASSERT_TRUE(alerts[key].isBool()) << key;
            EXPECT_EQ(document[key], Json::Value(alerts[key].asBool() ? "告警" : "正常")) << key;
        }
        for (const std::string& key : document.getMemberNames()) {
            if (key == "AlertArray") continue;
            EXPECT_TRUE(document[key].isString() || document[key].type() == Json::realValue)
                << key;
        }
    }
}

// While no cycle has completed (last_update not-a-date-time) requests leave the document
// null, whatever the record holds.
TEST(StatusDocument, NullUntilTheFirstCycle)
{
    DeviceUnderTest t;
    set_register(t.device.record, 0, 1);
    t.device.GenJsonData();
    t.device.GenJsonData();
    EXPECT_TRUE(t.device.status_document.isNull());
    EXPECT_TRUE(t.device.last_document_time.is_not_a_date_time());
}

// A request without a completed cycle since the last rebuild leaves the document as it
// was, even when every block of the record changed meanwhile; the first request after the
// next cycle rebuilds it from the record as it stands at that request.
TEST(StatusDocument, RebuiltOnlyAfterACompletedCycle)
{
    DeviceUnderTest t;
    const Json::Value first = rebuilt(t.device);
    const auto first_time = t.device.last_document_time;
    EXPECT_EQ(first_time, t.device.last_update);

    std::memset(&t.device.record, 0x5A, sizeof t.device.record);
    t.device.GenJsonData();
    EXPECT_EQ(differences(t.device.status_document, first), no_differences);
    EXPECT_EQ(t.device.last_document_time, first_time);

    complete_cycle(t.device);
    t.device.GenJsonData();
    EXPECT_EQ(t.device.last_document_time, t.device.last_update);
    EXPECT_EQ(t.device.status_document["开关机"], Json::Value("无效值"));
    EXPECT_EQ(t.device.status_document["室外机转速"], Json::Value(23130.0));
    EXPECT_EQ(t.device.status_document["更新时间"], Json::Value("23130-90-90 90:90:90"));
}

// Every completion reaches the document, a polled cycle or a cache load alike, also when it
// falls in the same whole second as the last rebuild (last_update then stands where it did).
TEST(StatusDocument, CompletionInTheSameSecondIsRebuilt)
{
    struct Completion {
        const char* name;
        void (*complete)(HR31VNT& device);
    };
    const Completion completions[] = {
        {"poll", [](HR31VNT& device) { device.RoundDone(); }},
        {"cache", [](HR31VNT& device) {
             HR31VNT_Data_t image = device.record;
             ASSERT_TRUE(device.LoadFromCache(reinterpret_cast<const unsigned char*>(&image),
                                              static_cast<int>(sizeof image)));
         }},
    };
    for (const Completion& c : completions) {
        SCOPED_TRACE(c.name);
        DeviceUnderTest t;
        testing_support::StdoutCapture quiet;
        c.complete(t.device);
        t.device.GenJsonData();
        ASSERT_EQ(t.device.status_document["开关机"], Json::Value("关机"));
        const auto first_second = t.device.last_update;

        set_register(t.device.record, 0, 1);
        set_register(t.device.record, 1, 300);
        c.complete(t.device);
        t.device.last_update = first_second;
        t.device.GenJsonData();
        EXPECT_EQ(t.device.status_document["开关机"], Json::Value("开机"));
        EXPECT_EQ(t.device.status_document["设定回风温度"], Json::Value(30.0));
        EXPECT_EQ(t.device.last_document_time, first_second);
    }
}

// A rebuild that fails part-way passes the exception on with the lock released; the
// members written before the failure hold their new values, those after it their old
// ones, and the document is not rebuilt again until the next cycle.
TEST(StatusDocument, FailurePartWayKeepsTheCycle)
{
    DeviceUnderTest t;
    rebuilt(t.device);
    // A member that is no object makes the first write into "AlertArray" throw; that
    // write is the boolean of "告警状态", after its top-level text.
    t.device.status_document["AlertArray"] = 1;
    set_register(t.device.record, 0, 1);
    set_register(t.device.record, 12, 0x4000);
    set_register(t.device.record, 40, 1450);
    complete_cycle(t.device);

    EXPECT_THROW(t.device.GenJsonData(), Json::LogicError);
    ASSERT_TRUE(t.device.document_mutex.try_lock());
    t.device.document_mutex.unlock();
    EXPECT_EQ(t.device.last_document_time, t.device.last_update);
    const Json::Value& document = t.device.status_document;
    EXPECT_EQ(document["开关机"], Json::Value("开机"));
    EXPECT_EQ(document["告警状态"], Json::Value("告警"));
    EXPECT_EQ(document["AlertArray"], Json::Value(1));
    EXPECT_EQ(document["内风机转速"], Json::Value(0.0));

    EXPECT_NO_THROW(t.device.GenJsonData());
    EXPECT_EQ(document["内风机转速"], Json::Value(0.0));
}

}  // namespace

// Every member has an ASCII name of lower-case letters, digits and underscores, no two
// alike, so topics and metric names built from them are valid and never collide.
TEST(DocumentKeys, EveryMemberHasItsOwnAsciiName)
{
    namespace doc = hr31vnt::document;
    std::set<std::string> names;
    const auto check = [&](const auto& table) {
        for (const doc::Member& m : table) {
            ASSERT_NE(m.name, nullptr) << m.key;
            const std::string name = m.name;
            EXPECT_FALSE(name.empty()) << m.key;
            EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            })) << name;
            EXPECT_TRUE(names.insert(name).second) << name << " twice";
        }
    };
    check(doc::status_members);
    check(doc::analog_members);
    check(doc::limit_members);
    check(doc::electrical_members);
    check(doc::alarm_clear_members);
    EXPECT_EQ(names.size() + 2, doc::top_level_member_count);
}
