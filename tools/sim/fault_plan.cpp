#include "fault_plan.h"

#include "cli.h"
#include "device/register_map.h"

namespace sim {

using tools::parse_integer;
using tools::UsageError;

std::string FaultPlan::target_names()
{
    std::string names;
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        names += std::to_string(block.first_register) + ", ";
    return names + "writes";
}

FaultPlan::Target FaultPlan::parse_target(const std::string& text)
{
    Target target;
    if (text == "writes") {
        target.writes = true;
        return target;
    }
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        if (text == std::to_string(block.first_register)) {
            target.first_register = block.first_register;
            return target;
        }
    throw UsageError("a fault's target is the first register of a block (" + target_names() +
                     "), not \"" + text + "\"");
}

bool FaultPlan::Target::matches(bool write, int first) const
{
    if (every) return true;
    if (writes) return write;
    return !write && first == first_register;
}

void FaultPlan::add_no_reply(const std::string& target) { silent_.push_back(parse_target(target)); }

void FaultPlan::add_exception(const std::string& target_and_code)
{
    const auto [target, code] = tools::split_assignment(target_and_code, "--exception");
    exceptions_.push_back(
        {parse_target(target), static_cast<int>(parse_integer(code, 1, 255, "an exception code"))});
}

void FaultPlan::add_delay(const std::string& text)
{
    Timed delay{};
    std::string ms = text;
    if (text.find('=') != std::string::npos) {
        const auto [target, value] = tools::split_assignment(text, "--delay");
        delay.target = parse_target(target);
        ms = value;
    } else {
        delay.target.every = true;
    }
    delay.value = static_cast<int>(parse_integer(ms, 0, 600000, "a delay in milliseconds"));
    delays_.push_back(delay);
}

void FaultPlan::add_fault_cycle(const std::string& cycle)
{
    cycles_.insert(static_cast<int>(parse_integer(cycle, 1, 1L << 30, "a cycle number")));
}

Reaction FaultPlan::react(bool write, int first_register, int cycle) const
{
    Reaction reaction;
    if (!cycles_.empty() && cycles_.count(cycle) == 0) return reaction;
    for (const Target& t : silent_)
        reaction.silent = reaction.silent || t.matches(write, first_register);
    for (const Timed& e : exceptions_)
        if (reaction.exception == 0 && e.target.matches(write, first_register))
            reaction.exception = e.value;
    for (const Timed& d : delays_)
        if (d.target.matches(write, first_register)) reaction.delay_ms += d.value;
    reaction.wrong_echo = write && wrong_echo_;
    return reaction;
}

}  // namespace sim
