#include "modbus_line/modbus_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>
#include <utility>

#include <modbus/modbus.h>

#include "modbus_line/frames.h"
#include "modbus_line/reply_check.h"
#include "modbus_line/tcp_connect.h"
#include "poll_wait.h"

namespace modbus_line {
namespace {

bool fits_word(long long value) { return value >= 0 && value <= 0xFFFF; }

bool valid_request(const ModbusRequest& request)
{
    switch (request.function) {
    case ModbusFunction::read_holding_registers:
        return request.count >= 1 && request.count <= max_read_registers &&
               fits_word(request.address) && request.address + request.count <= 0x10000;
    case ModbusFunction::write_single_register:
        return fits_word(request.address) && request.values.size() == 1 &&
               fits_word(request.values[0]);
    case ModbusFunction::write_multiple_registers: {
        bool valid = fits_word(request.address) && !request.values.empty() &&
                     request.count == static_cast<int>(request.values.size()) &&
                     request.count <= max_write_registers &&
                     request.address + request.count <= 0x10000;
        for (const int value : request.values) valid = valid && fits_word(value);
        return valid;
    }
    }
    return false;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]};
    return text.str();
}

}  // namespace

ModbusLink::ModbusLink(LinkSettings settings)
    : settings_(std::move(settings)),
      keeps_pause_(settings_.pause_time().count() > 0 || !settings_.unit_pauses.empty())
{
}

ModbusLink::~ModbusLink() { close(); }

void ModbusLink::close()
{
    if (context_ == nullptr) return;
    if (settings_.is_rtu_over_tcp()) {
        // An RTU context around a socket of our own: closing it as a serial device would
        // set terminal attributes on the socket.
        const int fd = modbus_get_socket(context_);
        if (fd >= 0) ::close(fd);
        modbus_set_socket(context_, -1);
    }
    modbus_close(context_);
    modbus_free(context_);
    context_ = nullptr;
}

LinkOutcome ModbusLink::fail(LinkError error, std::string message)
{
    LinkOutcome outcome;
    outcome.error = error;
    outcome.message = std::move(message);
    switch (error) {
    case LinkError::bad_request: return outcome;  // nothing went out
    case LinkError::exception:
    case LinkError::wrong_echo:
        // A whole, well-formed reply: the line is quiet after it.
        quiet_since_ = Clock::now();
        return outcome;
    default: break;
    }
    const bool link_lost = error == LinkError::broken || error == LinkError::open_failed ||
                           error == LinkError::unsupported || !is_open();
    if (is_tcp() || link_lost) {
        // Whatever the unit still sends belongs to no request: a connection is dropped
        // with it, and made again only after the wait.
        close();
        failed_ = true;
        std::this_thread::sleep_for(settings_.reconnect_wait());
        return outcome;
    }
    // A line that still works stays open and is read quiet.
    discard_until_quiet(Clock::now(), settings_.settle_time());
    quiet_since_ = Clock::now();
    return outcome;
}

LinkOutcome ModbusLink::fail_from_errno(int error, const std::string& doing)
{
    const std::string detail = doing + ": " + modbus_strerror(error);
    if (error == ETIMEDOUT) return fail(LinkError::timeout, "no reply to the " + detail);
    if (error == EMBBADCRC) return fail(LinkError::bad_crc, "garbled reply to the " + detail);
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        LinkOutcome outcome = fail(LinkError::exception, "the unit refused the " + detail);
        outcome.exception_code = error - MODBUS_ENOBASE;
        return outcome;
    }
    if (error == EMBBADDATA || error == EMBBADEXC || error == EMBUNKEXC || error == EMBMDATA ||
        error == EMBBADSLAVE)
        return fail(LinkError::bad_reply, "wrong reply to the " + detail);
    return fail(LinkError::broken, "link broken during the " + detail);
}

LinkOutcome ModbusLink::open(int slave)
{
    if (context_ != nullptr) return {};
    if (failed_) ++reconnects_;
    LinkOutcome opened = connect(slave);
    if (!opened.ok()) return opened;
    failed_ = false;
    quiet_since_ = Clock::time_point::min();
    // Units that cannot hear a request at once after a connect.
    if (settings_.connects() && settings_.connect_pause.count() > 0)
        std::this_thread::sleep_for(settings_.connect_pause);
    return {};
}

LinkOutcome ModbusLink::connect(int slave)
{
    const std::string port = std::to_string(settings_.port);
    switch (settings_.transport) {
    case LinkSettings::Transport::rtu:
        context_ = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                  settings_.data_bits, settings_.stop_bits);
        break;
    case LinkSettings::Transport::tcp: context_ = modbus_new_tcp_pi(settings_.host.c_str(), port.c_str()); break;
    case LinkSettings::Transport::rtu_over_tcp:
        // libmodbus receives RTU frames from any descriptor; the connection is ours.
        context_ = modbus_new_rtu(settings_.endpoint().c_str(), settings_.baud, settings_.parity,
                                  settings_.data_bits, settings_.stop_bits);
        break;
    }
    if (context_ == nullptr)
        return fail(LinkError::open_failed,
                    "cannot set up " + settings_.describe(slave) + ": " + modbus_strerror(errno));

    const auto split = [](std::chrono::milliseconds ms, std::uint32_t& sec, std::uint32_t& usec) {
        sec = static_cast<std::uint32_t>(ms.count() / 1000);
        usec = static_cast<std::uint32_t>(ms.count() % 1000 * 1000);
    };
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    split(settings_.response_timeout, sec, usec);
    modbus_set_response_timeout(context_, sec, usec);
    split(settings_.byte_timeout, sec, usec);
    modbus_set_byte_timeout(context_, sec, usec);

    const auto cannot_open = [this, slave] {
        return fail(LinkError::open_failed,
                    "cannot open " + settings_.describe(slave) + ": " + modbus_strerror(errno));
    };
    if (modbus_set_slave(context_, slave) != 0) return cannot_open();
    if (settings_.is_rtu_over_tcp()) {
        const TcpConnection server = tcp_connect(settings_.host, settings_.port, settings_.response_timeout);
        if (!server) {
            errno = server.error;
            return cannot_open();
        }
        // Requests are whole frames, each sent at once: no waiting for more to fill a segment.
        const int on = 1;
        setsockopt(server.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        modbus_set_socket(context_, server.socket);
        return {};
    }
    if (modbus_connect(context_) != 0) return cannot_open();
    return set_up_rs485();
}

// The transceiver's direction, by libmodbus's serial modes. libmodbus sets RTS without
// checking that the device has it, so that is asked of the device first.
LinkOutcome ModbusLink::set_up_rs485()
{
    if (settings_.transport != LinkSettings::Transport::rtu) return {};
    const Rs485& rs485 = settings_.rs485;
    const auto refused = [this](const std::string& what) {
        return fail(LinkError::unsupported, "cannot " + what + " on " + settings_.device + ": " +
                                                std::strerror(errno));
    };
    switch (rs485.mode) {
    case Rs485::Mode::off: return {};
    case Rs485::Mode::kernel:
        if (modbus_rtu_set_serial_mode(context_, MODBUS_RTU_RS485) != 0)
            return refused("let the kernel switch the RS-485 direction");
        return {};
    case Rs485::Mode::rts: {
        int status = 0;
        if (::ioctl(modbus_get_socket(context_), TIOCMGET, &status) != 0)
            return refused("switch the RS-485 direction by RTS");
        modbus_rtu_set_rts(context_, MODBUS_RTU_RTS_UP);
        modbus_rtu_set_rts_delay(context_, static_cast<int>(settings_.rts_delay_time().count()));
        return {};
    }
    }
    return {};
}

void ModbusLink::read_quiet(std::chrono::milliseconds quiet)
{
    if (context_ == nullptr || is_tcp()) return;
    discard_until_quiet(Clock::now(), quiet);
    quiet_since_ = Clock::now();
}

// Reads and discards until the line has been silent for `quiet_for`, counted from `since`
// and restarted by every byte read. Bytes that were waiting already are taken as just
// arrived: when they came is not known.
void ModbusLink::discard_until_quiet(Clock::time_point since, Clock::duration quiet_for)
{
    const int fd = modbus_get_socket(context_);
    Clock::time_point quiet_since = since;
    std::uint8_t sink[256];
    for (;;) {
        const auto left = quiet_since + quiet_for - Clock::now();
        pollfd line{fd, POLLIN, 0};
        const int ready = ::poll(&line, 1, poll_wait(quiet_since + quiet_for));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (left <= Clock::duration::zero()) return;
            continue;
        }
        if (ready < 0 || (line.revents & POLLIN) == 0) return;  // the next send tells
        const ssize_t got = ::read(fd, sink, sizeof sink);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        discarded_bytes_ += static_cast<std::size_t>(got);
        quiet_since = Clock::now();
    }
}

// Whatever waits on the link before a request belongs to no request.
bool ModbusLink::flush()
{
    if (!settings_.is_rtu_over_tcp()) return modbus_flush(context_) >= 0;
    const int fd = modbus_get_socket(context_);
    std::uint8_t sink[256];
    for (;;) {
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got == 0) errno = ECONNRESET;  // the server closed the connection
        return false;
    }
}

bool ModbusLink::send_frame(const std::vector<std::uint8_t>& frame)
{
    // With RTS direction control, libmodbus raises and drops RTS around what it sends.
    if (settings_.transport == LinkSettings::Transport::rtu && settings_.rs485.mode == Rs485::Mode::rts)
        return modbus_send_raw_request(context_, frame.data(), static_cast<int>(frame.size() - 2)) ==
               static_cast<int>(frame.size());
    const int fd = modbus_get_socket(context_);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = settings_.connects()
                              ? ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL)
                              : ::write(fd, frame.data() + sent, frame.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd line{fd, POLLOUT, 0};
            ::poll(&line, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// An adapter that hears itself gives back each request as it went on the bus: its first
// byte within the response timeout, the others within the byte timeout. Anything else
// there is a collision with another sender.
LinkOutcome ModbusLink::read_echo(const ModbusRequest& request, const std::vector<std::uint8_t>& frame)
{
    const int fd = modbus_get_socket(context_);
    std::vector<std::uint8_t> echo;
    while (echo.size() < frame.size()) {
        const auto wait = echo.empty() ? settings_.response_timeout : settings_.byte_timeout;
        pollfd line{fd, POLLIN, 0};
        const int ready = ::poll(&line, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0)
            return fail(echo.empty() ? LinkError::timeout : LinkError::collision,
                        (echo.empty() ? "no echo of the " + request_text(request)
                                      : "collision on the bus: the echo of the " +
                                            request_text(request) + " broke off after " +
                                            hex_bytes(echo)) +
                            " (local echo is on)");
        std::uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
        const ssize_t got = ::read(fd, chunk, frame.size() - echo.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (ready < 0 || got <= 0) {
            if (got == 0) errno = ECONNRESET;
            return fail_from_errno(errno, "echo of the " + request_text(request));
        }
        echo.insert(echo.end(), chunk, chunk + got);
    }
    if (echo != frame)
        return fail(LinkError::collision, "collision on the bus: the echo of the " +
                                              request_text(request) + " came back as " +
                                              hex_bytes(echo) + ", not " + hex_bytes(frame));
    return {};
}

LinkOutcome ModbusLink::execute(int slave, const ModbusRequest& request)
{
    // The request's text is made only when it fails: a poll that goes well spends nothing on it.
    if (!valid_request(request))
        return fail(LinkError::bad_request, "cannot send the " + request_text(request));
    LinkOutcome opened = open(slave);
    if (!opened.ok()) return opened;
    // libmodbus drops an RTU reply from another address than its context's.
    modbus_set_slave(context_, slave);
    if (keeps_pause_ && quiet_since_ != Clock::time_point::min())
        std::this_thread::sleep_until(quiet_since_ + settings_.pause_before(slave));
    if (!flush()) {
        const int error = errno;
        return fail_from_errno(error, "flush before the " + request_text(request));
    }

    if (is_tcp())
        make_tcp_request(frame_, ++transaction_id_, slave, request);
    else
        make_rtu_request(frame_, slave, request);
    if (!send_frame(frame_)) {
        const int error = errno;
        return fail_from_errno(error, request_text(request));
    }
    if (settings_.local_echo && settings_.rtu_frames()) {
        LinkOutcome echoed = read_echo(request, frame_);
        if (!echoed.ok()) return echoed;
    }
    LinkOutcome outcome = receive(slave, request);
    if (outcome.ok() && keeps_pause_) quiet_since_ = Clock::now();
    return outcome;
}

//   RTU reply | slave | PDU | CRC |       (CRC checked by libmodbus)
//   TCP reply | transaction | protocol | length | unit | PDU |
LinkOutcome ModbusLink::receive(int slave, const ModbusRequest& request)
{
    std::uint8_t reply[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(context_, reply);
    if (length < 0) {
        const int error = errno;
        return fail_from_errno(error, request_text(request));
    }
    const auto wrong = [&request] { return "wrong reply to the " + request_text(request) + ": "; };
    // libmodbus drops a serial reply from another slave unchecked and returns 0.
    if (length == 0) {
        const Mismatch m = check_unit(slave, reply[0]);
        return fail(LinkError::bad_reply, wrong() + m.value_or("another slave answered"));
    }

    const int header = modbus_get_header_length(context_);
    const int trailer = is_tcp() ? 0 : 2;
    const Mismatch framing = is_tcp()
                                 ? check_mbap(transaction_id_, slave, reply,
                                              static_cast<std::size_t>(length))
                                 : check_unit(slave, reply[0]);
    if (framing) return fail(LinkError::bad_reply, wrong() + *framing);
    if (length < header + trailer + 1)
        return fail(LinkError::bad_reply, wrong() + "the unit answered with no PDU");

    CheckedReply checked = check_pdu(
        request, reply + header, static_cast<std::size_t>(length - header - trailer));
    switch (checked.kind) {
    case CheckedReply::Kind::mismatch: return fail(LinkError::bad_reply, wrong() + checked.mismatch);
    case CheckedReply::Kind::wrong_echo: {
        LinkOutcome outcome = fail(LinkError::wrong_echo, wrong() + checked.mismatch);
        outcome.words = std::move(checked.words);
        outcome.echo_address = checked.echo_address;
        return outcome;
    }
    case CheckedReply::Kind::exception: {
        const int code = checked.exception_code;
        const bool known = code >= 1 && code <= MODBUS_EXCEPTION_GATEWAY_TARGET;
        LinkOutcome outcome = fail(
            LinkError::exception,
            "the unit refused the " + request_text(request) + ": " +
                (known ? std::string(modbus_strerror(MODBUS_ENOBASE + code))
                       : "exception " + std::to_string(code)));
        outcome.exception_code = code;
        return outcome;
    }
    case CheckedReply::Kind::answer: break;
    }
    LinkOutcome outcome;
    outcome.words = std::move(checked.words);
    outcome.echo_address = checked.echo_address;
    return outcome;
}

}  // namespace modbus_line
