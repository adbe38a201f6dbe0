#include "client/callnotice.h"

#include "ui/codepage.h"

#include <QStringList>

#include <string_view>

namespace ringcast::client {

namespace {

// One line of the body: nothing that could break the line or that a notification service might refuse.
QString cleanLine(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0))
            c = QChar::ReplacementCharacter;
    return text;
}

// At most limit characters; text that was cut (here or before) ends in "…".
QString shortened(QString text, qsizetype limit, bool cutBefore = false) {
    if (text.size() > limit) {
        text.truncate(limit - 1);
        if (text.back().isHighSurrogate())
            text.chop(1);
        cutBefore = true;
    }
    if (cutBefore)
        text += QStringLiteral("…");
    return text;
}

QStringList nameLines(std::string_view name) {
    QStringList lines;
    for (std::size_t at = name.find("\\n"); at != std::string_view::npos; at = name.find("\\n")) {
        lines.append(cleanLine(ui::FromCp1252(name.substr(0, at))));
        name.remove_prefix(at + 2);
    }
    if (!name.empty())
        lines.append(cleanLine(ui::FromCp1252(name)));
    return lines;
}

} // namespace

CallNotice NoticeForCall(const stage::DatagramReading& call, int expireMs) {
    QStringList name = nameLines(call.name);
    const bool cut = name.size() > NoticeMaxNameLines;
    if (cut)
        name = name.mid(0, NoticeMaxNameLines);
    QStringList lines;
    lines << QStringLiteral("Rufnummer: ") +
                 shortened(cleanLine(ui::FromCp1252(call.callerNumber)), NoticeMaxFieldChars);
    // A caller the phone book does not know has no name: the popup says so in a sentence, a notification
    // simply leaves the line out rather than show that sentence as a name.
    if (!name.isEmpty())
        lines << QStringLiteral("Name: ") + shortened(name.join(QLatin1Char('\n')), NoticeMaxNameChars, cut);
    lines << QStringLiteral("MSN: ") + shortened(cleanLine(ui::FromCp1252(call.msn)), NoticeMaxFieldChars);
    return {QStringLiteral("Neuer Anruf!"), lines.join(QLatin1Char('\n')), expireMs};
}

} // namespace ringcast::client
