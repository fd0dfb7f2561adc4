// How the integration tests find out that an outside peer is missing, and what they do then.
#include <gtest/gtest.h>

#include "fixtures/missing_program.h"
#include "peers.h"

using namespace fixtures;
using namespace testing_support;

// A missing program or Python module is named with the Debian package that brings it, module
// by module: a module that imports is not blamed for one that does not.
TEST(Peers, MissingOnesAreNamedWithTheirPackage)
{
    EXPECT_EQ(missing_program("hr31vnt-no-such-program", "hr31vnt-pkg"),
              "hr31vnt-no-such-program is not installed (Debian package hr31vnt-pkg)");
    EXPECT_EQ(missing_program("sh", "dash"), std::nullopt);

    REQUIRE_PEER(missing_python_modules({}));
    EXPECT_EQ(missing_python_modules({{"json", "python3"},
                                      {"hr31vnt_no_such_module", "python3-hr31vnt-x"},
                                      {"os", "python3"}}),
              "/usr/bin/python3 cannot import hr31vnt_no_such_module (Debian package "
              "python3-hr31vnt-x)");
    EXPECT_EQ(missing_python_modules({{"json", "python3"}}), std::nullopt);
}

// Under CI=true a missing peer fails the test; without CI, or with another value, it skips.
TEST(Peers, MissingPeerFailsOnlyUnderCi)
{
    const std::optional<std::string> missing = "socat is not installed (Debian package socat)";
    const struct Case {
        std::optional<std::string> missing;
        const char* ci;
        PeerVerdict verdict;
    } cases[] = {
        {std::nullopt, nullptr, PeerVerdict::run}, {std::nullopt, "true", PeerVerdict::run},
        {missing, nullptr, PeerVerdict::skip},     {missing, "false", PeerVerdict::skip},
        {missing, "", PeerVerdict::skip},          {missing, "true", PeerVerdict::fail},
    };
    for (const Case& c : cases)
        EXPECT_EQ(peer_verdict(c.missing, c.ci), c.verdict)
            << (c.missing ? "missing" : "present") << ", CI=" << (c.ci ? c.ci : "(unset)");
}
