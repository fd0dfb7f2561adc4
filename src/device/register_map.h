#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "device/hr31vnt_data.h"

namespace hr31vnt {

// One block of holding registers that the poll reads into the record.
struct ReadBlock {
    int first_register;
    int count;                  // registers, one 16-bit word each
    std::size_t record_offset;  // where the block's words start in the record
    int tag;                    // current_tab while its response is awaited
};

// The poll reads these blocks in this order, one transaction each.
inline constexpr std::array<ReadBlock, 5> read_blocks{{
    {0, 19, offsetof(HR31VNT_Data_t, status_block), 11},
    {30, 13, offsetof(HR31VNT_Data_t, analog_block), 12},
    {45, 8, offsetof(HR31VNT_Data_t, limit_block), 13},
    {57, 6, offsetof(HR31VNT_Data_t, electrical_block), 14},
    {64, 1, offsetof(HR31VNT_Data_t, alarm_clear), 15},
}};

static_assert(read_blocks[0].count * 2 == sizeof(HR31VNT_Status_t), "status block size");
static_assert(read_blocks[1].count * 2 == sizeof(HR31VNT_Analog_t), "analog block size");
static_assert(read_blocks[2].count * 2 == sizeof(HR31VNT_Limit_t), "limit block size");
static_assert(read_blocks[3].count * 2 == sizeof(HR31VNT_Electrical_t), "electrical block size");
static_assert(read_blocks[4].count * 2 == sizeof(std::uint16_t), "alarm_clear size");

// The block whose response is awaited under `tag`, or nullptr.
constexpr const ReadBlock* read_block_for_tag(int tag)
{
    for (const ReadBlock& block : read_blocks)
        if (block.tag == tag) return &block;
    return nullptr;
}

// Registers the poll reads, in total.
constexpr int polled_register_count()
{
    int total = 0;
    for (const ReadBlock& block : read_blocks) total += block.count;
    return total;
}
static_assert(polled_register_count() == 47, "the record mirrors 47 registers");

}  // namespace hr31vnt
