#pragma once
// The desktop's engine event sink: every event the page engine reports on the main thread becomes a message in the
// shell's mailbox, posted through a weak shell handle so that a shell not yet started, or gone, costs nothing. The
// sink never blocks and never retries: an event the shell cannot take is lost.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::engine {
class EnginePort;
class EngineRecord;
}  // namespace nomvel::engine

namespace nomvel::desktop {

class ProjectionHost;

inline constexpr std::string_view kIngressPublishedTwice = "native engine callback ingress is already published";

// The shell message that carries the engine's page command (kind 70): the page's item in bytes 16-31 and the
// command id owned at byte 8, as the shell reads a command for an item's window.
inline constexpr std::uint8_t kShellDesktopOnlyEvent = 6;
inline constexpr std::size_t kDesktopOnlyIdentifierAt = 16;
inline constexpr std::size_t kDesktopOnlyTextAt = 8;

// Set once with the weak shell handle after the application core started; empty until then. Reading it takes no
// lock.
class EngineIngressCell {
 public:
  EngineIngressCell() = default;
  EngineIngressCell(const EngineIngressCell&) = delete;
  EngineIngressCell& operator=(const EngineIngressCell&) = delete;
  ~EngineIngressCell();

  // Refused (with kIngressPublishedTwice) once a handle is held.
  std::expected<void, std::string_view> publish(app::WeakShellActorHandle handle);
  // The published handle, or null.
  const app::WeakShellActorHandle* handle() const { return handle_.load(std::memory_order_acquire); }

 private:
  std::atomic<app::WeakShellActorHandle*> handle_{nullptr};
};

// The sink's body: drops the event while the cell is empty; kind 70 goes to the shell as message kind 6 with the
// event's text and identifier, every other kind as message kind 165 holding the whole event.
void forward_engine_event(const EngineIngressCell& cell, app::EngineEvent event);

// The front-end learns that a profile's downloads changed: "nomvel:downloads-changed" to "main", whichever window
// started the download.
bool notify_downloads_changed(ProjectionHost& host, core::ids::ProfileId profile);

// The shortcut-policy state's callback: the recomputed policy goes to the engine port, which posts it to the engine
// host on the main thread; a refusal there is the port's to report.
void push_shortcut_policy(engine::EnginePort& port, engine::EngineRecord policy);

}  // namespace nomvel::desktop
