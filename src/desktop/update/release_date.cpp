/*
 * Parses the text at fixed positions as far as the seconds, then with a moving index over the
 * fraction and the offset, and stops with a text at the first rule that is broken. The accepted
 * fields become a count of minutes since 1970-01-01, the offset is subtracted, and the count is
 * split again into a date and a time of day. Both conversions are plain integer arithmetic, so the
 * system's time zone plays no part.
 */
#include "desktop/update/release_date.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace qm::desktop::update {

namespace {

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // A success also proves that the text reaches pos + count, which the caller relies on when it
  // indexes separators that lie before that point.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; the caller checks the month before the
// day for that reason.
int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March, so that a leap day falls at the end of its year: January and
  // February belong to the year before.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, era -1, year_of_era
  // 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // March counts as month 0 and February as 11. For 2025-03-01 the era is 5, year_of_era 25,
  // day_of_year 0 and day_of_era 9131, which gives 5 * 146097 + 9131 - 719468 = 20148.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365. Day 20148 gives day_of_era 9131, and (9131 -
  // 6) / 365 = 25.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that days_from_civil took them from.
  year = year_of_era + era * 400 + (month <= 2);
}

}  // namespace

Expected<std::string, std::string> release_date_utc(std::string_view text) {
  const auto invalid = [](std::string_view why) { return unexpected(std::string(why)); };
  // date-time = full-date "T" partial-time time-offset
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  // The separators are read only after all three numbers were found, so the text has at least 10
  // characters here.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return invalid("expected a date YYYY-MM-DD");
  if (*month < 1 || *month > 12) return invalid("month out of range");
  if (*day < 1 || *day > days_in_month(*year, *month)) return invalid("day out of range");
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) return invalid("expected \"T\" after the date");
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return invalid("expected a time HH:MM:SS");
  if (*hour > 23) return invalid("hour out of range");
  if (*minute > 59) return invalid("minute out of range");
  if (*second > 60) return invalid("second out of range");
  std::size_t pos = 19;
  // The fraction is checked but not stored, so ".999" is cut off and does not round the second up.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return invalid("expected digits after the decimal point");
  }
  if (pos >= text.size()) return invalid("expected a time offset");
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const auto offset_hour = digits(text, pos + 1, 2);
    const auto offset_minute = digits(text, pos + 4, 2);
    // Digits found at pos + 4 mean that the text reaches pos + 6, so reading the colon at pos + 3
    // stays in range.
    if (!offset_hour || !offset_minute || text[pos + 3] != ':') return invalid("expected a time offset +HH:MM");
    if (*offset_hour > 23 || *offset_minute > 59) return invalid("time offset out of range");
    offset_minutes = (text[pos] == '-' ? -1 : 1) * (*offset_hour * 60 + *offset_minute);
    pos += 6;
  } else {
    return invalid("expected a time offset");
  }
  if (pos != text.size()) return invalid("trailing characters");

  // Minutes are moved; the second (a leap second included) is kept as written.
  const std::int64_t local_minutes = days_from_civil(*year, *month, *day) * 1440 + *hour * 60 + *minute;
  // Local time is UTC plus the offset, hence the subtraction: 00:30 at +02:00 becomes 22:30 of the
  // day before.
  const std::int64_t utc_minutes = local_minutes - offset_minutes;
  // Division must round down before 1970, or minute_of_day would be negative. Minute -1 gives day
  // -1 and minute 1439, which is 23:59 on 1969-12-31.
  const std::int64_t utc_days = utc_minutes >= 0 ? utc_minutes / 1440 : -((-utc_minutes + 1439) / 1440);
  const std::int64_t minute_of_day = utc_minutes - utc_days * 1440;
  std::int64_t utc_year = 0;
  int utc_month = 0;
  int utc_day = 0;
  civil_from_days(utc_days, utc_year, utc_month, utc_day);
  // The offset can push a valid date over the edge: 0000-01-01T00:00:00+01:00 falls in year -1.
  if (utc_year < 0 || utc_year > 9999) return invalid("the date in UTC is outside the years 0000 to 9999");
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc_year, utc_month, utc_day, minute_of_day / 60,
                     minute_of_day % 60, *second);
}

}  // namespace qm::desktop::update
