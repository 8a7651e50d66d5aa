// Permission, new-window, close and gesture handlers of content views.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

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

// A request held for the shell's answer. Dropping it denies the page, so no page waits on a request nobody holds.
struct WaitingPermission {
  ViewKey view;
  std::uint64_t serial = 0;
  std::shared_ptr<wv2::PermissionRequestedEventArgs> args;
  std::shared_ptr<wv2::Deferral> deferral;

  WaitingPermission(ViewKey v, std::uint64_t s, std::shared_ptr<wv2::PermissionRequestedEventArgs> a,
                    std::shared_ptr<wv2::Deferral> d)
      : view(v), serial(s), args(std::move(a)), deferral(std::move(d)) {}
  WaitingPermission(WaitingPermission&&) = default;
  WaitingPermission& operator=(WaitingPermission&&) = default;
  ~WaitingPermission() { answer(true); }
  void answer(bool deny) {
    if (!deferral) return;
    static_cast<void>(args->put_State(deny ? wv2::PermissionState::DENY : wv2::PermissionState::ALLOW));
    static_cast<void>(std::exchange(deferral, nullptr)->Complete());
  }
};

// UI thread only. Kept to the end of the process: nothing is answered while the layer is torn down.
std::vector<WaitingPermission>& waiting_permissions() {
  thread_local auto* waiting = new std::vector<WaitingPermission>();
  return *waiting;
}

// The prompt's request kind of an engine kind: 0 location, 1 camera, 2 microphone; none for a kind it never shows.
std::optional<std::uint8_t> prompt_request_kind(std::uint8_t kind) {
  switch (kind) {
    case kPermissionGeolocation: return 0;
    case kPermissionCamera: return 1;
    case kPermissionMicrophone: return 2;
    default: return std::nullopt;
  }
}

}  // namespace view_handlers

bool ask_page_permission(const ViewHandlerState& state, std::uint8_t kind, std::string_view uri,
                         std::shared_ptr<platform::webview2::PermissionRequestedEventArgs> args,
                         std::shared_ptr<platform::webview2::Deferral> deferral) {
  const auto request_kind = view_handlers::prompt_request_kind(kind);
  if (!request_kind || !args || !deferral || !state.target) return false;
  const auto url = url::parse(uri);
  if (!url) return false;
  auto origin = core::site_origin_of_url(*url);
  if (!origin) return false;
  auto& waiting = view_handlers::waiting_permissions();
  // A request whose view went before the shell answered is never answered; the oldest makes room, denied.
  if (waiting.size() >= kMaxWaitingPermissionRequests) {
    waiting.front().answer(true);
    waiting.erase(waiting.begin());
  }
  thread_local std::uint64_t last_serial = 0;
  const std::uint64_t serial = ++last_serial;
  waiting.emplace_back(state.view_key, serial, std::move(args), std::move(deferral));
  ProfileReport report;
  report.profile = core::ids::ProfileId(core::Ulid{state.profile.high, state.profile.low});
  report.item = core::ids::ItemId(core::Ulid{state.view_key.high, state.view_key.low});
  report.serial = serial;
  report.flags[0] = *request_kind;
  report.text = std::move(*origin);
  emit_view_event(*state.target, EngineEvent::of<EngineEventKind::PagePermissionRequest>(std::move(report)));
  return true;
}

bool resolve_page_permission_request(ViewKey view, std::uint64_t serial, bool deny) {
  auto& waiting = view_handlers::waiting_permissions();
  const auto found = std::ranges::find_if(waiting, [&](const view_handlers::WaitingPermission& held) {
    return held.view == view && held.serial == serial;
  });
  if (found == waiting.end()) return false;
  view_handlers::WaitingPermission taken = std::move(*found);
  waiting.erase(found);
  taken.answer(deny);
  return true;
}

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
