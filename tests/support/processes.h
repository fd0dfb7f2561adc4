#pragma once
// What the tests do with the processes they start and the texts they print: the bench
// tool run to its end, a process waited out, lines and parts of a text.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/programs.h"
#include "subprocess/child_process.h"

namespace testing_support {

using namespace std::chrono_literals;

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

// hr31vnt-host with `args`, run to its end.
inline subprocess::ProcessEnd run_tool(std::vector<std::string> args)
{
    args.insert(args.begin(), fixtures::host_tool_program());
    return fixtures::run(fixtures::our_program(args));
}

}  // namespace testing_support
