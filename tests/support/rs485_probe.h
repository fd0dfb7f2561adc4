#pragma once

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "modbus_line/line_settings.h"

namespace testing_support {

// The reason the system gives for refusing RS-485 direction control on `device`, asked the
// way the link asks it. Kernels differ in the answer for a pty (ENOTTY on some, ENOSYS on
// others), so a test compares with what this kernel says rather than with one text.
inline std::string rs485_refusal_reason(const std::string& device, modbus_line::Rs485::Mode mode)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string("cannot open ") + device + ": " + std::strerror(errno);
    int result = 0;
    if (mode == modbus_line::Rs485::Mode::kernel) {
        serial_rs485 conf{};
        result = ::ioctl(fd, TIOCGRS485, &conf);
        if (result == 0) {
            conf.flags |= SER_RS485_ENABLED;
            result = ::ioctl(fd, TIOCSRS485, &conf);
        }
    } else {
        int status = 0;
        result = ::ioctl(fd, TIOCMGET, &status);
    }
    const int reason = errno;
    ::close(fd);
    return result == 0 ? std::string("(the device can)") : std::string(std::strerror(reason));
}

}  // namespace testing_support
