// The libmodbus link as the host's master uses it: the frames it sends, and what it
// makes of each kind of reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_rtu_unit.h"
#include "rs485_probe.h"
#include "modbus_line/modbus_link.h"

using modbus_line::LinkError;
using modbus_line::LinkOutcome;
using modbus_line::ModbusFunction;
using modbus_line::ModbusRequest;
using testing_support::Bytes;
using testing_support::fake_unit_slave;
using testing_support::FakeRtuUnit;
using testing_support::rtu_settings;

namespace {

ModbusRequest request(ModbusFunction function, int address, std::vector<int> values, int count = 0)
{
    ModbusRequest r;
    r.function = function;
    r.address = address;
    r.values = std::move(values);
    r.count = count != 0 ? count : static_cast<int>(r.values.size());
    return r;
}

Bytes crc(Bytes frame) { return modbus_line::with_rtu_crc(std::move(frame)); }

// The first `n` bytes of the request, with a fresh CRC: a unit's plain echo.
FakeRtuUnit::Answer echo(std::size_t n)
{
    return [n](const Bytes& req) { return crc(Bytes(req.begin(), req.begin() + n)); };
}

FakeRtuUnit::Answer fixed(Bytes reply)
{
    return [reply](const Bytes&) { return reply; };
}

struct LinkCase {
    const char* name;
    ModbusRequest request;
    Bytes wire;  // the request as sent, without its CRC
    FakeRtuUnit::Answer answer;
    LinkError error;
    std::vector<std::uint16_t> words;
    int echo_address;
    int exception_code;
};

}  // namespace

// Each request goes out as its exact RTU frame; a reply becomes the words of the rx_regs
// convention (registers read; the value echoed; 16 and the quantity echoed), and each
// faulty reply, an echo that differs from the write included, is reported as its own
// kind of error.
TEST(ModbusLink, FramesAndReplies)
{
    const std::vector<std::uint16_t> bank{0, 0, 0, 0, 0, 0, 0, 0, 0x1234, 0xFFCE};
    const auto read_8_9 = request(ModbusFunction::read_holding_registers, 8, {}, 2);
    const auto write_1 = request(ModbusFunction::write_single_register, 1, {250});
    const auto write_20 = request(ModbusFunction::write_multiple_registers, 20, {7, 8, 9});
    const Bytes write_1_wire{0x01, 0x06, 0x00, 0x01, 0x00, 0xFA};

    Bytes garbled = crc(write_1_wire);
    garbled.back() ^= 0xFF;

    const LinkCase cases[] = {
        {"read", read_8_9, {0x01, 0x03, 0x00, 0x08, 0x00, 0x02},
         [&](const Bytes& req) { return testing_support::read_reply(req, bank); },
         LinkError::none, {0x1234, 0xFFCE}, -1, 0},
        {"read refused", read_8_9, {0x01, 0x03, 0x00, 0x08, 0x00, 0x02},
         fixed(crc({0x01, 0x83, 0x02})), LinkError::exception, {}, -1, 2},
        {"write echoed", write_1, write_1_wire, echo(6), LinkError::none, {250}, 1, 0},
        {"write echoed with another value", write_1, write_1_wire,
         fixed(crc({0x01, 0x06, 0x00, 0x01, 0x00, 0xFB})), LinkError::wrong_echo, {251}, 1, 0},
        {"write echoed for another register", write_1, write_1_wire,
         fixed(crc({0x01, 0x06, 0x00, 0x02, 0x00, 0xFA})), LinkError::wrong_echo, {250}, 2, 0},
        {"write of several echoed with another quantity", write_20,
         {0x01, 0x10, 0x00, 0x14, 0x00, 0x03, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09},
         fixed(crc({0x01, 0x10, 0x00, 0x14, 0x00, 0x02})), LinkError::wrong_echo, {16, 2}, 20, 0},
        {"read answered with a register too few", read_8_9, {0x01, 0x03, 0x00, 0x08, 0x00, 0x02},
         fixed(crc({0x01, 0x03, 0x02, 0x12, 0x34})), LinkError::bad_reply, {}, -1, 0},
        {"read answered by the broadcast address", read_8_9, {0x01, 0x03, 0x00, 0x08, 0x00, 0x02},
         fixed(crc({0x00, 0x03, 0x04, 0x12, 0x34, 0xFF, 0xCE})), LinkError::bad_reply, {}, -1, 0},
        {"write of several echoed", write_20,
         {0x01, 0x10, 0x00, 0x14, 0x00, 0x03, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09}, echo(6),
         LinkError::none, {16, 3}, 20, 0},
        {"write refused", write_1, write_1_wire, fixed(crc({0x01, 0x86, 0x04})),
         LinkError::exception, {}, -1, 4},
        {"write answered with a bad CRC", write_1, write_1_wire, fixed(garbled), LinkError::bad_crc,
         {}, -1, 0},
        {"write answered by another function", write_1, write_1_wire,
         fixed(crc({0x01, 0x10, 0x00, 0x01, 0x00, 0x01})), LinkError::bad_reply, {}, -1, 0},
        {"write answered by another slave", write_1, write_1_wire,
         fixed(crc({0x02, 0x06, 0x00, 0x01, 0x00, 0xFA})), LinkError::bad_reply, {}, -1, 0},
        {"write unanswered", write_1, write_1_wire, [](const Bytes&) { return std::nullopt; },
         LinkError::timeout, {}, -1, 0},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRtuUnit unit(c.answer);
        modbus_line::ModbusLink link(rtu_settings(unit.path()));
        const LinkOutcome outcome = link.execute(fake_unit_slave, c.request);

        ASSERT_EQ(unit.requests().size(), 1u);
        EXPECT_EQ(unit.requests()[0], crc(c.wire));
        EXPECT_EQ(outcome.error, c.error) << outcome.message;
        EXPECT_EQ(outcome.words, c.words);
        EXPECT_EQ(outcome.exception_code, c.exception_code);
        if (c.error == LinkError::none || c.error == LinkError::wrong_echo) {
            EXPECT_EQ(outcome.echo_address, c.echo_address);
        }
        EXPECT_EQ(outcome.message.empty(), c.error == LinkError::none) << outcome.message;
    }
}

// Requests that cannot be put on the wire are refused before anything is sent.
TEST(ModbusLink, RequestsThatDoNotFitAFrame)
{
    const ModbusRequest requests[] = {
        request(ModbusFunction::read_holding_registers, 0, {}, 126),
        request(ModbusFunction::read_holding_registers, 65535, {}, 2),
        request(ModbusFunction::write_single_register, 70000, {1}),
        request(ModbusFunction::write_single_register, 1, {-1}),
        request(ModbusFunction::write_multiple_registers, 0, std::vector<int>(124, 0)),
        request(ModbusFunction::write_multiple_registers, 0, {}, 0),
    };
    FakeRtuUnit unit(echo(6));
    modbus_line::ModbusLink link(rtu_settings(unit.path()));
    for (const ModbusRequest& r : requests) {
        EXPECT_EQ(link.execute(fake_unit_slave, r).error, LinkError::bad_request);
    }
    EXPECT_TRUE(unit.requests().empty());
}

// A device that cannot be opened is reported as such.
TEST(ModbusLink, MissingDevice)
{
    modbus_line::ModbusLink link(rtu_settings("/nonexistent/ttyUSB9"));
    const LinkOutcome outcome =
        link.execute(fake_unit_slave, request(ModbusFunction::read_holding_registers, 0, {}, 1));
    EXPECT_EQ(outcome.error, LinkError::open_failed);
    EXPECT_NE(outcome.message.find("/nonexistent/ttyUSB9"), std::string::npos) << outcome.message;
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads of one register, whose reply carries the number of the request (from 1), so an
// answer to an earlier request is told from the right one.
Bytes numbered_reply(const Bytes& req, int number)
{
    return crc({req[0], 3, 2, 0, static_cast<std::uint8_t>(number)});
}

}  // namespace

// After a failure the serial line is read quiet before the next request: a reply that
// comes after its request timed out, and stray bytes that keep coming, are discarded
// until the line has been silent for the settle time; only then does the next request
// go out, and it gets its own answer, not the late one. The late reply comes 400 ms
// after the timeout and 400 ms before the settle's end: room for a loaded machine both
// ways.
TEST(ModbusLink, LateReplyIsNeverTheNextAnswer)
{
    using namespace std::chrono_literals;
    for (const int stray_bytes : {0, 5}) {
        SCOPED_TRACE(std::to_string(stray_bytes) + " stray bytes, 60 ms apart");
        std::atomic<int> number{0};
        // Set by the unit's thread, read once the link has its answer.
        std::atomic<Clock::time_point> line_busy_until{};
        std::atomic<Clock::time_point> second_request_at{};
        FakeRtuUnit* line = nullptr;
        FakeRtuUnit unit([&](const Bytes& req) -> std::optional<Bytes> {
            const int n = ++number;
            if (n != 1) {
                second_request_at = Clock::now();
                return numbered_reply(req, n);
            }
            std::this_thread::sleep_for(600ms);  // past the 200 ms timeout
            line->send_now(numbered_reply(req, n));
            for (int i = 0; i < stray_bytes; ++i) {
                std::this_thread::sleep_for(60ms);
                line->send_now({0xA5});
            }
            line_busy_until = Clock::now();
            return std::nullopt;
        });
        line = &unit;
        modbus_line::LinkSettings settings = rtu_settings(unit.path());
        settings.settle = 1000ms;
        modbus_line::ModbusLink link(settings);
        const auto read_0 = request(ModbusFunction::read_holding_registers, 0, {}, 1);

        EXPECT_EQ(link.execute(fake_unit_slave, read_0).error, LinkError::timeout);
        const LinkOutcome next = link.execute(fake_unit_slave, read_0);
        EXPECT_EQ(next.error, LinkError::none) << next.message;
        EXPECT_EQ(next.words, std::vector<std::uint16_t>{2});
        EXPECT_EQ(link.discarded_bytes(), 7u + static_cast<std::size_t>(stray_bytes));
        EXPECT_GE(second_request_at.load() - line_busy_until.load(), *settings.settle);
    }
}

namespace {

// A unit that notes when each request frame reached it (its end, found by the fake's
// silence) and answers reads from `bank` after `answer` (nothing: as it would).
struct TimedUnit {
    explicit TimedUnit(std::function<std::optional<Bytes>(const Bytes&, int)> answer)
        : unit([this, answer](const Bytes& req) {
              const std::lock_guard<std::mutex> lock(mutex);
              times.push_back(Clock::now());
              return answer(req, static_cast<int>(times.size()));
          })
    {
    }
    Clock::duration between(std::size_t first, std::size_t second)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return times.at(second) - times.at(first);
    }
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    FakeRtuUnit unit;
};

std::optional<Bytes> answer_read(const Bytes& req, int /*number*/)
{
    return testing_support::read_reply(req, std::vector<std::uint16_t>(16, 7));
}

template <typename F>
Clock::duration timed(F&& f)
{
    const auto start = Clock::now();
    f();
    return Clock::now() - start;
}

}  // namespace

// The settle after a failure belongs to the request that failed: execute returns once the
// line has been quiet for the settle time, and the next request goes out at once. A
// reply that is whole and well-formed (an exception) costs no settle and no timeout.
// Either of them, of a second each, spent where it is not owed would double the half
// second allowed, which leaves a loaded machine room enough.
TEST(ModbusLink, SettleIsTheFailedRequestsOwn)
{
    using namespace std::chrono_literals;
    const auto read_0 = request(ModbusFunction::read_holding_registers, 0, {}, 1);
    for (const bool exception : {false, true}) {
        SCOPED_TRACE(exception ? "an exception" : "no reply");
        TimedUnit unit([exception](const Bytes& req, int n) -> std::optional<Bytes> {
            if (n > 1) return answer_read(req, n);
            if (exception) return crc({1, 0x83, 2});
            return std::nullopt;
        });
        modbus_line::LinkSettings settings = rtu_settings(unit.unit.path());
        settings.response_timeout = 1000ms;
        settings.settle = 1000ms;
        const auto not_owed = settings.settle.value() / 2;
        modbus_line::ModbusLink link(settings);
        const auto failing = timed([&] { EXPECT_FALSE(link.execute(fake_unit_slave, read_0).ok()); });
        if (exception) {
            EXPECT_LT(failing, not_owed);
        } else {
            EXPECT_GE(failing, settings.response_timeout + *settings.settle);
        }
        const auto next = timed([&] { EXPECT_TRUE(link.execute(fake_unit_slave, read_0).ok()); });
        EXPECT_LT(next, not_owed);
    }
}

// The line is quiet for the pause between a reply and the next request: the line's, or a
// unit's own when longer. Unit 1 is held to less than halfway to unit 2's pause, which it
// would wait if it took unit 2's: room for a loaded machine, crossed by that fault alike.
TEST(ModbusLink, PauseBeforeEachRequest)
{
    using namespace std::chrono_literals;
    const auto read_0 = request(ModbusFunction::read_holding_registers, 0, {}, 1);
    TimedUnit unit([](const Bytes& req, int n) { return answer_read(req, n); });
    modbus_line::LinkSettings settings = rtu_settings(unit.unit.path());
    settings.pause = 40ms;
    settings.unit_pauses[2] = 400ms;
    modbus_line::ModbusLink link(settings);
    for (const int slave : {1, 1, 2, 2}) link.execute(slave, read_0);
    // The fake notices a frame 20 ms after its end, alike for every request.
    EXPECT_GE(unit.between(0, 1), 40ms);
    EXPECT_LT(unit.between(0, 1), (40ms + 400ms) / 2);
    EXPECT_GE(unit.between(2, 3), 400ms);
}

// A device that cannot be opened is tried again only after the settle time, at least
// 100 ms after the failure, whatever the caller does; each attempt after the first is a
// reconnect.
TEST(ModbusLink, MissingDeviceIsOpenedAgainAfterAWait)
{
    using namespace std::chrono_literals;
    modbus_line::LinkSettings settings = rtu_settings("/nonexistent/ttyUSB9");
    settings.settle = 0ms;
    modbus_line::ModbusLink link(settings);
    const auto read_0 = request(ModbusFunction::read_holding_registers, 0, {}, 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto took = timed([&] { EXPECT_EQ(link.execute(fake_unit_slave, read_0).error, LinkError::open_failed); });
        EXPECT_GE(took, 100ms);
        EXPECT_EQ(link.reconnects(), static_cast<std::uint64_t>(attempt));
    }
}

// With local echo the request's echo is read before the reply: an echo as sent lets the
// reply through; a changed one is a collision, a missing one a timeout, each named.
TEST(ModbusLink, LocalEchoIsCheckedBeforeTheReply)
{
    const auto read_8_9 = request(ModbusFunction::read_holding_registers, 8, {}, 2);
    const auto reply = [](const Bytes& req) { return testing_support::read_reply(req, std::vector<std::uint16_t>(10, 3)); };
    const struct {
        const char* name;
        FakeRtuUnit::Answer answer;
        LinkError error;
        const char* message;
    } cases[] = {
        {"echo as sent", [&](const Bytes& req) {
             Bytes heard = req;
             const Bytes answer = reply(req);
             heard.insert(heard.end(), answer.begin(), answer.end());
             return std::optional<Bytes>(heard);
         }, LinkError::none, ""},
        {"changed echo", [&](const Bytes& req) {
             Bytes heard = req;
             heard[2] = 0xFF;
             return std::optional<Bytes>(heard);
         }, LinkError::collision,
         "collision on the bus: the echo of the read of 2 registers from 8 came back as "
         "01 03 ff 08 00 02 45 c9, not 01 03 00 08 00 02 45 c9"},
        {"no echo", [](const Bytes&) { return std::optional<Bytes>(); }, LinkError::timeout,
         "no echo of the read of 2 registers from 8 (local echo is on)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRtuUnit unit(c.answer);
        modbus_line::LinkSettings settings = rtu_settings(unit.path());
        settings.local_echo = true;
        modbus_line::ModbusLink link(settings);
        const LinkOutcome outcome = link.execute(fake_unit_slave, read_8_9);
        EXPECT_EQ(outcome.error, c.error) << outcome.message;
        EXPECT_EQ(outcome.message, c.message);
        if (c.error == LinkError::none) {
            EXPECT_EQ(outcome.words, (std::vector<std::uint16_t>{3, 3}));
        }
    }
}

// RS-485 direction control that the device cannot do is refused when the link opens,
// naming the device and the system's reason: a pty has neither the kernel's RS-485 mode
// nor an RTS line.
TEST(ModbusLink, Rs485OnADeviceThatCannot)
{
    FakeRtuUnit unit([](const Bytes&) { return std::optional<Bytes>(); });
    const struct {
        modbus_line::Rs485::Mode mode;
        const char* what;
    } modes[] = {{modbus_line::Rs485::Mode::kernel, "let the kernel switch the RS-485 direction"},
                 {modbus_line::Rs485::Mode::rts, "switch the RS-485 direction by RTS"}};
    for (const auto& m : modes) {
        modbus_line::LinkSettings settings = rtu_settings(unit.path());
        settings.rs485.mode = m.mode;
        settings.settle = std::chrono::milliseconds(0);
        modbus_line::ModbusLink link(settings);
        const LinkOutcome opened = link.open(fake_unit_slave);
        EXPECT_EQ(opened.error, LinkError::unsupported);
        EXPECT_EQ(opened.message, std::string("cannot ") + m.what + " on " + unit.path() + ": " +
                                      testing_support::rs485_refusal_reason(unit.path(), m.mode));
        EXPECT_FALSE(link.is_open());
    }
}
