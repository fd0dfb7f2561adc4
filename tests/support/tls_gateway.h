#pragma once
// A test's gateway made HTTPS, or left plain, with certificates of the test's own.

#include <memory>

#include "gateway_process.h"
#include "test_pki.h"

namespace testing_support {

// With `tls`, certificates made for the gateway of `options`, which then serves HTTPS; they
// live as long as what is returned. Without, nothing.
inline std::unique_ptr<TestPki> serve_tls(GatewayOptions& options, bool tls)
{
    if (!tls) return nullptr;
    auto pki = std::make_unique<TestPki>();
    options.tls = GatewayOptions::Tls{pki->server_cert(), pki->server_key(), pki->ca()};
    return pki;
}

}  // namespace testing_support
