#include "numbering.h"

#include <iterator>

namespace fleet {

std::string range_text(const NumberRange& range)
{
    return range.first == range.last ? std::to_string(range.first)
                                     : std::to_string(range.first) + "-" + std::to_string(range.last);
}

Numbering::Taken Numbering::take(std::uint64_t seq, std::uint64_t dropped, Time time)
{
    Taken taken;
    const bool anew = started_ && seq == 1 && highest_ > 1 && time > newest_;
    if (!started_ || anew) {
        // The counts go on; what was waited for of the earlier numbering is given up.
        dropped_before_ += dropped_ - dropped_at_first_;
        open_.clear();
        started_ = true;
        highest_ = seq;
        newest_ = time;
        ++received_;
        dropped_ = dropped_at_first_ = dropped;
        taken.what = anew ? What::renumbered : What::first;
        return taken;
    }
    if (seq <= highest_) {
        if (fill(seq)) {
            ++late_;
            ++received_;
            taken.what = What::late;
            taken.range = {seq, seq};
        } else {
            ++duplicates_;
            taken.what = What::duplicate;
        }
        return taken;
    }
    if (seq > highest_ + 1) {
        taken.what = What::gap;
        taken.range = {highest_ + 1, seq - 1};
        taken.dropped_since = dropped > dropped_ ? dropped - dropped_ : 0;
        missing_found_ += taken.range.count();
        open_.push_back(taken.range);
        if (open_.size() > open_ranges_kept) open_.pop_front();
    } else {
        taken.what = What::next;
    }
    highest_ = seq;
    if (time > newest_) newest_ = time;
    if (dropped > dropped_) dropped_ = dropped;
    ++received_;
    return taken;
}

bool Numbering::fill(std::uint64_t seq)
{
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (seq < it->first || seq > it->last) continue;
        if (it->first == it->last) {
            open_.erase(it);
        } else if (seq == it->first) {
            ++it->first;
        } else if (seq == it->last) {
            --it->last;
        } else {
            const NumberRange after{seq + 1, it->last};
            it->last = seq - 1;
            open_.insert(std::next(it), after);
            if (open_.size() > open_ranges_kept) open_.pop_front();
        }
        return true;
    }
    return false;
}

std::uint64_t Numbering::unaccounted() const
{
    const std::uint64_t dropped_here = dropped_before_ + dropped_ - dropped_at_first_;
    return missing_now() > dropped_here ? missing_now() - dropped_here : 0;
}

}  // namespace fleet
