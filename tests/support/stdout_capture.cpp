#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <unistd.h>

namespace testing_support {

StdoutCapture::StdoutCapture()
{
    std::cout.flush();
    std::fflush(stdout);
    char path[] = "/tmp/stdout-capture-XXXXXX";
    capture_fd_ = mkstemp(path);
    if (capture_fd_ < 0) throw std::runtime_error("cannot create a capture file");
    unlink(path);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(capture_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::text()
{
    stop();
    return text_;
}

void StdoutCapture::stop()
{
    if (saved_fd_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;

    lseek(capture_fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(capture_fd_, buffer, sizeof buffer)) > 0)
        text_.append(buffer, static_cast<std::size_t>(n));
    close(capture_fd_);
    capture_fd_ = -1;
}

}  // namespace testing_support
