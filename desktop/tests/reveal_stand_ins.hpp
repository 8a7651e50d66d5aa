/*
 * Replaces the real window and the desktop around it with plain fields, so that a test of the
 * window reveal sets the answers beforehand and reads the requests afterwards. The services find
 * windows by label and hand them out shared, so a test can hold its own pointer to a window while
 * the reveal acts on it. Work posted for the UI thread is queued until the test drains the queue
 * on its own thread, which leaves the moment it takes effect to the test.
 */
#pragma once
// A privileged window and the reveal's services as tests drive them: the window answers what it is configured with
// and records every request; the services record what the reveal asked of the desktop's other layers.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/window_reveal.hpp"

namespace reveal_stand_ins {

using namespace nomvel::desktop;

// The setters record and answer true without touching the configured geometry: after
// set_inner_size, inner_size still gives `inner`. A test that needs the new size read back has to
// set that field itself.
struct View final : PrivilegedWindowView {
  std::string name = "main";
  std::optional<std::string> url;
  std::optional<WorkArea> area = WorkArea{0, 0, 1920, 1080};
  std::optional<PixelSize> outer = PixelSize{1200, 800};
  std::optional<PixelSize> inner = PixelSize{1184, 761};
  std::optional<std::string> show_error;
  std::optional<std::string> navigate_error;
  int shown = 0;
  // A show that waits keeps what is to follow it until the test lets it go.
  bool show_waits = false;
  std::vector<std::function<void()>> after_show;
  std::vector<PixelSize> sized;
  std::vector<PixelPoint> placed;
  std::vector<std::string> navigated;
  std::optional<bool> resizable;
  std::optional<bool> maximizable;

  std::string label() const override { return name; }
  std::optional<std::string> current_url() const override { return url; }
  // A configured error returns before anything is recorded, so `navigated` lists only the accepted
  // addresses and `url` keeps the page the window was on.
  std::expected<void, std::string> navigate(const nomvel::url::Url& to) override {
    if (navigate_error) return std::unexpected(*navigate_error);
    navigated.emplace_back(to.href());
    url = std::string(to.href());
    return {};
  }
  std::optional<WorkArea> monitor_work_area() const override { return area; }
  std::optional<PixelSize> outer_size() const override { return outer; }
  std::optional<PixelSize> inner_size() const override { return inner; }
  bool set_inner_size(PixelSize size) override {
    sized.push_back(size);
    return true;
  }
  bool set_position(PixelPoint position) override {
    placed.push_back(position);
    return true;
  }
  // Without show_waits, `then` has already run when this returns. With it, the functions pile up
  // in after_show and nothing here calls them; the test does.
  void when_shown(std::function<void()> then) override {
    if (show_waits) return after_show.push_back(std::move(then));
    then();
  }
  // Counted before the error is looked at, so `shown` is the number of attempts, failed ones
  // included.
  std::expected<void, std::string> show() override {
    ++shown;
    if (show_error) return std::unexpected(*show_error);
    return {};
  }
  bool set_resizable(bool on) override {
    resizable = on;
    return true;
  }
  bool set_maximizable(bool on) override {
    maximizable = on;
    return true;
  }
};

struct Services final : RevealServices {
  // Guards `posted` and `posting_threads` alone, which watchdog threads write. The other records
  // are written without it and must stay with one thread at a time.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<View>, std::less<>> views;
  std::vector<std::string> failures;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, bool>> chrome;  // label, hidden
  bool chrome_refused = false;
  std::vector<std::string> recovered;  // labels whose recovered chrome awaits its reveal
  std::vector<std::string> initialized;
  bool appearance_fails = false;
  std::vector<std::string> appearances;  // the labels the window appearance was applied to, in order
  std::vector<std::string> load_started;
  bool record_fails = false;
  int recorded = 0;
  int consent_refreshed = 0;
  std::deque<std::move_only_function<void()>> posted;
  std::vector<std::string> posting_threads;

  std::shared_ptr<PrivilegedWindowView> privileged_view(std::string_view label) override {
    const auto found = views.find(label);
    return found == views.end() ? nullptr : found->second;
  }
  void report_startup_failure(std::string_view text) override { failures.emplace_back(text); }
  void log_line(std::string_view text) override { lines.emplace_back(text); }
  // The request is recorded even when it is refused, so a test can see that it was made.
  bool set_chrome_hidden(PrivilegedWindowView& view, bool hidden) override {
    chrome.emplace_back(view.label(), hidden);
    return !chrome_refused;
  }
  // Answers true once per entry: with "main" listed once, the first call takes it and a second
  // call gets false.
  bool take_recovered_reveal(std::string_view label) override {
    const auto found = std::ranges::find(recovered, label);
    if (found == recovered.end()) return false;
    recovered.erase(found);
    return true;
  }
  void mark_browser_chrome_initialized(std::string_view label) override { initialized.emplace_back(label); }
  bool apply_appearance_setting(std::string_view label) override {
    appearances.emplace_back(label);
    return !appearance_fails;
  }
  void chrome_load_started(std::string_view label) override { load_started.emplace_back(label); }
  bool record_onboarding_done() override {
    ++recorded;
    return !record_fails;
  }
  void refresh_network_consent_gate() override { ++consent_refreshed; }
  bool post_to_ui_thread(std::move_only_function<void()> task) override {
    const std::lock_guard lock(mutex);
    posting_threads.push_back(nomvel::base::current_thread_name());
    posted.push_back(std::move(task));
    return true;
  }
  // Runs what the watchdogs posted, as the UI thread would.
  void run_posted() {
    std::deque<std::move_only_function<void()>> tasks;
    {
      const std::lock_guard lock(mutex);
      // The tasks are taken out under the lock and run after it is released, so a task may post
      // again without deadlocking. If A and B are queued and A posts C, this call runs A and B,
      // and C waits for the next one.
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
  }
};

}  // namespace reveal_stand_ins
