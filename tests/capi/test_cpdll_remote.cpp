// The library binding against the real libcapi20.so.3 talking to a tiny remote CAPI box inside this test
// (fakeremotebox.h). Runs in a private network namespace.
#include "capi/CpDLL.h"
#include "capi/CpMsg.h"
#include "fakeremotebox.h"
#include "support/capiboxes.h"
#include "support/privatenetwork.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace capi;
using capitest::FakeRemoteBox;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

FakeRemoteBox* box = nullptr;

Bytes Without(Bytes bytes, std::size_t from, std::size_t count) {
    bytes.erase(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
    return bytes;
}

// One scenario, in order, because the library keeps one configuration and one application per process.
TEST(CapiLibraryRemote, LoadRegisterExchangeRelease) {
    testsupport::RecordedCapiBoxes boxes;

    LoadCapiLibrary();
    ASSERT_EQ(CapiLibraryState(), CapiStateInstalled);
    EXPECT_EQ(CapiLibraryStateText(CapiLibraryState()), "CAPI 2.0 (32 Bit) installiert");
    CapiLibrary& lib = TheCapiLibrary();
    for (int op = 0; op < CapiLibrary::OperationCount; ++op) {
        EXPECT_TRUE(lib.IsBound(static_cast<CapiLibrary::Operation>(op))) << op;
    }

    // Registration: the library sends its own control frame with the connection limits we asked for.
    std::uint32_t appl = 0;
    ASSERT_EQ(lib.Register(3072, 2, 7, 1024, &appl), 0u);
    EXPECT_NE(appl, 0u);
    const Bytes reg = box->RegisterFrame();
    ASSERT_EQ(reg.size(), 23u);
    // After the frame length and the 12-octet control header: the library's own message buffer size (it has
    // no parameter for ours), then the limits we passed.
    EXPECT_EQ(reg[14] | (reg[15] << 8), 2048);
    EXPECT_EQ(reg[16] | (reg[17] << 8), 2);    // max logical connections
    EXPECT_EQ(reg[18] | (reg[19] << 8), 7);    // max B3 blocks
    EXPECT_EQ(reg[20] | (reg[21] << 8), 1024); // max B3 block length

    // A message we put reaches the box unchanged (the library fills in its own ApplID on the way).
    auto listen = std::make_unique<TListenReq>(1, 0x7F, 0x1FFF03FE, 0,
                                               std::make_unique<TCallingPartyNumber>(0, 0x80, ""),
                                               std::make_unique<TCallingPartySubAddress>(0x80, ""));
    listen->Header.ApplID = static_cast<std::uint16_t>(appl);
    const Bytes listenBytes = listen->Bytes();
    ASSERT_EQ(lib.PutMessage(appl, listen->GetBytes()), 0u);
    FreeCapiMessage(listen);
    Bytes payload;
    ASSERT_TRUE(box->NextPayload(payload));
    EXPECT_EQ(Without(payload, 2, 2), Without(listenBytes, 2, 2));

    // DATA_B3_REQ: the library takes the block from Data64 and sends message and block in one frame.
    const std::uint8_t block[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    auto data = std::make_unique<TDataB3Req>(0x10101, block, sizeof block, 9, 0);
    data->Header.ApplID = static_cast<std::uint16_t>(appl);
    const Bytes dataBytes = data->Bytes();
    ASSERT_EQ(lib.PutMessage(appl, data->GetBytes()), 0u);
    FreeCapiMessage(data);
    ASSERT_TRUE(box->NextPayload(payload));
    ASSERT_EQ(payload.size(), dataBytes.size() + sizeof block);
    EXPECT_EQ(Bytes(payload.begin() + 8, payload.begin() + 18),
              Bytes(dataBytes.begin() + 8, dataBytes.begin() + 18));
    EXPECT_EQ(Bytes(payload.end() - 6, payload.end()), Bytes(block, block + 6));

    // A confirmation from the box wakes the waiting side and decodes. It comes in the library's buffer for
    // the registered block length, of which its own 14 octets came with it.
    ASSERT_TRUE(box->SendToApplication(
        {0x0E, 0x00, 0x00, 0x00, 0x05, 0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(lib.WaitForSignal(appl), 0u);
    std::uint8_t* raw = nullptr;
    std::size_t available = 0;
    std::size_t received = 0;
    ASSERT_EQ(lib.GetMessage(appl, &raw, &available, &received), 0u);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(available, CapiReceiveBufferSize(1024));
    EXPECT_EQ(received, 14u);
    auto message = CreateCapiMessage(raw, received);
    auto* conf = dynamic_cast<TListenConf*>(message.get());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->Controller, 1u);
    EXPECT_EQ(conf->Info, 0);
    EXPECT_EQ(conf->Header.ApplID, appl);
    FreeCapiMessage(message);

    // A DATA_B3_IND comes as 22 octets plus block; the library hands it out in the 64-bit form.
    Bytes ind = {0x16, 0x00, 0x00, 0x00, 0x86, 0x82, 0x01, 0x00, 0x01, 0x01, 0x01,
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00};
    ind.insert(ind.end(), {0xA1, 0xA2, 0xA3, 0xA4});
    ASSERT_TRUE(box->SendToApplication(ind));
    ASSERT_EQ(lib.WaitForSignal(appl), 0u);
    ASSERT_EQ(lib.GetMessage(appl, &raw, &available, &received), 0u);
    // The library wrote the message it hands out in its 64-bit form itself.
    EXPECT_EQ(received, sizeof(void*) > 4 ? std::size_t{DataB3Length64} : ind.size());
    message = CreateCapiMessage(raw, received);
    auto* dataInd = dynamic_cast<TDataB3Ind*>(message.get());
    ASSERT_NE(dataInd, nullptr);
    EXPECT_EQ(dataInd->NCCI, 0x10101u);
    EXPECT_EQ(dataInd->DataLength, 4);
    ASSERT_NE(dataInd->Data, nullptr);
    EXPECT_EQ(Bytes(dataInd->Data, dataInd->Data + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    if (sizeof(void*) > 4) {
        EXPECT_EQ(dataInd->Header.Length, DataB3Length64);
    }
    FreeCapiMessage(message);

    // What a Length field claims does not count, only what the frame brought: a frame of 14 octets whose
    // Length says 40, and one of 3000 octets of which the library keeps what its buffer holds.
    Bytes lying = {0x28, 0x00, 0x00, 0x00, 0x05, 0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes longer(3000, 0x5A);
    longer[0] = 0xB8;
    longer[1] = 0x0B;
    longer[4] = 0x08;
    longer[5] = 0x82;
    for (const auto& [frame, expected] :
         {std::pair{lying, std::size_t{14}}, std::pair{longer, CapiReceiveBufferSize(1024)}}) {
        ASSERT_TRUE(box->SendToApplication(frame));
        ASSERT_EQ(lib.WaitForSignal(appl), 0u);
        ASSERT_EQ(lib.GetMessage(appl, &raw, &available, &received), 0u);
        EXPECT_EQ(received, expected) << frame.size() << " octets";
        EXPECT_EQ(Bytes(raw + 4, raw + received), Bytes(frame.begin() + 4, frame.begin() + received));
    }

    // Two of the operations the program binds but does not need, answered by the box.
    std::uint8_t manufacturer[64] = {};
    ASSERT_EQ(lib.GetManufacturer(1, manufacturer), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(manufacturer), "Ringcast Testbox");
    std::uint32_t version[4] = {};
    ASSERT_EQ(lib.GetVersion(1, version), 0u);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[1], 0u);
    EXPECT_EQ(version[2], 3u);
    EXPECT_EQ(version[3], 7u);

    EXPECT_EQ(lib.Release(appl), 0u);
    EXPECT_TRUE(box->WaitForApplicationClosed());
    EXPECT_TRUE(boxes.texts().empty());
}

} // namespace

int main(int argc, char** argv) {
    return RunTestsWithFakeBox(argc, argv, box);
}
