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

// What a number measures, for readers that need a unit or a class (the device itself
// names none).
enum class Quantity { none, temperature, humidity, current, pressure, speed, voltage, frequency };

// How readers name what a quantity is measured in. The device names no units: these are
// the ones its scales read in (tenths of a degree Celsius, of a percent relative
// humidity, ...).
struct QuantityUnit {
    Quantity quantity;
    const char* symbol;        // as a reader shows it: "°C"
    const char* metric_unit;   // as a Prometheus name ends: "celsius"
    const char* device_class;  // Home Assistant's sensor class; nullptr where none fits
};

inline constexpr std::array<QuantityUnit, 8> quantity_units{{
    {Quantity::none, nullptr, nullptr, nullptr},
    {Quantity::temperature, "°C", "celsius", "temperature"},
    {Quantity::humidity, "%", "percent", "humidity"},
    {Quantity::current, "A", "amperes", "current"},
    {Quantity::pressure, "bar", "bar", "pressure"},
    {Quantity::speed, "rpm", "rpm", nullptr},
    {Quantity::voltage, "V", "volts", "voltage"},
    {Quantity::frequency, "Hz", "hertz", "frequency"},
}};

constexpr const QuantityUnit& unit_of(Quantity quantity)
{
    for (const QuantityUnit& unit : quantity_units)
        if (unit.quantity == quantity) return unit;
    return quantity_units[0];
}

// One member of the status document.
struct Member {
    const char* key;
    int register_number;
    int bit;  // for state bits and alarm flags, 0 = least significant; otherwise -1
    ValueKind kind;
    const char* texts[2];
    // The member's ASCII name, unique in the document, for topics, ids and the like.
    const char* name;
    Quantity quantity;
    // For numbers: what the metric is called, without the prefix "hr31vnt_" and the unit
    // that ends it (unit_of(quantity).metric_unit); nullptr for the other kinds.
    const char* metric = nullptr;
};

inline constexpr const char alert_array_key[] = "AlertArray";
inline constexpr const char update_time_key[] = "更新时间";
inline constexpr const char invalid_code_text[] = "无效值";

namespace detail {
inline constexpr const char normal[] = "正常";
inline constexpr const char alarm[] = "告警";
inline constexpr const char off[] = "关闭";
inline constexpr const char on[] = "开启";

constexpr Member scaled(const char* key, int reg, const char* name, Quantity quantity,
                        const char* metric)
{
    return {key, reg, -1, ValueKind::scaled_number, {}, name, quantity, metric};
}
constexpr Member plain(const char* key, int reg, const char* name, Quantity quantity,
                       const char* metric)
{
    return {key, reg, -1, ValueKind::plain_number, {}, name, quantity, metric};
}
constexpr Member alarm_flag(const char* key, int reg, int bit, const char* name)
{
    return {key, reg, bit, ValueKind::alarm_flag, {normal, alarm}, name, Quantity::none};
}
constexpr Member switch_bit(const char* key, int bit, const char* name)
{
    return {key, 12, bit, ValueKind::state_bit, {off, on}, name, Quantity::none};
}
}  // namespace detail

// Registers 0 to 18: operating signals, then the alarm flags of the six alarm words.
inline constexpr std::array<Member, 57> status_members{{
    {"开关机", 0, -1, ValueKind::code_word, {"关机", "开机"}, "power_switch", Quantity::none},
    detail::scaled("设定回风温度", 1, "ret_temp_set", Quantity::temperature,
                    "return_air_temperature_setpoint"),
    detail::scaled("设定回风湿度", 2, "ret_humi_set", Quantity::humidity,
                    "return_air_humidity_setpoint"),
    detail::scaled("回风温度测量值", 3, "ret_temp", Quantity::temperature,
                    "return_air_temperature"),
    detail::scaled("回风湿度测量值", 4, "ret_humi", Quantity::humidity,
                    "return_air_humidity"),
    detail::scaled("设定送风温度", 5, "sup_temp_set", Quantity::temperature,
                    "supply_air_temperature_setpoint"),
    detail::scaled("设定送风湿度", 6, "sup_humi_set", Quantity::humidity,
                    "supply_air_humidity_setpoint"),
    detail::scaled("送风温度测量值", 7, "sup_temp", Quantity::temperature,
                    "supply_air_temperature"),
    detail::scaled("送风湿度测量值", 8, "sup_humi", Quantity::humidity,
                    "supply_air_humidity"),
    {"温度控制方式", 9, -1, ValueKind::code_word, {"回风", "送风"}, "temp_ctrl_mode",
     Quantity::none},
    {"开关机状态", 12, 0, ValueKind::state_bit, {"关机", "开机"}, "unit_running",
     Quantity::none},
    detail::switch_bit("风机状态", 1, "fan_running"),
    detail::switch_bit("制热状态", 2, "heating"),
    detail::switch_bit("制冷状态", 3, "cooling"),
    detail::switch_bit("加湿状态", 4, "humidifying"),
    detail::switch_bit("除湿状态", 5, "dehumidifying"),
    detail::alarm_flag("告警状态", 12, 14, "general_alarm"),

    detail::alarm_flag("回风高温告警", 13, 0, "ret_temp_high"),
    detail::alarm_flag("回风低温告警", 13, 1, "ret_temp_low"),
    detail::alarm_flag("回风高湿告警", 13, 2, "ret_humi_high"),
    detail::alarm_flag("回风低湿告警", 13, 3, "ret_humi_low"),
    detail::alarm_flag("送风高温告警", 13, 4, "sup_temp_high"),
    detail::alarm_flag("送风低温告警", 13, 5, "sup_temp_low"),
    detail::alarm_flag("内部通信异常", 13, 9, "internal_communication_fault"),
    detail::alarm_flag("NTC异常", 13, 10, "ntc_fault"),
    detail::alarm_flag("送风机过载", 13, 11, "supply_fan_overload"),
    detail::alarm_flag("压机1高压", 14, 7, "compressor_1_high_pressure"),
    detail::alarm_flag("压机1低压", 14, 9, "compressor_1_low_pressure"),
    detail::alarm_flag("压机1短周期", 14, 13, "compressor_1_short_cycle"),
    detail::alarm_flag("加湿器电流过大", 15, 7, "humidifier_overcurrent"),
    detail::alarm_flag("加湿器干烧", 15, 9, "humidifier_dry_run"),
    detail::alarm_flag("加湿器运行超时", 15, 10, "humidifier_run_timeout"),
    detail::alarm_flag("加热器过载", 15, 11, "heater_overload"),
    detail::alarm_flag("加热器1运行超时", 15, 12, "heater_1_run_timeout"),
    detail::alarm_flag("断电重启", 15, 14, "power_loss_restart"),
    detail::alarm_flag("相序错误", 15, 15, "phase_sequence_error"),
    detail::alarm_flag("电源频率偏高", 16, 0, "supply_frequency_high"),
    detail::alarm_flag("电源频率偏低", 16, 1, "supply_frequency_low"),
    detail::alarm_flag("A相过压", 16, 2, "phase_a_overvoltage"),
    detail::alarm_flag("B相过压", 16, 3, "phase_b_overvoltage"),
    detail::alarm_flag("C相过压", 16, 4, "phase_c_overvoltage"),
    detail::alarm_flag("A相欠压", 16, 5, "phase_a_undervoltage"),
    detail::alarm_flag("B相欠压", 16, 6, "phase_b_undervoltage"),
    detail::alarm_flag("C相欠压", 16, 7, "phase_c_undervoltage"),
    detail::alarm_flag("A相缺相", 16, 8, "phase_a_loss"),
    detail::alarm_flag("B相缺相", 16, 9, "phase_b_loss"),
    detail::alarm_flag("C相缺相", 16, 10, "phase_c_loss"),
    detail::alarm_flag("气流丢失告警", 16, 11, "airflow_loss"),
    detail::alarm_flag("过滤网运行超时", 16, 12, "filter_run_timeout"),
    detail::alarm_flag("过滤网告警", 16, 13, "filter_alarm"),
    detail::alarm_flag("远程关机", 16, 14, "remote_shutdown"),
    detail::alarm_flag("溢水告警", 16, 15, "water_overflow"),
    detail::alarm_flag("群控异常", 17, 0, "group_control_fault"),
    detail::alarm_flag("烟雾告警", 17, 4, "smoke"),
    detail::alarm_flag("自定义告警", 17, 5, "custom_alarm"),
    detail::alarm_flag("加湿器异常", 18, 1, "humidifier_fault"),
    detail::alarm_flag("加湿器过载", 18, 3, "humidifier_overload"),
}};

// Registers 30 to 42.
inline constexpr std::array<Member, 5> analog_members{{
    detail::scaled("加湿电流", 30, "humidifier_current", Quantity::current,
                    "humidifier_current"),
    detail::scaled("蒸发压力", 35, "evap_pressure", Quantity::pressure,
                    "evaporating_pressure"),
    detail::scaled("高压压力", 37, "high_pressure", Quantity::pressure,
                    "condensing_pressure"),
    detail::plain("内风机转速", 40, "indoor_fan_speed", Quantity::speed,
                    "indoor_fan_speed"),
    detail::plain("室外机转速", 42, "outdoor_fan_speed", Quantity::speed,
                    "outdoor_fan_speed"),
}};

// Registers 45 to 52: the unit's alarm thresholds.
inline constexpr std::array<Member, 8> limit_members{{
    detail::scaled("回风高温告警阈值", 45, "ret_temp_high_limit", Quantity::temperature,
                    "return_air_high_temperature_threshold"),
    detail::scaled("回风低温告警阈值", 46, "ret_temp_low_limit", Quantity::temperature,
                    "return_air_low_temperature_threshold"),
    detail::scaled("回风高湿告警阈值", 47, "ret_humi_high_limit", Quantity::humidity,
                    "return_air_high_humidity_threshold"),
    detail::scaled("回风低湿告警阈值", 48, "ret_humi_low_limit", Quantity::humidity,
                    "return_air_low_humidity_threshold"),
    detail::scaled("送风高温告警阈值", 49, "sup_temp_high_limit", Quantity::temperature,
                    "supply_air_high_temperature_threshold"),
    detail::scaled("送风低温告警阈值", 50, "sup_temp_low_limit", Quantity::temperature,
                    "supply_air_low_temperature_threshold"),
    detail::scaled("过压告警阈值", 51, "overvoltage_limit", Quantity::voltage,
                    "overvoltage_threshold"),
    detail::scaled("欠压告警阈值", 52, "undervoltage_limit", Quantity::voltage,
                    "undervoltage_threshold"),
}};

// Registers 57 to 62.
inline constexpr std::array<Member, 6> electrical_members{{
    detail::scaled("吸气温度", 57, "suction_temp", Quantity::temperature,
                    "suction_temperature"),
    detail::scaled("排气温度", 58, "discharge_temp", Quantity::temperature,
                    "discharge_temperature"),
    detail::scaled("A相电压", 59, "phase_a_voltage", Quantity::voltage,
                    "l1_voltage"),
    detail::scaled("B相电压", 60, "phase_b_voltage", Quantity::voltage,
                    "l2_voltage"),
    detail::scaled("C相电压", 61, "phase_c_voltage", Quantity::voltage,
                    "l3_voltage"),
    detail::scaled("电网频率", 62, "grid_frequency", Quantity::frequency,
                    "mains_frequency"),
}};

// Register 64.
inline constexpr std::array<Member, 1> alarm_clear_members{{
    {"解除当前告警", 64, -1, ValueKind::code_word,
     {"告警保持当前状态", "执行解除当前告警"}, "alarm_clear", Quantity::none},
}};

// Top-level members: every table row, the update time and "AlertArray".
inline constexpr std::size_t top_level_member_count =
    status_members.size() + analog_members.size() + limit_members.size() +
    electrical_members.size() + alarm_clear_members.size() + 2;
static_assert(top_level_member_count == 79, "78 values and AlertArray");

}  // namespace hr31vnt::document
