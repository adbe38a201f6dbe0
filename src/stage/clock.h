#pragma once
// Local wall-clock time as the programs see it. Tokens and log stamps compare local times, so the clock is
// naive local time with millisecond resolution. Tests replace the clock to fix "now".
#include <chrono>
#include <functional>
#include <string>

namespace stage {

using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;
using ClockSource = std::function<LocalTime()>;

// The current local date and time from the injected clock, or from the system clock when none is set.
LocalTime Now();
LocalTime SystemLocalNow();

// Replaces the clock for the whole process; an empty function restores the system clock.
void SetClock(ClockSource source);

LocalTime MakeLocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0);

// "2008-05-17 14:03:09": fixed width for years 1000..9999, so the text sorts like the time.
std::string DateTimeText(LocalTime t);
// Today's date as "2008.05.17" and the time of day as "14:03:09", from Now().
std::string DateText();
std::string TimeText();
// The same forms for a given time (one reading of the clock for both halves of a token).
std::string DateText(LocalTime t);
std::string TimeText(LocalTime t);

} // namespace stage
