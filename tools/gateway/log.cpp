#include "log.h"

#include <unistd.h>

#include <atomic>

namespace gateway {
namespace {

std::atomic<const char*> program_name{"hr31vnt-gateway"};

}  // namespace

void log(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = std::string(program_name.load()) + ": " + text + "\n";
    // One write: the kernel keeps it whole against other writers of the same pipe.
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void log_as(const char* program) { program_name.store(program); }

}  // namespace gateway
