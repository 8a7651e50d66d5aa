#include "nomvel/engine/password_capture_poll.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/core/certificates.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace password_capture_poll {

PasswordCapturePoll* poll_of(EngineHost& host, ViewKey view) {
  HostViewEntry* entry = host_view_entry(host, view);
  return entry == nullptr ? nullptr : entry->password_capture.get();
}

void stop_timer(PasswordCapturePoll& poll) {
  if (const auto timer = std::exchange(poll.timer, std::nullopt)) cancel_native_timer(*timer);
}

// Whether the profile has certificate exceptions that can be read now and leave the https origin's site out. A
// profile without a list, or whose list is being changed, is not known to be clear.
bool site_without_certificate_exception(EngineHost& host, ViewKey profile, std::string_view origin) {
  const auto& lists = host.view_construction().certificate_exceptions;
  const auto list = lists.find(profile);
  if (list == lists.end() || !list->second) return false;
  const auto exceptions = list->second->try_borrow();
  if (!exceptions) return false;
  const auto parsed = url::parse(origin);
  return parsed && parsed->scheme() == "https" &&
         !core::site_in_key_list(*exceptions, parsed->scheme(), parsed->host(), parsed->port().value_or(0));
}

// A page that may not offer a capture keeps nothing it captured.
void drop_captures(PasswordCaptureState& records) {
  records.submission.reset();
  records.username.reset();
}

void report_offer(PasswordCapturePoll& poll, ViewKey view, std::uint32_t number, std::string origin) {
  if (!poll.route.router) return;
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.number = number;
  report.text = std::move(origin);
  poll.route.emit(EngineEvent::of<EngineEventKind::PasswordSubmitted>(std::move(report)));
}

void offer_submission(PasswordCapturePoll& poll, ViewKey view, PendingSubmission submission, EngineInstant now) {
  if (!(now < submission.expires)) return;
  if (const auto number = offer_password_save(poll.records, submission.origin, std::move(submission.username),
                                              std::move(submission.password), now)) {
    report_offer(poll, view, *number, std::move(submission.origin));
  }
}

// The submission the page reported as sent, taken out as the page is left: offered when it is still live and for the
// page's own origin.
void offer_sent_submission(PasswordCapturePoll& poll, ViewKey view, const std::string& origin) {
  auto submission = std::exchange(poll.records.submission, std::nullopt);
  if (!submission || submission->origin != origin) return;
  offer_submission(poll, view, std::move(*submission), std::chrono::steady_clock::now());
}

// The epoch of the document the view shows now, when one is committed.
std::optional<std::uint64_t> shown_document(HostViewEntry& entry) {
  if (!entry.cell) return std::nullopt;
  const auto committed = committed_document_state(*entry.cell);
  return committed.committed ? std::optional(committed.epoch) : std::nullopt;
}

// A submission of a document the view no longer shows: its page was left before the leaving poll could take it (the
// navigation's start was heard before the form was told, or the last answer came from the next document). It is
// offered for its own origin, which is asked again for a certificate exception.
void offer_left_submission(EngineHost& host, HostViewEntry& entry, ViewKey view, EngineInstant now) {
  PasswordCapturePoll& poll = *entry.password_capture;
  const auto& kept = poll.records.submission;
  if (!kept || !kept->document || kept->document == shown_document(entry)) return;
  auto submission = std::exchange(poll.records.submission, std::nullopt);
  if (!poll.profile || !site_without_certificate_exception(host, *poll.profile, submission->origin)) return;
  offer_submission(poll, view, std::move(*submission), now);
}

// The binding call's payload when it is the capture helper's, read in wiped buffers; none for another binding's, one
// too large or one that is not an object of strings where they are expected.
std::optional<vault::SecretText> sent_payload(std::string_view params) {
  if (params.size() > kMaxPasswordSentEventBytes) return std::nullopt;
  json::Reader reader(params, json::ReadOptions{json::Rules::WorkConventions, true, vault::wiping_memory()});
  if (!reader.begin_object("map")) return std::nullopt;
  std::optional<std::string> name;
  std::optional<vault::SecretText> payload;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return std::nullopt;
    if (step == json::Reader::Step::End) break;
    std::string_view text;
    bool read = false;
    if (key == "name") {
      read = !name && reader.read_string_view(text);
      if (read) name.emplace(text);
    } else if (key == "payload") {
      read = !payload && reader.read_string_view(text);
      if (read) payload = vault::SecretText::copy_of(text);
    } else {
      read = reader.skip_value();
    }
    if (!read) return std::nullopt;
  }
  reader.leave();
  if (!reader.finish() || name != kPasswordSentBinding) return std::nullopt;
  return payload;
}

// The capture helper also runs in a world of its own, whose binding tells the host of each form sent as it is sent:
// the page may be gone before any poll reaches it. A view whose calls fail goes on with its polls alone.
void watch_sent_forms(PasswordCapturePoll& poll, const std::shared_ptr<PasswordCapturePoll>& shared,
                      platform::webview2::WebView& web_view, ViewKey view) {
  using Json = nlohmann::json;
  const auto ignored = [](platform::webview2::Hr, std::string) {};
  auto receiver = web_view.GetDevToolsProtocolEventReceiver("Runtime.bindingCalled");
  if (!receiver || !*receiver) return;
  auto watch = (*receiver)->add_DevToolsProtocolEventReceived(
      [weak = std::weak_ptr(shared), view](platform::webview2::WebView&,
                                           platform::webview2::DevToolsProtocolEventReceivedEventArgs& args) {
        const auto poll = weak.lock();
        auto params = args.get_ParameterObjectAsJson();
        if (!poll || !params) return platform::webview2::S_OK;
        const vault::SecretText wiped(std::move(*params));
        auto payload = sent_payload(wiped.view());
        if (!payload) return platform::webview2::S_OK;
        static_cast<void>(post_to_engine_host(
            HostTaskClass::Ordinary, std::nullopt,
            [view, target = poll->route.live_flag, payload = std::move(*payload)](EngineHost& at) mutable {
              take_password_sent_task(at, view, std::move(target), std::move(payload), std::chrono::steady_clock::now());
            }));
        return platform::webview2::S_OK;
      });
  if (!watch) return;
  poll.sent_receiver = std::move(*receiver);
  poll.sent_watch = *watch;
  // The browser adds a binding to the documents to come only while its runtime events are on, and runs scripts for
  // new documents only once its page events are.
  const std::string world(kPasswordCaptureWorld);
  for (const auto& [method, params] : {
           std::pair<const char*, Json>{"Runtime.enable", Json::object()},
           {"Page.enable", Json::object()},
           {"Runtime.addBinding", Json{{"name", std::string(kPasswordSentBinding)}, {"executionContextName", world}}},
           {"Page.addScriptToEvaluateOnNewDocument",
            Json{{"source", std::string(kPasswordCaptureHelperScript)}, {"worldName", world}}},
       }) {
    if (web_view.CallDevToolsProtocolMethod(method, params.dump(), ignored).failed()) return;
  }
}

void stop_watching_sent_forms(PasswordCapturePoll& poll) {
  if (const auto watch = std::exchange(poll.sent_watch, std::nullopt); watch && poll.sent_receiver) {
    static_cast<void>(poll.sent_receiver->remove_DevToolsProtocolEventReceived(*watch));
  }
  poll.sent_receiver.reset();
}

}  // namespace password_capture_poll

std::optional<PasswordCaptureSite> password_capture_origin(EngineHost& host, ViewKey view) {
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->cell || !entry->password_capture || !entry->password_capture->profile) {
    return std::nullopt;
  }
  if (!view_liveness_epoch(*entry->cell)) return std::nullopt;
  const auto committed = committed_document_url(*entry->cell);
  if (!committed) return std::nullopt;
  // The fill's origin rule: what is saved here is what a later fill of the same page finds.
  auto origin = password_fill_origin(committed->url);
  const ViewKey profile = *entry->password_capture->profile;
  if (!origin || !password_capture_poll::site_without_certificate_exception(host, profile, *origin)) {
    return std::nullopt;
  }
  return PasswordCaptureSite{profile, std::move(*origin)};
}

std::optional<TakenPasswordOffer> take_password_save_offer(EngineHost& host, ViewKey view, ViewKey profile,
                                                           std::uint32_t serial, EngineInstant now) {
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->cell || !view_liveness_epoch(*entry->cell) || !entry->password_capture) {
    return std::nullopt;
  }
  const PasswordCapturePoll& poll = *entry->password_capture;
  const auto& offer = poll.records.offer;
  if (poll.profile != profile || !offer || offer->number != serial || !(now < offer->expires)) return std::nullopt;
  return TakenPasswordOffer{offer->origin, offer->username, offer->password};
}

void clear_password_save_offer(EngineHost& host, ViewKey view, std::optional<std::uint32_t> serial) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view);
  if (poll == nullptr || !poll->records.offer) return;
  if (!serial || poll->records.offer->number == *serial) poll->records.offer.reset();
}

void read_waiting_password_offer_task(EngineHost& host, WaitingPasswordOfferRead request, EngineInstant now) {
  if (!request.reply) return;
  auto offer = flag_reads_live(request.page_lease)
                   ? take_password_save_offer(host, request.view, request.profile, request.number, now)
                   : std::nullopt;
  if (!offer) {
    static_cast<void>(request.reply->deliver(std::unexpected(kPasswordPageStale)));
    return;
  }
  static_cast<void>(request.reply->deliver(std::move(*offer)));
}

void arm_password_capture_timer(EngineHost& host, ViewKey view, bool fast) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view);
  if (poll == nullptr) return;
  password_capture_poll::stop_timer(*poll);
  if (!poll->profile || host.inspection_excluded_views().contains(view)) return;
  const bool soon = fast && password_capture_origin(host, view).has_value();
  poll->timer = arm_native_timeout(NativeTimerPool::General, soon ? kActivePasswordPollDelay : kIdlePasswordPollDelay,
                                   [view] {
                                     // The tick runs outside the host; a closed host takes no more polls.
                                     static_cast<void>(post_to_engine_host(
                                         HostTaskClass::Ordinary, std::nullopt, [view](EngineHost& at) {
                                           static_cast<void>(poll_password_capture(at, view, false));
                                         }));
                                   });
}

void finish_password_capture_poll(EngineHost& host, ViewKey view) {
  PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view);
  if (poll == nullptr) return;
  poll->records.poll_in_flight = false;
  arm_password_capture_timer(host, view, false);
}

std::function<void()> password_capture_leaving(ViewKey view) {
  return [view] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [view](EngineHost& at) {
      static_cast<void>(poll_password_capture(at, view, true));
    }));
  };
}

bool start_password_capture(EngineHost& host, ViewKey view, std::optional<ViewKey> profile, ViewEventSink route,
                            std::function<bool()> shown, bool watch_leaving) {
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr) return false;
  if (const auto& earlier = entry->password_capture) {
    password_capture_poll::stop_timer(*earlier);
    if (earlier->leaving_watch && entry->web_view) {
      static_cast<void>(entry->web_view->remove_NavigationStarting(*earlier->leaving_watch));
    }
    password_capture_poll::stop_watching_sent_forms(*earlier);
  }
  auto poll = std::make_shared<PasswordCapturePoll>();
  if (profile && *profile != ViewKey{}) poll->profile = profile;
  poll->route = std::move(route);
  poll->shown = std::move(shown);
  const bool captures = poll->profile.has_value();
  if (captures && entry->web_view) {
    // A page being left is asked once more, at once: a form just sent is gone with its page otherwise.
    if (watch_leaving) {
      auto watch = entry->web_view->add_NavigationStarting(
          [weak = std::weak_ptr(poll), leaving = password_capture_leaving(view)](
              platform::webview2::WebView&, platform::webview2::NavigationStartingEventArgs& args) {
            const auto redirected = args.get_IsRedirected();
            if (weak.expired() || !redirected || *redirected) return platform::webview2::S_OK;
            leaving();
            return platform::webview2::S_OK;
          });
      if (watch) poll->leaving_watch = *watch;
    }
    password_capture_poll::watch_sent_forms(*poll, poll, *entry->web_view, view);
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
  if (!poll.profile) return false;
  auto site = password_capture_origin(host, view);
  if (!site) password_capture_poll::drop_captures(poll.records);
  if (leaving) {
    if (site) password_capture_poll::offer_sent_submission(poll, view, site->origin);
  } else {
    if (host.inspection_excluded_views().contains(view) || poll.records.poll_in_flight) return false;
    if (poll.shown && !poll.shown()) return false;
    if (!site || !entry->web_view) {
      arm_password_capture_timer(host, view, false);
      return false;
    }
  }
  if (!site || !entry->web_view) return false;
  PasswordCaptureTaskInput pending{view, poll.route.live_flag, std::move(site->origin), {}, leaving,
                                   password_capture_poll::shown_document(*entry)};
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
    if (!leaving) arm_password_capture_timer(host, view, false);
    return false;
  }
  if (!leaving) poll.records.poll_in_flight = true;
  return true;
}

void take_password_capture_task(EngineHost& host, PasswordCaptureTaskInput input, EngineInstant now) {
  HostViewEntry* entry = host_view_entry(host, input.view);
  if (entry == nullptr || !entry->password_capture) return;
  password_capture_poll::offer_left_submission(host, *entry, input.view, now);
  PasswordCapturePoll* poll = entry->password_capture.get();
  PasswordCaptureAnswer answer;
  answer.captures = poll->profile.has_value();
  // The site is asked again: the person may have continued past its certificate since the poll was made.
  answer.same_target = input.target && poll->route.live_flag == input.target && flag_reads_live(input.target) &&
                       poll->profile &&
                       password_capture_poll::site_without_certificate_exception(host, *poll->profile,
                                                                                 input.page_origin);
  answer.page_origin = input.page_origin;
  answer.answer = input.answer.str();
  answer.leaving = input.leaving;
  answer.now = now;
  answer.document = input.document;
  const PasswordCaptureOutcome outcome = take_password_capture_answer(poll->records, std::move(answer));
  if (outcome.offer) {
    password_capture_poll::report_offer(*poll, input.view, *outcome.offer, std::move(input.page_origin));
  }
  rearm_password_capture_poll(host, input.view, outcome.next);
}

void take_password_sent_task(EngineHost& host, ViewKey view, ViewLiveFlag target, vault::SecretText payload,
                             EngineInstant now) {
  HostViewEntry* entry = host_view_entry(host, view);
  if (entry == nullptr || !entry->password_capture) return;
  password_capture_poll::offer_left_submission(host, *entry, view, now);
  PasswordCapturePoll& poll = *entry->password_capture;
  auto site = password_capture_origin(host, view);
  PasswordCaptureAnswer answer;
  answer.captures = poll.profile.has_value();
  answer.same_target = site && target && poll.route.live_flag == target && flag_reads_live(target);
  if (site) answer.page_origin = std::move(site->origin);
  answer.answer = payload.str();
  // Told, not asked: no poll is in flight for it and none is scheduled by it.
  answer.leaving = true;
  answer.now = now;
  answer.document = password_capture_poll::shown_document(*entry);
  const PasswordCaptureOutcome outcome = take_password_capture_answer(poll.records, std::move(answer));
  if (outcome.offer) password_capture_poll::report_offer(poll, view, *outcome.offer, poll.records.offer->origin);
}

void rearm_password_capture_poll(EngineHost& host, ViewKey view, PasswordPollNext next) {
  switch (next) {
    case PasswordPollNext::None: return;
    case PasswordPollNext::Soon: arm_password_capture_timer(host, view, true); return;
    case PasswordPollNext::Later: arm_password_capture_timer(host, view, false); return;
    case PasswordPollNext::Cancel:
      if (PasswordCapturePoll* poll = password_capture_poll::poll_of(host, view)) {
        password_capture_poll::stop_timer(*poll);
      }
      return;
  }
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
