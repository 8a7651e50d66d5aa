#pragma once
// The small text forms that the resource and note calls carry: a caller-chosen request id, a record revision, a
// calendar day and a time of day. Each is checked byte for byte; none is trimmed or case-folded.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::core {

// 16 to 128 characters, each an ASCII letter, digit or "-".
bool is_request_id_text(std::string_view text);

// The value of a run of ASCII digits as an unsigned 64-bit number (leading zeros allowed); nothing when the text is
// empty, holds anything but digits, or does not fit. Callers add their own rules on sign and leading zeros.
std::optional<std::uint64_t> read_decimal_digits(std::string_view digits);

// The same in the one text of a number: no leading zero except in "0" itself.
std::optional<std::uint64_t> read_canonical_decimal(std::string_view digits);

// A positive signed 64-bit number in its own decimal form: no sign, no leading zero, no overflow.
bool is_revision_text(std::string_view text);

// "YYYY-MM-DD" naming a day that exists in the Gregorian calendar; year 0000 is refused.
bool is_date_text(std::string_view text);

// "HH:MM" from 00:00 to 23:59.
bool is_time_text(std::string_view text);

}  // namespace nomvel::core
