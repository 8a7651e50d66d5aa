/*
 * Validates and reads short texts: decimal numbers, request ids, revisions, dates and times. Each
 * check covers the whole text, so surrounding spaces or a sign make it fail. Dates and times are
 * matched against their digit pattern first, and only then are their parts turned into numbers and
 * range-checked.
 */
#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/utf8.hpp"

#include <algorithm>
#include <cstdint>

#include "nomvel/core/work/revision.hpp"

namespace nomvel::core {

namespace {

// The value of `count` digits at `pos`; the caller has checked that they are digits.
constexpr int digits_value(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

constexpr bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
constexpr int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Digits everywhere except at the separator positions, which must hold `separator`.
bool matches_digit_pattern(std::string_view text, std::initializer_list<std::size_t> separators, char separator) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool at_separator = std::find(separators.begin(), separators.end(), i) != separators.end();
    if (at_separator ? text[i] != separator : !utf8::is_ascii_digit(text[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::uint64_t> read_decimal_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!utf8::is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Gives each number a single spelling: "0" is read, "00" and "07" are refused. Empty text is
// refused by the call below.
std::optional<std::uint64_t> read_canonical_decimal(std::string_view digits) {
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return read_decimal_digits(digits);
}

bool is_request_id_text(std::string_view text) {
  constexpr std::size_t kMin = 16, kMax = 128;
  if (text.size() < kMin || text.size() > kMax) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return utf8::is_ascii_letter(c) || utf8::is_ascii_digit(c) || c == '-'; });
}

bool is_revision_text(std::string_view text) { return work::parse_work_revision(text).has_value(); }

bool is_date_text(std::string_view text) {
  if (text.size() != 10 || !matches_digit_pattern(text, {4, 7}, '-')) return false;
  const int year = digits_value(text, 0, 4), month = digits_value(text, 5, 2), day = digits_value(text, 8, 2);
  // The month tests must stand before the days_in_month call, which relies on them. "2024-02-29"
  // passes, while "2023-02-29" fails because that February has 28 days.
  return year != 0 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

bool is_time_text(std::string_view text) {
  if (text.size() != 5 || !matches_digit_pattern(text, {2}, ':')) return false;
  return digits_value(text, 0, 2) < 24 && digits_value(text, 3, 2) < 60;
}

}  // namespace nomvel::core
