#include "linesim/framing.h"

namespace linesim {

void FrameReader::feed(const std::uint8_t* data, std::size_t size) {
    if (m_broken || size == 0)
        return;
    // Drop what has been consumed before growing, so a long-lived connection does not accumulate.
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > 8192) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
}

FrameReader::Result FrameReader::next(Bytes& payload) {
    if (m_broken)
        return Result::Broken;
    const std::size_t available = m_buffer.size() - m_start;
    if (available < 2)
        return Result::NeedMore;
    const std::size_t length = (std::size_t{m_buffer[m_start]} << 8) | m_buffer[m_start + 1];
    if (length < 2 || length > kMaxFrameLength) {
        m_broken = true;
        return Result::Broken;
    }
    if (available < length)
        return Result::NeedMore;
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start + 2);
    payload.assign(begin, begin + static_cast<std::ptrdiff_t>(length - 2));
    m_start += length;
    return Result::Frame;
}

Bytes makeFrame(const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    Bytes frame;
    frame.reserve(length);
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

} // namespace linesim
