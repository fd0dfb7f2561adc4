// A configuration checked whole in one pass, the files it names included: --check-config
// names every fault at once, each one line naming its key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "peers.h"
#include "processes.h"
#include "test_pki.h"

namespace {

using namespace fixtures;
using namespace testing_support;

// One kind of fault of a file the configuration names: the members that give it (of the
// top level, and of the "mqtt" section) and the lines that name it.
struct FileFault {
    std::string top;
    std::string mqtt;
    std::vector<std::string> faults;
};

// The configuration of `faults`' members, around one line of one unit.
std::string configuration(const std::vector<FileFault>& faults)
{
    std::string top;
    std::string mqtt;
    for (const FileFault& f : faults) {
        top += f.top;
        mqtt += f.mqtt;
    }
    if (!mqtt.empty()) top += R"("mqtt":{)" + mqtt.substr(0, mqtt.size() - 1) + "},";
    return "{" + top + R"("listen":"127.0.0.1:0","lines":[{"tcp":"127.0.0.1:1","units":[{"name":"a","slave":1}]}]})";
}

// Every kind of fault of a named file, each alone the one fault of its configuration, and
// all of them at once each named once, in a stable order: the keys as the reader takes
// them (the files that cannot be read among them), then the certificate with its key, the
// token files line by line, the audit file, the history, state and page folders and the
// plug-in, as --help lists their keys.
TEST(ConfigCheck, NamesEveryFileFaultInOnePass)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    const TestPki pki;
    TempDir dir;
    const std::string d = dir.path();
    write_file(dir.file("a-file"), "");
    write_file(dir.file("tokens"), "viewer read short\nops all ops-token-0123456789\n");
    const std::vector<FileFault> faults = {
        {"", R"("username":"gw","password_file":")" + d + R"(/no-password",)",
         {"mqtt.password_file: cannot read " + d + "/no-password"}},
        {"", R"("ca_file":")" + d + R"(/no-ca",)", {"mqtt.ca_file: cannot read " + d + "/no-ca"}},
        {R"("tls":{"cert_file":")" + pki.server_cert() + R"(","key_file":")" + pki.other_key() + R"("},)", "",
         {"tls.key_file: " + pki.other_key() + " is not the key of " + pki.server_cert()}},
        {R"("token_file":")" + d + R"(/no-token",)", "", {"token_file: " + d + "/no-token cannot be read"}},
        {R"("tokens_file":")" + d + R"(/tokens",)", "",
         {"tokens_file: " + d + "/tokens line 1: a token must be 16 or more letters, digits and -._~+/ (then = "
          "as padding), or its sha256: digest",
          "tokens_file: " + d + "/tokens line 2: the scope must be read or write, not \"all\""}},
        {R"("audit_file":")" + d + R"(/no-folder/audit",)", "",
         {"audit_file: cannot open " + d + "/no-folder/audit: No such file or directory"}},
        {R"("history_folder":")" + d + R"(/a-file/history",)", "",
         {"history_folder: cannot make " + d + "/a-file/history: " + d + "/a-file is no folder"}},
        {R"("state_folder":")" + d + R"(/no-state",)", "",
         {"state_folder: cannot write in " + d + "/no-state: No such file or directory"}},
        {R"("page_folder":")" + d + R"(/a-file",)", "", {"page_folder: " + d + "/a-file is no folder"}},
        {R"("plugin":")" + d + R"(/no-plugin.so",)", "",
         {"plugin: cannot load the plug-in: " + d + "/no-plugin.so: cannot open shared object file: No such file "
          "or directory"}},
    };
    const std::string file = dir.file("gateway.json");
    const auto checked = [&](const std::vector<FileFault>& given) {
        write_file(file, configuration(given));
        const auto end = run(our_program({HR31VNT_GATEWAY, "--check-config", "--config", file}));
        EXPECT_EQ(end.status, 2) << end.err;
        EXPECT_EQ(end.out, "");
        return end.err;
    };
    std::string all;
    for (const FileFault& f : faults) {
        std::string lines;
        for (const std::string& fault : f.faults) lines += file + ": " + fault + "\n";
        EXPECT_EQ(checked({f}), lines);
        all += lines;
    }
    EXPECT_EQ(checked(faults), all);
}

// Certificate files that cannot be read hide no other fault: the token file missing as
// well is named in the same run.
TEST(ConfigCheck, MissingCertificateFilesHideNoOtherFault)
{
    TempDir dir;
    const std::string file = dir.file("gateway.json");
    write_file(file, configuration({{R"("tls":{"cert_file":"/no/gw.crt","key_file":"/no/gw.key"},"token_file":")" +
                                         dir.file("token") + R"(",)",
                                     "",
                                     {}}}));
    const auto end = run(our_program({HR31VNT_GATEWAY, "--check-config", "--config", file}));
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.err, file + ": tls.cert_file: cannot read /no/gw.crt\n" + file +
                           ": tls.key_file: cannot read /no/gw.key\n" + file + ": token_file: " + dir.file("token") +
                           " cannot be read\n");
}

}  // namespace
