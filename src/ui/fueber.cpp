#include "ui/fueber.h"

#include "ui/placement.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ringcast::ui {

Qt::WindowFlags FixedWindowFlags() {
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
}

TFueber::TFueber(AboutContent content, QWidget* parent)
    : QDialog(parent, FixedWindowFlags()), m_content(std::move(content)) {
    setObjectName(QStringLiteral("Fueber"));
    setFixedSize(700, 330);

    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("Image1"));
    m_picture->setGeometry(16, 16, 128, 128);
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setPixmap(m_content.picture.pixmap(128, 128));

    m_linkLabel = new QLabel(this);
    m_linkLabel->setObjectName(QStringLiteral("Label1"));
    m_linkLabel->setGeometry(16, 160, 160, 40);
    m_linkLabel->setWordWrap(true);
    m_linkLabel->setTextFormat(Qt::PlainText);
    m_linkLabel->setText(m_content.linkText);
    m_linkLabel->setCursor(Qt::PointingHandCursor);
    m_linkLabel->setStyleSheet(QStringLiteral("color: #0033cc; text-decoration: underline;"));
    m_linkLabel->installEventFilter(this);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("Memo1"));
    m_text->setGeometry(192, 16, 492, 258);
    m_text->setReadOnly(true);
    m_text->setPlainText(m_content.lines.join(QLatin1Char('\n')));

    m_close = new QPushButton(QStringLiteral("Schließen"), this);
    m_close->setObjectName(QStringLiteral("Button1"));
    m_close->setGeometry(584, 288, 100, 28);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);

    new PlacementKeeper(this, PlacementKeeper::Mode::RestoreAndSave);
}

void TFueber::setTitleLine(const QString& title) {
    while (m_content.lines.size() < 7)
        m_content.lines.append(QString());
    m_content.lines[6] = title;
    m_text->setPlainText(m_content.lines.join(QLatin1Char('\n')));
}

QStringList TFueber::textLines() const {
    return m_text->toPlainText().split(QLatin1Char('\n'));
}

void TFueber::openLink() {
    if (m_opener)
        m_opener(m_content.link);
    else
        QDesktopServices::openUrl(m_content.link);
}

} // namespace ringcast::ui

namespace ringcast::ui {

bool TFueber::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_linkLabel && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        openLink();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

QString BannerMakerLine() {
    return QStringLiteral("  Freie Software des Ringcast-Projekts.");
}

QString BannerWebAddressLine() {
    return QStringLiteral("  https://ringcast.example.org/");
}

} // namespace ringcast::ui

#include "moc_fueber.cpp"
