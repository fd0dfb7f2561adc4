#pragma once
// The check that one site's messages arrive complete, by the numbers the site gives them
// (Hr31vnt-Seq) and its count of those it dropped unsent (Hr31vnt-Dropped): each number
// is taken once, a number skipped is a gap, found at once and said with its range; one
// that comes later fills its place again (a resend after a lost acknowledgement reaches
// the stream after newer ones), and one taken already is a duplicate, counted and not
// applied again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace fleet {

// A run of a site's numbers, both ends included.
struct NumberRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t count() const { return last - first + 1; }
};

// "17-20", or "17" for one.
std::string range_text(const NumberRange& range);

class Numbering {
public:
    using Time = std::chrono::system_clock::time_point;

    // What a message's number came to.
    enum class What {
        first,       // the first of the site since the centre started
        next,        // the one after the highest
        gap,         // beyond it: `range` missing
        late,        // one found missing before, now here
        duplicate,   // taken already
        renumbered,  // 1 again, newer than any before: the site numbers anew
    };
    struct Taken {
        What what = What::first;
        NumberRange range{};             // a gap's missing numbers; a late one's number
        std::uint64_t dropped_since = 0;  // a gap: what the site dropped since its previous message
    };
    // The message numbered `seq`, standing for `time`, from a site that had dropped
    // `dropped` when it left.
    Taken take(std::uint64_t seq, std::uint64_t dropped, Time time);

    std::uint64_t received() const { return received_; }
    std::uint64_t highest() const { return highest_; }
    std::uint64_t missing_found() const { return missing_found_; }
    std::uint64_t late() const { return late_; }
    std::uint64_t missing_now() const { return missing_found_ - late_; }
    std::uint64_t duplicates() const { return duplicates_; }
    // The site's own count of what it dropped, as its latest message said it.
    std::uint64_t dropped() const { return dropped_; }
    // The numbers missing now beyond those the site says it dropped since its first
    // message here (through every numbering): lost on the way.
    std::uint64_t unaccounted() const;
    // The missing numbers still waited for, oldest first; beyond the newest
    // open_ranges_kept, the oldest are given up (still counted missing: one of them that
    // comes after all is taken as a duplicate).
    const std::deque<NumberRange>& open() const { return open_; }
    static constexpr std::size_t open_ranges_kept = 256;

private:
    bool fill(std::uint64_t seq);

    bool started_ = false;
    std::uint64_t highest_ = 0;
    Time newest_{};
    std::uint64_t received_ = 0;
    std::uint64_t missing_found_ = 0;
    std::uint64_t late_ = 0;
    std::uint64_t duplicates_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_at_first_ = 0;  // of the numbering now
    std::uint64_t dropped_before_ = 0;    // by earlier numberings, since the first here
    std::deque<NumberRange> open_;
};

}  // namespace fleet
