#include "nomvel/engine/store_button.hpp"

#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/event_relays.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace store_button {

namespace wv2 = platform::webview2;
namespace w32 = platform::win32;

StoreButtonState* state_of(EngineHost& host, ViewKey view) {
  HostViewEntry* entry = host_view_entry(host, view);
  return entry == nullptr ? nullptr : entry->store_button.get();
}

// The timer and its mark go; a handle that already fired names nothing any more.
void stop_poll(StoreButtonState& state) {
  if (const auto timer = std::exchange(state.poll_timer, std::nullopt)) cancel_native_timer(*timer);
}

bool root_window_in_foreground(const HostViewEntry& entry) {
  StageWindows* windows = bound_stage_windows();
  if (windows == nullptr || !entry.controller) return false;
  const auto parent = entry.controller->get_ParentWindow();
  if (!parent) return false;
  const w32::HWND root = windows->GetAncestor(*parent, w32::GA_ROOT);
  return root != w32::kNoWindow && root == windows->GetForegroundWindow();
}

}  // namespace store_button

std::optional<std::string> store_page_extension_id(EngineHost& host, ViewKey view) {
  const HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->cell) return std::nullopt;
  const auto committed = committed_document_url(*entry->cell);
  if (!committed) return std::nullopt;
  return core::extension_id_of_store_url(committed->url);
}

std::optional<std::string> store_button_show_script(const StoreButtonRequest& button) {
  if (button.kind >= std::size(kStoreButtonKindNames)) return std::nullopt;
  std::string script(kStoreShowScriptPrefix);
  script += R"({"id":)";
  json::append_escaped(script, button.extension_id);
  script += R"(,"kind":)";
  json::append_escaped(script, kStoreButtonKindNames[button.kind]);
  script += R"(,"label":)";
  json::append_escaped(script, button.label);
  script += '}';
  script += kStoreShowScriptSuffix;
  return script;
}

bool show_store_button_popup(EngineHost& host, ViewKey view) {
  const HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->store_button || !entry->web_view) return false;
  auto script = store_button_show_script(entry->store_button->record);
  if (!script) return false;
  return !entry->web_view->ExecuteScript(std::move(*script), [](platform::webview2::Hr, std::string) {}).failed();
}

bool arm_view_poll_timer(EngineHost& host, ViewKey view) {
  const HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->store_button || !entry->store_button->slot.shown) return false;
  StoreButtonState& state = *entry->store_button;
  store_button::stop_poll(state);
  const auto interval = store_button::root_window_in_foreground(*entry) ? kStorePollForegroundInterval
                                                                       : kStorePollBackgroundInterval;
  state.poll_timer = arm_native_timeout(NativeTimerPool::General, interval, [view] {
    // The tick runs outside the host; a closed host takes no more polls.
    static_cast<void>(relay_view_poll_timer(view, store_button_poll_task));
  });
  return state.poll_timer.has_value();
}

void show_store_button_task(EngineHost& host, ShowStoreButtonRequest request) {
  if (!flag_reads_live(request.liveness)) return;
  const StoreButtonRequest& button = request.button;
  if (!core::is_store_button_label(button.label) || button.kind >= std::size(kStoreButtonKindNames)) return;
  const auto page = store_page_extension_id(host, request.view);
  if (!page || *page != button.extension_id) return;
  HostViewEntry* entry = host_view_entry(host, request.view);
  if (entry == nullptr) return;
  if (!entry->store_button) entry->store_button = std::make_shared<StoreButtonState>();
  StoreButtonState& state = *entry->store_button;
  state.record = button;
  // The last accepted click stays: showing the button again does not let a second click through sooner.
  state.slot.extension_id = button.extension_id;
  state.slot.hidden = false;
  state.slot.shown = true;
  state.route = std::move(request.route);
  static_cast<void>(show_store_button_popup(host, request.view));
  for (auto& [key, other] : host.views()) {
    if (key != request.view && other.store_button) store_button::stop_poll(*other.store_button);
  }
  static_cast<void>(arm_view_poll_timer(host, request.view));
}

void store_button_poll_task(EngineHost& host, ViewKey view) {
  const auto page = store_page_extension_id(host, view);
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->store_button) return;
  StoreButtonState& state = *entry->store_button;
  store_button::stop_poll(state);
  const auto turn = store_button_poll_turn(state.slot, page ? std::optional<std::string_view>(*page) : std::nullopt);
  if (turn != StoreButtonTurn::Poll || !entry->cell || !entry->web_view) return;
  const CommittedDocumentState committed = committed_document_state(*entry->cell);
  if (!committed.committed) return;
  StorePollAnswer pending{view, entry->cell, committed.epoch, {}};
  const auto called = entry->web_view->ExecuteScript(
      std::string(kStorePollScript), [pending = std::move(pending)](platform::webview2::Hr result, std::string json) mutable {
        if (result.failed()) return;
        pending.answer_json = std::move(json);
        static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                              [answer = std::move(pending)](EngineHost& host) {
                                                store_poll_answer(host, answer, std::chrono::steady_clock::now());
                                              }));
      });
  if (!called.failed()) static_cast<void>(arm_view_poll_timer(host, view));
}

void store_poll_answer(EngineHost& host, const StorePollAnswer& answer, EngineInstant now) {
  HostViewEntry* entry = host_view_entry(host, answer.view);
  if (entry == nullptr || !entry->store_button) return;
  StoreButtonState& state = *entry->store_button;
  const bool same_document = entry->cell && entry->cell == answer.cell &&
                             committed_document_state(*entry->cell) == CommittedDocumentState{true, answer.document};
  if (same_document) {
    const auto page = store_page_extension_id(host, answer.view);
    const auto outcome = take_store_poll_answer(
        state.slot, answer.answer_json, page ? std::optional<std::string_view>(*page) : std::nullopt, now);
    if (outcome == StorePollOutcome::ShowButton) {
      static_cast<void>(show_store_button_popup(host, answer.view));
    } else if (outcome == StorePollOutcome::Install && state.route.router) {
      ViewReport report;
      report.view = core::ids::ItemId(core::Ulid{answer.view.high, answer.view.low});
      report.text = *state.slot.extension_id;
      state.route.emit(EngineEvent::of<EngineEventKind::ExtensionStoreClick>(std::move(report)));
    }
  }
  if (state.slot.shown) static_cast<void>(arm_view_poll_timer(host, answer.view));
}

void rearm_page_polls_task(EngineHost& host) {
  std::vector<ViewKey> views;
  views.reserve(host.views().size());
  for (const auto& [key, entry] : host.views()) views.push_back(key);
  for (const ViewKey& view : views) static_cast<void>(arm_view_poll_timer(host, view));
}

}  // namespace nomvel::engine
