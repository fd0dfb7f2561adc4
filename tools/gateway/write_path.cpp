#include "write_path.h"

#include <exception>
#include <utility>

namespace gateway {
namespace {

// Hands its result to `done` exactly once: a write that never runs (its line stopped with
// it still queued) is refused as it goes.
class WriteOnce {
public:
    explicit WriteOnce(std::function<void(const runtime::WriteResult&)> done) : done_(std::move(done)) {}
    ~WriteOnce()
    {
        if (done_) done_(runtime::refused("its line stopped before the write was sent: the gateway stopping, or a reload starting the line anew"));
    }
    WriteOnce(const WriteOnce&) = delete;
    WriteOnce& operator=(const WriteOnce&) = delete;
    void operator()(const runtime::WriteResult& result)
    {
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(result);
    }

private:
    std::function<void(const runtime::WriteResult&)> done_;
};

}  // namespace

WritePath::WritePath(Audit& audit, Queue queue, Count count, std::chrono::milliseconds deadline)
    : audit_(audit), queue_(std::move(queue)), count_(std::move(count)), deadline_(deadline)
{
}

void WritePath::submit(const WriteAttempt& attempt, const runtime::ControlWrite& write,
                       std::shared_ptr<const std::atomic<bool>> gone, Answer answer)
{
    using clock = std::chrono::steady_clock;
    auto once = std::make_shared<WriteOnce>([this, attempt, answer = std::move(answer)](const runtime::WriteResult& result) {
        finish(attempt, result, true, answer);
    });
    const clock::time_point queued = clock::now();
    const std::chrono::milliseconds deadline = deadline_;
    std::optional<std::string> not_queued;
    try {
        not_queued = queue_(attempt.unit, [write, gone, once, queued, deadline](runtime::UnitAccess& access) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - queued);
            if (gone && *gone)
                (*once)(runtime::refused("whoever asked for it had gone before the line got to it"));
            else if (waited > deadline)
                (*once)(runtime::refused("it waited " + std::to_string(waited.count()) +
                                         " ms for the unit's line, longer than the write deadline of " +
                                         std::to_string(deadline.count()) + " ms"));
            else
                (*once)(runtime::carry_out(access, write));
        });
    } catch (const std::exception& e) {
        not_queued = std::string("not queued: ") + e.what();
    }
    if (not_queued) (*once)(runtime::refused(std::move(*not_queued)));
}

void WritePath::refuse(const WriteAttempt& attempt, std::string why, const Answer& answer)
{
    finish(attempt, runtime::refused(std::move(why)), false, answer);
}

void WritePath::finish(const WriteAttempt& attempt, const runtime::WriteResult& result, bool counted,
                       const Answer& answer)
{
    if (counted) count_(attempt.unit, attempt.door, result.verdict);
    audit_.record(attempt, result);
    answer(result);
}

}  // namespace gateway
