#pragma once
// A window host of the desktop's tests: windows 1 and 3 have chromes, window 2 is closing; what the code posts to
// the UI thread waits until the test runs the queue, and the privileged checks answer as the test sets them.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/desktop/privileged_checks.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"

namespace nomvel::desktop::recording_window_host {

// The host's windows: window 1's chrome is "main", window 3's "browser-3"; window 2 is closing, so it has none.
class RecordingWindowHost final : public ChromeWindowHost {
 public:
  std::map<std::uint64_t, std::string> labels{{1, "main"}, {3, "browser-3"}};
  bool loop_open = true;
  std::size_t posts = 0;  // tasks the loop took
  // What the checks answer on the UI thread, and how often they call back when they run.
  std::uint8_t check_answer = kCheckHandedToChrome;
  int callbacks_per_check = 1;
  std::uint8_t verdict = 1;
  std::vector<std::pair<std::string, CaptionLayout>> captions;
  std::vector<std::string> checked;

  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    const auto found = labels.find(window);
    return found == labels.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<std::uint64_t> chrome_windows() override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> windows;
    for (const auto& [window, label] : labels) windows.push_back(window);
    return windows;
  }
  bool post_to_main_thread(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (!loop_open) return false;
    ++posts;
    tasks_.push_back(std::move(task));
    return true;
  }
  void apply_caption_layout(std::string_view label, const CaptionLayout& layout) override {
    captions.emplace_back(std::string(label), layout);
  }
  std::uint8_t project_browser_return(std::string_view label, std::uint64_t request, const ipc::ItemsState&,
                                      app::ReturnLayoutCompletion completion) override {
    checked.push_back(std::string(label) + " return " + std::to_string(request));
    return run_check([&] { completion(verdict != 0); });
  }
  std::uint8_t evaluate_tab_presentation(std::string_view label, const app::PresentationRequest& request,
                                         app::PresentationCallback completion) override {
    checked.push_back(std::string(label) + " tab " + std::to_string(request.view_generation));
    return run_check([&] { completion(verdict); });
  }
  // The window requests made, each as "<label> <request>"; every one is refused, so each next one is still made.
  std::vector<std::string> requests;
  bool request_window(std::string_view label, WindowRequest request) override {
    constexpr const char* kNames[] = {"unminimize", "show", "focus"};
    requests.push_back(std::string(label) + " " + kNames[static_cast<int>(request)]);
    return false;
  }

  // The application themes set, in their order: "light", "dark" or "system".
  std::vector<std::string> themes;
  void set_application_theme(platform::host::ThemeSetting theme) override {
    using platform::host::ThemeSetting;
    themes.push_back(theme == ThemeSetting::Dark ? "dark" : theme == ThemeSetting::Light ? "light" : "system");
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // The UI thread's turn: runs what was posted.
  void run_ui() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

 private:
  template <class Call>
  std::uint8_t run_check(Call call) {
    if (check_answer == kCheckHandedToChrome) {
      for (int i = 0; i < callbacks_per_check; ++i) call();
    }
    return check_answer;
  }
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

// The window manager as full screen reaches it: what each window is, the requests made (granted unless the test
// says otherwise) and the windows whose caption the full-screen reason hides.
class RecordingFullscreen final : public FullscreenHost {
 public:
  std::expected<bool, std::string> window_is_fullscreen(std::uint64_t window) override {
    return fullscreen.contains(window);
  }
  bool set_window_fullscreen(std::uint64_t window, bool to) override {
    requests.emplace_back(window, to);
    if (!grants) return false;
    if (to) fullscreen.insert(window);
    else fullscreen.erase(window);
    return true;
  }
  void set_caption_hidden_reason(std::uint64_t window, std::uint8_t reason, bool set) override {
    if (reason != kCaptionFullscreenReason) return;
    if (set) hidden.insert(window);
    else hidden.erase(window);
  }
  bool grants = true;
  std::set<std::uint64_t> fullscreen;
  std::set<std::uint64_t> hidden;
  std::vector<std::pair<std::uint64_t, bool>> requests;
};

}  // namespace nomvel::desktop::recording_window_host
