#pragma once

#include <string>

namespace testing_support {

// Captures everything written to standard output (file descriptor 1, so C stdio and
// iostreams alike) from construction until text() is called.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Stops capturing and returns what was written.
    std::string text();

private:
    void stop();

    int saved_fd_ = -1;
    int capture_fd_ = -1;
    std::string text_;
};

}  // namespace testing_support
