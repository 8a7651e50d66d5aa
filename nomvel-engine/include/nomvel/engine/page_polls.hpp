#pragma once
// What the engine reads from the answers of the page calls it repeats or asks once on the UI thread: the extension
// store page's in-page button, the page's marks, the page's style outline and the window of a
// tab's history. Every answer is bounded before it is parsed and read member by member; an answer not of its exact
// shape is refused (an empty list or none) and never reported.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::engine {

// ---- The store page's button ----------------------------------------------------------------------------------------

inline constexpr std::string_view kStorePollScript = "window.__nomvel_store_v1__?.poll() ?? ''";
static_assert(kStorePollScript.size() == 40);
// The page's answer that asks for the button to be shown again.
inline constexpr std::string_view kStoreShowButtonAnswer = "?";
// Clicks closer together than this count once.
inline constexpr std::chrono::seconds kStoreClickSpacing{1};

// The store-button slot of a view: the extension the shown button offers, whether it is hidden, and when the last
// click was accepted.
struct StoreButtonSlot {
  std::optional<std::string> extension_id;
  bool hidden = false;
  std::optional<EngineInstant> last_click;
  bool shown = false;  // a button record is on the view
};

// The poll timer's turn for a view: `page_extension_id` is the extension the store page committed in the view names
// (none without a committed store page). A button that still offers that extension is polled again; one whose
// extension the page no longer names is taken down (record and id cleared) and not polled again.
enum class StoreButtonTurn : std::uint8_t { Idle, Poll, Cleared };
StoreButtonTurn store_button_poll_turn(StoreButtonSlot& slot, std::optional<std::string_view> page_extension_id);

enum class StorePollOutcome : std::uint8_t {
  Rearm,       // nothing to do but poll again
  ShowButton,  // show the button again, then poll again
  Install,     // an accepted click: ask for the install of the offered extension, then poll again
};

// One answer of the store helper for a view that is still the one polled. `page_extension_id` is the extension the
// committed store page names (none when it names none). A click is accepted only for the id the page names, when the
// slot offers exactly that id and is not hidden, and a whole second after the last accepted click; an accepted click
// records `now` in the slot.
StorePollOutcome take_store_poll_answer(StoreButtonSlot& slot, std::string_view answer,
                                        std::optional<std::string_view> page_extension_id, EngineInstant now);

// ---- The page's marks -----------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPageMarkAnswerBytes = 4'096;
// The requested marks the page answered present, each once, in the answer's order: the answer is a JSON text
// "M:" and a comma-separated list of numbers 0 to 255, each with an optional "+". Any other item refuses the whole
// answer, which gives the empty list.
std::vector<std::uint8_t> read_page_mark_answer(std::string_view answer, std::span<const std::uint8_t> requested);

// ---- The page's style outline ---------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxStyleOutlineAnswerBytes = 24'576;
inline constexpr std::size_t kMaxStyleOutlineNodes = 48;
inline constexpr std::size_t kMaxStyleSelectorBytes = 96;
inline constexpr std::size_t kMaxStyleSelectorPartChars = 32;
inline constexpr std::size_t kMaxStyleThemeFonts = 3;
inline constexpr std::size_t kMaxStyleFontChars = 47;
inline constexpr std::uint16_t kMaxStyleNodeCount = 65'535;
inline constexpr std::uint8_t kMaxStyleLayer = 200;

// A colour as one word: red in bits 8 to 15, green in 16 to 23, blue in 24 to 31, and 1 in the low byte when present;
// 0 when absent.
using StyleColour = std::uint32_t;
constexpr StyleColour style_colour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return 1u | (std::uint32_t{red} << 8) | (std::uint32_t{green} << 16) | (std::uint32_t{blue} << 24);
}

// The page's "k" texts in kind order: "header" is 0, "other" 9.
inline constexpr std::string_view kStyleNodeKinds[] = {"header", "navigation", "main",    "article", "aside",
                                                       "footer", "heading",    "content", "control", "other"};

struct StyleOutlineNode {
  std::string selector;
  std::uint8_t kind = 0;
  std::uint16_t count = 0;
  std::optional<std::uint8_t> layer;  // 1 to 200
  StyleColour background = 0;
  StyleColour text = 0;
  friend bool operator==(const StyleOutlineNode&, const StyleOutlineNode&) = default;
};
struct StyleOutlineTheme {
  std::vector<std::string> fonts;
  StyleColour background = 0;
  StyleColour text = 0;
  StyleColour link = 0;
  StyleColour accent = 0;
  bool dark = false;
  friend bool operator==(const StyleOutlineTheme&, const StyleOutlineTheme&) = default;
};
struct StyleOutline {
  std::vector<StyleOutlineNode> nodes;
  StyleOutlineTheme theme;
  friend bool operator==(const StyleOutline&, const StyleOutline&) = default;
};

// A selector of 1 to 96 ASCII bytes: a tag name, then at most one "#" part and at most three "." parts; every name
// 1 to 32 characters, an ASCII letter then letters, digits, "-" or "_".
bool is_style_outline_selector(std::string_view selector);
// The answer of the page's outline query; an answer over 24,576 bytes, not JSON or not an object is the empty one.
StyleOutline read_style_outline_answer(std::string_view answer);

// ---- The favicon image ------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxFaviconImageBytes = 262'144;
// The PNG a favicon read gave: none for a failed call, an empty image or one over 262,144 bytes.
std::optional<std::string> read_favicon_image(platform::webview2::Hr result, std::string image);
// Event 36 for the view: `text` the page's URL, the record the PNG bytes.
EngineEvent page_favicon_image_event(ViewKey view, std::string page_url, std::string png);
// The completion of a changed icon's fetch: a kept image goes to the view's route as event 36 while the view still
// shows the document it was fetched for (same epoch, same URL) and its route is live; anything else is dropped.
void complete_favicon_image(const SharedViewCell& cell, platform::webview2::Hr result, std::string png,
                            const CommittedDocumentUrl& committed, const ViewEventSink& route);

// ---- A tab's history ------------------------------------------------------------------------------------------------

// The entries around the current one and its position among them; empty for an answer that does not read.
struct HistoryWindow {
  std::vector<HistoryEntry> entries;
  std::size_t position = 0;
  friend bool operator==(const HistoryWindow&, const HistoryWindow&) = default;
};
// The window the history reports keep (`trim_navigation_history`: 50 entries each side of the current one).
HistoryWindow history_window_of(const NavigationHistory& history);
// A "Page.getNavigationHistory" completion: a failed call or an answer that does not read gives the empty window.
HistoryWindow read_history_window(platform::webview2::Hr result, std::string_view answer);

// The move to a history entry: the "Page.navigateToHistoryEntry" parameters ({"entryId":id}) for the entry `offset`
// steps from the current one, when the offset is not 0, the entry lies within the history and its URL is `expected_url`
// byte for byte; none otherwise.
inline constexpr std::string_view kNavigateToHistoryEntryMethod = "Page.navigateToHistoryEntry";
std::optional<std::string> history_entry_move_params(platform::webview2::Hr result, std::string_view answer,
                                                     std::int64_t offset, std::string_view expected_url);

}  // namespace nomvel::engine
