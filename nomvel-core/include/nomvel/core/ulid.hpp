#pragma once
// The 128-bit time-ordered value behind every identifier type: 48 bits of Unix milliseconds, then 80 random bits,
// written as 26 Crockford base-32 characters. Canonical texts sort bytewise in value order.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::core {

struct Ulid {
  std::uint64_t hi = 0;  // bits 127..64
  std::uint64_t lo = 0;  // bits 63..0

  friend constexpr auto operator<=>(const Ulid&, const Ulid&) = default;

  // Creation time in Unix milliseconds (the top 48 bits).
  constexpr std::uint64_t time_ms() const { return hi >> 16; }
};

inline constexpr std::size_t kUlidTextLength = 26;
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr Ulid kMaxUlid{~std::uint64_t{0}, ~std::uint64_t{0}};

// Always 26 characters.
void write_ulid(Ulid value, char (&out)[kUlidTextLength]);
std::string format_ulid(Ulid value);

// Accepts only a text that writes back to itself: upper case, first character "0" to "7".
std::optional<Ulid> parse_canonical_ulid(std::string_view text);
bool is_canonical_id_text(std::string_view text);
// Accepts lower case too, but only a first character "0" to "7": what it accepts is a value's canonical text or that
// text's lower-case letters, never a text whose bits overflow 128. Keys and names are written from the value
// (`write_ulid`), never from the text read.
std::optional<Ulid> parse_lenient_ulid(std::string_view text);
// The identifier text the front-end's commands send: the lenient reading, with a text above 64 bytes refused before
// any decoding.
inline constexpr std::size_t kIdentifierTextMaxBytes = 64;
std::optional<Ulid> parse_identifier_text(std::string_view text);

// Windows file time: 100-nanosecond ticks since 1601-01-01 UTC. Identifiers take their time from this scale so that
// a clock before 1970 (a negative distance from the Unix epoch) yields time 0 rather than wrapping.
inline constexpr std::int64_t kFileTimeUnixEpochTicks = 116'444'736'000'000'000;
std::int64_t current_file_time();
std::int64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// The time field for a given file time, already reduced to its low 48 bits.
std::uint64_t ulid_time_from_file_time(std::int64_t file_time);
Ulid make_ulid(std::uint64_t time_ms, std::uint16_t random_hi, std::uint64_t random_lo);

// A new value from the given clock reading (file time) and fresh random bits from the thread's generator.
Ulid new_ulid_at(std::int64_t file_time);
Ulid new_ulid();
// A new identifier's canonical text.
std::string new_time_ordered_id();

// Fills `out` from the thread's cryptographically strong generator, seeded from the operating system.
void fill_secure_random(void* out, std::size_t size);

}  // namespace nomvel::core
