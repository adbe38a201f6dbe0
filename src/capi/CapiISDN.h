#pragma once
// TCAPIISDN, the call monitor component: the one object an application talks to when it wants to watch ISDN
// calls. It owns the CAPI application handler (created on demand), the call records, the voice files and a
// one-second response timer; it turns the handler's messages into events and answers every incoming call
// from its configuration (accept, reject with a cause, or accept and clear), optionally after a delay.
//
// Threads: every operation, event and timer tick runs on the program's main thread. The handler's pump
// thread only hands messages over (through CapiSeams::MainThread) and waits while they are handled, so events
// arrive one at a time in the order the library delivered them.
#include "capi/CapiSeams.h"
#include "capi/CpConnec.h"
#include "capi/CpHand.h"
#include "capi/CpMsg.h"
#include "capi/WavDaten.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace capi {

class TCAPIISDN;

using TCAPIISDNNotification = std::function<void(
    std::int32_t ConnectionID, const std::string& CallingPartyNumber, const std::string& CalledPartyNumber,
    std::uint16_t CipValue, const std::string& CipValueString)>;
using TCAPIISDNInfo = std::function<void(TCAPIISDN& Sender, const std::string& info)>;
using TCAPIISDNConnect = std::function<void(std::int32_t ConnectionID)>;
using TCAPIISDNDisconnect = std::function<void(std::int32_t ConnectionID)>;
using TCAPIISDNWavEnded = std::function<void(std::int32_t ConnectionID)>;
using TCAPIISDNDTMF = std::function<void(std::int32_t ConnectionID, char DTMFChar)>;
// The library answered a LISTEN_REQ; Info 0 means the controller now reports (or stopped reporting) calls.
using TCAPIISDNListenConf = std::function<void(std::uint32_t Controller, std::uint16_t Info)>;
// The link to the CAPI library (adapter or remote box) is gone; the handler has been released and Error and
// ErrorString tell the library's last answer. The next Activate registers anew.
using TCAPIISDNCapiLost = std::function<void()>;
// Why incoming calls were lost before the component could report them.
enum class TCallLoss {
    TooLong,   // the CONNECT_IND was longer than the library's buffer (Limit: its size in octets)
    TableFull, // more calls at once than the handler keeps (Limit: that many)
};
// Count calls (at least 1) were lost for the reason Why. A flood is told as one event per reason, not one per
// call: the calls are counted and told once none has been lost for CallLossQuietTimeMs, or when the
// registration ends.
using TCAPIISDNCallsLost = std::function<void(std::size_t Count, TCallLoss Why, std::size_t Limit)>;

class TCAPIISDN {
public:
    // Registration limits of the handler: logical connections, B3 blocks outstanding, octets per block.
    static constexpr std::uint32_t MaxLogicalConnection = 2;
    static constexpr std::uint32_t MaxBDataBlocks = 7;
    static constexpr std::uint32_t MaxBDataLen = 1024;
    static constexpr std::uint32_t FullCipMask = 0x1FFF03FE;
    // How long no call may have been lost before the lost ones are told.
    static constexpr int CallLossQuietTimeMs = 1000;

    // seams.MainThread is required (std::invalid_argument otherwise); a null Binding means the system
    // library.
    explicit TCAPIISDN(CapiSeams seams);
    // Closes the voice files, stops the handler (pump thread, CAPI_RELEASE), frees the timer and the records.
    ~TCAPIISDN();
    TCAPIISDN(const TCAPIISDN&) = delete;
    TCAPIISDN& operator=(const TCAPIISDN&) = delete;

    // ---- properties (read/write) ----
    std::uint16_t DefaultResponseTimeOut = 0; // ticks of the response timer; 0 answers at once
    TRejectCause DefaultRejectCause = rjeIgnoreCall;
    TRespType DefaultResponse = rReject;
    std::uint16_t DTMFToneDuration = 40; // held for the application
    std::uint16_t DTMFGapDuration = 40;  // held for the application
    std::uint16_t DebugLevel = 5;        // threshold for the texts sent through onCapiInfo
    // How the link to the CAPI library is watched (keep-alive of a remote box, time limit for a frame); takes
    // effect at the next registration.
    CapiLinkWatch LinkWatch;

    // ---- read-only properties ----
    std::uint32_t DefaultController() const { return 1; }
    std::uint32_t Error() const { return m_error; }
    const std::string& ErrorString() const { return m_errorString; }

    // ---- events (unassigned after construction; all run on the main thread) ----
    TCAPIISDNInfo onCapiInfo;
    TCAPIISDNNotification OnIncomingCall;
    TCAPIISDNConnect OnConnect;
    TCAPIISDNDisconnect OnDisconnect;
    TCAPIISDNWavEnded OnWavEnded;
    TCAPIISDNDTMF onDTMF;
    TCAPIISDNListenConf OnListenConf;
    TCAPIISDNCapiLost OnCapiLost;
    TCAPIISDNCallsLost OnCallsLost;

    // ---- operations ----
    bool RegisterCapi();
    bool Listen(std::uint32_t Controller, std::uint32_t CIPMask);
    bool Activate(std::uint32_t Controller) { return Listen(Controller, FullCipMask); }
    bool Deactivate(std::uint32_t Controller) { return Listen(Controller, 0); }
    void Respond(std::int32_t ConnectionID, TRespType Response, TRejectCause RejectCause);

    // Voice: plays a RIFF/WAVE file (16-bit mono samples) into a connected call, or records the call into a
    // new file. False when the call has no record or the file cannot be opened or created.
    bool PlayFile(std::int32_t ConnectionID, const std::string& path);
    bool RecordFile(std::int32_t ConnectionID, const std::string& path);

    // ---- the handler's hooks and the component's own steps (public for the tests) ----
    void HandleCapiMessage(TConnection* Connection, TCapiMessage& Msg, bool& AutoResponse);
    void DataSent();
    void ResponseTimerTick();
    void UpdateError();
    void DoCapiInfo(const std::string& Text);
    void DumpMessage(TCapiMessage& Msg);
    static std::string StructToString(const TStruct& s);
    void FeedPlayback(TConnection* Connection);
    void RecordData(TConnection* Connection, const std::uint8_t* Data, std::uint16_t DataLength);
    void StopRecording(std::int32_t ConnectionID);
    void StopPlayback(std::int32_t ConnectionID);
    void PlaybackEnded(TWavFile* File);
    // Tells the calls lost so far (OnCallsLost, one event per reason) and starts counting afresh.
    void TellCallsLost();

    // ---- inspection ----
    TCapi* Capi() const { return m_capi.get(); }
    TConnectionInfos& ConnectionInfos() { return *m_connectionInfos; }
    TWavFiles& WavFiles() { return *m_wavFiles; }
    CapiTimer* ResponseTimer() const { return m_responseTimer.get(); }

private:
    // Frees the handler (its registration ends) and every call record of that registration.
    void FreeCapi();
    void DropCallRecords();
    void IncomingCall(TConnection* connection, TConnectInd& msg);
    void CallEnded(TConnection* connection);
    void DtmfDigits(TConnection* connection, TFacilityInd& msg);
    void CapiLost();
    void AttachTimer();
    void DetachTimer();
    void CallLost(TCallLoss why, std::size_t limit);

    CapiSeams m_seams;
    std::unique_ptr<TCapi> m_capi;
    std::unique_ptr<TWavFiles> m_wavFiles;
    std::unique_ptr<TConnectionInfos> m_connectionInfos;
    std::unique_ptr<CapiTimer> m_responseTimer;
    // Calls lost since they were last told, by reason, with the last limit reported; the timer ends the
    // quiet time after the latest loss.
    struct Losses {
        std::size_t count = 0;
        std::size_t limit = 0;
    };
    Losses m_losses[2];
    std::unique_ptr<CapiTimer> m_lossTimer;
    std::uint32_t m_error = 0;
    std::string m_errorString;
};

} // namespace capi
