#include "capi/CapiISDN.h"

#include "capi/CpConst.h"
#include "capi/Pcmtab.h"
#include "capi/capimessagebox.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace capi {

using namespace cmd;

namespace {

constexpr int ResponseTimerInterval = 1000;
constexpr int SampleBufferSize = 2048; // octets of 16-bit samples per B3 block
constexpr int BlockSize = 1024;        // octets (A-law samples) per B3 block

} // namespace

TCAPIISDN::TCAPIISDN(CapiSeams seams)
    : m_seams(std::move(seams)), m_wavFiles(std::make_unique<TWavFiles>()),
      m_connectionInfos(std::make_unique<TConnectionInfos>()) {
    // Without a way onto the main thread no message could ever be handled: a wiring mistake, not a CAPI
    // error.
    if (!m_seams.MainThread)
        throw std::invalid_argument("TCAPIISDN needs CapiSeams::MainThread");
    if (!m_seams.Binding)
        m_seams.Binding = SystemCapiBinding();
    m_wavFiles->OnEnd = [this](TWavFile* file) { PlaybackEnded(file); };
}

TCAPIISDN::~TCAPIISDN() {
    m_wavFiles.reset();
    TCapi::Dispose(std::move(m_capi));
    m_responseTimer.reset();
    m_connectionInfos.reset();
}

void TCAPIISDN::FreeCapi() {
    if (!m_capi)
        return;
    TCapi::Dispose(std::move(m_capi));
    DropCallRecords();
    // No more calls can come on this registration: a flood it was part of is over.
    TellCallsLost();
}

void TCAPIISDN::DropCallRecords() {
    // The calls of a registration end with it, and no DISCONNECT_IND will come for them. The next
    // registration numbers its calls from 1 again: a record left behind would be taken for a new call's and
    // answer it early, or twice.
    while (m_connectionInfos->Count() > 0) {
        const std::int32_t id = m_connectionInfos->Items(0)->ConnectionID;
        StopRecording(id);
        StopPlayback(id);
        m_connectionInfos->Remove(id);
    }
    m_responseTimer.reset();
}

// ---- registration and listening ----

bool TCAPIISDN::RegisterCapi() {
    m_error = 0;
    FreeCapi();
    m_capi = std::make_unique<TCapi>(MaxLogicalConnection, MaxBDataBlocks, MaxBDataLen, m_seams.Binding,
                                     m_seams.MainThread, LinkWatch);
    UpdateError();
    if (m_error != 0) {
        if (DebugLevel > 0)
            DoCapiInfo("??" + m_errorString);
        FreeCapi();
        return false;
    }
    if (DebugLevel > 2)
        DoCapiInfo("??" + m_errorString);
    m_capi->OnMessage = [this](TConnection* c, TCapiMessage& msg, bool& autoResponse) {
        HandleCapiMessage(c, msg, autoResponse);
    };
    m_capi->OnDataSent = [this] { DataSent(); };
    m_capi->OnLinkLost = [this](std::uint32_t) { CapiLost(); };
    m_capi->OnCallIgnored = [this](std::size_t bound, bool first) {
        if (first && DebugLevel > 0)
            DoCapiInfo("?? " + std::to_string(bound) + " calls at once: further calls are ignored");
        CallLost(TCallLoss::TableFull, bound);
    };
    m_capi->OnMessageDropped = [this](std::uint16_t command, std::uint16_t length, std::size_t limit) {
        if (DebugLevel > 0)
            DoCapiInfo("?? Message dropped, Length " + std::to_string(length) + " exceeds " +
                       std::to_string(limit));
        if (command == CONNECT_IND)
            CallLost(TCallLoss::TooLong, limit);
    };
    return true;
}

bool TCAPIISDN::Listen(std::uint32_t Controller, std::uint32_t CIPMask) {
    // A handler whose link has gone cannot listen again, and one whose link is stuck would take the request
    // and never answer it: start over with a new registration.
    if (m_capi && (m_capi->LinkLost() || m_capi->LinkStalled()))
        FreeCapi();
    if (!m_capi && !RegisterCapi())
        return false;
    const bool put = m_capi->PutMessage(std::make_unique<TListenReq>(
        Controller, 0x0000007F, CIPMask, 0, std::make_unique<TCallingPartyNumber>(0x00, 0x80, std::string()),
        std::make_unique<TCallingPartySubAddress>(0x80, std::string())));
    UpdateError();
    if (put) {
        if (DebugLevel > 2)
            DoCapiInfo("ListenReq " + m_errorString);
        return true;
    }
    if (DebugLevel > 0)
        DoCapiInfo("?? " + m_errorString);
    FreeCapi();
    return false;
}

void TCAPIISDN::CapiLost() {
    UpdateError();
    if (DebugLevel > 0)
        DoCapiInfo("?? " + m_errorString);
    // Runs inside a delivery of the handler: it is freed as soon as that has returned.
    FreeCapi();
    if (OnCapiLost)
        OnCapiLost();
}

// ---- calls lost ----

void TCAPIISDN::CallLost(TCallLoss why, std::size_t limit) {
    Losses& losses = m_losses[static_cast<int>(why)];
    ++losses.count;
    losses.limit = limit;
    // Without a timer no quiet time can be waited for: each loss is told at once.
    if (!m_seams.Timers) {
        TellCallsLost();
        return;
    }
    if (!m_lossTimer)
        m_lossTimer = m_seams.Timers->CreateTimer(CallLossQuietTimeMs);
    // Every loss starts the quiet time afresh, so a flood is told once, when it is over.
    m_lossTimer->Start([this] { TellCallsLost(); });
}

void TCAPIISDN::TellCallsLost() {
    if (m_lossTimer)
        m_lossTimer->Stop();
    for (TCallLoss why : {TCallLoss::TooLong, TCallLoss::TableFull}) {
        const Losses losses = m_losses[static_cast<int>(why)];
        m_losses[static_cast<int>(why)] = Losses{};
        if (losses.count > 0 && OnCallsLost)
            OnCallsLost(losses.count, why, losses.limit);
    }
}

// ---- the response ----

void TCAPIISDN::AttachTimer() {
    if (m_responseTimer)
        m_responseTimer->Start([this] { ResponseTimerTick(); });
}

void TCAPIISDN::DetachTimer() {
    if (m_responseTimer)
        m_responseTimer->Stop();
}

void TCAPIISDN::Respond(std::int32_t ConnectionID, TRespType Response, TRejectCause RejectCause) {
    DetachTimer();
    TConnectionInfo* record = m_connectionInfos->FindByID(ConnectionID);
    if (record)
        record->AwaitingResponse = false;
    if (!m_capi)
        return;
    TConnection* connection = m_capi->Connections.FindByID(ConnectionID);
    if (connection == nullptr || connection->State != csAlerting)
        return;
    if (record)
        record->Response = Response;

    std::uint16_t reject = 0;
    std::unique_ptr<TBProtocol> bProtocol;
    if (Response == rAccept || Response == rClear) {
        // Speech: A-law on B1 (64 kbit/s with byte framing), transparent B2 and B3.
        bProtocol = std::make_unique<TBProtocol>(1, 1, 0, TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                                                 TStruct::CreateEmpty());
    } else {
        reject = RejectCause == rjeNormalCallClear ? 2 : 1;
        bProtocol = CreateEmpty<TBProtocol>();
    }
    m_capi->PutMessage(std::make_unique<TConnectResp>(connection->PLCI, reject, std::move(bProtocol),
                                                      TStruct::CreateEmpty(), TStruct::CreateEmpty(),
                                                      TStruct::CreateEmpty(), TStruct::CreateEmpty()));
    AttachTimer();
}

void TCAPIISDN::ResponseTimerTick() {
    // Respond neither adds nor removes records.
    m_connectionInfos->ForEach([this](TConnectionInfo& record) {
        if (!record.AwaitingResponse)
            return;
        if (record.Ticks > DefaultResponseTimeOut)
            Respond(record.ConnectionID, DefaultResponse, DefaultRejectCause);
        else
            ++record.Ticks;
    });
}

// ---- messages ----

void TCAPIISDN::HandleCapiMessage(TConnection* Connection, TCapiMessage& Msg, bool& AutoResponse) {
    UpdateError();
    const std::uint16_t command = Msg.Header.GetCommand();
    const std::string name = CapiCommandName(command);
    if (command != DATA_B3_IND && command != DATA_B3_CONF) {
        if (DebugLevel > 1)
            DoCapiInfo(name + " (" + std::to_string(command) + ")");
    } else if (DebugLevel > 5) {
        DoCapiInfo(name);
    }
    if (DebugLevel > 4)
        DumpMessage(Msg);

    switch (command) {
    case CONNECT_IND:
        if (auto* ind = dynamic_cast<TConnectInd*>(&Msg); ind && Connection)
            IncomingCall(Connection, *ind);
        break;
    case DISCONNECT_IND:
        if (Connection)
            CallEnded(Connection);
        break;
    case CONNECT_B3_IND:
        if (DefaultResponse == rClear && Connection && m_capi) {
            AutoResponse = false;
            m_capi->PutMessage(std::make_unique<TConnectB3Resp>(Connection->NCCI, 2, TStruct::CreateEmpty()));
            m_capi->Hangup(Connection);
        }
        break;
    case CONNECT_B3_ACTIVE_IND:
        if (Connection && OnConnect)
            OnConnect(Connection->ConnectionID);
        break;
    case DATA_B3_IND:
        if (auto* ind = dynamic_cast<TDataB3Ind*>(&Msg); ind && Connection) {
            FeedPlayback(Connection);
            RecordData(Connection, ind->Data, ind->DataLength);
        }
        break;
    case FACILITY_IND:
        if (auto* ind = dynamic_cast<TFacilityInd*>(&Msg))
            DtmfDigits(Connection, *ind);
        break;
    case LISTEN_CONF:
        if (auto* conf = dynamic_cast<TListenConf*>(&Msg); conf && OnListenConf)
            OnListenConf(conf->Controller, conf->Info);
        break;
    default:
        break;
    }
}

void TCAPIISDN::IncomingCall(TConnection* connection, TConnectInd& msg) {
    const std::int32_t id = connection->ConnectionID;
    const std::string calling = msg.CallingPartyNumber ? msg.CallingPartyNumber->Number : std::string();
    const std::string called = msg.CalledPartyNumber ? msg.CalledPartyNumber->Address : std::string();
    if (OnIncomingCall)
        OnIncomingCall(id, calling, called, msg.CipValue, CipValueText(msg.CipValue));
    DetachTimer();
    m_connectionInfos->Add(id, calling, called, msg.CipValue);
    if (DefaultResponseTimeOut > 0) {
        if (DebugLevel > 2)
            DoCapiInfo(">> Timer " + std::to_string(id) + " started");
        if (!m_responseTimer && m_seams.Timers)
            m_responseTimer = m_seams.Timers->CreateTimer(ResponseTimerInterval);
    } else {
        if (DebugLevel > 2)
            DoCapiInfo(">> Default Response");
        Respond(id, DefaultResponse, DefaultRejectCause);
    }
    AttachTimer();
}

void TCAPIISDN::CallEnded(TConnection* connection) {
    const std::int32_t id = connection->ConnectionID;
    if (OnDisconnect)
        OnDisconnect(id);
    StopRecording(id);
    StopPlayback(id);
    m_connectionInfos->Remove(id);
    if (m_connectionInfos->Count() == 0)
        m_responseTimer.reset();
}

void TCAPIISDN::DtmfDigits(TConnection* connection, TFacilityInd& msg) {
    if (msg.FacilitySelector != 1 || !msg.FacilityParameters)
        return;
    const std::string digits = StructToString(*msg.FacilityParameters);
    if (DebugLevel > 2)
        DoCapiInfo(">> DTMF Digits:" + digits);
    if (!onDTMF)
        return;
    if (DebugLevel > 2)
        DoCapiInfo("?? DTMF Digits.Count = " + std::to_string(digits.size()));
    if (connection == nullptr)
        return;
    const std::int32_t id = connection->ConnectionID;
    for (char c : digits)
        if (onDTMF)
            onDTMF(id, c);
}

void TCAPIISDN::DataSent() {
    if (DebugLevel > 5)
        DoCapiInfo("DATA_B3_REQ");
}

void TCAPIISDN::UpdateError() {
    if (!m_capi)
        return;
    m_error = m_capi->LastError;
    m_errorString = m_capi->GetErrorText();
}

void TCAPIISDN::DoCapiInfo(const std::string& Text) {
    if (onCapiInfo)
        onCapiInfo(*this, Text);
}

void TCAPIISDN::DumpMessage(TCapiMessage& Msg) {
    const std::uint16_t length = Msg.Header.Length;
    DoCapiInfo("Message Length: " + std::to_string(length));
    const std::uint8_t* bytes = Msg.GetBytes();
    const std::size_t available = bytes ? std::min<std::size_t>(length, Msg.BufferSize()) : 0;
    std::string line;
    char hex[4];
    for (std::size_t i = 0; i < available; ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        line += hex;
        if ((i + 1) % 10 == 0) {
            DoCapiInfo(line);
            line.clear();
        }
    }
    DoCapiInfo(line);
}

std::string TCAPIISDN::StructToString(const TStruct& s) {
    const std::uint8_t* content = s.GetContent();
    if (content == nullptr || s.GetLength() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(content), s.GetLength());
}

// ---- voice ----

void TCAPIISDN::FeedPlayback(TConnection* Connection) {
    TConnectionInfo* record = Connection ? m_connectionInfos->FindByID(Connection->ConnectionID) : nullptr;
    if (record == nullptr) {
        ShowCapiMessageBox(CapiBoxIcon::Information, "CI NA");
        return;
    }
    if (!m_capi)
        return;
    while (Connection->Queue.Count() < static_cast<int>(MaxBDataBlocks) && !record->PlayDone) {
        auto samples = std::make_unique<std::int16_t[]>(SampleBufferSize / 2);
        auto block =
            std::make_unique<std::uint8_t[]>(BlockSize); // zeros: a short read leaves silence-free 0x00
        std::int32_t n = SampleBufferSize;
        m_wavFiles->ReadSamples(record->PlayFile, samples.get(), n);
        LinearToALaw(samples.get(), block.get(), std::min(n, SampleBufferSize));
        m_capi->QueueData(Connection, block.get(), BlockSize, 0);
    }
    m_capi->SendQueued(Connection);
}

void TCAPIISDN::RecordData(TConnection* Connection, const std::uint8_t* Data, std::uint16_t DataLength) {
    TConnectionInfo* record = Connection ? m_connectionInfos->FindByID(Connection->ConnectionID) : nullptr;
    if (record == nullptr || !record->Recording)
        return;
    // The registration limits blocks to MaxBDataLen octets; never convert more than the buffer holds.
    const std::uint16_t count = Data == nullptr ? 0 : std::min<std::uint16_t>(DataLength, BlockSize);
    auto samples = std::make_unique<std::int16_t[]>(SampleBufferSize / 2);
    ALawToLinear(Data, samples.get(), count);
    std::int32_t written = 0;
    m_wavFiles->WriteSamples(record->RecordFile, samples.get(), written,
                             static_cast<std::uint16_t>(2 * count));
    if (DebugLevel > 0 && written != 2 * count)
        DoCapiInfo("Couldnt write all data to file!");
    if (!m_wavFiles->Contains(record->RecordFile)) {
        // A failed write has closed the file: the recording of this call is over.
        record->RecordFile = nullptr;
        record->Recording = false;
    }
}

void TCAPIISDN::StopRecording(std::int32_t ConnectionID) {
    TConnectionInfo* record = m_connectionInfos->FindByID(ConnectionID);
    if (record == nullptr || record->RecordFile == nullptr)
        return;
    m_wavFiles->CloseFile(record->RecordFile);
    record->Recording = false;
    if (DebugLevel > 1)
        DoCapiInfo("Recording stopped");
}

void TCAPIISDN::StopPlayback(std::int32_t ConnectionID) {
    TConnectionInfo* record = m_connectionInfos->FindByID(ConnectionID);
    if (record == nullptr || record->PlayFile == nullptr)
        return;
    m_wavFiles->CloseFile(record->PlayFile);
    record->PlayDone = true;
}

void TCAPIISDN::PlaybackEnded(TWavFile* File) {
    const std::int32_t id = m_connectionInfos->FindByPlayFile(File);
    TConnectionInfo* record = m_connectionInfos->FindByID(id);
    if (record == nullptr)
        return;
    record->PlayDone = true;
    m_wavFiles->CloseFile(record->PlayFile);
    if (OnWavEnded)
        OnWavEnded(id);
    if (DebugLevel > 1)
        DoCapiInfo("Transfered Wave");
}

bool TCAPIISDN::PlayFile(std::int32_t ConnectionID, const std::string& path) {
    TConnectionInfo* record = m_connectionInfos->FindByID(ConnectionID);
    if (record == nullptr)
        return false;
    StopPlayback(ConnectionID);
    TWavFile* file = m_wavFiles->OpenPlayFile(path);
    if (file == nullptr)
        return false;
    record->PlayFile = file;
    record->PlayDone = false;
    return true;
}

bool TCAPIISDN::RecordFile(std::int32_t ConnectionID, const std::string& path) {
    TConnectionInfo* record = m_connectionInfos->FindByID(ConnectionID);
    if (record == nullptr)
        return false;
    StopRecording(ConnectionID);
    TWavFile* file = m_wavFiles->CreateRecordFile(path);
    if (file == nullptr)
        return false;
    record->RecordFile = file;
    record->Recording = true;
    return true;
}

} // namespace capi
