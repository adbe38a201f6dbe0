// Cutting libcapi20's TCP stream into frames, whatever the bytes.
#include "linesim/framing.h"

#include <gtest/gtest.h>

using linesim::Bytes;
using linesim::FrameReader;

// The stream is 5 + 2002 = 2007 octets. Chunks of 1 split even the length field, 3 ends inside the
// first payload, 700 brings the first frame together with part of the second, and the full size
// delivers both in one feed.
TEST(Framing, FramesArriveWholeWhateverTheChunking) {
    const Bytes a = {1, 2, 3};
    const Bytes b(2000, 0x5A);
    Bytes stream = linesim::makeFrame(a);
    const Bytes second = linesim::makeFrame(b);
    stream.insert(stream.end(), second.begin(), second.end());
    EXPECT_EQ(stream[0], 0x00);
    EXPECT_EQ(stream[1], 0x05) << "the length counts its own two octets, big-endian";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{700}, stream.size()}) {
        FrameReader reader;
        std::vector<Bytes> frames;
        Bytes payload;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            // Drained until no frame is left, because one feed can complete more than one frame.
            while (reader.next(payload) == FrameReader::Result::Frame)
                frames.push_back(payload);
        }
        ASSERT_EQ(frames.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(Framing, EmptyPayloadIsAFrame) {
    FrameReader reader;
    const Bytes frame = {0x00, 0x02};
    reader.feed(frame.data(), frame.size());
    // Starts with a stale octet, so the test notices if next() reports a frame but leaves the old
    // payload in place.
    Bytes payload = {9};
    EXPECT_EQ(reader.next(payload), FrameReader::Result::Frame);
    EXPECT_TRUE(payload.empty());
}

TEST(Framing, LengthsOutOfRangeBreakTheStream) {
    // 0 and 1 are shorter than the length field itself; 0x1001 is 4097, one above the largest
    // length, 0x1000. Two octets are enough for the verdict, with no payload fed.
    const Bytes cases[] = {{0x00, 0x00}, {0x00, 0x01}, {0x10, 0x01}, {0xFF, 0xFF}};
    for (const Bytes& head : cases) {
        FrameReader reader;
        reader.feed(head.data(), head.size());
        Bytes payload;
        EXPECT_EQ(reader.next(payload), FrameReader::Result::Broken);
        reader.feed(head.data(), head.size());
        EXPECT_EQ(reader.next(payload), FrameReader::Result::Broken) << "a broken stream stays broken";
    }
    FrameReader largest;
    Bytes frame(linesim::kMaxFrameLength, 0);
    frame[0] = 0x10;
    frame[1] = 0x00;
    largest.feed(frame.data(), frame.size());
    Bytes payload;
    EXPECT_EQ(largest.next(payload), FrameReader::Result::Frame);
    EXPECT_EQ(payload.size(), linesim::kMaxFrameLength - 2);
}

TEST(Framing, TruncatedFrameWaitsForMore) {
    FrameReader reader;
    // The header announces 10 octets and only 5 are there. Asking too early must consume nothing,
    // so all 5 stay buffered.
    const Bytes part = {0x00, 0x0A, 1, 2, 3};
    reader.feed(part.data(), part.size());
    Bytes payload;
    EXPECT_EQ(reader.next(payload), FrameReader::Result::NeedMore);
    EXPECT_EQ(reader.buffered(), 5u);
}
