#pragma once

#include <optional>
#include <string>
#include <vector>

#include "standin/modbus_link.h"

namespace host_tool {

enum class Command { poll, doc, power, setpoint, write, ioctl, replay };

struct ToolOptions {
    // Link. Without --tcp or --rtu the tool runs a simulated unit and talks RTU to it.
    bool simulated = true;
    standin::LinkSettings link;
    std::vector<std::string> simulator_options;

    // Device.
    std::string config_file;  // empty: the default configuration
    unsigned int device_id = 1;
    std::string plugin;       // empty: hr31vnt.so beside the program
    std::string history_file;
    std::string log_file;

    Command command = Command::poll;
    bool command_given = false;
    bool help = false;  // --help: the help of the command given, or of the tool

    // poll
    std::optional<long> cycles;  // none: until interrupted
    double interval_s = 1.0;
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
};

// Reads the command line; throws tools::UsageError on anything it cannot use.
ToolOptions parse_options(int argc, char** argv);

// The tool's help, or a command's.
std::string help_text(const ToolOptions& options);

}  // namespace host_tool
