#pragma once
// A browser environment for the exit-proof tests: real child processes stand for its browser (and for the other
// processes it lists), and the test decides what its BrowserProcessExited event says and when it comes: delivered
// at once, delayed on the loop, naming another process, or never.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace exit_rig {

namespace wv = nomvel::platform::webview2;
using nomvel::platform::SleepingChild;

class ExitArgs final : public wv::BrowserProcessExitedEventArgs {
 public:
  ExitArgs(wv::Result<wv::BrowserProcessExitKind> kind, wv::Result<std::uint32_t> pid) : kind_(kind), pid_(pid) {}
  wv::Result<wv::BrowserProcessExitKind> get_BrowserProcessExitKind() override { return kind_; }
  wv::Result<std::uint32_t> get_BrowserProcessId() override { return pid_; }

 private:
  wv::Result<wv::BrowserProcessExitKind> kind_;
  wv::Result<std::uint32_t> pid_;
};

class TestEnvironment final : public wv::Environment, public wv::Environment5, public wv::Environment7,
                              public wv::Environment8 {
 public:
  // The browser is a child of its own unless one is shared (many environments, one stand-in).
  explicit TestEnvironment(nomvel::platform::UiLoop& loop,
                           std::shared_ptr<SleepingChild> child = std::make_shared<SleepingChild>())
      : browser(*child), loop_(loop), child_(std::move(child)) {}

  // What GetProcessInfos lists; by default the browser child alone.
  std::optional<std::vector<wv::ProcessInfo>> listed;
  wv::Hr process_infos_failure = wv::S_OK;
  bool offer_environment5 = true;
  // What the environment reports as its user-data folder (Environment7 is offered only with one) and its version.
  std::optional<wv::Result<std::string>> user_data_folder;
  wv::Result<std::string> browser_version = std::string("1.0");
  bool offer_environment8 = true;
  wv::Hr add_exit_failure = wv::S_OK;
  wv::Hr add_version_failure = wv::S_OK;
  wv::Hr remove_version_failure = wv::S_OK;
  // Runs inside add_NewBrowserVersionAvailable, after the handler was stored.
  std::function<void()> during_version_registration;
  // Runs inside add_BrowserProcessExited, after the handler was stored (a browser ending meanwhile).
  std::function<void()> during_exit_registration;

  SleepingChild& browser;
  std::uint32_t browser_pid() const { return browser.identity().pid; }

  // The event as the browser's end raises it: for the browser, with `kind`.
  void raise_exit(wv::BrowserProcessExitKind kind) { raise_exit_as(kind, browser_pid()); }
  void raise_exit_as(wv::Result<wv::BrowserProcessExitKind> kind, wv::Result<std::uint32_t> pid) {
    auto handlers = exit_handlers_;
    for (auto& [token, handler] : handlers) {
      ExitArgs args(kind, pid);
      handler(*this, args);
    }
  }
  // The browser ends and its event comes `delay` later on the loop (ends now, event later).
  void end_browser_and_raise_after(std::chrono::milliseconds delay, wv::BrowserProcessExitKind kind) {
    browser.exit_now();
    loop_.start_timer(delay, [this, kind] { raise_exit(kind); });
  }
  void announce_version() {
    auto handlers = version_handlers_;
    for (auto& [token, handler] : handlers) {
      struct Empty final : wv::EmptyEventArgs {} args;
      handler(*this, args);
    }
  }
  std::size_t exit_handlers() const { return exit_handlers_.size(); }
  std::size_t version_handlers() const { return version_handlers_.size(); }

  // Environment.
  wv::Hr CreateCoreWebView2Controller(wv::HWND, wv::CreateControllerCompleted) override { return wv::E_NOTIMPL; }
  wv::Result<wv::WebResourceResponse> CreateWebResourceResponse(std::optional<std::string>, int, std::string,
                                                                std::string) override {
    return std::unexpected(wv::E_NOTIMPL);
  }
  wv::Result<wv::WebResourceRequest> CreateWebResourceRequest(std::string, std::string, std::optional<std::string>,
                                                              std::string) override {
    return std::unexpected(wv::E_NOTIMPL);
  }
  wv::Result<std::string> get_BrowserVersionString() override { return browser_version; }
  wv::Result<wv::EventToken> add_NewBrowserVersionAvailable(
      wv::EventHandler<wv::Environment, wv::EmptyEventArgs> handler) override {
    if (add_version_failure.failed()) return std::unexpected(add_version_failure);
    version_handlers_.emplace(++next_token_, std::move(handler));
    const wv::EventToken token{next_token_};
    if (during_version_registration) std::exchange(during_version_registration, nullptr)();
    return token;
  }
  wv::Hr remove_NewBrowserVersionAvailable(wv::EventToken token) override {
    if (remove_version_failure.failed()) return remove_version_failure;
    return version_handlers_.erase(token.value) ? wv::S_OK : wv::E_INVALIDARG;
  }
  wv::Result<wv::Environment5*> as_Environment5() override {
    if (!offer_environment5) return std::unexpected(wv::E_NOINTERFACE);
    return static_cast<wv::Environment5*>(this);
  }
  wv::Result<wv::Environment7*> as_Environment7() override {
    if (!user_data_folder) return std::unexpected(wv::E_NOINTERFACE);
    return static_cast<wv::Environment7*>(this);
  }
  wv::Result<wv::Environment8*> as_Environment8() override {
    if (!offer_environment8) return std::unexpected(wv::E_NOINTERFACE);
    return static_cast<wv::Environment8*>(this);
  }
  wv::Result<wv::Environment10*> as_Environment10() override { return std::unexpected(wv::E_NOINTERFACE); }
  wv::Result<wv::EnvironmentFind*> as_EnvironmentFind() override { return std::unexpected(wv::E_NOINTERFACE); }
  wv::Result<wv::Environment13*> as_Environment13() override { return std::unexpected(wv::E_NOINTERFACE); }
  nomvel::platform::UiLoop& loop() override { return loop_; }

  // Environment5.
  wv::Result<wv::EventToken> add_BrowserProcessExited(
      wv::EventHandler<wv::Environment, wv::BrowserProcessExitedEventArgs> handler) override {
    if (add_exit_failure.failed()) return std::unexpected(add_exit_failure);
    exit_handlers_.emplace(++next_token_, std::move(handler));
    if (during_exit_registration) during_exit_registration();
    return wv::EventToken{next_token_};
  }
  wv::Hr remove_BrowserProcessExited(wv::EventToken token) override {
    return exit_handlers_.erase(token.value) ? wv::S_OK : wv::E_INVALIDARG;
  }

  // Environment7.
  wv::Result<std::string> get_UserDataFolder() override { return user_data_folder.value_or(std::string()); }

  // Environment8.
  wv::Result<std::vector<wv::ProcessInfo>> GetProcessInfos() override {
    if (process_infos_failure.failed()) return std::unexpected(process_infos_failure);
    if (listed) return *listed;
    return std::vector<wv::ProcessInfo>{
        {wv::ProcessKind::BROWSER, static_cast<std::int32_t>(browser_pid())}};
  }

 private:
  nomvel::platform::UiLoop& loop_;
  std::shared_ptr<SleepingChild> child_;
  std::int64_t next_token_ = 0;
  std::map<std::int64_t, wv::EventHandler<wv::Environment, wv::BrowserProcessExitedEventArgs>> exit_handlers_;
  std::map<std::int64_t, wv::EventHandler<wv::Environment, wv::EmptyEventArgs>> version_handlers_;
};

// A manual loop on a manual clock, as the UI thread of the tests.
struct LoopRig {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  std::shared_ptr<TestEnvironment> environment() { return std::make_shared<TestEnvironment>(loop); }
  std::shared_ptr<TestEnvironment> environment(std::shared_ptr<SleepingChild> child) {
    return std::make_shared<TestEnvironment>(loop, std::move(child));
  }
};

}  // namespace exit_rig
