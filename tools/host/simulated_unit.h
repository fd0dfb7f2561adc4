#pragma once

#include <string>
#include <vector>

#include "subprocess/child_process.h"
#include "subprocess/helpers.h"
#include "modbus_line/modbus_link.h"

namespace host_tool {

// hr31vnt-sim on a pseudo-terminal pair made by socat, for a run without a real unit.
// Started in order, each after a readiness check (both terminal links exist; the
// simulator reports it serves), and stopped by their own PIDs, the simulator first.
class SimulatedUnit {
public:
    // `line` gives the line settings the simulator uses (and paces its replies by),
    // `slaves` the addresses it serves; `extra` are further options for hr31vnt-sim. Its messages go to `diagnostics_fd`.
    // Throws std::runtime_error when either process cannot be started or gets not ready.
    SimulatedUnit(const std::string& simulator, const modbus_line::LinkSettings& line,
                  const std::vector<int>& slaves,
                  const std::vector<std::string>& extra, int diagnostics_fd);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    // The terminal the host's link opens.
    const std::string& host_device() const { return host_device_; }
    pid_t simulator_pid() const { return simulator_.pid(); }
    pid_t socat_pid() const { return socat_.pid(); }

private:
    void stop();

    std::string directory_;
    std::string host_device_;
    subprocess::ChildProcess socat_;
    subprocess::ChildProcess simulator_;
};

}  // namespace host_tool
