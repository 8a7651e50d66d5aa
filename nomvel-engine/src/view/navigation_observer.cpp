#include "nomvel/engine/navigation_observer.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace navigation_observer {

using Kind = NavigationEventKind;

enum class NavigationOutcome : std::uint8_t { None, Started, Redirected, Committed, Completed, Ended };

struct Decision {
  NavigationOutcome outcome = NavigationOutcome::None;
  std::optional<std::uint64_t> epoch{};  // the document's after the change (for an ended one: after the roll-back)
  std::uint64_t ended_epoch = 0;
  std::optional<std::uint64_t> request{};  // of an ended document
  bool restored = false;
};

void bind(ViewDocument& document, std::uint64_t navigation) {
  document.native_navigation = navigation;
  document.phase = DocumentPhase::Started;
}

bool bound_to(const ViewDocument& document, std::uint64_t navigation) {
  return document.native_navigation == navigation;
}

// A new document for a navigation the engine did not request, bound at once.
Decision begin_unrequested(ViewCellState& state, const std::string& url, std::uint64_t navigation) {
  if (!begin_view_document(state, url, std::nullopt) || !state.document) return {};
  bind(*state.document, navigation);
  return Decision{NavigationOutcome::Started, state.document->epoch};
}

Decision decide(ViewCellState& state, const NativeNavigationEvent& event, const std::string& url) {
  auto& document = state.document;
  switch (event.kind) {
    case Kind::NavigationStarted: {
      if (!document) return begin_unrequested(state, url, event.navigation);
      if (document->phase == DocumentPhase::Requested) {
        if (document->url != url) {
          // Only the view's first document may learn its URL from the native navigation.
          if (!document->initial_navigation) return {};
          document->url = url;
        }
        document->initial_navigation = false;
        bind(*document, event.navigation);
        return Decision{NavigationOutcome::Started, document->epoch};
      }
      if (document->phase == DocumentPhase::Started && bound_to(*document, event.navigation) &&
          document->url == url) {
        return Decision{NavigationOutcome::Started, document->epoch};
      }
      return begin_unrequested(state, url, event.navigation);
    }
    case Kind::NavigationRedirected:
      if (!document || document->phase != DocumentPhase::Started || !bound_to(*document, event.navigation)) return {};
      document->url = url;
      return Decision{NavigationOutcome::Redirected, document->epoch};
    case Kind::DocumentCommitted:
      if (!document || !bound_to(*document, event.navigation) || document->phase == DocumentPhase::Requested) return {};
      document->url = url;
      document->phase = DocumentPhase::Committed;
      document->request.reset();
      return Decision{NavigationOutcome::Committed, document->epoch};
    case Kind::NavigationSucceeded:
    case Kind::NavigationAborted:
    case Kind::NavigationFailed: {
      if (!document || !bound_to(*document, event.navigation)) return {};
      if (document->phase == DocumentPhase::Committed) {
        document->previous.reset();
        if (event.kind == Kind::NavigationSucceeded) return Decision{NavigationOutcome::Completed, document->epoch};
        return Decision{NavigationOutcome::Ended, document->epoch, document->epoch, std::nullopt, true};
      }
      if (document->phase != DocumentPhase::Started) return {};
      Decision ended{NavigationOutcome::Ended, std::nullopt, document->epoch, document->request, false};
      ended.restored = restore_committed_snapshot(state);
      if (state.document) ended.epoch = state.document->epoch;
      return ended;
    }
  }
  return {};
}

std::optional<core::SiteKey> site_of(std::string_view url_text) {
  const auto url = url::parse(url_text);
  return url ? core::site_key_of_url(*url) : std::nullopt;
}

void emit_loading(NavigationObserver& observer, bool loading) {
  if (!observer.target) return;
  auto report = view_report_for(observer.view_key);
  report.flags[0] = loading ? 1 : 0;
  emit_view_event(*observer.target, EngineEvent::of<EngineEventKind::LoadingChanged>(std::move(report)));
}

std::shared_ptr<AuthPromptTarget> free_prompts(NavigationObserver& observer) {
  auto prompts = observer.auth_prompt_target.lock();
  return prompts && !prompts->in_use() ? prompts : nullptr;
}

void reset_prompts(NavigationObserver& observer, AuthPromptTarget& prompts) {
  if (observer.target) reset_auth_prompts(prompts, *observer.target, observer.view_key);
}

void rekey_styles(NavigationObserver& observer, std::string_view url) {
  if (observer.content && observer.content->rekey_content_styles) observer.content->rekey_content_styles(url);
}

std::optional<ViewLiveFlag> live_target(NavigationObserver& observer) {
  return observer.target ? view_event_target(*observer.target) : std::nullopt;
}

bool ascii_prefix_without_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::utf8::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

void started(NavigationObserver& observer, std::uint64_t epoch, const std::string& url) {
  if (auto prompts = free_prompts(observer)) {
    prompts->set_pending_site(site_of(url));
    reset_prompts(observer, *prompts);
  }
  if (auto record = observer.page_state.lock()) record_committed_site(*record, url);
  if (auto agent = observer.agent_page.lock(); agent && !agent->in_use()) agent->navigation_started();
  if (current_document_epoch(*observer.cell) != epoch) return;
  observer.load_activity.emplace(observer.activity ? observer.activity : core::blocker::shared_activity_clock());
  emit_loading(observer, true);
}

void redirected(NavigationObserver& observer, const std::string& url) {
  rekey_styles(observer, url);
  if (auto prompts = free_prompts(observer)) prompts->set_pending_site(site_of(url));
  if (auto record = observer.page_state.lock()) record_committed_site(*record, url);
}

void clear_committed_record(CommittedSiteRecord& record) {
  auto site = record.site.try_borrow_mut();
  if (!site) return;
  auto notice = record.notice.try_borrow_mut();
  if (!notice) return;
  site->reset();
  notice->reset();
  record.mark_b = 0;
  record.committed_mark_a = record.mark_a;
}

void notify_content_protection(ViewContentRecord& content) {
  std::function<void()> callback;
  {
    auto listener = content.listener.try_borrow();
    if (!listener || (listener->watch_count == 0 && !listener->watching)) return;
    callback = listener->callback;
  }
  if (callback) callback();
}

void committed(NavigationObserver& observer, std::uint64_t epoch, const std::string& url) {
  if (auto prompts = free_prompts(observer)) {
    prompts->set_pending_site(std::nullopt);
    prompts->set_committed_site(site_of(url));
    reset_prompts(observer, *prompts);
  }
  if (auto record = observer.page_state.lock()) clear_committed_record(*record);
  rekey_styles(observer, url);
  if (observer.content) {
    observer.content->current_web_url = keeps_current_web_url(url) ? std::make_shared<const std::string>(url) : nullptr;
    notify_content_protection(*observer.content);
  }
  if (current_document_epoch(*observer.cell) != epoch) return;
  if (auto agent = observer.agent_page.lock(); agent && !agent->in_use()) {
    const auto state = agent->document_committed(epoch);
    record_page_reader_owner(observer.view_key, epoch);
    set_page_reader_state(observer.view_key, epoch, state);
    agent->reevaluate();
  }
  const auto target = live_target(observer);
  if (!target) return;
  const bool admitted = post_to_engine_host(
      HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::PresentationRearm, observer.view_key),
      [tasks = observer.tasks, task = PresentationRearmTask{*target, observer.cell, observer.view_key, epoch}](
          EngineHost& host) mutable {
        if (tasks) tasks->presentation_rearm(host, std::move(task));
      });
  if (admitted) return;
  // The view sends nothing more and every later task treats it as dead: its document is never shown ungated.
  {
    std::lock_guard lock(observer.target->mutex);
    observer.target->flag.reset();
  }
  retire_view_cell(*observer.cell);
  base::write_engine_diagnostic(kGateNotAdmittedText);
}

void completed(NavigationObserver& observer, std::uint64_t epoch) {
  if (current_document_epoch(*observer.cell) != epoch) return;
  observer.load_activity.reset();
  emit_loading(observer, false);
  const auto target = live_target(observer);
  if (!target) return;
  static_cast<void>(post_to_engine_host(
      HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::PresentationCommit, observer.view_key),
      [tasks = observer.tasks, task = LoadCompletedTask{*target, observer.cell, observer.view_key, epoch}](
          EngineHost& host) mutable {
        if (tasks) tasks->load_completed(host, std::move(task));
      }));
}

void report_aborted_notice(NavigationObserver& observer) {
  auto record = observer.page_state.lock();
  if (!record) return;
  {
    auto site = record->site.try_borrow();  // the record in use is skipped
    if (!site || record->mark_b != 1) return;
  }
  record->mark_b = 0;
  std::optional<std::string> notice;
  {
    auto held = record->notice.try_borrow();
    if (held && held->has_value()) notice = **held;
  }
  if (!notice || !observer.target) return;
  auto report = view_report_for(observer.view_key);
  report.flags = {1, kAbortedNoticeKind, record->status};
  report.address = std::move(notice);
  emit_view_event(*observer.target, EngineEvent::of<EngineEventKind::NavigationFailed>(std::move(report)));
}

void ended(NavigationObserver& observer, const NativeNavigationEvent& event, const Decision& decision) {
  if (event.kind == Kind::NavigationAborted) report_aborted_notice(observer);
  if (auto prompts = free_prompts(observer)) {
    prompts->set_pending_site(std::nullopt);
    reset_prompts(observer, *prompts);
  }
  if (const auto committed_url = committed_document_url(*observer.cell)) rekey_styles(observer, committed_url->url);
  observer.load_activity.reset();
  emit_loading(observer, false);
  if (decision.request && observer.target) {
    auto report = view_report_for(observer.view_key);
    report.serial = *decision.request;
    emit_view_event(*observer.target, EngineEvent::of<EngineEventKind::NavigationSettled>(std::move(report)));
  }
  std::uint8_t expectation = kEndedUnexpected;
  if (observer.expected_navigation) {
    const auto taken = std::exchange(*observer.expected_navigation, ExpectedNavigation{});
    if (event.kind == Kind::NavigationAborted) {
      expectation = kEndedAborted;
    } else if (taken.expected && taken.navigation == event.navigation) {
      expectation = kEndedExpected;
    }
  } else if (event.kind == Kind::NavigationAborted) {
    expectation = kEndedAborted;
  }
  const auto target = live_target(observer);
  if (!target) return;
  static_cast<void>(post_to_engine_host(
      HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::PresentationCommit, observer.view_key),
      [tasks = observer.tasks, task = NavigationEndedTask{*target, observer.cell, observer.view_key, decision.restored,
                                                          decision.epoch, decision.ended_epoch, expectation}](
          EngineHost& host) mutable {
        if (tasks) tasks->navigation_ended(host, std::move(task));
      }));
}

}  // namespace navigation_observer

ViewReport view_report_for(ViewKey view) {
  ViewReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  return report;
}

bool keeps_current_web_url(std::string_view url) {
  using navigation_observer::ascii_prefix_without_case;
  return url.size() <= kCurrentWebUrlLimit &&
         (ascii_prefix_without_case(url, "https://") || ascii_prefix_without_case(url, "http://"));
}

NavigationEventKind completion_event_kind(bool success, std::int32_t web_error_status) {
  if (success) return NavigationEventKind::NavigationSucceeded;
  if (web_error_status == kWebErrorConnectionAborted || web_error_status == kWebErrorOperationCanceled)
    return NavigationEventKind::NavigationAborted;
  return NavigationEventKind::NavigationFailed;
}

std::optional<ViewLiveFlag> view_event_target(ViewEventTarget& target) {
  std::lock_guard lock(target.mutex);
  if (!target.flag || !flag_reads_live(*target.flag)) return std::nullopt;
  return target.flag;
}

void emit_view_event(ViewEventTarget& target, EngineEvent event) {
  const auto flag = view_event_target(target);
  if (!flag || !target.events) return;
  target.events(std::move(event), *flag);
}

void reset_auth_prompts(AuthPromptTarget& prompts, ViewEventTarget& target, ViewKey view) {
  const auto withdrawn = prompts.clear_auth_prompts();
  if (!withdrawn) return;
  auto report = view_report_for(view);
  report.number = *withdrawn;
  emit_view_event(target, EngineEvent::of<EngineEventKind::HttpAuthEnded>(std::move(report)));
}

PageLoadActivity::PageLoadActivity(std::shared_ptr<core::blocker::ActivityCell> record) : record_(std::move(record)) {
  record_->busy.fetch_add(1);
  static_cast<void>(core::blocker::next_monotonic_millis(*record_));
}

PageLoadActivity::~PageLoadActivity() {
  static_cast<void>(core::blocker::next_monotonic_millis(*record_));
  record_->busy.fetch_sub(1);
}

void observe_native_navigation(NavigationObserver& observer, const NativeNavigationEvent& event) {
  using namespace navigation_observer;
  using Kind = NavigationEventKind;
  if (event.kind == Kind::DocumentCommitted) {
    if (observer.initial_blank && event.url != "about:blank") *observer.initial_blank = false;
    if (observer.awaiting_commit) *observer.awaiting_commit = false;
  }
  std::string url;
  if (event.kind == Kind::NavigationStarted || event.kind == Kind::NavigationRedirected ||
      event.kind == Kind::DocumentCommitted) {
    auto canonical = canonical_document_url(event.url);
    if (!canonical) return;
    url = std::move(*canonical);
  }
  if (!observer.cell) return;
  const Decision decision = observer.cell->locked([&](ViewCellState& state) -> Decision {
    if (state.retired) return {};
    return decide(state, event, url);
  });
  switch (decision.outcome) {
    case NavigationOutcome::None: return;
    case NavigationOutcome::Started: started(observer, *decision.epoch, url); return;
    case NavigationOutcome::Redirected: redirected(observer, url); return;
    case NavigationOutcome::Committed: committed(observer, *decision.epoch, url); return;
    case NavigationOutcome::Completed: completed(observer, *decision.epoch); return;
    case NavigationOutcome::Ended: ended(observer, event, decision); return;
  }
}

}  // namespace nomvel::engine
