#pragma once
// Minimize-to-tray for a program's main window.
#include <QIcon>
#include <QObject>
#include <optional>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace ringcast::ui {

// Minimizing the window hides it and shows the tray icon (minimizedToTray); a click on the icon is
// reported (clicked) and the owner decides whether to bringBack() and hideIcon(). When the desktop has no
// system tray, minimizing only minimizes: a window is never hidden where the user could not get it back.
class TrayBehaviour : public QObject {
    Q_OBJECT
public:
    TrayBehaviour(QWidget* window, const QIcon& icon, const QString& toolTip);
    ~TrayBehaviour() override;

    bool trayAvailable() const;
    // Lets tests try the tray path on a desktop without a tray.
    void setTrayAvailableForTests(std::optional<bool> available) { m_availableOverride = available; }

    // What minimizing does: into the tray when there is one, else a plain minimize.
    void goToTray();
    // Restores the window from minimized, makes it visible and brings it to the front.
    void bringBack();
    void hideIcon();
    bool iconVisible() const;
    QSystemTrayIcon* trayIcon() const { return m_icon; }
    // What the icon tells while the window is in the tray (a count of waiting calls, say).
    void setToolTip(const QString& toolTip);
    QString toolTip() const;
    void setIcon(const QIcon& icon);
    QIcon icon() const;
    // The menu of a right click on the icon; a left click stays what clicked() reports.
    void setContextMenu(QMenu* menu);

signals:
    void minimizedToTray();
    void clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    QSystemTrayIcon* m_icon;
    std::optional<bool> m_availableOverride;
    bool m_goingToTray = false;
};

// A plain program icon drawn at run time (a coloured disc with a letter), for windows and the tray.
QIcon ProgramIcon(QChar letter);
// The same picture at 128 x 128 pixels, to draw on. Drawn once per letter and shared: every icon made
// from a fresh picture leaves a copy in Qt's pixmap cache, and the tray's icon changes with every call.
QPixmap ProgramPixmap(QChar letter);

} // namespace ringcast::ui
