#pragma once
// The tables that keep the state of calls: the handler's connections with their outgoing B3 data blocks, and
// the component's call records. All of them are used on the main thread only. Usually they hold a handful of
// entries, but a line (or a box) can offer thousands of calls at once, so the lists keep their order of
// creation and are indexed as well: a look-up by ConnectionID, PLCI or NCCI costs the same however many calls
// there are, and adding or removing one grows only with the logarithm of their number.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace capi {

class TWavFile;

// How the component answers an incoming call.
enum TRespType : std::uint8_t { rAccept = 0, rReject = 1, rClear = 2 };

// Which reject value a rejected call gets.
enum TRejectCause : std::uint8_t { rjeNormalCallClear = 0, rjeIgnoreCall = 1 };

// One outgoing B3 data block with a private copy of its bytes.
struct TB3Data {
    std::uint16_t DataHandle = 0;
    std::uint16_t DataLength = 0;
    std::unique_ptr<std::uint8_t[]> Data; // DataLength bytes, owned by the block
    std::uint16_t Flags = 0;
    bool Sent = false;
};

// The outgoing B3 data blocks of one connection, in the order of Add.
class TB3DataQueue {
public:
    TB3DataQueue() = default;
    ~TB3DataQueue();
    TB3DataQueue(const TB3DataQueue&) = delete;
    TB3DataQueue& operator=(const TB3DataQueue&) = delete;

    int Count() const { return static_cast<int>(m_items.size()); }
    TB3Data* Items(int index) const;

    // Copies dataLength bytes from data into a new block with the next free handle and appends it.
    std::uint16_t Add(const void* data, std::uint16_t dataLength, std::uint16_t flags);
    // Frees the first block with this handle; nothing when none has it.
    void Remove(std::uint16_t dataHandle);
    void Clear();

private:
    std::vector<std::unique_ptr<TB3Data>> m_items;
};

class TConnection;
class TConnections;

// A connection's PLCI or NCCI. It reads like the number; assigning it keeps the index of the table the
// connection belongs to in step, so the table can find the connection by it.
class TConnectionAddress {
public:
    enum Kind { Plci, Ncci };
    TConnectionAddress(TConnection& connection, Kind kind) : m_connection(&connection), m_kind(kind) {}
    TConnectionAddress(const TConnectionAddress&) = delete;
    TConnectionAddress& operator=(const TConnectionAddress& other) {
        return *this = static_cast<std::uint32_t>(other);
    }
    TConnectionAddress& operator=(std::uint32_t value);
    operator std::uint32_t() const { return m_value; }

private:
    TConnection* m_connection;
    Kind m_kind;
    std::uint32_t m_value = 0;
};

// The states of a connection, in the order a call goes through them. The numbers are those the field has
// always held (they appear in debug output and in the tests), so they stay as they are.
enum TConnectionState : std::uint8_t {
    csGone = 0,           // after DISCONNECT_IND (removed at the same time); also the initial value
    csAlerting = 1,       // incoming call, alerting, not answered (CONNECT_IND)
    csConnected = 2,      // D channel connected (CONNECT_ACTIVE_IND)
    csB3Offered = 3,      // B3 connection offered (CONNECT_B3_IND)
    csB3Active = 4,       // B3 connection up (CONNECT_B3_ACTIVE_IND)
    csB3ClearingByUs = 5, // B3 clearing asked for by this side, confirmed (DISCONNECT_B3_CONF)
    csB3Cleared = 6,      // B3 connection cleared (DISCONNECT_B3_IND)
};

// One call as the handler sees it.
class TConnection {
public:
    TConnection() = default;
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    TConnectionAddress PLCI{*this, TConnectionAddress::Plci};
    std::int32_t ConnectionID = 0; // given by the table; never changed afterwards
    std::uint8_t Direction = 0;
    std::uint8_t DisconnectSide = 0; // 0 none yet, 1 this side asked, 2 the other side cleared B3
    std::uint8_t State = csGone;     // a TConnectionState
    std::uint32_t Controller = 0;
    TConnectionAddress NCCI{*this, TConnectionAddress::Ncci};
    TB3DataQueue Queue;

    // PLCI and the controller number in its low octet always go together.
    void SetPLCI(std::uint32_t value) {
        PLCI = value;
        Controller = value & 0xFF;
    }

private:
    friend class TConnections;
    friend class TConnectionAddress;
    TConnections* m_table = nullptr; // the table that owns this connection, if any
    std::uint64_t m_order = 0;       // place in the table's order of creation
};

// The handler's connections in the order of creation. Owns them.
class TConnections {
public:
    TConnections() = default;
    ~TConnections();
    TConnections(const TConnections&) = delete;
    TConnections& operator=(const TConnections&) = delete;

    // Appends a connection with the lowest ConnectionID of 1 or more that no connection holds.
    TConnection* NewConnection();
    // Frees the connection (with its queue) when it is in the list.
    void Remove(TConnection* connection);
    // The first connection, in the order of creation, with this PLCI, NCCI or ConnectionID (all bits
    // compared), or none.
    TConnection* FindByPLCI(std::uint32_t value) const;
    TConnection* FindByNCCI(std::uint32_t value) const;
    TConnection* FindByID(std::int32_t connectionId) const;

    int Count() const { return static_cast<int>(m_items.size()); }
    // The connection at index in the order of creation (walks the list: for tests and small tables).
    TConnection* Items(int index) const;

private:
    friend class TConnectionAddress;
    // Connections sharing one PLCI or NCCI, by their place in the order of creation.
    using Bucket = std::map<std::uint64_t, TConnection*>;
    using AddressIndex = std::unordered_map<std::uint32_t, Bucket>;

    void Reindex(TConnection& connection, TConnectionAddress::Kind kind, std::uint32_t from,
                 std::uint32_t to);
    static void Unindex(AddressIndex& index, std::uint32_t key, const TConnection& connection);
    static TConnection* First(const AddressIndex& index, std::uint32_t key);

    std::map<std::uint64_t, std::unique_ptr<TConnection>> m_items; // by place in the order of creation
    std::uint64_t m_nextOrder = 0;
    std::unordered_map<std::int32_t, TConnection*> m_byId;
    AddressIndex m_byPlci;
    AddressIndex m_byNcci;
    // ConnectionIDs in use are 1..m_highestId without m_freeIds.
    std::int32_t m_highestId = 0;
    std::set<std::int32_t> m_freeIds;
};

// One call as the component reports it to the application.
struct TConnectionInfo {
    std::int32_t Ticks = 0;
    TRespType Response = rReject;
    bool AwaitingResponse = true;
    std::int32_t ConnectionID = 0;
    std::string CallingPartyNumber;
    std::string CalledPartyNumber;
    std::uint32_t CipValue = 0;
    TWavFile* PlayFile = nullptr;   // not owned: the voice file handler owns open files
    TWavFile* RecordFile = nullptr; // not owned
    bool PlayDone = true;
    bool Recording = false;
};

// The component's call records in the order of Add. Owns them.
class TConnectionInfos {
public:
    TConnectionInfos() = default;
    ~TConnectionInfos();
    TConnectionInfos(const TConnectionInfos&) = delete;
    TConnectionInfos& operator=(const TConnectionInfos&) = delete;

    void Add(std::int32_t connectionId, const std::string& callingPartyNumber,
             const std::string& calledPartyNumber, std::uint32_t cipValue);
    void SetResponse(std::int32_t connectionId, TRespType response);
    // Frees the first record with that ConnectionID; nothing when there is none.
    void Remove(std::int32_t connectionId);
    int Count() const { return static_cast<int>(m_items.size()); }
    // The record at index, or none when index is out of range (walks the list: to visit every record use
    // ForEach).
    TConnectionInfo* Items(int index) const;
    // Calls visit for every record in the order of Add. visit must not add or remove records.
    template <class F> void ForEach(F&& visit) const {
        for (const auto& [order, record] : m_items)
            visit(*record);
    }
    // The first record, in the order of Add, with that ConnectionID, or none.
    TConnectionInfo* FindByID(std::int32_t connectionId) const;
    // The ConnectionID of the first record that plays file, 0 when none does.
    std::int32_t FindByPlayFile(const TWavFile* file) const;

private:
    std::map<std::uint64_t, std::unique_ptr<TConnectionInfo>> m_items; // by place in the order of Add
    std::uint64_t m_nextOrder = 0;
    // Records by ConnectionID (normally one each), by place in the order of Add.
    std::unordered_map<std::int32_t, std::map<std::uint64_t, TConnectionInfo*>> m_byId;
};

} // namespace capi
