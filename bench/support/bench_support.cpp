#include "bench_support.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <ostream>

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

standin::LinkSettings SimulatorOnTcp::link() const
{
    standin::LinkSettings settings;
    settings.transport = standin::LinkSettings::Transport::tcp;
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
