#pragma once
// What the unsaved-changes guard reaches beyond its record, recorded: the web views that exist, the DOM events
// dispatched to them, the shared panel, and the waiting task, which runs on a real thread of its own.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/resource_close.hpp"

namespace close_guard_stand_ins {

using namespace nomvel;

class RecordingCloseHost final : public desktop::ResourceCloseHost {
 public:
  std::set<std::string, std::less<>> existing{"main", "panel"};
  bool panel_owner = false;
  bool launcher_shown = false;
  bool spawns = true;

  ~RecordingCloseHost() override { join(); }

  bool webview_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return existing.contains(label);
  }
  bool has_privileged_webview(std::string_view label) override { return webview_exists(label); }
  // Each projected event as "<label> <name> <detail JSON>", read back from its script.
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    constexpr std::string_view head = "window.dispatchEvent(new CustomEvent(\"";
    constexpr std::string_view middle = "\",{detail:";
    constexpr std::string_view tail = "}));";
    const std::string_view body = std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size());
    const std::size_t split = body.find(middle);
    record(std::string(label) + " " + std::string(body.substr(0, split)) + " " +
           std::string(body.substr(split + middle.size())));
    return std::nullopt;
  }
  void log_line(std::string_view line) override { record("log " + std::string(line)); }
  bool has_panel_owner() override { return panel_owner; }
  void dismiss_launcher_panel() override { record("panel: dismiss launcher"); }
  bool panel_shows_launcher() override { return launcher_shown; }
  void hide_panel() override { record("panel: hide"); }
  std::string localize_native_text(std::string_view text) override { return std::string(text); }
  std::string localize_native_key(std::string_view, std::string_view english) override { return std::string(english); }
  bool spawn(std::function<void()> task) override {
    if (!spawns) return false;
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
    ++started_;
    started_changed_.notify_all();
    return true;
  }
  // Blocks until `count` waiting tasks were started in all (the events of their requests were recorded before).
  void await_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    started_changed_.wait(lock, [&] { return started_ >= count; });
  }

  // Every waiting task started so far has ended.
  void join() {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    for (auto& thread : taken) thread.join();
  }
  // A line of the test's own among the events, to show the order of what the guard does.
  void note(std::string line) { record(std::move(line)); }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::size_t tasks() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread> threads_;
  std::condition_variable started_changed_;
  std::size_t started_ = 0;
};

// An update relaunch under way or not.
class PendingUpdate final : public desktop::UpdateRelaunchHost {
 public:
  bool pending = true;
  bool update_relaunch_pending() override { return pending; }
  void set_ready_status(desktop::ReadyUpdateStatus) override {}
  bool query_download_activity(base::ReplySender<bool>) override { return false; }
  std::optional<bool> work_run_active() override { return std::nullopt; }
  void install_update_and_relaunch(desktop::ReadyUpdateStatus) override {}
};

// The token a "nomvel:resource-close…" event line carries (its detail is the token as a JSON string).
inline std::string token_of(const std::string& event_line) {
  const auto open = event_line.find('"');
  const auto close = event_line.rfind('"');
  return open == std::string::npos || close <= open ? std::string() : event_line.substr(open + 1, close - open - 1);
}

}  // namespace close_guard_stand_ins
