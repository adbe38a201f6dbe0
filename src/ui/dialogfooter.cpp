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
    footer.status = new QStatusBar(dialog);
    footer.status->setObjectName(QStringLiteral("StatusBar1"));
    footer.status->setSizeGripEnabled(false);
    return footer;
}

} // namespace ringcast::ui
