// Permission, new-window, close and gesture handlers of content views.

#include <array>
#include <utility>

#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace view_handlers {

namespace wv2 = platform::webview2;

// By engine kind; kinds 5, 8 and 11 are never produced and, like 13 and above, are denied.
constexpr std::array<PermissionDecision, 13> kDecisions = {
    PermissionDecision::Ask,  PermissionDecision::Ask,  PermissionDecision::Ask,  PermissionDecision::Ask,
    PermissionDecision::Ask,  PermissionDecision::Deny, PermissionDecision::Ask,  PermissionDecision::Ask,
    PermissionDecision::Deny, PermissionDecision::Ask,  PermissionDecision::Deny, PermissionDecision::Deny,
    PermissionDecision::Ask,
};

// A page whose committed document has a public web origin on the profile's popup allow-list may open windows
// without a gesture.
bool opener_allowed(const ViewHandlerState& state, NewWindowServices& services) {
  if (!state.cell) return false;
  const auto committed = committed_document_url(*state.cell);
  if (!committed) return false;
  const auto url = url::parse(committed->url);
  if (!url) return false;
  const auto origin = core::site_origin_of_url(*url);
  return origin && services.popup_allowed(state.profile, *origin);
}

// Counts the request in the current burst, or starts a new one; false when the burst is full.
bool count_in_burst(NewWindowBurst& burst, platform::Clock::time_point now) {
  if (now >= burst.burst_start && now - burst.burst_start < kNewWindowBurst) {
    if (burst.burst_count >= kNewWindowBurstLimit) return false;
    ++burst.burst_count;
    return true;
  }
  burst.burst_start = now;
  burst.burst_count = 1;
  return true;
}

}  // namespace view_handlers

std::uint8_t permission_kind_of(platform::webview2::PermissionKind kind) {
  using K = platform::webview2::PermissionKind;
  switch (kind) {
    case K::MICROPHONE: return kPermissionMicrophone;
    case K::CAMERA: return kPermissionCamera;
    case K::GEOLOCATION: return kPermissionGeolocation;
    case K::NOTIFICATIONS: return kPermissionNotifications;
    case K::CLIPBOARD_READ: return kPermissionClipboardRead;
    case K::MIDI_SYSTEM_EXCLUSIVE_MESSAGES: return kPermissionMidiSysex;
    case K::OTHER_SENSORS: return kPermissionOtherSensors;
    case K::LOCAL_FONTS: return kPermissionLocalFonts;
    case K::WINDOW_MANAGEMENT: return kPermissionWindowManagement;
    case K::MULTIPLE_AUTOMATIC_DOWNLOADS: return kPermissionAutomaticDownloads;
    case K::FILE_READ_WRITE: return kPermissionFileReadWrite;
    case K::AUTOPLAY: return kPermissionAutoplay;
    case K::UNKNOWN_PERMISSION: break;
  }
  return kPermissionOther;
}

PermissionDecision decide_permission(const ViewHandlerState& state, std::uint8_t kind) {
  if (!state.permissions) return PermissionDecision::Deny;
  if (kind >= view_handlers::kDecisions.size() || !is_view_window_in_foreground(state)) {
    return PermissionDecision::Deny;
  }
  return view_handlers::kDecisions[kind];
}

std::uint8_t handle_new_window_request(const ViewHandlerState& state, NewWindowBurst& burst,
                                       NewWindowServices& services, std::string_view target_url,
                                       platform::webview2::NewWindowRequestedEventArgs& request,
                                       platform::Clock::time_point now,
                                       std::shared_ptr<platform::webview2::Deferral> deferral) {
  // Answered however the request ends: the deferral the services did not take is completed last.
  struct Completion {
    std::shared_ptr<platform::webview2::Deferral>& held;
    ~Completion() {
      if (held) static_cast<void>(held->Complete());
    }
  } completion{deferral};
  const auto user_initiated = request.get_IsUserInitiated();
  // An unreadable mark counts as no gesture.
  // A request the page made without a gesture of its own still counts as the person's when it follows the link menu
  // they just used on the current document, while the view is in front (the menu's open-in-a-new-window item).
  const bool allowed = (user_initiated && *user_initiated) || consume_gesture_arming(state) ||
                       view_handlers::opener_allowed(state, services);
  if (allowed && services.route_to_outside_handler(target_url)) return kNewWindowHandled;
  const bool counted = view_handlers::count_in_burst(burst, now);
  const bool live = state.cell && view_liveness_epoch(*state.cell).has_value();
  if (allowed && counted && live && !host_closed() && !host_installing()) {
    const std::uint8_t outcome = services.open_window_for_request(state, target_url, request, deferral);
    if (outcome != kNewWindowHandled) return outcome;
  }
  if (!burst.last_blocked_notice || now < *burst.last_blocked_notice ||
      now - *burst.last_blocked_notice >= kBlockedNoticeInterval) {
    burst.last_blocked_notice = now;
    if (state.target) {
      auto report = view_report_for(state.view_key);
      report.address = std::string(target_url);
      emit_view_event(*state.target, EngineEvent::of<EngineEventKind::PopupBlocked>(std::move(report)));
    }
  }
  // Nothing opens for a blocked request.
  request.put_Handled(true);
  return kNewWindowHandled;
}

platform::Clock::time_point NewWindowServices::now() { return platform::real_clock().now(); }

void handle_window_close_request(const ViewHandlerState& state, NewWindowServices& services) {
  if (!state.target) return;
  bool close = state.opened_by_script;
  if (!close && state.cell) {
    if (const auto committed = committed_document_url(*state.cell)) {
      const auto url = url::parse(committed->url);
      close = url && core::extension_id_of_url(*url) && services.is_browser_or_extension_page(committed->url);
    }
  }
  if (!close) return;
  emit_view_event(*state.target, EngineEvent::of<EngineEventKind::ViewCloseRequested>(
                                     view_report_for(state.view_key)));
}

void forward_view_event(const ViewHandlerState& state, EngineEvent event) {
  if (state.target) emit_view_event(*state.target, std::move(event));
}

void notify_renderer_responsiveness(const ViewHandlerState& state, std::uint8_t responsive) {
  auto report = view_report_for(state.view_key);
  report.flags[0] = responsive;
  forward_view_event(state, EngineEvent::of<EngineEventKind::ResponsivenessChanged>(std::move(report)));
}

bool consume_gesture_arming(const ViewHandlerState& state) {
  if (!state.gestures) {
    *state.arming = ContextMenuArming{};
    return false;
  }
  const bool foreground = is_view_in_foreground(state);
  const ContextMenuArming taken = std::exchange(*state.arming, ContextMenuArming{});
  const auto epoch = state.cell ? view_liveness_epoch(*state.cell) : std::nullopt;
  if (!foreground || taken.state != kArmingArmed || epoch != taken.epoch) return false;
  *state.arming = ContextMenuArming{kArmingConsumed, taken.epoch};
  return true;
}

}  // namespace nomvel::engine
