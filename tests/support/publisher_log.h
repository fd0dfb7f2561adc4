#pragma once
// An MQTT publisher of no units, for what it says of its broker: the lines of its log.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/publisher.h"

namespace testing_support {

class PublisherLog {
public:
    explicit PublisherLog(const gateway_mqtt::Settings& settings)
        : publisher_(settings, {}, {}, [this](const std::string& line) {
              const std::lock_guard<std::mutex> lock(mutex_);
              lines_.push_back(line);
          })
    {
        publisher_.start();
    }
    ~PublisherLog() { publisher_.stop(); }

    // Its first line, waiting up to `within` for one; "(nothing said)" when none came.
    std::string first_line(std::chrono::milliseconds within = std::chrono::seconds(10))
    {
        for (const auto deadline = std::chrono::steady_clock::now() + within;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!lines_.empty()) return lines_.front();
            }
            if (std::chrono::steady_clock::now() >= deadline) return "(nothing said)";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool connected() const { return publisher_.connected(); }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    gateway_mqtt::Publisher publisher_;  // last: stopped before what its log writes to
};

}  // namespace testing_support
