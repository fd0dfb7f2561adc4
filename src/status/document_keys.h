#pragma once

#include <array>
#include <cstddef>

namespace hr31vnt::document {

// How a member's value is made from its register word.
enum class ValueKind {
    code_word,      // whole word: texts[0] for 0, texts[1] for 1, invalid_code_text otherwise
    state_bit,      // one bit: texts[0] when clear, texts[1] when set
    scaled_number,  // word / 10 in single precision, as a JSON real
    plain_number,   // the word itself, as a JSON real
    alarm_flag,     // one bit: texts[0] / texts[1] at top level, false / true in "AlertArray"
};

// One member of the status document.
struct Member {
    const char* key;
    int register_number;
    int bit;  // for state bits and alarm flags, 0 = least significant; otherwise -1
    ValueKind kind;
    const char* texts[2];
};

inline constexpr const char alert_array_key[] = "AlertArray";
inline constexpr const char update_time_key[] = "更新时间";
inline constexpr const char invalid_code_text[] = "无效值";

namespace detail {
inline constexpr const char normal[] = "正常";
inline constexpr const char alarm[] = "告警";
inline constexpr const char off[] = "关闭";
inline constexpr const char on[] = "开启";

constexpr Member scaled(const char* key, int reg)
{
    return {key, reg, -1, ValueKind::scaled_number, {}};
}
constexpr Member plain(const char* key, int reg)
{
    return {key, reg, -1, ValueKind::plain_number, {}};
}
constexpr Member alarm_flag(const char* key, int reg, int bit)
{
    return {key, reg, bit, ValueKind::alarm_flag, {normal, alarm}};
}
constexpr Member switch_bit(const char* key, int bit)
{
    return {key, 12, bit, ValueKind::state_bit, {off, on}};
}
}  // namespace detail

// Registers 0 to 18: operating signals, then the alarm flags of the six alarm words.
inline constexpr std::array<Member, 57> status_members{{
    {"开关机", 0, -1, ValueKind::code_word, {"关机", "开机"}},
    detail::scaled("设定回风温度", 1),
    detail::scaled("设定回风湿度", 2),
    detail::scaled("回风温度测量值", 3),
    detail::scaled("回风湿度测量值", 4),
    detail::scaled("设定送风温度", 5),
    detail::scaled("设定送风湿度", 6),
    detail::scaled("送风温度测量值", 7),
    detail::scaled("送风湿度测量值", 8),
    {"温度控制方式", 9, -1, ValueKind::code_word, {"回风", "送风"}},
    {"开关机状态", 12, 0, ValueKind::state_bit, {"关机", "开机"}},
    detail::switch_bit("风机状态", 1),
    detail::switch_bit("制热状态", 2),
    detail::switch_bit("制冷状态", 3),
    detail::switch_bit("加湿状态", 4),
    detail::switch_bit("除湿状态", 5),
    detail::alarm_flag("告警状态", 12, 14),

    detail::alarm_flag("回风高温告警", 13, 0),
    detail::alarm_flag("回风低温告警", 13, 1),
    detail::alarm_flag("回风高湿告警", 13, 2),
    detail::alarm_flag("回风低湿告警", 13, 3),
    detail::alarm_flag("送风高温告警", 13, 4),
    detail::alarm_flag("送风低温告警", 13, 5),
    detail::alarm_flag("内部通信异常", 13, 9),
    detail::alarm_flag("NTC异常", 13, 10),
    detail::alarm_flag("送风机过载", 13, 11),
    detail::alarm_flag("压机1高压", 14, 7),
    detail::alarm_flag("压机1低压", 14, 9),
    detail::alarm_flag("压机1短周期", 14, 13),
    detail::alarm_flag("加湿器电流过大", 15, 7),
    detail::alarm_flag("加湿器干烧", 15, 9),
    detail::alarm_flag("加湿器运行超时", 15, 10),
    detail::alarm_flag("加热器过载", 15, 11),
    detail::alarm_flag("加热器1运行超时", 15, 12),
    detail::alarm_flag("断电重启", 15, 14),
    detail::alarm_flag("相序错误", 15, 15),
    detail::alarm_flag("电源频率偏高", 16, 0),
    detail::alarm_flag("电源频率偏低", 16, 1),
    detail::alarm_flag("A相过压", 16, 2),
    detail::alarm_flag("B相过压", 16, 3),
    detail::alarm_flag("C相过压", 16, 4),
    detail::alarm_flag("A相欠压", 16, 5),
    detail::alarm_flag("B相欠压", 16, 6),
    detail::alarm_flag("C相欠压", 16, 7),
    detail::alarm_flag("A相缺相", 16, 8),
    detail::alarm_flag("B相缺相", 16, 9),
    detail::alarm_flag("C相缺相", 16, 10),
    detail::alarm_flag("气流丢失告警", 16, 11),
    detail::alarm_flag("过滤网运行超时", 16, 12),
    detail::alarm_flag("过滤网告警", 16, 13),
    detail::alarm_flag("远程关机", 16, 14),
    detail::alarm_flag("溢水告警", 16, 15),
    detail::alarm_flag("群控异常", 17, 0),
    detail::alarm_flag("烟雾告警", 17, 4),
    detail::alarm_flag("自定义告警", 17, 5),
    detail::alarm_flag("加湿器异常", 18, 1),
    detail::alarm_flag("加湿器过载", 18, 3),
}};

// Registers 30 to 42.
inline constexpr std::array<Member, 5> analog_members{{
    detail::scaled("加湿电流", 30),
    detail::scaled("蒸发压力", 35),
    detail::scaled("高压压力", 37),
    detail::plain("内风机转速", 40),
    detail::plain("室外机转速", 42),
}};

// Registers 45 to 52: the unit's alarm thresholds.
inline constexpr std::array<Member, 8> limit_members{{
    detail::scaled("回风高温告警阈值", 45),
    detail::scaled("回风低温告警阈值", 46),
    detail::scaled("回风高湿告警阈值", 47),
    detail::scaled("回风低湿告警阈值", 48),
    detail::scaled("送风高温告警阈值", 49),
    detail::scaled("送风低温告警阈值", 50),
    detail::scaled("过压告警阈值", 51),
    detail::scaled("欠压告警阈值", 52),
}};

// Registers 57 to 62.
inline constexpr std::array<Member, 6> electrical_members{{
    detail::scaled("吸气温度", 57),
    detail::scaled("排气温度", 58),
    detail::scaled("A相电压", 59),
    detail::scaled("B相电压", 60),
    detail::scaled("C相电压", 61),
    detail::scaled("电网频率", 62),
}};

// Register 64.
inline constexpr std::array<Member, 1> alarm_clear_members{{
    {"解除当前告警", 64, -1, ValueKind::code_word,
     {"告警保持当前状态", "执行解除当前告警"}},
}};

// Top-level members: every table row, the update time and "AlertArray".
inline constexpr std::size_t top_level_member_count =
    status_members.size() + analog_members.size() + limit_members.size() +
    electrical_members.size() + alarm_clear_members.size() + 2;
static_assert(top_level_member_count == 79, "78 values and AlertArray");

}  // namespace hr31vnt::document
