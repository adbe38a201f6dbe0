// The receiver on its own: binding rules, whole datagrams, one delivery at a time on the owner's thread,
// sharing the port with other clients, and stopping at any moment. Runs in a private network namespace.
#include "clienttest.h"

#include "client/udpreceiver.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "ui/mainthread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <thread>

using ringcast::client::UdpReceiver;

namespace {

constexpr std::uint16_t Port = 2727;

class ReceiverTest : public ::testing::Test {
protected:
    QObject context;
    std::vector<std::string> received;
    std::function<void(const std::string&)> onDatagram;

    UdpReceiver makeReceiver() {
        return UdpReceiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                           [this](const std::string& bytes) {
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
    UdpReceiver receiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                         [](const std::string&) {});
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
    UdpReceiver receiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                         [this](const std::string& bytes) {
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
    UdpReceiver receiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                         [&](const std::string& bytes) {
                             EXPECT_FALSE(inHandler) << "a second datagram was handled inside the first";
                             inHandler = true;
                             order.push_back(bytes + " start");
                             if (bytes == "erster") {
                                 // Like a modal popup: a nested event loop while the second datagram is
                                 // already in the socket.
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

TEST_F(ReceiverTest, InjectedDatagramsJoinTheQueueAndTheTapSeesEachAtOnce) {
    using ringcast::client::Arrival;
    std::vector<std::string> order;
    std::vector<std::string> tapped;
    bool inHandler = false;
    UdpReceiver receiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                         [&](const std::string& bytes) {
                             EXPECT_FALSE(inHandler) << "a datagram was handled inside another";
                             inHandler = true;
                             order.push_back(bytes);
                             if (bytes == "popup") {
                                 // Like a modal popup: while it is open every later datagram is tapped, none
                                 // is handled.
                                 ASSERT_TRUE(clienttest::sendDatagram("udp", Port));
                                 EXPECT_TRUE(QTest::qWaitFor([&] { return tapped.size() >= 2; },
                                                             5000)); // read before the next
                                 receiver.inject("broker", Arrival::Mqtt);
                                 EXPECT_TRUE(QTest::qWaitFor([&] { return tapped.size() >= 3; }, 5000));
                                 EXPECT_EQ(order, std::vector<std::string>{"popup"});
                             }
                             inHandler = false;
                         });
    receiver.inject("too early", Arrival::Mqtt); // not active: ignored
    receiver.setArrivalTap([&](const std::string& bytes, Arrival via) {
        EXPECT_EQ(QThread::currentThread(), context.thread());
        tapped.push_back(bytes + (via == Arrival::Udp ? "/udp" : "/mqtt"));
    });
    ASSERT_TRUE(receiver.start("", Port));
    ASSERT_TRUE(clienttest::sendDatagram("popup", Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() >= 3; }, 5000));
    EXPECT_EQ(order, (std::vector<std::string>{"popup", "udp", "broker"}));
    EXPECT_EQ(tapped, (std::vector<std::string>{"popup/udp", "udp/udp", "broker/mqtt"}));

    receiver.stop();
    receiver.inject("after stop", Arrival::Mqtt);
    QCoreApplication::processEvents();
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(tapped.size(), 3u);
}

TEST_F(ReceiverTest, AnIdleHandlerGetsTheDatagramBeforeTheTap) {
    using ringcast::client::Arrival;
    std::vector<std::string> order;
    UdpReceiver receiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                         [&](const std::string& bytes) { order.push_back("handler " + bytes); });
    receiver.setArrivalTap([&](const std::string& bytes, Arrival) { order.push_back("tap " + bytes); });
    ASSERT_TRUE(receiver.start("", Port));
    ASSERT_TRUE(clienttest::sendDatagram("udp", Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() >= 2; }, 5000));
    receiver.inject("broker", Arrival::Mqtt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() >= 4; }, 5000));
    EXPECT_EQ(order, (std::vector<std::string>{"handler udp", "tap udp", "handler broker", "tap broker"}));
}

TEST_F(ReceiverTest, WhatTheGateRefusesNeverWaitsNorReachesTheTap) {
    // The client's own check as the gate, on the reading thread, while the main thread changes its key: a
    // held-up handler, 1,500 refused datagrams and then real calls; every real call must get its place.
    using ringcast::client::Arrival;
    using Verdict = UdpReceiver::Verdict;
    auto check = std::make_shared<signing::CallCheck>();
    const signing::Key key = signing::GenerateKey();
    signing::KeyFile keyFile;
    keyFile.status = signing::KeyFile::Status::Loaded;
    keyFile.key = key;
    check->SetKey(keyFile);
    std::vector<std::string> handled, tapped;
    std::map<Verdict, int> refused;
    const std::string first = signing::BuildSignedDatagram("4711", "erster", "", "", key);
    std::vector<std::string> real;
    for (int i = 0; i < 3; ++i)
        real.push_back(signing::BuildSignedDatagram("4711", "real" + std::to_string(i), "", "", key));
    UdpReceiver receiver(
        std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()), [&](const std::string& bytes) {
            handled.push_back(bytes);
            if (bytes != first)
                return;
            const std::string unsigned_ = stage::BuildDatagram("4711", "0309999999", "", "");
            for (int i = 1; i <= 1500; ++i) {
                ASSERT_TRUE(clienttest::sendDatagram(i % 3 == 0   ? "x"
                                                     : i % 3 == 1 ? unsigned_
                                                                  : first,
                                                     Port));
                if (i % 50 == 0) {
                    check->SetKey(keyFile); // the same key read again, as System/Schlüssel does
                    ASSERT_TRUE(clienttest::letTheReaderCatchUp(Port));
                }
            }
            for (const std::string& call : real)
                ASSERT_TRUE(clienttest::sendDatagram(call, Port));
            EXPECT_TRUE(clienttest::waitUntilReadFromTheSocket(Port));
            QTest::qWait(100);
        });
    receiver.setArrivalTap([&](const std::string& bytes, Arrival) { tapped.push_back(bytes); });
    receiver.setGate(
        [check](std::string_view bytes) {
            return check->CheckArrival(bytes, signing::ReplayGuard::Clock::now());
        },
        [&](Verdict why) { ++refused[why]; });
    std::uint64_t lost = 0;
    receiver.setLossHandler([&](std::uint64_t n) { lost += n; });
    ASSERT_TRUE(receiver.start("127.0.0.1", Port));
    ASSERT_TRUE(clienttest::sendDatagram(first, Port));
    ASSERT_TRUE(clienttest::runEventsUntil([&] { return handled.size() >= 4; }, 20000)) << handled.size();
    const auto told = [&] {
        return refused[Verdict::BadToken] + refused[Verdict::Unsigned] + refused[Verdict::Repeat];
    };
    clienttest::runEventsUntil([&] { return told() >= int(UdpReceiver::RefusalCapacity); }, 5000);
    ASSERT_EQ(clienttest::kernelQueue(Port).drops, 0u) << "the kernel dropped datagrams: cannot count";
    EXPECT_EQ(handled, (std::vector<std::string>{first, real[0], real[1], real[2]}));
    EXPECT_EQ(tapped, handled);
    EXPECT_EQ(lost, 0u);
    // While the handler held the main thread, refusals were told up to the bound of reports that may wait
    // at once; most of the rest went untold (a datagram still being judged when the handler let go may
    // find a free place).
    clienttest::runEventsUntil([] { return false; }, 200);
    EXPECT_GE(told(), int(UdpReceiver::RefusalCapacity));
    EXPECT_LT(told(), 1500);
    for (Verdict why : {Verdict::Unsigned, Verdict::Repeat, Verdict::BadToken})
        EXPECT_GT(refused[why], 300);

    // Injected messages pass the same gate.
    const int repeats = refused[Verdict::Repeat];
    const int badTokens = refused[Verdict::BadToken];
    receiver.inject(real[0], Arrival::Mqtt);
    receiver.inject("kein Anruf", Arrival::Mqtt);
    clienttest::runEventsUntil([] { return false; }, 200);
    EXPECT_EQ(handled.size(), 4u);
    EXPECT_EQ(refused[Verdict::Repeat], repeats + 1);
    EXPECT_EQ(refused[Verdict::BadToken], badTokens + 1);
}

TEST_F(ReceiverTest, ClientsShareThePortAndAllReceiveABroadcast) {
    UdpReceiver first = makeReceiver();
    std::vector<std::string> secondReceived;
    UdpReceiver second(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                       [&](const std::string& bytes) { secondReceived.push_back(bytes); });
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
    auto receiver =
        std::make_unique<UdpReceiver>(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                                      [this](const std::string& bytes) { received.push_back(bytes); });
    ASSERT_TRUE(receiver->start("", Port));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(clienttest::sendDatagram("x", Port));
    receiver.reset(); // must neither hang nor deliver afterwards
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
}

// A popup that nobody closes: the handler is busy with the first datagram while 1,200 more arrive. The
// reader keeps emptying the socket into its queue, so the kernel drops nothing; the queue keeps the first
// 1,024 and the loss of the rest is reported once, right after the last one that was kept.
TEST_F(ReceiverTest, KeepsReadingWhileTheHandlerIsBusyAndReportsWhatDidNotFit) {
    constexpr int Sent = 1200;
    std::vector<std::string> handled;
    std::vector<std::pair<std::size_t, std::uint64_t>> losses; // handled so far, number lost
    bool inHandler = false;
    UdpReceiver receiver(
        std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()), [&](const std::string& bytes) {
            ASSERT_FALSE(inHandler) << "a datagram was handled inside another one";
            inHandler = true;
            handled.push_back(bytes);
            if (bytes == "halt") {
                for (int i = 1; i <= Sent; ++i) {
                    ASSERT_TRUE(clienttest::sendDatagram(std::to_string(i), Port));
                    // Paced, so that the kernel's own small queue never overflows while the reader thread
                    // waits for a processor; what is tested is the receiver's queue.
                    if (i % 50 == 0) {
                        ASSERT_TRUE(clienttest::letTheReaderCatchUp(Port));
                    }
                }
                EXPECT_TRUE(clienttest::waitUntilReadFromTheSocket(Port));
                QTest::qWait(100); // the last datagram read may still be on its way into the queue
            }
            inHandler = false;
        });
    receiver.setLossHandler([&](std::uint64_t lost) {
        EXPECT_FALSE(inHandler);
        losses.emplace_back(handled.size(), lost);
    });
    ASSERT_TRUE(receiver.start("127.0.0.1", Port));
    ASSERT_TRUE(clienttest::sendDatagram("halt", Port));
    ASSERT_TRUE(
        clienttest::runEventsUntil([&] { return handled.size() >= 1 + UdpReceiver::QueueCapacity; }, 20000))
        << handled.size();
    QTest::qWait(200); // nothing more may come
    ASSERT_EQ(clienttest::kernelQueue(Port).drops, 0u)
        << "the kernel dropped datagrams: the test cannot count";

    ASSERT_EQ(UdpReceiver::QueueCapacity, 1024u);
    ASSERT_EQ(handled.size(), 1025u);
    for (std::size_t k = 1; k < handled.size(); ++k)
        ASSERT_EQ(handled[k], std::to_string(k)) << "out of order";
    EXPECT_EQ(losses, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1025, 176}}));

    // With the queue empty again, nothing is lost any more and nothing more is reported.
    ASSERT_TRUE(clienttest::sendDatagram("danach", Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled.size() == 1026; }, 5000));
    EXPECT_EQ(handled.back(), "danach");
    EXPECT_EQ(losses.size(), 1u);
}

// The queue holds at most QueueBytes: a flood of the largest datagrams costs no more memory than that.
TEST_F(ReceiverTest, QueueIsBoundedInBytesToo) {
    constexpr std::size_t Size = 60000;
    constexpr std::size_t Sent = 300;
    constexpr std::size_t Fit = UdpReceiver::QueueBytes / Size; // 279
    std::vector<std::uint64_t> losses;
    bool released = false;
    UdpReceiver receiver(std::make_shared<ringcast::ui::QtMainThreadPoster>(context.thread()),
                         [&](const std::string& bytes) {
                             received.push_back(bytes);
                             if (bytes != "halt")
                                 return;
                             for (std::size_t i = 0; i < Sent; ++i) {
                                 std::string big(Size, 'a');
                                 big.replace(0, std::to_string(i).size(), std::to_string(i));
                                 ASSERT_TRUE(clienttest::sendDatagram(big, Port));
                                 // The kernel holds only a few datagrams this big: one at a time until the
                                 // reader has it.
                                 ASSERT_TRUE(clienttest::waitUntilReadFromTheSocket(Port));
                             }
                             QTest::qWait(100);
                             released = true;
                         });
    receiver.setLossHandler([&](std::uint64_t lost) { losses.push_back(lost); });
    ASSERT_TRUE(receiver.start("127.0.0.1", Port));
    ASSERT_TRUE(clienttest::sendDatagram("halt", Port));
    ASSERT_TRUE(clienttest::runEventsUntil([&] { return released && received.size() >= 1 + Fit; }, 60000));
    QTest::qWait(200);
    ASSERT_EQ(clienttest::kernelQueue(Port).drops, 0u);
    EXPECT_EQ(received.size(), 1 + Fit);
    EXPECT_EQ(received.back().substr(0, 3), std::to_string(Fit - 1));
    EXPECT_EQ(losses, std::vector<std::uint64_t>{Sent - Fit});
}

// The poster the receiver (and the server's CAPI monitor) hands its work over with: a worker's tasks run on
// the main thread in the order posted; DropPending and the poster's end take back only its own queued tasks.
TEST(QtMainThreadPoster, RunsWorkerTasksInOrderAndDropsOnlyItsOwn) {
    auto poster = std::make_shared<ringcast::ui::QtMainThreadPoster>();
    ringcast::ui::QtMainThreadPoster other;
    constexpr int Count = 200;
    std::vector<int> ran;
    bool allOnMain = true;
    std::thread worker([&] {
        for (int i = 0; i < Count; ++i)
            poster->Post([&, i] {
                allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
                ran.push_back(i);
            });
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() >= Count; }, 5000));
    std::vector<int> inOrder(Count);
    for (int i = 0; i < Count; ++i)
        inOrder[i] = i;
    EXPECT_EQ(ran, inOrder);
    EXPECT_TRUE(allOnMain);

    // Tasks run in the order posted across posters too, so once the later marker has run, a dropped task
    // would have run before it.
    bool dropped = false;
    bool gone = false;
    bool marker = false;
    poster->Post([&] { dropped = true; });
    poster->DropPending();
    {
        ringcast::ui::QtMainThreadPoster shortLived;
        shortLived.Post([&] { gone = true; });
    }
    other.Post([&] { marker = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return marker; }, 5000));
    EXPECT_FALSE(dropped);
    EXPECT_FALSE(gone);

    // The poster still works after a DropPending.
    bool again = false;
    poster->Post([&] { again = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return again; }, 5000));
}

} // namespace
