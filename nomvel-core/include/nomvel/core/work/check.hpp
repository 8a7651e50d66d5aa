#pragma once
// The one answer of every Work rule (accepted, or one of nine fixed refusal reasons), the text checks most rules are
// built from, the small text helpers the Work code shares, and the field fault a failed object check leaves behind.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::core::work {

// The order is fixed: stored and compared by position.
enum class WorkRefusal : std::uint8_t {
  Invalid,
  Capacity,
  Conflict,
  NotFound,
  ProfileUnavailable,
  Unavailable,
  Shutdown,
  OutcomeUnknown,
  ReviewRequired,
};

std::string_view to_string(WorkRefusal refusal);

// One byte: 0 is accepted, otherwise the refusal's position plus one.
class WorkCheck {
 public:
  constexpr WorkCheck() = default;
  static constexpr WorkCheck accepted() { return WorkCheck(); }
  static constexpr WorkCheck refused(WorkRefusal r) { return WorkCheck(static_cast<std::uint8_t>(static_cast<std::uint8_t>(r) + 1)); }

  constexpr bool is_accepted() const { return byte_ == 0; }
  constexpr explicit operator bool() const { return is_accepted(); }
  // Only meaningful when refused.
  constexpr WorkRefusal refusal() const { return static_cast<WorkRefusal>(byte_ - 1); }
  constexpr std::uint8_t byte() const { return byte_; }

  friend constexpr bool operator==(WorkCheck, WorkCheck) = default;

 private:
  constexpr explicit WorkCheck(std::uint8_t b) : byte_(b) {}
  std::uint8_t byte_ = 0;
};
static_assert(sizeof(WorkCheck) == 1);

inline constexpr WorkCheck kAccepted = WorkCheck::accepted();
inline constexpr WorkCheck kInvalid = WorkCheck::refused(WorkRefusal::Invalid);
inline constexpr WorkCheck kCapacity = WorkCheck::refused(WorkRefusal::Capacity);
inline constexpr WorkCheck kConflict = WorkCheck::refused(WorkRefusal::Conflict);
inline constexpr WorkCheck kNotFound = WorkCheck::refused(WorkRefusal::NotFound);
inline constexpr WorkCheck kReviewRequired = WorkCheck::refused(WorkRefusal::ReviewRequired);

// Propagates the first refusal of a sequence of checks.
#define NOMVEL_WORK_CHECK(expr)                                   \
  do {                                                            \
    if (const ::nomvel::core::work::WorkCheck c_ = (expr); !c_) { \
      return c_;                                                  \
    }                                                             \
  } while (0)

inline constexpr std::size_t kBoundedTextBytes = 2048;
inline constexpr std::size_t kBoundedTextChars = 512;

// At most `limit` bytes, not blank, no control character but tab and line feed. Invalid UTF-8 is refused.
WorkCheck check_text_limit(std::string_view text, std::size_t limit);
// Not blank, at most 2,048 bytes and 512 characters, no control character at all.
WorkCheck check_bounded_text(std::string_view text);
// check_text_limit(text, 4 × chars), at most `chars` characters, no line feed.
WorkCheck check_line_text(std::string_view text, std::size_t chars);

struct TruncatedText {
  std::string text;
  bool truncated = false;
};
// Trims white space at both ends and keeps at most `limit` bytes, cutting at a character boundary.
TruncatedText truncate_trimmed_text(std::string_view text, std::size_t limit);
// Unchanged when it fits; otherwise cut to at most limit − 3 bytes at a character boundary, plus "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);
// "zk_" + 16 lower-case hex digits of FNV-1a over every text of both lists, each followed by a 0 byte.
std::string texts_fnv1a_digest(std::span<const std::string_view> first, std::span<const std::string_view> second);
std::string texts_fnv1a_digest(std::span<const std::string> first, std::span<const std::string> second);
using Sha256Digest = std::array<std::uint8_t, 32>;
// The plain SHA-256 of the bytes, nothing framed around them.
Sha256Digest sha256_digest(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

enum class WorkFieldFaultKind : std::uint8_t { Length, LineBreak, Empty, Items, Rule };

struct WorkFieldFault {
  std::optional<std::uint32_t> limit;
  WorkFieldFaultKind kind = WorkFieldFaultKind::Rule;
  std::uint32_t count = 0;
  std::optional<std::string> path;
  std::optional<std::uint16_t> indexes[2];
  std::uint8_t rule = 0;

  friend bool operator==(const WorkFieldFault&, const WorkFieldFault&) = default;
};

// Fills each "[]" of `path` with the fault's next present index, outer first; markers left over stay "[]".
std::string fill_field_path_indexes(const WorkFieldFault& fault, std::string_view path);

}  // namespace nomvel::core::work
