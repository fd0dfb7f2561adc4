// hr31vnt-gateway: the plug-in as a monitoring service. Polls every configured unit all
// the time, keeps their history, and serves their values, alarms and confirmed writes
// over HTTP, with Prometheus metrics and a live page.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "cli.h"
#include "config.h"
#include "device_defaults.h"
#include "line_options.h"
#include "gateway.h"
#include "history_reader.h"
#include "api/http_api.h"
#include "api/page_files.h"
#include "audit.h"
#include "http/server.h"
#include "json_io.h"
#include "log.h"
#include "runtime/control_session.h"
#include "runtime/plugin.h"

namespace {

enum ExitStatus { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// How the gateway's allocator (glibc's) is held, so that the memory of a gateway running
// for months stays what it was after its first hour. Unbounded, 32 units polled back to
// back held 80 MB after 70 minutes for at most 13.5 MB in use, still rising.
//
// The most arenas (its pools for threads that meet in it) it makes: by default up to
// eight a core, each keeping what its threads freed and giving memory back only from its
// top. Two, the main arena and one more, are few enough that what is freed is used again
// and enough that the lines and the HTTP threads seldom wait for each other: a cycle
// allocates a few blocks (a changed document's parse aside), most of them from the
// thread's own cache.
constexpr int allocator_arenas = 2;
// Blocks from this size on (an answer's text, a trend's copy, the metrics) are mapped for
// themselves and given back when freed. glibc starts at the same size but raises it to
// the largest block freed, after which such blocks come from the arenas, which keep the
// peak; set, it stays.
constexpr int mapped_block_bytes = 128 * 1024;

// Before any thread starts. Each setting of glibc's own in the environment wins.
void hold_allocator()
{
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, allocator_arenas);
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
        ::mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
}

const char usage[] = R"(usage: hr31vnt-gateway --config FILE [--check-config] [--plugin-output]

Polls the units of a configuration file all the time, each line of units on its
own thread, and serves them over HTTP:
  GET  /                            the live page
  GET  /api/units                   every unit: name, slave, line, data age, link,
                                    standing alarms and main values
  GET  /api/units/NAME              the unit's document (request 801), data age, link
  GET  /api/units/NAME/trend        the last hour's temperatures and humidity
  GET  /api/units/NAME/history?from=TIME&to=TIME[&format=csv][&step=SECONDS]
                                    the records of the history files from TIME up
                                    to TIME (UTC, 2025-01-31T08:30:00Z), as JSON or
                                    CSV, at most %HISTORY_MOST% records an answer; a
                                    cut one says where the next begins ("next", Link)
  POST /api/units/NAME/power        {"on":true}      (each write needs the header
  POST /api/units/NAME/setpoint     {"degrees":22.5}  Authorization: Bearer TOKEN,
  POST /api/units/NAME/write        {"address":20,"values":[1,2]}  a token of scope
                                    write; without tokens, writes answer 403)
  GET  /api/audit?unit=NAME&since=TIME
                                    the audit's lines (a token of scope write)
  GET  /healthz                     the lines' link states
  GET  /metrics                     Prometheus metrics
With read_access "token", the units' data and /metrics need a token too (either
scope).
Every answer is JSON but the page's, the metrics' and a history in CSV; another
method on one of these paths is answered 405 with Allow. Request bodies are strict
JSON (RFC 8259), nested %DEPTH% deep at most; a request whose framing is ambiguous
(two Content-Length, one with Transfer-Encoding, ...) or beyond a limit (see "http"
below) is refused and its connection closed.
Every write, over HTTP or MQTT, is audited and counted by its door ("http", "mqtt")
in hr31vnt_writes_total{unit,verdict,door}, but for a request refused at its door (no
token or a read token, an unknown unit or command, a malformed body or payload, a
retained command, too many waiting): audited alone.
A write is answered {"verdict":...,"detail":...,"read_back":...} once the unit's line
has carried it out, read it back and judged it; the verdicts (also of MQTT commands'
results, and the label of hr31vnt_writes_total):
%VERDICTS%Once it serves it prints "ready http HOST PORT" ("ready https ..." with TLS) on
standard output; its log goes to
standard error, one line a record. Each unit's records are appended to
HISTORY/UNIT/YYYY-MM-DD.records (hr31vnt-host replay reads them). SIGTERM or SIGINT
ends it cleanly, with status 0. SIGHUP reloads the configuration file: checked whole
first (a fault, each logged, changes nothing), lines as they were go on polling, changed
ones start anew, units added and removed everywhere, the token files read again; a
change to listen, tls, insecure_http, http, plugin, history_folder, retention_days,
audit_file, audit_max_bytes or mqtt waits for a restart. /healthz tells how the latest
reload went.

Options:
  --config FILE         the configuration file (required)
  --check-config        check the configuration (and that the plug-in takes every
                        unit's) and exit
  --plugin-output       show what the plug-in prints (a few lines for every request)
                        on standard error
  --help                show this help and exit
  --version             show the version and exit

The configuration (JSON; see examples/gateway.json):
  listen            "HOST:PORT" to serve HTTP on ("%LISTEN%"; port 0: any free
                    port, shown in the ready line); an address other machines
                    reach takes "tls" or "insecure_http"
  tls               {"cert_file":PEM,"key_file":PEM}: the certificate chain and its
                    key; HTTPS only (TLS 1.2 and later)
  insecure_http     true: plain HTTP on an address other than loopback, tokens
                    crossing the network in clear (%INSECURE%)
  token_file        file holding one token, named operator, of scope write
  tokens_file       file of named tokens, one a line: NAME SCOPE TOKEN, SCOPE read
                    or write (write may read too), TOKEN as sent or "sha256:" and
                    its digest (printf %s TOKEN | sha256sum); '#' starts a comment.
                    With neither file writes are off
  read_access       "open": the units and /metrics for anyone; "token": for a token
                    of either scope (the page and /healthz stay open) ("%READ_ACCESS%")
  audit_file        every write attempt, one JSON line each, also in the log
                    (none: the log alone); set aside as FILE.1 to FILE.%ASIDE% at each
                    new day and at a quarter of audit_max_bytes, removed after
                    retention_days
  audit_max_bytes   the audit files together (%AUDIT_MAX%)
  history_folder    folder of the history files (none: no history)
  state_folder      what outlives a restart: the MQTT outbox (none: the outbox
                    goes with the process)
  retention_days    days of history kept, today included (%RETENTION%; 0 keeps all)
  page_folder       the page's files (the page installed with the program)
  plugin            the plug-in to load (hr31vnt.so installed with the program)
  write_deadline_ms the longest a write (HTTP or MQTT) waits for its unit's line;
                    longer, or once its HTTP client has gone, it is refused unsent
                    (%WRITE_DEADLINE%)
  http              what the server takes from clients:
    request_line_bytes  the request line, longer: 414 (%REQUEST_LINE%)
    field_bytes, header_bytes, header_fields
                        one header field, the whole header section and the number
                        of fields, beyond: 431 (%FIELD%, %HEADER%, %FIELDS%)
    body_bytes          a body, longer: 413 (%BODY%)
    request_timeout_ms  from a request's first byte to its last, longer: 408
                        (%REQUEST_TIMEOUT%)
    idle_timeout_ms     a connection waiting for a request is closed after
                        (%IDLE_TIMEOUT%)
    answer_timeout_ms   a request not answered by then is answered 504
                        (%ANSWER_TIMEOUT%)
    connections, connections_per_client
                        connections at once, in all and from one address, each until
                        its socket is closed; beyond, one answered and closing, else
                        the one that has waited longest for its request's bytes, is
                        closed (%CONNECTIONS%, %PER_CLIENT%; no more than the open
                        files allowed leave room for)
  mqtt              the units on an MQTT broker (none: no broker):
    host, port        the broker ("%MQTT_HOST%", %MQTT_PORT%), or
    hosts             ["HOST:PORT", ...]: brokers tried in turn, the next after each
                      failed attempt or lost session (nodes of one clustered broker)
    client_id         the gateway's client id, also in its topics ("%CLIENT_ID%")
    prefix            topics are PREFIX/UNIT/... ("%PREFIX%")
    discovery_prefix  Home Assistant discovery ("%DISCOVERY%"; "" for none)
    username          user name at the broker
    password_file     file whose first line is the password
    ca_file           CA certificate: TLS, the broker's certificate checked
    commands          take PREFIX/UNIT/set/power|mode|setpoint (%COMMANDS%)
    protocol          "5" (a retained command is seen and refused) or "3.1.1"
                      (brokers of that alone: each command topic is cleared after a
                      command) ("%PROTOCOL%")
    keepalive_seconds, reconnect_max_seconds (%KEEPALIVE%, %RECONNECT_MAX%)
    session_expiry_seconds
                      how long the broker keeps the gateway's session (its
                      subscriptions, commands queued) while it is away (%SESSION_EXPIRY%;
                      MQTT 5; 3.1.1 brokers keep it)
    message_expiry_seconds
                      MQTT 5: how long a message is worth delivering from the time it
                      stands for; one sent late goes with what is left, one older is
                      dropped unsent (%MESSAGE_EXPIRY%; 0: for ever)
    outbox_mb         every message waits in the outbox until the broker has it,
                      sent in order; when full the oldest states go first, never
                      alarms, availability or results (%OUTBOX_MB%)
    outbox            "all": every state made while no broker answers is sent;
                      "latest": only each unit's newest ("%OUTBOX%")
  lines             array of lines, each:
    name              its name ("line-N")
    rtu               {"device":"/dev/ttyUSB0","baud":%BAUD%,"parity":"%PARITY%",
                       "data_bits":%DATA_BITS%,"stop_bits":%STOP_BITS%}, or
    tcp               "HOST[:PORT]" (port %TCP_PORT%; an IPv6 address in brackets,
                      "[::1]:%TCP_PORT%"), or
    rtu_over_tcp      "HOST:PORT" of a serial device server: RTU frames over TCP
    timeout_ms        response timeout (%TIMEOUT%)
    settle_ms         after a failure: how long RTU frames' line must be quiet, and
                      how long before a link is opened or connected again (at
                      least %LEAST_RECONNECT%); the failed cycle's (the timeout)
    pause_ms          quiet time from the end of a reply to the next request
                      (%PAUSE%)
    connect_pause_ms  over TCP: wait after connecting, before the first request (%CONNECT_PAUSE%)
    local_echo        the adapter hears its own requests: each echo is checked (%LOCAL_ECHO%)
    rs485             {"mode":"kernel"|"rts","rts_delay_us":N}: the transceiver's
                      direction by the serial driver or by RTS (none; rts_delay_us
                      one character); a device that cannot is refused at start
    retries           times a failed read is sent again (%RETRIES%); writes never
    offline_after     failed cycles in a row that make a unit offline (%OFFLINE_AFTER%)
    offline_retry_s   an offline unit is asked again after the poll interval (at
                      least %FIRST_RETRY% s), doubling, up to this (%OFFLINE_RETRY%; 0: every round)
    poll_interval_ms  from one round of the line's units to the next (%POLL_INTERVAL%)
    stale_after_s     a unit whose latest record is older, or which is offline, is
                      stale: no values in /metrics, "stale" in the API, offline on
                      MQTT (%STALE_INTERVALS% poll intervals, at least %LEAST_STALE% s)
    units             array of units, each:
      name              its name, in URLs, metrics, history files and topics
                        (required)
      slave             its address, %LOWEST% to %HIGHEST% (required); on "tcp" its unit
                        id, %LOWEST_ID% to %HIGHEST_ID%
      device_id         the plug-in's device id (numbered from %FIRST_ID%)
      pause_ms          its own pause, when longer than the line's
      offline_after, offline_retry_s, stale_after_s
                        its own (the line's)
      config            the plug-in's configuration (%CONFIG%)
  Every name (of a line, a unit, the MQTT client)
  %NAME_RULE%.

Exit status: 0 after SIGTERM or a good --check-config, 1 when it cannot serve (the
HTTP address, the history folder), 2 for a usage or configuration error (each one a
line naming the key, e.g.
"lines[0].units[2].slave: %SLAVE_RULE%").
)";

std::string help_text()
{
    const gateway::GatewayConfig config;
    const gateway::HttpLimits& http = config.http;
    const gateway_mqtt::Settings mqtt;
    const standin::LinkSettings line;
    const auto number = [](long long n) { return std::to_string(n); };
    return tools::fill_in(
        usage,
        {{"LISTEN", tools::endpoint_text({config.listen_host, config.listen_port})},
         {"RETENTION", number(config.retention_days)},
         {"DEPTH", number(gateway::max_body_depth)},
         {"HISTORY_MOST", number(static_cast<long long>(gateway::history_answer_records))},
         {"INSECURE", config.insecure_http ? "true" : "false"},
         {"READ_ACCESS", config.read_access == gateway::GatewayConfig::ReadAccess::open ? "open" : "token"},
         {"ASIDE", number(gateway::Audit::files_set_aside)},
         {"AUDIT_MAX", number(static_cast<long long>(config.audit_max_bytes))},
         {"WRITE_DEADLINE", number(config.write_deadline.count())},
         {"REQUEST_LINE", number(static_cast<long long>(http.request_line_bytes))},
         {"FIELD", number(static_cast<long long>(http.field_bytes))},
         {"HEADER", number(static_cast<long long>(http.header_bytes))},
         {"FIELDS", number(static_cast<long long>(http.header_fields))},
         {"BODY", number(static_cast<long long>(http.body_bytes))},
         {"REQUEST_TIMEOUT", number(http.request_timeout.count())},
         {"IDLE_TIMEOUT", number(http.idle_timeout.count())},
         {"ANSWER_TIMEOUT", number(http.answer_timeout.count())},
         {"CONNECTIONS", number(static_cast<long long>(http.connections))},
         {"PER_CLIENT", number(static_cast<long long>(http.connections_per_client))},
         {"MQTT_HOST", gateway_mqtt::default_broker_host},
         {"MQTT_PORT", number(gateway_mqtt::default_broker_port)},
         {"SESSION_EXPIRY", number(mqtt.session_expiry.count())},
         {"MESSAGE_EXPIRY", number(mqtt.message_expiry.count())},
         {"OUTBOX_MB", number(static_cast<long long>(mqtt.outbox_bytes / (1024 * 1024)))},
         {"OUTBOX", gateway_mqtt::outbox_keep_name(mqtt.outbox_keep)},
         {"CLIENT_ID", mqtt.client_id},
         {"PREFIX", mqtt.prefix},
         {"DISCOVERY", mqtt.discovery_prefix},
         {"COMMANDS", mqtt.commands ? "true" : "false"},
         {"PROTOCOL", gateway_mqtt::protocol_name(mqtt.protocol)},
         {"KEEPALIVE", number(mqtt.keepalive.count())},
         {"RECONNECT_MAX",
          number(std::chrono::duration_cast<std::chrono::seconds>(mqtt.reconnect_max).count())},
         {"BAUD", number(line.baud)},
         {"PARITY", std::string(1, line.parity)},
         {"DATA_BITS", number(line.data_bits)},
         {"STOP_BITS", number(line.stop_bits)},
         {"TCP_PORT", number(line.port)},
         {"TIMEOUT", number(line.response_timeout.count())},
         {"LEAST_RECONNECT", number(standin::least_reconnect_wait.count()) + " ms"},
         {"PAUSE", tools::default_pause_text()},
         {"CONNECT_PAUSE", number(line.connect_pause.count())},
         {"LOCAL_ECHO", line.local_echo ? "true" : "false"},
         {"RETRIES", number(line.retries)},
         {"OFFLINE_AFTER", number(standin::BackOff{}.offline_after)},
         {"FIRST_RETRY", number(standin::least_first_offline_retry.count())},
         {"OFFLINE_RETRY", number(standin::BackOff{}.offline_retry.count())},
         {"LOWEST_ID", number(standin::tcp_unit_ids.lowest)},
         {"HIGHEST_ID", number(standin::tcp_unit_ids.highest)},
         {"POLL_INTERVAL", number(gateway::LineConfig{}.poll_interval.count())},
         {"STALE_INTERVALS", number(runtime::stale_after_intervals)},
         {"LEAST_STALE", number(runtime::least_default_stale_after.count())},
         {"LOWEST", number(standin::rtu_slaves.lowest)},
         {"HIGHEST", number(standin::rtu_slaves.highest)},
         {"FIRST_ID", number(tools::first_device_id)},
         {"CONFIG", tools::default_plugin_config},
         {"NAME_RULE", tools::name_rule()},
         {"SLAVE_RULE", tools::rtu_slave_range.rule()},
         {"VERDICTS", runtime::verdict_lines()}});
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// The HTTP limits, with no more connections than leave the descriptors the lines, the
// history and the broker need (systemd gives a service 1,024).
gateway::HttpLimits within_descriptors(const gateway::GatewayConfig& config)
{
    gateway::HttpLimits limits = config.http;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits;
    // A link and a history file for each unit, a few of the gateway's own, and room for
    // a connection being turned away.
    const std::size_t kept = 64 + 2 * config.unit_count() + config.lines.size();
    const std::size_t room = files.rlim_cur > kept ? files.rlim_cur - kept : 1;
    if (limits.connections > room) {
        gateway::log("http.connections: " + std::to_string(limits.connections) + " would leave too few of the " +
                     std::to_string(files.rlim_cur) + " open files allowed: serving " + std::to_string(room) +
                     " at once");
        limits.connections = room;
        limits.connections_per_client = std::min(limits.connections_per_client, room);
    }
    return limits;
}

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The page installed beside the program, else the one in the build tree.
std::string default_page_folder()
{
    const std::string dir = runtime::program_directory();
    const std::string installed = dir + "/../share/hr31vnt/page";
    const std::string built = dir + "/tools/gateway/page";
    return is_directory(installed) || !is_directory(built) ? installed : built;
}

// Standard output is for the ready line; the plug-in's own diagnostics (a few lines
// per request) go to standard error with --plugin-output, else nowhere. Returns the
// descriptor the ready line goes to.
int set_aside_stdout(bool plugin_output)
{
    std::cout.flush();
    const int results = ::dup(STDOUT_FILENO);
    const int sink = plugin_output ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (results < 0 || sink < 0) throw std::runtime_error("cannot set standard output aside");
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
    return results;
}

void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// What a reload has to do beside the gateway's lines and units, from one start.
struct Reloading {
    std::string config_file;
    const gateway::GatewayConfig& running;  // as started: what a restart would change
    gateway::ApiSettings api;               // as started
    std::vector<std::string> restart_needed;
};

// On SIGHUP: the file read and checked whole, the plug-in taking every new unit's
// configuration included; any fault and nothing changes. Each fault is one line in the log.
gateway::ReloadReport reload(Reloading& reloading, gateway::Gateway& service, gateway::HttpApi& api)
{
    gateway::ReloadReport report;
    report.time = gateway::Audit::time_text(std::chrono::system_clock::now());
    gateway::log("reloading " + reloading.config_file + " on SIGHUP");
    std::vector<std::string> faults;
    const gateway::GatewayConfig next = gateway::load_config(reloading.config_file, faults);
    std::optional<gateway::TokenStore> tokens;
    if (faults.empty()) {
        tokens = gateway::TokenStore::load(next.token_file, next.tokens_file, faults);
        if (!faults.empty()) tokens.reset();
    }
    gateway::Gateway::ReloadChanges changes;
    if (faults.empty()) {
        try {
            changes = service.reload(next);
        } catch (const gateway::ConfigError& e) {
            std::istringstream lines(e.what());
            for (std::string line; std::getline(lines, line);) faults.push_back(line);
        }
    }
    if (!faults.empty()) {
        for (const std::string& fault : faults) gateway::log("reload: " + reloading.config_file + ": " + fault);
        gateway::log("reload failed: nothing changed");
        report.faults = faults;
        report.restart_needed = reloading.restart_needed;
        return report;
    }
    reloading.restart_needed = gateway::needs_restart(reloading.running, next);
    for (const std::string& key : reloading.restart_needed)
        gateway::log("reload: " + key + " changed: it takes a restart, and stays as it was until then");
    gateway::ApiSettings settings = reloading.api;
    settings.tokens = std::move(*tokens);
    settings.reads_need_token = next.read_access == gateway::GatewayConfig::ReadAccess::token;
    settings.page_folder = next.page_folder.empty() ? default_page_folder() : next.page_folder;
    const std::size_t token_count = settings.tokens.size();
    api.update(std::move(settings));
    std::string what = "reloaded: " + std::to_string(next.lines.size()) +
                       (next.lines.size() == 1 ? " line, " : " lines, ") + std::to_string(next.unit_count()) +
                       (next.unit_count() == 1 ? " unit" : " units") + ", " + std::to_string(token_count) +
                       (token_count == 1 ? " token" : " tokens");
    const std::pair<const char*, const std::vector<std::string>&> parts[] = {
        {"lines polling on", changes.lines_kept},     {"started anew", changes.lines_restarted},
        {"lines added", changes.lines_started},        {"lines removed", changes.lines_stopped},
        {"units added", changes.units_added},          {"units removed", changes.units_removed},
    };
    for (const auto& [name, list] : parts)
        if (!list.empty()) what += "; " + std::string(name) + ": " + joined(list);
    gateway::log(what);
    report.applied = true;
    report.restart_needed = reloading.restart_needed;
    return report;
}

int serve(const std::string& config_file, const gateway::GatewayConfig& config, bool check_only,
          bool plugin_output)
{
    const int results = set_aside_stdout(plugin_output);
    // Read before anything starts: a faulty file ends the gateway before it sends.
    std::vector<std::string> faults;
    gateway::TokenStore tokens = gateway::TokenStore::load(config.token_file, config.tokens_file, faults);
    if (!faults.empty()) throw gateway::ConfigError(join_lines(faults));
    gateway::Gateway service(config);
    std::optional<gateway::HttpServer> server;
    try {
        server.emplace(within_descriptors(config), config.tls);
    } catch (const std::runtime_error& e) {
        throw gateway::ConfigError(e.what());  // the certificate or its key
    }
    if (check_only) {
        say(results, "configuration good: " + std::to_string(config.lines.size()) +
                         (config.lines.size() == 1 ? " line, " : " lines, ") +
                         std::to_string(config.unit_count()) +
                         (config.unit_count() == 1 ? " unit" : " units"));
        return exit_ok;
    }

    // The signals are taken by this thread alone, in sigwait; every thread started from
    // here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that went away is an error return, not an end

    const std::size_t token_count = tokens.size();
    gateway::ApiSettings settings;
    settings.tokens = std::move(tokens);
    settings.reads_need_token = config.read_access == gateway::GatewayConfig::ReadAccess::token;
    settings.page_folder = config.page_folder.empty() ? default_page_folder() : config.page_folder;
    settings.chart_js = gateway::find_chart_js();
    Reloading reloading{config_file, config, settings, {}};
    gateway::HttpApi api(service, settings);
    api.install(*server);
    int port = -1;
    try {
        port = server->listen(config.listen_host, config.listen_port);
        service.start();
    } catch (const std::exception& e) {
        gateway::log(port < 0 ? "cannot listen on " +
                                    tools::endpoint_text({config.listen_host, config.listen_port}) + ": " + e.what()
                              : e.what());
        return exit_failed;
    }
    server->start();
    const std::string scheme = config.tls ? "https" : "http";
    gateway::log("serving " + scheme + "://" + tools::endpoint_text({config.listen_host, port}) +
                 "/ for " + std::to_string(config.unit_count()) + " units on " +
                 std::to_string(config.lines.size()) + " lines; " +
                 (token_count == 0 ? "writes are off (no tokens)"
                                   : std::to_string(token_count) + (token_count == 1 ? " token" : " tokens") +
                                         (settings.reads_need_token ? ", for reading too" : "")));
    say(results, "ready " + scheme + " " + config.listen_host + " " + std::to_string(port));

    int signal_number = 0;
    for (;;) {
        sigwait(&signals, &signal_number);
        if (signal_number != SIGHUP) break;
        api.reloaded(reload(reloading, service, api));
    }
    gateway::log(std::string("stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGINT"));
    // The lines first: writes waiting for them are answered, refused, before the server
    // closes its connections.
    service.stop();
    server->stop();
    gateway::log("stopped");
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv)
{
    hold_allocator();
    std::string config_file;
    bool check_only = false;
    bool plugin_output = false;
    try {
        bool help = false;
        bool version = false;
        CLI::App app("", "hr31vnt-gateway");
        tools::prepare(app);
        tools::on_value(app, "--config", [&](const std::string& file) { config_file = file; });
        tools::on_flag(app, "--check-config", [&] { check_only = true; });
        tools::on_flag(app, "--plugin-output", [&] { plugin_output = true; });
        tools::on_flag(app, "-h,--help", [&] { help = true; });
        tools::on_flag(app, "--version", [&] { version = true; });
        tools::parse(app, argc, argv);
        tools::refuse_leftovers(app);
        if (help || version) {
            std::cout << (help ? help_text() : tools::version_line("hr31vnt-gateway"));
            return exit_ok;
        }
        if (config_file.empty()) throw tools::UsageError("give --config FILE");
    } catch (const tools::UsageError& e) {
        std::cerr << "hr31vnt-gateway: " << e.what() << " (hr31vnt-gateway --help shows the usage)\n";
        return exit_usage;
    }

    std::vector<std::string> errors;
    const gateway::GatewayConfig config = gateway::load_config(config_file, errors);
    if (!errors.empty()) {
        for (const std::string& error : errors) std::cerr << config_file << ": " << error << '\n';
        return exit_usage;
    }
    try {
        return serve(config_file, config, check_only, plugin_output);
    } catch (const gateway::ConfigError& e) {
        // One line a fault.
        std::istringstream lines(e.what());
        for (std::string line; std::getline(lines, line);) std::cerr << config_file << ": " << line << '\n';
        return exit_usage;
    } catch (const std::exception& e) {
        gateway::log(e.what());
        return exit_failed;
    }
}
