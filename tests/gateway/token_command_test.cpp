// hr31vnt-gateway token new NAME SCOPE: a token made, appended to the tokens file as its
// digest, and printed once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "api/tokens.h"
#include "fixtures/files.h"
#include "fixtures/programs.h"
#include "processes.h"

namespace {

using namespace fixtures;
using namespace testing_support;

subprocess::ProcessEnd token_new(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{HR31VNT_GATEWAY, "token", "new"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(our_program(argv));
}

unsigned mode_of(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The token the command printed: its one line, 43 characters of a Bearer token.
std::string printed_token(const subprocess::ProcessEnd& end)
{
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_TRUE(std::regex_match(end.out, std::regex("[A-Za-z0-9_-]{43}\n"))) << end.out;
    return end.out.substr(0, end.out.find('\n'));
}

// A tokens file the command makes is made 0600 and holds the token's digest alone, found
// by the gateway's reader as the token of its name and scope; the command says on
// standard error what it did and that a running gateway takes it on SIGHUP. The next
// token, through the configuration's tokens_file, is appended to the file as it is (its
// last line ended first, its mode kept), and both are found; each token is another.
TEST(TokenCommand, MakesTheFileOrAppendsToItAndPrintsTheTokenOnce)
{
    TempDir dir;
    const std::string tokens = dir.file("tokens");
    const auto first = token_new({"prometheus", "read", "--tokens-file", tokens});
    const std::string read_token = printed_token(first);
    EXPECT_EQ(mode_of(tokens), 0600u);
    EXPECT_EQ(read_file(tokens), "prometheus read " + gateway::TokenStore::digest_text(read_token) + "\n");
    EXPECT_EQ(read_file(tokens).find(read_token), std::string::npos);
    EXPECT_EQ(first.err, "hr31vnt-gateway: token prometheus (scope read) added to " + tokens +
                             " as its sha256 digest; the token is shown this once, on standard output. A running "
                             "gateway reads its tokens again on SIGHUP: systemctl reload hr31vnt-gateway\n");

    // As an operator may leave it: a comment last, with no line end, and group-readable.
    write_file(tokens, read_file(tokens) + "# the dashboards");
    ASSERT_EQ(::chmod(tokens.c_str(), 0640), 0);
    write_file(dir.file("gateway.json"), R"({"tokens_file":")" + tokens + R"(","lines":[]})");
    const std::string write_token =
        printed_token(token_new({"night-shift", "write", "--config", dir.file("gateway.json")}));
    EXPECT_NE(write_token, read_token);
    EXPECT_EQ(mode_of(tokens), 0640u);

    std::vector<std::string> faults;
    const gateway::TokenStore store = gateway::TokenStore::load("", tokens, faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(store.size(), 2u);
    const auto reader = store.find(read_token);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name, "prometheus");
    EXPECT_EQ(reader->scope, gateway::Scope::read);
    const auto writer = store.find(write_token);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->name, "night-shift");
    EXPECT_EQ(writer->scope, gateway::Scope::write);
    EXPECT_EQ(lines_of(read_file(tokens)).size(), 3u);
}

// What the command refuses, each in one line and with nothing written: a name that is
// taken (the old token file's operator included) or is no name, a scope other than read
// or write, a configuration naming no tokens file, and words or options it does not take.
TEST(TokenCommand, RefusesWhatItCannotTake)
{
    TempDir dir;
    const std::string tokens = dir.file("tokens");
    write_file(tokens, "viewer read viewer-token-0123456789\n");
    write_file(dir.file("token"), "operator-token-0123456789\n");
    write_file(dir.file("both.json"), R"({"token_file":")" + dir.file("token") + R"(","tokens_file":")" + tokens +
                                          R"(","lines":[]})");
    write_file(dir.file("none.json"), R"({"lines":[]})");
    const std::string usage = " (hr31vnt-gateway --help shows the usage)\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"viewer", "write", "--tokens-file", tokens}, 2, "hr31vnt-gateway: " + tokens + ": the name viewer is taken\n"},
        {{"operator", "write", "--config", dir.file("both.json")},
         2,
         "hr31vnt-gateway: " + tokens + ": the name operator is taken\n"},
        {{"bad.name", "read", "--tokens-file", tokens},
         2,
         "hr31vnt-gateway: NAME must be 1 to 64 letters, digits, '-' or '_', not \"bad.name\"" + usage},
        {{"ops", "admin", "--tokens-file", tokens}, 2, "hr31vnt-gateway: SCOPE must be read or write, not \"admin\"" + usage},
        {{"ops", "--tokens-file", tokens},
         2,
         "hr31vnt-gateway: usage: token new NAME SCOPE (--config FILE | --tokens-file FILE)" + usage},
        {{"ops", "read"}, 2, "hr31vnt-gateway: token new takes --config FILE or --tokens-file FILE, one of them" + usage},
        {{"ops", "read", "--config", dir.file("none.json")},
         2,
         "hr31vnt-gateway: " + dir.file("none.json") + " names no tokens_file: give it one, or give --tokens-file FILE\n"},
        {{"ops", "read", "--tokens-file", dir.file("no-folder/tokens")},
         1,
         "hr31vnt-gateway: cannot make " + dir.file("no-folder/tokens") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const auto end = token_new(c.args);
        EXPECT_EQ(end.status, c.status) << c.args[0];
        EXPECT_EQ(end.out, "") << c.args[0];
        EXPECT_EQ(end.err, c.err) << c.args[0];
    }
    EXPECT_EQ(read_file(tokens), "viewer read viewer-token-0123456789\n");
    const auto stray = run(our_program({HR31VNT_GATEWAY, "--tokens-file", tokens, "--config", "a.json"}));
    EXPECT_EQ(stray.status, 2);
    EXPECT_EQ(stray.err, "hr31vnt-gateway: --tokens-file is for token new" + usage);
}

}  // namespace
