#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "device_defaults.h"
#include "modbus_line/modbus_link.h"
#include "runtime/schedule.h"

namespace host_tool {

enum class Command { poll, doc, power, setpoint, write, ioctl, replay, scan };

struct ToolOptions {
    // Link. Without --tcp or --rtu the tool runs a simulated unit and talks RTU to it.
    bool simulated = true;
    modbus_line::LinkSettings link;
    std::vector<int> slaves{modbus_line::default_slave};  // the units on the line, polled in this order
    runtime::BackOff back_off;
    std::vector<std::string> simulator_options;

    // Device.
    std::string config_file;  // empty: the default configuration
    unsigned int device_id = tools::first_device_id;
    std::string plugin;       // empty: hr31vnt.so beside the program
    std::string history_file;
    std::string log_file;

    Command command = Command::poll;
    bool command_given = false;
    bool help = false;  // --help: the help of the command given, or of the tool
    bool version = false;  // --version: the tool's name and version

    // poll
    std::optional<long> cycles;  // none: until interrupted
    double interval_s = std::chrono::duration<double>(runtime::default_poll_interval).count();
    // doc
    bool pretty = false;
    // power
    bool power_on = false;
    // setpoint
    std::string setpoint;
    // write
    int address = 0;
    std::vector<int> values;
    // ioctl
    int code = 0;
    std::vector<unsigned char> payload;
    int output_cap = 65536;
    // replay
    std::string replay_file;
    bool csv = false;  // the records' rows (tools::csv_row), not the documents
    // scan: every combination of these, each address probed once
    std::vector<int> scan_slaves;  // empty: every slave address
    std::vector<int> scan_bauds;   // empty: --baud
    std::vector<char> scan_parities;
    std::vector<int> scan_stop_bits;
    std::chrono::milliseconds scan_timeout{100};
    std::chrono::milliseconds scan_settle{20};
};

// Reads the command line; throws tools::UsageError on anything it cannot use.
ToolOptions parse_options(int argc, char** argv);

// The tool's help, or a command's.
std::string help_text(const ToolOptions& options);

}  // namespace host_tool
