#include "nomvel/desktop/launcher_window.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "nomvel/json/json.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

namespace launcher_window_impl {

// The shell numbers its windows from 1; a scope naming anything else serves no window.
std::optional<std::uint64_t> served_window_number(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace launcher_window_impl

std::string launcher_presentation_detail(std::uint64_t generation, std::string_view window) {
  std::string detail;
  json::Writer writer(detail);
  writer.begin_object();
  writer.key("generation");
  writer.string(std::to_string(generation));
  writer.key("window");
  writer.string(window);
  writer.end_object();
  return detail;
}

LauncherWindow::LauncherWindow(std::shared_ptr<LauncherSession> session, ScopeSource scope, Surface surface)
    : session_(std::move(session)), scope_(std::move(scope)), surface_(std::move(surface)) {}

bool LauncherWindow::present() {
  const auto scope = scope_ ? scope_() : std::nullopt;
  const auto window = scope ? launcher_window_impl::served_window_number(scope->window_id) : std::nullopt;
  if (!window || !surface_.show) return false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    served_ = window;
    command_.reset();
    processed_.clear();
  }
  // A new generation: whatever an earlier presentation searched or ran no longer matches its contexts.
  session_->present({scope->window_id, generation, scope->profile_id, scope->space_id});
  if (surface_.show(launcher_presentation_detail(generation, scope->window_id))) {
    if (surface_.followed) surface_.followed(window, generation);
    return true;
  }
  dismiss();
  return false;
}

void LauncherWindow::dismiss() {
  {
    std::lock_guard lock(mutex_);
    if (!served_) return;
    served_.reset();
    command_.reset();
    processed_.clear();
  }
  session_->end_presentation();
  if (surface_.hide) surface_.hide();
  if (surface_.followed) surface_.followed(std::nullopt, 0);
}

bool LauncherWindow::toggle() {
  if (!presented()) return present();
  dismiss();
  return true;
}

bool LauncherWindow::presented() const {
  std::lock_guard lock(mutex_);
  return served_.has_value();
}

void LauncherWindow::await_command(std::string token) {
  {
    std::lock_guard lock(mutex_);
    if (!served_) return;
    // The shell may have processed the command before its admission came back to the launcher.
    if (std::ranges::find(processed_, token) == processed_.end()) {
      command_ = std::move(token);
      return;
    }
  }
  dismiss();
}

bool LauncherWindow::operation_processed(std::string_view token) {
  if (const auto pending = session_->pending_operation(); pending && pending->token == token) {
    session_->clear_pending_operation(token);
  } else {
    std::lock_guard lock(mutex_);
    if (command_ != token) {
      if (served_) {
        if (processed_.size() == kRememberedOutcomes) processed_.pop_front();
        processed_.emplace_back(token);
      }
      return false;
    }
  }
  dismiss();
  return true;
}

std::optional<std::uint64_t> LauncherWindow::panel_host_window() const {
  std::lock_guard lock(mutex_);
  return served_;
}

TabSwitcherPanel::TabSwitcherPanel(LauncherWindow::Surface surface) : surface_(std::move(surface)) {}

std::optional<TabSwitcherPanel::Step> TabSwitcherPanel::begin_step(std::uint64_t window) {
  std::lock_guard lock(mutex_);
  if (open_ && open_->window == window) return Step{open_->session, false};
  if (last_session_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  open_ = Open{window, ++last_session_};
  return Step{last_session_, true};
}

void TabSwitcherPanel::open_refused(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (open_ && open_->session == session) open_.reset();
}

std::optional<std::uint64_t> TabSwitcherPanel::window_of(std::uint64_t session) const {
  std::lock_guard lock(mutex_);
  return open_ && open_->session == session ? std::optional(open_->window) : std::nullopt;
}

void TabSwitcherPanel::follow(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherState* state) {
  if (state != nullptr) {
    {
      std::lock_guard lock(mutex_);
      open_ = Open{window, session};
    }
    if (surface_.show) static_cast<void>(surface_.show(json::write(*state)));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!open_ || open_->session != session) return;
    open_.reset();
  }
  if (surface_.hide) surface_.hide();
}

}  // namespace nomvel::desktop
