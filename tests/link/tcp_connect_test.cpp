// A TCP connection within a deadline, as the link to a serial device server and the
// gateway's broker probe make it: taken, refused, or given up when the peer stays silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "loopback_port.h"
#include "modbus_line/tcp_connect.h"

using Clock = std::chrono::steady_clock;
using testing_support::LoopbackPort;
using namespace std::chrono_literals;

// A peer that listens takes the connection: a socket the caller owns, non-blocking and
// closed on exec.
TEST(TcpConnect, ListeningPeerTakesIt)
{
    const LoopbackPort peer(8);
    const modbus_line::TcpConnection made = modbus_line::tcp_connect("127.0.0.1", peer.port(), 1000ms);
    ASSERT_TRUE(made) << made.why();
    EXPECT_NE(::fcntl(made.socket, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(made.socket, F_GETFD) & FD_CLOEXEC, 0);
    ::close(made.socket);
}

// A port nobody listens on refuses at once, in the system's words.
TEST(TcpConnect, RefusedInTheSystemsWords)
{
    const LoopbackPort bound(std::nullopt);
    const modbus_line::TcpConnection made = modbus_line::tcp_connect("127.0.0.1", bound.port(), 1000ms);
    EXPECT_FALSE(made);
    EXPECT_EQ(made.socket, -1);
    EXPECT_EQ(made.error, ECONNREFUSED);
    EXPECT_EQ(made.resolve_error, 0);
    EXPECT_EQ(made.why(), std::strerror(ECONNREFUSED));
}

// A peer that never answers (its queue of connections is full, so the system drops the
// attempt) is given up once the timeout has passed, not the system's minutes later.
TEST(TcpConnect, SilentPeerIsGivenUpAtTheTimeout)
{
    const LoopbackPort peer(0);
    const modbus_line::TcpConnection first = modbus_line::tcp_connect("127.0.0.1", peer.port(), 1000ms);
    ASSERT_TRUE(first) << first.why();  // fills the queue: it is never accepted
    const auto timeout = 200ms;
    const Clock::time_point start = Clock::now();
    const modbus_line::TcpConnection made = modbus_line::tcp_connect("127.0.0.1", peer.port(), timeout);
    const auto took = Clock::now() - start;
    ::close(first.socket);
    EXPECT_FALSE(made);
    EXPECT_EQ(made.error, ETIMEDOUT);
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, 10 * timeout);
}
