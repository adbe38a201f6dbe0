#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace linesim {

using Bytes = std::vector<std::uint8_t>;

// libcapi20 reads no frame longer than this, and nothing a well-behaved application sends comes near it
// (a DATA_B3_REQ with a 2048-octet block is about 2080 octets).
constexpr std::size_t kMaxFrameLength = 4096;

// Cuts the TCP byte stream of one connection into frames: a 2-octet big-endian length that counts the whole
// frame (these two octets included), then the payload. A length below 2 or above kMaxFrameLength cannot be
// resynchronised, so the reader then reports the stream as broken and the connection is ended.
class FrameReader {
public:
    enum class Result { Frame, NeedMore, Broken };

    void feed(const std::uint8_t* data, std::size_t size);
    // On Result::Frame the payload of the next complete frame is in `payload`.
    Result next(Bytes& payload);
    std::size_t buffered() const { return m_buffer.size() - m_start; }

private:
    Bytes m_buffer;
    std::size_t m_start = 0;
    bool m_broken = false;
};

// The frame for one payload (payload size + 2 must not exceed kMaxFrameLength).
Bytes makeFrame(const Bytes& payload);

} // namespace linesim
