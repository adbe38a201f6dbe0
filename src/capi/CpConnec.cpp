#include "capi/CpConnec.h"

#include <algorithm>
#include <cstring>

namespace capi {

// ---- TB3DataQueue ----

TB3DataQueue::~TB3DataQueue() {
    Clear();
}

TB3Data* TB3DataQueue::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return m_items[static_cast<std::size_t>(index)].get();
}

std::uint16_t TB3DataQueue::Add(const void* data, std::uint16_t dataLength, std::uint16_t flags) {
    // The next handle follows the largest one still queued, so handles start at 1 again whenever the
    // queue has emptied; 0 and 0xFFFF are never used.
    std::uint16_t largest = 0;
    for (const auto& block : m_items)
        largest = std::max(largest, block->DataHandle);
    std::uint16_t handle = static_cast<std::uint16_t>(largest + 1);
    if (handle == 0xFFFF)
        handle = 1;

    auto block = std::make_unique<TB3Data>();
    block->DataHandle = handle;
    block->DataLength = dataLength;
    block->Data = std::make_unique<std::uint8_t[]>(dataLength == 0 ? 1 : dataLength);
    if (dataLength > 0 && data != nullptr)
        std::memcpy(block->Data.get(), data, dataLength);
    block->Flags = flags;
    block->Sent = false;
    m_items.push_back(std::move(block));
    return handle;
}

void TB3DataQueue::Remove(std::uint16_t dataHandle) {
    auto it = std::find_if(m_items.begin(), m_items.end(),
                           [dataHandle](const auto& block) { return block->DataHandle == dataHandle; });
    if (it != m_items.end())
        m_items.erase(it);
}

void TB3DataQueue::Clear() {
    m_items.clear();
}

// ---- TConnections ----

TConnections::~TConnections() {
    // Front to back, as the connections were made.
    for (auto& connection : m_items)
        connection.reset();
    m_items.clear();
}

TConnection* TConnections::NewConnection() {
    auto connection = std::make_unique<TConnection>();
    std::int32_t candidate = 1;
    for (;;) {
        bool taken = std::any_of(m_items.begin(), m_items.end(),
                                 [candidate](const auto& c) { return c->ConnectionID == candidate; });
        if (!taken)
            break;
        ++candidate;
    }
    connection->ConnectionID = candidate;
    m_items.push_back(std::move(connection));
    return m_items.back().get();
}

void TConnections::Remove(TConnection* connection) {
    auto it = std::find_if(m_items.begin(), m_items.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it != m_items.end())
        m_items.erase(it);
}

TConnection* TConnections::FindByPLCI(std::uint32_t value) const {
    for (const auto& c : m_items)
        if (c->PLCI == value)
            return c.get();
    return nullptr;
}

TConnection* TConnections::FindByNCCI(std::uint32_t value) const {
    for (const auto& c : m_items)
        if (c->NCCI == value)
            return c.get();
    return nullptr;
}

TConnection* TConnections::FindByID(std::int32_t connectionId) const {
    for (const auto& c : m_items)
        if (c->ConnectionID == connectionId)
            return c.get();
    return nullptr;
}

TConnection* TConnections::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return m_items[static_cast<std::size_t>(index)].get();
}

// ---- TConnectionInfos ----

TConnectionInfos::~TConnectionInfos() {
    for (auto& record : m_items)
        record.reset();
    m_items.clear();
}

void TConnectionInfos::Add(std::int32_t connectionId, const std::string& callingPartyNumber,
                           const std::string& calledPartyNumber, std::uint32_t cipValue) {
    auto record = std::make_unique<TConnectionInfo>();
    record->ConnectionID = connectionId;
    record->CallingPartyNumber = callingPartyNumber;
    record->CalledPartyNumber = calledPartyNumber;
    record->CipValue = cipValue;
    m_items.push_back(std::move(record));
}

void TConnectionInfos::SetResponse(std::int32_t connectionId, TRespType response) {
    if (TConnectionInfo* record = FindByID(connectionId))
        record->Response = response;
}

void TConnectionInfos::Remove(std::int32_t connectionId) {
    auto it = std::find_if(m_items.begin(), m_items.end(),
                           [connectionId](const auto& r) { return r->ConnectionID == connectionId; });
    if (it != m_items.end())
        m_items.erase(it);
}

TConnectionInfo* TConnectionInfos::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return m_items[static_cast<std::size_t>(index)].get();
}

TConnectionInfo* TConnectionInfos::FindByID(std::int32_t connectionId) const {
    for (const auto& r : m_items)
        if (r->ConnectionID == connectionId)
            return r.get();
    return nullptr;
}

std::int32_t TConnectionInfos::FindByPlayFile(const TWavFile* file) const {
    if (file == nullptr) // no file is being played by "none"
        return 0;
    for (const auto& r : m_items)
        if (r->PlayFile == file)
            return r->ConnectionID;
    return 0;
}

} // namespace capi
