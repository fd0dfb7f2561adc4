#include "fleet/nats_connection.h"

#include <vector>

namespace fleet {
namespace {

// Between attempts while no server answers; libnats tries each of them in turn.
constexpr int reconnect_wait_ms = 1000;

void check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK) throw NatsError(nats_failure(what, status));
}

}  // namespace

std::string nats_failure(const std::string& what, natsStatus status, jsErrCode error)
{
    std::string text = what + ": " + natsStatus_GetText(status);
    if (error != 0) text += " (JetStream error " + std::to_string(static_cast<int>(error)) + ")";
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && text.find(last) == std::string::npos) text += ": " + std::string(last);
    return text;
}

NatsConnection::NatsConnection(const JetStreamSettings& settings, const std::string& name, Log log)
    : log_(std::move(log))
{
    check(natsOptions_Create(&options_), "nats options");
    std::vector<const char*> servers;
    for (const std::string& s : settings.servers) servers.push_back(s.c_str());
    check(natsOptions_SetServers(options_, servers.data(), static_cast<int>(servers.size())), "servers");
    // The order given: a site's gateway lists the nodes rotated, to spread the sites.
    check(natsOptions_SetNoRandomize(options_, true), "servers");
    check(natsOptions_SetName(options_, name.c_str()), "name");
    check(natsOptions_SetMaxReconnect(options_, -1), "reconnect");
    check(natsOptions_SetReconnectWait(options_, reconnect_wait_ms), "reconnect");
    // A first connection made in the background is said as a reconnection is.
    check(natsOptions_SetRetryOnFailedConnect(options_, true, on_reconnected, this), "reconnect");
    check(natsOptions_SetDisconnectedCB(options_, on_disconnected, this), "callbacks");
    check(natsOptions_SetReconnectedCB(options_, on_reconnected, this), "callbacks");
    check(natsOptions_SetErrorHandler(options_, on_error, this), "callbacks");
    if (!settings.creds_file.empty())
        check(natsOptions_SetUserCredentialsFromFiles(options_, settings.creds_file.c_str(), nullptr),
              "creds_file " + settings.creds_file);
    if (!settings.nkey_file.empty())
        check(natsOptions_SetNKeyFromSeed(options_, nullptr, settings.nkey_file.c_str()),
              "nkey_file " + settings.nkey_file);
    if (settings.tls) {
        check(natsOptions_SetSecure(options_, true), "tls");
        check(natsOptions_LoadCATrustedCertificates(options_, settings.tls->ca_file.c_str()),
              "tls.ca_file " + settings.tls->ca_file);
        if (!settings.tls->cert_file.empty())
            check(natsOptions_LoadCertificatesChain(options_, settings.tls->cert_file.c_str(),
                                                    settings.tls->key_file.c_str()),
                  "tls.cert_file " + settings.tls->cert_file);
    }
    const natsStatus connecting = natsConnection_Connect(&nc_, options_);
    if (connecting != NATS_OK && connecting != NATS_NOT_YET_CONNECTED)
        throw NatsError(nats_failure("connecting to " + settings.servers.front(), connecting));
    if (connecting == NATS_NOT_YET_CONNECTED)
        log_("jetstream: no server answers yet (" + settings.servers.front() + (servers.size() > 1 ? ", ..." : "") +
             "); trying on");
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = api_wait_ms;
    check(natsConnection_JetStream(&js_, nc_, &js_options), "jetstream");
}

NatsConnection::~NatsConnection()
{
    closing_ = true;
    jsCtx_Destroy(js_);
    if (nc_ != nullptr) {
        natsConnection_Close(nc_);
        natsConnection_Destroy(nc_);
    }
    natsOptions_Destroy(options_);
}

bool NatsConnection::connected() const
{
    return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

std::string NatsConnection::server() const
{
    char url[256] = "";
    if (!connected() || natsConnection_GetConnectedUrl(nc_, url, sizeof url) != NATS_OK) return {};
    return url;
}

void NatsConnection::on_disconnected(natsConnection*, void* closure)
{
    const auto* self = static_cast<NatsConnection*>(closure);
    if (!self->closing_) self->log_("jetstream: disconnected; reconnecting");
}

void NatsConnection::on_reconnected(natsConnection* nc, void* closure)
{
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    static_cast<NatsConnection*>(closure)->log_(std::string("jetstream: connected to ") + url);
}

void NatsConnection::on_error(natsConnection*, natsSubscription*, natsStatus status, void* closure)
{
    static_cast<NatsConnection*>(closure)->log_(std::string("jetstream: ") + natsStatus_GetText(status));
}

}  // namespace fleet
