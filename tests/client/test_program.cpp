// The built Ringcast_Client program, started as its own process in this test's private network: datagrams
// from the stage library go to it by broadcast, and its log arrives on its standard error.
#include "clienttest.h"

#include "stage/clock.h"
#include "stage/datagram.h"
#include "support/fixedclock.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

constexpr std::uint16_t Port = 2727;

class ProgramTest : public ::testing::Test {
protected:
    void startProgram(const std::vector<std::string>& settings) {
        std::filesystem::path program = dir.path() / "Ringcast_Client";
        std::filesystem::copy_file(std::filesystem::path(RINGCAST_BIN_DIR) / "Ringcast_Client", program);
        std::string content;
        for (const std::string& line : settings)
            content += line + "\r\n";
        testsupport::WriteWholeFile(dir.file("Ringcast_Client.ini"), content);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setWorkingDirectory(QString::fromStdString(dir.path().string()));
        process.start(QString::fromStdString(program.string()), {});
        ASSERT_TRUE(process.waitForStarted(10000));
        ASSERT_TRUE(waitForLine("> System aktiviert.")) << errors.toStdString();
    }
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(5000);
        }
    }

    // Everything the program wrote to standard error so far, line by line, without the time stamps.
    QStringList lines() {
        errors += QString::fromUtf8(process.readAllStandardError());
        QStringList texts;
        for (const QString& line : errors.split(QLatin1Char('\n'))) {
            qsizetype end = line.indexOf(QStringLiteral("] "));
            if (line.startsWith(QLatin1Char('[')) && end > 0)
                texts.append(line.mid(end + 2));
        }
        return texts;
    }
    bool waitForLine(const QString& text, qsizetype count = 1, int timeoutMs = 10000) {
        QElapsedTimer waited;
        waited.start();
        while (lines().count(text) < count) {
            if (process.state() == QProcess::NotRunning || waited.elapsed() > timeoutMs)
                return false;
            process.waitForReadyRead(200);
        }
        return true;
    }
    void broadcast(const std::string& bytes) {
        ASSERT_TRUE(clienttest::sendDatagram(bytes, Port, "255.255.255.255"));
    }

    testsupport::TempDir dir;
    QProcess process;
    QString errors;
};

TEST_F(ProgramTest, LogsAcceptedCallsDropsStaleOnesAndSurvivesHostileDatagrams) {
    startProgram({"[optionen]", "automatisch_aktivieren=1", "debug=1", "popup_aktivieren=0"});

    broadcast(stage::BuildDatagram("4711", "0301234567", "Sprache", "Erika Mustermann\\nFirma"));
    ASSERT_TRUE(waitForLine("Firma")) << errors.toStdString();
    QStringList log = lines();
    qsizetype call = log.indexOf("! ANRUF ! ANRUF ! ANRUF !");
    ASSERT_GE(call, 0);
    ASSERT_GE(log.size(), call + 9);
    EXPECT_TRUE(log.at(call + 2).startsWith("Anruf am 2")) << log.at(call + 2).toStdString();
    EXPECT_EQ(log.mid(call + 1, 8),
              QStringList({"", log.at(call + 2), "Anruf auf 4711", "Anruf von 0301234567", "Anruftyp Sprache",
                           "", "Erika Mustermann", "Firma"}));

    std::string stale;
    {
        testsupport::FixedClock past(stage::SystemLocalNow() - std::chrono::minutes(20));
        stale = stage::BuildDatagram("4711", "0309999999", "Sprache", "Veraltet");
    }
    broadcast(stale);
    ASSERT_TRUE(waitForLine("Token war fehlerhaft.")) << errors.toStdString();

    std::string breaks;
    for (int i = 0; i < 5000; ++i)
        breaks += "\\n";
    // One at a time, each until the program has dealt with it: big datagrams sent in a burst could overflow
    // the socket's receive queue, and a lost one would prove nothing here.
    const std::vector<std::string> hostile = {
        std::string(),
        std::string("garbage"),
        std::string(65000, '1'),
        std::string("\0\0\0", 3),
        stage::BuildDatagram("<b>", "<a href=\"x\">", "<img src=x>", std::string("<i>\0</i>", 8)),
        stage::BuildDatagram("1", "2", "3", breaks),
        stage::BuildDatagram("1", "2", "3", std::string(20000, 'x'))};
    for (const std::string& bytes : hostile) {
        QStringList before = lines();
        qsizetype handled = before.count("Token war fehlerhaft.") + before.count("! ANRUF ! ANRUF ! ANRUF !");
        broadcast(bytes);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                process.waitForReadyRead(50);
                QStringList now = lines();
                return now.count("Token war fehlerhaft.") + now.count("! ANRUF ! ANRUF ! ANRUF !") > handled;
            },
            10000))
            << bytes.size();
    }
    broadcast(stage::BuildDatagram("4711", "0307777777", "Sprache", "Zum Schluss"));
    ASSERT_TRUE(waitForLine("Zum Schluss")) << errors.toStdString();
    log = lines();
    EXPECT_EQ(log.count("! ANRUF ! ANRUF ! ANRUF !"), 5) << log.filter("Anruf von").join(" | ").toStdString();
    EXPECT_FALSE(log.contains("Anruf von 0309999999"));
    EXPECT_TRUE(log.contains("Anruf von <a href=\"x\">"));
    EXPECT_EQ(process.state(), QProcess::Running);
}

TEST_F(ProgramTest, PopupsThatCloseThemselvesHoldBackTheNextCall) {
    startProgram({"[optionen]", "automatisch_aktivieren=1", "popup_aktivieren=1", "popups_schliessen=1",
                  "popups_timeout=1"});
    QElapsedTimer clock;
    clock.start();
    broadcast(stage::BuildDatagram("1", "0301111111", "", "Erster"));
    broadcast(stage::BuildDatagram("2", "0302222222", "", "Zweiter"));
    ASSERT_TRUE(waitForLine("Erster")) << errors.toStdString();
    qint64 first = clock.elapsed();
    ASSERT_TRUE(waitForLine("Zweiter")) << errors.toStdString();
    qint64 second = clock.elapsed();
    // The second call is handled only after the first popup has counted down its second.
    EXPECT_GE(second - first, 500);
    QStringList log = lines();
    EXPECT_LT(log.indexOf("Anruf von 0301111111"), log.indexOf("Anruf von 0302222222"));
    EXPECT_EQ(process.state(), QProcess::Running);
}

} // namespace
