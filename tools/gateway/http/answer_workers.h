#pragma once
// Threads of their own for the answers that read files or build long texts, and for the
// pieces of streamed bodies, so that the threads serving connections never wait on a disk
// or a long loop: a reader that is slow, or many of them, cannot starve the others.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gateway {

class AnswerWorkers {
public:
    // `queue`: the jobs that may wait at once.
    AnswerWorkers(std::size_t threads, std::size_t queue);
    ~AnswerWorkers();
    AnswerWorkers(const AnswerWorkers&) = delete;
    AnswerWorkers& operator=(const AnswerWorkers&) = delete;

    // Runs `job` on a worker, in the order given; false, the job dropped, when the queue
    // is full or the workers have stopped.
    bool post(std::function<void()> job);
    // Ends the workers once the job each is running is done; the jobs still waiting are
    // dropped.
    void stop();

private:
    void work();

    const std::size_t queue_;
    std::mutex mutex_;  // guards jobs_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace gateway
