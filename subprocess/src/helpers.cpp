/*
 * Prepares what helper processes need around them: a temporary folder, a start that waits for a
 * ready line, a terminal pair and loopback sockets. The functions that wait for a process throw
 * when it ends first or the time runs out. start_ready and start_pty_pair own the process while
 * they wait, so a throw also stops it; in wait_until_listening it stays the caller's.
 */
#include "subprocess/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

namespace subprocess {
namespace {

using clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the chosen name over the six X in place, so pattern is the finished path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure there and does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ReadyProcess start_ready(const std::vector<std::string>& argv, const std::string& ready_prefix,
                         std::chrono::milliseconds timeout, ProcessOptions options)
{
    // Set whatever the caller asked for, since read_line can read only a captured output.
    options.capture_stdout = true;
    ReadyProcess started{ChildProcess(argv, options), {}};
    const auto ready = started.process.read_line(timeout);
    // Searching backwards from position 0 can match only at the start. The first line decides: a
    // program that prints something else before its ready line fails here.
    if (!ready || ready->rfind(ready_prefix, 0) != 0)
        throw std::runtime_error(argv.at(0) + " did not get ready within " + ms_text(timeout) +
                                 (ready ? ": it said \"" + *ready + "\"" : ""));
    started.line = *ready;
    return started;
}

ChildProcess start_pty_pair(const std::string& first, const std::string& second,
                            std::chrono::milliseconds timeout, const ProcessOptions& options)
{
    ChildProcess socat({"socat", "PTY,raw,echo=0,link=" + first, "PTY,raw,echo=0,link=" + second},
                       options);
    const auto deadline = clock::now() + timeout;
    // exists follows a link to its target, so a link whose terminal is gone does not count.
    while (!(std::filesystem::exists(first) && std::filesystem::exists(second))) {
        if (!socat.running()) throw std::runtime_error("socat ended before making the terminals");
        if (clock::now() > deadline)
            throw std::runtime_error("socat made no terminals within " + ms_text(timeout));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return socat;
}

int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free one, and getsockname writes the choice back into
    // address. Closing the socket gives the port up again, so a server should take it soon.
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool loopback_port_open(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    // The probe is a real connection, closed at once; the server sees a client come and go.
    const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

int connect_from(const std::string& from, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The source port stays 0, so only the address is fixed and the kernel picks a port for each
    // connection.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    const sockaddr_in server = loopback(port);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The source must be bound before connect, which would otherwise choose the address itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void wait_until_listening(ChildProcess& process, int port, std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    // The port is tried before the process and the clock are looked at, so even a timeout of 0
    // gets one attempt.
    while (!loopback_port_open(port)) {
        if (!process.running())
            throw std::runtime_error("the process ended before it listened on port " +
                                     std::to_string(port));
        if (clock::now() > deadline)
            throw std::runtime_error("nothing listened on port " + std::to_string(port) +
                                     " within " + ms_text(timeout));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace subprocess
