// The content view's download-starting handler: admission, the initiator, the per-site rule and the record handed
// to the download manager.

#include "nomvel/engine/download_intake.hpp"

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::engine {
namespace {

namespace wv2 = platform::webview2;
namespace w32 = platform::win32;

// A text the web engine hands over is taken only within both of its bounds: UTF-16 units and UTF-8 bytes.
bool within_units_and_bytes(std::string_view text, std::size_t limit) {
  const auto units = core::utf8::count_utf16_units(text);
  return units && *units <= limit && text.size() <= limit;
}

bool has_scheme(std::string_view uri, std::string_view scheme_and_colon) {
  return uri.size() >= scheme_and_colon.size() &&
         core::utf8::ascii_iequals(uri.substr(0, scheme_and_colon.size()), scheme_and_colon);
}

std::optional<std::string> origin_of_text(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  auto origin = core::site_origin_of_url(*parsed);
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

// The web address the bytes come from: the URI itself, or the URL inside a "blob:" URI.
std::string_view fetched_address(std::string_view uri) {
  return has_scheme(uri, "blob:") ? uri.substr(5) : uri;
}

std::optional<std::string> committed_site(ViewCell& cell) {
  const auto committed = committed_document_url(cell);
  if (!committed) return std::nullopt;
  return origin_of_text(committed->url);
}

DownloadInitiator choose_initiator(const DownloadIntakeContext& context, const std::optional<FreshViewRecord>& fresh) {
  const NavigationMark mark =
      context.navigation_mark ? context.navigation_mark->consume() : NavigationMark{};
  const auto live = context.cell ? view_liveness_epoch(*context.cell) : std::nullopt;
  if (mark.state == 1 && live && *live == mark.epoch)
    return DownloadInitiator{context.view(), committed_site(*context.cell), 2};
  if (fresh && context.opener.kind != 2) return context.opener;
  return DownloadInitiator{context.view(), context.cell ? committed_site(*context.cell) : std::nullopt, 0};
}

bool download_admitted(DownloadIntakeHost& host, const DownloadIntakeContext& context) {
  if (host.profile_refuses_downloads(context.profile)) return false;
  const DownloadTableCounts counts = host.download_counts();
  if (counts.active >= kMaxActiveDownloads || counts.side_entries >= kMaxDownloadSideEntries) return false;
  return !is_private_view(context.view_class, context.class_flag) || counts.private_downloads <= kMaxPrivateDownloads;
}

// The window system the views are placed in: the stage's binding or, without one, the one the web-view layer builds
// them in.
template <class Body>
auto with_view_windows(Body body) {
  std::optional<StageWindows> layer_windows;
  StageWindows* windows = bound_stage_windows();
  if (windows == nullptr && webview_host::host_windows() != nullptr) {
    windows = &layer_windows.emplace(*webview_host::host_windows());
  }
  return body(windows);
}

// The view must sit in a visible top-level window of ours: its parent is that window or one of its children. The
// top-level window, when it does.
std::optional<w32::HWND> visible_window_of(wv2::Controller& controller) {
  return with_view_windows([&](StageWindows* windows) -> std::optional<w32::HWND> {
    const auto parent = controller.get_ParentWindow();
    if (!windows || !parent || *parent == w32::kNoWindow) return std::nullopt;
    const w32::HWND root = windows->GetAncestor(*parent, w32::GA_ROOT);
    if (root == w32::kNoWindow || windows->IsWindowVisible(root) == 0) return std::nullopt;
    if (*parent != root && windows->IsChild(root, *parent) == 0) return std::nullopt;
    return root;
  });
}

std::string proposed_name(const wv2::Result<std::string>& path) {
  if (!path || !within_units_and_bytes(*path, kMaxDownloadResultPathUnits)) return std::string(kDefaultDownloadName);
  const std::size_t slash = path->rfind('/');
  std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  return name.empty() ? std::string(kDefaultDownloadName) : name;
}

}  // namespace

bool download_window_shown(w32::HWND window) {
  return with_view_windows([&](StageWindows* windows) {
    return windows != nullptr && window != w32::kNoWindow && windows->IsWindowVisible(window) != 0;
  });
}

bool download_window_in_front(w32::HWND window) {
  return with_view_windows([&](StageWindows* windows) {
    if (windows == nullptr || window == w32::kNoWindow || windows->IsWindowVisible(window) == 0) return false;
    const w32::HWND front = windows->GetForegroundWindow();
    return front != w32::kNoWindow && (front == window || windows->GetAncestor(front, w32::GA_ROOT) == window);
  });
}

void FreshViewMarker::arm(platform::Clock::time_point deadline) {
  const std::lock_guard lock(mutex_);
  deadline_ = deadline;
}

std::optional<platform::Clock::time_point> FreshViewMarker::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(deadline_, std::nullopt);
}

void NavigationMarkCell::set(std::uint64_t epoch) {
  const std::lock_guard lock(mutex_);
  mark_ = NavigationMark{1, epoch};
}

NavigationMark NavigationMarkCell::consume() {
  const std::lock_guard lock(mutex_);
  const NavigationMark taken = mark_;
  mark_.state = 2;
  return taken;
}

std::optional<std::string> download_origin_text(std::string_view uri, wv2::Controller& controller) {
  if (has_scheme(uri, "data:")) {
    const auto view = controller.get_CoreWebView2();
    if (!view || !*view) return std::nullopt;
    const auto page = (*view)->get_Source();
    if (!page) return std::nullopt;
    return origin_of_text(*page);
  }
  return origin_of_text(fetched_address(uri));
}

namespace {

// True once the download is the manager's, or its deferral was taken: a deferral dropped unfinished refuses it.
// False for a refusal before that, which the caller turns into a cancellation.
bool intake_takes_download(const DownloadIntakeContext& context, wv2::Controller& controller,
                           wv2::DownloadStartingEventArgs& args) {
  const auto host = context.host.lock();
  if (!host) return false;
  platform::Clock& clock = host->clock();

  std::optional<FreshViewRecord> fresh;
  if (context.fresh_view) {
    const auto deadline = context.fresh_view->take();
    if (deadline && clock.now() <= *deadline) fresh = FreshViewRecord{context.view()};
  }
  const DownloadInitiator initiator = choose_initiator(context, fresh);

  if (!download_admitted(*host, context)) return false;
  if (context.event_target.expired()) return false;
  if (!fresh && !(context.download_gate && context.download_gate->load())) return false;

  host->arm_downloads_tick();
  if (!host->has_decision_owner() || !context.cell || !view_liveness_epoch(*context.cell)) return false;
  const auto window = visible_window_of(controller);
  if (!window) return false;

  const auto operation = args.get_DownloadOperation();
  if (!operation || !*operation) return false;
  const auto uri = (*operation)->get_Uri();
  // A NUL would end the address for whoever reads the record as text: such an address is nobody's to record.
  if (!uri || !within_units_and_bytes(*uri, kMaxDownloadUriUnits) || uri->find('\0') != std::string::npos) {
    return false;
  }
  const bool data_uri = has_scheme(*uri, "data:");
  const auto origin = download_origin_text(*uri, controller);
  if (!origin) return false;

  std::optional<PendingSiteConfirmation> confirmation;
  if (initiator.kind != 2) {
    switch (host->download_site_rule(context.profile, initiator, *origin)) {
      case DownloadSiteDecision::Allowed: break;
      case DownloadSiteDecision::Refused: return false;
      case DownloadSiteDecision::Confirm: confirmation = PendingSiteConfirmation{initiator.site.value_or(*origin)};
    }
  }

  bool unencrypted = false;
  if (!data_uri) {
    const auto fetched = url::parse(fetched_address(*uri));
    unencrypted = fetched && fetched->scheme() == "http";
  }
  const auto view = controller.get_CoreWebView2();
  if (!view || !*view) return false;
  const auto browser_process = (*view)->get_BrowserProcessId();
  if (!browser_process) return false;
  const auto browser = core::capture_download_writer(*browser_process);
  if (!browser) return false;

  // A controller whose visibility cannot be read counts as hidden: its question is not put in front of anyone.
  const auto visible = controller.get_IsVisible();
  const bool presented = visible && *visible;

  auto deferral = args.GetDeferral();
  if (!deferral || !*deferral) return false;
  const auto id = core::ids::DownloadId::generate();
  const auto state_token = (*operation)->add_StateChanged(
      [weak = std::weak_ptr(host), id](wv2::DownloadOperation&, wv2::EmptyEventArgs&) {
        if (const auto owner = weak.lock()) owner->download_state_changed(id);
        return wv2::S_OK;
      });
  // From here a failed call gives back what was taken: the handler and the deferral (dropped, the download is
  // refused) and the operation; the table is not touched.
  if (!state_token) return true;
  const auto result_path = args.get_ResultFilePath();
  if (!result_path) {
    (void)(*operation)->remove_StateChanged(*state_token);
    return true;
  }
  const auto total = (*operation)->get_TotalBytesToReceive();

  IntakeDownload download{
      .id = id,
      .profile = context.profile,
      .view = context.view(),
      .initiator = initiator,
      .uri = data_uri ? std::string("data:") : *uri,
      .origin = *origin,
      .proposed_name = proposed_name(result_path),
      .total = total && *total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*total)) : std::nullopt,
      .started_at = platform::now_unix_seconds(clock),
      .data_uri = data_uri,
      .unencrypted = unencrypted,
      .browser = *browser,
      .operation = *operation,
      .state_token = *state_token,
      .deferral = std::move(*deferral),
      .args = args.shared_from_this(),
      .fresh_view = fresh,
      .confirmation = std::move(confirmation),
      .deadline = clock.now() + kDownloadDecisionWindow,
      .event_target = context.event_target,
      .window = *window,
      .controller = DownloadControllerIdentity{context.controller, *view},
      .no_sharing = context.no_sharing,
      .presented = presented,
  };
  host->insert_download(std::move(download));

  host->download_in_recovery(context.view_class, context.class_flag, context.profile);
  if (const auto preferences = host->download_preferences(context.profile)) {
    host->start_download(id, *preferences);
  } else if (is_private_view(context.view_class, context.class_flag)) {
    host->start_download(id, core::DownloadPreferences{});
  } else if (!host->ask_owner_for_preferences(id)) {
    host->queue_download_cancellation(id);
  }

  host->arm_downloads_tick();
  if (!host->has_decision_owner()) host->cancel_platform_download(id, kCancelOwnerLost);
  return true;
}

}  // namespace

bool download_controller_unchanged(const DownloadControllerIdentity& identity) {
  const auto controller = identity.controller.lock();
  if (!controller) return false;
  const auto view = controller->get_CoreWebView2();
  if (!view || !*view) return false;
  return !view->owner_before(identity.web_view) && !identity.web_view.owner_before(*view);
}

void handle_download_starting(const DownloadIntakeContext& context, wv2::Controller& controller,
                              wv2::DownloadStartingEventArgs& args) {
  // A download left as it came would be saved by the browser itself, past the site's block, the table's bounds and
  // the rule that the record is stored first: every refusal cancels it.
  if (!intake_takes_download(context, controller, args)) (void)args.put_Cancel(true);
}

}  // namespace nomvel::engine
