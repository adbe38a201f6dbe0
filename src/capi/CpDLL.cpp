#include "capi/CpDLL.h"

#include "capi/CpConst.h"
#include "capi/capimessagebox.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace capi {

namespace {

// Export names of the operations, indexed by CapiLibrary::Operation. This is the one place that knows them:
// the Windows library CAPI2032.DLL exports the same ten operations as CAPI_INSTALLED, CAPI_GET_MANUFACTURER,
// CAPI_GET_SERIAL_NUMBER, CAPI_GET_VERSION, CAPI_GET_PROFILE, CAPI_REGISTER, CAPI_RELEASE, CAPI_PUT_MESSAGE,
// CAPI_GET_MESSAGE and CAPI_WAIT_FOR_SIGNAL, and has no descriptor extension.
constexpr const char* EntryPointNames[CapiLibrary::OperationCount] = {
    "capi20_isinstalled",    "capi20_get_manufacturer", "capi20_get_serial_number",
    "capi20_get_version",    "capi20_get_profile",      "capi20_register",
    "capi20_release",        "capi20_put_message",      "capi20_get_message",
    "capi20_waitformessage", "capi20_fileno",
};

// Signatures of libcapi20's operations (capi20.h).
using InstalledFn = unsigned (*)();
using RegisterFn = unsigned (*)(unsigned maxLogicalConnection, unsigned maxBDataBlocks, unsigned maxBDataLen,
                                unsigned* applId);
using ReleaseFn = unsigned (*)(unsigned applId);
using PutMessageFn = unsigned (*)(unsigned applId, unsigned char* message);
using GetMessageFn = unsigned (*)(unsigned applId, unsigned char** message);
using WaitForMessageFn = unsigned (*)(unsigned applId, struct timeval* timeout);
using GetTextFn = unsigned char* (*)(unsigned controller, unsigned char* buffer);
using GetProfileFn = unsigned (*)(unsigned controller, unsigned char* buffer);
using FilenoFn = int (*)(unsigned applId);

template <class Fn> Fn As(void* entry) {
    return reinterpret_cast<Fn>(entry);
}

// A DATA_B3_IND as CAPI 2.0 lays it out, and as a 64-bit libcapi20 hands it to the application.
constexpr std::size_t DataB3ClassicLength = 22;
constexpr std::size_t DataB3LibraryLength = 30;

// The payload octets of the frame at the head of a remote link (its 2-octet big-endian length counts
// itself), seen without taking anything from the link; -1 when the descriptor is no stream or holds no
// frame header yet.
long NextFramePayload(int fd) {
    if (fd < 0) {
        return -1;
    }
    std::uint8_t length[2];
    if (::recv(fd, length, sizeof length, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof length)) {
        return -1;
    }
    const long frame = length[0] << 8 | length[1];
    return std::max(0L, frame - 2);
}

} // namespace

CapiLibrary::CapiLibrary() = default;

CapiLibrary::~CapiLibrary() {
    if (m_freeAtEnd && m_handle != nullptr) {
        dlclose(m_handle);
    }
}

void CapiLibrary::SetFileName(const std::string& fileName) {
    m_fileName = fileName;
}

const char* CapiLibrary::EntryPointName(Operation op) {
    return op >= 0 && op < OperationCount ? EntryPointNames[op] : "";
}

void CapiLibrary::Load() {
    // A library that loaded but found no CAPI is asked again: for a remote box "not installed" means that the
    // box could not be reached, and it may be up by the next attempt. A file that cannot be loaded settles
    // the state for the whole run.
    const bool askAgain = m_state == CapiStateNotInstalled && m_handle != nullptr;
    if (m_state != CapiStateNotLoaded && !askAgain) {
        return;
    }
    m_state = CapiStateInstalled;
    m_freeAtEnd = true;
    dlerror();
    if (!askAgain) {
        m_handle = dlopen(m_fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (m_handle == nullptr) {
        const char* reason = dlerror();
        m_state = CapiStateFileNotFound;
        m_freeAtEnd = false;
        ShowCapiMessageBox(CapiBoxIcon::Error, "Die CAPI-Bibliothek \"" + m_fileName +
                                                   "\" konnte nicht geladen werden.\n" +
                                                   (reason ? reason : "Unbekannter Fehler beim Laden."));
        return;
    }
    m_entry[OpInstalled] = dlsym(m_handle, EntryPointNames[OpInstalled]);
    const std::optional<std::uint32_t> installed =
        m_entry[OpInstalled] != nullptr ? AskInstalled() : std::optional<std::uint32_t>(CapiNotInstalledInfo);
    if (!installed || *installed != 0) {
        m_state = CapiStateNotInstalled;
        return;
    }
    for (int op = OpGetManufacturer; op < OperationCount; ++op) {
        // A missing entry point stays null; its operation then answers "not installed" (the extension: -1).
        m_entry[op] = dlsym(m_handle, EntryPointNames[op]);
    }
}

struct CapiLibrary::InstalledCheck {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::uint32_t result = 0;
};

std::optional<std::uint32_t> CapiLibrary::AskInstalled() {
    if (m_installedCheck) {
        // The check given up earlier: its answer when it has come, else still no answer (and no second
        // check beside it).
        std::unique_lock lock(m_installedCheck->mutex);
        if (!m_installedCheck->done)
            return std::nullopt;
        const std::uint32_t late = m_installedCheck->result;
        lock.unlock();
        m_installedCheck.reset();
        if (late == 0)
            return late;
    }
    auto check = std::make_shared<InstalledCheck>();
    const auto installed = As<InstalledFn>(m_entry[OpInstalled]);
    std::thread([check, installed] {
        const std::uint32_t r = installed();
        std::lock_guard lock(check->mutex);
        check->result = r;
        check->done = true;
        check->changed.notify_all();
    }).detach();
    std::unique_lock lock(check->mutex);
    if (check->changed.wait_for(lock, m_installedLimit, [&] { return check->done; }))
        return check->result;
    m_installedCheck = check;
    KeepLoaded();
    return std::nullopt;
}

std::string CapiLibrary::StateText(int state) const {
    switch (state) {
    case CapiStateInstalled:
        return "CAPI 2.0 (32 Bit) installiert";
    case CapiStateNotLoaded:
        return m_fileName + " noch nicht geladen.";
    case CapiStateFileNotFound:
        return "Datei \"" + m_fileName + "\" nicht gefunden.";
    case CapiStateNotInstalled:
        return "CAPI 2.0 (32 Bit) nicht installiert.";
    default:
        return "";
    }
}

std::uint32_t CapiLibrary::Installed() {
    if (!IsBound(OpInstalled)) {
        return CapiNotInstalledInfo;
    }
    return As<InstalledFn>(m_entry[OpInstalled])();
}

std::uint32_t CapiLibrary::Register(std::uint32_t /*messageBufferSize*/, std::uint32_t maxLogicalConnection,
                                    std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen,
                                    std::uint32_t* applId) {
    if (!IsBound(OpRegister) || applId == nullptr) {
        return CapiNotInstalledInfo;
    }
    unsigned id = 0;
    const unsigned result =
        As<RegisterFn>(m_entry[OpRegister])(maxLogicalConnection, maxBDataBlocks, maxBDataLen, &id);
    if (result == 0) {
        *applId = id;
        std::lock_guard lock(m_applMutex);
        m_receiveBuffers[id] = CapiReceiveBufferSize(maxBDataLen);
    }
    return result;
}

std::uint32_t CapiLibrary::Release(std::uint32_t applId) {
    if (!IsBound(OpRelease)) {
        return CapiMsgNotInstalledInfo;
    }
    const unsigned result = As<ReleaseFn>(m_entry[OpRelease])(applId);
    if (result == 0) {
        std::lock_guard lock(m_applMutex);
        m_receiveBuffers.erase(applId);
    }
    return result;
}

std::uint32_t CapiLibrary::PutMessage(std::uint32_t applId, const std::uint8_t* message) {
    if (!IsBound(OpPutMessage)) {
        return CapiMsgNotInstalledInfo;
    }
    if (message == nullptr) {
        return 0x1102; // illegal command or message length
    }
    const std::size_t length = std::max<std::size_t>(message[0] | (std::size_t{message[1]} << 8), 8);
    // For a DATA_B3_REQ the library puts the data block behind the message in this buffer.
    std::size_t dataLength = 0;
    if (message[4] == 0x86 && message[5] == 0x80 && length >= 18) {
        dataLength = message[16] | (std::size_t{message[17]} << 8);
    }
    std::vector<unsigned char> copy(std::max(CapiPutBufferSize, length + dataLength + 2), 0);
    std::memcpy(copy.data(), message, length);
    return As<PutMessageFn>(m_entry[OpPutMessage])(applId, copy.data());
}

std::uint32_t CapiLibrary::GetMessage(std::uint32_t applId, std::uint8_t** message, std::size_t* available,
                                      std::size_t* received) {
    if (available != nullptr) {
        *available = 0;
    }
    if (received != nullptr) {
        *received = 0;
    }
    if (!IsBound(OpGetMessage) || message == nullptr) {
        return CapiMsgNotInstalledInfo;
    }
    const long payload = received != nullptr ? NextFramePayload(Fileno(applId)) : -1;
    unsigned char* buffer = nullptr;
    const unsigned result = As<GetMessageFn>(m_entry[OpGetMessage])(applId, &buffer);
    *message = result == 0 ? buffer : nullptr;
    if (result != 0 || buffer == nullptr) {
        return result;
    }
    std::size_t size = 0;
    {
        std::lock_guard lock(m_applMutex);
        const auto it = m_receiveBuffers.find(applId);
        // An application registered some other way gets the smallest buffer the library ever uses.
        size = it != m_receiveBuffers.end() ? it->second : CapiReceiveBufferSize(0);
    }
    if (available != nullptr) {
        *available = size;
    }
    if (received != nullptr) {
        std::size_t octets = payload < 0 ? size : std::min(static_cast<std::size_t>(payload), size);
        // A whole DATA_B3_IND in the classic form is rewritten by a 64-bit library into its own form: it
        // writes the Length, the data address behind Flags and moves the block behind them itself.
        if (PointersAre64Bit && payload >= static_cast<long>(DataB3ClassicLength) && buffer[4] == 0x86 &&
            buffer[5] == 0x82) {
            octets = std::max(octets, std::min(DataB3LibraryLength, size));
        }
        *received = octets;
    }
    return result;
}

std::uint32_t CapiLibrary::WaitForSignal(std::uint32_t applId) {
    if (!IsBound(OpWaitForSignal)) {
        return CapiMsgNotInstalledInfo;
    }
    return As<WaitForMessageFn>(m_entry[OpWaitForSignal])(applId, nullptr);
}

std::uint32_t CapiLibrary::WaitForSignal(std::uint32_t applId, std::chrono::milliseconds timeout) {
    if (!IsBound(OpWaitForSignal)) {
        return CapiMsgNotInstalledInfo;
    }
    const long ms = std::max<long>(0, static_cast<long>(timeout.count()));
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return As<WaitForMessageFn>(m_entry[OpWaitForSignal])(applId, &limit);
}

int CapiLibrary::Fileno(std::uint32_t applId) {
    if (!IsBound(OpFileno)) {
        return -1;
    }
    return As<FilenoFn>(m_entry[OpFileno])(applId);
}

std::uint32_t CapiLibrary::GetManufacturer(std::uint32_t controller, std::uint8_t* buffer) {
    if (!IsBound(OpGetManufacturer) || buffer == nullptr) {
        return CapiMsgNotInstalledInfo;
    }
    return As<GetTextFn>(m_entry[OpGetManufacturer])(controller, buffer) ? 0 : CapiMsgNotInstalledInfo;
}

std::uint32_t CapiLibrary::GetSerialNumber(std::uint32_t controller, std::uint8_t* buffer) {
    if (!IsBound(OpGetSerialNumber) || buffer == nullptr) {
        return CapiMsgNotInstalledInfo;
    }
    return As<GetTextFn>(m_entry[OpGetSerialNumber])(controller, buffer) ? 0 : CapiMsgNotInstalledInfo;
}

std::uint32_t CapiLibrary::GetVersion(std::uint32_t controller, std::uint32_t* version) {
    if (!IsBound(OpGetVersion) || version == nullptr) {
        return CapiMsgNotInstalledInfo;
    }
    // The library fills four native unsigned ints (CAPI major, minor, manufacturer major, minor).
    unsigned words[4] = {};
    if (As<GetTextFn>(m_entry[OpGetVersion])(controller, reinterpret_cast<unsigned char*>(words)) ==
        nullptr) {
        return CapiMsgNotInstalledInfo;
    }
    std::copy(std::begin(words), std::end(words), version);
    return 0;
}

std::uint32_t CapiLibrary::GetProfile(std::uint32_t controller, std::uint8_t* buffer) {
    if (!IsBound(OpGetProfile) || buffer == nullptr) {
        return CapiMsgNotInstalledInfo;
    }
    return As<GetProfileFn>(m_entry[OpGetProfile])(controller, buffer);
}

CapiLibrary& TheCapiLibrary() {
    static CapiLibrary library;
    return library;
}

void LoadCapiLibrary() {
    TheCapiLibrary().Load();
}

int CapiLibraryState() {
    return TheCapiLibrary().State();
}

std::string CapiLibraryStateText(int state) {
    return TheCapiLibrary().StateText(state);
}

} // namespace capi
