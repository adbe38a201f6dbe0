#include "stage/passwordfile.h"

#include <algorithm>
#include <cstring>

namespace stage {
namespace {

std::string fileName(const std::string& path) {
    return "Die Passwortdatei \"" + path + "\"";
}

PasswordFile bad(std::string error) {
    PasswordFile file;
    file.status = PasswordFile::Status::Bad;
    file.error = std::move(error);
    return file;
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

} // namespace

PasswordFile ReadPasswordFile(const std::string& path) {
    stage::FileContent read = stage::ReadPrivateFile(path, fileName(path));
    if (read.status == stage::FileContent::Status::Missing)
        return {};
    if (read.status != stage::FileContent::Status::Loaded)
        return bad(read.error);

    const std::string_view text = stage::WithoutLineEnd(read.content);
    PasswordFile file;
    if (text.empty())
        file = bad(fileName(path) + " ist leer.");
    else if (text.find_first_of("\r\n") != std::string_view::npos)
        file = bad(fileName(path) +
                   " enthält mehr als eine Zeile; das Passwort muss allein in einer Zeile stehen.");
    else if (std::any_of(text.begin(), text.end(), isControl))
        file = bad(fileName(path) + " enthält Steuerzeichen; sie sind in einem Passwort nicht erlaubt.");
    else if (text.size() > 65535)
        file = bad(fileName(path) + " ist zu lang: ein Passwort darf höchstens 65535 Bytes haben.");
    else {
        file.status = PasswordFile::Status::Loaded;
        file.password = std::string(text);
    }
    ::explicit_bzero(read.content.data(), read.content.size());
    return file;
}

stage::FileResult WritePasswordFile(const std::string& path, std::string_view password) {
    // A file that would read back as something else (or as bad) is not written at all.
    if (password.empty() || std::any_of(password.begin(), password.end(), isControl))
        return stage::FileResult::Failure(fileName(path) +
                                          " wurde nicht gespeichert: das Passwort ist leer oder enthält "
                                          "Zeilenumbrüche oder Steuerzeichen.");
    std::string line = std::string(password) + "\n";
    stage::FileResult written = stage::WriteFileAtomically(path, line, stage::FileAccess::Private);
    ::explicit_bzero(line.data(), line.size());
    return written;
}

} // namespace stage
