// hr31vnt-host scan: which addresses answer on the line, at which line settings.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "device/register_map.h"
#include "modbus_line/frames.h"
#include "record_view.h"
#include "time_text.h"
#include "tool.h"

namespace host_tool {
namespace {

namespace doc = hr31vnt::document;

// A probe reads the status block's first register; a unit found is read its whole
// status block, the poll's first.
constexpr const hr31vnt::ReadBlock& status_block = hr31vnt::read_blocks[0];
// What a unit found shows of it: its power switch and its return-air temperature.
constexpr const doc::Member* shown_members[] = {&doc::named("power_switch"),
                                                &doc::named("ret_temp")};
constexpr bool in_status_block(const doc::Member* m)
{
    return m->register_number >= status_block.first_register &&
           m->register_number < status_block.first_register + status_block.count;
}
static_assert(in_status_block(shown_members[0]) && in_status_block(shown_members[1]),
              "a unit found shows what its status block holds");

// The first `count` registers of the status block.
modbus_line::ModbusRequest read_status(int count)
{
    modbus_line::ModbusRequest request;
    request.address = status_block.first_register;
    request.count = count;
    return request;
}

std::string setting_text(const modbus_line::LinkSettings& s)
{
    if (s.is_tcp()) return "TCP " + s.endpoint();
    if (s.is_rtu_over_tcp()) return "RTU over TCP " + s.endpoint();
    return s.character_format();
}

// A probe answered by the unit: with its registers, or with an exception of its own. A
// Modbus TCP gateway's exception for the address says that no unit answers there.
bool unit_answered(const modbus_line::LinkOutcome& probe)
{
    if (probe.ok()) return true;
    return probe.error == modbus_line::LinkError::exception &&
           probe.exception_code != modbus_line::gateway_path_exception &&
           probe.exception_code != modbus_line::gateway_target_exception;
}

// "开关机=开机  回风温度测量值=24.0" from the status block's words.
std::string shown_values(const std::vector<std::uint16_t>& words)
{
    HR31VNT_Data_t record{};
    const std::size_t count = std::min(words.size(), static_cast<std::size_t>(status_block.count));
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + status_block.record_offset,
                words.data(), 2 * count);
    std::string text;
    for (const doc::Member* member : shown_members)
        text += "  " + std::string(member->key) + '=' + member_text(*member, record);
    return text;
}

}  // namespace

int Tool::scan()
{
    using clock = std::chrono::steady_clock;
    const modbus_line::LinkSettings& base = scan_link_;
    // Over TCP the line settings are none of the master's business.
    const bool tcp = base.connects();
    std::vector<int> slaves = options_.scan_slaves;
    if (slaves.empty())
        for (int a = modbus_line::rtu_slaves.lowest; a <= modbus_line::rtu_slaves.highest; ++a) slaves.push_back(a);
    std::vector<int> bauds = options_.scan_bauds;
    std::vector<char> parities = options_.scan_parities;
    std::vector<int> stop_bits = options_.scan_stop_bits;
    if (bauds.empty() || tcp) bauds = {base.baud};
    if (parities.empty() || tcp) parities = {base.parity};
    if (stop_bits.empty() || tcp) stop_bits = {base.stop_bits};
    const bool progress = isatty(STDERR_FILENO) == 1;

    int found = 0;
    const clock::time_point start = clock::now();
    for (const int baud : bauds)
        for (const char parity : parities)
            for (const int stops : stop_bits) {
                modbus_line::LinkSettings settings = base;
                settings.baud = baud;
                settings.parity = parity;
                settings.stop_bits = stops;
                settings.response_timeout = options_.scan_timeout;
                settings.byte_timeout = std::min(settings.byte_timeout, options_.scan_timeout);
                // The scan reads the line quiet itself (see ask below): the link
                // only discards what waits before each request.
                settings.settle = std::chrono::milliseconds(0);
                modbus_line::ModbusLink link(settings);
                // A probe that timed out leaves a line that was silent all along: the next
                // address goes at once, and a late answer that meets its probe is refused
                // by its address. A request that met anything else (another address's
                // answer, a garbled frame) reads the line quiet for the settle time and
                // goes once more, so that a late neighbour hides no unit.
                const auto line_carried_bytes = [](const modbus_line::LinkOutcome& outcome) {
                    return outcome.error == modbus_line::LinkError::bad_reply ||
                           outcome.error == modbus_line::LinkError::bad_crc;
                };
                const auto ask = [&](int slave, const modbus_line::ModbusRequest& request) {
                    modbus_line::LinkOutcome outcome = link.execute(slave, request);
                    if (!line_carried_bytes(outcome)) return outcome;
                    link.read_quiet(options_.scan_settle);
                    outcome = link.execute(slave, request);
                    if (line_carried_bytes(outcome)) link.read_quiet(options_.scan_settle);  // for the next address
                    return outcome;
                };
                const clock::time_point setting_start = clock::now();
                std::size_t probed = 0;
                for (const int slave : slaves) {
                    if (interrupted()) break;
                    if (progress)
                        std::cerr << "\rscan " << setting_text(settings) << ": address " << slave
                                  << " (" << probed + 1 << " of " << slaves.size() << "), " << found
                                  << " found " << std::flush;
                    const modbus_line::LinkOutcome probe = ask(slave, read_status(1));
                    ++probed;
                    if (probe.error == modbus_line::LinkError::open_failed)
                        throw ToolError(exit_link, probe.message);
                    if (!unit_answered(probe)) continue;
                    ++found;
                    std::string line = std::to_string(slave) + "  " + setting_text(settings);
                    const modbus_line::LinkOutcome status = ask(slave, read_status(status_block.count));
                    if (status.ok())
                        line += shown_values(status.words);
                    else
                        line += "  (" + status.message + ")";
                    if (progress) std::cerr << "\r\033[K" << std::flush;
                    results_.line(line);
                }
                if (progress) std::cerr << "\r\033[K" << std::flush;
                const auto bound = options_.scan_timeout * static_cast<long>(probed);
                std::cerr << "hr31vnt-host: scanned " << probed << " addresses at "
                          << setting_text(settings) << " in " << tools::elapsed_text(clock::now() - setting_start)
                          << " (" << probed << " × timeout = " << tools::elapsed_text(bound) << ")\n";
                if (interrupted()) return found > 0 ? exit_ok : exit_refused;
            }
    if (bauds.size() * parities.size() * stop_bits.size() > 1)
        std::cerr << "hr31vnt-host: scan took " << tools::elapsed_text(clock::now() - start) << '\n';
    std::cerr << "hr31vnt-host: " << found << (found == 1 ? " unit" : " units") << " found\n";
    return found > 0 ? exit_ok : exit_refused;
}

}  // namespace host_tool
