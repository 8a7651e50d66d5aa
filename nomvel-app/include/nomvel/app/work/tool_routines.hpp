#pragma once
// Small checks and messages of the Work tools (the file and code tools, the command runner, the lead's tools, the
// canvas blocks, connections and the personal tools) and of the Work resource controller. Each is pure except the
// retry deadline and the decision cache, which update what they are given, and the locked page-target read.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work {

inline constexpr std::string_view kReadBeforeReplaceText = "{} exists. Read it before replacing it.";
inline constexpr std::string_view kReadBeforeEditText = "Read {} before editing it.";
inline constexpr std::string_view kCredentialBlockText =
    "This block contains recognizable credentials; remove them before sharing it with the model";

// ---- File tools ----

// A tool may replace or edit a file that exists only after reading it, so that it never overwrites what it has not
// seen. The message names the file; without an existing file, or with a read record, the record is passed on.
template <class Read>
std::expected<std::optional<Read>, std::string> require_read_before_replace(bool exists, std::optional<Read> read,
                                                                            std::string_view name);
template <class Read>
std::expected<std::optional<Read>, std::string> require_read_before_edit(bool exists, std::optional<Read> read,
                                                                         std::string_view name);
// The message of either refusal with the file's name in place of the braces.
std::string read_first_text(std::string_view pattern, std::string_view name);

// A successful change is passed on; a failed recoverable change (trash, move, recovery journal) becomes the tool's
// error result carrying that failure's message. `texts` gives `file_change_error_text(failure)` and
// `tool_error_result(message)`.
template <class Result, class Failure, class Texts>
Result file_change_result(std::expected<Result, Failure> change, Texts& texts) {
  if (change) return std::move(*change);
  return texts.tool_error_result(texts.file_change_error_text(change.error()));
}

// The file-access failure code of an `errno` from opening a path: 1 when the file or a folder of its path is not
// there, 8 for anything else.
inline constexpr std::uint8_t kFileNotFoundCode = 1;
inline constexpr std::uint8_t kFileAccessFailedCode = 8;
std::uint8_t open_failure_code(int error);
// The opened handle, or the code of the `errno` it failed with.
template <class Handle>
std::expected<Handle, std::uint8_t> open_failure_code(std::expected<Handle, int> opened) {
  if (!opened) return std::unexpected(open_failure_code(opened.error()));
  return std::move(*opened);
}

// ---- Command runner ----

// For `sed` with the expected option as its first argument and no later argument starting with a hyphen, the script
// (the second argument) may only print line ranges: spaces, commas, digits and "p". A missing script is accepted; any
// other command line is not one this check admits.
bool is_print_range_script(std::string_view program, std::span<const std::string> arguments,
                           std::string_view expected_option);
// A character below 32 other than tab, line feed and carriage return, or one from 127 to 159. A text that is not
// valid UTF-8 is checked byte by byte.
bool has_control_characters(std::string_view text);
// The character rule of both: tab, line feed and carriage return pass, anything else below 32 or from 127 to 159 not.
bool is_text_control_character(char32_t c);
// What is not plain text: invalid UTF-8, or a control character by the rule above.
bool is_not_plain_text(std::string_view text);

// ---- Lead tools and connections ----

// The lower-cased host of an address or bare host, or a short free text (at most 40 characters, one line) as a label;
// nothing otherwise.
std::optional<std::string> site_or_label(std::string_view text);
std::optional<std::string> valid_host_or_none(std::string_view text);
// The candidate address when its registrable site is the wanted one.
std::optional<std::string> same_site_or_none(std::string_view candidate, std::string_view wanted_site);

// ---- Canvas blocks ----

// The refusal of a block that its credential check did not accept; nothing for an accepted block.
std::optional<std::string_view> credential_block_refusal(bool accepted);

// ---- Work step execution ----

// What the sequence check reads of a page observation: its sequence number, the fields that say which page and
// document it describes, the two counters that advance together from one observation to the next, and its anchors.
struct PageObservationMark {
  std::uint64_t sequence = 0;
  std::string identity;
  std::array<std::uint64_t, 2> counters{};
  std::string anchors;
  friend bool operator==(const PageObservationMark&, const PageObservationMark&) = default;
};
// False without a kept observation; true for an older sequence number, another identity, or an observation that is
// neither the kept one again nor its successor (both counters one higher, the same anchors).
bool observation_breaks_sequence(const std::optional<PageObservationMark>& kept, const PageObservationMark& next);

// ---- Resource controller ----

// Sets the deadline only when none is set: now + min(100 × 2^(n−1), 1000) ms, n the attempt count (0 counts as 1).
void arm_retry_deadline(std::optional<platform::Clock::time_point>& deadline, std::uint32_t attempts,
                        platform::Clock::time_point now);

// A failed read of a page target: the lock's own failure passed on (2 for a poisoned lock), or 3 with the reason
// byte of the target that gave no state.
struct PageTargetFailure {
  std::uint8_t code = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const PageTargetFailure&, const PageTargetFailure&) = default;
};
inline constexpr std::uint8_t kPageTargetWithoutState = 3;

// Reads the page target's state while the application resources are locked (`locked` is the result of
// `lock_application_resources`); `read(guard)` is `page_target_state`, giving the state or a reason byte. The guard
// is released before the result is returned.
template <class Guard, class Read>
auto locked_page_target_state(std::expected<Guard, PageTargetFailure> locked, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read&, Guard&>::value_type, PageTargetFailure> {
  if (!locked) return std::unexpected(locked.error());
  auto state = [&] {
    Guard guard = std::move(*locked);
    return read(guard);
  }();
  if (!state) return std::unexpected(PageTargetFailure{kPageTargetWithoutState, state.error()});
  return std::move(*state);
}

// ---- Decision cache of the personal tools ----

inline constexpr std::size_t kDecisionCacheEntries = 1024;
inline constexpr std::size_t kDecisionKeyBytes = 96;
inline constexpr std::size_t kDecisionDataBytes = 95;
using DecisionKey = std::array<std::uint8_t, kDecisionKeyBytes>;
using DecisionData = std::array<std::uint8_t, kDecisionDataBytes>;

struct DecisionCacheEntry {
  DecisionKey key{};
  bool decided = false;
  std::uint8_t value = 0;
  DecisionData data{};
};
using DecisionCache = base::PoisonableLock<std::vector<DecisionCacheEntry>>;

enum class DecisionLookupKind : std::uint8_t { Added = 0, Decided = 1, Pending = 2, NoCache = 3 };
inline constexpr std::uint8_t kDecisionCacheFull = 4;
inline constexpr std::uint8_t kDecisionCachePoisoned = 2;
struct DecisionLookup {
  DecisionLookupKind kind = DecisionLookupKind::NoCache;
  // For a decided entry.
  std::uint8_t value = 0;
  DecisionData data{};
  // For a pending answer that is not an undecided entry: full or poisoned.
  std::optional<std::uint8_t> code;
};
// A decided entry answers its value and data; an undecided one is pending; a missing key is added undecided while the
// cache has room.
DecisionLookup lookup_decision_cache(DecisionCache* cache, const DecisionKey& key);

// ---- Templates ----

template <class Read>
std::expected<std::optional<Read>, std::string> require_read_before_replace(bool exists, std::optional<Read> read,
                                                                            std::string_view name) {
  if (exists && !read) return std::unexpected(read_first_text(kReadBeforeReplaceText, name));
  return read;
}
template <class Read>
std::expected<std::optional<Read>, std::string> require_read_before_edit(bool exists, std::optional<Read> read,
                                                                         std::string_view name) {
  if (exists && !read) return std::unexpected(read_first_text(kReadBeforeEditText, name));
  return read;
}

}  // namespace nomvel::app::work
