#pragma once
// Reading what the page-assist script answers. Each answer is page input: it is bounded, checked against the exact
// shape its query allows and refused (none, or a malformed pick) otherwise, never parsed beyond its limit. UI thread
// or any thread: these are pure readers.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::engine {

// ---- The pick record --------------------------------------------------------------------------------------------

inline constexpr std::size_t kPickLabelChars = 64;
inline constexpr std::size_t kPickTextChars = 4'000;
inline constexpr std::size_t kMaxPickSelectorBytes = 2'048;
inline constexpr std::string_view kBlankPickLabel = "Section";

struct PickRecord {
  std::uint64_t pick_id = 0;
  std::string label;
  std::string text;
  std::optional<std::string> selector;
  friend bool operator==(const PickRecord&, const PickRecord&) = default;
};

enum class PickAnswerKind : std::uint8_t { Waiting, Cancelled, None, Pick, Malformed };
struct PickAnswer {
  PickAnswerKind kind = PickAnswerKind::Malformed;
  PickRecord record;  // for a pick
  friend bool operator==(const PickAnswer&, const PickAnswer&) = default;
};

// "W", "C", "N", or "P:" and the record of the expected pick: "p" its id in decimal, "l" and "t" strings (the label's
// first 64 characters, the text's first 4,000, both trimmed; a blank label is "Section"), "s" a string or null (a
// selector that fails `check_pick_selector` is dropped). Anything else is malformed.
PickAnswer read_pick_answer(std::string_view answer, std::uint64_t expected_pick);
// A selector safe to hand to the style sheet of the page: 1 to 2,048 bytes, starting with "[" or a lower-case ASCII
// letter, with no control character (C0, DEL or C1), none of "@", "{", "}", ";", "<", and no "/*".
bool check_pick_selector(std::string_view selector);
// The checked record as the page's callers take a pick: "P:" and {"l","p","s","t"}, the id in decimal, a dropped
// selector null.
std::string pick_answer_text(const PickRecord& record);

// ---- Small readers ------------------------------------------------------------------------------------------------

// An array of exactly three unsigned integers below 256, packed as 0xRRGGBB.
std::optional<std::uint32_t> read_colour_triple(const nlohmann::json& value);

inline constexpr std::size_t kMaxPixelProofBytes = 512;
inline constexpr double kMaxPixelProofExtent = 16'384.0;
inline constexpr std::uint64_t kMaxPixelProofRevision = (std::uint64_t{1} << 53) - 1;

struct PixelPrivacyProof {
  std::uint8_t version = 1;
  std::uint64_t revision = 0;
  bool clear = false;
  std::optional<bool> account_free;  // the public form's "a"
  double width = 0;
  double height = 0;
  double scroll_x = 0;
  double scroll_y = 0;
  friend bool operator==(const PixelPrivacyProof&, const PixelPrivacyProof&) = default;
};
// At most 512 bytes, an object of exactly "v", "r", "c", "w", "h", "x", "y" (and "a" in the public form): "v" 1, "r"
// 1 to 2^53 - 1, "c" (and "a") booleans, four finite numbers with "w" and "h" above 0 and at most 16,384.
std::optional<PixelPrivacyProof> read_pixel_privacy_proof(std::string_view answer, bool public_form);

// ---- Answer classes of page-assist queries ------------------------------------------------------------------------

inline constexpr std::size_t kPageAssistCallAnswerBytes = 65'536;
inline constexpr std::size_t kSelectionTextBytes = 4'096;

enum class PageAssistAnswerClass : std::uint8_t { Selection, Object, Mark, Touched, Marks, Flag, Pick };
// The longest value each class accepts, in bytes.
std::size_t page_assist_value_limit(PageAssistAnswerClass answer_class);
// The class of a query of that kind (page_query.hpp); none for a kind whose answer has no class of its own.
std::optional<PageAssistAnswerClass> page_assist_class_of_kind(std::uint8_t query_kind);

// A "Runtime.callFunctionOn" answer of a page-assist query (at most 65,536 bytes, a string result without subtype,
// valid UTF-8 within the class's limit) checked against its class's rule. A selection gives its text ("N" an empty
// one; "T:" cut off, the rest trimmed and cut at the last character boundary at or before 4,096 bytes); every other
// class gives the value unchanged. None for anything else: the caller drops the world it asked.
std::optional<std::string> read_page_assist_value(PageAssistAnswerClass answer_class, std::string_view answer);
// The same checks, giving the value as the page wrote it ("T:" and "N" kept): for callers that take the protocol's
// own form.
std::optional<std::string> checked_page_assist_value(PageAssistAnswerClass answer_class, std::string_view answer);

}  // namespace nomvel::engine
