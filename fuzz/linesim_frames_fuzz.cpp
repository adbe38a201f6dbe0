// Feeds fuzzed TCP octets to the line simulator's frame reader in fuzzed pieces and decodes every frame as
// the box does: control frames through the control parsers, CAPI messages through the checked decoder.
//
// Input: the first octet picks the piece size (1..256), the rest is the stream.
// Checked:
// - the frames and the end state are the same however the stream is cut into pieces (compared with a
//   reading of the whole stream at once); once broken the reader stays broken;
// - each frame, framed again, gives back the octets it came from;
// - every struct the decoder points at lies inside the message copy it decoded, and is read in full.
#include "linesim/capimessage.h"
#include "linesim/controlframes.h"
#include "linesim/framing.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace linesim;

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// Frames of the whole stream at once, and whether it ends broken.
std::vector<Bytes> referenceFrames(const std::uint8_t* data, std::size_t size, bool& broken) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    broken = false;
    while (size - at >= 2) {
        std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        if (length < 2 || length > kMaxFrameLength) {
            broken = true;
            break;
        }
        if (size - at < length)
            break;
        frames.emplace_back(data + at + 2, data + at + length);
        at += length;
    }
    return frames;
}

void checkStruct(const DecodedMessage& m, const unsigned char* s) {
    if (s == nullptr)
        return;
    const unsigned char* begin = m.buffer.data();
    const unsigned char* end = begin + m.buffer.size();
    check(s >= begin && s < end);
    std::size_t total = 1 + std::size_t{s[0]};
    if (s[0] == 0xFF) {
        check(end - s >= 3);
        total = 3 + (std::size_t{s[1]} | (std::size_t{s[2]} << 8));
    }
    check(static_cast<std::size_t>(end - s) >= total);
    check(structContent(s).size() == total - (s[0] == 0xFF ? 3 : 1));
}

void decode(const Bytes& payload) {
    if (isControlFrame(payload)) {
        if (auto request = parseControlRequest(payload)) {
            check(request->parameters.size() + control::kHeaderSize == payload.size());
            if (auto registration = parseRegistration(*request))
                (void)checkRegistration(*registration);
        } else {
            check(payload.size() < control::kHeaderSize);
        }
        return;
    }
    auto m = decodeMessage(payload);
    (void)commandName(m->command);
    (void)parameterEnd(payload);
    if (m->status != DecodedMessage::Status::Ok)
        return;
    check(m->length >= 12 && m->length <= payload.size());
    check(m->trailing.size() == payload.size() - m->length);
    const _cmsg& c = m->cmsg;
    for (const unsigned char* s : {c.B1configuration,
                                   c.B2configuration,
                                   c.B3configuration,
                                   c.BC,
                                   c.BChannelinformation,
                                   c.CalledPartyNumber,
                                   c.CalledPartySubaddress,
                                   c.CallingPartyNumber,
                                   c.CallingPartySubaddress,
                                   c.ConnectedNumber,
                                   c.ConnectedSubaddress,
                                   c.FacilityConfirmationParameter,
                                   c.Facilitydataarray,
                                   c.FacilityIndicationParameter,
                                   c.FacilityRequestParameter,
                                   c.FacilityResponseParameters,
                                   c.Globalconfiguration,
                                   c.HLC,
                                   c.InfoElement,
                                   c.Keypadfacility,
                                   c.LLC,
                                   c.ManuData,
                                   c.NCPI,
                                   c.Useruserdata,
                                   c.SendingComplete})
        checkStruct(*m, s);
    (void)describeParameters(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    ++data;
    --size;

    bool referenceBroken = false;
    const std::vector<Bytes> expected = referenceFrames(data, size, referenceBroken);

    FrameReader reader;
    std::vector<Bytes> frames;
    bool broken = false;
    std::size_t fed = 0;
    while (!broken) {
        Bytes payload;
        FrameReader::Result r = reader.next(payload);
        if (r == FrameReader::Result::Frame) {
            frames.push_back(std::move(payload));
            continue;
        }
        if (r == FrameReader::Result::Broken) {
            broken = true;
            check(reader.next(payload) == FrameReader::Result::Broken);
            break;
        }
        if (fed == size)
            break;
        std::size_t n = std::min(piece, size - fed);
        reader.feed(data + fed, n);
        fed += n;
    }
    check(broken == referenceBroken);
    check(frames == expected);
    std::size_t consumed = 0;
    for (const Bytes& frame : frames) {
        Bytes again = makeFrame(frame);
        check(again.size() == frame.size() + 2 && std::equal(again.begin(), again.end(), data + consumed));
        consumed += again.size();
        decode(frame);
    }
    if (!broken)
        check(reader.buffered() == size - consumed);
    return 0;
}
