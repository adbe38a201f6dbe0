#include "ui/codepage.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace ringcast::ui {

QString FromCp1252(std::string_view bytes) {
    QStringDecoder decoder("windows-1252");
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string ToCp1252(QStringView text) {
    QStringEncoder encoder("windows-1252");
    QByteArray bytes = encoder.encode(text);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace ringcast::ui
