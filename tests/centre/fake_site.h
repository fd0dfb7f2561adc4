#pragma once
// A site as the centre meets it on JetStream: it publishes its units' states, alarms,
// availability and results with the contract's headers, numbering each message as a
// site's uplink does (and dropping some when told to), puts each state in the latest
// bucket, and takes the commands for its units from a durable consumer of its own, as a
// site's gateway will. Written on libnats and the contract alone, not on the centre.

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "fleet/command_form.h"
#include "fleet/contract.h"
#include "fleet/nats_message.h"
#include "fleet/site_message.h"
#include "mqtt/command_payloads.h"
#include "mqtt/messages.h"
#include "status/document_members.h"

namespace centre_test {

using Clock = std::chrono::system_clock;

// A unit's document as a site's state carries it, its AlertArray showing `alarms`
// standing ("time" is added when it is sent).
inline std::string document_with(const std::vector<std::string>& alarms)
{
    Json::Value document;
    document[hr31vnt::document::named("ret_temp").key] = 23.5;
    Json::Value flags(Json::objectValue);
    for (const hr31vnt::document::Member* m : hr31vnt::document::members)
        if (m->kind == hr31vnt::document::ValueKind::alarm_flag)
            flags[m->key] = std::find(alarms.begin(), alarms.end(), m->name) != alarms.end();
    document[hr31vnt::document::alert_array_key] = flags;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, document);
}

class FakeSite {
public:
    FakeSite(const std::vector<std::string>& servers, std::string site, std::string prefix = fleet::default_prefix)
        : site_(std::move(site)), names_(std::move(prefix))
    {
        std::vector<const char*> urls;
        for (const std::string& s : servers) urls.push_back(s.c_str());
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
        natsOptions_SetMaxReconnect(options, -1);
        const natsStatus connected = natsConnection_Connect(&nc_, options);
        natsOptions_Destroy(options);
        if (connected != NATS_OK) throw std::runtime_error(fleet::nats_failure("the site cannot connect", connected));
        natsConnection_JetStream(&js_, nc_, nullptr);
    }
    ~FakeSite()
    {
        if (commands_ != nullptr) natsSubscription_Destroy(commands_);
        kvStore_Destroy(kv_);
        jsCtx_Destroy(js_);
        natsConnection_Close(nc_);
        natsConnection_Destroy(nc_);
    }
    FakeSite(const FakeSite&) = delete;
    FakeSite& operator=(const FakeSite&) = delete;

    const std::string& name() const { return site_; }
    std::uint64_t next_number() const { return seq_ + 1; }

    // Each publishes the next numbered message and gives its number; a state also goes to
    // the bucket. `time` is what it stands for.
    std::uint64_t state(const std::string& unit, const std::string& document, std::optional<Clock::time_point> at = {})
    {
        const Clock::time_point time = at.value_or(stamp());
        const std::string payload = gateway_mqtt::with_time(document, time);
        const std::uint64_t number = send({site_, unit, fleet::Kind::state, ""}, payload, time);
        if (kv_ == nullptr) check(js_KeyValue(&kv_, js_, names_.latest_bucket().c_str()), "the bucket");
        std::uint64_t revision = 0;
        check(kvStore_Put(&revision, kv_, fleet::latest_key(site_, unit).c_str(), payload.data(),
                          static_cast<int>(payload.size())),
              "a put to the bucket");
        return number;
    }
    std::uint64_t alarm(const std::string& unit, const std::string& name, bool on)
    {
        return send({site_, unit, fleet::Kind::alarm, name}, on ? gateway_mqtt::alarm_on : gateway_mqtt::alarm_off,
                    stamp());
    }
    std::uint64_t availability(const std::string& unit, bool online)
    {
        return send({site_, unit, fleet::Kind::availability, ""}, online ? gateway_mqtt::online : gateway_mqtt::offline,
                    stamp());
    }
    // The time of the site's next message: now, or a millisecond after its latest, so
    // that no two of its messages share an id.
    Clock::time_point stamp()
    {
        const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now());
        latest_ = now > latest_ ? now : latest_ + std::chrono::milliseconds(1);
        return latest_;
    }
    // Messages the site made and dropped unsent (a full outbox): their numbers are used,
    // and counted in the dropped total the next message carries.
    void drop(std::uint64_t count)
    {
        seq_ += count;
        dropped_ += count;
    }
    // Messages lost on the way: their numbers used, not counted as dropped.
    void lose(std::uint64_t count) { seq_ += count; }
    // The message numbered `seq` published (again, or late) with the headers it had.
    void publish(const fleet::Address& address, const std::string& payload, std::uint64_t seq,
                 Clock::time_point time, const std::string& command_id = "")
    {
        fleet::SiteHeaders headers;
        headers.seq = seq;
        headers.dropped = dropped_;
        headers.time = time;
        headers.command_id = command_id;
        publish_raw(names_.subject(address), fleet::site_headers(address, headers), payload);
    }
    // Anything, as any client of the servers may publish; gives whether the stream stored
    // it as a duplicate.
    bool publish_raw(const std::string& subject, const std::vector<fleet::Header>& headers, const std::string& payload)
    {
        const fleet::NatsMessage msg = fleet::make_message(subject, headers, payload);
        jsPubAck* ack = nullptr;
        jsErrCode error = static_cast<jsErrCode>(0);
        check(js_PublishMsg(&ack, js_, msg.get(), nullptr, &error), "publishing " + subject, error);
        const bool duplicate = ack->Duplicate;
        jsPubAck_Destroy(ack);
        return duplicate;
    }

    // The next command for the site's units within `within`, acknowledged; nothing when
    // none comes.
    std::optional<fleet::Command> next_command(std::chrono::milliseconds within)
    {
        if (commands_ == nullptr) {
            jsSubOptions options;
            jsSubOptions_Init(&options);
            const std::string stream = names_.commands_stream();
            const std::string filter = names_.site_commands(site_);
            options.Stream = stream.c_str();
            options.Config.FilterSubject = filter.c_str();
            options.Config.AckPolicy = js_AckExplicit;
            check(js_PullSubscribe(&commands_, js_, filter.c_str(), ("site-" + site_).c_str(), nullptr, &options,
                                   nullptr),
                  "the site's command consumer");
        }
        natsMsgList list{};
        const natsStatus status = natsSubscription_Fetch(&list, commands_, 1, within.count(), nullptr);
        if (status != NATS_OK || list.Count == 0) {
            natsMsgList_Destroy(&list);
            return std::nullopt;
        }
        natsMsg* msg = list.Msgs[0];
        std::string error;
        std::optional<fleet::Command> command =
            fleet::read_command(names_, natsMsg_GetSubject(msg), fleet::headers_of(msg),
                                std::string(fleet::payload_of(msg)), error);
        natsMsg_Ack(msg, nullptr);
        natsMsgList_Destroy(&list);
        if (!command) throw std::runtime_error("the centre's command is not the contract's: " + error);
        return command;
    }

    // What the site's gateway answers `command` with: the MQTT result payload of the
    // write it carried out, and the command's id in its headers.
    std::uint64_t answer(const fleet::Command& command, const runtime::WriteResult& write)
    {
        const Clock::time_point time = stamp();
        const std::string payload = gateway_mqtt::result_payload(command.what, command.payload, write, time);
        return send({site_, command.unit, fleet::Kind::result, ""}, payload, time, command.id);
    }

private:
    static void check(natsStatus status, const std::string& what, jsErrCode error = static_cast<jsErrCode>(0))
    {
        if (status != NATS_OK) throw std::runtime_error(fleet::nats_failure(what, status, error));
    }

    std::uint64_t send(const fleet::Address& address, const std::string& payload, Clock::time_point time,
                       const std::string& command_id = "")
    {
        publish(address, payload, ++seq_, time, command_id);
        return seq_;
    }

    std::string site_;
    fleet::Names names_;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
    natsSubscription* commands_ = nullptr;
    std::uint64_t seq_ = 0;
    std::uint64_t dropped_ = 0;
    std::chrono::time_point<Clock, std::chrono::milliseconds> latest_{};
};

}  // namespace centre_test
