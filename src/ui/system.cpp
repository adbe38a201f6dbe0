#include "ui/system.h"

#include "ui/logpane.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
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

namespace {
QuestionHandler& questionHandler() {
    static QuestionHandler handler;
    return handler;
}
} // namespace

std::unique_ptr<QMessageBox> BuildQuestionBox(QWidget* parent, const QString& title, const QString& text) {
    auto box =
        std::make_unique<QMessageBox>(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    QPushButton* yes = box->addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
    yes->setObjectName(QStringLiteral("JaButton"));
    QPushButton* no = box->addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
    no->setObjectName(QStringLiteral("NeinButton"));
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    return box;
}

bool AskQuestion(QWidget* parent, const QString& title, const QString& text) {
    if (questionHandler())
        return questionHandler()(parent, title, text);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        std::fprintf(stderr, "%s: %s (Nein)\n", qUtf8Printable(title),
                     qUtf8Printable(LogPane::TerminalSafe(text)));
        std::fflush(stderr);
        return false;
    }
    std::unique_ptr<QMessageBox> box = BuildQuestionBox(parent, title, text);
    box->exec();
    return box->clickedButton() && box->clickedButton()->objectName() == QLatin1String("JaButton");
}

void SetQuestionHandler(QuestionHandler handler) {
    questionHandler() = std::move(handler);
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    messageBoxHandler() = std::move(handler);
}

std::unique_ptr<QFileDialog> BuildFileDialog(QWidget* parent, const QString& filter, FileDialogMode mode) {
    // The user's own files are at home; the folder the program was started in means nothing to them.
    auto dialog = std::make_unique<QFileDialog>(parent, QString(), QDir::homePath());
    // The entries show their descriptions alone; the patterns after them only filter.
    QFileDialog::Options options = QFileDialog::HideNameFilterDetails;
    if (mode == FileDialogMode::Save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        // No overwrite question: saving replaces the chosen file, as the programs always did.
        options |= QFileDialog::DontConfirmOverwrite;
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    dialog->setOptions(options);
    dialog->setNameFilter(filter);
    return dialog;
}

namespace {

QString askFileName(QWidget* parent, const QString& filter, FileDialogMode mode) {
    std::unique_ptr<QFileDialog> dialog = BuildFileDialog(parent, filter, mode);
    if (dialog->exec() != QDialog::Accepted)
        return {};
    return dialog->selectedFiles().value(0);
}

} // namespace

QString AskOpenFileName(QWidget* parent, const QString& filter) {
    if (openAsker())
        return openAsker()(parent, filter);
    return askFileName(parent, filter, FileDialogMode::Open);
}

QString AskSaveFileName(QWidget* parent, const QString& filter) {
    if (saveAsker())
        return saveAsker()(parent, filter);
    return askFileName(parent, filter, FileDialogMode::Save);
}

void SetOpenFileNameAsker(FileNameAsker asker) {
    openAsker() = std::move(asker);
}
void SetSaveFileNameAsker(FileNameAsker asker) {
    saveAsker() = std::move(asker);
}

} // namespace ringcast::ui
