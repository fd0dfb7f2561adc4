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
#include "subprocess/helpers.h"

namespace testing_support {

using namespace std::chrono_literals;

// A directory of the test's own, removed with everything in it at the end.
class TempDir : public subprocess::TempDir {
public:
    TempDir() : subprocess::TempDir("hr31vnt-test") {}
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
// With `process` capture_stderr its messages (--verbose: every request) are in its end.
inline std::pair<subprocess::ChildProcess, std::string> start_simulator(
    const std::vector<std::string>& link, const std::vector<std::string>& options,
    const std::string& ready_prefix, const subprocess::ProcessOptions& process = {})
{
    std::vector<std::string> argv{HR31VNT_SIMULATOR};
    argv.insert(argv.end(), link.begin(), link.end());
    argv.insert(argv.end(), options.begin(), options.end());
    subprocess::ReadyProcess started =
        subprocess::start_ready(our_program(argv), ready_prefix, 10000ms, process);
    return {std::move(started.process), started.line};
}

// hr31vnt-sim on TCP loopback at a free port, started after it reports ready: Modbus TCP,
// or with `transport` "--rtu-over-tcp" RTU frames over TCP.
class SimulatorOnTcp {
public:
    explicit SimulatorOnTcp(const std::vector<std::string>& options = {},
                            const std::string& transport = "--tcp",
                            const subprocess::ProcessOptions& process = {})
    {
        auto [started, ready] = start_simulator({transport, "127.0.0.1:0"}, options, "ready ", process);
        process_ = std::move(started);
        port_ = ready.substr(ready.rfind(' ') + 1);
    }
    std::string address() const { return "127.0.0.1:" + port_; }
    const std::string& port() const { return port_; }
    // Stops it and gives its end (its messages, when they were captured).
    subprocess::ProcessEnd stop()
    {
        process_.signal(SIGTERM);
        return process_.finish(5000ms);
    }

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
        socat_ = subprocess::start_pty_pair(dir_.file("unit"), dir_.file("host"), 5000ms);
        simulator_ = start_simulator({"--rtu", dir_.file("unit")}, options, "ready rtu ").first;
    }
    ~SimulatorOnPty() { unplug(); }
    std::string host_device() const { return dir_.file("host"); }
    // Stops both: the master's device is gone, as an adapter pulled out of its socket.
    void unplug()
    {
        simulator_.stop();
        socat_.stop();
    }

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
