#pragma once
// Log lines as a program writes them to standard error, "[yyyy.mm.dd hh:mm] text" (header only, so the
// support library itself needs no Qt).
#include <QString>
#include <QStringList>

namespace testsupport {

// The texts of the stamped lines without their time stamps; lines without a stamp (anything else the
// program or Qt wrote) are left out.
inline QStringList WithoutTimeStamps(const QStringList& lines) {
    QStringList texts;
    for (const QString& line : lines) {
        const qsizetype end = line.indexOf(QStringLiteral("] "));
        if (line.startsWith(QLatin1Char('[')) && end > 0)
            texts.append(line.mid(end + 2));
    }
    return texts;
}

} // namespace testsupport
