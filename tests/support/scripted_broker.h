#pragma once
// A broker of the test's own at the socket, speaking just enough MQTT 3.1.1 and 5 to play
// what a real one does only by chance: it answers CONNECT with the session present flag
// the test chose, acknowledges what its client publishes and subscribes to, and publishes
// to it what the test says (a redelivery with DUP and the same packet id among it); the
// client's acknowledgements it notes and otherwise ignores, as one that never arrived.
// One client at a time; dropping the connection lets the next one in.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"

namespace testing_support {

class ScriptedBroker {
public:
    ScriptedBroker() : thread_([this] { serve(); }) {}
    ~ScriptedBroker()
    {
        stopping_ = true;
        drop();
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    int port() const { return listener_.port(); }

    // The session present flag of the next CONNACK.
    void keep_session(bool kept)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        session_present_ = kept;
    }

    // Waits until the client of the `nth` connection (1 the first) has subscribed to
    // `filter` in it.
    bool wait_subscribed(int nth, const std::string& filter,
                         std::chrono::milliseconds within = std::chrono::seconds(20))
    {
        return wait([&] { return connections_ >= nth && subscribed_.count(filter) > 0; }, within);
    }

    // A QoS 1 PUBLISH to the client on the connection now.
    void publish(const std::string& topic, const std::string& payload, std::uint16_t id, bool dup)
    {
        std::string body = text(topic) + word(id);
        if (version_ == 5) body += '\0';  // no properties
        body += payload;
        send_packet(static_cast<char>(0x32 | (dup ? 0x08 : 0)), body);
    }

    // Waits until the client acknowledged the PUBLISH of `id` on the connection now.
    bool wait_acknowledged(std::uint16_t id, std::chrono::milliseconds within = std::chrono::seconds(20))
    {
        return wait([&] { return acknowledged_.count(id) > 0; }, within);
    }

    // Closes the connection now, as a link cut for longer than the keepalive.
    void drop()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }

    // The payloads the client published on `topic`, in order.
    std::vector<std::string> published(const std::string& topic) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = published_.find(topic);
        return it == published_.end() ? std::vector<std::string>{} : it->second;
    }
    // Waits until `done` holds of them.
    bool wait_published(const std::string& topic, const std::function<bool(const std::vector<std::string>&)>& done,
                        std::chrono::milliseconds within = std::chrono::seconds(20))
    {
        return wait(
            [&] {
                const auto it = published_.find(topic);
                return done(it == published_.end() ? std::vector<std::string>{} : it->second);
            },
            within);
    }

private:
    static std::string word(std::uint16_t value)
    {
        return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    }
    static std::string text(const std::string& s) { return word(static_cast<std::uint16_t>(s.size())) + s; }

    bool wait(const std::function<bool()>& holds, std::chrono::milliseconds within)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, within, holds);
    }

    //   fixed header: type << 4 | flags, remaining length (7 bits a byte, low first)
    void send_packet(char first, const std::string& body)
    {
        std::string packet(1, first);
        std::size_t left = body.size();
        do {
            char byte = static_cast<char>(left & 0x7F);
            left >>= 7;
            if (left > 0) byte = static_cast<char>(byte | 0x80);
            packet += byte;
        } while (left > 0);
        packet += body;
        const std::lock_guard<std::mutex> lock(send_mutex_);
        for (std::size_t at = 0; at < packet.size() && client_ >= 0;) {
            const ssize_t n = ::send(client_, packet.data() + at, packet.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }

    // Bytes of the connection, all of `n`; false once it is closed.
    bool receive(int fd, std::string& into, std::size_t n)
    {
        into.resize(n);
        for (std::size_t at = 0; at < n;) {
            const ssize_t got = ::recv(fd, into.data() + at, n - at, 0);
            if (got <= 0) return false;
            at += static_cast<std::size_t>(got);
        }
        return true;
    }

    void serve()
    {
        while (!stopping_) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                client_ = fd;
                subscribed_.clear();
                acknowledged_.clear();
            }
            talk(fd);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                client_ = -1;
            }
            ::close(fd);
        }
    }

    // One connection's packets, until it closes.
    void talk(int fd)
    {
        for (;;) {
            std::string head;
            if (!receive(fd, head, 1)) return;
            std::size_t length = 0;
            for (int shift = 0;; shift += 7) {
                std::string byte;
                if (!receive(fd, byte, 1)) return;
                length |= static_cast<std::size_t>(byte[0] & 0x7F) << shift;
                if ((byte[0] & 0x80) == 0) break;
            }
            std::string body;
            if (!receive(fd, body, length)) return;
            handle(static_cast<unsigned char>(head[0]), body);
        }
    }

    static std::uint16_t word_at(const std::string& s, std::size_t at)
    {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
        return static_cast<std::uint16_t>((byte(at) << 8) | byte(at + 1));
    }
    // A variable byte integer at `at` (MQTT 5's properties' length), passed over.
    static std::size_t past_properties(const std::string& s, std::size_t at)
    {
        std::size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(s.at(at++));
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        return at + length;
    }

    void handle(unsigned char first, const std::string& body)
    {
        const int type = first >> 4;
        std::unique_lock<std::mutex> lock(mutex_);
        switch (type) {
        case 1: {  // CONNECT: protocol name, level, flags, keepalive, ...
            version_ = static_cast<unsigned char>(body.at(2 + word_at(body, 0)));
            ++connections_;
            const bool present = session_present_;
            lock.unlock();
            send_packet(0x20, std::string{static_cast<char>(present ? 1 : 0), '\0'} +
                                  (version_ == 5 ? std::string(1, '\0') : std::string()));
            break;
        }
        case 3: {  // PUBLISH: topic, packet id when QoS > 0, properties (5), payload
            const std::size_t topic_size = word_at(body, 0);
            const std::string topic = body.substr(2, topic_size);
            std::size_t at = 2 + topic_size;
            const int qos = (first >> 1) & 3;
            std::uint16_t id = 0;
            if (qos > 0) {
                id = word_at(body, at);
                at += 2;
            }
            if (version_ == 5) at = past_properties(body, at);
            published_[topic].push_back(body.substr(at));
            lock.unlock();
            if (qos > 0) send_packet(0x40, word(id));
            break;
        }
        case 4:  // PUBACK: noted, and taken no further
            acknowledged_.insert(word_at(body, 0));
            break;
        case 8: {  // SUBSCRIBE: packet id, properties (5), then each filter and its options
            const std::uint16_t id = word_at(body, 0);
            std::size_t at = version_ == 5 ? past_properties(body, 2) : 2;
            std::string granted;
            while (at + 2 < body.size()) {
                const std::size_t size = word_at(body, at);
                subscribed_.insert(body.substr(at + 2, size));
                at += 2 + size + 1;
                granted += '\x01';
            }
            lock.unlock();
            const std::string properties = version_ == 5 ? std::string(1, '\0') : std::string();
            send_packet(static_cast<char>(0x90), word(id) + properties + granted);
            break;
        }
        case 12:  // PINGREQ
            lock.unlock();
            send_packet(static_cast<char>(0xD0), "");
            break;
        default:
            break;
        }
        changed_.notify_all();
    }

    const LoopbackPort listener_{4};
    std::atomic<bool> stopping_{false};
    std::mutex send_mutex_;  // one packet at a time on the connection
    std::atomic<int> client_{-1};
    std::atomic<int> version_{4};  // of the connection now: 4 for 3.1.1, 5
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    int connections_ = 0;
    bool session_present_ = false;
    std::set<std::string> subscribed_;
    std::set<std::uint16_t> acknowledged_;
    std::map<std::string, std::vector<std::string>> published_;
    std::thread thread_;  // last: it serves what is above
};

}  // namespace testing_support
