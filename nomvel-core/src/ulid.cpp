#include "nomvel/core/ulid.hpp"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nomvel::core {
namespace {

constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kCrockfordAlphabet.size(); ++i) {
    const char c = kCrockfordAlphabet[i];
    table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (c >= 'A' && c <= 'Z') table[static_cast<unsigned char>(c - 'A' + 'a')] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

// Steps 1 and 2 of both readers: 26 bytes, each a digit of the table, shifted into 128 bits (overflow dropped).
std::optional<Ulid> decode(std::string_view text) {
  if (text.size() != kUlidTextLength) return std::nullopt;
  Ulid v;
  for (const char c : text) {
    const auto d = kDecode[static_cast<unsigned char>(c)];
    if (d == kInvalid) return std::nullopt;
    v.hi = (v.hi << 5) | (v.lo >> 59);
    v.lo = (v.lo << 5) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

void write_ulid(Ulid value, char (&out)[kUlidTextLength]) {
  for (int pos = static_cast<int>(kUlidTextLength) - 1; pos >= 0; --pos) {
    out[pos] = kCrockfordAlphabet[value.lo & 0x1F];
    value.lo = (value.lo >> 5) | (value.hi << 59);
    value.hi >>= 5;
  }
}

std::string format_ulid(Ulid value) {
  char buf[kUlidTextLength];
  write_ulid(value, buf);
  return std::string(buf, kUlidTextLength);
}

std::optional<Ulid> parse_canonical_ulid(std::string_view text) {
  auto v = decode(text);
  if (!v) return std::nullopt;
  // Writing back and comparing refuses lower case and a first character above "7" in one rule.
  char buf[kUlidTextLength];
  write_ulid(*v, buf);
  if (std::memcmp(buf, text.data(), kUlidTextLength) != 0) return std::nullopt;
  return v;
}

bool is_canonical_id_text(std::string_view text) { return parse_canonical_ulid(text).has_value(); }

std::optional<Ulid> parse_lenient_ulid(std::string_view text) {
  // A first digit above "7" carries bits beyond 128: decoded, it would name the value of another text, so that
  // several texts (and the keys and file names written from them) stood for one identifier.
  if (text.empty() || text.front() < '0' || text.front() > '7') return std::nullopt;
  return decode(text);
}

std::optional<Ulid> parse_identifier_text(std::string_view text) {
  if (text.size() > kIdentifierTextMaxBytes) return std::nullopt;
  return parse_lenient_ulid(text);
}

std::int64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 10'000'000 + nanoseconds / 100 + kFileTimeUnixEpochTicks;
}

std::int64_t current_file_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return file_time_from_unix(ts.tv_sec, ts.tv_nsec);
}

std::uint64_t ulid_time_from_file_time(std::int64_t file_time) {
  if (file_time < kFileTimeUnixEpochTicks) return 0;
  const auto ms = static_cast<std::uint64_t>(file_time - kFileTimeUnixEpochTicks) / 10'000;
  return ms & ((std::uint64_t{1} << 48) - 1);
}

Ulid make_ulid(std::uint64_t time_ms, std::uint16_t random_hi, std::uint64_t random_lo) {
  return Ulid{((time_ms & ((std::uint64_t{1} << 48) - 1)) << 16) | random_hi, random_lo};
}

void fill_secure_random(void* out, std::size_t size) {
  // A per-thread pool refilled from getrandom keeps identifier creation lock-free and mostly free of system calls.
  thread_local unsigned char pool[512];
  thread_local std::size_t available = 0;
  auto* dst = static_cast<unsigned char*>(out);
  while (size > 0) {
    if (available == 0) {
      std::size_t got = 0;
      while (got < sizeof pool) {
        const ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Without the operating system's random source no identifier can be trusted to be unique.
          std::abort();
        }
        got += static_cast<std::size_t>(n);
      }
      available = sizeof pool;
    }
    const std::size_t take = size < available ? size : available;
    const std::size_t start = sizeof pool - available;
    std::memcpy(dst, pool + start, take);
    std::memset(pool + start, 0, take);
    available -= take;
    dst += take;
    size -= take;
  }
}

Ulid new_ulid_at(std::int64_t file_time) {
  std::uint16_t r16;
  std::uint64_t r64;
  fill_secure_random(&r16, sizeof r16);
  fill_secure_random(&r64, sizeof r64);
  return make_ulid(ulid_time_from_file_time(file_time), r16, r64);
}

Ulid new_ulid() { return new_ulid_at(current_file_time()); }

std::string new_time_ordered_id() { return format_ulid(new_ulid()); }

}  // namespace nomvel::core
