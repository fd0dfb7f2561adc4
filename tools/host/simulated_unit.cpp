#include "simulated_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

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
    std::string pattern = base + "/hr31vnt-host.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a directory in " + base + ": " +
                                 std::strerror(errno));
    return pattern;
}

bool exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::string parity_text(char parity) { return std::string(1, parity); }

}  // namespace

SimulatedUnit::SimulatedUnit(const std::string& simulator, const standin::LinkSettings& line,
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
        socat_ = subprocess::ChildProcess({"socat", "PTY,raw,echo=0,link=" + unit_device,
                                        "PTY,raw,echo=0,link=" + host_device_},
                                       quiet);
        const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
        while (!(exists(unit_device) && exists(host_device_))) {
            if (!socat_.running())
                throw std::runtime_error("socat ended before making the terminals");
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("socat made no terminals within 5 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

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
        watched.capture_stdout = true;
        watched.stderr_fd = diagnostics_fd;
        simulator_ = subprocess::ChildProcess(argv, watched);
        const auto ready = simulator_.read_line(ready_timeout);
        if (!ready || ready->rfind("ready", 0) != 0) {
            const int status = simulator_.stop();
            throw std::runtime_error("the simulated unit did not get ready (" + simulator +
                                     " ended with status " + std::to_string(status) + ")");
        }
    } catch (...) {
        stop();
        throw;
    }
}

SimulatedUnit::~SimulatedUnit() { stop(); }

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
