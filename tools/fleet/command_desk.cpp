#include "command_desk.h"

#include <algorithm>

#include "api/json_answers.h"
#include "fleet/nats_message.h"
#include "json_io.h"
#include "time_text.h"

namespace fleet {
namespace {

// The ids of timed-out commands remembered for their late results.
constexpr std::size_t timed_out_kept = 1024;

std::optional<Json::Value> json_object(std::string_view text)
{
    std::string error;
    std::optional<Json::Value> value = gateway::read_strict_json(text, error);
    if (!value || !value->isObject()) return std::nullopt;
    return value;
}

}  // namespace

CommandDesk::CommandDesk(NatsConnection& nats, const Names& names, gateway::Audit& audit, Settings settings, Log log)
    : nats_(nats), names_(names), audit_(audit), settings_(settings), log_(std::move(log)), thread_([this] { run(); })
{
}

CommandDesk::~CommandDesk()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Whoever still waits is told; the commands sent stay with their sites.
    for (auto& [id, w] : waiting_) w.answer(gateway::error_response(503, "the centre is stopping; command " + id +
                                                                             " was sent, its result is not known"));
    for (Waiting& w : to_publish_) w.answer(gateway::error_response(503, "the centre is stopping"));
}

runtime::WriteResult CommandDesk::audited_result(std::string_view payload)
{
    runtime::WriteResult audited = runtime::refused("the site's result is no JSON object");
    const std::optional<Json::Value> result = json_object(payload);
    if (!result) return audited;
    const std::string word = (*result)["verdict"].isString() ? (*result)["verdict"].asString() : std::string();
    const auto known = std::find_if(runtime::verdict_words.begin(), runtime::verdict_words.end(),
                                    [&](const runtime::VerdictWord& w) { return word == w.word; });
    audited.verdict = known != runtime::verdict_words.end() ? known->verdict : runtime::Verdict::refused;
    audited.detail = (*result)["detail"].isString() ? (*result)["detail"].asString() : std::string();
    return audited;
}

void CommandDesk::send(const gateway::WriteAttempt& attempt, Command command, Answer answer)
{
    command.id = new_command_id();
    command.identity = attempt.identity.value_or("");
    command.asked = std::chrono::system_clock::now();
    command.expires = command.asked + settings_.expiry;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            to_publish_.push_back({attempt, std::move(command), std::move(answer),
                                   std::chrono::steady_clock::now() + settings_.timeout});
            wake_.notify_all();
            return;
        }
    }
    answer(gateway::error_response(503, "the centre is stopping"));
}

void CommandDesk::refuse(const gateway::WriteAttempt& attempt, const std::string& why)
{
    audit_.record(attempt, runtime::refused(why));
}

void CommandDesk::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!to_publish_.empty()) {
            Waiting next = std::move(to_publish_.front());
            to_publish_.pop_front();
            lock.unlock();
            publish(std::move(next));
            lock.lock();
            continue;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (const auto& [id, w] : waiting_) until = std::min(until, w.deadline);
        wake_.wait_until(lock, until);
        lock.unlock();
        time_out(std::chrono::steady_clock::now());
        lock.lock();
    }
}

void CommandDesk::publish(Waiting w)
{
    const Command& c = w.command;
    std::string why;
    if (!nats_.connected()) {
        why = "JetStream cannot be reached";
    } else {
        try {
            const NatsMessage msg =
                make_message(names_.command_subject(c.site, c.unit), command_headers(c), c.payload);
            jsPubAck* ack = nullptr;
            jsErrCode error = static_cast<jsErrCode>(0);
            const natsStatus status = js_PublishMsg(&ack, nats_.js(), msg.get(), nullptr, &error);
            jsPubAck_Destroy(ack);
            if (status != NATS_OK) why = nats_failure("JetStream did not take the command", status, error);
        } catch (const NatsError& e) {
            why = e.what();
        }
    }
    if (!why.empty()) {
        audit_.record(w.attempt, runtime::refused(why + "; nothing was sent"));
        ended("unsent");
        w.answer(gateway::error_response(503, why + "; nothing was sent"));
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace(c.id, std::move(w));
}

void CommandDesk::result(const Address& address, const SiteHeaders& headers, std::string_view payload)
{
    if (headers.command_id.empty()) return;  // a result of a command the site took from elsewhere
    std::optional<Waiting> answered;
    std::optional<gateway::WriteAttempt> late;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = waiting_.find(headers.command_id);
        if (found != waiting_.end() && found->second.command.site == address.site &&
            found->second.command.unit == address.unit) {
            answered = std::move(found->second);
            waiting_.erase(found);
        } else {
            const auto timed_out = std::find_if(timed_out_.begin(), timed_out_.end(),
                                                [&](const auto& t) { return t.first == headers.command_id; });
            if (timed_out != timed_out_.end()) {
                late = timed_out->second;
                timed_out_.erase(timed_out);
            }
        }
    }
    runtime::WriteResult audited = audited_result(payload);
    if (late) {
        log_("command " + headers.command_id + " to " + address.site + "/" + address.unit + ": its result came late: " +
             runtime::verdict_word(audited.verdict) + ": " + audited.detail);
        audited.detail = "late, after its request was answered 504: " + audited.detail;
        audit_.record(*late, audited);
        return;
    }
    if (!answered) return;
    audit_.record(answered->attempt, audited);
    ended(runtime::verdict_word(audited.verdict));
    Json::Value body = json_object(payload).value_or(Json::Value(Json::objectValue));
    body["command_id"] = headers.command_id;
    body["site"] = address.site;
    body["unit"] = address.unit;
    gateway::Response res;
    gateway::set_json(res, 200, body);
    answered->answer(std::move(res));
}

void CommandDesk::time_out(std::chrono::steady_clock::time_point now)
{
    std::vector<Waiting> gone;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            timed_out_.emplace_back(it->first, it->second.attempt);
            if (timed_out_.size() > timed_out_kept) timed_out_.pop_front();
            gone.push_back(std::move(it->second));
            it = waiting_.erase(it);
        }
    }
    for (Waiting& w : gone) {
        const Command& c = w.command;
        const std::string why = "no result from " + c.site + " within " + std::to_string(settings_.timeout.count()) +
                                " s; the command (" + c.id + ") stays with the site, which refuses it from " +
                                tools::utc_text_ms(c.expires);
        runtime::WriteResult audited;
        audited.verdict = runtime::Verdict::unconfirmed;
        audited.detail = why;
        audit_.record(w.attempt, audited);
        ended("timeout");
        gateway::Response res = gateway::error_response(504, why);
        w.answer(std::move(res));
    }
}

void CommandDesk::ended(const std::string& outcome)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ++outcomes_[outcome];
}

std::map<std::string, std::uint64_t> CommandDesk::outcomes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

}  // namespace fleet
