#pragma once
// One application registered with the CAPI library. It registers on construction and releases on
// destruction, keeps the connection table in step with the messages, sends the standard follow-up response to
// each indication and hands every message to its owner through OnMessage. A pump thread waits for the
// library's messages and hands each one to the main thread, waiting until the main thread is done with it;
// everything else (decoding, the table, every put, every callback) runs on the main thread.
#include "capi/CapiSeams.h"
#include "capi/CpConnec.h"
#include "capi/CpMsg.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace capi {

// The message pump thread: waits for a message, fetches it and runs the handler on the main thread, until its
// terminate flag is set. It starts when its construction is complete.
class TCapiCallBack {
public:
    // Consecutive failed waits or fetches after which the link to the CAPI library counts as lost. The first
    // failure is retried at once, the following ones after a growing pause.
    static constexpr int LinkLostAfterFailures = 5;

    TCapiCallBack(
        std::uint32_t applId, std::shared_ptr<CapiBinding> binding,
        std::shared_ptr<MainThreadPoster> mainThread,
        std::function<void(const std::uint8_t* msgPtr, std::size_t available, std::size_t received)> handler,
        std::function<void(std::uint32_t info)> linkLostHandler);
    // Ends the thread if it still runs (wake-up, short wait); a thread stuck inside the library is left to
    // end on its own.
    ~TCapiCallBack();
    TCapiCallBack(const TCapiCallBack&) = delete;
    TCapiCallBack& operator=(const TCapiCallBack&) = delete;

    // Sets the terminate flag and drops a delivery that waits for the main thread (main thread).
    void Terminate();
    // Ends a wait for a message at once.
    void Wake();
    // Waits until the thread has left its loop; true when it has.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    bool Finished() const;

    const std::uint32_t ApplID;

private:
    struct Context;
    static void Execute(const std::shared_ptr<Context>& ctx);

    std::shared_ptr<Context> m_ctx;
    std::thread m_thread;
    bool m_woken = false; // main thread only
};

class TCapi {
public:
    using TMessageEvent = std::function<void(TConnection* connection, TCapiMessage& msg, bool& autoResponse)>;

    // Registers with the library (loading it first when it is not loaded yet) and starts the pump thread.
    // Failure leaves Registered false and LastError set (100 + library state, or 200 + register result).
    // The link to the library is watched as `linkWatch` says.
    TCapi(std::uint32_t maxLogicalConnection, std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen,
          std::shared_ptr<CapiBinding> binding, std::shared_ptr<MainThreadPoster> mainThread,
          const CapiLinkWatch& linkWatch = CapiLinkWatch{});
    // Stops the pump thread (terminate flag, a LISTEN_REQ whose confirmation ends its wait, a bounded wait),
    // releases the application and frees the connections.
    ~TCapi();
    TCapi(const TCapi&) = delete;
    TCapi& operator=(const TCapi&) = delete;

    // Frees a handler. When that happens from inside one of its own deliveries (an event handler that ends
    // the monitor), the handler is stopped and freed as soon as that delivery has returned.
    static void Dispose(std::unique_ptr<TCapi> capi);

    std::uint32_t ApplID = 0;
    std::unique_ptr<TCapiCallBack> PumpThread;
    TConnections Connections;
    bool Registered = false;
    // 0 no error; 100 + library state; 200 + info of the last registration, put or confirmation.
    std::uint32_t LastError = 0;
    TMessageEvent OnMessage;
    std::function<void()> OnDataSent;
    // The pump thread could no longer wait for or fetch messages and has ended; info is the library's last
    // answer (LastError is 200 + info). Runs on the main thread. A new handler is needed to go on.
    std::function<void(std::uint32_t info)> OnLinkLost;
    // A message (its command word given) was dropped because its Length exceeds limit, the size of the
    // library's buffer that held it.
    std::function<void(std::uint16_t command, std::uint16_t length, std::size_t limit)> OnMessageDropped;
    // A call was ignored because the table is full (MaxConnections, given as bound). first: the first call
    // ignored since the last one that found room.
    std::function<void(std::size_t bound, bool first)> OnCallIgnored;

    // Calls (connections) the handler keeps at most. A call beyond it gets no connection and no event; it
    // is answered with CONNECT_RESP Reject 1 (ignore) at once, as the monitor answers every call it
    // announces, so the line and the other terminals carry on as usual.
    static constexpr std::size_t DefaultMaxConnections = 4096;
    std::size_t MaxConnections = DefaultMaxConnections;

    // Sends one message (ApplID filled in, message number 0) and frees it. True when the library took it.
    bool PutMessage(std::unique_ptr<TCapiMessage> msg);
    // Starts clearing the connection according to its state; it stays in the table until its DISCONNECT_IND.
    void Hangup(TConnection* connection);
    // Appends a copy of the bytes to the connection's send queue.
    bool QueueData(TConnection* connection, const void* data, std::uint16_t dataLength, std::uint16_t flags);
    // Puts a DATA_B3_REQ for every block not sent yet; false (and stop) at the first refused put.
    bool SendQueued(TConnection* connection);
    std::string GetErrorText() const;

    // Main thread: builds the message from the bytes at msgPtr and dispatches it. available is the size of
    // the library's buffer at msgPtr, received how many of its octets came with this message. A message
    // whose Length reaches beyond the buffer is dropped (OnMessageDropped) without reading past it; octets
    // that its Length claims beyond those received read as absent (zeros, empty structs).
    void DeliverMessage(const std::uint8_t* msgPtr, std::size_t available, std::size_t received);

    bool LinkLost() const { return m_linkLost; }
    // The link is stuck (see CapiBinding::LinkStalled): nothing more will arrive, not even a confirmation.
    bool LinkStalled() const { return Registered && m_binding->LinkStalled(ApplID); }
    bool InDelivery() const { return m_deliveryDepth > 0; }

    // How long the stop waits for the pump thread to end after its wake-up LISTEN_REQ.
    std::chrono::milliseconds StopTimeout{4000};

private:
    void HandleIndication(std::unique_ptr<TCapiMessage>& msg);
    void HandleConfirmation(std::unique_ptr<TCapiMessage>& msg);
    void CallOnMessage(TConnection* connection, TCapiMessage& msg, bool& autoResponse);
    void HandleLinkLost(std::uint32_t info);
    template <class F> void RunDelivery(F&& work);
    void StopPumpThread();

    std::shared_ptr<CapiBinding> m_binding;
    int m_deliveryDepth = 0;
    bool m_disposeAfterDelivery = false;
    bool m_linkLost = false;
    bool m_ignoringCalls = false;
};

} // namespace capi
