#pragma once
// Binding of the system's CAPI 2.0 library, loaded by file name at run time (the program starts and runs
// without it). On Linux this is libcapi20.so.3; its ten standard operations, and one optional extension, are
// bound by name from one table through one handle (a Windows build would swap in CAPI2032.DLL and its
// CAPI_INSTALLED ... names). The binding keeps the library state with its German text and adapts the
// library's calls to the CAPI 2.0 operations the application uses.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace capi {

// Library states.
inline constexpr int CapiStateInstalled = 0;
inline constexpr int CapiStateNotLoaded = 1;
inline constexpr int CapiStateFileNotFound = 2;
inline constexpr int CapiStateNotInstalled = 3;

inline constexpr const char* DefaultCapiLibraryFileName = "libcapi20.so.3";

// Result of an operation that is not bound (library not loaded, not installed, or lacking the entry point).
inline constexpr std::uint32_t CapiNotInstalledInfo = 0x1009;
inline constexpr std::uint32_t CapiMsgNotInstalledInfo = 0x1109;

// Octets handed to the library's put operation at least: it writes the data block of a DATA_B3_REQ behind the
// message in the caller's buffer and reads two octets beyond (128 + 2048 + 2).
inline constexpr std::size_t CapiPutBufferSize = 2176 + 2;

// The buffer in which libcapi20 hands out each received message of an application: 128 octets for the
// message and MaxBDataLen for a data block behind it, but never less than 2048 octets. Nothing the library
// gives to the application lies beyond it, whatever the message's Length field claims.
inline constexpr std::size_t CapiReceiveBufferSize(std::uint32_t maxBDataLen) {
    return std::max<std::size_t>(std::size_t{128} + maxBDataLen, 2048);
}

class CapiLibrary {
public:
    // The ten operations, in the order they are bound after the installed check, then the optional extension
    // that gives the descriptor an application's messages arrive on (libcapi20's capi20_fileno; the Windows
    // library has none, and a library without it still works, only its waits cannot be cut short).
    enum Operation {
        OpInstalled,
        OpGetManufacturer,
        OpGetSerialNumber,
        OpGetVersion,
        OpGetProfile,
        OpRegister,
        OpRelease,
        OpPutMessage,
        OpGetMessage,
        OpWaitForSignal,
        OpFileno,
        OperationCount
    };

    CapiLibrary();
    ~CapiLibrary(); // unloads the library when it was loaded successfully
    CapiLibrary(const CapiLibrary&) = delete;
    CapiLibrary& operator=(const CapiLibrary&) = delete;

    // File name that Load tries (default libcapi20.so.3); set it before Load.
    void SetFileName(const std::string& fileName);
    const std::string& FileName() const { return m_fileName; }

    // LoadCapiLibrary: loads the file, asks whether CAPI is installed and binds the other nine operations and
    // the optional extension.
    // Settles the state to 0, 2 (file cannot be loaded: an error box with the loader's text) or 3 (not
    // installed). Meant to be called while the state is 1, and again while it is 3 (a remote box that was not
    // reachable may be by now).
    void Load();
    int State() const { return m_state; }
    // 0 "CAPI 2.0 (32 Bit) installiert", 1 "<file> noch nicht geladen.", 2 "Datei "<file>" nicht gefunden.",
    // 3 "CAPI 2.0 (32 Bit) nicht installiert.", anything else "".
    std::string StateText(int state) const;
    bool IsBound(Operation op) const { return m_entry[op] != nullptr; }
    // How long Load waits for the installed check. A remote box is reached by TCP inside the check, and a
    // box that is gone without a trace lets the connect wait for minutes; the check then counts as "not
    // installed" and goes on by itself, and the next Load takes its result once it is there.
    void SetInstalledTimeout(std::chrono::milliseconds limit) { m_installedLimit = limit; }
    // A call into the library was given up while it still runs on a thread of its own: the library stays
    // loaded at the end, so that the thread never returns into code that is gone.
    void KeepLoaded() { m_freeAtEnd = false; }
    // Export name of an operation in this platform's library.
    static const char* EntryPointName(Operation op);

    // The operations. Each answers 0 or a CAPI info value; an unbound one answers 0x1009 (register) or
    // 0x1109.
    std::uint32_t Installed();
    // The library chooses its message buffer itself; messageBufferSize is accepted for the standard's
    // signature and not passed on.
    std::uint32_t Register(std::uint32_t messageBufferSize, std::uint32_t maxLogicalConnection,
                           std::uint32_t maxBDataBlocks, std::uint32_t maxBDataLen, std::uint32_t* applId);
    std::uint32_t Release(std::uint32_t applId);
    // Hands the library a private copy of the message (Length octets) in a buffer of at least
    // CapiPutBufferSize octets; the caller may free its message as soon as this returns.
    std::uint32_t PutMessage(std::uint32_t applId, const std::uint8_t* message);
    // On 0, *message points to the next message, valid until the application's next GetMessage; *available
    // (when given) is the size of the library's buffer that holds it, and *received (when given) how many of
    // its octets came with this message. The library reads each frame of a remote link into a buffer it
    // reuses and forgets the frame's length, so that length is looked up on the link just before; a link
    // that is no stream (a local adapter) gives the whole buffer.
    std::uint32_t GetMessage(std::uint32_t applId, std::uint8_t** message, std::size_t* available = nullptr,
                             std::size_t* received = nullptr);
    // Blocks until a message for the application is queued.
    std::uint32_t WaitForSignal(std::uint32_t applId);
    // The same for at most `timeout`; 0x1104 (queue empty) when nothing came.
    std::uint32_t WaitForSignal(std::uint32_t applId, std::chrono::milliseconds timeout);
    // The descriptor the application's messages arrive on, or -1 (extension missing, unknown application).
    int Fileno(std::uint32_t applId);
    // Bound but not needed by the program; buffers: manufacturer 64 octets, serial number 8 octets, version 4
    // dwords, profile 64 octets.
    std::uint32_t GetManufacturer(std::uint32_t controller, std::uint8_t* buffer);
    std::uint32_t GetSerialNumber(std::uint32_t controller, std::uint8_t* buffer);
    std::uint32_t GetVersion(std::uint32_t controller, std::uint32_t* version);
    std::uint32_t GetProfile(std::uint32_t controller, std::uint8_t* buffer);

private:
    struct InstalledCheck;
    // The result of the installed check, or nothing when it did not come within the limit.
    std::optional<std::uint32_t> AskInstalled();

    std::string m_fileName = DefaultCapiLibraryFileName;
    std::chrono::milliseconds m_installedLimit{3000};
    std::shared_ptr<InstalledCheck> m_installedCheck; // a check given up that may still answer
    void* m_handle = nullptr;
    bool m_freeAtEnd = false;
    int m_state = CapiStateNotLoaded;
    void* m_entry[OperationCount] = {};
    // Receive buffer size per registered application (registered on the main thread, read by the pump).
    mutable std::mutex m_applMutex;
    std::map<std::uint32_t, std::size_t> m_receiveBuffers;
};

// The program's one binding (module-wide state).
CapiLibrary& TheCapiLibrary();

// Shorthands on TheCapiLibrary().
void LoadCapiLibrary();
int CapiLibraryState();
std::string CapiLibraryStateText(int state);

} // namespace capi
