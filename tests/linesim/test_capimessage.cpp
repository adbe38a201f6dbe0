// Decoding with libcapi20's capiutils behind a bounds check, and building messages with it.
#include "linesim/capimessage.h"

#include <gtest/gtest.h>

#include <random>

using linesim::Bytes;
using linesim::commandWord;
using Status = linesim::DecodedMessage::Status;

TEST(CapiMessage, LayoutsMatchWhatCapiutilsBuilds) {
    // A message built by capiutils with every compound struct composed of empty parts must be walked to
    // exactly its length; otherwise the check and the decoder would disagree.
    int known = 0;
    for (unsigned command :
         {0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x08u, 0x41u, 0x80u, 0x82u, 0x83u, 0x84u, 0x86u, 0x87u, 0x88u}) {
        for (unsigned sub : {0x80u, 0x81u, 0x82u, 0x83u}) {
            const std::uint16_t word =
                commandWord(static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(sub));
            if (!linesim::parameterLayout(word))
                continue;
            ++known;
            _cmsg m;
            linesim::initMessage(m, 1, word, 0, 0x101);
            m.AdditionalInfo = CAPI_COMPOSE;
            m.BProtocol = CAPI_COMPOSE;
            const Bytes bytes = linesim::encodeMessage(m);
            EXPECT_EQ(linesim::parameterEnd(bytes), bytes.size()) << linesim::commandName(word);
            const auto decoded = linesim::decodeMessage(bytes);
            ASSERT_EQ(decoded->status, Status::Ok) << linesim::commandName(word);
            EXPECT_TRUE(decoded->trailing.empty()) << linesim::commandName(word);
        }
    }
    EXPECT_EQ(known, 44) << "every entry of the layout table was compared";
}

TEST(CapiMessage, DecodesAllocationFreeOfTheFrameAndKeepsTheDataBlock) {
    _cmsg m;
    linesim::initMessage(m, 1, commandWord(CAPI_DATA_B3, CAPI_REQ), 9, 0x10101);
    m.DataLength = 4;
    m.DataHandle = 3;
    Bytes bytes = linesim::encodeMessage(m);
    bytes.insert(bytes.end(), {1, 2, 3, 4, 0, 0});
    const auto decoded = linesim::decodeMessage(bytes);
    ASSERT_EQ(decoded->status, Status::Ok);
    EXPECT_EQ(decoded->cmsg.adr.adrNCCI, 0x10101u);
    EXPECT_EQ(decoded->cmsg.DataLength, 4);
    EXPECT_EQ(decoded->messageNumber, 9);
    EXPECT_EQ(decoded->trailing, (Bytes{1, 2, 3, 4, 0, 0}));
}

TEST(CapiMessage, DataB3IndHasTheClassicLayout) {
    const Bytes block = {0xD5, 0x55};
    const Bytes bytes = linesim::encodeDataB3Ind(1, 5, 0x10101, 7, block.data(), block.size());
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes[0], 22);
    EXPECT_EQ(bytes[4], 0x86);
    EXPECT_EQ(bytes[5], 0x82);
    EXPECT_EQ(bytes[16], 2) << "DataLength";
    EXPECT_EQ(bytes[18], 7) << "DataHandle";
    EXPECT_EQ(bytes[22], 0xD5);
}

TEST(CapiMessage, BadShapesAreReported) {
    EXPECT_EQ(linesim::decodeMessage(Bytes{})->status, Status::BadLength);
    EXPECT_EQ(linesim::decodeMessage(Bytes{0x0C, 0x00, 1, 0})->status, Status::BadLength);
    EXPECT_EQ(linesim::decodeMessage(Bytes{0x0C, 0x00, 1, 0, 0x20, 0x80, 0, 0, 1, 0, 0, 0})->status,
              Status::UnknownCommand);
    // CONNECT_B3_REQ whose NCPI claims 200 octets
    const auto d = linesim::decodeMessage(Bytes{0x0D, 0x00, 1, 0, 0x82, 0x80, 4, 0, 1, 1, 0, 0, 0xC8});
    EXPECT_EQ(d->status, Status::BadParameters);
    EXPECT_EQ(d->command, 0x8280);
    EXPECT_EQ(d->address, 0x101u);
    EXPECT_EQ(d->messageNumber, 4);
}

TEST(CapiMessage, RandomBytesNeverCrashTheDecoder) {
    // Known command words with random parameters, so the walk and the decoder get exercised.
    const std::uint16_t words[] = {0x0580, 0x0283, 0x0180, 0x0480, 0x8680, 0x8083, 0x0280, 0x4180, 0x0880};
    std::mt19937 random(20261215);
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes bytes(8 + random() % 80);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        const std::uint16_t word = words[random() % std::size(words)];
        bytes[4] = static_cast<std::uint8_t>(word >> 8);
        bytes[5] = static_cast<std::uint8_t>(word & 0xFF);
        const std::size_t length = random() % 3 == 0 ? bytes.size() : random() % (bytes.size() + 4);
        bytes[0] = static_cast<std::uint8_t>(length);
        bytes[1] = 0;
        const auto m = linesim::decodeMessage(bytes);
        if (m->status == Status::Ok) {
            ++decoded;
            EXPECT_FALSE(linesim::describeParameters(m->cmsg).empty());
        }
    }
    EXPECT_GT(decoded, 100);
}

TEST(CapiMessage, NamesAndParameters) {
    EXPECT_EQ(linesim::commandName(0x0282), "CONNECT_IND");
    EXPECT_EQ(linesim::commandName(0x8682), "DATA_B3_IND");
    EXPECT_EQ(linesim::commandName(0x2080), "0x2080");
    _cmsg m;
    linesim::initMessage(m, 1, commandWord(CAPI_CONNECT, CAPI_RESP), 0, 0x101);
    m.Reject = 1;
    EXPECT_EQ(linesim::describeParameters(m), "PLCI=0x00000101 Reject=1");
    EXPECT_EQ(linesim::makeStruct(std::string(300, 'x')).size(), 303u);
    EXPECT_EQ(linesim::structContent(linesim::makeStruct(std::string(300, 'x')).data()).size(), 300u);
}
