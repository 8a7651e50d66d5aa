#include "nomvel/agentic/policy/media_operation.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agentic/observation/citable_url.hpp"

namespace nomvel::agentic::policy {

namespace {

bool operation_open(const MediaOperationState& state) {
  return state.closed.load(std::memory_order_acquire) == 0 && state.results_taken.load(std::memory_order_acquire) == 0;
}

// Only the canonical text of a public https address a model may see: another spelling of the same address is
// refused, so the engine fetches exactly what was asked for.
std::optional<url::Url> element_image_url(std::string_view text) {
  auto parsed = observation::parse_web_url(text);
  if (!parsed || parsed->scheme() != "https" || parsed->href() != text || !observation::url_visible_to_model(*parsed)) {
    return std::nullopt;
  }
  return parsed;
}

// What the slot's lock must still find for a new request of `element`; the same checks run before and after the
// request is built, since its validity is read outside the lock.
bool slot_takes(const MediaRequestSlot& slot, const MediaElement& element, std::uint64_t deadline_ms) {
  return slot.guard && deadline_ms <= slot.deadline_ms && !slot.request && slot.requested.size() < kMediaItemLimit &&
         std::ranges::find(slot.requested, element.key) == slot.requested.end() &&
         std::ranges::find(slot.items, element) != slot.items.end();
}

}  // namespace

std::optional<RecordMediaItem> make_record_media_item(const ElementContext& context, std::uint8_t kind,
                                                      std::uint16_t width, std::uint16_t height,
                                                      std::shared_ptr<const std::string> bytes, GuardInstant now) {
  if (!bytes || bytes->empty() || bytes->size() > kRecordMediaMaxBytes) return std::nullopt;
  if (width == 0 || width > kRecordMediaMaxWidth || height == 0 || height > kRecordMediaMaxHeight) return std::nullopt;
  if (kind == kRecordMediaCaptured &&
      (!context.live || !context.live(now) || (context.media_flags & kElementMediaAllowed) == 0)) {
    return std::nullopt;
  }
  return RecordMediaItem{kind, width, height, context.element.key, std::move(bytes)};
}

std::expected<base::ReplyReceiver<std::string>, std::uint8_t> request_element_image(
    const std::shared_ptr<MediaOperationState>& state, const ElementContext& element, std::string_view url_text,
    std::uint64_t now_ms, std::uint64_t deadline_ms) {
  const auto refused = std::unexpected(kElementRequestRefused);
  if (!state || !operation_open(*state)) return refused;
  if (deadline_ms <= now_ms || deadline_ms - now_ms > kElementImageWindowMs) return refused;
  auto address = element_image_url(url_text);
  if (!address) return refused;

  const auto& asked = element.element;
  auto copied = state->slot.with([&](MediaRequestSlot& slot) -> std::optional<ElementImageRequest> {
    if (!slot_takes(slot, asked, deadline_ms)) return std::nullopt;
    ElementImageRequest request;
    request.key = slot.key;
    request.record_handle = slot.record_handle;
    request.operation_deadline_ms = slot.deadline_ms;
    request.guard = slot.guard;
    return request;
  });
  if (!copied || !*copied) return refused;
  ElementImageRequest request = std::move(**copied);
  auto ends = base::make_reply<std::string>();
  request.sender.emplace(std::move(ends.sender));
  request.element = asked;
  request.url = std::make_shared<const url::Url>(std::move(*address));
  request.state = state;
  request.deadline_ms = deadline_ms;
  // Read outside the slot's lock: the guard's own check may end it and wake its waiters.
  if (!element_image_request_valid(request, now_ms)) return refused;

  const auto placed = state->slot.with([&](MediaRequestSlot& slot) {
    if (state->closed.load(std::memory_order_acquire) != 0 || slot.guard != request.guard ||
        !slot_takes(slot, asked, deadline_ms)) {
      return false;
    }
    slot.requested.push_back(asked.key);
    slot.request.emplace(std::move(request));
    return true;
  });
  // A request that lost its place is dropped here, after the lock, closing its channel.
  if (!placed || !*placed) return refused;
  wake_media_listener(*state);
  return std::move(ends.receiver);
}

bool element_image_request_valid(const ElementImageRequest& request, std::uint64_t now_ms) {
  if (now_ms >= request.deadline_ms || now_ms >= request.operation_deadline_ms) return false;
  const auto state = request.state.lock();
  if (!state || !operation_open(*state)) return false;
  const MediaElement& element = request.element;
  if (element.page_id != request.key.caller_page || element.record_handle != request.record_handle) return false;
  const GuardIdentity& page = element.page;
  return request.guard &&
         guard_identity_live(*request.guard, page.first, page.second, page.third, page.sequence, now_ms);
}

bool complete_element_image(ElementImageRequest& request, std::uint64_t now_ms, std::optional<std::string> bytes) {
  if (!request.sender) return false;
  std::optional<base::ReplySender<std::string>> sender = std::move(request.sender);
  request.sender.reset();
  if (!element_image_request_valid(request, now_ms) || !bytes || bytes->empty() ||
      bytes->size() > kElementImageMaxBytes) {
    return false;  // the sender dropped on the way out closes the channel
  }
  return sender->send(std::move(*bytes));
}

std::optional<ElementImageRequest> take_element_image_request(MediaOperationState& state) {
  auto taken = state.slot.with([](MediaRequestSlot& slot) {
    std::optional<ElementImageRequest> request = std::move(slot.request);
    slot.request.reset();
    return request;
  });
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

void set_media_listener(MediaOperationState& state, TaskWaker waker) {
  std::optional<TaskWaker> replaced;
  (void)state.listener.with([&](std::optional<TaskWaker>& listener) {
    replaced = std::move(listener);
    listener.emplace(std::move(waker));
  });
  replaced.reset();
  const auto waiting = state.slot.with([](MediaRequestSlot& slot) { return slot.request.has_value(); });
  if (waiting && *waiting) wake_media_listener(state);
}

void wake_media_listener(MediaOperationState& state) {
  const auto waker = state.listener.with([](std::optional<TaskWaker>& listener) { return listener; });
  if (waker && *waker) (*waker)->wake();
}

bool deliver_media_results(MediaOperationState& state, std::vector<RecordMediaItem> results) {
  if (results.size() > kMediaItemLimit || state.closed.load(std::memory_order_acquire) != 0) return false;
  const auto delivered = state.results.with([&](std::optional<std::vector<RecordMediaItem>>& held) {
    if (held) return false;
    std::uint8_t untaken = 0;
    if (!state.results_taken.compare_exchange_strong(untaken, 1, std::memory_order_acq_rel)) return false;
    held.emplace(std::move(results));
    return true;
  });
  // A refused list is dropped with the parameter, after the lock.
  return delivered && *delivered;
}

std::vector<RecordMediaItem> take_media_results(MediaOperationState& state) {
  auto taken = state.results.with([](std::optional<std::vector<RecordMediaItem>>& held) {
    std::optional<std::vector<RecordMediaItem>> list = std::move(held);
    held.reset();
    return list;
  });
  if (!taken || !*taken || state.closed.load(std::memory_order_acquire) != 0) return {};
  return std::move(**taken);
}

void close_media_operation(MediaOperationState& state) {
  state.closed.store(1, std::memory_order_release);
  // The dropped request closes its channel when this function returns, after every lock.
  auto dropped = state.slot.with([](MediaRequestSlot& slot) {
    std::optional<ElementImageRequest> request = std::move(slot.request);
    slot.request.reset();
    return request;
  });
  const bool was_taken = state.results_taken.exchange(1, std::memory_order_acq_rel) != 0;
  std::optional<std::vector<RecordMediaItem>> discarded;
  (void)state.results.with([&](std::optional<std::vector<RecordMediaItem>>& held) {
    if (!was_taken || held) {
      discarded = std::move(held);
      held.emplace();
    }
  });
}

}  // namespace nomvel::agentic::policy
