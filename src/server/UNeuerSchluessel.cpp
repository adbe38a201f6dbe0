#include "server/UNeuerSchluessel.h"

#include "ui/errorreport.h"
#include "ui/fueber.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ringcast::server {

TNeuerSchluessel::TNeuerSchluessel(const QString& keyText, QWidget* parent)
    : QDialog(parent, ui::FixedWindowFlags()) {
    setObjectName(QStringLiteral("NeuerSchluessel"));
    setWindowTitle(QStringLiteral("Neuer Schlüssel"));

    auto* hint = new QLabel(
        QStringLiteral("Tragen Sie diesen Schlüssel bei jedem Client unter System/Schlüssel ein. Er wird nur "
                       "jetzt angezeigt; wer ihn kennt, kann Anrufe melden."),
        this);
    hint->setObjectName(QStringLiteral("Hinweis"));
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    m_key = new QLineEdit(keyText, this);
    m_key->setObjectName(QStringLiteral("schluessel"));
    m_key->setReadOnly(true);
    m_key->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_key->setMinimumWidth(m_key->fontMetrics().horizontalAdvance(keyText) + 16);
    m_copy = new QPushButton(QStringLiteral("Kopieren"), this);
    m_copy->setObjectName(QStringLiteral("KopierenButton"));
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("OkButton"));
    m_ok->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_copy);
    buttons->addWidget(m_ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(m_key);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_copy, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { KopierenClick(); }); });
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    m_key->selectAll();
}

TNeuerSchluessel::~TNeuerSchluessel() {
    m_key->clear();
}

QString TNeuerSchluessel::keyText() const {
    return m_key->text();
}

void TNeuerSchluessel::KopierenClick() {
    QApplication::clipboard()->setText(m_key->text());
}

void ShowNewKey(QWidget* parent, const QString& keyText) {
    TNeuerSchluessel window(keyText, parent);
    window.exec();
}

} // namespace ringcast::server

#include "moc_UNeuerSchluessel.cpp"
