#include "nomvel/engine/work_media_batch.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/engine/channel_answers.hpp"
#include "nomvel/engine/work_rendering.hpp"

namespace nomvel::engine {

namespace work_media_batch {

using Clock = platform::Clock;
using Json = nlohmann::json;

// The whole milliseconds from `now` until `at`, never below 0 nor above the call cap.
std::uint32_t millis_until(Clock::time_point now, Clock::time_point at) {
  if (at <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
  return static_cast<std::uint32_t>(std::min(left, kMediaCallCap).count());
}

// Moves the status byte to `code` unless it is final.
void store_status(std::atomic<std::uint8_t>& status, std::uint8_t code) {
  std::uint8_t seen = status.load();
  while (seen != kMediaStatusFinal && !status.compare_exchange_weak(seen, code)) {
  }
}

// The checks of a request, the rendering's optionally: before the batch starts the rendering is still coming up.
bool request_admissible(WorkMediaBatch& batch, const WorkMediaItemRequest& request, bool with_rendering) {
  if (!batch.owner || !operation_is_usable(*batch.owner) || batch.closed) return false;
  if (with_rendering && !batch.view->rendering_ready()) return false;
  const EngineClockReading now = batch.engine_now();
  if (!now.valid || now.millis >= batch.deadline_ms) return false;
  if (!batch.step || !batch.view->navigation_scope_current()) return false;
  const auto settled = batch.guard ? committed_identity(*batch.guard) : std::nullopt;
  return settled && *settled == request.target;
}

// The recorder's answer as an object with its status word; none for anything else.
std::optional<Json> read_reply(const MediaCommandReply& reply) {
  if (!reply.answer) return std::nullopt;
  Json parsed = Json::parse(*reply.answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("s") || !parsed.at("s").is_string()) return std::nullopt;
  return parsed;
}

std::optional<std::uint64_t> small_code(const Json& reply, const char* key) {
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

void send_call(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request, bool crop, std::uint8_t kind,
               std::uint32_t timeout_ms, std::shared_ptr<WorkMediaStepDeadline> deadline) {
  std::weak_ptr<WorkMediaBatch> weak = batch;
  record_media_command(*batch->sender, request.node, crop, kind, timeout_ms,
                       [weak, request, deadline = std::move(deadline)](MediaCommandReply reply) {
                         if (const auto live = weak.lock())
                           handle_media_reply(live, request, deadline, std::move(reply));
                       });
}

// Admitted bytes join the collection and the batch goes on; refused ones ask for a crop instead.
void admit_or_crop(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request, std::string_view bytes,
                   std::uint8_t kind) {
  auto item = batch->view->admit(request, bytes, kind);
  if (!item) return redispatch_work_media_request(batch, request);
  batch->collected.push_back(std::move(*item));
  work_media_step(batch);
}

// The bytes of a fetched asset go to the recorder with the public-address command, which confirms that they came
// from the address the page names.
void confirm_public_asset(const SharedWorkMediaBatch& batch, WorkMediaAwaiting awaiting, std::string bytes) {
  batch->confirming = std::move(bytes);
  auto deadline = std::make_shared<WorkMediaStepDeadline>();
  deadline->at = awaiting.deadline;
  deadline->kind = kMediaCommandAddress;
  deadline->taken = true;
  deadline->retry_used = true;
  batch->awaiting.reset();
  send_call(batch, awaiting.request, false, kMediaCommandAddress, 1, std::move(deadline));
}

// The awaiting entry at a wake: dropped once it can no longer run or its time is up, confirmed once its bytes came.
void run_awaiting(const SharedWorkMediaBatch& batch) {
  if (!batch->awaiting) return;
  WorkMediaAwaiting awaiting = std::move(*batch->awaiting);
  batch->awaiting.reset();
  if (!work_media_step_ready(*batch, awaiting.request) || batch->clock->now() >= awaiting.deadline) {
    return work_media_step(batch);
  }
  auto fetched = awaiting.receiver.try_recv();
  if (!fetched && fetched.error() == base::ReplyError::Timeout) {
    batch->awaiting = std::move(awaiting);
    return;
  }
  if (!fetched || !*fetched) return work_media_step(batch);
  std::string bytes = std::move(**fetched);
  confirm_public_asset(batch, std::move(awaiting), std::move(bytes));
}

void complete_step(WorkMediaBatch& batch, std::uint8_t code) {
  if (auto step = std::exchange(batch.step, nullptr)) advance_operation_on_native_event(*step, code, std::nullopt);
}

// One more 50 ms tick while the batch runs or its rendering still releases; the budget bounds the whole life.
void keep_ticking(WorkMediaBatch& batch) {
  WorkMediaBatchView& view = *batch.view;
  if (view.tick_in_flight()) return;
  view.stop_tick();
  if (batch.ticks >= kMediaBatchTickLimit) {
    if (batch.owner) mark_operation_closing(*batch.owner);
    return;
  }
  ++batch.ticks;
  if (view.start_tick()) return;
  if (batch.owner) mark_operation_closing(*batch.owner);
  finish_work_media(batch, false);
}

}  // namespace work_media_batch

namespace wmb = work_media_batch;

SharedWorkMediaBatch make_work_media_batch(WorkMediaBatchParts parts) {
  const bool complete = parts.owner && parts.step && parts.sender && parts.guard && parts.view && parts.clock &&
                        parts.engine_now && parts.command_kind <= kMediaCommandRetryable;
  if (!complete || parts.requests.size() > kMediaBatchRequestLimit) {
    if (parts.step) advance_operation_on_native_event(*parts.step, kMediaBatchStepFailed, std::nullopt);
    return nullptr;
  }
  auto batch = std::make_shared<WorkMediaBatch>();
  batch->requests = std::move(parts.requests);
  batch->deadline_ms = parts.deadline_ms;
  batch->command_kind = parts.command_kind;
  batch->owner = std::move(parts.owner);
  batch->step = std::move(parts.step);
  batch->completion = std::move(parts.completion);
  batch->sender = std::move(parts.sender);
  batch->guard = std::move(parts.guard);
  batch->view = std::move(parts.view);
  batch->clock = parts.clock;
  batch->engine_now = std::move(parts.engine_now);
  return batch;
}

bool work_media_step_ready(WorkMediaBatch& batch, const WorkMediaItemRequest& request) {
  if (wmb::request_admissible(batch, request, true)) return true;
  batch.incomplete->store(1);
  return false;
}

void work_media_step(const SharedWorkMediaBatch& batch) {
  // A request with no time left is passed over without a call; the loop ends with the list or a request that
  // cannot run.
  while (true) {
    if (batch->next >= batch->requests.size()) return finish_work_media(*batch, true);
    const WorkMediaItemRequest request = batch->requests[batch->next];
    if (!work_media_step_ready(*batch, request)) return finish_work_media(*batch, true);
    ++batch->next;
    const EngineClockReading now = batch->engine_now();
    if (!now.valid) return finish_work_media(*batch, false);
    const std::uint64_t remaining = batch->deadline_ms > now.millis ? batch->deadline_ms - now.millis : 0;
    const auto timeout = std::min<std::uint64_t>(remaining, kMediaCallCap.count());
    const platform::Clock::time_point start = batch->clock->now();
    auto deadline = std::make_shared<WorkMediaStepDeadline>();
    deadline->at = start + std::chrono::milliseconds(timeout);
    deadline->kind = batch->command_kind;
    deadline->taken = true;
    const std::uint32_t left = wmb::millis_until(batch->clock->now(), deadline->at);
    if (left > 0) return dispatch_work_media_request(batch, request, left, batch->command_kind, std::move(deadline));
  }
}

void dispatch_work_media_request(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request,
                                 std::uint32_t timeout_ms, std::uint8_t kind,
                                 std::shared_ptr<WorkMediaStepDeadline> deadline) {
  if (!work_media_step_ready(*batch, request)) return finish_work_media(*batch, true);
  wmb::send_call(batch, request, false, kind, timeout_ms, std::move(deadline));
}

void redispatch_work_media_request(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request) {
  if (!work_media_step_ready(*batch, request)) return finish_work_media(*batch, true);
  wmb::send_call(batch, request, true, kMediaCommandFetch, kMaxMediaTimeoutMs, nullptr);
}

void finish_work_media(WorkMediaBatch& batch, bool ok) {
  if (!ok) batch.incomplete->store(1);
  if (batch.result != kMediaBatchAborted) batch.result = ok ? kMediaBatchFinished : kMediaBatchAborted;
  if (batch.owner) schedule_operation_wake(*batch.owner);
}

void start_crop_follow_up(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request, std::string reply) {
  if (!batch->view->target_current(request)) {
    wmb::store_status(*request.status, kMediaStatusTargetGone);
    return work_media_step(batch);
  }
  if (!work_media_step_ready(*batch, request)) return finish_work_media(*batch, true);
  std::weak_ptr<WorkMediaBatch> weak = batch;
  const bool started =
      batch->view->start_crop(request, std::move(reply), [weak, request](std::optional<std::string> png) {
        const auto live = weak.lock();
        if (!live) return;
        if (png) {
          if (auto item = live->view->admit(request, *png, kRecordedMediaCapture))
            live->collected.push_back(std::move(*item));
        }
        work_media_step(live);
      });
  // A linked batch that is not ready answers as a retry would: the batch goes on with its next request.
  if (!started) work_media_step(batch);
}

void handle_media_reply(const SharedWorkMediaBatch& batch, const WorkMediaItemRequest& request,
                        const std::shared_ptr<WorkMediaStepDeadline>& deadline, MediaCommandReply reply) {
  const std::optional<wmb::Json> answer = wmb::read_reply(reply);
  // An answer that is not the recorder's is a failed call.
  if (!work_media_step_ready(*batch, request)) return finish_work_media(*batch, answer.has_value());
  const platform::Clock::time_point now = batch->clock->now();
  const bool confirming = deadline && deadline->kind == kMediaCommandAddress;
  if (batch->command_kind != kMediaCommandFetch && deadline && now >= deadline->at) {
    batch->confirming.reset();
    return work_media_step(batch);
  }
  if (!answer) return finish_work_media(*batch, false);
  const std::string status = answer->at("s").get<std::string>();
  if (confirming) {
    std::optional<std::string> bytes = std::exchange(batch->confirming, std::nullopt);
    if (status == "public_asset" && bytes) return wmb::admit_or_crop(batch, request, *bytes, kRecordedMediaFetched);
  }
  if (status == "retry") {
    if (deadline && !deadline->retry_used && batch->command_kind == kMediaCommandRetryable && deadline->taken) {
      deadline->retry_used = true;
      return dispatch_work_media_request(batch, request, wmb::millis_until(now, deadline->at), kMediaCommandPublic,
                                         deadline);
    }
    return work_media_step(batch);
  }
  if (status == "public_asset") {
    const auto url = answer->find("u");
    const std::uint32_t left = deadline ? wmb::millis_until(now, deadline->at) : kMaxMediaTimeoutMs;
    const platform::Clock::time_point until = now + std::chrono::milliseconds(left);
    std::optional<PublicAssetReceiver> fetch;
    if (url != answer->end() && url->is_string())
      fetch = batch->view->fetch_public_asset(url->get<std::string>(), until);
    if (!fetch) return work_media_step(batch);
    batch->awaiting = WorkMediaAwaiting{request, std::move(*fetch), until, url->get<std::string>()};
    if (batch->owner) schedule_operation_wake(*batch->owner);
    return;
  }
  if (status == "unavailable") {
    if (const auto first = wmb::small_code(*answer, "r"); first && *first <= 0xff) {
      wmb::store_status(*request.status, static_cast<std::uint8_t>(*first));
    }
    if (const auto second = wmb::small_code(*answer, "f"); second && *second <= kMediaReasonLimit) {
      request.reason->store(static_cast<std::uint8_t>(*second));
    }
    return work_media_step(batch);
  }
  if (status == "fetch") {
    const auto text = answer->find("bytes");
    const auto bytes =
        text != answer->end() && text->is_string() ? decode_canonical_base64(text->get<std::string>()) : std::nullopt;
    if (!bytes) return redispatch_work_media_request(batch, request);
    return wmb::admit_or_crop(batch, request, *bytes, kRecordedMediaRecorder);
  }
  if (status == "crop") return start_crop_follow_up(batch, request, *reply.answer);
  finish_work_media(*batch, false);
}

bool run_work_media_batch(const SharedWorkMediaBatch& batch) {
  if (!batch || batch->ended) return true;
  WorkMediaBatchView& view = *batch->view;
  // 1. Nothing that could run: finished at once.
  if (!batch->started && batch->result == kMediaBatchRunning &&
      (batch->requests.empty() || !wmb::request_admissible(*batch, batch->requests.front(), false))) {
    batch->result = kMediaBatchFinished;
    if (!batch->requests.empty()) batch->incomplete->store(1);
  }
  // 2. The rendering comes up, and once it has been ready long enough the first request goes.
  if (batch->result == kMediaBatchRunning && !batch->started) {
    bool waiting = false;
    if (!batch->prepared) {
      if (view.no_other_view_presenting()) {
        (void)view.prepare_rendering();
        batch->prepared = true;
      } else {
        waiting = true;
      }
    }
    if (!waiting) {
      const std::uint8_t status = view.rendering_status();
      if (status > kRenderingReady) {
        finish_work_media(*batch, false);
      } else if (status == kRenderingReady) {
        const platform::Clock::time_point now = batch->clock->now();
        if (!batch->ready_since) batch->ready_since = now;
        if (now - *batch->ready_since >= kMediaRenderingSettle) {
          batch->started = true;
          work_media_step(batch);
        }
      }
    }
  }
  // 3. A public asset being fetched.
  if (batch->result == kMediaBatchRunning) wmb::run_awaiting(batch);
  // 4. The end, once the rendering released and no tick is in flight.
  if (batch->result != kMediaBatchRunning && view.release_rendering() == kRenderingReleased && !view.tick_in_flight()) {
    view.stop_tick();
    batch->ended = true;
    batch->awaiting.reset();
    auto completion = std::exchange(batch->completion, std::nullopt);
    if (completion && batch->result == kMediaBatchFinished && batch->owner && operation_is_usable(*batch->owner)) {
      (void)completion->send(std::move(batch->collected));
    }
    wmb::complete_step(*batch, batch->result == kMediaBatchFinished ? kMediaBatchStepDone : kMediaBatchStepFailed);
    return true;
  }
  // 5. Until then it keeps ticking.
  wmb::keep_ticking(*batch);
  return false;
}

void close_work_media_batch(WorkMediaBatch& batch) {
  batch.closed = true;
  batch.completion.reset();
  if (!batch.started && batch.result == kMediaBatchRunning) batch.result = kMediaBatchFinished;
  if (batch.owner) schedule_operation_wake(*batch.owner);
}

void PageMediaCommandQueue::queue_media_command(std::string text, bool, bool,
                                                std::move_only_function<void(MediaRecorderAnswer)> sink) {
  // The sink is heard once: from the call's answer, or at once when the call could not be sent.
  auto held = std::make_shared<std::move_only_function<void(MediaRecorderAnswer)>>(std::move(sink));
  const auto answer = [held](MediaRecorderAnswer value) {
    if (auto taken = std::exchange(*held, nullptr)) taken(std::move(value));
  };
  const bool sent = call_ && call_(std::move(text), [answer](std::optional<std::string> text) {
                      if (text) return answer(std::move(*text));
                      answer(std::unexpected(kMediaCallFailed));
                    });
  if (!sent) answer(std::unexpected(kMediaCallRefused));
}

}  // namespace nomvel::engine
