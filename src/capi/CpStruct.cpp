/*
 * Encodes and decodes length-prefixed parameters around one cursor. To build, Allocate fixes the
 * size and writes the prefix, then successive Write calls fill the content in wire order. To read,
 * the view constructor first checks with StructSizeAt that the whole struct is there, and Read
 * then walks the content in the same order. The subclasses only choose which octets go through
 * these calls, so each building constructor and its reading counterpart must keep the same field
 * order.
 */
#include "capi/CpStruct.h"

#include <algorithm>
#include <cstring>

namespace capi {

namespace {

// What a view looks at when the bytes it was given hold no complete struct.
constexpr std::uint8_t EmptyStructOctet = 0;

// Limits the length before narrowing it: a bare cast would turn 65537 into 1, while this gives
// 65532.
std::uint16_t ClampContent(std::size_t length) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(length, MaxStructContentLength));
}

} // namespace

std::size_t StructSizeAt(const std::uint8_t* source, std::size_t available) {
    if (source == nullptr || available == 0) {
        return 0;
    }
    std::size_t size;
    if (source[0] < 0xFF) {
        size = std::size_t{source[0]} + 1;
    } else {
        // The two length octets may be touched only when the full long prefix is available.
        if (available < 3) {
            return 0;
        }
        // The length is little-endian: FF 2C 01 means 300 content octets and an encoded size of
        // 303.
        const std::size_t length = source[1] | (std::size_t{source[2]} << 8);
        if (length > MaxStructContentLength) {
            return 0;
        }
        size = length + 3;
    }
    // Surplus octets are fine, because available usually covers the rest of a message and not just
    // this struct.
    return size <= available ? size : 0;
}

TStruct::TStruct() = default;

TStruct::TStruct(EmptyTag) {
    Allocate(0);
}

TStruct::TStruct(const std::uint8_t* source, std::size_t available) : m_ownsData(false) {
    // Falling back to a static 00 octet keeps m_data non-null in a view, so the prefix can be read
    // below without a check.
    if (StructSizeAt(source, available) == 0) {
        m_data = &EmptyStructOctet;
    } else {
        m_data = source;
    }
    m_cursor = m_data[0] == 0xFF ? 3 : 1;
}

TStruct::~TStruct() = default;

// A content of 254 octets gets the prefix FE, one of 255 gets FF FF 00, because FF as a first
// octet is reserved as the long-form mark.
void TStruct::Allocate(std::uint16_t contentLength) {
    contentLength = std::min(contentLength, MaxStructContentLength);
    const bool longForm = contentLength >= 255;
    const std::size_t prefix = longForm ? 3 : 1;
    // make_unique zeroes the array, so content that is never written is encoded as zeros.
    m_owned = std::make_unique<std::uint8_t[]>(prefix + contentLength);
    if (longForm) {
        m_owned[0] = 0xFF;
        m_owned[1] = static_cast<std::uint8_t>(contentLength & 0xFF);
        m_owned[2] = static_cast<std::uint8_t>(contentLength >> 8);
    } else {
        m_owned[0] = static_cast<std::uint8_t>(contentLength);
    }
    m_data = m_owned.get();
    m_ownsData = true;
    m_cursor = prefix;
    m_readCount = 0;
}

void TStruct::Write(const void* source, std::size_t count) {
    // A view has no m_owned, so writing to one does nothing and the received bytes stay unchanged.
    if (count == 0 || !m_owned) {
        return;
    }
    const std::size_t size = GetSize();
    const std::size_t room = m_cursor < size ? size - m_cursor : 0;
    count = std::min(count, room);
    if (count > 0) {
        std::memcpy(m_owned.get() + m_cursor, source, count);
        m_cursor += count;
    }
}

void TStruct::Read(void* target, std::size_t count) {
    if (count == 0) {
        return;
    }
    // All or nothing: with a content of one octet, the first one-octet read succeeds and the
    // second yields 0. The sum is formed in size_t so that it cannot wrap at 16 bits.
    if (std::size_t{GetLength()} < std::size_t{m_readCount} + count) {
        std::memset(target, 0, count);
        return;
    }
    std::memcpy(target, m_data + m_cursor, count);
    m_cursor += count;
    m_readCount = static_cast<std::uint16_t>(m_readCount + count);
}

std::uint16_t TStruct::GetLength() const {
    if (m_data == nullptr) {
        return 0;
    }
    if (m_data[0] < 0xFF) {
        return m_data[0];
    }
    return static_cast<std::uint16_t>(m_data[1] | (m_data[2] << 8));
}

const std::uint8_t* TStruct::GetContent() const {
    if (m_data == nullptr) {
        return nullptr;
    }
    return m_data + (m_data[0] == 0xFF ? 3 : 1);
}

std::uint16_t TStruct::GetSize() const {
    if (m_data == nullptr) {
        return 0;
    }
    // The prefix form decides, so that a long prefix with a short length still counts its three octets.
    return static_cast<std::uint16_t>(GetLength() + (m_data[0] == 0xFF ? 3 : 1));
}

// Once all content is consumed this points just past the struct, not to null.
const std::uint8_t* TStruct::Cursor() const {
    return GetLength() == 0 ? nullptr : m_data + m_cursor;
}

std::vector<std::uint8_t> TStruct::Bytes() const {
    if (m_data == nullptr) {
        return {};
    }
    return std::vector<std::uint8_t>(m_data, m_data + GetSize());
}

// A zero or negative n gives an empty text, which lets callers subtract their fixed octets from
// GetLength() without checking for short structs.
std::string TStruct::ReadText(int n) {
    if (n <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    Read(text.data(), text.size());
    return text;
}

TCallingPartyNumber::TCallingPartyNumber(std::uint8_t typeOfNumber, std::uint8_t presentation,
                                         const std::string& number) {
    // Digits beyond the limit are dropped by Write, which stops at the allocated end.
    Allocate(ClampContent(number.size() + 2));
    Write(&typeOfNumber, 1);
    Write(&presentation, 1);
    Write(number.data(), number.size());
}

TCallingPartyNumber::TCallingPartyNumber(const std::uint8_t* source, std::size_t available)
    : TStruct(source, available) {
    Read(&TypeOfNumber, 1);
    Read(&Presentation, 1);
    // With a content of 4 octets the number has 2 digits; with 1 octet n is -1 and the number
    // stays empty.
    Number = ReadText(int{GetLength()} - 2);
}

TCallingPartySubAddress::TCallingPartySubAddress(std::uint8_t addressType, const std::string& address) {
    Allocate(ClampContent(address.size() + 1));
    Write(&addressType, 1);
    Write(address.data(), address.size());
}

TCallingPartySubAddress::TCallingPartySubAddress(const std::uint8_t* source, std::size_t available)
    : TStruct(source, available) {
    Read(&AddressType, 1);
    Address = ReadText(int{GetLength()} - 1);
}

TBProtocol::TBProtocol(std::uint16_t b1Protocol, std::uint16_t b2Protocol, std::uint16_t b3Protocol,
                       std::unique_ptr<TStruct> b1Configuration, std::unique_ptr<TStruct> b2Configuration,
                       std::unique_ptr<TStruct> b3Configuration) {
    const TStruct* configurations[] = {b1Configuration.get(), b2Configuration.get(), b3Configuration.get()};
    // Three 16-bit protocol words take 6 octets. With three null configurations the content is 9
    // octets and the encoded struct 10.
    std::size_t length = 6;
    for (const TStruct* c : configurations) {
        length += c ? c->GetSize() : 1;
    }
    Allocate(ClampContent(length));
    for (std::uint16_t protocol : {b1Protocol, b2Protocol, b3Protocol}) {
        const std::uint8_t octets[2] = {static_cast<std::uint8_t>(protocol & 0xFF),
                                        static_cast<std::uint8_t>(protocol >> 8)};
        Write(octets, 2);
    }
    for (const TStruct* c : configurations) {
        if (c != nullptr && c->Data() != nullptr) {
            Write(c->Data(), c->GetSize());
        } else {
            Write(&EmptyStructOctet, 1);
        }
    }
    // The configurations were taken over; they go with the unique_ptrs when this constructor returns.
}

} // namespace capi
