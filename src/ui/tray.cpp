#include "ui/tray.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace ringcast::ui {

TrayBehaviour::TrayBehaviour(QWidget* window, const QIcon& icon, const QString& toolTip)
    : QObject(window), m_window(window), m_icon(new QSystemTrayIcon(icon, this)) {
    m_icon->setToolTip(toolTip);
    window->installEventFilter(this);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit clicked();
    });
}

TrayBehaviour::~TrayBehaviour() {
    m_window->removeEventFilter(this);
}

bool TrayBehaviour::trayAvailable() const {
    return m_availableOverride ? *m_availableOverride : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayBehaviour::goToTray() {
    if (!trayAvailable()) {
        if (!m_window->isVisible() || !m_window->isMinimized())
            m_window->showMinimized();
        return;
    }
    m_goingToTray = true;
    m_window->hide();
    m_icon->show();
    m_goingToTray = false;
    emit minimizedToTray();
}

void TrayBehaviour::bringBack() {
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void TrayBehaviour::hideIcon() {
    m_icon->hide();
}

bool TrayBehaviour::iconVisible() const {
    return m_icon->isVisible();
}

void TrayBehaviour::setToolTip(const QString& toolTip) {
    m_icon->setToolTip(toolTip);
}

QString TrayBehaviour::toolTip() const {
    return m_icon->toolTip();
}

void TrayBehaviour::setIcon(const QIcon& icon) {
    m_icon->setIcon(icon);
}

QIcon TrayBehaviour::icon() const {
    return m_icon->icon();
}

void TrayBehaviour::setContextMenu(QMenu* menu) {
    m_icon->setContextMenu(menu);
}

bool TrayBehaviour::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::WindowStateChange && !m_goingToTray &&
        m_window->isMinimized() && m_window->isVisible() && trayAvailable()) {
        // Hiding inside the state change confuses some window managers; do it right after.
        QTimer::singleShot(0, this, [this] {
            if (m_window->isMinimized() && m_window->isVisible())
                goToTray();
        });
    }
    return QObject::eventFilter(watched, event);
}

QPixmap ProgramPixmap(QChar letter) {
    const QString key = QStringLiteral("ringcast-program-icon-") + letter;
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    pixmap = QPixmap(128, 128);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0, 90, 160));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(4, 4, 120, 120);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(80);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString(letter));
    painter.end();
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QIcon ProgramIcon(QChar letter) {
    return QIcon(ProgramPixmap(letter));
}

} // namespace ringcast::ui

#include "moc_tray.cpp"
