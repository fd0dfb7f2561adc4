#include "simulated_unit.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace host_tool {
namespace {

constexpr std::chrono::milliseconds ready_timeout{5000};

// A directory of our own for the terminal links. The path goes into socat's address
// text, where ',' and ':' have meanings, so a TMPDIR with other than plain path
// characters is not used.
std::string make_directory()
{
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') {
        const std::string candidate = tmp;
        if (candidate.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789/._-") == std::string::npos)
            base = candidate;
    }
    // mkdtemp replaces the six X characters in place, so afterwards pattern holds the real
    // directory name.
    std::string pattern = base + "/hr31vnt-host.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a directory in " + base + ": " +
                                 std::strerror(errno));
    return pattern;
}

std::string parity_text(char parity) { return std::string(1, parity); }

}  // namespace

SimulatedUnit::SimulatedUnit(const std::string& simulator, const modbus_line::LinkSettings& line,
                             const std::vector<int>& slaves,
                             const std::vector<std::string>& extra, int diagnostics_fd)
{
    directory_ = make_directory();
    const std::string unit_device = directory_ + "/unit";
    host_device_ = directory_ + "/host";
    try {
        if (!subprocess::find_program("socat"))
            throw std::runtime_error("socat is not installed (the Debian package socat)");
        subprocess::ProcessOptions quiet;
        quiet.stderr_fd = diagnostics_fd;
        socat_ = subprocess::start_pty_pair(unit_device, host_device_, ready_timeout, quiet);

        std::string slave_list;
        for (const int slave : slaves)
            slave_list += (slave_list.empty() ? "" : ",") + std::to_string(slave);
        std::vector<std::string> argv{simulator,   "--rtu",       unit_device,
                                      "--baud",    std::to_string(line.baud),
                                      "--parity",  parity_text(line.parity),
                                      "--stop-bits", std::to_string(line.stop_bits),
                                      "--slaves",  slave_list,
                                      "--pace"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        subprocess::ProcessOptions watched;
        watched.stderr_fd = diagnostics_fd;
        simulator_ = subprocess::start_ready(argv, "ready", ready_timeout, watched).process;
    } catch (...) {
        stop();
        throw;
    }
}

SimulatedUnit::~SimulatedUnit() { stop(); }

// rmdir removes only an empty directory, so both links go first. The unlink results are ignored,
// as a link may be gone already.
void SimulatedUnit::stop()
{
    simulator_.stop();
    socat_.stop();
    // socat removes its links as it ends; the directory is ours.
    ::unlink((directory_ + "/unit").c_str());
    ::unlink(host_device_.c_str());
    ::rmdir(directory_.c_str());
}

}  // namespace host_tool
