/*
 * Keeps small pictures of tabs per window, capturing them one at a time. request_tab_preview
 * queues a window and tab and posts a start message; start_next_tab_preview takes the next usable
 * request, fills the single in_flight slot and hands the engine a TabPreviewDelivery. The delivery
 * answers with a message carrying the capture's serial, which stores the picture, frees the slot
 * and starts the next request. The same serial later serves as the version in the picture's
 * address, which preview_image checks before handing out bytes. State lives in
 * ShellState::tab_previews; the delivery reaches it through messages and one shared atomic flag.
 */
#include "nomvel/app/shell/tab_previews.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;

TabPreviewState::TabPreviewState() = default;
TabPreviewState::~TabPreviewState() = default;

namespace {

// Positions of the message fields, on which the message builders and take_tab_preview_message must
// agree. The two message kinds reuse 8 and 16 for different fields. In the image request the item
// key fills 16 bytes from 24, so the responder starts at 40.
constexpr std::size_t kPreviewSerialAt = 8;
constexpr std::size_t kPreviewImageAt = 16;
constexpr std::size_t kPreviewWindowAt = 8;
constexpr std::size_t kPreviewVersionAt = 16;
constexpr std::size_t kPreviewItemAt = 24;
constexpr std::size_t kPreviewResponderAt = 40;

// The tab's current URL text while it has a live view.
std::optional<std::string> live_url_of(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->view_open || !tab->url) return std::nullopt;
  return std::string(tab->url->href());
}

// Unlike live_url_of this ignores view_open, so a stored picture can still be found for a tab
// whose view is closed.
std::optional<std::string> current_url_of(const ShellState& state, ItemId item) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->url) return std::nullopt;
  return std::string(tab->url->href());
}

bool window_exists(const ShellState& state, std::uint64_t window) {
  return state.tables.windows.records.contains(window);
}

// A capture whose callback could not reach the shell is never answered: it is cleared before the next one starts.
void clear_lost_capture(TabPreviewState& previews) {
  if (previews.in_flight && previews.in_flight->lost && previews.in_flight->lost->load()) previews.in_flight.reset();
}

// The result of the send is dropped: if it fails, the request stays queued, and a later request
// that gets queued posts the start again.
void post_to_self(ShellState& state, ShellMessage message) {
  static_cast<void>(send_to_shell_actor_weak(WeakShellActorHandle(state.actor_core), std::move(message)));
}

void store_preview(TabPreviewState& previews, std::uint64_t window, PreviewEntry entry) {
  const std::uint64_t cost = preview_entry_cost(entry);
  // Checked before the ring is touched, so a picture that is empty or too large leaves the tab's
  // older one in place. It also ensures that the entry fits once the loop below has emptied the
  // ring.
  if (entry.image->empty() || entry.image->size() > kMaxPreviewImageBytes || cost > kMaxPreviewBytesPerWindow) return;
  auto& ring = previews.store[window];
  // A new picture of the tab replaces the older one: the older version is answered no more.
  std::erase_if(ring, [&](const PreviewEntry& kept) { return kept.item == entry.item; });
  std::uint64_t total = 0;
  for (const PreviewEntry& kept : ring) total += preview_entry_cost(kept);
  // Drops from the front, which holds the entry stored or served longest ago. With a limit of 100,
  // a total of 90 and a new cost of 30, a front entry of 25 goes and 65 + 30 fits.
  while (!ring.empty() && (ring.size() >= kMaxPreviewsPerWindow || total + cost > kMaxPreviewBytesPerWindow)) {
    total -= preview_entry_cost(ring.front());
    ring.pop_front();
  }
  ring.push_back(std::move(entry));
}

}  // namespace

// The address and a fixed overhead count along with the image, so many tiny pictures still use up
// a window's budget. A missing image counts as 0 bytes.
std::uint64_t preview_entry_cost(const PreviewEntry& entry) {
  const std::uint64_t image = entry.image ? entry.image->size() : 0;
  return image + entry.url.size() + kPreviewEntryOverhead;
}

// Queues a capture unless a usable picture, an equal request or an equal running capture makes it
// needless. With any_age a stored picture of the present address is enough however old it is.
void request_tab_preview(ShellState& state, std::uint64_t window, ItemId item, bool any_age) {
  auto& previews = state.tab_previews;
  clear_lost_capture(previews);
  const auto url = live_url_of(state, item);
  if (!url) return;
  if (const auto ring = previews.store.find(window); ring != previews.store.end()) {
    const MonotonicInstant now = shell_now(state);
    const bool fresh = std::any_of(ring->second.begin(), ring->second.end(), [&](const PreviewEntry& entry) {
      // An entry whose age equals kPreviewFreshFor is already stale. A picture of another address
      // never counts, whatever its age.
      return entry.item == item && entry.url == *url && (any_age || now - entry.captured_at < kPreviewFreshFor);
    });
    if (fresh) return;
  }
  const bool queued = std::any_of(previews.queue.begin(), previews.queue.end(), [&](const PreviewRequest& request) {
    return request.window == window && request.item == item;
  });
  if (queued) return;
  const auto& flight = previews.in_flight;
  // The address is compared too: if the tab has moved on since the capture began, that result will
  // be thrown away on arrival, so a new request is still needed.
  if (flight && flight->window == window && flight->item == item && flight->url == *url) return;
  // A full queue gives up its oldest request in favour of the new one.
  if (previews.queue.size() >= kMaxPreviewRequests) previews.queue.pop_front();
  previews.queue.push_back(PreviewRequest{window, item});
  // While a capture is running no message is needed, because on_tab_preview_captured starts the
  // next request itself.
  if (!previews.in_flight && state.actor_core) post_to_self(state, ShellMessage(kStartTabPreviewKind));
}

void start_next_tab_preview(ShellState& state) {
  auto& previews = state.tab_previews;
  clear_lost_capture(previews);
  if (previews.in_flight || !state.actor_core) return;
  while (!previews.queue.empty()) {
    const PreviewRequest request = previews.queue.front();
    previews.queue.pop_front();
    auto url = live_url_of(state, request.item);
    // The window or the live view may have gone while the request waited; such a request is
    // dropped and the next one tried.
    if (!window_exists(state, request.window) || !url) continue;
    // Serials must not repeat, since they match answers to captures and version the pictures. At
    // the largest value no further capture starts.
    if (previews.serial == std::numeric_limits<std::uint64_t>::max()) return;
    const std::uint64_t serial = ++previews.serial;
    auto lost = std::make_shared<std::atomic<bool>>(false);
    // The slot is filled before the engine receives the delivery, so the answer finds its serial
    // here. The lost flag is shared with the delivery.
    previews.in_flight = PreviewCapture{request.item, serial, request.window, *url, lost};
    TabPreviewDelivery delivery(WeakShellActorHandle(state.actor_core), serial, std::move(lost));
    // Without an engine port the delivery is destroyed on return, and its destructor posts an
    // empty answer that frees the slot.
    if (state.ports.engine) state.ports.engine->capture_tab_preview(request.item, *url, std::move(delivery));
    return;
  }
}

void on_tab_preview_captured(ShellState& state, TabWindowHooks& hooks, std::uint64_t serial,
                             std::optional<std::vector<std::uint8_t>> image) {
  auto& previews = state.tab_previews;
  // An answer to a capture that has since been cleared or replaced carries another serial and is
  // ignored.
  if (!previews.in_flight || previews.in_flight->serial != serial) return;
  PreviewCapture capture = std::move(*previews.in_flight);
  // The slot must be empty before start_next_tab_preview runs below, which otherwise returns at
  // once.
  previews.in_flight.reset();
  const auto url = live_url_of(state, capture.item);
  // The tab may have navigated or closed during the capture; the picture is kept only if the live
  // address is still the one captured.
  if (window_exists(state, capture.window) && url && *url == capture.url && image) {
    PreviewEntry entry{capture.item, std::make_shared<const std::vector<std::uint8_t>>(std::move(*image)),
                       shell_now(state), capture.serial, std::move(capture.url)};
    store_preview(previews, capture.window, std::move(entry));
    project_tab_switcher(state, hooks);
  }
  // Runs after a failed or discarded capture as well, so one failure doesn't hold up the queue.
  start_next_tab_preview(state);
}

// Answers only for the focused window and an item within the model's scope. The bytes are returned
// as a copy, so later eviction doesn't affect them.
std::optional<std::vector<std::uint8_t>> preview_image(ShellState& state, ShellModel& model, std::uint64_t window,
                                                       std::uint64_t version, ItemId item) {
  if (state.tables.focused_window != window || !model.item_fits_scope(state, item)) return std::nullopt;
  const auto url = current_url_of(state, item);
  const auto ring = state.tab_previews.store.find(window);
  if (!url || ring == state.tab_previews.store.end()) return std::nullopt;
  auto& entries = ring->second;
  // A tab keeps one preview per window, so the version asked for must also be of the tab's present address.
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const PreviewEntry& entry) {
    return matches_pending_preview(entry, item, *url, version);
  });
  if (found == entries.end()) return std::nullopt;
  // Moving the served entry to the back makes it the last to be evicted by store_preview. It is
  // moved out first because erase invalidates the iterator.
  PreviewEntry entry = std::move(*found);
  entries.erase(found);
  entries.push_back(std::move(entry));
  return *entries.back().image;
}

// Does nothing unless the item is the active one of the focused window.
void refresh_tab_preview(ShellState& state, ItemId item) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window != nullptr && window->active_item == item) request_tab_preview(state, window->number, item);
}

void forget_tab_previews(ShellState& state, ItemId item) {
  auto& previews = state.tab_previews;
  std::erase_if(previews.queue, [&](const PreviewRequest& request) { return request.item == item; });
  for (auto& [window, ring] : previews.store) {
    std::erase_if(ring, [&](const PreviewEntry& entry) { return entry.item == item; });
  }
  // A running capture can't be recalled, so its address is emptied: it no longer equals a live
  // address and the picture is discarded on arrival, while the serial still matches and frees the
  // slot.
  if (previews.in_flight && previews.in_flight->item == item) previews.in_flight->url.clear();
}

bool tab_preview_in_flight(const ShellState& state, ItemId item) {
  return state.tab_previews.in_flight && state.tab_previews.in_flight->item == item;
}

std::optional<std::string> tab_preview_url(const ShellState& state, std::uint64_t window, ItemId item) {
  const auto url = current_url_of(state, item);
  const auto ring = state.tab_previews.store.find(window);
  if (!url || ring == state.tab_previews.store.end()) return std::nullopt;
  for (auto entry = ring->second.rbegin(); entry != ring->second.rend(); ++entry) {
    if (entry->item == item && entry->url == *url) {
      // The serial makes the address change with each new picture: window 3 and serial 12 give the
      // origin, then /3/, the item and ?v=12.
      return std::string(kPreviewOrigin) + "/" + std::to_string(window) + "/" + item.to_string() +
             "?v=" + std::to_string(entry->serial);
    }
  }
  return std::nullopt;
}

// With no image nothing is attached, which the receiving side reads as a failed capture.
ShellMessage tab_preview_captured_message(std::uint64_t serial, std::optional<std::vector<std::uint8_t>> image) {
  ShellMessage message(kTabPreviewCapturedKind);
  message.set_word(kPreviewSerialAt, serial);
  if (image) message.attach(kPreviewImageAt, std::move(*image));
  return message;
}

ShellMessage preview_image_message(std::uint64_t window, std::uint64_t version, ItemId item,
                                   PreviewImageResponder responder) {
  ShellMessage message(kPreviewImageKind);
  message.set_word(kPreviewWindowAt, window).set_word(kPreviewVersionAt, version);
  message.set_bytes(kPreviewItemAt, timer_key_of(item.value()));
  message.attach(kPreviewResponderAt, std::make_shared<PreviewImageResponder>(std::move(responder)));
  return message;
}

void take_tab_preview_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ShellMessage& message) {
  switch (message.kind()) {
    case kStartTabPreviewKind:
      start_next_tab_preview(state);
      return;
    case kTabPreviewCapturedKind:
      on_tab_preview_captured(state, hooks, message.word(kPreviewSerialAt),
                              message.detach<std::vector<std::uint8_t>>(kPreviewImageAt));
      return;
    case kPreviewImageKind: {
      auto image = preview_image(state, model, message.word(kPreviewWindowAt), message.word(kPreviewVersionAt),
                                 ItemId(ulid_of_timer_key(message.bytes16(kPreviewItemAt))));
      if (auto responder = message.detach<std::shared_ptr<PreviewImageResponder>>(kPreviewResponderAt)) {
        // A refusal is sent too, as an empty optional, so the requester isn't left waiting.
        if (*responder) (*responder)->send(std::move(image));
      }
      return;
    }
    default:
      return;
  }
}

TabPreviewDelivery::TabPreviewDelivery(WeakShellActorHandle shell, std::uint64_t serial,
                                       std::shared_ptr<std::atomic<bool>> lost)
    : shell_(std::move(shell)), serial_(serial), lost_(std::move(lost)) {}

// Disarms the source, so that of all the moved instances just one can answer.
TabPreviewDelivery::TabPreviewDelivery(TabPreviewDelivery&& other) noexcept
    : shell_(std::move(other.shell_)), serial_(other.serial_), lost_(std::move(other.lost_)),
      armed_(std::exchange(other.armed_, false)) {}

TabPreviewDelivery::~TabPreviewDelivery() {
  // A delivery dropped without being called still answers, with no image; otherwise in_flight
  // would stay occupied and block later captures.
  if (armed_) deliver(std::nullopt);
}

void TabPreviewDelivery::operator()(std::optional<std::vector<std::uint8_t>> image) {
  if (armed_) deliver(std::move(image));
}

void TabPreviewDelivery::deliver(std::optional<std::vector<std::uint8_t>> image) {
  // Disarmed first, so neither a second call nor the destructor answers again.
  armed_ = false;
  if (!send_to_shell_actor_weak(shell_, tab_preview_captured_message(serial_, std::move(image))) && lost_) {
    // The message didn't get through, so this flag is what tells clear_lost_capture to free the
    // slot on the next request or start.
    lost_->store(true);
  }
}

}  // namespace nomvel::app
