// hr31vnt-gateway: the plug-in as a monitoring service. Polls every configured unit all
// the time, keeps their history, and serves their values, alarms and confirmed writes
// over HTTP, with Prometheus metrics and a live page.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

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
#include "config_check.h"
#include "gateway.h"
#include "history_reader.h"
#include "api/http_api.h"
#include "http/server.h"
#include "json_io.h"
#include "log.h"
#include "reload.h"
#include "runtime/control_session.h"
#include "token_command.h"

namespace {

// A fault in the command line or the configuration ends as exit_usage, whether main() finds it or
// serve() throws it as a ConfigError. Other exceptions out of serve(), and a failure to listen or
// to start, end as exit_failed.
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
    // Only the variable's presence counts, so one set to an empty string also keeps mallopt() from
    // being called.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, allocator_arenas);
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
        ::mallopt(M_MMAP_THRESHOLD, mapped_block_bytes);
}

// The local time zone read once: while TZ is unset, glibc looks at /etc/localtime again (a
// stat, under the one lock every thread's local time conversions take) at each mktime,
// which a history answer calls for every record it reads. The zone file it would read,
// named, is read once; a change of it takes a restart.
void pin_time_zone()
{
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
}

const char usage[] = R"(usage: hr31vnt-gateway --config FILE [--check-config] [--plugin-output]
       hr31vnt-gateway token new NAME SCOPE (--config FILE | --tokens-file FILE)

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
  GET  /api/members                 the unit of measurement of each value measured
                                    in one, by its key
  GET  /healthz                     the lines' link states
  GET  /metrics                     Prometheus metrics
With read_access "token", the units' data, /api/members and /metrics need a token
too (either scope).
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
%VERDICTS%%SIGNALS%
Options:
  --config FILE         the configuration file (required)
  --check-config        check the configuration and every file it names (and that
                        the plug-in takes every unit's) and exit
  --plugin-output       show what the plug-in prints (a few lines for every request)
                        on standard error
  --help                show this help and exit
  --version             show the version and exit

Tokens:
  token new NAME SCOPE  make a token of scope SCOPE (%SCOPES%) named NAME (as
                        the names below): "NAME SCOPE sha256:DIGEST" is appended
                        to the tokens file, the configuration's tokens_file or
                        --tokens-file FILE (made with mode 0600 when new), and the
                        token, %TOKEN_CHARACTERS% random characters, is printed on standard
                        output, this once. A running gateway reads its tokens
                        again on SIGHUP (systemctl reload hr31vnt-gateway).

The configuration (JSON; see examples/gateway.json):
%KEYS%  Every name (of a line, a unit, the MQTT client)
  %NAME_RULE%.

Exit status: 0 after SIGTERM or a good --check-config, 1 when it cannot serve (the
HTTP address, a serial device), 2 for a usage or configuration error: every fault of
the file and of the files and folders it names, each one a line naming the key, e.g.
"lines[0].units[2].slave: %SLAVE_RULE%".
)";

// What it says once it serves, its files and signals: one paragraph, wrapped as it is
// filled in.
const char signals[] =
    "Once it serves it prints \"ready http HOST PORT\" (\"ready https ...\" with TLS) on standard output; its "
    "log goes to standard error, one line a record. Each unit's records are appended to "
    "HISTORY/UNIT/YYYY-MM-DD.records (hr31vnt-host replay reads them). SIGTERM or SIGINT ends it cleanly, with "
    "status 0. SIGHUP reloads the configuration file: checked whole first (a fault, each logged, changes "
    "nothing), lines as they were go on polling, changed ones start anew, units added and removed everywhere, "
    "the token files read again; a change to %RESTART_KEYS% waits for a restart. /healthz tells how the latest "
    "reload went.";

// "a, b or c"
std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

std::string help_text()
{
    const tools::ConfigTable& keys = gateway::config_keys();
    return tools::fill_in(
        usage,
        {{"DEPTH", std::to_string(gateway::max_body_depth)},
         {"HISTORY_MOST", std::to_string(gateway::history_answer_records)},
         {"VERDICTS", runtime::verdict_lines()},
         {"SIGNALS", tools::wrapped(tools::fill_in(signals, {{"RESTART_KEYS", listed(tools::restart_key_names(keys))}}), 0)},
         {"KEYS", tools::keys_help(keys, 2)},
         {"NAME_RULE", tools::name_rule()},
         {"SCOPES", gateway::scope_choice()},
         {"TOKEN_CHARACTERS", std::to_string((gateway::token_random_bytes * 8 + 5) / 6)},
         {"SLAVE_RULE", tools::rtu_slave_range.rule()}});
}

// The HTTP limits, with no more connections than leave the descriptors the lines, the
// history and the broker need (systemd gives a service 1,024).
gateway::HttpLimits within_descriptors(const gateway::GatewayConfig& config)
{
    // A copy, since the configuration stays as the file gave it; a reload compares against that
    // one, not against the reduced limits.
    gateway::HttpLimits limits = config.http;
    rlimit files{};
    // Without a known, finite soft limit there is nothing to work from, and the configured numbers
    // stand.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits;
    // A link and a history file for each unit, a few of the gateway's own, and room for
    // a connection being turned away.
    const std::size_t kept = 64 + 2 * config.unit_count() + config.lines.size();
    // With 1,024 descriptors, 32 units and 4 lines, 64 + 64 + 4 = 132 are kept and 892 are left,
    // so the default 512 connections stand. With 256 descriptors only 124 are left and the limit
    // drops to that. The comparison comes first because the subtraction is unsigned and would wrap
    // to a huge number; at least one connection is left.
    const std::size_t room = files.rlim_cur > kept ? files.rlim_cur - kept : 1;
    if (limits.connections > room) {
        // Logged and not treated as a fault: the gateway still serves, with fewer connections than
        // the file asks for.
        gateway::log("http.connections: " + std::to_string(limits.connections) + " would leave too few of the " +
                     std::to_string(files.rlim_cur) + " open files allowed: serving " + std::to_string(room) +
                     " at once");
        limits.connections = room;
        // Keeps the bound per client from exceeding the total: with room for 40, a configured 64
        // becomes 40 as well.
        limits.connections_per_client = std::min(limits.connections_per_client, room);
    }
    return limits;
}

// Standard output is for the ready line; the plug-in's own diagnostics (a few lines
// per request) go to standard error with --plugin-output, else nowhere. Returns the
// descriptor the ready line goes to.
int set_aside_stdout(bool plugin_output)
{
    // Whatever std::cout still holds must go out to the real standard output before descriptor 1
    // is pointed elsewhere.
    std::cout.flush();
    // The duplicate keeps the real standard output reachable once dup2() has replaced descriptor
    // 1. serve() holds it until the process ends.
    const int results = ::dup(STDOUT_FILENO);
    // Both branches give a new descriptor, which is why it can be closed after dup2() without
    // touching standard error itself.
    const int sink = plugin_output ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Checked before dup2(), so a failure leaves descriptor 1 as it was.
    if (results < 0 || sink < 0) throw std::runtime_error("cannot set standard output aside");
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
    return results;
}

// Writes to the descriptor itself, because after set_aside_stdout() std::cout leads to the sink.
// Text and line break go in one write, so a reader waiting for the line does not get them as two
// pieces from here.
void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    // A failed write is passed over. By the time of the ready line SIGPIPE is ignored, so a reader
    // that has gone away does not end the gateway.
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

// Runs the configuration `checked`, found good; its ready line and --check-config's
// verdict go to `results`.
int serve(const std::string& config_file, gateway::CheckedConfig& checked, bool check_only, int results)
{
    const gateway::GatewayConfig& config = checked.config;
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

    const std::size_t token_count = checked.api.tokens.size();
    const bool reads_need_token = checked.api.reads_need_token;
    gateway::Reload reload(config_file, config);
    gateway::HttpApi api(service, std::move(checked.api));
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
                                         (reads_need_token ? ", for reading too" : "")));
    say(results, "ready " + scheme + " " + config.listen_host + " " + std::to_string(port));

    int signal_number = 0;
    for (;;) {
        sigwait(&signals, &signal_number);
        if (signal_number != SIGHUP) break;
        api.reloaded(reload(service, api));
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
    pin_time_zone();
    std::string config_file;
    std::string tokens_file;
    std::vector<std::string> token_words;
    bool check_only = false;
    bool plugin_output = false;
    std::optional<gateway::NewToken> new_token;
    try {
        bool help = false;
        bool version = false;
        CLI::App app("", "hr31vnt-gateway");
        tools::prepare(app);
        tools::on_value(app, "--config", [&](const std::string& file) { config_file = file; });
        tools::on_value(app, "--tokens-file", [&](const std::string& file) { tokens_file = file; });
        tools::on_flag(app, "--check-config", [&] { check_only = true; });
        tools::on_flag(app, "--plugin-output", [&] { plugin_output = true; });
        tools::on_flag(app, "-h,--help", [&] { help = true; });
        tools::on_flag(app, "--version", [&] { version = true; });
        CLI::App* token = app.add_subcommand("token");
        tools::prepare(*token);
        token->fallthrough();  // its options are the program's
        token->add_option("words", token_words);
        tools::parse(app, argc, argv);
        tools::refuse_leftovers(app);
        if (help || version) {
            std::cout << (help ? help_text() : tools::version_line("hr31vnt-gateway"));
            return exit_ok;
        }
        if (token->parsed()) {
            if (check_only || plugin_output) throw tools::UsageError("token new takes no --check-config or --plugin-output");
            new_token = gateway::new_token_command(token_words, config_file, tokens_file);
        } else if (!tokens_file.empty()) {
            throw tools::UsageError("--tokens-file is for token new");
        } else if (config_file.empty()) {
            throw tools::UsageError("give --config FILE");
        }
    } catch (const tools::UsageError& e) {
        std::cerr << "hr31vnt-gateway: " << e.what() << " (hr31vnt-gateway --help shows the usage)\n";
        return exit_usage;
    }
    try {
        if (new_token) return gateway::run_new_token(*new_token, std::cout, std::cerr);
        // Before the plug-in is loaded to be checked.
        const int results = set_aside_stdout(plugin_output);
        // Every fault before anything starts: a faulty file ends the gateway before it sends.
        gateway::CheckedConfig checked = gateway::check_config(config_file);
        if (!checked.faults.empty()) {
            for (const std::string& fault : checked.faults) std::cerr << config_file << ": " << fault << '\n';
            return exit_usage;
        }
        return serve(config_file, checked, check_only, results);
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
