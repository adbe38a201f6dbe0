#pragma once
// The call popup: shows one announced call and can close itself after a countdown. It is created once and
// reused for every call, so button captions and the visibility of "Stop" carry over from call to call.
#include "client/logsink.h"
#include "stage/datagram.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class QFrame;

namespace ringcast::client {

class TForm2;

class TForm3 : public QDialog {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 312;
    static constexpr int DesignHeight = 308;

    // Shows the window modally and returns its result. Tests replace it so that nothing blocks.
    using ModalRunner = std::function<int(QDialog&)>;

    TForm3(const TForm2& options, LogSink log, QWidget* parent = nullptr);

    // Logs the call and, when popups are on, shows the window modally; returns when it has been closed,
    // or at once when popups are off or openWindow is false (the call is announced another way). The
    // fields are those of an accepted datagram.
    void ShowMessage(const stage::DatagramReading& call, bool openWindow = true);

    void setModalRunner(ModalRunner runner) { m_runModal = std::move(runner); }
    int counter() const { return m_counter; }
    QStringList memoLines() const { return m_memoLines; }

    QFrame* Panel1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* Label9;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QStatusBar* StatusBar1;
    QTimer* Timer1;

public slots:
    void Timer1Timer();
    void Button1Click();
    void Button2Click();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void addMemoLine(const QString& line);
    void setCountdownCaption();
    // What "Schliessen" does to the countdown, without closing the window.
    void endCountdown();

    const TForm2& m_options;
    LogSink m_log;
    ModalRunner m_runModal;
    QStringList m_memoLines;
    int m_counter = 0; // seconds of the countdown elapsed
};

} // namespace ringcast::client
