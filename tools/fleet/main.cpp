// hr31vnt-fleet: the centre of a fleet of sites. Reads every site's messages from the
// fleet's JetStream stream, keeps the latest of every unit, and shows the whole fleet over
// HTTP (an API, a page, Prometheus metrics); checks that each site's messages arrive
// complete by the site's own numbering; sends commands to the sites' units.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "api/centre_api.h"
#include "api/tokens.h"
#include "audit.h"
#include "cli.h"
#include "command_desk.h"
#include "config.h"
#include "consumer.h"
#include "fleet/nats_connection.h"
#include "fleet_view.h"
#include "http/server.h"
#include "latest_states.h"
#include "log.h"

namespace {

enum ExitStatus { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

constexpr char program[] = "hr31vnt-fleet";

const char usage[] = R"(usage: hr31vnt-fleet --config FILE [--check-config]

Reads the fleet's events from JetStream (every site's gateway publishes its units'
states, alarms, availability and command results there) through a durable consumer,
and serves the whole fleet over HTTP:
  GET  /                                 the fleet's page
  GET  /api/sites                        every site: its units by state (online,
                                         offline, stale, never_seen) and alarmed, those
                                         not online or alarmed named, its latest
                                         message, whether it is quiet and since when,
                                         and the check of its numbering
  GET  /api/sites/SITE                   the same, with every unit
  GET  /api/sites/SITE/units/UNIT        the unit, with its latest document
  POST /api/sites/SITE/units/UNIT/power     {"on":true}      (each command needs the
  POST /api/sites/SITE/units/UNIT/setpoint  {"degrees":22.5}  header Authorization:
                                         Bearer TOKEN, a token of scope write; without
                                         tokens, commands answer 403)
  GET  /api/audit?unit=SITE.UNIT&since=TIME
                                         the audit's lines (a token of scope write)
  GET  /healthz                          200 once it reads the stream, 503 before and
                                         while it cannot
  GET  /metrics                          Prometheus metrics of the whole fleet
A command is answered with the site's result ({"verdict":...,"detail":...,
"read_back":..., the verdicts of the gateway's writes}) once the site's result message
comes back, or 504 after command_timeout_s; the site refuses it unsent once
command_expiry_s have passed since it was asked. Every command is audited.
Each site numbers its messages (Hr31vnt-Seq): a number skipped is a gap, logged with
its range and counted (hr31vnt_fleet_missing_found_total), beside what the site says it
dropped (Hr31vnt-Dropped); a number taken twice is a duplicate, counted and not applied
again.
%START%
Options:
  --config FILE         the configuration file (required)
  --check-config        check the configuration and exit
  --help                show this help and exit
  --version             show the version and exit

The configuration (JSON; see examples/fleet.json):
%KEYS%  Every name (of a site, a unit, a consumer, the prefix)
  %NAME_RULE%.

Exit status: 0 after SIGTERM or a good --check-config, 1 when it cannot serve (the
HTTP address, the audit file, JetStream's settings), 2 for a usage or configuration
error (each one a line naming the key).
)";

const char start[] =
    "At the start it makes the streams and the bucket where missing (and holds the events stream to its limits), "
    "reads every unit's latest state from the bucket and its latest availability from the stream, then every "
    "message after its consumer's place, each acknowledged once applied. Once it serves it prints \"ready http "
    "HOST PORT\" (\"ready https ...\" with TLS) on standard output; its log goes to standard error, one line a "
    "record. SIGTERM or SIGINT ends it cleanly, with status 0.";

std::string help_text()
{
    return tools::fill_in(usage, {{"START", tools::wrapped(start, 0)},
                                  {"KEYS", tools::keys_help(fleet::config_keys(), 2)},
                                  {"NAME_RULE", tools::name_rule()}});
}

// The page installed beside the program, else the one in the build tree.
std::string default_page_folder()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path();
    const fs::path installed = dir / "../share/hr31vnt/fleet-page";
    const fs::path built = dir / "tools/fleet/page";
    return fs::is_directory(installed, error) || !fs::is_directory(built, error) ? installed.string() : built.string();
}

void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

int serve(const std::string& config_file, const fleet::CentreConfig& config, bool check_only)
{
    std::vector<std::string> faults;
    fleet::CentreApiSettings settings;
    settings.tokens = gateway::TokenStore::load(config.token_file, config.tokens_file, faults);
    settings.reads_need_token = config.reads_need_token;
    settings.page_folder = config.page_folder.empty() ? default_page_folder() : config.page_folder;
    std::optional<gateway::HttpServer> server;
    try {
        server.emplace(config.http, config.tls);
    } catch (const std::runtime_error& e) {
        faults.push_back(e.what());  // the certificate or its key
    }
    if (!faults.empty()) {
        for (const std::string& fault : faults) std::cerr << config_file << ": " << fault << '\n';
        return exit_usage;
    }
    if (check_only) {
        std::cout << "configuration good: " << config.fleet.expected.size() << " sites expected\n";
        return exit_ok;
    }

    // The signals are taken by this thread alone, in sigwait; every thread started from
    // here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const fleet::Names names(config.jetstream.prefix);
    gateway::Audit audit({config.audit_file, config.audit_max_bytes});
    audit.open();
    fleet::NatsConnection nats(config.jetstream, program, gateway::log);
    fleet::Fleet fleet(config.fleet, gateway::log);
    fleet::CommandDesk desk(nats, names, audit, {config.command_timeout, config.command_expiry}, gateway::log);
    fleet::LatestStates latest(nats, names);
    fleet::Consumer consumer(nats, names, config.jetstream.limits, config.consumer, fleet, desk, gateway::log);
    const std::size_t token_count = settings.tokens.size();
    fleet::CentreApi api({fleet, consumer, desk, latest, nats, audit}, std::move(settings));
    api.install(*server);
    int port = -1;
    try {
        port = server->listen(config.listen_host, config.listen_port);
    } catch (const std::exception& e) {
        gateway::log("cannot listen on " + tools::endpoint_text({config.listen_host, config.listen_port}) + ": " +
                     e.what());
        return exit_failed;
    }
    consumer.start();
    server->start();
    const std::string scheme = config.tls ? "https" : "http";
    gateway::log("serving " + scheme + "://" + tools::endpoint_text({config.listen_host, port}) + "/ for the fleet " +
                 names.prefix() + " on " + config.jetstream.servers.front() +
                 (config.jetstream.servers.size() > 1 ? " and more" : "") + "; " +
                 (token_count == 0 ? "commands are off (no tokens)"
                                   : std::to_string(token_count) + (token_count == 1 ? " token" : " tokens")));
    say(STDOUT_FILENO, "ready " + scheme + " " + config.listen_host + " " + std::to_string(port));

    int signal_number = 0;
    sigwait(&signals, &signal_number);
    gateway::log(std::string("stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGINT"));
    // The reader first, then the doors: a command waiting is answered before its
    // connection closes.
    consumer.stop();
    server->stop();
    gateway::log("stopped");
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv)
{
    gateway::log_as(program);
    std::string config_file;
    bool check_only = false;
    try {
        bool help = false;
        bool version = false;
        CLI::App app("", program);
        tools::prepare(app);
        tools::on_value(app, "--config", [&](const std::string& file) { config_file = file; });
        tools::on_flag(app, "--check-config", [&] { check_only = true; });
        tools::on_flag(app, "-h,--help", [&] { help = true; });
        tools::on_flag(app, "--version", [&] { version = true; });
        tools::parse(app, argc, argv);
        tools::refuse_leftovers(app);
        if (help || version) {
            std::cout << (help ? help_text() : tools::version_line(program));
            return exit_ok;
        }
        if (config_file.empty()) throw tools::UsageError("give --config FILE");
    } catch (const tools::UsageError& e) {
        std::cerr << program << ": " << e.what() << " (" << program << " --help shows the usage)\n";
        return exit_usage;
    }

    std::vector<std::string> errors;
    const fleet::CentreConfig config = fleet::load_config(config_file, errors);
    if (!errors.empty()) {
        for (const std::string& error : errors) std::cerr << config_file << ": " << error << '\n';
        return exit_usage;
    }
    try {
        return serve(config_file, config, check_only);
    } catch (const std::exception& e) {
        gateway::log(e.what());
        return exit_failed;
    }
}
