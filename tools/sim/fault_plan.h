#pragma once

#include <set>
#include <string>
#include <vector>

namespace sim {

// What the unit does with one request instead of a plain answer.
struct Reaction {
    bool silent = false;     // no reply at all
    int exception = 0;       // reply with this exception code
    bool wrong_echo = false; // a write is carried out, but its echo is off by one
    int delay_ms = 0;        // wait this long before replying
};

// The faults asked for on the command line. A fault's target is a read of one of the
// device's blocks, named by its first register, or "writes" (every write).
class FaultPlan {
public:
    void add_no_reply(const std::string& target);
    void add_exception(const std::string& target_and_code);  // TARGET=CODE
    void add_delay(const std::string& text);                 // [TARGET=]MS, no target: every reply
    void set_wrong_echo() { wrong_echo_ = true; }
    // Faults apply only in the cycles given (numbered from 1, each beginning with a read of
    // register 0); without any, in every cycle.
    void add_fault_cycle(const std::string& cycle);

    Reaction react(bool write, int first_register, int cycle) const;

    // The targets, for --help.
    static std::string target_names();

private:
    struct Target {
        bool writes = false;
        int first_register = -1;
        bool every = false;
        bool matches(bool write, int first) const;
    };
    struct Timed {
        Target target;
        int value;
    };
    static Target parse_target(const std::string& text);

    std::vector<Target> silent_;
    std::vector<Timed> exceptions_;
    std::vector<Timed> delays_;
    bool wrong_echo_ = false;
    std::set<int> cycles_;
};

}  // namespace sim
