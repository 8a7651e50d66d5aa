#pragma once
// Tells when the browser's program file is replaced (a package update writes the new file beside the old one and
// renames it over it, or rewrites it in place): the stand-in for the runtime's update notice. The folder holding
// the file is watched through inotify and read on the loop every kVersionWatchInterval; all changes of one read are
// one notice.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform::webview2::chromium {

// An update is rare and its notice not urgent, while each look wakes the loop of every browser's layer.
inline constexpr std::chrono::milliseconds kVersionWatchInterval{10'000};

class BrowserVersionWatch : public std::enable_shared_from_this<BrowserVersionWatch> {
 public:
  // Nothing when the file's folder cannot be watched.
  static std::shared_ptr<BrowserVersionWatch> start(UiLoop& loop, const std::string& program,
                                                    std::function<void()> replaced);
  void stop() { stopped_ = true; }

  BrowserVersionWatch(UiLoop& loop, File inotify, std::string name, std::function<void()> replaced)
      : loop_(loop), inotify_(std::move(inotify)), name_(std::move(name)), replaced_(std::move(replaced)) {}

 private:
  void schedule();
  void read();

  UiLoop& loop_;
  File inotify_;
  std::string name_;  // the file's name in its folder
  std::function<void()> replaced_;
  bool stopped_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
