#pragma once
// A temporary program folder, a fixed clock and recording stand-ins for the beep, message boxes and file
// dialogs, for tests that drive the server's real windows.
#include "server/UMain.h"
#include "server/UOptionen.h"
#include "server/UTelefonbuch.h"
#include "stage/settings.h"
#include "support/fixedclock.h"
#include "support/qtapp.h"
#include "support/tempdir.h"
#include "ui/logpane.h"
#include "ui/system.h"

#include <QApplication>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace servertest {

using ringcast::server::TForm1;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TestApplication();
        stage::SetProgramBasePath(dir.file("Ringcast_Server."));
        ringcast::ui::SetBeepHandler([this] { ++beeps; });
        ringcast::ui::SetMessageBoxHandler([this](QWidget*, const QString&, const QString& text,
                                                  ringcast::ui::MessageKind) { boxes.append(text); });
        ringcast::ui::SetOpenFileNameAsker([this](QWidget*, const QString& filter) {
            filters.append(filter);
            return openAnswer;
        });
        ringcast::ui::SetSaveFileNameAsker([this](QWidget*, const QString& filter) {
            filters.append(filter);
            return saveAnswer;
        });
    }
    void TearDown() override {
        ringcast::ui::SetBeepHandler({});
        ringcast::ui::SetMessageBoxHandler({});
        ringcast::ui::SetOpenFileNameAsker({});
        ringcast::ui::SetSaveFileNameAsker({});
    }

    std::unique_ptr<TForm1> makeForm(bool runStartUp = true) {
        auto form = std::make_unique<TForm1>();
        form->log().setEchoToStandardError(false);
        if (runStartUp)
            form->startUp();
        return form;
    }

    // The log's texts without their time stamp (the clock is fixed).
    static QStringList texts(const TForm1& form) {
        QStringList out;
        const QString stamp = QStringLiteral("[2008.05.17 14:03] ");
        for (const QString& line : form.log().lines()) {
            EXPECT_TRUE(line.startsWith(stamp)) << line.toStdString();
            out.append(line.mid(stamp.size()));
        }
        return out;
    }
    // The log's texts after the eight banner lines.
    static QStringList afterBanner(const TForm1& form) { return texts(form).mid(8); }

    // Runs open() (which shows a modal window) and, once the window's loop runs, inside().
    static void whileModal(const std::function<void()>& inside, const std::function<void()>& open) {
        QTimer::singleShot(0, inside);
        QTimer guard; // a test that forgets to close the window fails instead of hanging
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            ADD_FAILURE() << "modal window left open";
            if (QWidget* w = QApplication::activeModalWidget())
                w->close();
        });
        guard.start(10000);
        open();
        guard.stop();
    }

    template <class T> static T* child(QWidget& window, const char* name) {
        T* found = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::string settings() const { return dir.file("Ringcast_Server.ini"); }
    std::string tel() const { return dir.file("Ringcast_Server.tel"); }
    std::string lst() const { return dir.file("Ringcast_Server.lst"); }
    std::string msn() const { return dir.file("Ringcast_Server.msn"); }
    void set(const char* key, const char* value) {
        ASSERT_TRUE(stage::WriteSetting(settings(), "optionen", key, value));
    }
    std::string get(const char* key) const { return stage::ReadSetting(settings(), "optionen", key); }

    testsupport::TempDir dir;
    testsupport::FixedClock clock{stage::MakeLocalTime(2008, 5, 17, 14, 3, 9)};
    int beeps = 0;
    QStringList boxes;
    QStringList filters;
    QString openAnswer;
    QString saveAnswer;
};

} // namespace servertest
