#include "consumer.h"

#include <json/reader.h>

#include "fleet/fleet_streams.h"
#include "fleet/nats_message.h"
#include "json_io.h"
#include "mqtt/messages.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

// How long a fetch waits for messages, and how long the thread waits after a failure.
constexpr int fetch_wait_ms = 500;
constexpr auto retry_wait = 1s;
// A message not acknowledged within this is delivered again (to this centre or the next).
constexpr auto ack_wait = 30s;
// Delivered, not yet acknowledged, at most: a few fetches' worth.
constexpr int max_ack_pending = 8 * Consumer::batch;
// Refusals of one reason said one by one, then only counted.
constexpr std::uint64_t refusals_said = 20;

constexpr std::int64_t nanoseconds(std::chrono::nanoseconds d) { return d.count(); }

Time stored_time(std::int64_t nanoseconds)
{
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanoseconds)));
}

struct MetaData {
    std::uint64_t stream = 0;
    std::uint64_t pending = 0;
    Time stored{};
};

std::optional<MetaData> metadata_of(natsMsg* msg)
{
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return std::nullopt;
    const MetaData read{meta->Sequence.Stream, meta->NumPending, stored_time(meta->Timestamp)};
    jsMsgMetaData_Destroy(meta);
    return read;
}

struct Subscription {
    natsSubscription* sub = nullptr;
    ~Subscription()
    {
        if (sub != nullptr) {
            natsSubscription_Unsubscribe(sub);
            natsSubscription_Destroy(sub);
        }
    }
};

struct MessageList {
    natsMsgList list{};
    ~MessageList() { natsMsgList_Destroy(&list); }
};

}  // namespace

const char* Consumer::refusal_name(Refusal refusal)
{
    switch (refusal) {
    case Refusal::subject: return "subject";
    case Refusal::headers: return "headers";
    case Refusal::payload: return "payload";
    case Refusal::alarm: return "alarm";
    case Refusal::no_room: return "no_room";
    }
    return "?";
}

Consumer::Consumer(NatsConnection& nats, const Names& names, StreamLimits limits, std::string durable, Fleet& fleet,
                   CommandDesk& desk, Log log)
    : nats_(nats), names_(names), limits_(limits), durable_(std::move(durable)), fleet_(fleet), desk_(desk),
      log_(std::move(log))
{
}

void Consumer::start()
{
    thread_ = std::thread([this] { run(); });
}

void Consumer::stop()
{
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    sub_ = nullptr;
}

Consumer::Stats Consumer::stats() const
{
    const std::lock_guard<std::mutex> lock(stats_mutex_);
    return stats_;
}

void Consumer::fail(const std::string& why)
{
    if (why != failing_) log_(why);
    failing_ = why;
    for (auto waited = 0ms; waited < retry_wait && !stopping_; waited += 100ms) std::this_thread::sleep_for(100ms);
}

void Consumer::run()
{
    while (!stopping_) {
        if (!nats_.connected()) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        try {
            if (sub_ == nullptr) prepare();
            MessageList got;
            jsErrCode error = static_cast<jsErrCode>(0);
            const natsStatus status = natsSubscription_Fetch(&got.list, sub_, batch, fetch_wait_ms, &error);
            if (status == NATS_TIMEOUT) continue;
            if (error == JSConsumerNotFoundErr || status == NATS_NOT_FOUND) {
                natsSubscription_Destroy(sub_);
                sub_ = nullptr;
                fail("jetstream: the consumer " + durable_ + " is gone; making it again");
                continue;
            }
            if (status != NATS_OK) {
                fail(nats_failure("jetstream: fetching from " + names_.events_stream(), status, error));
                continue;
            }
            if (!failing_.empty()) log_("jetstream: reading " + names_.events_stream() + " again");
            failing_.clear();
            for (int i = 0; i < got.list.Count; ++i) handle(got.list.Msgs[i]);
        } catch (const NatsError& e) {
            fail(std::string("jetstream: ") + e.what());
        }
    }
}

void Consumer::prepare()
{
    provide_streams(nats_.js(), names_, limits_, StreamCare::hold, log_);
    if (!recovered_) {
        recover_states();
        recover_availability();
        recovered_ = true;
    }
    bind();
    const std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.ready = true;
}

// Every unit's latest state, as the bucket holds it.
void Consumer::recover_states()
{
    kvStore* kv = latest_bucket(nats_.js(), names_);
    kvWatchOptions options;
    kvWatchOptions_Init(&options);
    options.IgnoreDeletes = true;
    kvWatcher* watcher = nullptr;
    natsStatus status = kvStore_WatchAll(&watcher, kv, &options);
    std::uint64_t recovered = 0;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (status == NATS_OK) {
        kvEntry* entry = nullptr;
        status = kvWatcher_Next(&entry, watcher, NatsConnection::api_wait_ms);
        if (status != NATS_OK || entry == nullptr) break;  // none: every value was given
        const auto place = read_latest_key(kvEntry_Key(entry));
        const char* value = static_cast<const char*>(kvEntry_Value(entry));
        Json::Value document;
        std::optional<Time> time;
        if (place && value != nullptr &&
            reader->parse(value, value + kvEntry_ValueLen(entry), &document, nullptr) && document.isObject())
            time = read_time(document[gateway_mqtt::time_member].asString());
        if (time) {
            fleet_.recover_state(place->first, place->second, document, *time, stored_time(kvEntry_Created(entry)));
            ++recovered;
        }
        kvEntry_Destroy(entry);
    }
    kvWatcher_Destroy(watcher);
    kvStore_Destroy(kv);
    if (status != NATS_OK) throw NatsError(nats_failure("cannot read the bucket " + names_.latest_bucket(), status));
    const std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.recovered_states = recovered;
}

// Every unit's latest availability, the last of each subject the stream holds.
void Consumer::recover_availability()
{
    const std::string filter = names_.prefix() + ".*.*." + kind_name(Kind::availability);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    const std::string stream = names_.events_stream();
    options.Stream = stream.c_str();
    options.Config.DeliverPolicy = js_DeliverLastPerSubject;
    options.Config.AckPolicy = js_AckNone;
    options.Config.FilterSubject = filter.c_str();
    Subscription replay;
    jsErrCode error = static_cast<jsErrCode>(0);
    natsStatus status = js_PullSubscribe(&replay.sub, nats_.js(), filter.c_str(), nullptr, nullptr, &options, &error);
    if (status != NATS_OK) throw NatsError(nats_failure("cannot read the latest availability", status, error));
    jsConsumerInfo* info = nullptr;
    status = natsSubscription_GetConsumerInfo(&info, replay.sub, nullptr, &error);
    if (status != NATS_OK) throw NatsError(nats_failure("cannot read the latest availability", status, error));
    std::uint64_t left = info->NumPending;
    jsConsumerInfo_Destroy(info);
    std::uint64_t recovered = 0;
    while (left > 0 && !stopping_) {
        MessageList got;
        // Asked for no more than are left, so that the last fetch need not wait out its time.
        const int asked = static_cast<int>(std::min<std::uint64_t>(left, batch));
        status = natsSubscription_Fetch(&got.list, replay.sub, asked, NatsConnection::api_wait_ms, &error);
        if (status != NATS_OK) throw NatsError(nats_failure("cannot read the latest availability", status, error));
        for (int i = 0; i < got.list.Count; ++i) {
            natsMsg* msg = got.list.Msgs[i];
            --left;
            std::string why;
            const std::optional<Address> address = names_.read(natsMsg_GetSubject(msg));
            const std::optional<SiteHeaders> headers = read_site_headers(headers_of(msg), why);
            const std::optional<MetaData> meta = metadata_of(msg);
            if (!address || !headers || !meta || !payload_fits(Kind::availability, payload_of(msg), *headers, why))
                continue;
            fleet_.recover_availability(*address, *headers, payload_of(msg), meta->stored);
            ++recovered;
        }
    }
    const std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.recovered_availability = recovered;
}

// The durable consumer, made where missing. One left with messages delivered and not
// acknowledged (a centre stopped mid-batch) is made anew from the first of them, so that
// they come again first, in order, not after their acknowledgement time among newer ones.
void Consumer::bind()
{
    const std::string stream = names_.events_stream();
    jsErrCode error = static_cast<jsErrCode>(0);
    jsConsumerInfo* info = nullptr;
    natsStatus status = js_GetConsumerInfo(&info, nats_.js(), stream.c_str(), durable_.c_str(), nullptr, &error);
    std::uint64_t start = 0;  // the stream sequence to begin at; 0: where it is, or the first
    if (status == NATS_OK && info->NumAckPending > 0) {
        start = info->AckFloor.Stream + 1;
        log_("jetstream: the consumer " + durable_ + " had " + std::to_string(info->NumAckPending) +
             " messages unacknowledged: taking them again from " + std::to_string(start));
        js_DeleteConsumer(nats_.js(), stream.c_str(), durable_.c_str(), nullptr, &error);
    }
    if (status == NATS_OK && start == 0) applied_ = std::max(applied_, info->AckFloor.Stream);
    if (start > 0) applied_ = std::max(applied_, start - 1);
    jsConsumerInfo_Destroy(info);
    info = nullptr;
    if (status != NATS_OK || start > 0) {
        if (status != NATS_OK && error != JSConsumerNotFoundErr && status != NATS_NOT_FOUND)
            throw NatsError(nats_failure("cannot read the consumer " + durable_, status, error));
        jsConsumerConfig config;
        jsConsumerConfig_Init(&config);
        config.Durable = durable_.c_str();
        config.AckPolicy = js_AckExplicit;
        config.AckWait = nanoseconds(ack_wait);
        config.MaxAckPending = max_ack_pending;
        config.DeliverPolicy = start > 0 ? js_DeliverByStartSequence : js_DeliverAll;
        config.OptStartSeq = start;
        status = js_AddConsumer(&info, nats_.js(), stream.c_str(), &config, nullptr, &error);
        jsConsumerInfo_Destroy(info);
        if (status != NATS_OK) throw NatsError(nats_failure("cannot make the consumer " + durable_, status, error));
        if (start == 0) log_("jetstream: made the consumer " + durable_ + " on " + stream);
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    options.Consumer = durable_.c_str();
    status = js_PullSubscribe(&sub_, nats_.js(), "", durable_.c_str(), nullptr, &options, &error);
    if (status != NATS_OK) {
        sub_ = nullptr;
        throw NatsError(nats_failure("cannot bind to the consumer " + durable_, status, error));
    }
    log_("jetstream: reading " + stream + " through the consumer " + durable_ +
         (applied_ > 0 ? " after message " + std::to_string(applied_) : std::string(" from its first message")));
}

void Consumer::refuse(Refusal refusal, const std::string& subject, const std::string& why)
{
    std::uint64_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(stats_mutex_);
        count = ++stats_.refused[static_cast<std::size_t>(refusal)];
    }
    if (count <= refusals_said)
        log_("refused " + subject + ": " + why +
             (count == refusals_said ? " (more refusals of this kind are counted, not said)" : ""));
}

void Consumer::handle(natsMsg* msg)
{
    const std::optional<MetaData> meta = metadata_of(msg);
    // Taken once: one delivered again after its acknowledgement was lost is applied already.
    if (!meta || meta->stream <= applied_) {
        natsMsg_Ack(msg, nullptr);
        return;
    }
    if (applied_ > 0 && meta->stream > applied_ + 1) {
        const std::uint64_t gone = meta->stream - applied_ - 1;
        log_("jetstream: " + names_.events_stream() + " removed messages " +
             range_text({applied_ + 1, meta->stream - 1}) + " (" + std::to_string(gone) +
             ") before the centre read them: its limits, or the centre away too long");
        const std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.skipped += gone;
    }
    applied_ = meta->stream;
    {
        const std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.pending = meta->pending;
        ++stats_.taken;
    }

    const std::string subject = natsMsg_GetSubject(msg);
    const std::string_view payload = payload_of(msg);
    std::string why;
    const std::optional<Address> address = names_.read(subject);
    const std::optional<SiteHeaders> headers = address ? read_site_headers(headers_of(msg), why) : std::nullopt;
    Fleet::Applied applied = Fleet::Applied::applied;
    if (!address) {
        refuse(Refusal::subject, subject, "no subject of the fleet's contract");
    } else if (!headers) {
        refuse(Refusal::headers, subject, why);
    } else if (!payload_fits(address->kind, payload, *headers, why)) {
        applied = fleet_.take_number_only(*address, *headers, meta->stored);
        refuse(Refusal::payload, subject, why);
    } else if (address->kind == Kind::alarm && !alarm_index(address->alarm)) {
        applied = fleet_.take_number_only(*address, *headers, meta->stored);
        refuse(Refusal::alarm, subject, "no alarm is named " + address->alarm);
    } else {
        applied = fleet_.apply(*address, *headers, payload, meta->stored);
        if (applied == Fleet::Applied::applied && address->kind == Kind::result)
            desk_.result(*address, *headers, payload);
    }
    if (applied == Fleet::Applied::no_room) refuse(Refusal::no_room, subject, "the fleet holds max_units units");
    natsMsg_Ack(msg, nullptr);
}

}  // namespace fleet
