// The receiver on its own: binding rules, whole datagrams, one delivery at a time on the owner's thread,
// sharing the port with other clients, and stopping at any moment. Runs in a private network namespace.
#include "clienttest.h"

#include "client/udpreceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

using ringcast::client::UdpReceiver;

namespace {

constexpr std::uint16_t Port = 2727;

class ReceiverTest : public ::testing::Test {
protected:
    QObject context;
    std::vector<std::string> received;
    std::function<void(const std::string&)> onDatagram;

    UdpReceiver makeReceiver() {
        return UdpReceiver(&context, [this](const std::string& bytes) {
            EXPECT_EQ(QThread::currentThread(), context.thread());
            received.push_back(bytes);
            if (onDatagram)
                onDatagram(bytes);
        });
    }
    bool waitForCount(std::size_t count, int timeoutMs = 5000) {
        return QTest::qWaitFor([&] { return received.size() >= count; }, timeoutMs);
    }
};

TEST_F(ReceiverTest, RefusesWhatCannotBeBound) {
    UdpReceiver receiver(&context, [](const std::string&) {});
    EXPECT_FALSE(receiver.start("", 0));
    EXPECT_FALSE(receiver.start("", 65536));
    EXPECT_FALSE(receiver.start("", -1));
    EXPECT_FALSE(receiver.start("kein-rechner", Port));
    EXPECT_FALSE(receiver.start("192.0.2.1", Port)); // not an address of this computer
    EXPECT_FALSE(receiver.active());

    clienttest::ExclusivePort other(Port);
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(receiver.start("", Port));
    EXPECT_FALSE(receiver.active());
}

TEST_F(ReceiverTest, DeliversWholeDatagramsInOrderOnTheOwnersThread) {
    UdpReceiver receiver(&context, [this](const std::string& bytes) {
        EXPECT_EQ(QThread::currentThread(), context.thread());
        received.push_back(bytes);
    });
    ASSERT_TRUE(receiver.start("127.0.0.1", Port));
    EXPECT_EQ(receiver.boundPort(), Port);

    std::string huge(60000, '7');
    huge.back() = '9';
    ASSERT_TRUE(clienttest::sendDatagram("eins", Port));
    ASSERT_TRUE(clienttest::sendDatagram("", Port));
    ASSERT_TRUE(clienttest::sendDatagram(huge, Port));
    ASSERT_TRUE(clienttest::sendDatagram(std::string("a\0b", 3), Port));
    ASSERT_TRUE(waitForCount(4));
    EXPECT_EQ(received[0], "eins");
    EXPECT_EQ(received[1], "");
    EXPECT_EQ(received[2], huge); // far beyond 8192 octets, and not cut
    EXPECT_EQ(received[3], std::string("a\0b", 3));
}

TEST_F(ReceiverTest, NextDatagramWaitsUntilTheHandlerHasReturned) {
    std::vector<std::string> order;
    bool inHandler = false;
    UdpReceiver receiver(&context, [&](const std::string& bytes) {
        EXPECT_FALSE(inHandler) << "a second datagram was handled inside the first";
        inHandler = true;
        order.push_back(bytes + " start");
        if (bytes == "erster") {
            // Like a modal popup: a nested event loop while the second datagram is already in the socket.
            QElapsedTimer open;
            open.start();
            while (open.elapsed() < 300)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        order.push_back(bytes + " end");
        inHandler = false;
    });
    ASSERT_TRUE(receiver.start("", Port));
    ASSERT_TRUE(clienttest::sendDatagram("erster", Port));
    ASSERT_TRUE(clienttest::sendDatagram("zweiter", Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() >= 4; }, 5000));
    EXPECT_EQ(order,
              (std::vector<std::string>{"erster start", "erster end", "zweiter start", "zweiter end"}));
}

TEST_F(ReceiverTest, ClientsShareThePortAndAllReceiveABroadcast) {
    UdpReceiver first = makeReceiver();
    std::vector<std::string> secondReceived;
    UdpReceiver second(&context, [&](const std::string& bytes) { secondReceived.push_back(bytes); });
    ASSERT_TRUE(first.start("0.0.0.0", Port));
    ASSERT_TRUE(second.start("", Port));
    ASSERT_TRUE(clienttest::sendDatagram("an alle", Port, "255.255.255.255"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1 && secondReceived.size() == 1; }, 5000));
    EXPECT_EQ(received[0], "an alle");
    EXPECT_EQ(secondReceived[0], "an alle");
}

TEST_F(ReceiverTest, StopsAndStartsAgain) {
    UdpReceiver receiver = makeReceiver();
    ASSERT_TRUE(receiver.start("", Port));
    receiver.stop();
    EXPECT_FALSE(receiver.active());
    // The port is free again, even for a program that does not share it.
    {
        clienttest::ExclusivePort other(Port);
        EXPECT_TRUE(other.held());
    }
    ASSERT_TRUE(receiver.start("", Port));
    ASSERT_TRUE(clienttest::sendDatagram("wieder da", Port));
    ASSERT_TRUE(waitForCount(1));
    EXPECT_EQ(received[0], "wieder da");
}

TEST_F(ReceiverTest, StopInsideTheHandlerDropsWhatWaits) {
    UdpReceiver receiver = makeReceiver();
    onDatagram = [&](const std::string&) { receiver.stop(); };
    ASSERT_TRUE(receiver.start("", Port));
    ASSERT_TRUE(clienttest::sendDatagram("eins", Port));
    ASSERT_TRUE(clienttest::sendDatagram("zwei", Port));
    ASSERT_TRUE(waitForCount(1));
    EXPECT_FALSE(receiver.active());
    QTest::qWait(50); // give a stray delivery the chance to show up
    EXPECT_EQ(received, std::vector<std::string>{"eins"});
}

TEST_F(ReceiverTest, EndsWhileDatagramsWaitInTheSocket) {
    auto receiver = std::make_unique<UdpReceiver>(
        &context, [this](const std::string& bytes) { received.push_back(bytes); });
    ASSERT_TRUE(receiver->start("", Port));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(clienttest::sendDatagram("x", Port));
    receiver.reset(); // must neither hang nor deliver afterwards
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
}

} // namespace
