// The server's main window with its call monitor on the real libcapi20.so.3, whose remote link leads to a
// box inside this test (fakeremotebox.h) that sends what no good box would: CONNECT_INDs cut off inside a
// number, and floods of calls that cannot be reported. What the user sees is the log pane and the datagram.
// Off screen, in a private network of its own (the server broadcasts every call).
#include "capi/CpHand.h"
#include "capi_fakes.h"
#include "fakeremotebox.h"
#include "server/serverfixture.h"
#include "stage/datagram.h"
#include "support/datagramreceiver.h"
#include "support/testmain.h"

#include <QAction>
#include <QElapsedTimer>

#include <algorithm>

using namespace servertest;
using capitest::Bytes;
using capitest::ConnectInd;
using capitest::DisconnectInd;
using capitest::FakeRemoteBox;

namespace {

FakeRemoteBox* box = nullptr;

class RemoteServer : public ServerTest {
protected:
    // Lets the GUI thread handle what the pump thread hands over until the condition holds.
    static bool processUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    std::unique_ptr<TForm1> activeForm() {
        auto form = makeForm();
        form->action(QStringLiteral("aktiviert"))->trigger();
        EXPECT_TRUE(form->monitorActive());
        return form;
    }

    static bool logged(const TForm1& form, const QString& line) { return afterBanner(form).contains(line); }
};

// The called number is the first struct of a CONNECT_IND, the calling number the second; each cut below
// leaves the message's Length counting all of it. A number that did not arrive whole is announced as no
// number at all, never as its first digits followed by NULs.
TEST_F(RemoteServer, CallCutInsideANumberIsAnnouncedWithoutFiller) {
    testsupport::DatagramReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    auto form = activeForm();

    struct Case {
        std::size_t sent; // octets of the message that the frame carries
        const char* msn;
        const char* caller;
    };
    const Case cases[] = {
        {47, "5551234", "0301234567"}, // whole
        {17, "", ""},                  // 3 octets into the called number
        {28, "5551234", ""},           // inside the calling number
    };
    std::uint32_t plci = 0x0101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Bytes call = ConnectInd(plci, 16, "5551234", "0301234567");
        ASSERT_EQ(call.size(), 47u);
        call.resize(c.sent);
        ASSERT_TRUE(box->SendToApplication(call));
        const QString line = QStringLiteral("Anruf auf %1 von %2.").arg(c.msn, c.caller);
        EXPECT_TRUE(processUntil([&] { return logged(*form, line); }))
            << afterBanner(*form).join('|').toStdString();
        const auto datagram = receiver.receive(5000);
        ASSERT_TRUE(datagram);
        const stage::DatagramReading reading = stage::ReadDatagram(*datagram);
        ASSERT_TRUE(reading.accepted);
        EXPECT_EQ(reading.msn, c.msn);
        EXPECT_EQ(reading.callerNumber, c.caller);
        plci += 0x100;
    }
    for (const QString& line : afterBanner(*form))
        EXPECT_FALSE(line.contains(QChar(0))) << line.toStdString();
}

// Calls that cannot be reported (a CONNECT_IND longer than the library's buffer, calls beyond the table of
// connections) are told in one line per reason with their count, in any mode, once the flood is over; the
// next genuine call is announced as usual.
TEST_F(RemoteServer, FloodOfCallsThatCannotBeReportedIsOneLinePerReason) {
    auto form = activeForm();
    ASSERT_NE(form->CAPIISDN1().Capi(), nullptr);
    form->CAPIISDN1().Capi()->MaxConnections = 2; // instead of the 4,096 a real flood would have to fill

    const auto plci = [](std::uint32_t call) { return call << 8 | 1; };
    for (std::uint32_t call = 1; call <= 20; ++call) {
        // A call whose CONNECT_IND carries 3,000 octets (user data, say): the library keeps 2,048 of them.
        Bytes longer = ConnectInd(plci(call), 16, "5551234", "0301234567");
        longer.resize(3000, 0x5A);
        longer[0] = 3000 & 0xFF;
        longer[1] = 3000 >> 8;
        ASSERT_TRUE(box->SendToApplication(longer));
    }
    for (std::uint32_t call = 21; call <= 52; ++call)
        ASSERT_TRUE(
            box->SendToApplication(ConnectInd(plci(call), 16, "5551234", "030" + std::to_string(call))));

    const QString tooLong = QStringLiteral("! 20 Anrufe verworfen: CAPI-Nachricht länger als 2048 Bytes.");
    const QString tooMany = QStringLiteral("! 30 Anrufe verworfen: mehr als 2 Anrufe gleichzeitig.");
    EXPECT_TRUE(processUntil([&] { return logged(*form, tooLong) && logged(*form, tooMany); }))
        << afterBanner(*form).join('|').toStdString();

    // One of the two calls that found room ends: the next call is announced.
    ASSERT_TRUE(box->SendToApplication(DisconnectInd(plci(21))));
    ASSERT_TRUE(box->SendToApplication(ConnectInd(plci(53), 16, "5551234", "0309999")));
    const QString next = QStringLiteral("Anruf auf 5551234 von 0309999.");
    EXPECT_TRUE(processUntil([&] { return logged(*form, next); }));

    QStringList expected = {QStringLiteral("< CAPI aktiviert"),
                            QStringLiteral("Anruf auf 5551234 von 03021."),
                            QStringLiteral("Anruf auf 5551234 von 03022."),
                            tooLong,
                            tooMany,
                            next};
    QStringList seen = afterBanner(*form);
    // The two lines of the flood come together, in either order.
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
}

} // namespace

int testsupport::RunTests(int& argc, char** argv) {
    return capitest::RunTestsWithFakeBoxHere(argc, argv, box,
                                             [](FakeRemoteBox& fake) { fake.AnswerListen(); });
}
