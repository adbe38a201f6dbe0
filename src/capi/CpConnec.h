#pragma once
// The small tables that keep the state of calls: the handler's connections with their outgoing B3 data
// blocks, and the component's call records. All of them are used on the main thread only and hold a handful
// of entries (one per ringing or connected call), so they are plain lists searched front to back.
#include <cstdint>
#include <memory>
#include <string>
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

// One call as the handler sees it.
class TConnection {
public:
    std::uint32_t PLCI = 0;
    std::int32_t ConnectionID = 0;
    std::uint8_t Direction = 0;
    std::uint8_t DisconnectSide = 0; // 0 none yet, 1 this side asked, 2 the other side cleared B3
    std::uint8_t State = 0;          // 0..6, see the handler
    std::uint32_t Controller = 0;
    std::uint32_t NCCI = 0;
    TB3DataQueue Queue;

    // PLCI and the controller number in its low octet always go together.
    void SetPLCI(std::uint32_t value) {
        PLCI = value;
        Controller = value & 0xFF;
    }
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
    TConnection* FindByPLCI(std::uint32_t value) const;
    TConnection* FindByNCCI(std::uint32_t value) const;
    TConnection* FindByID(std::int32_t connectionId) const;

    int Count() const { return static_cast<int>(m_items.size()); }
    TConnection* Items(int index) const;

private:
    std::vector<std::unique_ptr<TConnection>> m_items;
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
    void Remove(std::int32_t connectionId);
    int Count() const { return static_cast<int>(m_items.size()); }
    // The record at index, or none when index is out of range.
    TConnectionInfo* Items(int index) const;
    TConnectionInfo* FindByID(std::int32_t connectionId) const;
    // The ConnectionID of the first record that plays file, 0 when none does.
    std::int32_t FindByPlayFile(const TWavFile* file) const;

private:
    std::vector<std::unique_ptr<TConnectionInfo>> m_items;
};

} // namespace capi
