#pragma once
// A libmosquitto client of the test's that keeps every message it receives, for the
// tests to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <mosquitto.h>

namespace testing_support {

using namespace std::chrono_literals;

// A client of the test: subscribes to `filter` and keeps each topic's messages.
class Watcher {
public:
    struct Options {
        std::string username;
        std::string password;
        std::string ca_file;
        std::string filter = "#";
    };

    explicit Watcher(int port) : Watcher(port, Options{}) {}
    Watcher(int port, const Options& options)
    {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        if (!options.username.empty())
            mosquitto_username_pw_set(client_, options.username.c_str(), options.password.c_str());
        if (!options.ca_file.empty()) mosquitto_tls_set(client_, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        filter_ = options.filter;
        mosquitto_connect_callback_set(client_, [](mosquitto* c, void* self, int rc) {
            auto& w = *static_cast<Watcher*>(self);
            if (rc == 0) mosquitto_subscribe(c, nullptr, w.filter_.c_str(), 1);
            const std::lock_guard<std::mutex> lock(w.mutex_);
            w.connack_ = rc;
            w.changed_.notify_all();
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto& w = *static_cast<Watcher*>(self);
            const std::lock_guard<std::mutex> lock(w.mutex_);
            w.messages_[m->topic].push_back(
                std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)));
            ++w.count_;
            w.changed_.notify_all();
        });
        if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the watcher cannot reach the broker");
        mosquitto_loop_start(client_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return connack_.has_value(); }) || *connack_ != 0)
            throw std::runtime_error("the broker refused the watcher");
    }
    ~Watcher()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }

    // Publishes as this client; waits until it has gone out.
    void send(const std::string& topic, const std::string& payload, bool retain = false)
    {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }

    // The latest message on `topic` that `accept` takes, waiting up to `within` for one.
    std::optional<std::string> wait_for(const std::string& topic,
                                        const std::function<bool(const std::string&)>& accept,
                                        std::chrono::milliseconds within = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, within, [&] {
            const auto it = messages_.find(topic);
            if (it == messages_.end() || it->second.empty() || !accept(it->second.back())) return false;
            found = it->second.back();
            return true;
        });
        return found;
    }
    std::optional<std::string> wait_for(const std::string& topic, std::chrono::milliseconds within = 10s)
    {
        return wait_for(topic, [](const std::string&) { return true; }, within);
    }

    std::vector<std::string> messages(const std::string& topic) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = messages_.find(topic);
        return it == messages_.end() ? std::vector<std::string>{} : it->second;
    }
    std::map<std::string, std::vector<std::string>> all() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::uint64_t count() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mosquitto* client_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<int> connack_;
    std::map<std::string, std::vector<std::string>> messages_;
    std::uint64_t count_ = 0;
};

}  // namespace testing_support
