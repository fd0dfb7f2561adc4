// The simulated unit's behaviour behind its registers, and its fault plan.
#include <gtest/gtest.h>

#include <array>

#include "cli.h"
#include "fault_plan.h"
#include "unit_model.h"

using sim::Reaction;
using sim::UnitModel;

namespace {

struct Unit {
    Unit() : model(registers.data(), 1) {}
    std::array<std::uint16_t, sim::register_count> registers{};
    UnitModel model;
    std::uint16_t run_status() const { return registers[sim::reg::run_status]; }
};

constexpr std::uint16_t running_and_fan = 0x0003;
constexpr std::uint16_t summary_alarm = 0x4000;

}  // namespace

// The power switch switches the unit: 1 sets the run-state and fan bits, 0 clears them
// with the heating and cooling states; other values change nothing.
TEST(UnitModel, PowerSwitchDrivesTheRunState)
{
    Unit u;
    ASSERT_EQ(u.run_status() & running_and_fan, running_and_fan);
    struct Step {
        std::uint16_t written;
        std::uint16_t run_status;
    } steps[] = {{0, 0x0000}, {7, 0x0000}, {1, running_and_fan}};
    for (const Step& s : steps) {
        u.registers[sim::reg::power_switch] = s.written;
        u.model.written(sim::reg::power_switch, 1);
        EXPECT_EQ(u.run_status(), s.run_status) << "after writing " << s.written;
    }
    // A write of several registers that covers the power switch counts too.
    u.registers[sim::reg::power_switch] = 0;
    u.model.written(sim::reg::power_switch, 3);
    EXPECT_EQ(u.run_status(), 0);
}

// The return air moves toward a new setpoint 0.3 a cycle while running and stops there;
// switched off, it goes toward the room's 28.0.
TEST(UnitModel, ReturnAirDriftsTowardTheSetpoint)
{
    Unit u;
    u.registers[sim::reg::ret_temp] = 252;
    u.registers[sim::reg::ret_temp_set] = 245;
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < 4; ++i) {
        u.model.tick();
        seen.push_back(u.registers[sim::reg::ret_temp]);
    }
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{249, 246, 245, 245}));

    u.registers[sim::reg::power_switch] = 0;
    u.model.written(sim::reg::power_switch, 1);
    u.model.tick();
    EXPECT_EQ(u.registers[sim::reg::ret_temp], 247);
}

// Wandering values stay within their ranges however long the unit runs, and a frozen
// unit does not move at all.
TEST(UnitModel, WanderingStaysPlausibleAndFreezeStopsIt)
{
    Unit u;
    for (int i = 0; i < 2000; ++i) u.model.tick();
    EXPECT_GE(u.registers[sim::reg::ret_humi], 380);
    EXPECT_LE(u.registers[sim::reg::ret_humi], 620);
    for (const char* phase : {"phase_a_voltage", "phase_b_voltage", "phase_c_voltage"}) {
        EXPECT_GE(u.registers[sim::reg::of(phase)], 2150) << phase;
        EXPECT_LE(u.registers[sim::reg::of(phase)], 2250) << phase;
    }
    EXPECT_GE(u.registers[sim::reg::of("grid_frequency")], 495);
    EXPECT_LE(u.registers[sim::reg::of("grid_frequency")], 505);

    Unit frozen;
    frozen.model.freeze();
    const auto before = frozen.registers;
    for (int i = 0; i < 10; ++i) frozen.model.tick();
    EXPECT_EQ(frozen.registers, before);
}

// An alarm raised by its signal name sets its bit from the document's table, and the
// summary alarm stands with it; unknown names are refused.
TEST(UnitModel, AlarmsByName)
{
    struct Case {
        const char* name;
        int reg;
        std::uint16_t word;
    } cases[] = {
        {"回风高温告警", 13, 0x0001}, {"压机1短周期", 14, 0x2000}, {"溢水告警", 16, 0x8000},
        {"烟雾告警", 17, 0x0010},     {"加湿器过载", 18, 0x0008},
    };
    for (const Case& c : cases) {
        Unit u;
        ASSERT_TRUE(u.model.raise_alarm(c.name)) << c.name;
        EXPECT_EQ(u.registers[c.reg], c.word) << c.name;
        EXPECT_EQ(u.run_status() & summary_alarm, summary_alarm) << c.name;
    }
    Unit u;
    EXPECT_FALSE(u.model.raise_alarm("回风高温"));
    EXPECT_FALSE(u.model.raise_alarm("开关机"));
    EXPECT_EQ(u.run_status() & summary_alarm, 0);
    EXPECT_EQ(UnitModel::alarm_names().size(), 41u);
}

// A pinned register keeps its value through the unit's own changes; the master's writes
// still reach it.
TEST(UnitModel, PinnedRegistersStay)
{
    Unit u;
    u.model.pin(sim::reg::ret_temp, 999);
    u.model.pin(sim::reg::run_status, 0x0100);
    for (int i = 0; i < 5; ++i) u.model.tick();
    u.registers[sim::reg::power_switch] = 0;
    u.model.written(sim::reg::power_switch, 1);
    EXPECT_EQ(u.registers[sim::reg::ret_temp], 999);
    EXPECT_EQ(u.run_status(), 0x0100);
}

// Each fault hits its own target, and --fault-cycle limits all faults to the cycles
// given.
TEST(FaultPlan, TargetsAndCycles)
{
    sim::FaultPlan plan;
    plan.add_no_reply("45");
    plan.add_exception("writes=4");
    plan.add_exception("57=2");
    plan.add_delay("30=800");
    plan.add_delay("5");
    struct Case {
        bool write;
        int first;
        bool silent;
        int exception;
        int delay_ms;
    } cases[] = {
        {false, 0, false, 0, 5},   {false, 30, false, 0, 805}, {false, 45, true, 0, 5},
        {false, 57, false, 2, 5},  {false, 64, false, 0, 5},   {true, 0, false, 4, 5},
        {true, 45, false, 4, 5},   {false, 1, false, 0, 5},
    };
    for (const Case& c : cases) {
        const Reaction r = plan.react(c.write ? 6 : 3, c.first, 1);
        EXPECT_EQ(r.silent, c.silent) << c.first;
        EXPECT_EQ(r.exception, c.exception) << c.first;
        EXPECT_EQ(r.delay_ms, c.delay_ms) << c.first;
        EXPECT_TRUE(r.spoils.empty());
    }

    plan.set_wrong_echo();
    plan.add_fault_cycle("2");
    EXPECT_TRUE(plan.react(3, 45, 2).silent);
    EXPECT_TRUE(plan.react(16, 0, 2).has(sim::Spoil::echo_value));
    EXPECT_FALSE(plan.react(3, 45, 1).silent);
    EXPECT_FALSE(plan.react(6, 0, 3).has(sim::Spoil::echo_value));
}

// A target names a block's read, every read, one kind of write or all requests, and
// TARGET#N only the Nth request it names; spoils add up in the order given.
TEST(FaultPlan, KindsOfRequestAndTheNthOne)
{
    sim::FaultPlan plan;
    plan.add_fault("fc6=echo-address");
    plan.add_fault("fc16=echo-quantity");
    plan.add_fault("reads#3=stale");
    plan.add_fault("30#2=gap");
    plan.add_fault("all=garbage");
    using sim::Spoil;
    struct Step {
        int function;
        int first;
        std::vector<Spoil> spoils;
    } steps[] = {
        {3, 0, {Spoil::garbage}},                             // read 1
        {3, 30, {Spoil::garbage}},                            // read 2, first of 30
        {6, 1, {Spoil::echo_address, Spoil::garbage}},
        {3, 30, {Spoil::stale, Spoil::gap, Spoil::garbage}},  // read 3, second of 30
        {16, 20, {Spoil::echo_quantity, Spoil::garbage}},
        {3, 30, {Spoil::garbage}},
    };
    for (const Step& s : steps) EXPECT_EQ(plan.react(s.function, s.first, 1).spoils, s.spoils);
}

// Fault options that name no block, or carry no valid number, are refused with a text.
TEST(FaultPlan, BadSpecifications)
{
    sim::FaultPlan plan;
    EXPECT_THROW(plan.add_no_reply("44"), tools::UsageError);
    EXPECT_THROW(plan.add_no_reply("write"), tools::UsageError);
    EXPECT_THROW(plan.add_exception("45"), tools::UsageError);
    EXPECT_THROW(plan.add_exception("45=0"), tools::UsageError);
    EXPECT_THROW(plan.add_exception("45=256"), tools::UsageError);
    EXPECT_THROW(plan.add_delay("30=-1"), tools::UsageError);
    EXPECT_THROW(plan.add_delay("soon"), tools::UsageError);
    EXPECT_THROW(plan.add_fault_cycle("0"), tools::UsageError);
    EXPECT_THROW(plan.add_fault("30=late"), tools::UsageError);
    EXPECT_THROW(plan.add_fault("30#0=stale"), tools::UsageError);
    EXPECT_THROW(plan.add_fault("fc3=stale"), tools::UsageError);
    EXPECT_THROW(plan.add_fault("stale"), tools::UsageError);
}
