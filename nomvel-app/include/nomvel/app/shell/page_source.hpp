#pragma once
// Actions on the page a window shows: view its source, save it, fill a saved password into it, and find text in it.
// Viewing the source is a round trip: the engine delivers the text later (engine event 66), the shell then opens a
// Page Source page, and the front-end reads the text back by that page's item from a bounded cache.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::engine {
class EngineEvent;
}

namespace nomvel::app {

struct ShellState;
class ShellMessage;
using engine::EngineEvent;
class ShellViewHooks;
class ToolViewHooks;

inline constexpr std::uint8_t kPageSourceKind = 25;
inline constexpr std::uint8_t kPageFindKind = 122;
// The cache keeps at most this many sources and this many bytes of source text, except that the newest entry is
// always kept however large it is.
inline constexpr std::size_t kMaxPageSources = 24;
inline constexpr std::size_t kMaxPageSourceBytes = 50'331'648;
inline constexpr std::size_t kPageSourceTitleChars = 80;
inline constexpr std::string_view kViewSourcePrefix = "view-source:";

// One delivered source, shared read-only with every reader once made.
struct PageSourceRecord {
  std::string url;
  std::string source;
  std::uint8_t flag = 0;  // the engine's own; kept, never read
};
using SharedPageSource = std::shared_ptr<const PageSourceRecord>;

struct FindSession {
  bool active = false;
  core::ids::ItemId item;
};

struct PageSourceState {
  PageSourceState();
  PageSourceState(const PageSourceState&) = delete;
  PageSourceState& operator=(const PageSourceState&) = delete;
  ~PageSourceState();

  // The item whose source was asked for; a newer request replaces it.
  std::optional<core::ids::ItemId> request;
  // Oldest first: (Page Source item, its source).
  std::deque<std::pair<core::ids::ItemId, SharedPageSource>> sources;
  std::size_t source_bytes = 0;
  FindSession find;
};

// The item a page action works on: the focused window's active tab with a live view and a public web address,
// while no tool view covers the window; else the no-op answer.
std::variant<core::ids::ItemId, OperationAnswer> page_action_target(ShellState& state, ToolViewHooks& tools);

OperationAnswer view_page_source(ShellState& state, ToolViewHooks& tools);
OperationAnswer save_page(ShellState& state, ToolViewHooks& tools);
OperationAnswer autofill_password(ShellState& state, ToolViewHooks& tools);

// "view-source:" and the address without its scheme, query and fragment, cut to 80 characters.
std::string page_source_title(std::string_view url_text);

// The engine delivered the source of `item`; shown as a new Page Source page of the focused window when it still
// answers the outstanding request. Nothing is reported: a source that cannot be shown is dropped.
void take_page_source(ShellState& state, ShellViewHooks& views, ToolViewHooks& tools, core::ids::ItemId item,
                      std::string source, std::uint8_t flag);
// The cached source of a Page Source page of the focused scope; none for any other item or when it left the cache.
SharedPageSource read_page_source(ShellState& state, ToolViewHooks& tools, core::ids::ItemId item);
// The front-end's read of a Page Source page (kind 25): the reply object at 8, the page's item as two words at 16
// and 24. The reply is the shared record itself, or nothing.
inline constexpr std::size_t kPageSourceReplyAt = 8;
inline constexpr std::size_t kPageSourceItemAt = 16;
using PageSourceReply = SharedPageSource;
// Answers a read through the reply object the message carries (`read_page_source`); false for a message without one.
bool answer_page_source_request(ShellState& state, ToolViewHooks& tools, ShellMessage& message);
// The Page Source page was closed.
void forget_page_source(ShellState& state, core::ids::ItemId item);

// Starts, continues or (without a query) ends the find in the page in front.
void find_in_page(ShellState& state, ShellViewHooks& views, std::optional<std::string_view> query, bool forward);
// The item the running find works on; none when no find runs.
std::optional<core::ids::ItemId> find_session_target(const ShellState& state);
// The engine's find result for the session's item, as the find event.
void take_find_result(ShellState& state, const EngineEvent& event);

}  // namespace nomvel::app
