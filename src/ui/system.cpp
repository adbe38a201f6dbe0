#include "ui/system.h"

#include "ui/logpane.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>

namespace ringcast::ui {
namespace {

std::function<void()>& beepHandler() {
    static std::function<void()> handler;
    return handler;
}
MessageBoxHandler& messageBoxHandler() {
    static MessageBoxHandler handler;
    return handler;
}
FileNameAsker& openAsker() {
    static FileNameAsker asker;
    return asker;
}
FileNameAsker& saveAsker() {
    static FileNameAsker asker;
    return asker;
}

} // namespace

void Beep() {
    if (beepHandler())
        beepHandler()();
    else
        QApplication::beep();
}

void SetBeepHandler(std::function<void()> handler) {
    beepHandler() = std::move(handler);
}

void ShowMessageBox(QWidget* parent, const QString& title, const QString& text, MessageKind kind) {
    if (messageBoxHandler()) {
        messageBoxHandler()(parent, title, text, kind);
        return;
    }
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Without a display (a headless server under systemd) nobody could ever close the box; the text goes
        // to standard error, which is where such a program is read.
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), qUtf8Printable(LogPane::TerminalSafe(text)));
        std::fflush(stderr);
        return;
    }
    BuildMessageBox(parent, title, text, kind)->exec();
}

std::unique_ptr<QMessageBox> BuildMessageBox(QWidget* parent, const QString& title, const QString& text,
                                             MessageKind kind) {
    const QMessageBox::Icon icon = kind == MessageKind::Information ? QMessageBox::Information
                                   : kind == MessageKind::Warning   ? QMessageBox::Warning
                                                                    : QMessageBox::Critical;
    auto box = std::make_unique<QMessageBox>(icon, title, QString(), QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText); // texts may carry file names and other outside text
    box->setText(text);
    return box;
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    messageBoxHandler() = std::move(handler);
}

QString AskOpenFileName(QWidget* parent, const QString& filter) {
    if (openAsker())
        return openAsker()(parent, filter);
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

QString AskSaveFileName(QWidget* parent, const QString& filter) {
    if (saveAsker())
        return saveAsker()(parent, filter);
    // No overwrite question: saving replaces the chosen file, as the programs always did.
    return QFileDialog::getSaveFileName(parent, QString(), QString(), filter, nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}

void SetOpenFileNameAsker(FileNameAsker asker) {
    openAsker() = std::move(asker);
}
void SetSaveFileNameAsker(FileNameAsker asker) {
    saveAsker() = std::move(asker);
}

} // namespace ringcast::ui
