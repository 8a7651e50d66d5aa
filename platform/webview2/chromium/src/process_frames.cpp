/*
 * Finds which process serves each frame of a page by running a very short trace on a session
 * attached for that purpose. trace_page_frames chains attach, subscribe, start and end, each step
 * sent from the reply to the one before, while the session's events fill the frame list through
 * read_traced_frames. Every step shares one FrameTrace, and whichever comes first of completion, a
 * failed step or the timeout ends it through finish. The two predicates let a caller reuse an
 * earlier result instead of tracing again.
 */
#include "process_frames.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

namespace nomvel::platform::webview2::chromium {

namespace {

using Json = nlohmann::json;

std::string frame_text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One page's trace, from the attach to the detach.
struct FrameTrace {
  UiLoop& loop;
  cdp::Connection& connection;
  std::string session;
  std::vector<TracedFrame> frames;
  std::move_only_function<void(std::vector<TracedFrame>)> done;
  std::optional<LoopTimerId> timer;

  FrameTrace(UiLoop& l, cdp::Connection& c, std::move_only_function<void(std::vector<TracedFrame>)> d)
      : loop(l), connection(c), done(std::move(d)) {}

  // Ends the trace once: with the frames when it completed, with none otherwise.
  void finish(bool completed) {
    // Emptying `done` marks the trace as ended: a later call returns here, and the reply handlers
    // test the same member before they go on.
    auto answer = std::exchange(done, nullptr);
    if (!answer) return;
    if (timer) loop.cancel_timer(*timer);
    // An empty session means that no attach was recorded, so there is nothing to undo.
    if (!session.empty()) {
      connection.unsubscribe(session);
      connection.send("", "Target.detachFromTarget", Json{{"sessionId", session}}.dump(), [](cdp::Reply) {});
    }
    // Called last, so the detach is already sent if the caller starts its next trace from here.
    answer(completed ? std::move(frames) : std::vector<TracedFrame>{});
  }
};

}  // namespace

bool changes_traced_frames(std::string_view method) {
  static constexpr std::string_view kChanging[] = {
      "Page.frameAttached",     "Page.frameDetached",      "Page.frameNavigated", "Page.navigatedWithinDocument",
      "Target.attachedToTarget", "Target.detachedFromTarget", "Inspector.targetCrashed", "Target.targetCrashed"};
  return std::ranges::find(kChanging, method) != std::end(kChanging);
}

bool kept_trace_holds(std::span<const TracedFrame> frames, const std::set<std::int32_t>& renderers) {
  // all_of is true for an empty list, so emptiness is tested first. With frames in processes 41
  // and 57 and only 41 still a renderer, the result is false.
  return !frames.empty() &&
         std::ranges::all_of(frames, [&](const TracedFrame& frame) { return renderers.contains(frame.process_id); });
}

std::string frame_trace_parameters() {
  const Json params{{"traceConfig",
                     {{"includedCategories", {"disabled-by-default-devtools.timeline"}},
                      {"excludedCategories", {"*"}}}},
                    {"transferMode", "ReportEvents"}};
  return params.dump();
}

void read_traced_frames(std::string_view data_collected, std::vector<TracedFrame>& frames) {
  // With exceptions off, malformed text gives a discarded value, which fails the object test.
  const Json event = Json::parse(data_collected, nullptr, false);
  if (!event.is_object()) return;
  const auto value = event.find("value");
  if (value == event.end() || !value->is_array()) return;
  for (const Json& record : *value) {
    if (!record.is_object() || frame_text_of(record, "name") != "TracingStartedInBrowser") continue;
    const Json* listed = nullptr;
    if (const auto args = record.find("args"); args != record.end() && args->is_object()) {
      if (const auto data = args->find("data"); data != args->end() && data->is_object()) {
        if (const auto found = data->find("frames"); found != data->end() && found->is_array()) listed = &*found;
      }
    }
    if (listed == nullptr) continue;
    for (const Json& frame : *listed) {
      // The count includes frames from earlier events, so the limit holds for the whole trace.
      if (frames.size() >= kMaxTracedFrames) return;
      if (!frame.is_object()) continue;
      TracedFrame traced{frame_text_of(frame, "frame"), frame_text_of(frame, "name"), frame_text_of(frame, "url"), 0};
      if (const auto pid = frame.find("processId"); pid != frame.end() && pid->is_number_integer()) {
        traced.process_id = pid->get<std::int32_t>();
      }
      // A missing or non-integer processId leaves the 0 set above, so that frame is dropped here.
      if (traced.frame.empty() || traced.process_id <= 0) continue;
      frames.push_back(std::move(traced));
    }
  }
}

void trace_page_frames(UiLoop& loop, cdp::Connection& connection, const std::string& target_id,
                       std::move_only_function<void(std::vector<TracedFrame>)> done) {
  auto trace = std::make_shared<FrameTrace>(loop, connection, std::move(done));
  // Armed before the attach, so the wait covers every step. Its callback also holds the trace
  // while only events are awaited, since the subscription keeps just a weak pointer.
  trace->timer = loop.start_timer(kFrameTraceWait, [trace] { trace->finish(false); });
  connection.send(
      "", "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}.dump(), [trace](cdp::Reply reply) {
        if (!trace->done) return;
        // A refused attach becomes a null value and fails the same test as an unreadable reply.
        const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
        if (!answer.is_object() || frame_text_of(answer, "sessionId").empty()) return trace->finish(false);
        trace->session = frame_text_of(answer, "sessionId");
        // Subscribed before Tracing.start is sent, so none of the trace's events come before their
        // handler.
        trace->connection.subscribe(trace->session, [weak = std::weak_ptr<FrameTrace>(trace)](
                                                        std::string_view method, std::string_view params) {
          auto self = weak.lock();
          if (!self) return;
          if (method == "Tracing.dataCollected") read_traced_frames(params, self->frames);
          if (method == "Tracing.tracingComplete") self->finish(true);
        });
        trace->connection.send(trace->session, "Tracing.start", frame_trace_parameters(), [trace](cdp::Reply started) {
          if (!trace->done) return;
          if (!started.ok) return trace->finish(false);
          // Success here does not finish the trace: the frames arrive as events, and
          // Tracing.tracingComplete ends it.
          trace->connection.send(trace->session, "Tracing.end", "", [trace](cdp::Reply ended) {
            if (!ended.ok) trace->finish(false);
          });
        });
      });
}

}  // namespace nomvel::platform::webview2::chromium
