#include "signing/key.h"

#include "signing/base32.h"
#include "signing/sodium.h"
#include "stage/settings.h"

#include <cstdio>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>

namespace signing {
namespace detail {

void EnsureSodium() {
    // A function-local static: initialised once, and other threads wait until it is done.
    static const bool ready = [] {
        if (::sodium_init() < 0)
            throw std::runtime_error("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

} // namespace detail

namespace {

std::string keyFileName(const std::string& path) {
    return "Die Schlüsseldatei \"" + path + "\"";
}

KeyFile bad(std::string error) {
    KeyFile file;
    file.status = KeyFile::Status::Bad;
    file.error = std::move(error);
    return file;
}

bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

bool isSkipped(char c) {
    return c == ' ' || c == '\t' || c == '-';
}

} // namespace

Key GenerateKey() {
    detail::EnsureSodium();
    Key key;
    ::randombytes_buf(key.data(), key.size());
    return key;
}

std::string GroupedKeyText(const Key& key) {
    const std::string text = Base32(key);
    std::string grouped;
    grouped.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            grouped += ' ';
        grouped += text[i];
    }
    return grouped;
}

std::optional<Key> KeyFromText(std::string_view text) {
    std::optional<std::vector<std::uint8_t>> bytes = FromBase32(text);
    if (!bytes || bytes->size() != Key().size())
        return std::nullopt;
    Key key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    ::sodium_memzero(bytes->data(), bytes->size());
    return key;
}

KeyFile ReadKeyFile(const std::string& path) {
    stage::FileContent read = stage::ReadPrivateFile(path, keyFileName(path));
    if (read.status == stage::FileContent::Status::Missing)
        return {};
    if (read.status != stage::FileContent::Status::Loaded)
        return bad(read.error);

    // One line; its end may be LF or CR LF.
    const std::string_view text = stage::WithoutLineEnd(read.content);
    std::size_t characters = 0;
    bool invalid = false;
    for (char c : text) {
        if (isKeyCharacter(c))
            ++characters;
        else if (!isSkipped(c))
            invalid = true;
    }
    KeyFile file;
    if (characters == 0 && !invalid)
        file = bad(keyFileName(path) + " ist leer.");
    else if (invalid)
        file = bad(keyFileName(path) +
                   " enthält ungültige Zeichen; ein Schlüssel besteht nur aus A–Z und 2–7 in einer Zeile.");
    else if (characters != KeyTextLength)
        file = bad(keyFileName(path) +
                   " enthält keinen gültigen Schlüssel: er muss genau 52 Zeichen lang sein, "
                   "gefunden wurden " +
                   std::to_string(characters) + ".");
    else if (std::optional<Key> key = KeyFromText(text)) {
        file.status = KeyFile::Status::Loaded;
        file.key = *key;
    } else
        file = bad(keyFileName(path) + " enthält keinen gültigen Schlüssel: das letzte Zeichen passt nicht.");
    ::sodium_memzero(read.content.data(), read.content.size());
    return file;
}

stage::FileResult WriteKeyFile(const std::string& path, const Key& key) {
    std::string line = Base32(key) + "\n";
    stage::FileResult written = stage::WriteFileAtomically(path, line, stage::FileAccess::Private);
    ::sodium_memzero(line.data(), line.size());
    return written;
}

stage::FileResult RemoveKeyFile(const std::string& path) {
    return stage::RemoveFile(path);
}

std::string KeyFilePath() {
    return stage::ProgramBasePath() + "key";
}

} // namespace signing
