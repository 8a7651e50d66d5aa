#include "nomvel/desktop/launcher_overlay.hpp"

#include <atomic>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <cmath>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

namespace {

// A new revision of the panel's state; at the counter's end the panel stays hidden with its error set rather than
// wrapping around to a revision the content has seen.
bool advance_revision(OverlayState::Fields& fields) {
  if (fields.revision == std::numeric_limits<std::uint64_t>::max()) {
    fields.panel.visible = false;
    fields.panel.error = true;
    return false;
  }
  fields.panel.revision = ipc::panel_counter_text(++fields.revision);
  fields.panel.error = false;
  return true;
}

}  // namespace

std::optional<std::string_view> panel_tool_command(ipc::ToolKind tool) {
  switch (tool) {
    case ipc::ToolKind::Notes:
      return "browser.notes";
    case ipc::ToolKind::Tasks:
      return "browser.tasks";
    case ipc::ToolKind::Ai:
      return "tool.ai";
    case ipc::ToolKind::History:
      return "browser.history";
    case ipc::ToolKind::Downloads:
      return "browser.downloads";
    case ipc::ToolKind::Bookmarks:
    case ipc::ToolKind::Time:
      break;
  }
  return std::nullopt;
}

LauncherOverlay::LauncherOverlay(std::shared_ptr<LauncherWindow> launcher, RunCommand run, PanelWindow window)
    : launcher_(std::move(launcher)), run_(std::move(run)), window_(std::move(window)) {}

void LauncherOverlay::present_panel() {
  if (launcher_ && launcher_->presented()) static_cast<void>(launcher_->present());
  if (window_.ready) window_.ready();
}

void LauncherOverlay::apply_panel_intent(const ipc::PanelIntent& intent) {
  // While the unsaved-changes guard asks its question the panel's intents wait on the person's answer (the guard put
  // the launcher away itself as it asked); a switcher the panel showed ends all the same.
  if (!launcher_) return;
  if (const auto* idle = std::get_if<ipc::panel_intent::Idle>(&intent)) {
    if (!launcher_->prompt_pending()) suspend_idle_panel(*idle);
    return;
  }
  launcher_->end_switcher();
  if (launcher_->prompt_pending()) return;
  std::visit(
      [this](const auto& chosen) {
        using Intent = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Intent, ipc::panel_intent::Idle>) {
          // Taken above.
        } else if constexpr (std::is_same_v<Intent, ipc::panel_intent::Search>) {
          if (!launcher_->presented()) static_cast<void>(launcher_->present());
        } else if constexpr (std::is_same_v<Intent, ipc::panel_intent::Dismiss>) {
          launcher_->dismiss();
        } else if constexpr (std::is_same_v<Intent, ipc::panel_intent::Open>) {
          // The window is the one served before the launcher goes away.
          const auto window = launcher_->panel_host_window();
          launcher_->dismiss();
          const auto command = panel_tool_command(chosen.tool);
          if (window && command && run_) run_(*window, *command);
        }
      },
      intent);
}

bool LauncherOverlay::suspending() const {
  std::lock_guard lock(suspension_->mutex);
  return suspension_->suspending;
}

// A pending run lives only while the launcher is presented, so a hidden launcher has none to wait for.
void LauncherOverlay::suspend_idle_panel(const ipc::panel_intent::Idle& idle) {
  if (!window_.suspend || launcher_->presented() || !ipc::panel_idle_applies(idle, launcher_->panel_state())) return;
  {
    std::lock_guard lock(suspension_->mutex);
    if (std::exchange(suspension_->suspending, true)) return;
  }
  // Told by the renderer's answer, or at once when it could not be asked; whichever comes first runs it.
  struct FollowUp {
    std::atomic<bool> ran{false};
    std::shared_ptr<Suspension> suspension;
    std::shared_ptr<LauncherWindow> launcher;
    std::function<void()> wake;
    void run() {
      if (ran.exchange(true)) return;
      {
        std::lock_guard lock(suspension->mutex);
        suspension->suspending = false;
      }
      if ((launcher->presented() || launcher->prompt_pending()) && wake) wake();
    }
  };
  auto follow = std::make_shared<FollowUp>();
  follow->suspension = suspension_;
  follow->launcher = launcher_;
  follow->wake = window_.wake;
  const bool asked = window_.suspend([follow, log = window_.log](std::optional<std::string> refused) {
    if (refused && log) log(std::string(kLauncherSuspendRefused) + *refused);
    follow->run();
  });
  if (!asked) follow->run();
}

std::optional<PanelSurface::WindowSize> LauncherOverlay::panel_window_size() const {
  return window_.size ? window_.size() : std::nullopt;
}

void LauncherOverlay::resize_panel_window(double height) {
  if (window_.resize) window_.resize(height);
}

void wake_panel_page(platform::host::HostWindow& panel) {
  if (panel.webview()) {
    if (const auto suspendable = panel.webview()->as_WebView_3(); suspendable && *suspendable != nullptr) {
      static_cast<void>((*suspendable)->Resume());
    }
  }
  if (panel.controller()) static_cast<void>(panel.controller()->put_IsVisible(true));
}

LauncherOverlay::PanelWindow host_panel_window(std::function<std::shared_ptr<platform::host::HostWindow>()> panel,
                                               std::function<bool(std::move_only_function<void()>)> post) {
  namespace wv = platform::webview2;
  return {[panel]() -> std::optional<PanelSurface::WindowSize> {
            const auto window = panel ? panel() : nullptr;
            const auto inner = window ? window->inner_size() : std::nullopt;
            if (!inner) return std::nullopt;
            return PanelSurface::WindowSize{static_cast<double>(inner->second), window->scale_factor()};
          },
          [panel](double height) {
            const auto window = panel ? panel() : nullptr;
            const auto inner = window ? window->inner_size() : std::nullopt;
            if (!inner || !std::isfinite(height) || height < 1) return;
            static_cast<void>(window->set_size(static_cast<std::int32_t>(inner->first),
                                               static_cast<std::int32_t>(std::lround(height))));
          },
          [panel, post](LauncherOverlay::PanelWindow::SuspendDone done) {
            if (!post) return false;
            auto held = std::make_shared<LauncherOverlay::PanelWindow::SuspendDone>(std::move(done));
            const auto tell = [held](std::optional<std::string> refused) {
              if (*held) std::exchange(*held, nullptr)(std::move(refused));
            };
            // The page's idle report is answered through its view, and a call on the view wakes a page being
            // suspended: the renderer is asked once that answer, queued before, has gone.
            return post([panel, tell] {
              const auto window = panel ? panel() : nullptr;
              const auto suspendable =
                  window && window->webview() && window->controller() ? window->webview()->as_WebView_3() : nullptr;
              if (!suspendable || *suspendable == nullptr) return tell("no view");
              // A renderer suspends only a page it is told nobody sees.
              static_cast<void>(window->controller()->put_IsVisible(false));
              const wv::Hr asked = (*suspendable)->TrySuspend([tell](wv::Hr result, bool suspended) {
                if (result.succeeded() && suspended) return tell(std::nullopt);
                std::string status = "0x" + core::fixed_hex_lower(result.value, 8);
                if (result.succeeded()) status += " (not suspended)";
                tell(std::move(status));
              });
              if (asked.failed()) tell("0x" + core::fixed_hex_lower(asked.value, 8));
            });
          },
          [panel] {
            if (const auto window = panel ? panel() : nullptr) wake_panel_page(*window);
          },
          [](std::string_view line) { base::write_log_line(line); }};
}

void follow_launcher_presentation(OverlayState& overlay, std::optional<std::uint64_t> window,
                                  std::uint64_t session) {
  overlay.locked([&](OverlayState::Fields& fields) {
    fields.panel_shown = false;
    if (!advance_revision(fields)) return;
    fields.panel.switcher.reset();
    fields.panel.visible = window.has_value();
    if (window) {
      fields.panel.window_id = std::to_string(*window);
      fields.panel.session_id = ipc::panel_counter_text(session);
    }
  });
}

void follow_panel_switcher(OverlayState& overlay, std::uint64_t window, const ipc::TabSwitcherState* state) {
  overlay.locked([&](OverlayState::Fields& fields) {
    // An end reported for a switcher the panel does not show changes nothing.
    if (state == nullptr && !fields.panel.switcher) return;
    // A switcher on the screen that changes stays shown; one that comes up is not shown until its showing.
    if (state == nullptr || !fields.panel.visible) fields.panel_shown = false;
    if (!advance_revision(fields)) return;
    if (state == nullptr) {
      fields.panel.switcher.reset();
      fields.panel.visible = false;
      return;
    }
    fields.panel.switcher = *state;
    fields.panel.visible = true;
    fields.panel.window_id = std::to_string(window);
  });
}

void note_panel_shown(OverlayState& overlay) {
  overlay.locked([](OverlayState::Fields& fields) { fields.panel_shown = fields.panel.visible; });
}

}  // namespace nomvel::desktop
