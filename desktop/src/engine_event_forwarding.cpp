/*
 * Carries the engine's events to the shell actor, and a few notices between the desktop, its
 * windows and the engine port. The ingress cell holds a weak handle to the actor that is published
 * once, and `forward_engine_event` reads it for each event, so events that come before publication
 * are dropped.
 */
#include "nomvel/desktop/engine_event_forwarding.hpp"

#include <array>
#include <string>
#include <utility>

#include "nomvel/app/actor/timer.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop {

// The cell owns the published handle, so no thread may still be forwarding through it at this
// point.
EngineIngressCell::~EngineIngressCell() { delete handle_.load(std::memory_order_acquire); }

std::expected<void, std::string_view> EngineIngressCell::publish(app::WeakShellActorHandle handle) {
  auto owned = std::make_unique<app::WeakShellActorHandle>(std::move(handle));
  app::WeakShellActorHandle* expected = nullptr;
  // Succeeds only from null; a later publish gets the error and its own copy is freed by `owned`.
  if (!handle_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) {
    return std::unexpected(kIngressPublishedTwice);
  }
  // The cell owns the handle from here on; keeping it in `owned` too would free it twice.
  static_cast<void>(owned.release());
  return {};
}

void forward_engine_event(const EngineIngressCell& cell, app::EngineEvent event) {
  const app::WeakShellActorHandle* handle = cell.handle();
  if (handle == nullptr) return;
  if (event.kind() == app::EngineEventKind::PageWindowCommand) {
    // A page's command travels as the shell's own message: the page's item names the window it runs for.
    app::ShellMessage message(kShellDesktopOnlyEvent);
    const auto* report = event.as<engine::ViewReport>();
    // An event without a view report still goes out, with a zero identifier and empty text.
    message.set_bytes(kDesktopOnlyIdentifierAt, report != nullptr ? app::timer_key_of(report->view.value())
                                                                   : std::array<std::uint8_t, 16>{});
    message.attach(kDesktopOnlyTextAt, report != nullptr ? report->text : std::string());
    static_cast<void>(app::send_to_shell_actor_weak(*handle, std::move(message)));
    return;
  }
  static_cast<void>(app::send_to_shell_actor_weak(*handle, app::engine_event_message(std::move(event))));
}

bool notify_downloads_changed(ProjectionHost& host, core::ids::ProfileId profile) {
  return project_downloads_changed(host, kMainLabel, "nomvel:downloads-changed",
                                   ipc::desktop::DownloadsChanged{profile.to_string()});
}

void push_shortcut_policy(engine::EnginePort& port, engine::EngineRecord policy) {
  port.set_shortcut_policy(std::move(policy));
}

}  // namespace nomvel::desktop
