#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/forwards.h>

#include "device/hr31vnt_data.h"
#include "history_file.h"
#include "options.h"
#include "record_reader.h"
#include "runtime/control_session.h"
#include "runtime/line.h"
#include "runtime/plugin.h"
#include "simulated_unit.h"
#include "standin/exchange.h"

namespace host_tool {

enum ExitStatus { exit_ok = 0, exit_refused = 1, exit_usage = 2, exit_link = 3 };

// A failure that ends the tool with `status`.
class ToolError : public std::runtime_error {
public:
    ToolError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// Set by SIGINT or SIGTERM: the tool ends its loop and stops what it started.
bool interrupted();
void interrupt();

// The tool's standard output: results only, one line at a time, so they can be piped.
class Results {
public:
    explicit Results(int fd);
    ~Results();
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;

    void line(const std::string& text);

private:
    std::FILE* stream_;
};

// One run of the tool: the plug-in's devices on a line of units, the link and, without
// real units, the simulated ones.
class Tool {
public:
    Tool(const ToolOptions& options, Results& results, int diagnostics_fd);
    ~Tool();

    int run();

private:
    struct Cycle {
        runtime::Cycle run;
        bool completed = false;  // and the record has the record's size
        HR31VNT_Data_t record{};
    };

    // Starts the simulated units when no link is given, and points `link` at them.
    void connect(int diagnostics_fd, modbus_line::LinkSettings& link);
    class LineBus;
    void create_devices(const Json::Value& config);
    // The one unit of the single-unit commands, on the caller's thread.
    runtime::UnitAccess unit() { return line_->access(0); }
    SPModbus& device() { return unit().device(); }
    Cycle cycle(std::size_t unit = 0);
    static Cycle as_cycle(const runtime::Cycle& run);
    std::string cycle_line(long number, const Cycle& cycle) const;
    void report_state_change(std::size_t unit, runtime::UnitSnapshot::State& known) const;
    int poll();
    int doc();
    int replay();
    int scan();
    int ioctl();
    int control(const runtime::ControlWrite& write);
    int show_write(const runtime::ControlWrite& write, const runtime::WriteResult& result);
    void check_history() const;

    const ToolOptions& options_;
    Results& results_;
    HistoryFile history_;
    std::unique_ptr<runtime::Plugin> plugin_;
    std::unique_ptr<SimulatedUnit> simulated_;
    std::unique_ptr<runtime::Line> line_;
    LineBus* bus_ = nullptr;  // the line's, once the devices are made
    modbus_line::LinkSettings scan_link_;  // the line scan probes
    tools::RecordReader replay_{sizeof(HR31VNT_Data_t)};  // the records to replay, opened before anything starts
};

}  // namespace host_tool
