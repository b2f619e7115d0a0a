/*
 * Converts between seconds counted from 2001-01-01T00:00:00Z and text of the form
 * "YYYY-MM-DDTHH:MM:SSZ". Both directions go through day numbers relative to 1970, which the two
 * civil-date helpers compute with integers alone. Years 1 to 9999 are covered; anything else
 * yields nullopt.
 */
#include "platform/plist/date.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace platform::plist {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date, counting in 400-year eras of 146097 days.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day falls at the end. 2001-01-01 becomes year
  // 2000, era 5, day of year 306, and the result is 5 * 146097 + 306 - 719468 = 11323.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, which keeps year_of_era within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: 11323 gives era 5, day 306, mp 10, and so 2001-01-01.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

constexpr std::int64_t kSecondsPerDay = 86400;
// Must stay above the two limits, which are computed from it at start-up in this order.
const std::int64_t kEpochDays = days_from_civil(2001, 1, 1);
const std::int64_t kFirstSecond = (days_from_civil(1, 1, 1) - kEpochDays) * kSecondsPerDay;
const std::int64_t kLastSecond = (days_from_civil(10000, 1, 1) - kEpochDays) * kSecondsPerDay - 1;

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Does no bounds check; parse_date has fixed the length before calling.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::string> format_date(Date date) {
  if (!std::isfinite(date.seconds)) return std::nullopt;
  const double whole = std::floor(date.seconds);
  // Checked while still a double, because converting a value out of range to an integer is
  // undefined.
  if (whole < static_cast<double>(kFirstSecond) || whole > static_cast<double>(kLastSecond)) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(whole);
  // Division rounds towards zero, so negative values are shifted to round down: -1 gives day -1
  // and second 86399, which is 2000-12-31T23:59:59Z.
  const std::int64_t since_epoch_days = seconds >= 0 ? seconds / kSecondsPerDay : (seconds + 1) / kSecondsPerDay - 1;
  const std::int64_t second_of_day = seconds - since_epoch_days * kSecondsPerDay;
  const Civil civil = civil_from_days(kEpochDays + since_epoch_days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.year, civil.month, civil.day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

std::optional<Date> parse_date(std::string_view text) {
  // The length is tested first because the indexing after it relies on it.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z')
    return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is checked before days_in_month uses it as an index. 2024-02-29 passes, 2023-02-29
  // does not, and a leap second written as 60 is refused.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day) - kEpochDays;
  const std::int64_t seconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  return Date{static_cast<double>(seconds)};
}

}  // namespace platform::plist
