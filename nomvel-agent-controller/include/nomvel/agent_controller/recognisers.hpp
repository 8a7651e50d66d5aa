#pragma once
// Pages the step loop recognises from the semantic snapshot alone, without asking a model: a bot wall, a page that
// is still loading, a sign-in page, a link to a given address. Pure functions that allocate only to lower-case a
// text and never fail; the bot-wall test stops at once on a page of more than 48 nodes and skips texts longer than
// 96 bytes, so its cost is that of a small page.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

enum class BotWallSign : std::uint8_t {
  Wall,     // a sure sign
  Suspect,  // a weak sign, or a bare page that holds little more than a frame
  Clear,    // no sign
};

BotWallSign assess_bot_wall(const SemanticSnapshot& snapshot);
// The settle wait's reading of the sign: Suspect 0, Wall 1, Clear 2.
std::uint8_t classify_page_substance(const SemanticSnapshot& snapshot);
// The milliseconds the settle wait sleeps before each re-check of a page with this sign, from one table of nine
// values: a clear page gets 2,000, 3,000 and 4,000; a suspect one 1,000 twice, or six times when the task asks for
// extended waits; a wall none, since waiting does not get past it.
std::span<const std::uint32_t> page_settle_schedule(BotWallSign sign, bool extended_waits);

// Whether `text`, trimmed of Unicode white space and lower-cased by full Unicode rules, starts with one of
// `phrases`, tried in order.
bool starts_with_any(std::string_view text, std::span<const std::string_view> phrases);
bool is_sign_in_field(const SnapshotNode& node);
// Applied to each segment of an address path.
bool is_sign_in_word(std::string_view text);
bool is_sign_in_segment(std::string_view segment);
bool is_loading_indicator(const SnapshotNode& node);
// The text test of a loading indicator: normalised, at most 64 bytes, starting with a loading word.
bool is_loading_word(std::string_view text);
bool links_to(const SnapshotNode& node, std::string_view address);
std::size_t total_text_bytes(std::span<const SnapshotNode> nodes);

}  // namespace nomvel::agent_controller
