#include "fleet/nats_message.h"

namespace fleet {

HeaderLookup headers_of(natsMsg* msg)
{
    return [msg](const char* name) -> std::optional<std::string> {
        const char* value = nullptr;
        if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

NatsMessage make_message(const std::string& subject, const std::vector<Header>& headers, std::string_view payload)
{
    natsMsg* made = nullptr;
    natsStatus status =
        natsMsg_Create(&made, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
    NatsMessage msg(made);
    for (const Header& h : headers)
        if (status == NATS_OK) status = natsMsgHeader_Set(made, h.first.c_str(), h.second.c_str());
    if (status != NATS_OK) throw NatsError(nats_failure("cannot make a message for " + subject, status));
    return msg;
}

std::string_view payload_of(natsMsg* msg)
{
    const char* data = natsMsg_GetData(msg);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
}

}  // namespace fleet
