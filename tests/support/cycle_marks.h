#pragma once
// A history of records from a unit that marks its cycles (hr31vnt-sim --mark-cycles: the
// cycle number in the high byte of every register read), read back record by record.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "device/hr31vnt_data.h"

namespace testing_support {

// The unit's registers fill the record from its status block to its update time.
constexpr std::size_t first_polled_byte = offsetof(HR31VNT_Data_t, status_block);
constexpr std::size_t polled_words = (offsetof(HR31VNT_Data_t, update_time) - first_polled_byte) / 2;

// The cycle that filled a record, from the mark in the high byte of each word (stored
// least significant byte first), or -1 when the words disagree: a record that mixes
// cycles.
inline int cycle_of(const std::string& record)
{
    std::set<int> marks;
    for (std::size_t w = 0; w < polled_words; ++w)
        marks.insert(static_cast<unsigned char>(record[first_polled_byte + 2 * w + 1]));
    return marks.size() == 1 ? *marks.begin() : -1;
}

// The cycle of each whole record of a history file.
inline std::vector<int> cycles_of(const std::string& history)
{
    std::vector<int> found;
    for (std::size_t at = 0; at + sizeof(HR31VNT_Data_t) <= history.size(); at += sizeof(HR31VNT_Data_t))
        found.push_back(cycle_of(history.substr(at, sizeof(HR31VNT_Data_t))));
    return found;
}

}  // namespace testing_support
