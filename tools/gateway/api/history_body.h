#pragma once
// A history answer's body, made as it is sent: the envelope's head, the records a piece
// at a time, the envelope's tail.

#include <cstddef>
#include <memory>
#include <string>

#include "history_reader.h"
#include "http/message.h"
#include "http/slots.h"

namespace gateway {

// A Response::Stream: each record a CSV row, or a JSON record after a comma but the
// first, some 16 KiB a piece; a read that fails cuts the answer (Piece::broken) and says
// why in the log. It holds its answer's place in `slot` until it is dropped.
class HistoryBody {
public:
    HistoryBody(std::shared_ptr<HistoryRead> read, std::shared_ptr<Slots::Slot> slot, bool csv, std::string head,
                std::string tail);

    Response::Piece operator()(std::string& piece);

private:
    std::shared_ptr<HistoryRead> read_;
    std::shared_ptr<Slots::Slot> slot_;
    bool csv_;
    std::string head_;
    std::string tail_;
    std::size_t records_ = 0;
};

}  // namespace gateway
