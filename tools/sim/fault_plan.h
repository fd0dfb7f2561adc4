#pragma once

#include <set>
#include <string>
#include <vector>

namespace sim {

// The ways a reply goes wrong on a real line, besides silence, exceptions and delays.
enum class Spoil {
    stale,           // the reply to the previous request instead of this one's
    garbage,         // stray bytes before the frame
    short_count,     // one register fewer, byte count and frame agreeing
    long_count,      // one register more, the same
    extra_byte,      // one byte more inside the frame, after the data
    gap,             // a pause in the middle of the frame
    truncate,        // only the first half of the frame
    echo_address,    // a write echoed for the next register
    echo_quantity,   // a write of several echoed with one register more
    echo_value,      // a write echoed with the value (or quantity) plus one
    wrong_function,  // the function code plus one
    wrong_unit,      // the slave address or unit id plus one
    bad_crc,         // RTU: the CRC's last byte inverted
    transaction_id,  // TCP: the transaction id plus one
    protocol_id,     // TCP: protocol 1
    mbap_length,     // TCP: the header's length one more than what follows
    collision,       // with local echo: the request's echo with a byte changed
};

// What the unit does with one request instead of a plain answer.
struct Reaction {
    bool silent = false;  // no reply at all
    int exception = 0;    // reply with this exception code
    int delay_ms = 0;     // wait this long before replying
    int gap_ms = 0;       // for Spoil::gap
    std::vector<Spoil> spoils;

    bool has(Spoil spoil) const;
};

// The faults asked for on the command line. A fault's target is a read of one of the
// device's blocks, named by its first register, "reads", "fc6", "fc16", "writes" (both)
// or "all"; "TARGET#N" hits only the Nth request that TARGET names (from 1).
class FaultPlan {
public:
    void add_no_reply(const std::string& target);
    void add_exception(const std::string& target_and_code);  // TARGET=CODE
    void add_delay(const std::string& text);                 // [TARGET=]MS, no target: all
    void set_wrong_echo();                                   // echo_value on every write
    void add_fault(const std::string& target_and_spoil);     // TARGET=SPOIL
    void set_gap_ms(const std::string& ms);
    static constexpr int default_gap_ms = 200;
    // TARGET=N: exception 06 (server busy), or no reply, to the first N requests of each
    // cycle that TARGET names.
    void add_busy(const std::string& target_and_count);
    void add_drop(const std::string& target_and_count);
    // The unit does not hear a request that starts less than MS after the end of its own
    // last reply (or, on TCP, after the connection was made), as a slow transceiver.
    void set_turnaround(const std::string& ms);
    int turnaround_ms() const { return turnaround_ms_; }
    // Faults apply only in the cycles given (numbered from 1, each beginning with the read
    // of the first block); without any, in every cycle.
    void add_fault_cycle(const std::string& cycle);

    // The reaction to a request with Modbus `function` from `first_register` in `cycle`;
    // counts the request for the faults whose target names it.
    Reaction react(int function, int first_register, int cycle);

    // For --help.
    static std::string target_names();
    static std::string spoil_names();
    static std::string spoil_help();  // a line for each: name and what it does

private:
    struct Target {
        enum class Kind { block, reads, fc6, fc16, writes, all };
        Kind kind = Kind::all;
        int first_register = -1;
        long nth = 0;  // 0: every request named
        bool names(int function, int first) const;
    };
    struct Fault {
        enum class What { silent, exception, delay, spoil };
        What what;
        Target target;
        int value = 0;
        Spoil spoil = Spoil::stale;
        long seen = 0;
        long first_of_cycle = 0;  // > 0: only the first that many of each cycle
        int cycle = 0;            // the cycle `seen_in_cycle` counts in
        long seen_in_cycle = 0;
    };
    static Target parse_target(const std::string& text);
    // TARGET=N as --busy and --drop take it.
    Fault first_of_cycle(Fault::What what, const std::string& target_and_count,
                         const std::string& option);

    std::vector<Fault> faults_;
    std::set<int> cycles_;
    int gap_ms_ = default_gap_ms;
    int turnaround_ms_ = 0;
};

}  // namespace sim
