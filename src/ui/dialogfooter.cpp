#include "ui/dialogfooter.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStatusBar>

namespace ringcast::ui {

DialogFooter MakeDialogFooter(QWidget* dialog) {
    DialogFooter footer;
    footer.ok = new QPushButton(QStringLiteral("OK"), dialog);
    footer.ok->setObjectName(QStringLiteral("OkButton"));
    footer.abbrechen = new QPushButton(QStringLiteral("Abbrechen"), dialog);
    footer.abbrechen->setObjectName(QStringLiteral("AbbrechenButton"));
    footer.buttons = new QHBoxLayout;
    footer.buttons->addStretch(1);
    footer.buttons->addWidget(footer.ok);
    footer.buttons->addWidget(footer.abbrechen);
    footer.status = MakeStatusLine(dialog);
    return footer;
}

QStatusBar* MakeStatusLine(QWidget* dialog) {
    auto* status = new QStatusBar(dialog);
    status->setObjectName(QStringLiteral("StatusBar1"));
    status->setSizeGripEnabled(false);
    return status;
}

void ShowStatus(QStatusBar* status, const QString& text) {
    if (text.isEmpty())
        status->clearMessage();
    else
        status->showMessage(text);
}

} // namespace ringcast::ui
