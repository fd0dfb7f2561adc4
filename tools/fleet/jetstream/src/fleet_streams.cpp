#include "fleet/fleet_streams.h"

#include <chrono>
#include <vector>

#include "fleet/nats_connection.h"

namespace fleet {
namespace {

constexpr std::int64_t nanoseconds(std::chrono::nanoseconds d) { return d.count(); }

std::string replicas_text(int replicas) { return std::to_string(replicas) + (replicas == 1 ? " replica" : " replicas"); }

struct StreamPlan {
    std::string name;
    std::vector<std::string> subjects;
    std::int64_t max_age;
    std::int64_t max_bytes;
};

jsStreamConfig config_of(const StreamPlan& plan, const std::vector<const char*>& subjects,
                         const StreamLimits& limits)
{
    jsStreamConfig c;
    jsStreamConfig_Init(&c);
    c.Name = plan.name.c_str();
    c.Subjects = const_cast<const char**>(subjects.data());
    c.SubjectsLen = static_cast<int>(subjects.size());
    c.Retention = js_LimitsPolicy;
    c.Storage = js_FileStorage;
    c.Discard = js_DiscardOld;
    c.MaxAge = plan.max_age;
    c.MaxBytes = plan.max_bytes;
    c.MaxMsgSize = limits.max_message_bytes;
    c.Duplicates = nanoseconds(limits.duplicate_window);
    c.Replicas = limits.replicas;
    return c;
}

// What differs between a stream as found and as planned, "max_age 86400 s, was 3600 s".
std::string differences(const jsStreamConfig& found, const jsStreamConfig& planned)
{
    std::string text;
    const auto note = [&](const char* what, std::int64_t now, std::int64_t was) {
        if (now != was) text += (text.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(now) + ", was " +
                                std::to_string(was);
    };
    constexpr std::int64_t second = 1000000000;
    note("max_age_s", planned.MaxAge / second, found.MaxAge / second);
    note("max_bytes", planned.MaxBytes, found.MaxBytes);
    note("max_msg_size", planned.MaxMsgSize, found.MaxMsgSize);
    note("duplicate_window_s", planned.Duplicates / second, found.Duplicates / second);
    note("replicas", planned.Replicas, found.Replicas);
    return text;
}

void provide_stream(jsCtx* js, const StreamPlan& plan, const StreamLimits& limits, StreamCare care,
                    const std::function<void(const std::string&)>& log)
{
    std::vector<const char*> subjects;
    for (const std::string& s : plan.subjects) subjects.push_back(s.c_str());
    jsStreamConfig planned = config_of(plan, subjects, limits);
    jsStreamInfo* info = nullptr;
    jsErrCode error = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, plan.name.c_str(), nullptr, &error);
    if (status == NATS_NOT_FOUND || error == JSStreamNotFoundErr) {
        status = js_AddStream(&info, js, &planned, nullptr, &error);
        if (status != NATS_OK) throw NatsError(nats_failure("cannot make the stream " + plan.name, status, error));
        log("jetstream: made the stream " + plan.name + " (" + replicas_text(limits.replicas) + ")");
        jsStreamInfo_Destroy(info);
        return;
    }
    if (status != NATS_OK) throw NatsError(nats_failure("cannot read the stream " + plan.name, status, error));
    // The subjects are the contract's: a stream of that name that holds others is left alone.
    const std::string changed = differences(*info->Config, planned);
    jsStreamInfo_Destroy(info);
    if (care == StreamCare::make || changed.empty()) return;
    info = nullptr;
    status = js_UpdateStream(&info, js, &planned, nullptr, &error);
    jsStreamInfo_Destroy(info);
    if (status != NATS_OK) throw NatsError(nats_failure("cannot update the stream " + plan.name, status, error));
    log("jetstream: the stream " + plan.name + " set to " + changed);
}

}  // namespace

void provide_streams(jsCtx* js, const Names& names, const StreamLimits& limits, StreamCare care,
                     const std::function<void(const std::string&)>& log)
{
    provide_stream(js, {names.events_stream(), names.event_subjects(), nanoseconds(limits.max_age),
                        static_cast<std::int64_t>(limits.max_bytes)},
                   limits, care, log);
    provide_stream(js, {names.commands_stream(), {names.command_subjects()}, nanoseconds(commands_max_age),
                        static_cast<std::int64_t>(commands_max_bytes)},
                   limits, care, log);
    kvStore* kv = nullptr;
    natsStatus status = js_KeyValue(&kv, js, names.latest_bucket().c_str());
    if (status == NATS_NOT_FOUND) {
        kvConfig c;
        kvConfig_Init(&c);
        const std::string bucket = names.latest_bucket();
        c.Bucket = bucket.c_str();
        c.History = 1;
        c.MaxValueSize = limits.max_message_bytes;
        c.StorageType = js_FileStorage;
        c.Replicas = limits.replicas;
        status = js_CreateKeyValue(&kv, js, &c);
        if (status != NATS_OK) throw NatsError(nats_failure("cannot make the bucket " + bucket, status));
        log("jetstream: made the bucket " + bucket + " (" + replicas_text(limits.replicas) + ")");
    } else if (status != NATS_OK) {
        throw NatsError(nats_failure("cannot read the bucket " + names.latest_bucket(), status));
    }
    kvStore_Destroy(kv);
}

kvStore* latest_bucket(jsCtx* js, const Names& names)
{
    kvStore* kv = nullptr;
    const natsStatus status = js_KeyValue(&kv, js, names.latest_bucket().c_str());
    if (status != NATS_OK) throw NatsError(nats_failure("cannot read the bucket " + names.latest_bucket(), status));
    return kv;
}

}  // namespace fleet
