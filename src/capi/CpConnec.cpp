#include "capi/CpConnec.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

// ---- TConnectionAddress ----

TConnectionAddress& TConnectionAddress::operator=(std::uint32_t value) {
    const std::uint32_t before = m_value;
    m_value = value;
    if (TConnections* table = m_connection->m_table; table != nullptr && before != value)
        table->Reindex(*m_connection, m_kind, before, value);
    return *this;
}

// ---- TConnections ----

TConnections::~TConnections() {
    // Front to back, as the connections were made.
    for (auto& [order, connection] : m_items) {
        connection->m_table = nullptr;
        connection.reset();
    }
    m_items.clear();
}

TConnection* TConnections::NewConnection() {
    auto connection = std::make_unique<TConnection>();
    // The lowest identifier of 1 or more that no connection holds: a freed one below the highest in use,
    // or the next above it.
    std::int32_t id;
    if (!m_freeIds.empty()) {
        id = *m_freeIds.begin();
        m_freeIds.erase(m_freeIds.begin());
    } else {
        id = ++m_highestId;
    }
    connection->ConnectionID = id;
    connection->m_table = this;
    connection->m_order = m_nextOrder++;
    TConnection* c = connection.get();
    m_byId[id] = c;
    // A new connection has PLCI 0 and NCCI 0 until they are set.
    m_byPlci[0].emplace(c->m_order, c);
    m_byNcci[0].emplace(c->m_order, c);
    m_items.emplace(c->m_order, std::move(connection));
    return c;
}

void TConnections::Remove(TConnection* connection) {
    if (connection == nullptr || connection->m_table != this)
        return;
    const auto it = m_items.find(connection->m_order);
    if (it == m_items.end() || it->second.get() != connection)
        return;
    Unindex(m_byPlci, connection->PLCI, *connection);
    Unindex(m_byNcci, connection->NCCI, *connection);
    const std::int32_t id = connection->ConnectionID;
    m_byId.erase(id);
    if (id == m_highestId) {
        // The highest goes; so do the freed ones right below it.
        --m_highestId;
        while (m_highestId > 0 && !m_freeIds.empty() && *m_freeIds.rbegin() == m_highestId) {
            m_freeIds.erase(std::prev(m_freeIds.end()));
            --m_highestId;
        }
    } else {
        m_freeIds.insert(id);
    }
    connection->m_table = nullptr;
    m_items.erase(it);
}

void TConnections::Reindex(TConnection& connection, TConnectionAddress::Kind kind, std::uint32_t from,
                           std::uint32_t to) {
    AddressIndex& index = kind == TConnectionAddress::Plci ? m_byPlci : m_byNcci;
    Unindex(index, from, connection);
    index[to].emplace(connection.m_order, &connection);
}

void TConnections::Unindex(AddressIndex& index, std::uint32_t key, const TConnection& connection) {
    const auto bucket = index.find(key);
    if (bucket == index.end())
        return;
    bucket->second.erase(connection.m_order);
    if (bucket->second.empty())
        index.erase(bucket);
}

TConnection* TConnections::First(const AddressIndex& index, std::uint32_t key) {
    const auto bucket = index.find(key);
    return bucket == index.end() || bucket->second.empty() ? nullptr : bucket->second.begin()->second;
}

TConnection* TConnections::FindByPLCI(std::uint32_t value) const {
    return First(m_byPlci, value);
}

TConnection* TConnections::FindByNCCI(std::uint32_t value) const {
    return First(m_byNcci, value);
}

TConnection* TConnections::FindByID(std::int32_t connectionId) const {
    const auto it = m_byId.find(connectionId);
    return it == m_byId.end() ? nullptr : it->second;
}

TConnection* TConnections::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return std::next(m_items.begin(), index)->second.get();
}

// ---- TConnectionInfos ----

TConnectionInfos::~TConnectionInfos() {
    for (auto& [order, record] : m_items)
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
    const std::uint64_t order = m_nextOrder++;
    m_byId[connectionId].emplace(order, record.get());
    m_items.emplace(order, std::move(record));
}

void TConnectionInfos::SetResponse(std::int32_t connectionId, TRespType response) {
    if (TConnectionInfo* record = FindByID(connectionId))
        record->Response = response;
}

void TConnectionInfos::Remove(std::int32_t connectionId) {
    const auto bucket = m_byId.find(connectionId);
    if (bucket == m_byId.end() || bucket->second.empty())
        return;
    const std::uint64_t order = bucket->second.begin()->first;
    bucket->second.erase(bucket->second.begin());
    if (bucket->second.empty())
        m_byId.erase(bucket);
    m_items.erase(order);
}

TConnectionInfo* TConnectionInfos::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return std::next(m_items.begin(), index)->second.get();
}

TConnectionInfo* TConnectionInfos::FindByID(std::int32_t connectionId) const {
    const auto bucket = m_byId.find(connectionId);
    return bucket == m_byId.end() || bucket->second.empty() ? nullptr : bucket->second.begin()->second;
}

std::int32_t TConnectionInfos::FindByPlayFile(const TWavFile* file) const {
    if (file == nullptr) // no file is being played by "none"
        return 0;
    for (const auto& [order, r] : m_items)
        if (r->PlayFile == file)
            return r->ConnectionID;
    return 0;
}

} // namespace capi
