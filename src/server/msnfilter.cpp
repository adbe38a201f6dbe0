#include "server/msnfilter.h"

#include <algorithm>

namespace ringcast::server {
namespace {

// Windows-1252 lower case: ASCII and the Latin-1 letters (× and ÷ have no case, ß and ÿ no capital here).
unsigned char Lower(char c) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7))
        return static_cast<unsigned char>(b + 0x20);
    if (b == 0x8A || b == 0x8C || b == 0x8E) // Š Œ Ž
        return static_cast<unsigned char>(b + 0x10);
    if (b == 0x9F) // Ÿ
        return 0xFF;
    return b;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

} // namespace

bool MsnFilter::Lists(std::string_view msn) const {
    return std::any_of(msns.begin(), msns.end(),
                       [msn](const std::string& listed) { return SameIgnoringCase(listed, msn); });
}

bool MsnFilter::Reports(std::string_view msn) const {
    return all || Lists(msn);
}

MsnFilter MakeMsnFilter(std::vector<std::string> msns, std::string_view onlyListedSetting) {
    MsnFilter filter;
    filter.all = msns.empty() || onlyListedSetting == "0";
    filter.msns = std::move(msns);
    return filter;
}

} // namespace ringcast::server
