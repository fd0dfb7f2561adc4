#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "subprocess/child_process.h"

namespace testing_support {

using namespace std::chrono_literals;

// A directory of the test's own, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/hr31vnt-test.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// True once no process has that PID any more (it was stopped and reaped).
inline bool process_gone(pid_t pid, std::chrono::milliseconds within = 3000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A command of one of our own programs, run by the build's emulator when the build is
// for another machine.
inline std::vector<std::string> our_program(std::vector<std::string> argv)
{
    const std::string emulator = HR31VNT_EMULATOR;  // its words, split by spaces
    std::vector<std::string> words;
    for (std::size_t start = 0; start < emulator.size();) {
        const std::size_t end = std::min(emulator.find(' ', start), emulator.size());
        if (end > start) words.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    argv.insert(argv.begin(), words.begin(), words.end());
    return argv;
}

// Runs a program to its end and returns its status and outputs.
inline subprocess::ProcessEnd run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout = 60000ms)
{
    subprocess::ProcessOptions options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    subprocess::ChildProcess process(argv, options);
    return process.finish(timeout);
}

inline subprocess::ProcessEnd run_tool(std::vector<std::string> args)
{
    args.insert(args.begin(), HR31VNT_HOST_TOOL);
    return run(our_program(args));
}

// Starts hr31vnt-sim on `link` (e.g. {"--tcp", "127.0.0.1:0"}) with `options`, and waits
// for its ready line, which must begin with `ready_prefix`. Returns the process and the line.
inline std::pair<subprocess::ChildProcess, std::string> start_simulator(
    const std::vector<std::string>& link, const std::vector<std::string>& options,
    const std::string& ready_prefix)
{
    std::vector<std::string> argv{HR31VNT_SIMULATOR};
    argv.insert(argv.end(), link.begin(), link.end());
    argv.insert(argv.end(), options.begin(), options.end());
    subprocess::ProcessOptions watched;
    watched.capture_stdout = true;
    subprocess::ChildProcess process(our_program(argv), watched);
    const auto ready = process.read_line(10000ms);
    if (!ready || ready->rfind(ready_prefix, 0) != 0)
        throw std::runtime_error("the simulator did not get ready");
    return {std::move(process), *ready};
}

// hr31vnt-sim on TCP loopback at a free port, started after it reports ready.
class SimulatorOnTcp {
public:
    explicit SimulatorOnTcp(const std::vector<std::string>& options = {})
    {
        auto [process, ready] =
            start_simulator({"--tcp", "127.0.0.1:0"}, options, "ready tcp 127.0.0.1 ");
        process_ = std::move(process);
        port_ = ready.substr(ready.rfind(' ') + 1);
    }
    std::string address() const { return "127.0.0.1:" + port_; }
    const std::string& port() const { return port_; }

private:
    subprocess::ChildProcess process_;
    std::string port_;
};

// A pseudo-terminal pair made by socat, with hr31vnt-sim on one end, each started after
// its readiness check.
class SimulatorOnPty {
public:
    explicit SimulatorOnPty(const std::vector<std::string>& options)
    {
        socat_ = subprocess::ChildProcess({"socat", "PTY,raw,echo=0,link=" + dir_.file("unit"),
                                        "PTY,raw,echo=0,link=" + dir_.file("host")});
        const auto deadline = std::chrono::steady_clock::now() + 5000ms;
        while (!(std::filesystem::exists(dir_.file("unit")) &&
                 std::filesystem::exists(dir_.file("host")))) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no terminals");
            std::this_thread::sleep_for(5ms);
        }
        simulator_ = start_simulator({"--rtu", dir_.file("unit")}, options, "ready rtu ").first;
    }
    ~SimulatorOnPty()
    {
        simulator_.stop();
        socat_.stop();
    }
    std::string host_device() const { return dir_.file("host"); }

private:
    TempDir dir_;
    subprocess::ChildProcess socat_;
    subprocess::ChildProcess simulator_;
};

// hr31vnt-sim on a pseudo-terminal pair of its own (--pty), which ignores frames sent at
// other line settings than its own, started after it reports ready.
class SimulatorOnOwnPty {
public:
    explicit SimulatorOnOwnPty(const std::vector<std::string>& options)
    {
        auto [process, ready] = start_simulator({"--pty"}, options, "ready pty ");
        process_ = std::move(process);
        device_ = ready.substr(std::string("ready pty ").size());
    }
    const std::string& host_device() const { return device_; }

private:
    subprocess::ChildProcess process_;
    std::string device_;
};

}  // namespace testing_support
