#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gateway_mqtt {

// Syncs a file to its disk at most `every` after it was written, on a thread of its own,
// so that the writer never waits for the disk and a power cut loses at most what was
// written in the last `every`. The writer says written(), and hands over each new file
// with use().
class PeriodicSync {
public:
    explicit PeriodicSync(std::chrono::milliseconds every);
    ~PeriodicSync();
    PeriodicSync(const PeriodicSync&) = delete;
    PeriodicSync& operator=(const PeriodicSync&) = delete;

    // The file synced from now on (-1: none), once a sync of the one before is through:
    // that one may then be closed. What it held counts as synced.
    void use(int fd);
    void written() { written_.store(true, std::memory_order_release); }
    // The errno of the latest sync; 0 when it went through (or none was needed yet).
    int error() const { return error_.load(std::memory_order_acquire); }
    // Syncs what was written, and stops.
    void finish();

private:
    void run();
    void sync_locked();

    const std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    int fd_ = -1;
    std::atomic<bool> written_{false};
    std::atomic<int> error_{0};
    std::thread thread_;
};

}  // namespace gateway_mqtt
