#include "capi/CpHand.h"

#include "capi/CpConst.h"
#include "capi/CpDLL.h"
#include "capi/capimessagebox.h"

#include <algorithm>

namespace capi {

using namespace cmd;

namespace {

// Time the stop gives a thread that has been woken directly to leave its loop.
constexpr std::chrono::milliseconds WokenThreadGrace{250};

// A word of a received message, 0 when it did not arrive whole.
std::uint16_t WordAt(const TCapiMessage& msg, std::size_t offset) {
    const std::uint8_t* b = msg.Buffer();
    if (b == nullptr || msg.ReceivedSize() < offset + 2)
        return 0;
    return static_cast<std::uint16_t>(b[offset] | b[offset + 1] << 8);
}

std::unique_ptr<TCallingPartyNumber> EmptyCallingPartyNumber() {
    return std::make_unique<TCallingPartyNumber>(0x00, 0x80, std::string());
}

std::unique_ptr<TCallingPartySubAddress> EmptyCallingPartySubAddress() {
    return std::make_unique<TCallingPartySubAddress>(0x80, std::string());
}

} // namespace

// ---- TCapiCallBack ----

struct TCapiCallBack::Context {
    Context(std::uint32_t applId, std::shared_ptr<CapiBinding> b,
            std::shared_ptr<MainThreadPoster> mainThread,
            std::function<void(const std::uint8_t*, std::size_t, std::size_t)> h,
            std::function<void(std::uint32_t)> lost)
        : ApplID(applId), binding(std::move(b)), handOver(std::move(mainThread)), Handler(std::move(h)),
          linkLostHandler(std::move(lost)) {}

    const std::uint32_t ApplID;
    const std::shared_ptr<CapiBinding> binding;
    BlockingHandOver handOver;
    WakeSignal wake;
    std::atomic<bool> terminated{false};
    const std::function<void(const std::uint8_t*, std::size_t, std::size_t)> Handler;
    const std::function<void(std::uint32_t)> linkLostHandler;
    // Written by the pump thread before each hand-over, read by the main thread during it.
    std::uint8_t* MsgPtr = nullptr;
    std::size_t MsgAvailable = 0;
    std::size_t MsgReceived = 0;

    std::mutex endMutex;
    std::condition_variable endChanged;
    bool finished = false;
};

TCapiCallBack::TCapiCallBack(std::uint32_t applId, std::shared_ptr<CapiBinding> binding,
                             std::shared_ptr<MainThreadPoster> mainThread,
                             std::function<void(const std::uint8_t*, std::size_t, std::size_t)> handler,
                             std::function<void(std::uint32_t info)> linkLostHandler)
    : ApplID(applId), m_ctx(std::make_shared<Context>(applId, std::move(binding), std::move(mainThread),
                                                      std::move(handler), std::move(linkLostHandler))) {
    // Last: the thread sees a complete object.
    m_thread = std::thread([ctx = m_ctx] { Execute(ctx); });
}

TCapiCallBack::~TCapiCallBack() {
    if (!m_thread.joinable())
        return;
    // A stop that has woken the thread has already given it its time; waiting again would stretch the
    // stop past its bound.
    if (!Finished() && !m_woken) {
        Terminate();
        Wake();
        WaitForEnd(WokenThreadGrace);
    }
    if (Finished()) {
        m_thread.join();
    } else {
        // Blocked inside the library; it owns its context and ends whenever the library lets it go, without
        // touching the handler again (the hand-over is stopped).
        m_thread.detach();
    }
}

void TCapiCallBack::Terminate() {
    m_ctx->terminated.store(true);
    m_ctx->handOver.Stop();
}

void TCapiCallBack::Wake() {
    m_woken = true;
    m_ctx->wake.Signal();
}

bool TCapiCallBack::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_ctx->endMutex);
    return m_ctx->endChanged.wait_for(lock, timeout, [this] { return m_ctx->finished; });
}

bool TCapiCallBack::Finished() const {
    std::lock_guard lock(m_ctx->endMutex);
    return m_ctx->finished;
}

void TCapiCallBack::Execute(const std::shared_ptr<Context>& ctx) {
    int failures = 0;
    std::uint32_t lastResult = 0;
    while (!ctx->terminated.load()) {
        std::uint32_t r = ctx->binding->WaitForSignal(ctx->ApplID, ctx->wake);
        if (ctx->terminated.load())
            break;
        if (r == CapiWaitWoken)
            continue;
        if (r == 0) {
            std::uint8_t* msg = nullptr;
            std::size_t available = 0;
            std::size_t received = 0;
            r = ctx->binding->GetMessage(ctx->ApplID, &msg, &available, &received);
            if (r == 0) {
                failures = 0;
                ctx->MsgPtr = msg;
                ctx->MsgAvailable = available;
                ctx->MsgReceived = received;
                ctx->handOver.RunAndWait(
                    [ctx] { ctx->Handler(ctx->MsgPtr, ctx->MsgAvailable, ctx->MsgReceived); });
                continue;
            }
        }
        // A single failure (an empty queue) is retried at once. A failure that repeats means the library can
        // no longer reach its adapter or box: pause between tries instead of spinning, and after a few give
        // up and tell the main thread.
        lastResult = r;
        ++failures;
        if (failures >= LinkLostAfterFailures) {
            ctx->handOver.RunAndWait([ctx, lastResult] { ctx->linkLostHandler(lastResult); });
            break;
        }
        if (failures > 1) {
            const auto pause =
                std::min(std::chrono::milliseconds(20 << (failures - 2)), std::chrono::milliseconds(1000));
            if (ctx->wake.SleepFor(pause) && ctx->terminated.load())
                break;
        }
    }
    std::lock_guard lock(ctx->endMutex);
    ctx->finished = true;
    ctx->endChanged.notify_all();
}

// ---- TCapi ----

TCapi::TCapi(std::uint32_t maxLogicalConnection, std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen,
             std::shared_ptr<CapiBinding> binding, std::shared_ptr<MainThreadPoster> mainThread,
             const CapiLinkWatch& linkWatch)
    : m_binding(binding ? std::move(binding) : SystemCapiBinding()) {
    LastError = 0;
    Registered = false;
    // A CAPI that was not installed (a remote box out of reach) is asked again at every registration.
    if (m_binding->State() == CapiStateNotLoaded || m_binding->State() == CapiStateNotInstalled)
        m_binding->Load();
    const int state = m_binding->State();
    if (state != CapiStateInstalled) {
        LastError = static_cast<std::uint32_t>(state) + 100;
        return;
    }
    std::uint32_t applId = 0;
    m_binding->LimitRegistration(linkWatch.RegisterTimeout);
    const std::uint32_t r = m_binding->Register(CapiMessageBufferSize(maxLogicalConnection),
                                                maxLogicalConnection, maxBDataBlocks, maxBDataLen, &applId);
    if (r != 0) {
        LastError = r + 200;
        return;
    }
    ApplID = applId;
    Registered = true;
    m_binding->WatchLink(ApplID, linkWatch); // before the pump thread reads the link
    PumpThread = std::make_unique<TCapiCallBack>(
        ApplID, m_binding, std::move(mainThread),
        [this](const std::uint8_t* msgPtr, std::size_t available, std::size_t received) {
            RunDelivery([&] { DeliverMessage(msgPtr, available, received); });
        },
        [this](std::uint32_t info) { RunDelivery([&] { HandleLinkLost(info); }); });
}

TCapi::~TCapi() {
    if (Registered) {
        StopPumpThread();
        const std::uint32_t r = m_binding->Release(ApplID);
        if (r != 0) {
            std::string text = "Anwendung konnt nicht ordnungsgem\xE4\xDF abgemeldet werden.";
            const std::string info = CapiInfoText(static_cast<std::int32_t>(r));
            if (!info.empty())
                text += " (" + info + ")";
            ShowCapiMessageBox(CapiBoxIcon::Information, text);
        }
    }
    // Connections still up are not cleared one by one: the release ends them.
}

void TCapi::StopPumpThread() {
    if (!PumpThread)
        return;
    // The whole stop, wake-up and direct wake included, stays within StopTimeout.
    const auto deadline = std::chrono::steady_clock::now() + StopTimeout;
    PumpThread->Terminate();
    // The confirmation of this LISTEN_REQ ends the thread's wait; the mask is the full one so that the
    // monitor keeps listening if the release should not go through.
    const bool put = PutMessage(std::make_unique<TListenReq>(
        1, 0x00000002, 0x1FFF03FE, 0, EmptyCallingPartyNumber(), EmptyCallingPartySubAddress()));
    bool ended = PumpThread->Finished();
    // A stuck link cannot bring the confirmation.
    if (!ended && put && !m_linkLost && !LinkStalled())
        ended = PumpThread->WaitForEnd(StopTimeout > WokenThreadGrace ? StopTimeout - WokenThreadGrace
                                                                      : std::chrono::milliseconds(0));
    if (!ended) {
        // No confirmation can come (or none came): end the wait directly.
        PumpThread->Wake();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        PumpThread->WaitForEnd(std::clamp(left, std::chrono::milliseconds(0), WokenThreadGrace));
    }
    PumpThread.reset();
}

void TCapi::Dispose(std::unique_ptr<TCapi> capi) {
    if (!capi)
        return;
    capi->OnMessage = nullptr;
    capi->OnDataSent = nullptr;
    capi->OnLinkLost = nullptr;
    capi->OnMessageDropped = nullptr;
    capi->OnCallIgnored = nullptr;
    if (capi->InDelivery()) {
        capi->m_disposeAfterDelivery = true;
        capi.release(); // freed by RunDelivery when the delivery returns
        return;
    }
    capi.reset();
}

template <class F> void TCapi::RunDelivery(F&& work) {
    ++m_deliveryDepth;
    work();
    --m_deliveryDepth;
    if (m_deliveryDepth == 0 && m_disposeAfterDelivery)
        delete this;
}

bool TCapi::PutMessage(std::unique_ptr<TCapiMessage> msg) {
    if (!msg)
        return false;
    msg->Header.ApplID = static_cast<std::uint16_t>(ApplID & 0xFFFF);
    msg->Header.MessageNumber = 0;
    const std::uint32_t r = m_binding->PutMessage(ApplID, msg->GetBytes());
    LastError = r + 200;
    FreeCapiMessage(msg);
    return r == 0;
}

void TCapi::Hangup(TConnection* connection) {
    LastError = 0;
    if (connection == nullptr)
        return;
    switch (connection->State) {
    case csAlerting:
    case csConnected:
    case csB3Offered:
    case csB3ClearingByUs:
    case csB3Cleared:
        connection->DisconnectSide = 1;
        PutMessage(std::make_unique<TDisconnectReq>(connection->PLCI, TStruct::CreateEmpty()));
        break;
    case csB3Active:
        connection->DisconnectSide = 1;
        PutMessage(std::make_unique<TDisconnectB3Req>(connection->NCCI, TStruct::CreateEmpty()));
        break;
    default:
        break;
    }
}

bool TCapi::QueueData(TConnection* connection, const void* data, std::uint16_t dataLength,
                      std::uint16_t flags) {
    if (connection == nullptr)
        return false;
    connection->Queue.Add(data, dataLength, flags);
    return true;
}

bool TCapi::SendQueued(TConnection* connection) {
    if (connection == nullptr)
        return false;
    for (int i = 0; i < connection->Queue.Count(); ++i) {
        TB3Data* block = connection->Queue.Items(i);
        if (block->Sent)
            continue;
        if (!PutMessage(std::make_unique<TDataB3Req>(connection->NCCI, block->Data.get(), block->DataLength,
                                                     block->DataHandle, block->Flags)))
            return false;
        block->Sent = true;
        if (OnDataSent)
            OnDataSent();
    }
    return true;
}

std::string TCapi::GetErrorText() const {
    if (LastError == 0)
        return m_binding->StateText(0);
    if (LastError < 200)
        return m_binding->StateText(static_cast<int>(LastError) - 100);
    return CapiInfoText(static_cast<std::int32_t>(LastError - 200));
}

void TCapi::DeliverMessage(const std::uint8_t* msgPtr, std::size_t available, std::size_t received) {
    received = std::min(received, available);
    if (msgPtr == nullptr || received < TCapiMessageHeader::GetSize())
        return;
    // The Length field comes from the other side of the link. A message longer than the library's buffer
    // cannot have arrived whole; decoding it would read (and pass on) whatever memory follows.
    const std::uint16_t length = static_cast<std::uint16_t>(msgPtr[0] | msgPtr[1] << 8);
    if (length > available) {
        if (OnMessageDropped)
            OnMessageDropped(static_cast<std::uint16_t>(msgPtr[4] << 8 | msgPtr[5]), length, available);
        return;
    }
    // The library reuses its buffers: octets the Length claims beyond those that came with this message are
    // an earlier message's, so the decoder reads them as absent.
    std::unique_ptr<TCapiMessage> msg = CreateCapiMessage(
        msgPtr,
        std::min<std::size_t>(std::max<std::size_t>(length, TCapiMessageHeader::GetSize()), received));
    switch (msg->Header.Subcommand) {
    case CapiConf:
        HandleConfirmation(msg);
        break;
    case CapiInd:
        HandleIndication(msg);
        break;
    default:
        FreeCapiMessage(msg);
        break;
    }
}

void TCapi::CallOnMessage(TConnection* connection, TCapiMessage& msg, bool& autoResponse) {
    if (OnMessage)
        OnMessage(connection, msg, autoResponse);
}

void TCapi::HandleIndication(std::unique_ptr<TCapiMessage>& msg) {
    bool autoResponse = true;
    switch (msg->Header.GetCommand()) {
    case CONNECT_IND: {
        auto* ind = dynamic_cast<TConnectInd*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        if (static_cast<std::size_t>(Connections.Count()) >= MaxConnections) {
            // No room: this application takes no part in the call. The answer frees the controller's PLCI
            // at once; left unanswered, the call would hold it until it ends.
            PutMessage(std::make_unique<TConnectResp>(ind->PLCI, 1, CreateEmpty<TBProtocol>(),
                                                      TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                                                      TStruct::CreateEmpty(), TStruct::CreateEmpty()));
            const bool first = !m_ignoringCalls;
            m_ignoringCalls = true;
            if (OnCallIgnored)
                OnCallIgnored(MaxConnections, first);
            break;
        }
        m_ignoringCalls = false;
        TConnection* c = Connections.NewConnection();
        c->Direction = 2;
        c->DisconnectSide = 0;
        c->State = csAlerting;
        c->SetPLCI(ind->PLCI);
        PutMessage(std::make_unique<TAlertReq>(c->PLCI, TStruct::CreateEmpty()));
        CallOnMessage(c, *msg, autoResponse);
        // The owner answers with CONNECT_RESP.
        break;
    }
    case CONNECT_ACTIVE_IND: {
        auto* ind = dynamic_cast<TConnectActiveInd*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByPLCI(ind->PLCI);
        if (c)
            c->State = csConnected;
        CallOnMessage(c, *msg, autoResponse);
        PutMessage(std::make_unique<TConnectActiveResp>(c ? c->PLCI : ind->PLCI));
        break;
    }
    case DISCONNECT_IND: {
        auto* ind = dynamic_cast<TDisconnectInd*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        const std::uint32_t plci = ind->PLCI;
        TConnection* c = Connections.FindByPLCI(plci);
        CallOnMessage(c, *msg, autoResponse);
        if (c) {
            c->State = csGone;
            Connections.Remove(c);
        }
        PutMessage(std::make_unique<TDisconnectResp>(plci));
        break;
    }
    case INFO_IND: {
        auto* ind = dynamic_cast<TInfoInd*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByPLCI(ind->PLCI);
        CallOnMessage(c, *msg, autoResponse);
        PutMessage(std::make_unique<TInfoResp>(ind->PLCI));
        break;
    }
    case FACILITY_IND: {
        auto* ind = dynamic_cast<TFacilityInd*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByPLCI(ind->Address);
        PutMessage(
            std::make_unique<TFacilityResp>(ind->Address, ind->FacilitySelector, TStruct::CreateEmpty()));
        CallOnMessage(c, *msg, autoResponse);
        break;
    }
    case CONNECT_B3_IND: {
        auto* ind = dynamic_cast<TConnectB3Ind*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByPLCI(ind->NCCI & 0xFFFF);
        if (c) {
            c->State = csB3Offered;
            c->NCCI = ind->NCCI;
        }
        CallOnMessage(c, *msg, autoResponse);
        if (autoResponse)
            PutMessage(std::make_unique<TConnectB3Resp>(c ? c->NCCI : ind->NCCI, 0, TStruct::CreateEmpty()));
        break;
    }
    case CONNECT_B3_ACTIVE_IND: {
        auto* ind = dynamic_cast<TConnectB3ActiveInd*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByNCCI(ind->NCCI);
        if (c)
            c->State = csB3Active;
        CallOnMessage(c, *msg, autoResponse);
        if (autoResponse)
            PutMessage(std::make_unique<TConnectB3ActiveResp>(c ? c->NCCI : ind->NCCI));
        break;
    }
    case DISCONNECT_B3_IND: {
        auto* ind = dynamic_cast<TDisconnectB3Ind*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByNCCI(ind->NCCI);
        if (c) {
            c->State = csB3Cleared;
            if (c->DisconnectSide == 0)
                c->DisconnectSide = 2;
        }
        CallOnMessage(c, *msg, autoResponse);
        PutMessage(std::make_unique<TDisconnectB3Resp>(c ? c->NCCI : ind->NCCI));
        if (autoResponse && c && c->DisconnectSide == 1)
            PutMessage(std::make_unique<TDisconnectReq>(c->PLCI, TStruct::CreateEmpty()));
        break;
    }
    case DATA_B3_IND: {
        auto* ind = dynamic_cast<TDataB3Ind*>(msg.get());
        if (ind == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByNCCI(ind->NCCI);
        CallOnMessage(c, *msg, autoResponse);
        if (autoResponse)
            PutMessage(std::make_unique<TDataB3Resp>(c ? c->NCCI : ind->NCCI, ind->DataHandle));
        break;
    }
    default:
        break;
    }
    FreeCapiMessage(msg);
}

void TCapi::HandleConfirmation(std::unique_ptr<TCapiMessage>& msg) {
    bool autoResponse = true;
    const std::uint16_t command = msg->Header.GetCommand();
    // The info word follows the first dword, except in DATA_B3_CONF where the data handle comes first.
    const std::uint16_t info = WordAt(*msg, command == DATA_B3_CONF ? 14 : 12);
    LastError = static_cast<std::uint32_t>(info) + 200;
    switch (command) {
    case ALERT_CONF:
    case DISCONNECT_CONF: {
        auto* conf = dynamic_cast<TDisconnectConf*>(msg.get());
        if (conf == nullptr)
            break; // too short to hold its parameters
        CallOnMessage(Connections.FindByPLCI(conf->PLCI), *msg, autoResponse);
        break;
    }
    case LISTEN_CONF:
        CallOnMessage(nullptr, *msg, autoResponse);
        break;
    case DISCONNECT_B3_CONF: {
        auto* conf = dynamic_cast<TDisconnectB3Conf*>(msg.get());
        if (conf == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByNCCI(conf->NCCI);
        if (c)
            c->State = csB3ClearingByUs;
        CallOnMessage(c, *msg, autoResponse);
        break;
    }
    case DATA_B3_CONF: {
        auto* conf = dynamic_cast<TDataB3Conf*>(msg.get());
        if (conf == nullptr)
            break; // too short to hold its parameters
        TConnection* c = Connections.FindByNCCI(conf->NCCI);
        CallOnMessage(c, *msg, autoResponse);
        if (autoResponse && c)
            c->Queue.Remove(conf->DataHandle);
        break;
    }
    default:
        break;
    }
    FreeCapiMessage(msg);
}

void TCapi::HandleLinkLost(std::uint32_t info) {
    m_linkLost = true;
    LastError = info + 200;
    if (OnLinkLost)
        OnLinkLost(info);
}

} // namespace capi
