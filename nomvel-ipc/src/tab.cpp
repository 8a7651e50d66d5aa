/*
 * Fixes the JSON form of tab state, from failures and page requests to icons and closed tabs, and
 * builds the few views that have a rule of their own. Each NOMVEL_JSON_TYPE body builds its
 * declaration once, in a function-local static, and hands the same one back on later calls.
 * TabView is the widest record and brings together the page's address, its failure, its requests,
 * its icon and its media state. tab_failure and favicon_entry keep their views consistent at the
 * moment they are made, since the declarations themselves only name fields.
 */
#include "nomvel/ipc/tab.hpp"

#include "module_paths.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

using json::default_when_missing;
using json::required;

// The static is filled on the first call, and the language makes concurrent first calls wait for
// it. rename_all puts the listed names into snake case, so ExtensionOwned crosses as
// extension_owned. Changing a string here therefore changes the text the other side has to match.
NOMVEL_JSON_TYPE(TabContentView) {
  using E = TabContentView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "TabContentView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Web, "Web")
                                .value(E::Settings, "Settings")
                                .value(E::Extensions, "Extensions")
                                .value(E::ExtensionOwned, "ExtensionOwned")
                                .value(E::Source, "Source")
                                .build();
  return decl;
}

namespace tab_availability {
// Internal tagging puts the variant's name under a state key beside the variant's own fields.
// Sleeping crosses with state sleeping and nothing else, WaitingForCapacity with state
// waiting_for_capacity and a url next to it. A variant must not get a field called state, as the
// two keys would collide.
NOMVEL_JSON_TYPE(TabAvailability) {
  static const auto& decl =
      json::tagged_union<TabAvailability>(modules::kLib, "TabAvailability", {}, json::Tagging::internal("state"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Sleeping>("Sleeping")
          .variant<WaitingForCapacity>(
              "WaitingForCapacity", {},
              json::fields<WaitingForCapacity>().field("url", &WaitingForCapacity::url, required))
          .variant<BlockedByCapacity>("BlockedByCapacity", {},
                                      json::fields<BlockedByCapacity>().field("url", &BlockedByCapacity::url, required))
          .build();
  return decl;
}
}  // namespace tab_availability

// Two of these reasons let a further detail through in tab_failure: Insecure a certificate
// problem, and Blocked a block reason. A new reason that needs such a detail has to be added there
// as well as here.
NOMVEL_JSON_TYPE(TabFailureReason) {
  using E = TabFailureReason;
  static const auto& decl = json::enumeration<E>(modules::kLib, "TabFailureReason")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Offline, "Offline")
                                .value(E::HostNotFound, "HostNotFound")
                                .value(E::Unreachable, "Unreachable")
                                .value(E::TimedOut, "TimedOut")
                                .value(E::Insecure, "Insecure")
                                .value(E::Crashed, "Crashed")
                                .value(E::RestartRequired, "RestartRequired")
                                .value(E::Blocked, "Blocked")
                                .value(E::Other, "Other")
                                .build();
  return decl;
}

// Revoked is the one value with an effect beyond its name: tab_failure never lets the user
// continue past it. The others leave can_continue as the caller gave it.
NOMVEL_JSON_TYPE(TabCertificateProblem) {
  using E = TabCertificateProblem;
  static const auto& decl = json::enumeration<E>(modules::kLib, "TabCertificateProblem")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Expired, "Expired")
                                .value(E::Untrusted, "Untrusted")
                                .value(E::NameMismatch, "NameMismatch")
                                .value(E::Revoked, "Revoked")
                                .value(E::Other, "Other")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TabBlockReason) {
  using E = TabBlockReason;
  static const auto& decl = json::enumeration<E>(modules::kLib, "TabBlockReason")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Badware, "Badware")
                                .value(E::FilterLists, "FilterLists")
                                .build();
  return decl;
}

// Only url and reason are required. The other five fields are marked default_when_missing, so an
// object that holds just those two keys can still be read.
NOMVEL_JSON_TYPE(TabFailure) {
  using T = TabFailure;
  static const auto& decl = json::record<T>(modules::kLib, "TabFailure")
                                .field("url", &T::url, required)
                                .field("reason", &T::reason, required)
                                .field("certificate", &T::certificate, default_when_missing)
                                .field("can_continue", &T::can_continue, default_when_missing)
                                .field("on_own_network", &T::on_own_network, default_when_missing)
                                .field("blocked", &T::blocked, default_when_missing)
                                .field("covers_page", &T::covers_page, default_when_missing)
                                .build();
  return decl;
}

// Builds a failure whose details agree with its reason. A detail that does not belong to the
// reason is dropped without an error, so a caller may pass whatever it knows: with reason Offline
// and certificate Expired the certificate stays unset, with reason Insecure it is kept. The
// remaining arguments, can_continue apart, are taken over as given.
TabFailure tab_failure(std::string url, TabFailureReason reason, std::optional<TabCertificateProblem> certificate,
                       std::optional<TabBlockReason> blocked, bool can_continue, bool on_own_network,
                       bool covers_page) {
  TabFailure f;
  f.url = std::move(url);
  f.reason = reason;
  if (reason == TabFailureReason::Insecure) f.certificate = certificate;
  if (reason == TabFailureReason::Blocked) f.blocked = blocked;
  // This reads f.certificate and not the argument, so the Insecure step has to run before it. An
  // unset optional compares unequal to Revoked, and can_continue then passes unchanged. With
  // can_continue true and certificate Revoked, reason Insecure gives false, while reason Offline
  // gives true because the certificate was dropped.
  f.can_continue = can_continue && f.certificate != TabCertificateProblem::Revoked;
  f.on_own_network = on_own_network;
  f.covers_page = covers_page;
  return f;
}

NOMVEL_JSON_TYPE(TabAudioView) {
  using T = TabAudioView;
  static const auto& decl = json::record<T>(modules::kLib, "TabAudioView")
                                .field("muted", &T::muted, required)
                                .field("can_mute", &T::can_mute, required)
                                .build();
  return decl;
}

// None is an ordinary value here and crosses as none, which is not the same as a missing key.
NOMVEL_JSON_TYPE(CaptureDeviceStateView) {
  using E = CaptureDeviceStateView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "CaptureDeviceStateView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::None, "None")
                                .value(E::Active, "Active")
                                .value(E::Muted, "Muted")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(MediaCaptureView) {
  using T = MediaCaptureView;
  static const auto& decl = json::record<T>(modules::kLib, "MediaCaptureView")
                                .field("navigation_id", &T::navigation_id, required)
                                .field("camera", &T::camera, required)
                                .field("microphone", &T::microphone, required)
                                .build();
  return decl;
}

namespace page_request_view {
// The kind key says which request is meant and so which other keys to expect: popup brings host
// and site, external_app brings site, scheme and app, unresponsive brings nothing more. Every
// listed field is required, so a missing key is an error and not an answer. SavePassword has no
// key for the password itself, only offer and site.
NOMVEL_JSON_TYPE(PageRequestView) {
  static const auto& decl =
      json::tagged_union<PageRequestView>(modules::kLib, "PageRequestView", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<ExternalApp>("ExternalApp", {},
                                json::fields<ExternalApp>()
                                    .field("site", &ExternalApp::site, required)
                                    .field("scheme", &ExternalApp::scheme, required)
                                    .field("app", &ExternalApp::app, required))
          .variant<Popup>(
              "Popup", {},
              json::fields<Popup>().field("host", &Popup::host, required).field("site", &Popup::site, required))
          .variant<HttpAuth>("HttpAuth", {},
                             json::fields<HttpAuth>()
                                 .field("request", &HttpAuth::request, required)
                                 .field("host", &HttpAuth::host, required)
                                 .field("insecure", &HttpAuth::insecure, required)
                                 .field("proxy", &HttpAuth::proxy, required)
                                 .field("retry", &HttpAuth::retry, required))
          .variant<Download>("Download", {},
                             json::fields<Download>()
                                 .field("request", &Download::request, required)
                                 .field("site", &Download::site, required)
                                 .field("filename", &Download::filename, required)
                                 .field("allowed", &Download::allowed, required)
                                 .field("unclicked", &Download::unclicked, required))
          .variant<InsecureAutofill>("InsecureAutofill", {},
                                     json::fields<InsecureAutofill>().field("host", &InsecureAutofill::host, required))
          .variant<SavePassword>("SavePassword", {},
                                 json::fields<SavePassword>()
                                     .field("offer", &SavePassword::offer, required)
                                     .field("site", &SavePassword::site, required))
          .unit<Unresponsive>("Unresponsive")
          .build();
  return decl;
}
}  // namespace page_request_view

// One set of answers serves all kinds of page request. Nothing in this declaration ties an answer
// to a kind, so the code that receives it has to know which request it belongs to.
NOMVEL_JSON_TYPE(PageRequestAnswer) {
  using E = PageRequestAnswer;
  static const auto& decl = json::enumeration<E>(modules::kLib, "PageRequestAnswer")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Allow, "Allow")
                                .value(E::AlwaysAllow, "AlwaysAllow")
                                .value(E::Dismiss, "Dismiss")
                                .build();
  return decl;
}

// Names an icon without its pixels. FaviconEntry has the same origin and revision keys beside its
// raster, so a reference can be matched to an entry by comparing both.
NOMVEL_JSON_TYPE(IconRef) {
  using T = IconRef;
  static const auto& decl = json::record<T>(modules::kLib, "IconRef")
                                .field("origin", &T::origin, required)
                                .field("revision", &T::revision, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(FaviconEntry) {
  using T = FaviconEntry;
  static const auto& decl = json::record<T>(modules::kLib, "FaviconEntry")
                                .field("origin", &T::origin, required)
                                .field("revision", &T::revision, required)
                                .field("rgba", &T::rgba, required)
                                .build();
  return decl;
}

// Makes an entry only from pixels that decode. The decoded bytes are used for the check alone, and
// the entry keeps the base64 text as it came. A 32 by 32 raster with four bytes a pixel is 4096
// bytes, which is 5464 base64 characters with padding. On failure no entry is made, and the caller
// gets the one error value.
std::expected<FaviconEntry, InvalidIconRaster> favicon_entry(std::string origin, std::string revision,
                                                             std::string rgba) {
  if (!core::decode_icon_pixels_base64(rgba)) return std::unexpected(InvalidIconRaster::NotCanonical32By32Rgba);
  // All three values are strings, so swapping two of them would still compile. The order has to
  // follow the order in which FaviconEntry takes them.
  return FaviconEntry{std::move(origin), std::move(revision), std::move(rgba)};
}

NOMVEL_JSON_TYPE(IconSurface) {
  using E = IconSurface;
  static const auto& decl = json::enumeration<E>(modules::kLib, "IconSurface")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Chrome, "Chrome")
                                .value(E::Panel, "Panel")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(FaviconsView) {
  using T = FaviconsView;
  static const auto& decl = json::record<T>(modules::kLib, "FaviconsView")
                                .field("surface", &T::surface, required)
                                .field("profile_id", &T::profile_id, required)
                                .field("entries", &T::entries, required)
                                .build();
  return decl;
}

// Panel alone has a label. Chrome gives nullopt, and so would a surface added later without a
// branch of its own, so a caller has to handle the empty result.
std::optional<std::string_view> favicons_view_label(IconSurface surface) {
  if (surface == IconSurface::Panel) return events::kPanelLabel;
  return std::nullopt;
}

// The query travels with the counts, which lets a receiver tell a late result for an earlier
// search from the one it is waiting for.
NOMVEL_JSON_TYPE(FindResultView) {
  using T = FindResultView;
  static const auto& decl = json::record<T>(modules::kLib, "FindResultView")
                                .field("query", &T::query, required)
                                .field("matches", &T::matches, required)
                                .field("active", &T::active, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ClosedTabView) {
  using T = ClosedTabView;
  static const auto& decl = json::record<T>(modules::kLib, "ClosedTabView")
                                .field("id", &T::id, required)
                                .field("url", &T::url, required)
                                .field("title", &T::title, required)
                                .field("icon", &T::icon, required)
                                .build();
  return decl;
}

// A new view starts at the marker kNoProjectionRevision, so one that was never given a revision
// can be recognised, as long as real revisions do not use that value.
TabView::TabView() : projection_revision(kNoProjectionRevision) {}
TabView::~TabView() = default;
TabView::TabView(const TabView&) = default;
// The noexcept matters to containers: std::vector moves its elements on growth only when the move
// cannot throw, and otherwise copies each view with its strings.
TabView::TabView(TabView&&) noexcept = default;
TabView& TabView::operator=(const TabView&) = default;
TabView& TabView::operator=(TabView&&) noexcept = default;
// Compares member by member, projection_revision included, so two views of the same page with
// different revisions are unequal. A member added to TabView joins this comparison by itself, but
// it crosses as JSON only once it has a field line in the declaration below.
bool operator==(const TabView&, const TabView&) = default;

// Eight fields are required: id, projection_revision, title, url, loading, can_go_back,
// can_go_forward and icon. The other nine may be missing when a view is read. A new field marked
// required makes objects written without it unreadable, while default_when_missing keeps them
// readable.
NOMVEL_JSON_TYPE(TabView) {
  using T = TabView;
  static const auto& decl = json::record<T>(modules::kLib, "TabView")
                                .field("id", &T::id, required)
                                .field("projection_revision", &T::projection_revision, required)
                                .field("title", &T::title, required)
                                .field("url", &T::url, required)
                                .field("content", &T::content, default_when_missing)
                                .field("loading", &T::loading, required)
                                .field("page_request", &T::page_request, default_when_missing)
                                .field("page_request_serial", &T::page_request_serial, default_when_missing)
                                .field("availability", &T::availability, default_when_missing)
                                .field("failure", &T::failure, default_when_missing)
                                .field("certificate_exception", &T::certificate_exception, default_when_missing)
                                .field("can_go_back", &T::can_go_back, required)
                                .field("can_go_forward", &T::can_go_forward, required)
                                .field("icon", &T::icon, required)
                                .field("capture", &T::capture, default_when_missing)
                                .field("zoom", &T::zoom, default_when_missing)
                                .field("audio", &T::audio, default_when_missing)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc
