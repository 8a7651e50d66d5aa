#pragma once
// The install button the engine shows inside an extension store page, through the page helper
// `window.__nomvel_store_v1__`. The chrome asks for a button on the page in a tab (engine operation 41); the engine
// shows it only on a view whose committed page is the store page of that very extension, and that view becomes the
// only one whose page is polled. Each poll asks the helper for a pending click; an accepted click is reported as
// `ExtensionStoreClick` through the view's events. UI thread only; the slots live with the host's views.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_polls.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;

inline constexpr std::string_view kStoreShowScriptPrefix = "window.__nomvel_store_v1__?.show(";
inline constexpr std::string_view kStoreShowScriptSuffix = ")";
// How often a shown button's page is polled: four times a second while the view's window is the foreground
// window, every two seconds otherwise.
inline constexpr std::chrono::milliseconds kStorePollForegroundInterval{250};
inline constexpr std::chrono::milliseconds kStorePollBackgroundInterval{2'000};

// The button's kind by its value: "add" 0, "adding" 1, "remove" 2.
inline constexpr std::string_view kStoreButtonKindNames[] = {"add", "adding", "remove"};

// What operation 41 carries for the view: the button's label, the extension it offers and its kind.
struct StoreButtonRequest {
  std::string label;
  std::string extension_id;
  std::uint8_t kind = 0;
  friend bool operator==(const StoreButtonRequest&, const StoreButtonRequest&) = default;
};

// A view's store-button slot: the button shown on it with what a click is checked against, its poll timer while
// one is armed, and the view's events a click is reported through.
struct StoreButtonState {
  StoreButtonRequest record;
  StoreButtonSlot slot;
  std::optional<NativeTimerHandle> poll_timer;
  ViewEventSink route;
};

// The show task's request: the view, the button, the registration flag the port checked and the view's events.
struct ShowStoreButtonRequest {
  ViewKey view;
  StoreButtonRequest button;
  ViewLiveFlag liveness;
  ViewEventSink route;
};

// The extension whose store page the view has committed; none without a committed document or a store page.
std::optional<std::string> store_page_extension_id(EngineHost& host, ViewKey view);

// The "show" script of a button: the prefix, the JSON object {"id", "kind", "label"} and ")"; none for a kind out of
// range.
std::optional<std::string> store_button_show_script(const StoreButtonRequest& button);

// Shows the view's button record in its page, not waiting for an answer; false when the view has no record or the
// script could not be started.
bool show_store_button_popup(EngineHost& host, ViewKey view);

// Arms (again) the view's page poll when its slot holds a button, replacing an armed one; its tick runs
// `store_button_poll_task`. False when the view has no button or the timer was refused.
bool arm_view_poll_timer(EngineHost& host, ViewKey view);

// Operation 41 on the host. Ends silently for a withdrawn registration, a label not of 1 to 200 characters, a kind
// out of range, or a view whose committed store page names another extension (other views' polls stay as they are).
// Otherwise the record replaces the view's earlier one, is shown, every other view's poll stops and this view's poll
// is armed.
void show_store_button_task(EngineHost& host, ShowStoreButtonRequest request);

// A poll tick of the view: stops its timer; while the committed store page still names the slot's extension it asks
// the helper for a pending click and arms the next tick, else it clears the slot and the view is polled no more.
void store_button_poll_task(EngineHost& host, ViewKey view);

// The helper's answer to a poll, as the script's completion hands it on: the view, its cell and the document the
// poll was asked in.
struct StorePollAnswer {
  ViewKey view;
  SharedViewCell cell;
  std::uint64_t document = 0;
  std::string answer_json;
};
// Handles the answer on the host: for the same view and document, "?" shows the button again and an accepted click
// of the slot's extension is reported (clicks closer than a second to the last accepted one at `now` count once); in
// every case the poll is armed again while the view has a slot.
void store_poll_answer(EngineHost& host, const StorePollAnswer& answer, EngineInstant now);

// The foreground window changed: every view's poll is armed again at its new pace.
void rearm_page_polls_task(EngineHost& host);

}  // namespace nomvel::engine
