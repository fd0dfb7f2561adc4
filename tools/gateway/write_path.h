#pragma once
// The one place every write ends, from either door: carried out on its unit's line or
// refused, audited, counted, and handed to its door's formatter.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audit.h"
#include "runtime/control_session.h"
#include "runtime/line.h"
#include "write_attempt.h"

namespace gateway {

// A write from HTTP or MQTT, from the door that read it to the door's answer. Each one
// is audited once, whatever comes of it. hr31vnt_writes_total counts, by unit, verdict
// and door, every write a door took (submit()), however it ended: carried out, refused
// by the device, or refused unsent on the way (the client gone, the deadline passed, the
// gateway stopping). A request its door refused (refuse(): no token or a read token, an
// unknown unit or command, a malformed body or payload, a retained command, too many
// commands waiting) is audited, not counted: the count is of the writes the units were
// asked for, and a client cannot raise an alert with a request the gateway did not take.
class WritePath {
public:
    // The door's formatter of a write's result: the HTTP answer, the MQTT result message.
    // Called once, on the unit's line's thread or on the door's own.
    using Answer = std::function<void(const runtime::WriteResult&)>;
    using LineWork = std::function<void(runtime::UnitAccess&)>;
    // Puts `work` on the line of the unit of that name; when it cannot (the gateway
    // stopping, no such unit), why not.
    using Queue = std::function<std::optional<std::string>(const std::string& unit, LineWork work)>;
    // Counts a verdict of the unit of that name, if it is still there.
    using Count = std::function<void(const std::string& unit, Door door, runtime::Verdict verdict)>;

    // `audit` outlives it.
    WritePath(Audit& audit, Queue queue, Count count, std::chrono::milliseconds deadline);

    // Carries `write` out on the line of `attempt.unit`. Refused unsent when `gone` is set
    // by the time the line gets to it (whoever asked no longer waits) or when it waited
    // there longer than the write deadline; refused at once when it cannot be queued, and
    // when the line stops first.
    void submit(const WriteAttempt& attempt, const runtime::ControlWrite& write,
                std::shared_ptr<const std::atomic<bool>> gone, Answer answer);
    // A request its door refused, for `why`: audited and answered, not counted.
    void refuse(const WriteAttempt& attempt, std::string why, const Answer& answer);

    // A reload's.
    void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

private:
    void finish(const WriteAttempt& attempt, const runtime::WriteResult& result, bool counted,
                const Answer& answer);

    Audit& audit_;
    const Queue queue_;
    const Count count_;
    std::atomic<std::chrono::milliseconds> deadline_;
};

}  // namespace gateway
