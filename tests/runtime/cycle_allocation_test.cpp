// What a polling cycle allocates on a real link, TCP to hr31vnt-sim: only what it hands
// on, the same every cycle, so a line polled for months allocates at a steady rate and
// nothing for its own frames. This binary counts what is allocated (counted_allocations.h).
#include <gtest/gtest.h>

#include <array>

#include "counted_allocations.h"
#include "device/register_map.h"
#include "fixtures/simulator.h"
#include "plugin_library.h"
#include "runtime/bus.h"
#include "runtime/line.h"
#include "stdout_capture.h"

namespace {

using testing_support::CountedAllocations;

constexpr long reads_per_cycle = static_cast<long>(hr31vnt::read_blocks.size());

// What a completed cycle hands on: each read's words (in its outcome), the exchange's
// report, the cycle's record, the unit's snapshot and the record in it. The document is
// the reader's and goes into the snapshot as it came.
constexpr long handed_on = reads_per_cycle + 4;

// A cycle allocates what it hands on and nothing else: the requests are framed in the
// link's own buffer, the reply's words move on unchanged, the report is made with room
// for the cycle, the document is not copied into the snapshot. (Requests wait for their
// turn in a queue that takes a block of room every few cycles: at most one a cycle.)
TEST(CycleAllocation, ACycleAllocatesOnlyWhatItHandsOn)
{
    testing_support::StdoutCapture quiet;  // the device's diagnostic lines
    fixtures::SimulatorOnTcp sim({"--slaves", "1", "--static"});
    runtime::Line::Options options;
    const std::string document(5000, 'd');
    options.read_document = [&document](SPModbus&) { return std::optional<std::string>(document); };
    long histories = 0;
    options.on_history = [&histories](std::size_t, const unsigned char*, unsigned int) { ++histories; };
    runtime::Line line(std::make_unique<runtime::LinkBus>(sim.link()), options);
    const auto providers = testing_support::PluginLibrary::instance().get_providers();
    Json::Value config;
    config["appSetting"]["b_mode"] = 1;
    config["modbus"]["slave"] = 1;
    line.add_unit(dynamic_cast<const QDXSPDeviceProvider&>(*providers.at(0)), 1, config);
    // Warm-up: the connection, the device's first local time and line on its stream.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(line.run_cycle(0).completed);

    constexpr int cycles = 40;
    std::array<bool, cycles> completed{};
    long allocations = 0;
    {
        const CountedAllocations counted;
        for (bool& done : completed) done = line.run_cycle(0).completed;
        allocations = counted.count();
    }
    for (const bool done : completed) EXPECT_TRUE(done);
    EXPECT_EQ(histories, 3 + cycles);
    // The reader's own copy of the document, one a cycle, is not the line's.
    const long by_the_line = allocations - cycles;
    EXPECT_GE(by_the_line, cycles * handed_on);
    EXPECT_LE(by_the_line, cycles * (handed_on + 1)) << by_the_line << " in " << cycles << " cycles";
    EXPECT_EQ(line.snapshot(0)->document, document);
}

}  // namespace
