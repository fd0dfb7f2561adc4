#include "bench_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "runtime/plugin.h"

namespace bench_support {
namespace {

using namespace std::chrono_literals;

constexpr auto ready_timeout = 10s;

std::vector<std::string> simulator(std::vector<std::string> link, const std::vector<std::string>& options)
{
    link.insert(link.begin(), HR31VNT_SIMULATOR);
    link.insert(link.end(), options.begin(), options.end());
    return link;
}

}  // namespace

std::string plugin_path() { return HR31VNT_PLUGIN_PATH; }

std::string gateway_program() { return HR31VNT_GATEWAY; }

const QDXSPDeviceProvider& plugin_provider()
{
    static const runtime::Plugin plugin(plugin_path());
    return plugin.device_provider();
}

SimulatorOnTcp::SimulatorOnTcp(const std::vector<std::string>& options)
{
    subprocess::ReadyProcess started = subprocess::start_ready(
        simulator({"--tcp", "127.0.0.1:0"}, options), "ready tcp 127.0.0.1 ", ready_timeout);
    process_ = std::move(started.process);
    port_ = std::stoi(started.line.substr(started.line.rfind(' ') + 1));
}

modbus_line::LinkSettings SimulatorOnTcp::link() const
{
    modbus_line::LinkSettings settings;
    settings.transport = modbus_line::LinkSettings::Transport::tcp;
    settings.host = "127.0.0.1";
    settings.port = port_;
    return settings;
}

SimulatorOnPty::SimulatorOnPty(const std::vector<std::string>& options)
    : socat_(subprocess::start_pty_pair(dir_.file("unit"), dir_.file("host"), ready_timeout)),
      simulator_(subprocess::start_ready(simulator({"--rtu", dir_.file("unit")}, options),
                                         "ready rtu ", ready_timeout)
                     .process)
{
}

long rss_kib(pid_t pid)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::optional<std::string> missing_program(const std::string& program, const std::string& package)
{
    if (subprocess::find_program(program)) return std::nullopt;
    return program + " is not installed (Debian package " + package + ")";
}

Broker::Broker() : port_(subprocess::free_loopback_port())
{
    std::ofstream config(dir_.file("mosquitto.conf"));
    config << "listener " << port_ << " 127.0.0.1\npersistence false\nallow_anonymous true\n";
    // Run as root, mosquitto would change to its own user, who cannot read our files.
    if (const passwd* me = ::getpwuid(::getuid())) config << "user " << me->pw_name << '\n';
    config.close();
    subprocess::ProcessOptions quiet;
    quiet.capture_stderr = true;
    process_ = subprocess::ChildProcess({"mosquitto", "-c", dir_.file("mosquitto.conf")}, quiet);
    subprocess::wait_until_listening(process_, port_, ready_timeout);
}

double series_sum(const std::string& text, const std::string& name)
{
    double sum = 0;
    const std::string start = name + "{";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        if (at > 0 && text[at - 1] != '\n') continue;
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return sum;
}

GatewayProcess::GatewayProcess(const std::string& config)
{
    std::ofstream(dir_.file("token")) << token << '\n';
    std::ofstream(dir_.file("gateway.json"))
        << R"({"listen":"127.0.0.1:0","token_file":")" << dir_.file("token") << R"(","plugin":")"
        << HR31VNT_PLUGIN_PATH << R"(",)" << config << "}";
    subprocess::ProcessOptions logged;
    logged.stderr_fd = ::open(dir_.file("gateway.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (logged.stderr_fd < 0) throw std::runtime_error("cannot make the gateway's log");
    const std::string prefix = "ready http 127.0.0.1 ";
    try {
        subprocess::ReadyProcess started = subprocess::start_ready(
            {gateway_program(), "--config", dir_.file("gateway.json")}, prefix, ready_timeout, logged);
        process_ = std::move(started.process);
        port_ = std::stoi(started.line.substr(prefix.size()));
    } catch (const std::runtime_error& e) {
        ::close(logged.stderr_fd);
        throw std::runtime_error(std::string(e.what()) + "; its log:\n" + log());
    }
    ::close(logged.stderr_fd);
}

std::string GatewayProcess::log() const
{
    std::ifstream in(dir_.file("gateway.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_benchmarks(benchmark::BenchmarkReporter& reporter)
{
    std::streambuf* console = std::cout.rdbuf();
    std::ostream results(console);
    NullBuffer null;
    std::cout.rdbuf(&null);
    reporter.SetOutputStream(&results);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout.rdbuf(console);
    reporter.SetOutputStream(&std::cout);
}

}  // namespace bench_support
