#include "server/phonebook.h"

#include "stage/settings.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace ringcast::server {
namespace {

constexpr std::string_view Separator = "\",\"";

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

LineList SplitTextLines(std::string_view content) {
    LineList lines;
    lines.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1,
                  content.size());
    stage::ForEachLine(content, [&lines](std::string_view line) { lines.push_back(line); });
    return lines;
}

namespace {
template <typename Lines> std::string joinCrLf(const Lines& lines) {
    std::size_t total = 0;
    for (std::string_view l : lines)
        total += l.size() + 2;
    std::string out;
    out.reserve(total);
    for (std::string_view l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}
} // namespace

std::string JoinCrLf(const std::vector<std::string>& lines) {
    return joinCrLf(lines);
}

std::string JoinCrLf(const LineList& lines) {
    return joinCrLf(lines);
}

LinesFile ReadLinesFile(const std::string& path) {
    LinesFile result;
    stage::FileContent file = stage::ReadFileContent(path);
    switch (file.status) {
    case stage::FileContent::Status::Missing:
        result.status = LinesFile::Status::Missing;
        break;
    case stage::FileContent::Status::Unreadable:
        result.status = LinesFile::Status::Unreadable;
        result.error = std::move(file.error);
        break;
    case stage::FileContent::Status::Loaded:
        result.status = LinesFile::Status::Loaded;
        result.lines = SplitTextLines(file.content);
        break;
    }
    return result;
}

namespace {
template <typename Lines>
void writeLinesFile(const std::string& path, const Lines& lines, bool deleteWhenEmpty,
                    stage::FileAccess access) {
    stage::FileResult written = lines.empty() && deleteWhenEmpty
                                    ? stage::RemoveFile(path)
                                    : stage::WriteFileAtomically(path, JoinCrLf(lines), access);
    if (!written)
        throw stage::FileIoError(written.error);
}

template <typename Lines> void writeChosenLinesFile(const std::string& path, const Lines& lines) {
    if (stage::FileResult written = stage::WriteChosenFile(path, JoinCrLf(lines)); !written)
        throw stage::FileIoError(written.error);
}
} // namespace

void WriteLinesFile(const std::string& path, const std::vector<std::string>& lines, bool deleteWhenEmpty,
                    stage::FileAccess access) {
    writeLinesFile(path, lines, deleteWhenEmpty, access);
}

void WriteLinesFile(const std::string& path, const LineList& lines, bool deleteWhenEmpty,
                    stage::FileAccess access) {
    writeLinesFile(path, lines, deleteWhenEmpty, access);
}

void WriteChosenLinesFile(const std::string& path, const std::vector<std::string>& lines) {
    writeChosenLinesFile(path, lines);
}

void WriteChosenLinesFile(const std::string& path, const LineList& lines) {
    writeChosenLinesFile(path, lines);
}

namespace {

// Appends the nine index lines of one entry, in the order of NumberForms, without temporaries.
void appendIndexLines(std::string& out, std::string_view c, std::string_view a, std::string_view n,
                      std::string_view name) {
    auto line = [&](std::string_view prefix, std::string_view country, std::string_view trunk,
                    std::string_view area) {
        out += prefix;
        out += country;
        out += trunk;
        out += area;
        out += n;
        out += '=';
        out += name;
        out += "\r\n";
    };
    line("", c, "", a);
    line("+", c, "", a);
    line("+", c, "0", a);
    line("+00", c, "", a);
    line("+00", c, "0", a);
    line("00", c, "", a);
    line("00", c, "0", a);
    line("", "", "0", a);
    line("", "", "", "");
}

// Closes the index however the lookup ends.
struct OpenIndex {
    explicit OpenIndex(int descriptor) : fd(descriptor) {}
    ~OpenIndex() {
        if (fd >= 0)
            ::close(fd);
    }
    OpenIndex(const OpenIndex&) = delete;
    OpenIndex& operator=(const OpenIndex&) = delete;
    int fd;
};

// Whether text equals the concatenation of parts, without building it.
bool equalsJoined(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
        if (text.substr(0, part.size()) != part)
            return false;
        text.remove_prefix(part.size());
    }
    return text.empty();
}

// Whether caller is one of the nine number forms (all free of "=", so each form is a whole key).
bool isNumberForm(std::string_view caller, std::string_view c, std::string_view a, std::string_view n) {
    return equalsJoined(caller, {c, a, n}) || equalsJoined(caller, {"+", c, a, n}) ||
           equalsJoined(caller, {"+", c, "0", a, n}) || equalsJoined(caller, {"+00", c, a, n}) ||
           equalsJoined(caller, {"+00", c, "0", a, n}) || equalsJoined(caller, {"00", c, a, n}) ||
           equalsJoined(caller, {"00", c, "0", a, n}) || equalsJoined(caller, {"0", a, n}) || caller == n;
}

} // namespace

std::string PhoneBookIndex::IndexContent(const std::vector<std::string>& phoneBookLines) {
    std::string content;
    for (const std::string& line : phoneBookLines) {
        EntryFields f = SplitEntryLine(line);
        appendIndexLines(content, f.land, f.vorwahl, f.rufnummer, f.anrufer);
    }
    return content;
}

void PhoneBookIndex::rebuild(const std::vector<std::string>& phoneBookLines) {
    rebuildFrom(phoneBookLines);
}

void PhoneBookIndex::rebuild(const LineList& phoneBookLines) {
    rebuildFrom(phoneBookLines);
}

template <typename Lines> void PhoneBookIndex::rebuildFrom(const Lines& phoneBookLines) {
    forget();
    stage::AtomicFileWriter file;
    if (stage::FileResult opened = file.open(m_path, stage::FileAccess::Personal); !opened)
        throw stage::FileIoError(opened.error);
    constexpr std::size_t Chunk = 1 << 20;
    // Grows to about one chunk and keeps that capacity; a small book never asks for the whole megabyte.
    std::string buffer;
    bool tableUsable = phoneBookLines.size() < 0xFFFFFFFFu;
    // The table lives as long as the book; sized once, it holds no spare capacity from growing.
    if (tableUsable) {
        std::size_t fieldBytes = 0;
        for (std::string_view line : phoneBookLines)
            fieldBytes += line.size();
        m_blob.reserve(fieldBytes);
        m_entries.reserve(phoneBookLines.size());
        m_byNumber.reserve(phoneBookLines.size());
    }
    for (std::string_view line : phoneBookLines) {
        EntryFields f = SplitEntryLine(line);
        appendIndexLines(buffer, f.land, f.vorwahl, f.rufnummer, f.anrufer);
        if (buffer.size() >= Chunk) {
            file.write(buffer);
            buffer.clear();
        }
        if (!tableUsable)
            continue;
        // A number field with "=" in it would cut its index line's key short; the table cannot answer
        // for such a book, the scan of the file can.
        if (f.land.find('=') != std::string::npos || f.vorwahl.find('=') != std::string::npos ||
            f.rufnummer.find('=') != std::string::npos || m_blob.size() + line.size() >= 0xFFFFFFFFu) {
            tableUsable = false;
            continue;
        }
        Entry e{static_cast<std::uint32_t>(m_blob.size()), static_cast<std::uint32_t>(f.land.size()),
                static_cast<std::uint32_t>(f.vorwahl.size()), static_cast<std::uint32_t>(f.rufnummer.size()),
                static_cast<std::uint32_t>(f.anrufer.size())};
        m_blob += f.land;
        m_blob += f.vorwahl;
        m_blob += f.rufnummer;
        m_blob += f.anrufer;
        m_byNumber.push_back(
            {std::hash<std::string_view>{}(f.rufnummer), static_cast<std::uint32_t>(m_entries.size())});
        m_entries.push_back(e);
    }
    file.write(buffer);
    if (stage::FileResult committed = file.commit(); !committed) {
        forget();
        throw stage::FileIoError(committed.error);
    }
    // The stamp of the file as it now is, taken the way a lookup takes it.
    OpenIndex stamped(tableUsable ? openIndex(m_stamp) : -1);
    if (stamped.fd < 0) {
        forget();
        return;
    }
    // The fields take less room than their lines (quotes and commas are not kept).
    m_blob.shrink_to_fit();
    std::sort(m_byNumber.begin(), m_byNumber.end());
    m_tableValid = true;
}

PhoneBookIndex::FileStamp PhoneBookIndex::stampOf(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

int PhoneBookIndex::openIndex(FileStamp& stamp) const {
    // Looked at before it is opened, and opened without waiting: a FIFO or a device in the index's place
    // is an index that cannot be read, not one to wait on or to read for ever.
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    stamp = stampOf(st);
    return fd;
}

void PhoneBookIndex::forget() {
    m_tableValid = false;
    m_blob.clear();
    m_blob.shrink_to_fit();
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_byNumber.clear();
    m_byNumber.shrink_to_fit();
}

EntryFieldsView PhoneBookIndex::fieldsOf(std::uint32_t entry) const {
    const Entry& e = m_entries[entry];
    std::string_view blob = m_blob;
    std::size_t at = e.start;
    EntryFieldsView v;
    v.land = blob.substr(at, e.land);
    at += e.land;
    v.vorwahl = blob.substr(at, e.vorwahl);
    at += e.vorwahl;
    v.rufnummer = blob.substr(at, e.rufnummer);
    at += e.rufnummer;
    v.anrufer = blob.substr(at, e.anrufer);
    return v;
}

std::string PhoneBookIndex::lookupInTable(std::string_view caller) const {
    // Every number form ends in the subscriber number, so only entries whose number is a suffix of the
    // caller's number can match; of those the first in file order wins.
    std::uint32_t best = 0xFFFFFFFFu;
    for (std::size_t pos = 0; pos <= caller.size(); ++pos) {
        std::string_view suffix = caller.substr(pos);
        std::size_t hash = std::hash<std::string_view>{}(suffix);
        for (auto it = std::lower_bound(m_byNumber.begin(), m_byNumber.end(), NumberKey{hash, 0});
             it != m_byNumber.end() && it->hash == hash && it->entry < best; ++it) {
            EntryFieldsView f = fieldsOf(it->entry);
            if (f.rufnummer == suffix && isNumberForm(caller, f.land, f.vorwahl, f.rufnummer)) {
                best = it->entry;
                break;
            }
        }
    }
    if (best == 0xFFFFFFFFu)
        return {};
    return DecodeQuotes(fieldsOf(best).anrufer);
}

std::string PhoneBookIndex::scanFile(int fd, std::string_view caller) const {
    std::string pending;
    char chunk[1 << 16];
    bool atEnd = false;
    std::string result;
    bool found = false;
    while (!found) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Not the end of the file: the lines after this point were never seen, so "no match" would be
            // a guess. The lookup fails instead, and the notification with it.
            throw stage::FileIoError(stage::CannotReadText(m_path, errno));
        }
        if (n == 0)
            atEnd = true;
        else
            pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            std::size_t end = pending.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                if (!atEnd)
                    break;
                end = pending.size();
            }
            std::string_view line = std::string_view(pending).substr(start, end - start);
            std::size_t eq = line.find('=');
            if (eq != std::string_view::npos && line.substr(0, eq) == caller) {
                result = DecodeQuotes(line.substr(eq + 1));
                found = true;
                break;
            }
            start = end + 1;
            if (start >= pending.size())
                break;
        }
        if (atEnd)
            break;
        pending.erase(0, std::min(start, pending.size()));
    }
    return result;
}

std::string PhoneBookIndex::anrufer_suchen(std::string_view caller) {
    m_lastFromTable = false;
    FileStamp now;
    int fd = openIndex(now);
    // An index that cannot be opened (missing, no permission, not a file) gives no name.
    if (fd < 0)
        return {};
    // The table answers only for the very file it was built with, unchanged: device, inode, size,
    // modification time and change time (the last one moves with chmod, chown and any write, also one
    // that puts the old modification time back).
    OpenIndex opened(fd);
    if (m_tableValid && now == m_stamp) {
        m_lastFromTable = true;
        return lookupInTable(caller);
    }
    // Another file, or this one changed behind our back: drop the table and read the file itself.
    forget();
    return scanFile(fd, caller);
}

} // namespace ringcast::server
