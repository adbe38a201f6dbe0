#include "server/phonebook.h"

#include "stage/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace ringcast::server {
namespace {

constexpr std::string_view Separator = "\",\"";

// Reads a whole open file; false on a read error.
bool readAll(int fd, std::string& content) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// Splits after the first character into up to four separator-delimited parts.
std::array<std::string_view, 4> splitParts(std::string_view line) {
    std::array<std::string_view, 4> parts{};
    std::string_view rest = line.size() > 1 ? line.substr(1) : std::string_view{};
    for (int i = 0; i < 3; ++i) {
        std::size_t sep = rest.find(Separator);
        if (sep == std::string_view::npos) {
            parts[static_cast<std::size_t>(i)] = rest;
            return parts;
        }
        parts[static_cast<std::size_t>(i)] = rest.substr(0, sep);
        rest = rest.substr(sep + Separator.size());
    }
    parts[3] = rest;
    return parts;
}

std::string_view lineAt(std::string_view content, std::size_t start) {
    std::size_t end = content.find_first_of("\r\n", start);
    return content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

} // namespace

std::string EntryLine(const EntryFields& f) {
    std::string line;
    line.reserve(f.land.size() + f.vorwahl.size() + f.rufnummer.size() + f.anrufer.size() + 11);
    line += '"';
    line += f.land;
    line += Separator;
    line += f.vorwahl;
    line += Separator;
    line += f.rufnummer;
    line += Separator;
    line += f.anrufer;
    line += '"';
    return line;
}

EntryFields SplitEntryLine(std::string_view line) {
    auto parts = splitParts(line);
    std::string_view name = parts[3];
    std::size_t quote = name.find('"');
    if (quote != std::string_view::npos)
        name = name.substr(0, quote);
    return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(name)};
}

EntryFields SplitEntryLineForEditor(std::string_view line) {
    auto parts = splitParts(line);
    std::string_view name = parts[3];
    if (!name.empty())
        name.remove_suffix(1);
    return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(name)};
}

std::vector<std::string> SplitRowFields(std::string_view row) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    const std::size_t n = row.size();
    if (n == 0)
        return fields;
    for (;;) {
        std::string field;
        if (i < n && row[i] == '"') {
            ++i;
            while (i < n) {
                if (row[i] == '"') {
                    if (i + 1 < n && row[i + 1] == '"') { // a doubled quote stands for one
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += row[i++];
            }
            while (i < n && row[i] != ',') // anything after the closing quote up to the comma is dropped
                ++i;
        } else {
            while (i < n && row[i] != ',')
                field += row[i++];
        }
        fields.push_back(std::move(field));
        if (i >= n)
            break;
        ++i; // the comma
        if (i == n) {
            fields.emplace_back();
            break;
        }
    }
    return fields;
}

std::array<std::string, 9> NumberForms(const EntryFields& f) {
    const std::string& c = f.land;
    const std::string& a = f.vorwahl;
    const std::string& n = f.rufnummer;
    return {c + a + n,
            "+" + c + a + n,
            "+" + c + "0" + a + n,
            "+00" + c + a + n,
            "+00" + c + "0" + a + n,
            "00" + c + a + n,
            "00" + c + "0" + a + n,
            "0" + a + n,
            n};
}

std::string EncodeQuotes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        if (ch == '"')
            out += QuoteEntity;
        else
            out += ch;
    }
    return out;
}

std::string DecodeQuotes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        if (name.compare(i, QuoteEntity.size(), QuoteEntity) == 0) {
            out += '"';
            i += QuoteEntity.size();
        } else {
            out += name[i++];
        }
    }
    return out;
}

std::vector<std::string> SplitTextLines(std::string_view content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(content.substr(start, i - start));
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < content.size())
        lines.emplace_back(content.substr(start));
    return lines;
}

std::string JoinCrLf(const std::vector<std::string>& lines) {
    std::size_t total = 0;
    for (const std::string& l : lines)
        total += l.size() + 2;
    std::string out;
    out.reserve(total);
    for (const std::string& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

LinesFile ReadLinesFile(const std::string& path) {
    LinesFile result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? LinesFile::Status::Missing : LinesFile::Status::Unreadable;
        return result;
    }
    std::string content;
    bool ok = readAll(fd, content);
    ::close(fd);
    if (!ok) {
        result.status = LinesFile::Status::Unreadable;
        return result;
    }
    result.status = LinesFile::Status::Loaded;
    result.lines = SplitTextLines(content);
    return result;
}

void WriteLinesFile(const std::string& path, const std::vector<std::string>& lines, bool deleteWhenEmpty) {
    if (lines.empty() && deleteWhenEmpty) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw stage::FileIoError("cannot delete " + path + ": " + std::strerror(errno));
        return;
    }
    stage::WriteFileAtomically(path, JoinCrLf(lines));
}

std::string PhoneBookIndex::IndexContent(const std::vector<std::string>& phoneBookLines) {
    std::string content;
    std::size_t estimate = 0;
    for (const std::string& l : phoneBookLines)
        estimate += 9 * (l.size() + 8);
    content.reserve(estimate);
    for (const std::string& line : phoneBookLines) {
        EntryFields fields = SplitEntryLine(line);
        for (const std::string& form : NumberForms(fields)) {
            content += form;
            content += '=';
            content += fields.anrufer;
            content += "\r\n";
        }
    }
    return content;
}

void PhoneBookIndex::rebuild(const std::vector<std::string>& phoneBookLines) {
    std::string content = IndexContent(phoneBookLines);
    stage::WriteFileAtomically(m_path, content);
    FileStamp stamp;
    if (currentStamp(stamp))
        adopt(std::move(content), stamp);
    else
        forget();
}

bool PhoneBookIndex::currentStamp(FileStamp& stamp) const {
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0)
        return false;
    stamp = {st.st_dev, st.st_ino, st.st_size,
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return true;
}

void PhoneBookIndex::forget() {
    m_loaded = false;
    m_content.clear();
    m_content.shrink_to_fit();
    m_keys.clear();
    m_keys.shrink_to_fit();
}

void PhoneBookIndex::adopt(std::string content, const FileStamp& stamp) {
    m_content = std::move(content);
    m_keys.clear();
    std::hash<std::string_view> hasher;
    std::string_view all = m_content;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(start, end - start);
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos) // a line without "=" names nobody
            m_keys.push_back({hasher(line.substr(0, eq)), start});
        start = end;
        if (start < all.size() && all[start] == '\r')
            ++start;
        if (start < all.size() && all[start] == '\n')
            ++start;
    }
    std::sort(m_keys.begin(), m_keys.end());
    m_stamp = stamp;
    m_loaded = true;
}

std::string PhoneBookIndex::anrufer_suchen(std::string_view caller) {
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        forget();
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        forget();
        return {};
    }
    FileStamp stamp{st.st_dev, st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (!m_loaded || !(stamp == m_stamp)) {
        std::string content;
        bool ok = readAll(fd, content);
        ::close(fd);
        if (!ok) {
            forget();
            return {};
        }
        adopt(std::move(content), stamp);
    } else {
        ::close(fd);
    }

    std::size_t hash = std::hash<std::string_view>{}(caller);
    std::string_view all = m_content;
    for (auto it = std::lower_bound(m_keys.begin(), m_keys.end(), Key{hash, 0});
         it != m_keys.end() && it->hash == hash; ++it) {
        std::string_view line = lineAt(all, it->lineStart);
        std::size_t eq = line.find('=');
        if (line.substr(0, eq) == caller)
            return DecodeQuotes(line.substr(eq + 1));
    }
    return {};
}

} // namespace ringcast::server
