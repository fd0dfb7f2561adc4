#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tokens.h"
#include "fixtures/files.h"
#include "fixtures/programs.h"

namespace {

using fixtures::TempDir;
using fixtures::write_file;

// A tokens file names each token with its scope; a token is found by its text, or by the
// digest the file holds in its place, and the old token file's token is the operator's,
// of scope write.
TEST(Tokens, FindEachByItsTextOrDigest)
{
    TempDir dir;
    write_file(dir.file("tokens"),
               "# who may do what\n"
               "\n"
               "viewer read reader-token-0123456789\n"
               "  night-shift   write   writer-token-abcdefghij  \n"
               "hashed read sha256:" "e3b7e9b6a2c1d7c8e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8\n");
    write_file(dir.file("token"), "old-token\n\n");
    std::vector<std::string> faults;
    const gateway::TokenStore store = gateway::TokenStore::load(dir.file("token"), dir.file("tokens"), faults);
    ASSERT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(store.size(), 4u);

    const auto viewer = store.find("reader-token-0123456789");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->name, "viewer");
    EXPECT_TRUE(viewer->may(gateway::Scope::read));
    EXPECT_FALSE(viewer->may(gateway::Scope::write));
    const auto writer = store.find("writer-token-abcdefghij");
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->name, "night-shift");
    EXPECT_TRUE(writer->may(gateway::Scope::read));
    EXPECT_TRUE(writer->may(gateway::Scope::write));
    const auto old = store.find("old-token");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->name, "operator");
    EXPECT_EQ(old->scope, gateway::Scope::write);
    for (const char* wrong : {"", "reader-token-012345678", "reader-token-01234567890", "READER-TOKEN-0123456789",
                              "old-token\n", "sha256:e3b7e9b6a2c1d7c8e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8"})
        EXPECT_FALSE(store.find(wrong)) << wrong;
}

// A digest stands for the token whose SHA-256 it is.
TEST(Tokens, DigestStandsForItsToken)
{
    TempDir dir;
    // printf %s digest-me-0123456789 | sha256sum
    const auto digest = fixtures::run({"sh", "-c", "printf %s digest-me-0123456789 | sha256sum"});
    ASSERT_EQ(digest.status, 0);
    write_file(dir.file("tokens"), "ops write sha256:" + digest.out.substr(0, 64) + "\n");
    std::vector<std::string> faults;
    const gateway::TokenStore store = gateway::TokenStore::load("", dir.file("tokens"), faults);
    ASSERT_EQ(faults, std::vector<std::string>{});
    const auto ops = store.find("digest-me-0123456789");
    ASSERT_TRUE(ops);
    EXPECT_EQ(ops->name, "ops");
}

// Each fault of the files is one line naming the key, the file and the line.
TEST(Tokens, EachFaultIsOneLine)
{
    TempDir dir;
    write_file(dir.file("tokens"),
               "viewer read reader-token-0123456789\n"
               "viewer write writer-token-abcdefghij\n"
               "second read reader-token-0123456789\n"
               "admin all admin-token-0123456789\n"
               "short write abc\n"
               "spaced write a token with spaces\n"
               "bad.name read name-token-0123456789\n"
               "digest read sha256:1234\n"
               "quote write \"quoted-token-0123456\"\n");
    write_file(dir.file("empty"), " \n");
    std::vector<std::string> faults;
    gateway::TokenStore::load(dir.file("empty"), dir.file("tokens"), faults);
    const std::string at = "tokens_file: " + dir.file("tokens") + " line ";
    const std::string token_rule = "a token must be 16 or more letters, digits and -._~+/ (then = as padding), or its sha256: digest";
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "token_file: " + dir.file("empty") + " holds no token",
                          at + "2: the name viewer is given twice",
                          at + "3: the token of second is viewer's too",
                          at + "4: the scope must be read or write, not \"all\"",
                          at + "5: " + token_rule,
                          at + "6: must be NAME SCOPE TOKEN",
                          at + "7: the name must be 1 to 64 letters, digits, '-' or '_'",
                          at + "8: a digest must be sha256: and 64 hexadecimal digits",
                          at + "9: " + token_rule,
                      }));
    faults.clear();
    gateway::TokenStore::load(dir.file("none"), dir.file("empty"), faults);
    EXPECT_EQ(faults, (std::vector<std::string>{"token_file: " + dir.file("none") + " cannot be read",
                                                "tokens_file: " + dir.file("empty") + " holds no token"}));
}

}  // namespace
