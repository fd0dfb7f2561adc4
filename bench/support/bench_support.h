#pragma once
// What the benchmarks share: the plug-in's devices, the simulated unit on TCP loopback or
// on a socat pseudo-terminal pair, a mosquitto of their own, a folder of their own, and a
// run with the plug-in's diagnostic lines out of the way of the figures.

#include <sys/types.h>

#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/provider.h"
#include "modbus_line/modbus_link.h"
#include "subprocess/child_process.h"
#include "subprocess/helpers.h"

namespace bench_support {

// Swallows what it is given: the plug-in's diagnostic lines go here while a benchmark
// runs, so that writing them to a terminal is not what gets measured.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

// A folder of the benchmark's own, removed at the end.
class TempDir : public subprocess::TempDir {
public:
    TempDir() : subprocess::TempDir("hr31vnt-bench") {}
};

// The build's hr31vnt.so, and its device provider, loaded once.
std::string plugin_path();
// The build's hr31vnt-gateway.
std::string gateway_program();
const QDXSPDeviceProvider& plugin_provider();

// hr31vnt-sim on TCP loopback at a port of its own, with `options`, started after its
// ready line. Throws std::runtime_error when it does not get ready.
class SimulatorOnTcp {
public:
    explicit SimulatorOnTcp(const std::vector<std::string>& options);

    int port() const { return port_; }
    // A link to it (unit 1 unless the caller readdresses it).
    modbus_line::LinkSettings link() const;

private:
    subprocess::ChildProcess process_;
    int port_ = 0;
};

// hr31vnt-sim on one end of a socat pseudo-terminal pair, with `options`; the master
// opens the other end. Each is started after its readiness check.
class SimulatorOnPty {
public:
    explicit SimulatorOnPty(const std::vector<std::string>& options);

    std::string host_device() const { return dir_.file("host"); }

private:
    // Stopped in the reverse order: the simulator, socat, then the folder of its links.
    TempDir dir_;
    subprocess::ChildProcess socat_;
    subprocess::ChildProcess simulator_;
};

// The resident memory of the process `pid` (this one when 0), in KiB; 0 when unknown.
long rss_kib(pid_t pid = 0);

// Why `program` cannot run here, naming the Debian package that brings it; empty when it can.
std::optional<std::string> missing_program(const std::string& program, const std::string& package);

// mosquitto on a free loopback port, anonymous and without persistence, started once it
// listens.
class Broker {
public:
    Broker();
    int port() const { return port_; }

private:
    TempDir dir_;
    int port_;
    subprocess::ChildProcess process_;
};

// The sum of the series `name` in Prometheus exposition text (each "name{...} value").
double series_sum(const std::string& text, const std::string& name);

// hr31vnt-gateway as a process of its own, on `config` (a JSON object's members; its
// "listen", "token_file" and "plugin" added), started once its ready line names its port.
// Its log goes to a file, which no full pipe can hold up. Throws std::runtime_error when it
// does not get ready.
class GatewayProcess {
public:
    explicit GatewayProcess(const std::string& config);

    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    // What it has logged so far.
    std::string log() const;
    static constexpr const char* token = "bench-token";

private:
    TempDir dir_;
    subprocess::ChildProcess process_;
    int port_ = 0;
};

// Runs the benchmarks the command line selects, their figures through `reporter` on
// standard output, the plug-in's diagnostic lines (on std::cout) swallowed meanwhile.
void run_benchmarks(benchmark::BenchmarkReporter& reporter);

}  // namespace bench_support
