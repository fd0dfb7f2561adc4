// hr31vnt-host: the bench tool that runs the plug-in's device as the controller would.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli.h"
#include "options.h"
#include "tool.h"

namespace {

void on_signal(int /*signal*/)
{
    // A second Ctrl-C ends the tool at once; its helper processes follow it (they are
    // told by the kernel when their parent dies).
    if (host_tool::interrupted()) _exit(130);
    host_tool::interrupt();
}

}  // namespace

int main(int argc, char** argv)
{
    host_tool::ToolOptions options;
    try {
        options = host_tool::parse_options(argc, argv);
    } catch (const tools::UsageError& e) {
        std::cerr << "hr31vnt-host: " << e.what() << " (hr31vnt-host --help shows the usage)\n";
        return host_tool::exit_usage;
    }
    if (options.version) {
        std::cout << tools::version_line("hr31vnt-host");
        return host_tool::exit_ok;
    }
    if (options.help) {
        std::cout << host_tool::help_text(options);
        return host_tool::exit_ok;
    }

    // Standard output is kept for results. The plug-in writes its lines to std::cout, so
    // file descriptor 1 becomes standard error, or the log.
    const int results_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int diagnostics_fd = STDERR_FILENO;
    if (!options.log_file.empty()) {
        diagnostics_fd =
            open(options.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (diagnostics_fd < 0) {
            std::cerr << "hr31vnt-host: cannot open the log " << options.log_file << ": "
                      << std::strerror(errno) << '\n';
            return host_tool::exit_usage;
        }
    }
    if (results_fd < 0 || dup2(diagnostics_fd, STDOUT_FILENO) < 0) {
        std::cerr << "hr31vnt-host: cannot set up the output: " << std::strerror(errno) << '\n';
        return host_tool::exit_link;
    }

    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    host_tool::Results results(results_fd);
    try {
        host_tool::Tool tool(options, results, diagnostics_fd);
        return tool.run();
    } catch (const host_tool::ToolError& e) {
        std::cout.flush();
        std::cerr << "hr31vnt-host: " << e.what() << '\n';
        return e.status;
    }
}
