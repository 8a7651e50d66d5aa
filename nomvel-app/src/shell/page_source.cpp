/*
 * Runs actions on the web page in front of the person: saving it, filling a password, showing its
 * source and finding text in it. Viewing the source takes two steps: view_page_source notes the
 * item and asks the engine, then take_page_source accepts the matching reply and opens a new tab
 * for it. The texts live in a bounded cache, from which read_page_source serves that tab, and
 * leave it by eviction or through forget_page_source. Finding keeps one session, and results from
 * other pages are ignored.
 */
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/shell/page_source.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

// Defined out of line so that the special members are generated here, where the included headers
// are visible.
PageSourceState::PageSourceState() = default;
PageSourceState::~PageSourceState() = default;

namespace {

constexpr OperationAnswer kPageOutOfScope{OperationOutcome::NoOp, OperationReason::InvalidScope};

// Alive in the focused window's profile and space, and that profile is not being deleted.
bool in_focused_scope(const ShellState& state, ToolViewHooks& tools, ItemId item) {
  const ShellWindowRecord* window = focused_window_record(state);
  const core::Item* found = core::items_get(state.tables.items, item);
  return window != nullptr && found != nullptr && found->placement.space() == window->active_space &&
         item_profile(state.tables, item) == window->profile && !tools.profile_being_deleted(state, window->profile);
}

// Accepts null, so lookups can be passed straight in.
bool is_public_web_tab(const core::Tab* tab) {
  return tab != nullptr && tab->content.is_web() && tab->url && core::is_public_web_url(*tab->url);
}

// Shared path for engine operations that need just the target item. A target error is returned
// before the engine is touched, and a missing engine is treated like one that reports the
// operation as unsupported.
OperationAnswer run_on_target(ShellState& state, ToolViewHooks& tools,
                              std::uint8_t (EnginePort::*operation)(ItemId)) {
  const auto target = page_action_target(state, tools);
  if (const auto* answer = std::get_if<OperationAnswer>(&target)) return *answer;
  const std::uint8_t byte =
      state.ports.engine ? (*state.ports.engine.*operation)(std::get<ItemId>(target)) : kEngineUnsupported;
  return answer_from_engine_byte(byte);
}

void emit_find(ShellState& state, std::string query, std::uint32_t matches, std::optional<std::uint32_t> active) {
  if (state.ports.events) {
    state.ports.events->find_result(shell_event_window(state), ipc::FindResultView{std::move(query), matches, active});
  }
}

// An absent query tells the engine to end the search. Harmless when no session is active.
void stop_find(ShellState& state) {
  auto& find = state.page_source.find;
  if (!find.active) return;
  if (state.ports.engine) static_cast<void>(state.ports.engine->find_in_page(find.item, std::nullopt, true));
  find.active = false;
}

// Drops the entries whose page is gone, appends the new one, then evicts from the oldest end while more than one
// entry is held and either limit is crossed.
void cache_page_source(ShellState& state, ItemId item, SharedPageSource record) {
  auto& page = state.page_source;
  std::erase_if(page.sources, [&](const auto& entry) {
    if (core::items_get(state.tables.items, entry.first) != nullptr) return false;
    page.source_bytes -= entry.second->source.size();
    return true;
  });
  page.source_bytes += record->source.size();
  page.sources.emplace_back(item, std::move(record));
  while (page.sources.size() > 1 &&
         (page.sources.size() > kMaxPageSources || page.source_bytes > kMaxPageSourceBytes)) {
    page.source_bytes -= page.sources.front().second->source.size();
    page.sources.pop_front();
  }
}

}  // namespace

// Gives the item to act on or the reason there is none: kNoTarget when no page is in front,
// kPageOutOfScope when the item there is not an open public web page in the focused profile and
// space.
std::variant<ItemId, OperationAnswer> page_action_target(ShellState& state, ToolViewHooks& tools) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item || window_shows_tool_view(state, *window)) return answers::kNoTarget;
  const ItemId item = *window->active_item;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (!in_focused_scope(state, tools, item) || tab == nullptr || !tab->view_open || !is_public_web_tab(tab)) {
    return kPageOutOfScope;
  }
  return item;
}

OperationAnswer save_page(ShellState& state, ToolViewHooks& tools) {
  return run_on_target(state, tools, &EnginePort::save_page);
}

OperationAnswer autofill_password(ShellState& state, ToolViewHooks& tools) {
  return run_on_target(state, tools, &EnginePort::autofill_password);
}

OperationAnswer view_page_source(ShellState& state, ToolViewHooks& tools) {
  const auto target = page_action_target(state, tools);
  if (const auto* answer = std::get_if<OperationAnswer>(&target)) return *answer;
  const ItemId item = std::get<ItemId>(target);
  // Noted before asking, so a reply has something to match. A request for another page overwrites
  // it, and the earlier page's reply is then dropped.
  state.page_source.request = item;
  const std::uint8_t byte = state.ports.engine ? state.ports.engine->request_page_source(item) : kEngineUnsupported;
  if (byte == kEngineQueued) return answers::kNativePending;
  if (byte == kEngineNotAdmitted) {
    state.page_source.request.reset();
    return answers::kNativeRefused;
  }
  return answers::kUnsupported;
}

// The query and fragment are cut before the length limit applies: "example.com/a?b=1" after scheme
// removal becomes "example.com/a". With neither sign present, find_first_of returns npos and
// substr keeps the whole rest.
std::string page_source_title(std::string_view url_text) {
  std::string_view rest = strip_scheme_of_address(url_text);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // A serialized address is ASCII, so its characters are its bytes.
  std::string title(kViewSourcePrefix);
  title += rest.substr(0, kPageSourceTitleChars);
  return title;
}

// Opens the source as a new tab in the Today section and makes it active. If committing the change
// is refused natively, the steps after the commit put the earlier tab, recent list and tool view
// back.
void take_page_source(ShellState& state, ShellViewHooks& views, ToolViewHooks& tools, ItemId item, std::string source,
                      std::uint8_t flag) {
  auto& page = state.page_source;
  if (page.request != item) return;
  // Cleared before the other checks, so one request accepts one reply even when that reply turns
  // out to be unusable.
  page.request.reset();
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  // Tested again because the person may have navigated or switched space while the engine was
  // working.
  if (!is_public_web_tab(tab) || !in_focused_scope(state, tools, item)) return;
  auto record = std::make_shared<const PageSourceRecord>(PageSourceRecord{std::string(tab->url->href()), std::move(source), flag});
  const std::string title = page_source_title(record->url);

  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || tools.profile_being_deleted(state, window->profile)) return;
  // Copies, not references: activation changes these values, and the rollback needs them as they
  // were.
  const std::optional<ItemId> active_before = window->active_item;
  const std::vector<RecentTabLogEntry> recent_before = state.tables.recent_tabs;
  const std::optional<std::uint64_t> tool_window_before = state.tool_views.window;
  const ToolView tool_before = state.tool_views.value;

  const ItemId page_item(core::new_ulid());
  if (!core::items_insert_page_source(state.tables.items, page_item,
                                      core::ItemPlacement::in_space(window->active_space, core::ItemSection::Today),
                                      title)) {
    return;
  }
  // Cached ahead of activation, so the text is available once the new tab is shown.
  cache_page_source(state, page_item, std::move(record));
  store_tool_view(state, tool_window_before, ToolView::None);
  state.tool_views.pending_return.reset();
  state.tool_views.parked_command.reset();
  views.activate_item(state, page_item);
  const std::uint8_t flags = views.commit_shell_changes(state, {});
  if ((flags & kNativeRefused) == 0) return;

  // Item and cached text are removed together; otherwise the text would keep counting against the
  // byte limit with no tab to show it.
  static_cast<void>(core::items_remove_many(state.tables.items, std::vector{page_item}));
  forget_page_source(state, page_item);
  // The window is looked up again instead of reusing the earlier pointer, since the commit ran in
  // between.
  if (ShellWindowRecord* still = focused_window_record(state)) still->active_item = active_before;
  state.tables.recent_tabs = recent_before;
  store_tool_view(state, tool_window_before, tool_before);
  advance_session_revision(state.session_save);
  mark_session_dirty(state);
  project_shell_views(state, views.favicon_cache());
  signal_tool_view(state, tools);
}

// Null means the item is not a source tab, is out of scope, or its text has been evicted.
// Otherwise the caller shares ownership, so a later eviction does not free the text while it is
// being read.
SharedPageSource read_page_source(ShellState& state, ToolViewHooks& tools, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || tab->content.internal_page() != core::InternalPage::Source ||
      !in_focused_scope(state, tools, item)) {
    return nullptr;
  }
  for (const auto& [cached, record] : state.page_source.sources) {
    if (cached == item) return record;
  }
  return nullptr;
}

// False means the message carried no reply to detach. Once there is one, true is returned even if
// the record sent is null. The item id is rebuilt from two words lying 8 bytes apart.
bool answer_page_source_request(ShellState& state, ToolViewHooks& tools, ShellMessage& message) {
  auto reply = message.detach<ShellReply<PageSourceReply>>(kPageSourceReplyAt);
  if (!reply) return false;
  const ItemId item(core::Ulid{message.word(kPageSourceItemAt), message.word(kPageSourceItemAt + 8)});
  static_cast<void>(reply->sender.send(read_page_source(state, tools, item)));
  return true;
}

void forget_page_source(ShellState& state, ItemId item) {
  auto& page = state.page_source;
  // The predicate also adjusts the byte count, which works because erase_if calls it once per
  // entry. An item without cached text changes nothing.
  std::erase_if(page.sources, [&](const auto& entry) {
    if (entry.first != item) return false;
    page.source_bytes -= entry.second->source.size();
    return true;
  });
}

// Searches the active page, or the work pane's item while the Work tool view is shown; other tool
// views give no target. A missing query ends the session.
void find_in_page(ShellState& state, ShellViewHooks& views, std::optional<std::string_view> query, bool forward) {
  std::optional<ItemId> target;
  if (const ShellWindowRecord* window = focused_window_record(state)) {
    if (!window_shows_tool_view(state, *window)) {
      target = window->active_item;
    } else if (state.tool_views.value == ToolView::Work) {
      target = views.shown_work_pane_item(state);
    }
  }
  auto& find = state.page_source.find;
  // The session survives only when there is a query for the same page. Moving to another page
  // stops the old search first, so its highlights do not depend on the new one.
  if (find.active && !(query && target == find.item)) stop_find(state);
  if (!query) return;
  if (!target) {
    // An explicit result of zero matches, so the person sees an answer to the query even though no
    // page was searched.
    emit_find(state, std::string(*query), 0, std::nullopt);
    return;
  }
  const std::uint8_t byte = state.ports.engine ? state.ports.engine->find_in_page(*target, query, forward)
                                               : kEngineUnsupported;
  if (byte == kEngineNotAdmitted) {
    find.active = false;
    emit_find(state, std::string(*query), 0, std::nullopt);
    return;
  }
  find = FindSession{true, *target};
}

std::optional<ItemId> find_session_target(const ShellState& state) {
  const auto& find = state.page_source.find;
  return find.active ? std::optional(find.item) : std::nullopt;
}

// A result counts only if it comes from the page of the active session; late results from a
// stopped search are dropped.
void take_find_result(ShellState& state, const EngineEvent& event) {
  const auto* report = event.as<ViewReport>();
  if (event.kind() != EngineEventKind::FindResult || report == nullptr ||
      find_session_target(state) != report->view) {
    return;
  }
  // Clamped before narrowing: 5000000000 matches become 4294967295, where a bare cast would wrap
  // to 705032704.
  const std::uint32_t matches =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(report->amount, std::numeric_limits<std::uint32_t>::max()));
  // The engine counts from zero and the view from one, so 0 becomes 1. The largest 32-bit value
  // means no active match, and testing for it first also keeps the addition from wrapping to 0.
  const std::optional<std::uint32_t> active =
      report->number == std::numeric_limits<std::uint32_t>::max() ? std::nullopt : std::optional(report->number + 1);
  emit_find(state, report->text, matches, active);
}

}  // namespace nomvel::app
