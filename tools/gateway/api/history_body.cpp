#include "api/history_body.h"

#include <utility>

#include "log.h"
#include "record_columns.h"

namespace gateway {
namespace {

// One piece of a history answer's body: records until it holds this many bytes, or this
// many records. It is what a connection holds of its answer while its client reads it.
constexpr std::size_t history_piece_bytes = 16384;
constexpr std::size_t history_piece_records = 64;

}  // namespace

HistoryBody::HistoryBody(std::shared_ptr<HistoryRead> read, std::shared_ptr<Slots::Slot> slot, bool csv,
                         std::string head, std::string tail)
    : read_(std::move(read)), slot_(std::move(slot)), csv_(csv), head_(std::move(head)), tail_(std::move(tail))
{
}

Response::Piece HistoryBody::operator()(std::string& piece)
{
    piece = std::move(head_);
    head_.clear();
    for (std::size_t i = 0; i < history_piece_records && piece.size() < history_piece_bytes; ++i) {
        const HR31VNT_Data_t* record = read_->read();
        if (record == nullptr) {
            if (!read_->error.empty()) {
                log("history answer cut: " + read_->error);
                return Response::Piece::broken;
            }
            piece += tail_;
            return Response::Piece::last;
        }
        if (csv_) {
            piece += tools::csv_row(*record);
            piece += '\n';
        } else {
            if (records_++ > 0) piece += ',';
            piece += tools::json_record(*record);
        }
    }
    return Response::Piece::more;
}

}  // namespace gateway
