#include "stage/clock.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace stage {
namespace {

ClockSource& injectedClock() {
    static ClockSource source;
    return source;
}

std::string twoDigits(unsigned v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02u", v % 100);
    return buf;
}

struct Fields {
    int year;
    unsigned month, day, hour, minute, second;
};

Fields split(LocalTime t) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{t - day};
    return {static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(hms.hours().count()),
            static_cast<unsigned>(hms.minutes().count()),
            static_cast<unsigned>(hms.seconds().count())};
}

} // namespace

LocalTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    using namespace std::chrono;
    local_days d{std::chrono::year{year} / month / day};
    return LocalTime{d.time_since_epoch()} + hours{hour} + minutes{minute} + seconds{second} +
           milliseconds{millisecond};
}

LocalTime SystemLocalNow() {
    using namespace std::chrono;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    return MakeLocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         static_cast<int>(ts.tv_nsec / 1000000));
}

LocalTime Now() {
    const ClockSource& source = injectedClock();
    return source ? source() : SystemLocalNow();
}

void SetClock(ClockSource source) {
    injectedClock() = std::move(source);
}

std::string DateTimeText(LocalTime t) {
    Fields f = split(t);
    return std::to_string(f.year) + "-" + twoDigits(f.month) + "-" + twoDigits(f.day) + " " +
           twoDigits(f.hour) + ":" + twoDigits(f.minute) + ":" + twoDigits(f.second);
}

std::string DateText() {
    return DateText(Now());
}

std::string TimeText() {
    return TimeText(Now());
}

std::string DateText(LocalTime t) {
    Fields f = split(t);
    return std::to_string(f.year) + "." + twoDigits(f.month) + "." + twoDigits(f.day);
}

std::string TimeText(LocalTime t) {
    Fields f = split(t);
    return twoDigits(f.hour) + ":" + twoDigits(f.minute) + ":" + twoDigits(f.second);
}

} // namespace stage
