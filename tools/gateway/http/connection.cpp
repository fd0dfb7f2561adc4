#include "http/connection.h"

namespace gateway {

Reply::State::~State()
{
    if (!answered)
        if (auto c = connection.lock()) c->deliver(serial, error_response(503, "the gateway is stopping"));
}

void Reply::operator()(Response response) const
{
    if (state_->answered.exchange(true)) return;
    if (auto c = state_->connection.lock()) c->deliver(state_->serial, std::move(response));
}

}  // namespace gateway
