#include "nomvel/app/shell/browser_requests.hpp"

#include <algorithm>
#include <memory>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"

namespace nomvel::app {

namespace browser_requests {

using core::ids::ItemId;
using core::ids::ProfileId;
namespace kind = browser_request_kind;
namespace code = browser_request_code;

BrowserRequestAnswer error(std::uint8_t c) {
  return BrowserRequestAnswer{BrowserRequestAnswer::Kind::Error, {}, 0, c};
}
BrowserRequestAnswer ok() { return {}; }

// An engine byte of a tab operation: done, not now (the browser state is not settled), or failed.
BrowserRequestAnswer of_engine_byte(std::uint8_t byte) {
  if (byte == 0) return ok();
  return error(byte == 1 ? code::kNotSettled : code::kFailed);
}

// The tab must be a live browse tab of the profile: 7 when it is the profile's but not live, 2 when it is not the
// profile's at all.
std::optional<std::uint8_t> refuse_unless_live(const ShellState& state, TabLifecycle& life, ProfileId profile,
                                               std::optional<ItemId> tab) {
  if (!tab || !extension_visible_tab(state, life, *tab, profile)) return code::kOutOfScope;
  const core::Tab* found = core::items_tab(state.tables.items, *tab);
  if (found == nullptr || !found->view_open || !found->content.is_web()) return code::kNotLive;
  return std::nullopt;
}

BrowserRequestAnswer settle_zoom(ShellState& state, BrowserRequestHooks& requests, TabLifecycle& life,
                                 const BrowserRequest& request) {
  const int percent = request.zoom_percent.value_or(requests.default_zoom_percent(state));
  if (percent < kMinRequestZoomPercent || percent > kMaxRequestZoomPercent) return error(code::kInvalid);
  if (const auto refused = refuse_unless_live(state, life, request.profile, request.tab)) return error(*refused);
  const core::Tab* tab = core::items_tab(state.tables.items, *request.tab);
  // Zoom is a web page's: a tab showing no page or another kind of address has none to set.
  if (!tab->url || (tab->url->scheme() != "http" && tab->url->scheme() != "https")) return error(code::kInvalid);
  const double current = requests.pending_zoom_factor(state, *request.tab).value_or(tab->zoom);
  if (zoom_percent(current) == percent) return ok();
  return of_engine_byte(requests.request_native_zoom(state, *request.tab, percent / 100.0));
}

BrowserRequestAnswer settle_history_step(ShellState& state, TabLifecycle& life, const BrowserRequest& request) {
  if (const auto refused = refuse_unless_live(state, life, request.profile, request.tab)) return error(*refused);
  const core::Tab* tab = core::items_tab(state.tables.items, *request.tab);
  EnginePort* engine = state.ports.engine.get();
  if (request.kind == kind::kReload) return of_engine_byte(engine == nullptr ? 2 : engine->reload_view(*request.tab));
  const bool back = request.kind == kind::kBack;
  if (back ? !tab->can_go_back : !tab->can_go_forward) return error(code::kInvalid);
  if (engine == nullptr) return error(code::kFailed);
  return of_engine_byte(back ? engine->go_back(*request.tab) : engine->go_forward(*request.tab));
}

// A tab still being opened: a web tab that has no address yet.
bool still_opening(const ShellState& state, ItemId tab) {
  const core::Tab* found = core::items_tab(state.tables.items, tab);
  return found != nullptr && found->content.is_web() && !found->url;
}

// A tab the extension opens in the focused window, which must be its profile's and the one it named, if any.
BrowserRequestAnswer settle_tab_creation(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                                         const BrowserRequest& request) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != request.profile ||
      (request.window && *request.window != state.tables.focused_window)) {
    return error(code::kOutOfScope);
  }
  // A tab opened behind the active one is not offered: every tab the shell opens becomes the active one.
  if (request.flag != 0) return error(code::kFailed);
  const auto tab = open_blank_tab(state, life, state.settings.tabs.new_position);
  if (!tab) return error(code::kNotCreated);
  if (!request.text.empty()) static_cast<void>(navigate_tab(state, life.model, *tab, request.text));
  // A view the engine did not admit leaves the extensions' surfaces behind the shell's tabs until synchronised.
  if (outcome_from_native_flags(life.model.commit_shell_changes(state)).outcome ==
      ipc::OperationOutcome::NativeAdmissionFailed) {
    static_cast<void>(hooks.sync_extension_surfaces(state));
  }
  return BrowserRequestAnswer{BrowserRequestAnswer::Kind::OkTab, *tab, 0, 0};
}

// The listed tabs moved, in order, into Today of the named window's active space, before the given tab or at the end.
BrowserRequestAnswer settle_tab_move(ShellState& state, TabLifecycle& life, const BrowserRequest& request) {
  const auto& windows = state.tables.windows.records;
  const auto window = request.window ? windows.find(*request.window) : windows.end();
  if (window == windows.end() || window->second.profile != request.profile) return error(code::kOutOfScope);
  for (const ItemId tab : request.tabs) {
    if (!extension_visible_tab(state, life, tab, request.profile)) return error(code::kOutOfScope);
  }
  if (request.tabs.empty()) return error(code::kInvalid);
  if (request.before && std::ranges::find(request.tabs, *request.before) != request.tabs.end()) {
    return error(code::kFailed);
  }
  const auto today = core::ItemPlacement::in_space(window->second.active_space, core::ItemSection::Today);
  bool refused = false;
  for (const ItemId tab : request.tabs) {
    if (!core::items_move_to_root(state.tables.items, tab, today, request.before)) {
      refused = true;
      break;
    }
  }
  // The tabs moved before a refusal stay moved: the shell's state is committed either way.
  const std::uint8_t flags = life.model.commit_shell_changes(state);
  if (refused) return error(code::kInvalid);
  return outcome_from_native_flags(flags).outcome == ipc::OperationOutcome::NativeAdmissionFailed
             ? error(code::kNotSettled)
             : ok();
}

// An extension page in a new tab of the focused window, which must be the profile's. The tab stays only when its
// view was admitted; `created` names it, to be closed again should the engine not take the answer.
BrowserRequestAnswer settle_extension_page(ShellState& state, TabLifecycle& life, const BrowserRequest& request,
                                           std::optional<ItemId>& created) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != request.profile) return error(code::kOutOfScope);
  const std::uint64_t window_id = *state.tables.focused_window;
  const ItemId page = ItemId::generate();  // time-ordered, from the current time
  const auto today = core::ItemPlacement::in_space(window->active_space, core::ItemSection::Today);
  if (!core::items_insert_extension_page(state.tables.items, page, today)) {
    return error(code::kNotCreated);
  }
  // The commit brings the recent-tab order up to date, which starts the page's view.
  if (outcome_from_native_flags(life.model.commit_shell_changes(state)).outcome ==
      ipc::OperationOutcome::NativeAdmissionFailed) {
    static_cast<void>(close_any_tab(state, life, page, false));
    return error(code::kNotSettled);
  }
  created = page;
  return BrowserRequestAnswer{BrowserRequestAnswer::Kind::OkWindowTab, page, window_id, 0};
}

BrowserRequestAnswer settle_by_kind(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                                    TabLifecycle& life, const BrowserRequest& request, std::optional<ItemId>& created) {
  const bool offered = request.tab && extension_visible_tab(state, life, *request.tab, request.profile);
  switch (request.kind) {
    case kind::kOpenExtensionPage:
      return settle_extension_page(state, life, request, created);
    case kind::kActivateTab:
      if (!offered || !in_active_space(state, life.hooks, *request.tab)) return error(code::kOutOfScope);
      return activate_shell_tab(state, life, *request.tab) ? ok() : error(code::kOutOfScope);
    case kind::kCloseTab:
      if (!offered) return error(code::kOutOfScope);
      static_cast<void>(close_any_tab(state, life, *request.tab));
      return ok();
    case kind::kCloseOpeningTab:
    case kind::kCloseOpeningTabToo:
      // The shell's record of a tab in creation: the web tab an extension opened that has no address yet.
      if (!offered || !still_opening(state, *request.tab)) return error(code::kOutOfScope);
      static_cast<void>(close_any_tab(state, life, *request.tab));
      return ok();
    case kind::kDuplicateTab: {
      if (!offered || !in_active_space(state, life.hooks, *request.tab)) return error(code::kOutOfScope);
      std::optional<ItemId> copy;
      const BrowserRequestAnswer answer =
          browser_request_disposition(duplicate_tab(state, life.model, *request.tab, &copy));
      if (answer.kind != BrowserRequestAnswer::Kind::Ok || !copy) return answer;
      return BrowserRequestAnswer{BrowserRequestAnswer::Kind::OkTab, *copy, 0, 0};
    }
    case kind::kCreateTab:
      return settle_tab_creation(state, hooks, life, request);
    case kind::kNavigateTab: {
      if (!offered) return error(code::kOutOfScope);
      if (request.text.empty()) return error(code::kInvalid);
      const OperationAnswer answer = navigate_tab(state, life.model, *request.tab, request.text);
      if (answer.outcome == ipc::OperationOutcome::Rejected || answer.outcome == ipc::OperationOutcome::NoOp) {
        return error(code::kInvalid);
      }
      return answer.outcome == ipc::OperationOutcome::NativeAdmissionFailed ? error(code::kNotSettled) : ok();
    }
    case kind::kMuteTab:
      if (!offered) return error(code::kOutOfScope);
      return browser_request_disposition(requests.set_tab_muted(state, *request.tab, request.flag != 0));
    case kind::kReload:
    case kind::kBack:
    case kind::kForward:
      return settle_history_step(state, life, request);
    case kind::kSetZoom:
      return settle_zoom(state, requests, life, request);
    case kind::kMoveTabs:
      return settle_tab_move(state, life, request);
    default:
      return error(code::kFailed);
  }
}

}  // namespace browser_requests

namespace xb = browser_requests;

BrowserRequestAnswer browser_request_disposition(const OperationAnswer& answer) {
  using ipc::OperationOutcome;
  using ipc::OperationReason;
  namespace code = browser_request_code;
  if (answer.outcome == OperationOutcome::Rejected) {
    switch (answer.reason) {
      case OperationReason::InvalidScope:
      case OperationReason::NoFocusedWindow:
        return xb::error(code::kOutOfScope);
      case OperationReason::ItemLimitReached:
        return xb::error(code::kNotCreated);
      case OperationReason::UnsupportedCommand:
        return xb::error(code::kFailed);
      default:
        return xb::error(code::kInvalid);
    }
  }
  if (answer.outcome == OperationOutcome::NativeAdmissionFailed) return xb::error(code::kNotSettled);
  return answer.reason == OperationReason::InvalidInput ? xb::error(code::kInvalid) : xb::ok();
}

void settle_browser_request(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                            TabLifecycle& life, const BrowserRequest& request) {
  auto& runtimes = state.extension_runtimes;
  const auto answer_engine = [&](const BrowserRequestAnswer& answer) {
    EnginePort* engine = state.ports.engine.get();
    if (engine == nullptr || engine->answer_browser_request(request.profile, request.request_id, answer) != 0) {
      base::write_log_line(kBrowserRequestNotAdmittedLog);
      return false;
    }
    return true;
  };
  if (!state.dispatch.bootstrapped ||
      !core::extensions::has_active_extension_profile(runtimes.running, request.profile) ||
      hooks.profile_being_deleted(state, request.profile)) {
    static_cast<void>(answer_engine(xb::error(browser_request_code::kRefused)));
    return;
  }
  if (request.kind == browser_request_kind::kCreateTab && life.model.tool_view(state).shown &&
      !state.tool_views.pending_return) {
    if (runtimes.parked_request != nullptr) {
      static_cast<void>(answer_engine(xb::error(browser_request_code::kNotCreated)));
      return;
    }
    runtimes.parked_request = std::make_shared<const BrowserRequest>(request);
    requests.open_browse_surface(state);
    return;
  }
  std::optional<core::ids::ItemId> created;
  const bool taken = answer_engine(xb::settle_by_kind(state, hooks, requests, life, request, created));
  if (!created) return;
  // The extension page stays only when the extension learns of it, and then comes to the front.
  if (taken) {
    static_cast<void>(activate_shell_tab(state, life, *created));
  } else {
    static_cast<void>(close_any_tab(state, life, *created, false));
  }
}

void replay_parked_browser_request(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                                   TabLifecycle& life) {
  const auto parked = std::move(state.extension_runtimes.parked_request);
  state.extension_runtimes.parked_request = nullptr;
  if (parked != nullptr) settle_browser_request(state, hooks, requests, life, *parked);
}

}  // namespace nomvel::app
