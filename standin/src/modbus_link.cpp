#include "standin/modbus_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>

#include <modbus/modbus.h>

#include "standin/frames.h"
#include "standin/reply_check.h"

namespace standin {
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

}  // namespace

const char* link_error_name(LinkError error)
{
    switch (error) {
    case LinkError::none: return "ok";
    case LinkError::open_failed: return "cannot open the link";
    case LinkError::timeout: return "timeout";
    case LinkError::bad_crc: return "CRC error";
    case LinkError::exception: return "exception";
    case LinkError::bad_reply: return "bad reply";
    case LinkError::wrong_echo: return "wrong echo";
    case LinkError::bad_request: return "bad request";
    case LinkError::broken: return "link broken";
    }
    return "unknown";
}

ModbusLink::ModbusLink(LinkSettings settings) : settings_(std::move(settings)) {}

ModbusLink::~ModbusLink() { close(); }

void ModbusLink::close()
{
    if (context_ == nullptr) return;
    modbus_close(context_);
    modbus_free(context_);
    context_ = nullptr;
}

LinkOutcome ModbusLink::fail(LinkError error, std::string message)
{
    LinkOutcome outcome;
    outcome.error = error;
    outcome.message = std::move(message);
    if (error == LinkError::bad_request) return outcome;  // nothing went out
    // Whatever the unit still sends belongs to no request. A connection is dropped with
    // it; a serial line that still works stays open to be read quiet.
    if (is_tcp() || error == LinkError::broken || error == LinkError::open_failed) {
        close();
    } else {
        settle_pending_ = true;
        failed_at_ = Clock::now();
    }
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

void ModbusLink::set_slave(int slave)
{
    settings_.slave = slave;
    if (context_ != nullptr) modbus_set_slave(context_, slave);
}

LinkOutcome ModbusLink::open()
{
    if (context_ != nullptr) return {};
    if (settings_.transport == LinkSettings::Transport::rtu) {
        context_ = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                  settings_.data_bits, settings_.stop_bits);
    } else {
        const std::string port = std::to_string(settings_.port);
        context_ = modbus_new_tcp_pi(settings_.host.c_str(), port.c_str());
    }
    if (context_ == nullptr)
        return fail(LinkError::open_failed,
                    "cannot set up " + settings_.describe() + ": " + modbus_strerror(errno));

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

    if (modbus_set_slave(context_, settings_.slave) != 0 || modbus_connect(context_) != 0)
        return fail(LinkError::open_failed,
                    "cannot open " + settings_.describe() + ": " + modbus_strerror(errno));
    return {};
}

void ModbusLink::settle()
{
    settle_pending_ = false;
    discard_until_quiet(failed_at_, settings_.settle_time());
}

void ModbusLink::read_quiet(std::chrono::milliseconds quiet)
{
    if (context_ == nullptr || is_tcp()) return;
    discard_until_quiet(Clock::now(), quiet);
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
        const auto wait_ms = std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
        pollfd line{fd, POLLIN, 0};
        const int ready = ::poll(&line, 1, static_cast<int>(std::min<long long>(wait_ms, 60000)));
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

bool ModbusLink::send_frame(const std::vector<std::uint8_t>& frame)
{
    const int fd = modbus_get_socket(context_);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = is_tcp() ? ::send(fd, frame.data() + sent, frame.size() - sent,
                                            MSG_NOSIGNAL)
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

LinkOutcome ModbusLink::execute(const ModbusRequest& request)
{
    // The request's text is made only when it fails: a poll that goes well spends nothing on it.
    if (!valid_request(request))
        return fail(LinkError::bad_request, "cannot send the " + request_text(request));
    LinkOutcome opened = open();
    if (!opened.ok()) return opened;
    if (settle_pending_ && !is_tcp()) settle();
    settle_pending_ = false;
    if (modbus_flush(context_) < 0) {
        const int error = errno;
        return fail_from_errno(error, "flush before the " + request_text(request));
    }

    if (is_tcp())
        make_tcp_request(frame_, ++transaction_id_, settings_.slave, request);
    else
        make_rtu_request(frame_, settings_.slave, request);
    if (!send_frame(frame_)) {
        const int error = errno;
        return fail_from_errno(error, request_text(request));
    }
    return receive(request);
}

//   RTU reply | slave | PDU | CRC |       (CRC checked by libmodbus)
//   TCP reply | transaction | protocol | length | unit | PDU |
LinkOutcome ModbusLink::receive(const ModbusRequest& request)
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
        const Mismatch m = check_unit(settings_.slave, reply[0]);
        return fail(LinkError::bad_reply, wrong() + m.value_or("another slave answered"));
    }

    const int header = modbus_get_header_length(context_);
    const int trailer = is_tcp() ? 0 : 2;
    const Mismatch framing = is_tcp()
                                 ? check_mbap(transaction_id_, settings_.slave, reply,
                                              static_cast<std::size_t>(length))
                                 : check_unit(settings_.slave, reply[0]);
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

}  // namespace standin
