#pragma once
// The outside programs (fixtures/missing_program.h) and Python modules the integration
// tests use as independent peers and lines, and what a test does without one: it would
// show nothing, so under CI (CI=true) that is a broken install and the test fails;
// elsewhere it is skipped, saying what to install.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "processes.h"

namespace testing_support {

// The Python whose Debian packages the tests use: the one of the system, not the first on PATH.
inline const std::string system_python = "/usr/bin/python3";

// Why one of `modules` (name, Debian package) cannot be imported by the system's Python;
// names every missing module and its package; empty when all import.
inline std::optional<std::string> missing_python_modules(
    const std::vector<std::pair<std::string, std::string>>& modules)
{
    if (::access(system_python.c_str(), X_OK) != 0)
        return system_python + " is not installed (Debian package python3)";
    std::vector<std::string> argv{system_python, "-c",
                                  "import importlib, sys\n"
                                  "for m in sys.argv[1:]:\n"
                                  "    try: importlib.import_module(m)\n"
                                  "    except ImportError: print(m)\n"};
    for (const auto& module : modules) argv.push_back(module.first);
    const auto end = fixtures::run(argv);
    if (end.status != 0) return system_python + " failed: " + end.err;
    std::string why;
    for (const std::string& name : lines_of(end.out))
        for (const auto& module : modules)
            if (module.first == name)
                why += (why.empty() ? "" : "; ") + system_python + " cannot import " + name +
                       " (Debian package " + module.second + ")";
    if (why.empty()) return std::nullopt;
    return why;
}

// What pymodbus_server.py needs: pymodbus's server imports pyserial and its asyncio
// extension even for TCP, and Debian's pymodbus only recommends the latter.
inline std::optional<std::string> missing_pymodbus_server()
{
    return missing_python_modules({{"pymodbus", "python3-pymodbus"},
                                   {"serial", "python3-serial"},
                                   {"serial_asyncio", "python3-serial-asyncio"}});
}

enum class PeerVerdict { run, skip, fail };

// A missing peer fails the test under CI (`ci` is the CI variable, null when unset) and
// skips it elsewhere.
inline PeerVerdict peer_verdict(const std::optional<std::string>& missing, const char* ci)
{
    if (!missing) return PeerVerdict::run;
    return ci != nullptr && std::string(ci) == "true" ? PeerVerdict::fail : PeerVerdict::skip;
}

}  // namespace testing_support

// At the top of a test: REQUIRE_PEER(missing_program("socat", "socat"));
#define REQUIRE_PEER(missing)                                                              \
    do {                                                                                   \
        const std::optional<std::string> why_ = (missing);                                 \
        switch (::testing_support::peer_verdict(why_, std::getenv("CI"))) {                \
            case ::testing_support::PeerVerdict::run: break;                               \
            case ::testing_support::PeerVerdict::fail:                                     \
                FAIL() << *why_ << "; under CI a missing peer is a broken install";        \
            case ::testing_support::PeerVerdict::skip: GTEST_SKIP() << *why_;              \
        }                                                                                  \
    } while (0)
