#include "api/command_door.h"

#include <charconv>
#include <cmath>

#include "api/fleet_views.h"
#include "api/json_answers.h"
#include "api/scopes.h"
#include "json_io.h"

namespace fleet {

std::optional<std::string> command_payload(const std::string& kind, const std::string& body, std::string& error)
{
    const char* member = kind == "power" ? "on" : "degrees";
    std::optional<Json::Value> read = gateway::read_strict_json(body, error);
    if (body.empty()) {
        error = "the body is empty: a command takes a JSON object";
    } else if (!read) {
        error = "the body is " + error;
    } else if (!read->isObject() || read->size() != 1 || !read->isMember(member)) {
        error = std::string("the body must be {\"") + member + "\": " + (kind == "power" ? "true|false}" : "NUMBER}");
    } else if (kind == "power") {
        // As an MQTT power command says it.
        if ((*read)[member].isBool()) return std::string((*read)[member].asBool() ? "ON" : "OFF");
        error = "\"on\" must be true or false";
    } else if ((*read)[member].isNumeric() && std::isfinite((*read)[member].asDouble())) {
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, (*read)[member].asDouble());
        // The site judges the number, as its device does the range.
        return std::string(text, written.ptr);
    } else {
        error = "\"degrees\" must be a number";
    }
    return std::nullopt;
}

void serve_command(const Fleet& fleet, CommandDesk& desk, const gateway::TokenStore& tokens,
                   const gateway::Request& req, const std::string& site, const std::string& unit,
                   const std::string& kind, gateway::Reply reply)
{
    gateway::WriteAttempt attempt{gateway::Door::http, std::nullopt, req.peer, latest_key(site, unit), kind,
                                  req.body.substr(0, gateway::audited_payload_bytes)};
    gateway::Response refusal;
    std::string why;
    const std::optional<gateway::Identity> who = gateway::identify(tokens, req, gateway::Scope::write, refusal);
    if (who) attempt.identity = who->name;
    std::optional<std::string> payload;
    if (!gateway::permits(who, gateway::Scope::write, refusal)) {
        // The refusal's own words, as the audit of the gateway's writes keeps them.
        std::string error;
        const std::optional<Json::Value> said = gateway::read_strict_json(refusal.body, error);
        why = said ? (*said)["error"].asString() : refusal.body;
    } else if (!knows_unit(fleet, site, unit)) {
        why = "no unit named " + unit + " at a site named " + site;
        gateway::set_error(refusal, 404, why);
    } else if (!(payload = command_payload(kind, req.body, why))) {
        gateway::set_error(refusal, 400, why);
    }
    if (!payload) {
        desk.refuse(attempt, why);
        reply(std::move(refusal));
        return;
    }
    Command command;
    command.site = site;
    command.unit = unit;
    command.what = kind;
    command.payload = *payload;
    desk.send(attempt, std::move(command), [reply](gateway::Response res) { reply(std::move(res)); });
}

}  // namespace fleet
