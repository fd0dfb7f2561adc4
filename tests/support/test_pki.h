#pragma once
// Certificates made at test time by openssl: a CA, a server certificate it signs for
// localhost and 127.0.0.1, and another CA that signed nothing of the server's.

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/programs.h"

namespace testing_support {

class TestPki {
public:
    TestPki()
    {
        req({"-x509", "-days", "2", "-subj", "/CN=test CA", "-keyout", dir_.file("ca.key"), "-out", ca()});
        req({"-x509", "-days", "2", "-subj", "/CN=other CA", "-keyout", dir_.file("other.key"), "-out", other_ca()});
        req({"-subj", "/CN=localhost", "-keyout", server_key(), "-out", dir_.file("server.csr")});
        fixtures::write_file(dir_.file("ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        make({"openssl", "x509", "-req", "-days", "2", "-in", dir_.file("server.csr"), "-CA", ca(), "-CAkey",
              dir_.file("ca.key"), "-CAcreateserial", "-extfile", dir_.file("ext"), "-out", server_cert()});
    }

    std::string ca() const { return dir_.file("ca.crt"); }
    std::string other_ca() const { return dir_.file("other.crt"); }
    std::string other_key() const { return dir_.file("other.key"); }
    std::string server_cert() const { return dir_.file("server.crt"); }
    std::string server_key() const { return dir_.file("server.key"); }

private:
    static void make(const std::vector<std::string>& argv)
    {
        const auto end = fixtures::run(argv);
        if (end.status != 0) throw std::runtime_error(argv[1] + ": " + end.err);
    }
    // A new P-256 key, and a request or a self-signed certificate for it.
    static void req(const std::vector<std::string>& tail)
    {
        std::vector<std::string> argv{"openssl", "req", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes"};
        argv.insert(argv.end(), tail.begin(), tail.end());
        make(argv);
    }

    fixtures::TempDir dir_;
};

}  // namespace testing_support
