#include "nomvel/desktop/window_reveal.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/caller_admission.hpp"

namespace nomvel::desktop {

// The watchdogs' threads and their end: a watchdog whose reveal context goes wakes at once and reports nothing, since
// what it would report to goes with it.
class WatchdogThreads {
 public:
  struct Ending {
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
  };

  ~WatchdogThreads() {
    {
      const std::lock_guard lock(ending_->mutex);
      ending_->ended = true;
    }
    ending_->wake.notify_all();
    // Each one ends as soon as it wakes; one that cannot be proven to is left running on its own copies.
    for (auto& thread : threads_) (void)thread.join_until(platform::real_clock().now() + kEndWait);
  }

  const std::shared_ptr<Ending>& ending() const { return ending_; }
  void keep(base::Thread thread) {
    const std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }
  bool join(platform::Clock::time_point deadline) {
    std::vector<base::Thread> threads;
    {
      const std::lock_guard lock(mutex_);
      threads = std::exchange(threads_, {});
    }
    bool all = true;
    for (auto& thread : threads) all = thread.join_until(deadline).has_value() && all;
    return all;
  }

 private:
  static constexpr std::chrono::seconds kEndWait{1};
  std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
  std::mutex mutex_;
  std::vector<base::Thread> threads_;
};

namespace window_reveal {

// Whether the address a web view reports is `document`, both as the URL parser writes them.
bool shows_document(const std::optional<std::string>& current, const url::Url& document) {
  if (!current) return false;
  const auto parsed = url::parse(*current);
  return parsed && parsed->href() == document.href();
}

void fit_window(PrivilegedWindowView& view) {
  const auto area = view.monitor_work_area();
  const auto outer = view.outer_size();
  const auto inner = view.inner_size();
  if (!area || !outer || !inner) return;
  const auto fit = fit_into_work_area(*area, *outer, *inner);
  if (!fit) return;
  // A window that keeps its size or place is still shown: the fitting only spares the person a window off screen.
  (void)view.set_inner_size(fit->inner);
  (void)view.set_position(fit->position);
}

// The final check of a watchdog runs where the windows live; a post that fails is dropped.
std::expected<void, std::string> start_watchdog(const RevealContext& context, std::string_view name,
                                                ReadinessGate gate, std::atomic<bool>& (ReadinessGate::*flag)() const,
                                                std::string_view late) {
  platform::Clock& clock = *context.clock;
  auto body = [&clock, ending = context.watchdogs->ending(), services = std::weak_ptr<RevealServices>(context.services),
               gate = std::move(gate), flag, late] {
    {
      std::unique_lock lock(ending->mutex);
      if (clock.wait_until(lock, ending->wake, clock.now() + kRevealDeadline, [&ending] { return ending->ended; })) {
        return;
      }
    }
    const auto held = services.lock();
    if (!held || (gate.*flag)().load()) return;
    // The check holds the services only weakly: services that queue it must not keep themselves alive by it.
    (void)held->post_to_ui_thread([weak = services, gate, flag, late] {
      const auto reporter = weak.lock();
      if (reporter && !(gate.*flag)().load()) reporter->report_startup_failure(late);
    });
  };
  auto started = base::Thread::start(std::string(name), std::move(body), clock);
  if (!started) return std::unexpected(started.error().text);
  context.watchdogs->keep(std::move(*started));
  return {};
}

}  // namespace window_reveal

// ---- The readiness gate ---------------------------------------------------------------------------------------------

ReadinessGate::ReadinessGate(url::Url document, std::optional<OnboardingDocuments> onboarding)
    : onboarding_(std::move(onboarding)),
      shared_(std::make_shared<Shared>(onboarding_ ? onboarding_->onboarding : std::move(document))) {}

url::Url ReadinessGate::expected_document_url() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->expected;
}

void ReadinessGate::replace_expected_document(url::Url document) const {
  const std::lock_guard lock(shared_->mutex);
  shared_->expected = std::move(document);
}

bool take_once(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

std::optional<ReadinessGate> BrowserGateTable::gate(std::string_view label) const {
  const std::lock_guard lock(mutex_);
  const auto found = gates_.find(label);
  if (found == gates_.end()) return std::nullopt;
  return found->second;
}

bool BrowserGateTable::insert(std::string label, ReadinessGate gate) {
  const std::lock_guard lock(mutex_);
  return gates_.try_emplace(std::move(label), std::move(gate)).second;
}

void BrowserGateTable::forget(std::string_view label) {
  const std::lock_guard lock(mutex_);
  if (const auto found = gates_.find(label); found != gates_.end()) gates_.erase(found);
}

std::size_t BrowserGateTable::size() const {
  const std::lock_guard lock(mutex_);
  return gates_.size();
}

// ---- Watchdog threads -----------------------------------------------------------------------------------------------

std::shared_ptr<WatchdogThreads> make_watchdog_threads() { return std::make_shared<WatchdogThreads>(); }

bool join_watchdogs(WatchdogThreads& threads, platform::Clock::time_point deadline) { return threads.join(deadline); }

// ---- The reveal ----------------------------------------------------------------------------------------------------

std::optional<WindowFit> fit_into_work_area(const WorkArea& area, PixelSize outer, PixelSize inner) {
  if (outer.width <= area.width && outer.height <= area.height) return std::nullopt;
  const std::int64_t width = std::min<std::int64_t>(area.width, outer.width);
  const std::int64_t height = std::min<std::int64_t>(area.height, outer.height);
  const std::int64_t frame_x = std::max<std::int64_t>(0, std::int64_t{outer.width} - inner.width);
  const std::int64_t frame_y = std::max<std::int64_t>(0, std::int64_t{outer.height} - inner.height);
  WindowFit fit;
  fit.inner.width = static_cast<std::int32_t>(std::max<std::int64_t>(0, width - frame_x));
  fit.inner.height = static_cast<std::int32_t>(std::max<std::int64_t>(0, height - frame_y));
  fit.position.x = static_cast<std::int32_t>(area.x + (area.width - width) / 2);
  fit.position.y = static_cast<std::int32_t>(area.y + (area.height - height) / 2);
  return fit;
}

std::string startup_time_line(std::chrono::steady_clock::duration elapsed) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return "startup: main document initialized and window shown after " + std::to_string(milliseconds) + " ms";
}

void reveal_when_ready(const RevealContext& context, const ReadinessGate& gate, PrivilegedWindowView& view) {
  if (!gate.document_loaded().load() || !gate.front_end_ready().load()) return;
  RevealServices& services = *context.services;
  // A chrome's document paints its own backdrop only once it is told its window's appearance: each document that
  // comes on screen (reloaded after a crash, the browser after onboarding, a window's first) is told again, or it
  // stays transparent over nothing, which is black.
  if (services.take_recovered_reveal(view.label())) {
    if (!services.set_chrome_hidden(view, false)) {
      services.report_startup_failure(kRecoveredChromeNotShown);
      return;
    }
    (void)services.apply_appearance_setting(view.label());
  }
  // The handover's window stayed on screen with its chrome hidden: only the chrome comes back.
  if (gate.handover_started().load()) {
    if (!take_once(gate.handover_shown())) return;
    (void)view.set_resizable(true);
    (void)view.set_maximizable(true);
    if (!services.set_chrome_hidden(view, false)) {
      services.report_startup_failure(kHandoverNotShown);
      return;
    }
    (void)services.apply_appearance_setting(view.label());
    return;
  }
  // A failed show keeps the flag: no later signal retries the first reveal.
  if (!take_once(gate.revealed())) return;
  window_reveal::fit_window(view);
  if (auto shown = view.show(); !shown) {
    services.report_startup_failure(std::string(kWindowNotShown) + shown.error());
    return;
  }
  // The time is the window's on screen, which a show that waits reaches only later. A window opened later counts
  // from its own opening: the program's start is long past and says nothing of how long that window took.
  const auto since = gate.opened_at() ? gate.opened_at() : context.startup_instant;
  view.when_shown([services = context.services, clock = context.clock, startup = since, label = view.label()] {
    if (startup) services->log_line(startup_time_line(clock->now() - *startup));
    if (!services->apply_appearance_setting(label)) services->log_line(kBackdropNotRestored);
  });
}

bool accept_ui_ready(const RevealContext& context, const ReadinessGate& gate, PrivilegedWindowView& view) {
  if (!window_reveal::shows_document(view.current_url(), gate.expected_document_url())) return false;
  gate.front_end_ready().store(true);
  reveal_when_ready(context, gate, view);
  return true;
}

bool is_onboarding_document(const ReadinessGate& gate, const PrivilegedWindowView& view) {
  const auto& documents = gate.onboarding_documents();
  if (!documents || gate.handover_started().load()) return false;
  return window_reveal::shows_document(view.current_url(), documents->onboarding);
}

void privileged_page_load_hook(const RevealContext& context, const ReadinessGate& gate, PrivilegedWindowView& view,
                               std::string_view url, PageLoadEvent event) {
  RevealServices& services = *context.services;
  if (event == PageLoadEvent::Started) {
    services.chrome_load_started(view.label());
    return;
  }
  const auto loaded = url::parse(url);
  if (loaded && loaded->href() == gate.expected_document_url().href()) {
    gate.document_loaded().store(true);
    reveal_when_ready(context, gate, view);
  }
  if (gate.revealed().load()) services.mark_browser_chrome_initialized(view.label());
}

bool ui_ready_body(const RevealContext& context, const ReadinessGate& main_gate, const BrowserGateTable* table,
                   PrivilegedWindowView& caller) {
  const std::string label = caller.label();
  if (label == kMainWebviewLabel) return accept_ui_ready(context, main_gate, caller);
  const auto gate = table != nullptr ? table->gate(label) : std::nullopt;
  if (!gate) return false;
  const bool accepted = accept_ui_ready(context, *gate, caller);
  if (gate->revealed().load()) context.services->mark_browser_chrome_initialized(label);
  return accepted;
}

bool onboarding_finish_body(const RevealContext& context, const ReadinessGate& main_gate,
                            PrivilegedWindowView& caller) {
  if (!is_onboarding_document(main_gate, caller)) return false;
  RevealServices& services = *context.services;
  if (!services.record_onboarding_done()) services.log_line(kOnboardingNotRecorded);
  services.refresh_network_consent_gate();
  // The person may finish before the onboarding document was ever shown: that is recorded, but nothing is handed
  // over from a window that never appeared.
  const auto& documents = main_gate.onboarding_documents();
  if (!documents || !main_gate.revealed().load() || !is_onboarding_document(main_gate, caller) ||
      !take_once(main_gate.handover_started())) {
    return false;
  }
  main_gate.replace_expected_document(documents->browser);
  main_gate.document_loaded().store(false);
  main_gate.front_end_ready().store(false);
  if (!services.set_chrome_hidden(caller, true)) services.log_line(kHandoverChromeNotHidden);
  if (auto navigated = caller.navigate(documents->browser); !navigated) {
    services.report_startup_failure(std::string(kHandoverNavigationRefused) + navigated.error());
    return false;
  }
  if (!start_handover_watchdog(context, main_gate)) services.log_line(kHandoverWatchdogNotStarted);
  return true;
}

// ---- The watchdogs -------------------------------------------------------------------------------------------------

std::expected<void, std::string> start_ui_startup_watchdog(const RevealContext& context, const ReadinessGate& gate) {
  return window_reveal::start_watchdog(context, kUiStartupWatchdogThread, gate, &ReadinessGate::revealed,
                                       kApplicationDocumentLate);
}

std::expected<void, std::string> start_handover_watchdog(const RevealContext& context, const ReadinessGate& gate) {
  return window_reveal::start_watchdog(context, kHandoverWatchdogThread, gate, &ReadinessGate::handover_shown,
                                       kBrowserDocumentLate);
}

}  // namespace nomvel::desktop
