#pragma once
// The about window, shared by both programs with their own texts.
#include <QDialog>
#include <QIcon>
#include <QStringList>
#include <QUrl>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace ringcast::ui {

// What one program shows in its about window.
struct AboutContent {
    QStringList lines; // the read-only text; line 7 (index 6) is where the program title goes
    QString linkText;  // the clickable label
    QUrl link;         // opened in the default browser
    QIcon picture;
};

// Fixed 700 x 330 window (objectName "Fueber") with a picture, a link label, a read-only text and a
// "Schließen" button; keeps its position under "Window->Fueber".
class TFueber : public QDialog {
    Q_OBJECT
public:
    explicit TFueber(AboutContent content, QWidget* parent = nullptr);

    // Puts the program title into line 7 (index 6) of the text, adding empty lines if it is shorter.
    void setTitleLine(const QString& title);
    QStringList textLines() const;
    // What a click on the link label does (QDesktopServices; a test may replace it).
    void openLink();
    void setLinkOpener(std::function<void(const QUrl&)> opener) { m_opener = std::move(opener); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AboutContent m_content;
    QLabel* m_picture;
    QLabel* m_linkLabel;
    QPlainTextEdit* m_text;
    QPushButton* m_close;
    std::function<void(const QUrl&)> m_opener;
};

// The maker's lines of both programs' start-up banner, with their two leading spaces: who makes the
// programs and on what terms, and where they live on the web.
QString BannerMakerLine();
QString BannerWebAddressLine();

// Title bar of every window of both programs: system menu (with close) and minimize button only.
Qt::WindowFlags FixedWindowFlags();

} // namespace ringcast::ui
