#pragma once
// What the tests and the benchmarks need around the helper processes they start: a folder
// of their own, a program started once it says it is ready, a pseudo-terminal pair, a
// server started once it listens.

#include <chrono>
#include <string>
#include <vector>

#include "subprocess/child_process.h"

namespace subprocess {

// A folder of the caller's own, PREFIX.XXXXXX under TMPDIR (else /tmp), removed with
// everything in it at the end. Throws std::runtime_error when it cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A helper process and the ready line it printed.
struct ReadyProcess {
    ChildProcess process;
    std::string line;
};

// Starts `argv` with its standard output captured and waits up to `timeout` for its first
// line, which must begin with `ready_prefix`. Throws std::runtime_error, naming the
// program, when no such line comes.
ReadyProcess start_ready(const std::vector<std::string>& argv, const std::string& ready_prefix,
                         std::chrono::milliseconds timeout, ProcessOptions options = {});

// socat making a pseudo-terminal pair, raw, whose two ends it links at `first` and
// `second`; returned once both links exist. Throws std::runtime_error when socat cannot
// be started, ends first, or makes no links within `timeout`.
ChildProcess start_pty_pair(const std::string& first, const std::string& second,
                            std::chrono::milliseconds timeout, const ProcessOptions& options = {});

// A TCP port on the loopback address that nothing listens on just now.
int free_loopback_port();
// True when something accepts connections on the loopback `port`.
bool loopback_port_open(int port);
// A TCP connection to the loopback `port` from the loopback address `from` (every address
// of 127.0.0.0/8 is this machine's, so one caller can be many clients), with TCP_NODELAY;
// -1 when it cannot be made.
int connect_from(const std::string& from, int port);
// Waits until `process` accepts connections on the loopback `port`. Throws
// std::runtime_error when it ends first or `timeout` passes.
void wait_until_listening(ChildProcess& process, int port, std::chrono::milliseconds timeout);

}  // namespace subprocess
