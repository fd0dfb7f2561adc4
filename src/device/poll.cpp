/*
 * Polls the unit as a chain: RefreshStatus requests the first block, and storing each block's
 * payload requests the next, until RoundDone ends the cycle. current_tab, not the tab argument,
 * identifies each payload.
 */
#include <cstring>

#include "device/hr31vnt.h"

int HR31VNT::RefreshStatus()
{
    QDXSPDevice::RefreshStatus();
    const hr31vnt::ReadBlock& first = hr31vnt::read_blocks.front();
    current_tab = first.tag;
    modbus_read_registers(first.first_register, first.count);
    return 1;
}

int HR31VNT::process_payload(tab_type /*tab*/, unsigned int /*len*/)
{
    if (const hr31vnt::ReadBlock* block = hr31vnt::read_block_for_tag(current_tab))
        return store_block(*block);
    if (is_write_tag(current_tab)) return acknowledge_write();
    return 1;
}

int HR31VNT::store_block(const hr31vnt::ReadBlock& block)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + block.record_offset, rx_regs,
                static_cast<std::size_t>(block.count) * sizeof rx_regs[0]);
    // `block` must be an element of read_blocks itself, not a copy, for this step to reach its
    // successor.
    const hr31vnt::ReadBlock* next = &block + 1;
    if (next == hr31vnt::read_blocks.data() + hr31vnt::read_blocks.size()) {
        RoundDone();
        return 0;
    }
    current_tab = next->tag;
    modbus_read_registers(next->first_register, next->count);
    return 1;
}
