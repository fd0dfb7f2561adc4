#include "line_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>

#include <modbus/modbus.h>

#include "modbus_line/frames.h"
#include "terminal_settings.h"

namespace sim {

LineServer::LineServer(ServerSettings settings) : settings_(std::move(settings)) {}

LineServer::~LineServer()
{
    if (pty_master_ >= 0) {
        // The context never set the line up; closing it would "restore" termios it never read.
        if (context_ != nullptr) modbus_set_socket(context_, -1);
        close(pty_master_);
        close(pty_slave_);
    }
    if (context_ != nullptr) {
        // RTU over TCP: the clients' sockets are closed as they go.
        if (settings_.line.is_rtu_over_tcp()) modbus_set_socket(context_, -1);
        modbus_close(context_);
        modbus_free(context_);
    }
    if (listen_context_ != nullptr) {
        modbus_close(listen_context_);
        modbus_free(listen_context_);
    }
}

void LineServer::add(int address, UnitServer& unit) { units_[address] = &unit; }

void LineServer::use_context()
{
    for (auto& [address, unit] : units_) unit->use_context(context_);
}

int LineServer::run()
{
    switch (settings_.line.transport) {
    case modbus_line::LinkSettings::Transport::tcp: return serve_tcp();
    case modbus_line::LinkSettings::Transport::rtu_over_tcp: return serve_rtu_over_tcp();
    case modbus_line::LinkSettings::Transport::rtu: break;
    }
    return serve_rtu();
}

//  RTU  | slave | PDU | CRC |
//  TCP  | transaction | protocol | length | unit | PDU |
void LineServer::dispatch(const std::uint8_t* query, int length, const Arrival& arrival)
{
    if (request_log_ != nullptr) {
        const int header = modbus_get_header_length(context_);
        const int trailer = settings_.tcp() ? 0 : 2;
        request_log_->record(query[header - 1], query + header, length - header - trailer);
    }
    if (settings_.tcp())
        dispatch_tcp(query, length, arrival);
    else
        dispatch_rtu(query, length, arrival);
}

//  | slave | PDU | CRC |
void LineServer::dispatch_rtu(const std::uint8_t* query, int length, const Arrival& arrival)
{
    const int address = query[0];
    const auto unit = units_.find(address);
    if (address != MODBUS_BROADCAST_ADDRESS && unit != units_.end()) {
        unit->second->handle(query, length, arrival);
        return;
    }
    // The line gives every request back, whoever it is for.
    if (!units_.empty()) units_.begin()->second->echo(query, length);
    if (address == MODBUS_BROADCAST_ADDRESS) {
        for (auto& [a, u] : units_) u->broadcast(query, length);
    } else if (settings_.verbose) {
        std::cerr << "hr31vnt-sim: a request for address " << address << ", not served here\n";
    }
}

//  | transaction | protocol | length | unit | function | ...
void LineServer::dispatch_tcp(const std::uint8_t* query, int length, const Arrival& arrival)
{
    const int address = query[6];
    const bool device_by_ip = units_.size() == 1 && (address == 0 || address == 255);
    const auto unit = device_by_ip ? units_.begin() : units_.find(address);
    if (unit != units_.end()) {
        unit->second->handle(query, length, arrival);
        return;
    }
    if (address == MODBUS_BROADCAST_ADDRESS) {
        for (auto& [a, u] : units_) u->broadcast(query, length);
        return;
    }
    const std::vector<std::uint8_t> reply = modbus_line::tcp_frame(
        modbus_line::be16(query), address,
        modbus_line::exception_pdu(query[7], modbus_line::gateway_target_exception));
    if (settings_.verbose)
        std::cerr << "hr31vnt-sim: a request for unit " << address
                  << ", not served here: exception " << modbus_line::gateway_target_exception << '\n';
    if (::send(modbus_get_socket(context_), reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
        std::cerr << "hr31vnt-sim: cannot reply: " << std::strerror(errno) << '\n';
}

namespace {

enum class ReadResult { frame, garbled, gone };

// Waits up to `wait` (forever when negative) for `fd` to be readable.
bool readable(int fd, std::chrono::microseconds wait)
{
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
        const int rc = select(fd + 1, &set, nullptr, nullptr, wait.count() < 0 ? nullptr : &tv);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

// Longer than any pause inside a frame that a pseudo-terminal, a USB adapter or a device
// server makes: 20 ms beyond the silence that ends a frame.
std::chrono::microseconds frame_gap(int baud)
{
    return std::chrono::microseconds(
        20000 + static_cast<long>(modbus_line::rtu_line_microseconds(0, 1, modbus_line::rtu_character_bits, baud)));
}

// Reads one request frame from the line: waits for its first byte, then takes bytes until
// the frame its function code announces is complete and its CRC right. A frame that does
// not come together, and whatever follows it until the line falls silent for `gap`, is
// garbled. `started` is when its first byte was there.
ReadResult read_rtu_frame(int fd, std::uint8_t* frame, int capacity, int& length,
                          std::chrono::microseconds gap, std::chrono::steady_clock::time_point& started)
{
    length = 0;
    readable(fd, std::chrono::microseconds(-1));
    started = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = ::read(fd, frame + length, static_cast<std::size_t>(capacity - length));
        if (n < 0 && errno != EINTR && errno != EAGAIN) return ReadResult::gone;
        if (n == 0) return ReadResult::gone;
        if (n > 0) length += static_cast<int>(n);
        const auto expected = static_cast<int>(
            modbus_line::rtu_request_length(frame, static_cast<std::size_t>(length)));
        if (expected > 0 && length >= expected) {
            if (length == expected &&
                modbus_line::rtu_crc_matches(frame, static_cast<std::size_t>(length)))
                return ReadResult::frame;
            break;
        }
        if (length == capacity || !readable(fd, gap)) break;
    }
    std::uint8_t rest[64];
    while (readable(fd, gap) && ::read(fd, rest, sizeof rest) > 0) {
    }
    return ReadResult::garbled;
}

}  // namespace

// Makes a pseudo-terminal pair: the line is its master end, the device for masters its
// other end, set raw (no echo) until a master sets it up.
bool LineServer::open_pty()
{
    pty_master_ = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0 ||
        ptsname_r(pty_master_, name, sizeof name) != 0)
        return false;
    pty_slave_ = open(name, O_RDWR | O_NOCTTY);
    termios raw{};
    if (pty_slave_ < 0 || tcgetattr(pty_slave_, &raw) != 0) return false;
    cfmakeraw(&raw);
    if (tcsetattr(pty_slave_, TCSANOW, &raw) != 0) return false;
    settings_.line.device = name;
    // For the replies only: the context never sets the line up, since termios set through
    // the master end would overwrite the settings the master program chose.
    context_ = modbus_new_rtu(name, settings_.line.baud, settings_.line.parity,
                             settings_.line.data_bits, settings_.line.stop_bits);
    if (context_ == nullptr) return false;
    modbus_set_socket(context_, pty_master_);
    return true;
}

// On a pseudo-terminal of its own, a frame the master sent at other line settings is
// garbled, as a UART at this line's settings would receive it.
bool LineServer::frame_garbled(int length)
{
    if (pty_master_ < 0) return false;
    const auto master = settings_through_master(pty_master_);
    if (master && master->same_character_format(settings_.line)) return false;
    if (settings_.verbose)
        std::cerr << "hr31vnt-sim: a frame of " << length << " bytes sent at "
                  << (master ? master->character_format() : std::string("unknown settings"))
                  << ", garbled at " << settings_.line.character_format() << ", not answered\n";
    return true;
}

int LineServer::serve_rtu()
{
    // The frames are read here, not by libmodbus: its server takes frames for one slave
    // address only, and after a frame for another it swallows the next one as that
    // slave's reply. The context still sets up the line and sends the replies.
    if (settings_.own_pty) {
        if (!open_pty()) {
            std::cerr << "hr31vnt-sim: cannot make a pseudo-terminal: " << std::strerror(errno) << '\n';
            return 3;
        }
    } else {
        context_ = modbus_new_rtu(settings_.line.device.c_str(), settings_.line.baud,
                                  settings_.line.parity, settings_.line.data_bits,
                                  settings_.line.stop_bits);
        if (context_ == nullptr || modbus_connect(context_) != 0) {
            std::cerr << "hr31vnt-sim: cannot open " << settings_.line.device << ": "
                      << modbus_strerror(errno) << '\n';
            return 3;
        }
    }
    use_context();
    std::cout << (settings_.own_pty ? "ready pty " : "ready rtu ") << settings_.line.device << std::endl;

    const auto gap = frame_gap(settings_.line.baud);
    const int fd = modbus_get_socket(context_);
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int length = 0;
        Arrival arrival;
        switch (read_rtu_frame(fd, query, sizeof query, length, gap, arrival.at)) {
        case ReadResult::frame:
            if (!frame_garbled(length)) dispatch(query, length, arrival);
            break;
        case ReadResult::garbled:
            if (settings_.verbose)
                std::cerr << "hr31vnt-sim: a garbled frame of " << length << " bytes, not answered\n";
            break;
        case ReadResult::gone:
            std::cerr << "hr31vnt-sim: the line is gone: " << std::strerror(errno) << '\n';
            return 3;
        }
    }
}

int LineServer::serve_connections(const char* kind,
                                  const std::function<bool(int client, const Arrival& connected)>& receive)
{
    modbus_t* listening = listen_context_ != nullptr ? listen_context_ : context_;
    const int listener = listening != nullptr ? modbus_tcp_listen(listening, 8) : -1;
    if (listener < 0) {
        std::cerr << "hr31vnt-sim: cannot listen on " << settings_.line.host << ':'
                  << settings_.line.port << ": " << modbus_strerror(errno) << '\n';
        return 3;
    }
    use_context();
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    std::cout << "ready " << kind << ' ' << settings_.line.host << ' ' << ntohs(bound.sin_port) << std::endl;

    std::map<int, std::chrono::steady_clock::time_point> clients;  // and when each came
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        int highest = listener;
        for (const auto& [c, since] : clients) {
            FD_SET(c, &readable);
            highest = std::max(highest, c);
        }
        if (select(highest + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            std::cerr << "hr31vnt-sim: select: " << std::strerror(errno) << '\n';
            return 3;
        }
        if (FD_ISSET(listener, &readable)) {
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0 && client < FD_SETSIZE)
                clients[client] = std::chrono::steady_clock::now();
            else if (client >= 0)
                close(client);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            const auto [client, since] = *it;
            if (!FD_ISSET(client, &readable)) {
                ++it;
                continue;
            }
            Arrival arrival;
            arrival.connected = since;
            if (receive(client, arrival)) {
                ++it;
            } else {  // the master closed the connection, or sent garbage
                close(client);
                it = clients.erase(it);
            }
        }
    }
}

int LineServer::serve_tcp()
{
    context_ = modbus_new_tcp(settings_.line.host.c_str(), settings_.line.port);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    return serve_connections("tcp", [this, &query](int client, const Arrival& connected) {
        modbus_set_socket(context_, client);
        const int length = modbus_receive(context_, query);
        Arrival arrival = connected;
        arrival.at = std::chrono::steady_clock::now();
        if (length > 0) dispatch(query, length, arrival);
        return length >= 0;
    });
}

// RTU frames on each connection, read as on a serial line; the replies go out on an RTU
// context around the client's socket.
int LineServer::serve_rtu_over_tcp()
{
    listen_context_ = modbus_new_tcp(settings_.line.host.c_str(), settings_.line.port);
    context_ = modbus_new_rtu(settings_.line.endpoint().c_str(), settings_.line.baud,
                              settings_.line.parity, settings_.line.data_bits, settings_.line.stop_bits);
    if (context_ == nullptr) {
        std::cerr << "hr31vnt-sim: cannot set up RTU frames: " << modbus_strerror(errno) << '\n';
        return 3;
    }
    const auto gap = frame_gap(settings_.line.baud);
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    return serve_connections("rtu-over-tcp", [&](int client, const Arrival& connected) {
        int length = 0;
        Arrival arrival = connected;
        const ReadResult read = read_rtu_frame(client, query, sizeof query, length, gap, arrival.at);
        if (read == ReadResult::gone) return false;
        modbus_set_socket(context_, client);
        if (read == ReadResult::frame) dispatch(query, length, arrival);
        else if (settings_.verbose)
            std::cerr << "hr31vnt-sim: a garbled frame of " << length << " bytes, not answered\n";
        return true;
    });
}

}  // namespace sim
