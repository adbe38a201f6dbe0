/*
 * Lets the user set or remove the key stored in the key file. laden reads the file and turns its
 * status into the text at the top; after a successful change the handlers call it again, so the
 * window shows what is on disk and not what was typed. A file that cannot be written or removed
 * makes the handler throw stage::FileIoError, and the button connections therefore run the
 * handlers inside ui::ReportErrors.
 */
#include "client/uschluessel.h"

#include "signing/key.h"
#include "stage/settings.h"
#include "ui/dialogfooter.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace ringcast::client {

TSchluessel::TSchluessel(LogSink log, QWidget* parent)
    : QDialog(parent, ui::FixedWindowFlags()), m_log(std::move(log)) {
    setObjectName(QStringLiteral("Schluessel"));

    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("SchluesselStatus"));
    m_state->setTextFormat(Qt::PlainText);
    m_state->setWordWrap(true);
    auto* label = new QLabel(QStringLiteral("Neuer Schlüssel (wie ihn der Server angezeigt hat):"), this);
    label->setObjectName(QStringLiteral("Label1"));
    m_key = new QLineEdit(this);
    m_key->setObjectName(QStringLiteral("schluessel"));
    m_key->setEchoMode(QLineEdit::Password); // a secret is never shown, also not while it is typed
    m_key->setPlaceholderText(QStringLiteral("Schlüssel einfügen"));
    ui::KeepOnOneLine(m_key);
    label->setBuddy(m_key);

    const ui::DialogFooter footer = ui::MakeDialogFooter(this);
    m_ok = footer.ok;
    m_abbrechen = footer.abbrechen;
    m_status = footer.status;
    m_ok->setDefault(true);
    m_remove = new QPushButton(QStringLiteral("Schlüssel entfernen"), this);
    m_remove->setObjectName(QStringLiteral("EntfernenButton"));
    // Position 0 puts the remove button ahead of the ones the footer already holds.
    footer.buttons->insertWidget(0, m_remove);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 0);
    layout->addWidget(m_state);
    layout->addSpacing(6);
    layout->addWidget(label);
    layout->addWidget(m_key);
    layout->addSpacing(6);
    layout->addLayout(footer.buttons);
    layout->addWidget(m_status);
    // The window takes the size its contents ask for and follows the state text when that wraps to
    // more or fewer lines. The minimum width of the key field keeps it from becoming too narrow.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_key->setMinimumWidth(380);

    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_remove, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { EntfernenClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreOnly);
}

void TSchluessel::laden() {
    // accept() and reject() do not empty the field, so the handlers call laden before closing to
    // keep a typed key from staying in it.
    m_key->clear();
    setStatus(QString());
    const signing::KeyFile file = signing::ReadKeyFile(signing::KeyFilePath());
    switch (file.status) {
    case signing::KeyFile::Status::Missing:
        m_state->setText(QStringLiteral("Kein Schlüssel gesetzt: jeder Anruf wird angezeigt."));
        break;
    case signing::KeyFile::Status::Loaded:
        m_state->setText(QStringLiteral("Ein Schlüssel ist gesetzt: nur vom Server signierte Anrufe werden "
                                        "angezeigt."));
        break;
    case signing::KeyFile::Status::Bad:
        m_state->setText(QString::fromStdString(file.error) +
                         QStringLiteral(" Bis der Schlüssel berichtigt oder entfernt ist, wird kein Anruf "
                                        "angezeigt."));
        break;
    }
    // Also enabled for a bad file, since removing it is one of the two ways out that the text
    // above offers.
    m_remove->setEnabled(file.status != signing::KeyFile::Status::Missing);
}

QString TSchluessel::stateText() const {
    return m_state->text();
}

QString TSchluessel::statusText() const {
    return m_status->currentMessage();
}

void TSchluessel::setStatus(const QString& text) {
    ui::ShowStatus(m_status, text);
}

void TSchluessel::OkClick() {
    const QString text = m_key->text();
    // OK with an empty or blank field means no change: the window closes and a stored key stays.
    // Removing a key takes its own button and a confirmation.
    if (text.trimmed().isEmpty()) {
        laden();
        accept();
        return;
    }
    const std::optional<signing::Key> key = signing::KeyFromText(text.toStdString());
    if (!key) {
        ui::Beep();
        // The field keeps its text and the focus, so the entry can be corrected; the key file has
        // not been touched yet.
        setStatus(QStringLiteral("Ungültiger Schlüssel: 52 Zeichen aus A-Z und 2-7."));
        m_key->setFocus();
        return;
    }
    const stage::FileResult written = signing::WriteKeyFile(signing::KeyFilePath(), *key);
    if (!written)
        throw stage::FileIoError(written.error); // the window stays open with what was entered
    // Logged only once the file is written, since a failed write has already left by the
    // exception.
    m_log.log(QStringLiteral("Schlüssel gespeichert."));
    laden();
    accept();
}

void TSchluessel::EntfernenClick() {
    if (!ui::AskQuestion(this, windowTitle(),
                         QStringLiteral("Ohne Schlüssel zeigt dieser Client jeden Anruf an, auch gefälschte. "
                                        "Schlüssel entfernen?")))
        return;
    const stage::FileResult removed = signing::RemoveKeyFile(signing::KeyFilePath());
    if (!removed)
        throw stage::FileIoError(removed.error);
    m_log.log(QStringLiteral("Schlüssel entfernt."));
    // The window stays open and shows the new state, with the remove button off once the file is
    // gone.
    laden();
}

void TSchluessel::AbbrechenClick() {
    // Reads the state again and drops whatever was typed before the window closes.
    laden();
    reject();
}

} // namespace ringcast::client

#include "moc_uschluessel.cpp"
