#include "contacts/numbers.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>

namespace contacts {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// Longer texts are no telephone number; the limit keeps junk from costing time.
constexpr std::size_t MaxNumberText = 80;

const PhoneNumberUtil& util() {
    static const PhoneNumberUtil* instance = [] {
        PhoneNumberUtil* u = PhoneNumberUtil::GetInstance();
        // The library would write its complaints about unreadable numbers to standard output.
        u->SetLogger(new i18n::phonenumbers::NullLogger());
        return u;
    }();
    return *instance;
}

bool knownCountry(int code) {
    if (code < 1 || code > 999)
        return false;
    std::string region;
    util().GetRegionCodeForCountryCode(code, &region);
    return region != "ZZ"; // "001" for the codes of no country (800, 882, ...)
}

} // namespace

std::optional<NumberParts> SplitNumber(std::string_view text, int homeCountryCode) {
    if (text.empty() || text.size() > MaxNumberText)
        return std::nullopt;
    const PhoneNumberUtil& u = util();
    std::string region;
    u.GetRegionCodeForCountryCode(homeCountryCode, &region);
    PhoneNumber number;
    if (u.Parse(std::string(text), region, &number) != PhoneNumberUtil::NO_PARSING_ERROR)
        return std::nullopt;
    // A number that could only be dialled locally ("1234567" without its area) cannot be split.
    if (u.IsPossibleNumberWithReason(number) != PhoneNumberUtil::IS_POSSIBLE)
        return std::nullopt;
    std::string nsn;
    u.GetNationalSignificantNumber(number, &nsn);
    if (nsn.empty())
        return std::nullopt;
    NumberParts parts;
    parts.country = std::to_string(number.country_code());
    int areaLength = u.GetLengthOfNationalDestinationCode(number);
    if (areaLength > 0 && static_cast<std::size_t>(areaLength) < nsn.size()) {
        parts.area = nsn.substr(0, static_cast<std::size_t>(areaLength));
        parts.subscriber = nsn.substr(static_cast<std::size_t>(areaLength));
    } else {
        // No area code known for it (a country without them, a number the plan does not list yet): the
        // whole national number is the subscriber's, so the international and national forms still match.
        parts.subscriber = nsn;
    }
    return parts;
}

std::string ReadableNumber(std::string_view received, int homeCountryCode) {
    const std::string_view digits =
        !received.empty() && received.front() == '+' ? received.substr(1) : received;
    if (digits.empty() || received.size() > MaxNumberText ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(received);
    const PhoneNumberUtil& u = util();
    std::string region;
    u.GetRegionCodeForCountryCode(homeCountryCode, &region);
    PhoneNumber number;
    if (u.Parse(std::string(received), region, &number) != PhoneNumberUtil::NO_PARSING_ERROR ||
        !u.IsValidNumber(number))
        return std::string(received);
    std::string readable;
    u.Format(number,
             number.country_code() == homeCountryCode ? PhoneNumberUtil::NATIONAL
                                                      : PhoneNumberUtil::INTERNATIONAL,
             &readable);
    return readable.empty() ? std::string(received) : readable;
}

int HomeCountryFromSetting(std::string_view text) {
    if (text.empty() || text.size() > 3)
        return DefaultHomeCountry;
    int code = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return DefaultHomeCountry;
        code = code * 10 + (c - '0');
    }
    return knownCountry(code) ? code : DefaultHomeCountry;
}

} // namespace contacts
