/*
 * Shows one call in a modal window, writes it to the log and can close the window after a
 * countdown. ShowMessage fills the labels and the memo, starts Timer1 if the options ask for it
 * and then blocks in the modal runner, whose event loop delivers the ticks. Timer1Timer counts up
 * and ends in Button1Click, the same path as a press of the button. Whichever way the window
 * closes, a running countdown is stopped, because the next call uses the same window and timer.
 */
#include "client/upopup.h"

#include "client/uoptionen.h"
#include "ui/codepage.h"
#include "ui/named.h"
#include "ui/placement.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <string>
#include <string_view>

namespace ringcast::client {

namespace {

// Text that came from the network is shown as it is: never as markup, never as a link.
QLabel* valueLabel(QWidget* parent, const char* name) {
    QLabel* label = ::ui::Named(new QLabel(parent), name);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setOpenExternalLinks(false);
    return label;
}

const QString Schliessen = QStringLiteral("Schliessen");

} // namespace

// The options are kept by reference and asked again for each call and each tick, so the TForm2
// must outlive this dialog.
TForm3::TForm3(const TForm2& options, LogSink log, QWidget* parent)
    : QDialog(parent), m_options(options), m_log(std::move(log)),
      m_runModal([](QDialog& dialog) { return dialog.exec(); }) {
    setObjectName(QStringLiteral("Form3"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    Panel1 = ::ui::Named(new QFrame(this), "Panel1");
    Panel1->setFrameShape(QFrame::StyledPanel);
    Label1 = ::ui::Named(new QLabel(QStringLiteral("Neuer Anruf!"), Panel1), "Label1");
    QFont title(QStringLiteral("Tahoma"));
    title.setBold(true);
    title.setPointSize(14);
    Label1->setFont(title);
    Label4 = ::ui::Named(new QLabel(QStringLiteral("Datum/Uhrzeit:"), Panel1), "Label4");
    Label3 = ::ui::Named(new QLabel(QStringLiteral("MSN:"), Panel1), "Label3");
    Label2 = ::ui::Named(new QLabel(QStringLiteral("Rufnummer:"), Panel1), "Label2");
    Label5 = ::ui::Named(new QLabel(QStringLiteral("Anruftyp:"), Panel1), "Label5");
    Label6 = valueLabel(Panel1, "Label6");
    Label7 = valueLabel(Panel1, "Label7");
    Label8 = valueLabel(Panel1, "Label8");
    Label9 = valueLabel(Panel1, "Label9");
    Memo1 = ::ui::Named(new QPlainTextEdit(Panel1), "Memo1");
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    Button1 = ::ui::Named(new QPushButton(QStringLiteral("Schließen"), this), "Button1");
    Button2 = ::ui::Named(new QPushButton(QStringLiteral("Stop"), this), "Button2");
    Button1->setDefault(true);
    StatusBar1 = ::ui::Named(new QStatusBar(this), "StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    Timer1 = ::ui::Named(new QTimer(this), "Timer1");
    // One tick a second, which is what makes m_counter a number of seconds.
    Timer1->setInterval(1000);

    auto* grid = new QGridLayout(Panel1);
    grid->setContentsMargins(10, 8, 10, 10);
    grid->setHorizontalSpacing(12);
    grid->addWidget(Label1, 0, 0, 1, 2);
    grid->addWidget(Label4, 1, 0);
    grid->addWidget(Label6, 1, 1);
    grid->addWidget(Label3, 2, 0);
    grid->addWidget(Label7, 2, 1);
    grid->addWidget(Label2, 3, 0);
    grid->addWidget(Label8, 3, 1);
    grid->addWidget(Label5, 4, 0);
    grid->addWidget(Label9, 4, 1);
    grid->addWidget(Memo1, 5, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    Button1->setMinimumWidth(100);
    Button2->setMinimumWidth(80);
    buttons->addStretch();
    buttons->addWidget(Button2);
    buttons->addWidget(Button1);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(8, 8, 8, 8);
    content->addWidget(Panel1, 1);
    content->addLayout(buttons);

    // The outer layout has no margins, so that the status bar reaches the window's edges; the
    // content brings its own 8 pixels.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(content);
    outer->addWidget(StatusBar1);
    setFixedSize(DesignWidth, DesignHeight);

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreAndSave);

    connect(Timer1, &QTimer::timeout, this, &TForm3::Timer1Timer);
    connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm3::Button2Click);
}

void TForm3::addMemoLine(const QString& line) {
    m_memoLines.append(line);
}

void TForm3::ShowMessage(const stage::DatagramReading& call, bool openWindow) {
    m_memoLines.clear();
    Memo1->clear();

    QString timestamp = ui::FromCp1252(call.timestamp);
    QString msn = ui::FromCp1252(call.msn);
    QString caller = ui::FromCp1252(call.callerNumber);
    QString callType = ui::FromCp1252(call.callType);
    Label6->setText(timestamp);
    Label7->setText(msn);
    Label8->setText(caller);
    Label9->setText(callType);
    // The memo text starts with an empty line. This one goes only to the memo; the log gets its
    // own empty lines below.
    addMemoLine(QString());

    m_log.log(QString());
    m_log.log(QStringLiteral("! ANRUF ! ANRUF ! ANRUF !"));
    m_log.log(QString());
    m_log.log(QStringLiteral("Anruf am ") + timestamp);
    m_log.log(QStringLiteral("Anruf auf ") + msn);
    m_log.log(QStringLiteral("Anruf von ") + caller);
    m_log.log(QStringLiteral("Anruftyp ") + callType);
    m_log.log(QString());

    // The phone book writes line breaks inside a name as the two characters "\n".
    std::string_view name = call.name;
    if (name.empty())
        name = "Diese Rufnummer ist unbekannt.";
    // Cuts the name at each two-character mark: in "Praxis\nEmpfang" the mark is at 6, "Praxis"
    // becomes a line, 8 characters are dropped and "Empfang" is left for the code after the loop.
    // Two marks in a row give an empty line, a mark at the very end gives no extra one.
    for (std::size_t at = name.find("\\n"); at != std::string_view::npos; at = name.find("\\n")) {
        QString line = ui::FromCp1252(name.substr(0, at));
        addMemoLine(line);
        m_log.log(line);
        name.remove_prefix(at + 2);
    }
    if (!name.empty()) {
        QString line = ui::FromCp1252(name);
        addMemoLine(line);
        m_log.log(line);
    }
    // One update for all lines: a name may hold thousands of line breaks.
    Memo1->setPlainText(m_memoLines.join(QLatin1Char('\n')));

    // Checked only now, so that a call without a window is still logged and its fields are filled
    // in.
    if (!openWindow || !m_options.options().popups)
        return;
    if (m_options.options().popupsClose) {
        // The counter is reset before the caption is set, so the button starts with the full
        // timeout. The timer has to be started before the modal runner, which by default returns
        // only when the window is closed.
        m_counter = 0;
        Button2->setVisible(true);
        setCountdownCaption();
        Timer1->start();
    }
    m_runModal(*this);
}

void TForm3::setCountdownCaption() {
    Button1->setText(QStringLiteral("Schliessen (%1)").arg(m_options.options().timeout - m_counter));
}

// With a timeout of 3 the caption goes from 3 to 2, 1 and 0, and the window closes on the third
// tick. The check follows the increment, so a timeout of 0 closes on the first tick.
void TForm3::Timer1Timer() {
    ++m_counter;
    setCountdownCaption();
    if (m_counter >= m_options.options().timeout)
        Button1Click();
}

void TForm3::Button1Click() {
    // Before done(), which hides the window: hideEvent then finds the timer stopped and has
    // nothing left to do.
    endCountdown();
    done(QDialog::Accepted);
}

void TForm3::endCountdown() {
    Timer1->stop();
    m_counter = 0;
    Button1->setText(Schliessen);
}

// Ends the automatic closing for this call only; the window stays open. The next countdown resets
// m_counter and shows "Stop" again.
void TForm3::Button2Click() {
    Timer1->stop();
    Button1->setText(QStringLiteral("Schließen"));
    Button2->setVisible(false);
}

void TForm3::hideEvent(QHideEvent* event) {
    // Closed while counting down (close box, Esc): the countdown ends as if "Schliessen" had been pressed.
    // Otherwise the next call could start without a countdown and be closed by the old one, and its button
    // would still show the old number.
    if (Timer1->isActive())
        endCountdown();
    QDialog::hideEvent(event);
}

} // namespace ringcast::client

#include "moc_upopup.cpp"
