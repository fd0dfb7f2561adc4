#include "outbox_sync.h"

#include <unistd.h>

#include <cerrno>

namespace gateway_mqtt {

PeriodicSync::PeriodicSync(std::chrono::milliseconds every) : every_(every)
{
    thread_ = std::thread([this] { run(); });
}

PeriodicSync::~PeriodicSync() { finish(); }

void PeriodicSync::use(int fd)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    written_ = false;
}

void PeriodicSync::finish()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (finishing_) return;
        finishing_ = true;
    }
    wake_.notify_all();
    thread_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    sync_locked();
}

void PeriodicSync::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, every_, [this] { return finishing_; })) sync_locked();
}

void PeriodicSync::sync_locked()
{
    if (fd_ < 0 || !written_.exchange(false, std::memory_order_acq_rel)) return;
    error_ = ::fdatasync(fd_) == 0 ? 0 : errno;
}

}  // namespace gateway_mqtt
