#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace subprocess {

struct ProcessOptions {
    bool capture_stdout = false;  // else inherited, or stdout_fd
    bool capture_stderr = false;  // else inherited, or stderr_fd
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Its own process group, so a Ctrl-C at the terminal reaches only its parent, which
    // stops it in order.
    bool own_process_group = true;
    // Sent SIGTERM by the kernel should its parent die without stopping it.
    bool die_with_parent = true;
};

// The end of a process: its exit code, or 128 + the signal that ended it.
struct ProcessEnd {
    int status = -1;
    std::string out;  // what it wrote to a captured stdout (not yet read by read_line)
    std::string err;  // what it wrote to a captured stderr
    bool timed_out = false;
};

// A helper process, started with fork and exec and stopped by its own PID. The
// destructor stops it if it still runs.
class ChildProcess {
public:
    ChildProcess() = default;
    // Starts argv[0] (looked up on PATH when it holds no '/'). Throws std::runtime_error,
    // naming the program, when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    // The next line of its captured stdout, without the newline; nothing when none
    // arrives within `timeout` or the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    // Waits up to `timeout` for it to end by itself, collecting captured output; then
    // stops it if it still runs.
    ProcessEnd finish(std::chrono::milliseconds timeout);

    // SIGTERM, and SIGKILL after `grace`; returns its status. Does nothing once ended.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // Sends `signal` to it, if it runs.
    void signal(int signal);

private:
    void reap(int wait_status);
    void close_pipes();

    pid_t pid_ = -1;
    int status_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buffer_;
};

// The absolute path of `program` found on PATH, or nothing.
std::optional<std::string> find_program(const std::string& program);

}  // namespace subprocess
