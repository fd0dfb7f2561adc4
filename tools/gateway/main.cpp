// hr31vnt-gateway: the plug-in as a monitoring service. Polls every configured unit all
// the time, keeps their history, and serves their values, alarms and confirmed writes
// over HTTP, with Prometheus metrics and a live page.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "cli.h"
#include "config.h"
#include "device_defaults.h"
#include "line_options.h"
#include "gateway.h"
#include "http_api.h"
#include "log.h"
#include "runtime/control_session.h"
#include "runtime/plugin.h"

namespace {

enum ExitStatus { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

const char usage[] = R"(usage: hr31vnt-gateway --config FILE [--check-config] [--plugin-output]

Polls the units of a configuration file all the time, each line of units on its
own thread, and serves them over HTTP:
  GET  /                            the live page
  GET  /api/units                   every unit: name, slave, line, data age, link,
                                    standing alarms and main values
  GET  /api/units/NAME              the unit's document (request 801), data age, link
  GET  /api/units/NAME/trend        the last hour's temperatures and humidity
  POST /api/units/NAME/power        {"on":true}      (each write needs the header
  POST /api/units/NAME/setpoint     {"degrees":22.5}  Authorization: Bearer TOKEN,
  POST /api/units/NAME/write        {"address":20,"values":[1,2]}  TOKEN from the
                                    token file; without one, writes answer 403)
  GET  /healthz                     the lines' link states
  GET  /metrics                     Prometheus metrics
A write is answered {"verdict":...,"detail":...,"read_back":...} once the unit's line
has carried it out, read it back and judged it; the verdicts (also of MQTT commands'
results, and the label of hr31vnt_writes_total):
%VERDICTS%Once it serves it prints "ready http HOST PORT" on standard output; its log goes to
standard error, one line a record. Each unit's records are appended to
HISTORY/UNIT/YYYY-MM-DD.records (hr31vnt-host replay reads them). SIGTERM or SIGINT
ends it cleanly, with status 0.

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
                    port, shown in the ready line)
  token_file        file holding the write token (none: writes are off)
  history_folder    folder of the history files (none: no history)
  retention_days    days of history kept, today included (%RETENTION%; 0 keeps all)
  page_folder       the page's files (the page installed with the program)
  plugin            the plug-in to load (hr31vnt.so installed with the program)
  mqtt              the units on an MQTT broker (none: no broker):
    host, port        the broker ("%MQTT_HOST%", %MQTT_PORT%)
    client_id         the gateway's client id, also in its topics ("%CLIENT_ID%")
    prefix            topics are PREFIX/UNIT/... ("%PREFIX%")
    discovery_prefix  Home Assistant discovery ("%DISCOVERY%"; "" for none)
    username          user name at the broker
    password_file     file whose first line is the password
    ca_file           CA certificate: TLS, the broker's certificate checked
    commands          take PREFIX/UNIT/set/power|mode|setpoint (%COMMANDS%)
    keepalive_seconds, reconnect_max_seconds (%KEEPALIVE%, %RECONNECT_MAX%)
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
    units             array of units, each:
      name              its name, in URLs, metrics, history files and topics
                        (required)
      slave             its address, %LOWEST% to %HIGHEST% (required); on "tcp" its unit
                        id, %LOWEST_ID% to %HIGHEST_ID%
      device_id         the plug-in's device id (numbered from %FIRST_ID%)
      pause_ms          its own pause, when longer than the line's
      offline_after, offline_retry_s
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
    const gateway_mqtt::Settings mqtt;
    const standin::LinkSettings line;
    const auto number = [](long long n) { return std::to_string(n); };
    return tools::fill_in(
        usage,
        {{"LISTEN", tools::endpoint_text({config.listen_host, config.listen_port})},
         {"RETENTION", number(config.retention_days)},
         {"MQTT_HOST", mqtt.host},
         {"MQTT_PORT", number(mqtt.port)},
         {"CLIENT_ID", mqtt.client_id},
         {"PREFIX", mqtt.prefix},
         {"DISCOVERY", mqtt.discovery_prefix},
         {"COMMANDS", mqtt.commands ? "true" : "false"},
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
         {"LOWEST", number(standin::rtu_slaves.lowest)},
         {"HIGHEST", number(standin::rtu_slaves.highest)},
         {"FIRST_ID", number(tools::first_device_id)},
         {"CONFIG", tools::default_plugin_config},
         {"NAME_RULE", tools::name_rule()},
         {"SLAVE_RULE", tools::rtu_slave_range.rule()},
         {"VERDICTS", runtime::verdict_lines()}});
}

std::string read_token(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) throw gateway::ConfigError("token_file: " + path + " cannot be read");
    std::string token = bytes.str();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    if (token.empty()) throw gateway::ConfigError("token_file: " + path + " holds no token");
    return token;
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

int serve(const gateway::GatewayConfig& config, bool check_only, bool plugin_output)
{
    const int results = set_aside_stdout(plugin_output);
    // Read before anything starts: a faulty file ends the gateway before it sends.
    std::optional<std::string> token;
    if (!config.token_file.empty()) token = read_token(config.token_file);
    gateway::Gateway service(config);
    if (check_only) {
        say(results, "configuration good: " + std::to_string(config.lines.size()) +
                         (config.lines.size() == 1 ? " line, " : " lines, ") +
                         std::to_string(config.unit_count()) +
                         (config.unit_count() == 1 ? " unit" : " units"));
        return exit_ok;
    }

    // The signals are taken by this thread alone, in sigwait; every thread started from
    // here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that went away is an error return, not an end

    gateway::ApiSettings settings;
    settings.token = token;
    settings.page_folder = config.page_folder.empty() ? default_page_folder() : config.page_folder;
    settings.chart_js = gateway::find_chart_js();
    httplib::Server server;
    gateway::HttpApi api(service, settings);
    api.install(server);
    int port = config.listen_port;
    if (port == 0) {
        port = server.bind_to_any_port(config.listen_host);
    } else if (!server.bind_to_port(config.listen_host, port)) {
        port = -1;
    }
    if (port < 0) {
        gateway::log("cannot listen on " + tools::endpoint_text({config.listen_host, config.listen_port}) +
                     ": " + std::strerror(errno));
        return exit_failed;
    }
    try {
        service.start();
    } catch (const std::exception& e) {
        gateway::log(e.what());
        return exit_failed;
    }
    std::thread http([&server] { server.listen_after_bind(); });
    gateway::log("serving http://" + tools::endpoint_text({config.listen_host, port}) +
                 "/ for " + std::to_string(config.unit_count()) + " units on " +
                 std::to_string(config.lines.size()) + " lines; writes " +
                 (token ? "need the token" : "are off (no token file)"));
    say(results, "ready http " + config.listen_host + " " + std::to_string(port));

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    gateway::log(std::string("stopping on ") + (signal_number == SIGTERM ? "SIGTERM" : "SIGINT"));
    // The lines first: requests waiting for them are answered 503, so no handler keeps
    // the server from ending.
    service.stop();
    server.stop();
    http.join();
    gateway::log("stopped");
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv)
{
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
        return serve(config, check_only, plugin_output);
    } catch (const gateway::ConfigError& e) {
        std::cerr << config_file << ": " << e.what() << '\n';
        return exit_usage;
    } catch (const std::exception& e) {
        gateway::log(e.what());
        return exit_failed;
    }
}
