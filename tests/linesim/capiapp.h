#pragma once
// One CAPI application registered through the real libcapi20, with the received messages as trace-like
// text ("CONNECT_IND PLCI=0x00000101 CIP=16 ...") so tests compare whole sequences.
#include "linesim/capimessage.h"

#include <capi20.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace linesimtest {

struct Received {
    std::string text; // command name and main parameters
    std::uint16_t command = 0;
    std::uint32_t address = 0;
    std::uint16_t dataHandle = 0;
    std::uint16_t facilitySelector = 0;
    linesim::Bytes data; // the block of a DATA_B3_IND
};

class CapiApp {
public:
    explicit CapiApp(unsigned blocks = 7, unsigned blockLength = 1024) {
        error = capi20_register(2, blocks, blockLength, &id);
    }
    ~CapiApp() { release(); }
    CapiApp(const CapiApp&) = delete;
    CapiApp& operator=(const CapiApp&) = delete;

    void release() {
        if (error == 0 && id != 0) {
            capi20_release(id);
            id = 0;
        }
    }

    unsigned put(_cmsg& m) {
        m.ApplId = static_cast<_cword>(id);
        // The library writes a data block behind the message in this buffer and reads a little beyond it.
        std::memset(m_buffer, 0, sizeof m_buffer);
        capi_cmsg2message(&m, m_buffer);
        return capi20_put_message(id, m_buffer);
    }

    _cmsg message(std::uint16_t command, std::uint32_t address) {
        _cmsg m;
        linesim::initMessage(m, static_cast<std::uint16_t>(id), command, m_nextNumber++, address);
        return m;
    }

    unsigned listen(std::uint32_t controller = 1, std::uint32_t cipMask = 0x1FFF03FE) {
        _cmsg m = message(linesim::commandWord(CAPI_LISTEN, CAPI_REQ), controller);
        m.InfoMask = 2;
        m.CIPmask = cipMask;
        return put(m);
    }

    unsigned respond(std::uint8_t command, std::uint32_t address) {
        _cmsg m = message(linesim::commandWord(command, CAPI_RESP), address);
        return put(m);
    }

    unsigned request(std::uint8_t command, std::uint32_t address) {
        _cmsg m = message(linesim::commandWord(command, CAPI_REQ), address);
        return put(m);
    }

    unsigned connectResp(std::uint32_t plci, unsigned reject) {
        _cmsg m = message(linesim::commandWord(CAPI_CONNECT, CAPI_RESP), plci);
        m.Reject = static_cast<_cword>(reject);
        return put(m);
    }

    unsigned dataB3Req(std::uint32_t ncci, std::uint16_t handle, const linesim::Bytes& block) {
        _cmsg m = message(linesim::commandWord(CAPI_DATA_B3, CAPI_REQ), ncci);
        m.DataLength = static_cast<_cword>(block.size());
        m.DataHandle = handle;
        // capiutils copies the Data pointer into the 64-bit field, where the library looks for the block.
        m.Data = const_cast<unsigned char*>(block.data());
        m.Data64 = reinterpret_cast<std::uintptr_t>(block.data());
        return put(m);
    }

    // The next message within `timeout`, or nothing.
    std::optional<Received> get(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        if (capi20_waitformessage(id, &tv) != 0)
            return std::nullopt;
        unsigned char* raw = nullptr;
        if (capi20_get_message(id, &raw) != 0 || raw == nullptr)
            return std::nullopt;
        _cmsg m;
        capi_message2cmsg(&m, raw);
        Received r;
        r.command = linesim::commandWord(m.Command, m.Subcommand);
        r.text = linesim::commandName(r.command) + " " + linesim::describeParameters(m);
        r.address = m.adr.adrPLCI;
        r.dataHandle = m.DataHandle;
        r.facilitySelector = m.FacilitySelector;
        if (r.command == linesim::commandWord(CAPI_DATA_B3, CAPI_IND)) {
            const unsigned char* block = m.Data64 ? reinterpret_cast<const unsigned char*>(m.Data64)
                                                  : reinterpret_cast<const unsigned char*>(m.Data);
            if (block)
                r.data.assign(block, block + m.DataLength);
        }
        return r;
    }

    // The next message that is not a DATA_B3_IND; the voice blocks on the way are answered and kept.
    std::optional<Received> getSkippingVoice(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (;;) {
            auto r = get(timeout);
            if (!r || r->command != linesim::commandWord(CAPI_DATA_B3, CAPI_IND))
                return r;
            _cmsg resp = message(linesim::commandWord(CAPI_DATA_B3, CAPI_RESP), r->address);
            resp.DataHandle = r->dataHandle;
            put(resp);
            voice.push_back(std::move(*r));
        }
    }

    // Texts of everything that arrives until nothing has come for `quiet`.
    std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::vector<std::string> texts;
        while (auto r = getSkippingVoice(quiet))
            texts.push_back(r->text);
        return texts;
    }

    unsigned id = 0;
    unsigned error = 0;
    std::vector<Received> voice;

private:
    unsigned char m_buffer[SEND_BUFSIZ + 64];
    std::uint16_t m_nextNumber = 1;
};

} // namespace linesimtest
