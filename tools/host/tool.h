#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_host.h"
#include <json/forwards.h>

#include "device/hr31vnt_data.h"
#include "options.h"
#include "plugin.h"
#include "simulated_unit.h"
#include "standin/link_master.h"
#include "standin/modbus_link.h"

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

// One run of the tool: the plug-in's device on its host, the link and, without a real
// unit, the simulated one.
class Tool {
public:
    Tool(const ToolOptions& options, Results& results, int diagnostics_fd);
    ~Tool();

    int run();

private:
    struct Cycle {
        standin::ExchangeReport report;
        bool completed = false;
        HR31VNT_Data_t record{};
    };
    enum class ReadBack { power, setpoint, registers };

    void connect(int diagnostics_fd);
    void create_device(const Json::Value& config);
    Cycle cycle();
    std::string cycle_line(long number, const Cycle& cycle) const;
    int poll();
    int doc();
    int replay();
    int ioctl();
    // `refusal_hint` follows the refusal line when the device starts no write.
    int control(int code, const std::vector<unsigned char>& payload, ReadBack read_back,
                const std::string& refusal_hint = "");
    int judge_write(const standin::ExchangeReport& report);
    void show_read_back(ReadBack read_back, const Cycle& cycle,
                        const standin::ModbusRequest& write);
    std::optional<std::string> document();
    std::int32_t control_result();
    void check_history() const;

    const ToolOptions& options_;
    Results& results_;
    BenchHost host_;
    std::unique_ptr<Plugin> plugin_;
    std::unique_ptr<SimulatedUnit> unit_;
    std::unique_ptr<standin::ModbusLink> link_;
    std::unique_ptr<standin::LinkMaster> master_;
    std::unique_ptr<SPModbus> device_;
    std::string replay_bytes_;  // the records to replay, read before anything starts
};

}  // namespace host_tool
