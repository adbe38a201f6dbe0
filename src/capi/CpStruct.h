#pragma once
// CAPI 2.0 "struct" parameters: a length prefix (one octet, or 0xFF and a 16-bit length for 255 octets and
// more) followed by the content. The same classes build outgoing parameters (they own their bytes) and read
// incoming ones (views into a received message's bytes that never read beyond what they were given).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capi {

// Largest content a struct can carry: its encoded size (content + 3) must still fit 16 bits.
inline constexpr std::uint16_t MaxStructContentLength = 65532;

// Encoded size (prefix included) of the struct that starts at source, or 0 when the available octets do not
// hold the whole struct (no prefix, a cut long prefix, or content running past the end).
std::size_t StructSizeAt(const std::uint8_t* source, std::size_t available);

class TStruct {
public:
    struct EmptyTag {};

    // Create: owns its bytes, none allocated yet (Data() and Cursor() null). Building subclasses start here.
    TStruct();
    // CreateEmpty: owns the single octet 0x00.
    explicit TStruct(EmptyTag);
    // CreateFrom: a view on the struct at source, of which `available` octets may be read. A struct that does
    // not fit into them is read as the empty struct. The view never frees anything and lives only as long as
    // the bytes it looks into.
    TStruct(const std::uint8_t* source, std::size_t available);
    virtual ~TStruct();

    TStruct(const TStruct&) = delete;
    TStruct& operator=(const TStruct&) = delete;

    static std::unique_ptr<TStruct> CreateEmpty() { return std::make_unique<TStruct>(EmptyTag{}); }

    // Allocates the encoded size for contentLength (cut to MaxStructContentLength), writes the prefix and
    // sets the cursor to the first content octet (null when contentLength is 0).
    void Allocate(std::uint16_t contentLength);
    // Copies count octets to the cursor and advances it; never writes past the allocated content.
    void Write(const void* source, std::size_t count);
    // Copies count content octets from the cursor to target and advances; when fewer than count content
    // octets are left, fills target with zeros and changes nothing.
    void Read(void* target, std::size_t count);

    std::uint16_t GetLength() const;        // content length
    const std::uint8_t* GetContent() const; // first content octet (Data + 1, or Data + 3 in the long form)
    std::uint16_t GetSize() const;          // encoded size, prefix included

    const std::uint8_t* Data() const { return m_data; }
    const std::uint8_t* Cursor() const; // null when the content length is 0
    bool OwnsData() const { return m_ownsData; }
    std::uint16_t ReadCount() const { return m_readCount; }

    // The encoded bytes, prefix included.
    std::vector<std::uint8_t> Bytes() const;

protected:
    // Reads the remaining content (at most n octets when n is not negative) as a text of single-byte
    // characters.
    std::string ReadText(int n);

private:
    std::unique_ptr<std::uint8_t[]> m_owned;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_cursor = 0; // offset of the next content octet from m_data
    bool m_ownsData = true;
    std::uint16_t m_readCount = 0;
};

// CreateEmpty for any struct class: an empty calling party number, subaddress or B protocol encodes as 00.
template <class T = TStruct> std::unique_ptr<T> CreateEmpty() {
    return std::make_unique<T>(TStruct::EmptyTag{});
}

// Type of number and numbering plan, presentation and screening indicator, then the digits.
class TCallingPartyNumber : public TStruct {
public:
    using TStruct::TStruct;
    // Create. The fields below stay 0/empty: a built struct holds its values in its bytes alone.
    TCallingPartyNumber(std::uint8_t typeOfNumber, std::uint8_t presentation, const std::string& number);
    // CreateFrom.
    TCallingPartyNumber(const std::uint8_t* source, std::size_t available);

    std::uint8_t TypeOfNumber = 0;
    std::uint8_t Presentation = 0;
    std::string Number; // the content octets unchanged
};

// One type octet, then a text: used for subaddresses and for the called party number of a CONNECT_IND.
class TCallingPartySubAddress : public TStruct {
public:
    using TStruct::TStruct;
    TCallingPartySubAddress(std::uint8_t addressType, const std::string& address);
    TCallingPartySubAddress(const std::uint8_t* source, std::size_t available);

    std::uint8_t AddressType = 0;
    std::string Address;
};

// B channel protocols and their configurations; only ever built.
class TBProtocol : public TStruct {
public:
    using TStruct::TStruct;
    // Takes over the three configurations (null counts as an empty struct) and destroys them after copying.
    TBProtocol(std::uint16_t b1Protocol, std::uint16_t b2Protocol, std::uint16_t b3Protocol,
               std::unique_ptr<TStruct> b1Configuration, std::unique_ptr<TStruct> b2Configuration,
               std::unique_ptr<TStruct> b3Configuration);
};

} // namespace capi
