#include "fault_plan.h"

#include <algorithm>
#include <utility>

#include "cli.h"
#include "device/register_map.h"
#include "modbus_line/frames.h"

namespace sim {

using tools::parse_integer;
using tools::UsageError;

namespace {

constexpr int fc_read = 3;
constexpr int fc_write_single = 6;
constexpr int fc_write_multiple = 16;

struct SpoilName {
    const char* name;
    Spoil spoil;
    const char* help;
};

const SpoilName spoil_table[] = {
    {"stale", Spoil::stale, "the reply to the previous request instead"},
    {"garbage", Spoil::garbage, "3 stray bytes before the frame"},
    {"short-count", Spoil::short_count, "a register fewer, byte count and frame agreeing"},
    {"long-count", Spoil::long_count, "a register more, byte count and frame agreeing"},
    {"extra-byte", Spoil::extra_byte, "a byte more after the data, inside the frame"},
    {"gap", Spoil::gap, "a pause of --gap MS in the middle of the frame"},
    {"truncate", Spoil::truncate, "only the first half of the frame"},
    {"echo-address", Spoil::echo_address, "a write echoed for the next register"},
    {"echo-quantity", Spoil::echo_quantity, "a write of several echoed with a register more"},
    {"echo-value", Spoil::echo_value, "a write echoed with the value (or quantity) plus one"},
    {"wrong-function", Spoil::wrong_function, "the function code plus one"},
    {"wrong-unit", Spoil::wrong_unit, "the slave address or unit id plus one"},
    {"bad-crc", Spoil::bad_crc, "RTU: a CRC byte inverted"},
    {"transaction-id", Spoil::transaction_id, "TCP: the transaction id plus one"},
    {"protocol-id", Spoil::protocol_id, "TCP: protocol 1"},
    {"mbap-length", Spoil::mbap_length, "TCP: the header's length one more than follows"},
    {"collision", Spoil::collision, "with --local-echo: a byte of the request's echo changed"},
};

}  // namespace

bool Reaction::has(Spoil spoil) const
{
    return std::find(spoils.begin(), spoils.end(), spoil) != spoils.end();
}

std::string FaultPlan::target_names()
{
    std::string names;
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        names += std::to_string(block.first_register) + ", ";
    return names + "reads, fc6, fc16, writes, all";
}

std::string FaultPlan::spoil_names()
{
    std::string names;
    for (const SpoilName& s : spoil_table) names += (names.empty() ? "" : ", ") + std::string(s.name);
    return names;
}

std::string FaultPlan::spoil_help()
{
    std::string lines;
    for (const SpoilName& s : spoil_table) {
        std::string name = "    " + std::string(s.name);
        name.resize(24, ' ');
        lines += name + s.help + '\n';
    }
    return lines;
}

FaultPlan::Target FaultPlan::parse_target(const std::string& text)
{
    Target target;
    std::string name = text;
    if (const std::size_t hash = text.find('#'); hash != std::string::npos) {
        name = text.substr(0, hash);
        target.nth = parse_integer(text.substr(hash + 1), 1, 1L << 30, "the N of TARGET#N");
    }
    using Kind = Target::Kind;
    const std::pair<const char*, Kind> named[] = {{"reads", Kind::reads}, {"fc6", Kind::fc6},
                                                  {"fc16", Kind::fc16},   {"writes", Kind::writes},
                                                  {"all", Kind::all}};
    for (const auto& [word, kind] : named)
        if (name == word) {
            target.kind = kind;
            return target;
        }
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        if (name == std::to_string(block.first_register)) {
            target.kind = Kind::block;
            target.first_register = block.first_register;
            return target;
        }
    throw UsageError("a fault's target is the first register of a block or a kind of request (" +
                     target_names() + "), optionally with #N, not \"" + text + "\"");
}

bool FaultPlan::Target::names(int function, int first) const
{
    switch (kind) {
    case Kind::block: return function == fc_read && first == first_register;
    case Kind::reads: return function == fc_read;
    case Kind::fc6: return function == fc_write_single;
    case Kind::fc16: return function == fc_write_multiple;
    case Kind::writes: return function == fc_write_single || function == fc_write_multiple;
    case Kind::all: return true;
    }
    return false;
}

void FaultPlan::add_no_reply(const std::string& target)
{
    faults_.push_back({Fault::What::silent, parse_target(target)});
}

void FaultPlan::add_exception(const std::string& target_and_code)
{
    const auto [target, code] = tools::split_assignment(target_and_code, "--exception");
    faults_.push_back({Fault::What::exception, parse_target(target),
                       static_cast<int>(parse_integer(code, 1, 255, "an exception code"))});
}

void FaultPlan::add_delay(const std::string& text)
{
    Target target;  // all
    std::string ms = text;
    if (text.find('=') != std::string::npos) {
        const auto [named, value] = tools::split_assignment(text, "--delay");
        target = parse_target(named);
        ms = value;
    }
    faults_.push_back({Fault::What::delay, target,
                       static_cast<int>(parse_integer(ms, 0, 600000, "a delay in milliseconds"))});
}

void FaultPlan::set_wrong_echo()
{
    Fault fault{Fault::What::spoil, parse_target("writes")};
    fault.spoil = Spoil::echo_value;
    faults_.push_back(fault);
}

void FaultPlan::add_fault(const std::string& target_and_spoil)
{
    const auto [target, name] = tools::split_assignment(target_and_spoil, "--fault");
    for (const SpoilName& s : spoil_table)
        if (name == s.name) {
            Fault fault{Fault::What::spoil, parse_target(target)};
            fault.spoil = s.spoil;
            faults_.push_back(fault);
            return;
        }
    throw UsageError("a fault is one of " + spoil_names() + ", not \"" + name + "\"");
}

void FaultPlan::set_gap_ms(const std::string& ms)
{
    gap_ms_ = static_cast<int>(parse_integer(ms, 1, 600000, "--gap"));
}

FaultPlan::Fault FaultPlan::first_of_cycle(Fault::What what, const std::string& target_and_count,
                                           const std::string& option)
{
    const auto [target, count] = tools::split_assignment(target_and_count, option);
    Fault fault{what, parse_target(target)};
    fault.first_of_cycle = parse_integer(count, 1, 1L << 30, option + " N");
    return fault;
}

void FaultPlan::add_busy(const std::string& target_and_count)
{
    Fault fault = first_of_cycle(Fault::What::exception, target_and_count, "--busy");
    fault.value = modbus_line::server_busy_exception;
    faults_.push_back(fault);
}

void FaultPlan::add_drop(const std::string& target_and_count)
{
    faults_.push_back(first_of_cycle(Fault::What::silent, target_and_count, "--drop"));
}

void FaultPlan::set_turnaround(const std::string& ms)
{
    turnaround_ms_ = static_cast<int>(parse_integer(ms, 0, 600000, "--turnaround"));
}

void FaultPlan::add_fault_cycle(const std::string& cycle)
{
    cycles_.insert(static_cast<int>(parse_integer(cycle, 1, 1L << 30, "a cycle number")));
}

Reaction FaultPlan::react(int function, int first_register, int cycle)
{
    Reaction reaction;
    reaction.gap_ms = gap_ms_;
    const bool in_cycle = cycles_.empty() || cycles_.count(cycle) != 0;
    for (Fault& f : faults_) {
        if (!f.target.names(function, first_register)) continue;
        ++f.seen;
        if (f.cycle != cycle) {
            f.cycle = cycle;
            f.seen_in_cycle = 0;
        }
        ++f.seen_in_cycle;
        if (!in_cycle || (f.target.nth != 0 && f.seen != f.target.nth)) continue;
        if (f.first_of_cycle > 0 && f.seen_in_cycle > f.first_of_cycle) continue;
        switch (f.what) {
        case Fault::What::silent: reaction.silent = true; break;
        case Fault::What::exception:
            if (reaction.exception == 0) reaction.exception = f.value;
            break;
        case Fault::What::delay: reaction.delay_ms += f.value; break;
        case Fault::What::spoil: reaction.spoils.push_back(f.spoil); break;
        }
    }
    return reaction;
}

}  // namespace sim
