#include "nomvel/engine/password_capture_poll.hpp"

#include <memory>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace password_capture_poll {

PasswordCapturePoll* poll_of(EngineHost& host, ViewKey view) {
  HostViewEntry* entry = host_view_entry(host, view);
  return entry == nullptr ? nullptr : entry->password_capture.get();
}

void stop_timer(PasswordCapturePoll& poll) {
  if (const auto timer = std::exchange(poll.timer, std::nullopt)) cancel_native_timer(*timer);
}

// The origin of the view's committed web page; none without one.
std::optional<std::string> committed_page_origin(const HostViewEntry& entry) {
  if (!entry.cell) return std::nullopt;
  const auto committed = committed_document_url(*entry.cell);
  if (!committed) return std::nullopt;
  return core::canonical_web_origin(committed->url);
}

void report_offer(PasswordCapturePoll& poll, ViewKey view, std::uint32_t number, std::string origin) {
  if (!poll.route.router) return;
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.number = number;
  report.text = std::move(origin);
  poll.route.emit(EngineEvent::of<EngineEventKind::PasswordSubmitted>(std::move(report)));
}

// The submission the page reported as sent, taken out as the page is left: offered when it is still live and for the
// page's own origin.
void offer_sent_submission(PasswordCapturePoll& poll, ViewKey view, const std::optional<std::string>& origin) {
  auto submission = std::exchange(poll.records.submission, std::nullopt);
  if (!submission || !origin || submission->origin != *origin) return;
  const EngineInstant now = std::chrono::steady_clock::now();
  if (!(now < submission->expires)) return;
  if (const auto number = offer_password_save(poll.records, *origin, std::move(submission->username),
                                              std::move(submission->password), now)) {
    report_offer(poll, view, *number, *origin);
  }
}

}  // namespace password_capture_poll

bool start_password_capture(EngineHost& host, ViewKey view, std::optional<ViewKey> profile, ViewEventSink route,
                            std::function<bool()> shown) {
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr) return false;
  if (const auto& earlier = entry->password_capture) {
    password_capture_poll::stop_timer(*earlier);
    if (earlier->leaving_watch && entry->web_view) {
      static_cast<void>(entry->web_view->remove_NavigationStarting(*earlier->leaving_watch));
    }
  }
  auto poll = std::make_shared<PasswordCapturePoll>();
  if (profile && *profile != ViewKey{}) poll->profile = profile;
  poll->route = std::move(route);
  poll->shown = std::move(shown);
  const bool captures = poll->profile.has_value();
  if (captures && entry->web_view) {
    // A page being left is asked once more, at once: a form just sent is gone with its page otherwise.
    auto watch = entry->web_view->add_NavigationStarting(
        [weak = std::weak_ptr(poll), view](platform::webview2::WebView&,
                                           platform::webview2::NavigationStartingEventArgs& args) {
          const auto redirected = args.get_IsRedirected();
          if (weak.expired() || !redirected || *redirected) return platform::webview2::S_OK;
          static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [view](EngineHost& at) {
            static_cast<void>(poll_password_capture(at, view, true));
          }));
          return platform::webview2::S_OK;
        });
    if (watch) poll->leaving_watch = *watch;
  }
  entry->password_capture = std::move(poll);
  if (captures) rearm_password_capture_poll(host, view, PasswordPollNext::Later);
  return true;
}

void resume_password_capture(EngineHost& host, ViewKey view) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view);
  if (poll == nullptr || poll->timer || poll->records.poll_in_flight || !poll->profile) return;
  rearm_password_capture_poll(host, view, PasswordPollNext::Later);
}

bool poll_password_capture(EngineHost& host, ViewKey view, bool leaving) {
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->password_capture) return false;
  PasswordCapturePoll& poll = *entry->password_capture;
  if (!leaving) password_capture_poll::stop_timer(poll);
  if (!poll.profile) {
    rearm_password_capture_poll(host, view, PasswordPollNext::Cancel);
    return false;
  }
  if (poll.records.poll_in_flight && !leaving) return false;
  if (!leaving && poll.shown && !poll.shown()) return false;
  auto origin = password_capture_poll::committed_page_origin(*entry);
  if (leaving) password_capture_poll::offer_sent_submission(poll, view, origin);
  if (!origin || !entry->web_view) {
    if (!leaving) rearm_password_capture_poll(host, view, PasswordPollNext::Later);
    return false;
  }
  PasswordCaptureTaskInput pending{view, poll.route.live_flag, std::move(*origin), {}, leaving};
  const auto called = entry->web_view->ExecuteScript(
      password_capture_poll_script(leaving),
      [pending = std::move(pending)](platform::webview2::Hr result, std::string json) mutable {
        // A failed call reads as an answer that is no object: rejected, and the poll goes on later.
        vault::SecretText answer(std::move(json));
        if (result.succeeded()) pending.answer = std::move(answer);
        static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                              [input = std::move(pending)](EngineHost& at) mutable {
                                                take_password_capture_task(at, std::move(input),
                                                                           std::chrono::steady_clock::now());
                                              }));
      });
  if (called.failed()) {
    if (!leaving) rearm_password_capture_poll(host, view, PasswordPollNext::Later);
    return false;
  }
  if (!leaving) poll.records.poll_in_flight = true;
  return true;
}

void take_password_capture_task(EngineHost& host, PasswordCaptureTaskInput input, EngineInstant now) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, input.view);
  if (poll == nullptr) return;
  PasswordCaptureAnswer answer;
  answer.captures = poll->profile.has_value();
  answer.same_target = input.target && poll->route.live_flag == input.target && flag_reads_live(input.target);
  answer.page_origin = input.page_origin;
  answer.answer = input.answer.str();
  answer.leaving = input.leaving;
  answer.now = now;
  const PasswordCaptureOutcome outcome = take_password_capture_answer(poll->records, std::move(answer));
  if (outcome.offer) {
    password_capture_poll::report_offer(*poll, input.view, *outcome.offer, std::move(input.page_origin));
  }
  rearm_password_capture_poll(host, input.view, outcome.next);
}

void rearm_password_capture_poll(EngineHost& host, ViewKey view, PasswordPollNext next) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view);
  if (poll == nullptr || next == PasswordPollNext::None) return;
  password_capture_poll::stop_timer(*poll);
  const auto delay = password_poll_delay(next);
  if (!delay) return;
  poll->timer = arm_native_timeout(NativeTimerPool::General, *delay, [view] {
    // The tick runs outside the host; a closed host takes no more polls.
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [view](EngineHost& at) {
      static_cast<void>(poll_password_capture(at, view, false));
    }));
  });
}

void discard_password_capture_task(EngineHost& host, ViewKey view) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view);
  if (poll == nullptr) return;
  PasswordCaptureState& records = poll->records;
  records.username.reset();
  records.submission.reset();
  records.offer.reset();
}

}  // namespace nomvel::engine
