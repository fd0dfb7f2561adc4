#include "log.h"

#include <unistd.h>

namespace gateway {

void log(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = "hr31vnt-gateway: " + text + "\n";
    // One write: the kernel keeps it whole against other writers of the same pipe.
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace gateway
