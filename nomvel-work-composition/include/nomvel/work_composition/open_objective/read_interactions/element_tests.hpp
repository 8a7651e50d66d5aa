#pragma once
// Small tests of page elements and texts by which site work notices a bot check, a card form or a cookie banner
// before it acts, titles what it asks the person, and checks what a field holds or a record links to.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/work/browse_collections.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SemanticNode;

inline constexpr std::size_t kHeadlineBytes = 300;
inline constexpr std::size_t kMatchedValueBytes = 4096;
// A frame titled only "recaptcha" is the challenge when it is wider than the checkbox widget.
inline constexpr std::uint32_t kRecaptchaWidgetWidth = 289;

// An embedded frame with a title and a box whose title (ASCII lower-cased) holds a challenge phrase, or is exactly
// "recaptcha" in a box wider than 289.
bool is_human_check_frame(const SemanticNode& node);
// An embedded frame with a title and a box whose title holds a card phrase as words.
bool is_card_field_frame(const SemanticNode& node);

// The text holds "cookie", "cookies", "ciasteczek" or "ciasteczka" as a word.
bool is_cookie_text(std::string_view text);
// The name, else the text, is a cookie text.
bool mentions_cookies(const std::optional<std::string>& name, const std::optional<std::string>& text);
// The text holds an at sign.
bool is_address_like_text(std::string_view text);

// A button of the range whose label falls in the purchase or destructive category.
bool range_has_committing_button(std::span<const SemanticNode> nodes);

// The label of a heading or status node, collapsed and cut to 300 bytes; none when that is empty or for any other
// role.
std::optional<std::string> headline_text(const SemanticNode& node);
// A heading whose label is not blank.
bool is_titled_heading(const SemanticNode& node);

// Whether a field (a textbox, or any node the page says text can be typed into) holds the reference text: its
// public value text, collapsed and cut to 4,096 bytes, agrees with the reference by `texts_agree`.
bool value_matches_text(std::string_view reference, const SemanticNode& node);

// One field of a record that site work collected: its name, the kind of value its column holds and the text.
struct WorkRecordField {
  std::string name;
  core::work::collection::WorkBrowseValue kind;
  std::string text;
};

// A field of one of the names whose kind is an address and whose text is an address Work may use. A listed field
// of another kind or with a refused address does not count, and the later fields are still looked at.
bool record_has_link_field(std::span<const std::string_view> names, std::span<const WorkRecordField> fields);

}  // namespace nomvel::work_composition::open_objective
