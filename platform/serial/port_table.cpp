/*
 * Gives out handles for open descriptors and resolves them back to records. Add packs a slot and a
 * serial into the handle, and Find, which Remove also goes through, accepts it only while that
 * slot holds the same serial. Closing the descriptor is left to the caller.
 */
#include "platform/serial/port_table.h"

namespace serial {

HANDLE PortTable::Add(int fd)
{
    std::size_t index = 0;
    while (index < m_slots.size() && m_slots[index].fd >= 0)
        ++index;
    if (index == m_slots.size()) {
        if (m_slots.size() == kMaxSlots)
            return INVALID_HANDLE_VALUE;
        m_slots.emplace_back();
    }
    constexpr std::uintptr_t serialMask = ~std::uintptr_t{0} >> kSlotBits;
    // When the counter's usable bits have run out to zero it restarts at 1, so no handle carries
    // serial 0.
    m_nextSerial = (m_nextSerial & serialMask) == 0 ? 1 : m_nextSerial;
    PortRecord& record = m_slots[index];
    record = PortRecord{};
    record.fd = fd;
    record.serial = m_nextSerial++ & serialMask;
    // Index 2 with serial 5 gives 5 * 1024 + 3 = 5123; Find splits it into slot 3 and serial 5.
    const std::uintptr_t value = (record.serial << kSlotBits) | (index + 1);
    return reinterpret_cast<HANDLE>(value);
}

PortRecord* PortTable::Find(HANDLE handle)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    const std::size_t slot = value & ((std::uintptr_t{1} << kSlotBits) - 1);
    if (slot == 0 || slot > m_slots.size())
        return nullptr;
    PortRecord& record = m_slots[slot - 1];
    if (record.fd < 0 || record.serial != value >> kSlotBits)
        return nullptr;
    return &record;
}

std::optional<PortRecord> PortTable::Remove(HANDLE handle)
{
    PortRecord* record = Find(handle);
    if (!record)
        return std::nullopt;
    // A copy, because the record it points to is cleared next.
    const PortRecord held = *record;
    *record = PortRecord{};
    return held;
}

PortTable& Ports()
{
    static PortTable table;
    return table;
}

} // namespace serial
