#include "nomvel/engine/view_construction.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/private_folder.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/fullscreen_exit.hpp"
#include "nomvel/engine/navigation_failure.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/page_source.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/process_exits.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/supervisor_context.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/engine/view_failures.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_observer_targets.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

void write_line(std::string_view prefix, std::string_view detail = {}) {
  std::string line(prefix);
  line.append(detail);
  base::write_engine_diagnostic(line);
}

// Files each incident as a teardown debt with a class-2 account. `takeover` is the failed construction's own
// account, which the first incident takes instead of opening a new one. An incident that gets no account sets the
// failed flag; a refused move into class 2 poisons the ledger.
void file_cleanup_incidents(ViewConstructionTables& host, ViewConstructionServices& services, const ViewKey& profile,
                            std::vector<CleanupIncident> incidents, HeldReservation takeover) {
  for (auto& incident : incidents) {
    HeldReservation account;
    if (takeover) {
      account = std::move(takeover);
    } else if (auto opened = host.ledger.open_native_reservation(ReservationClass::TeardownDebt)) {
      account = HeldReservation(host.ledger, *opened);
    }
    const bool settled = account && host.ledger.hand_over_to_teardown_debt(*account);
    accept_completed_construction(host, services,
                                  PendingTeardown{profile, std::move(incident), std::move(account), settled});
  }
}

bool container_identity_held(const PendingTeardown& debt) {
  return !debt.incident.container_held || debt.incident.container_held();
}

void emit_if_events(ViewConstructionServices& services, const ViewConstructionRequest& request) {
  if (request.mode == ConstructionMode::Events) services.emit_view_gone(request.view);
}

std::optional<ConstructedView> bracket(ViewConstructionTables& host, ViewConstructionServices& services,
                                       const ViewConstructionRequest& request) {
  if (auto incidents = services.take_cleanup_incidents(); incidents && !incidents->empty()) {
    tear_down_engine_host(host, services);
    file_cleanup_incidents(host, services, request.profile, std::move(*incidents), {});
    services.drain_completed_constructions();
  } else if (!incidents) {
    tear_down_engine_host(host, services);
  }

  auto opened = host.ledger.open_native_reservation(ReservationClass::TransientConstruction);
  if (!opened) {
    if (opened.error().kind != ReservationError::Kind::AccountingInvariant) {
      write_line(kReservationRefusedPrefix, reservation_error_text(opened.error()));
    } else if (host.failed) {
      // The ledger was poisoned by the failure already reported: every later construction names that failure.
      write_line(kPriorAccountingFailureLine);
    } else {
      write_line(kReservationInvariantLine);
      host.failed = true;
    }
    emit_if_events(services, request);
    return std::nullopt;
  }
  HeldReservation reservation(host.ledger, *opened);
  if (host.failed) {
    reservation.reset();
    write_line(kPriorAccountingFailureLine);
    emit_if_events(services, request);
    return std::nullopt;
  }

  auto built = services.construct_content_view(host, request);

  auto after = services.take_cleanup_incidents();
  const bool list_borrowed = !after;
  std::vector<CleanupIncident> incidents = after ? std::move(*after) : std::vector<CleanupIncident>{};
  const bool filed = !incidents.empty();
  // The single incident of a construction that itself failed is that construction's own: it does not condemn the
  // host.
  if (filed && (built || incidents.size() != 1)) tear_down_engine_host(host, services);
  file_cleanup_incidents(host, services, request.profile, std::move(incidents),
                         built ? HeldReservation{} : std::move(reservation));
  if (list_borrowed) tear_down_engine_host(host, services);
  services.drain_completed_constructions();

  if (!built) {
    if (!built.error().silent) emit_if_events(services, request);
    return std::nullopt;
  }
  ConstructedView view = std::move(*built);
  view.reservation = std::move(reservation);
  if (filed || host.torn_down || host.failed || host.ledger.poisoned() || profile_is_blocked(host, request.profile)) {
    emit_if_events(services, request);
    return std::nullopt;  // dropping the view retires it with its account
  }
  const ReservationClass target = request.account.value_or(
      request.mode == ConstructionMode::Spare ? ReservationClass::WarmSpare : ReservationClass::Tab);
  if (auto moved = host.ledger.move_reservation(*view.reservation, target); !moved) {
    write_line(kTransferRejectedPrefix, reservation_error_text(moved.error()));
    if (moved.error().kind == ReservationError::Kind::AccountingInvariant) host.failed = true;
    emit_if_events(services, request);
    return std::nullopt;
  }
  return view;
}

const core::WebView2Platform& runtime_platform_of(const ViewConstructionTables& host) {
  return host.runtime_platform != nullptr ? *host.runtime_platform : core::system_webview2_platform();
}

std::unexpected<ConstructionRefused> refuse(std::string_view prefix = {}, std::string_view detail = {}) {
  if (!prefix.empty()) write_line(prefix, detail);
  return std::unexpected(ConstructionRefused{});
}

bool apply_view_settings(platform::webview2::WebView& web_view) {
  auto settings = web_view.get_Settings();
  if (!settings || !*settings) return false;
  return apply_content_view_settings(**settings).succeeded();
}

// The sign-in routing: the view's basic-authentication requests go to its own prompts.
std::expected<void, ConstructionRefused> route_sign_in(ConstructedView& view) {
  namespace wv = platform::webview2;
  auto view10 = view.web_view->as_WebView_10();
  if (!view10 || *view10 == nullptr)
    return refuse(kSignInRoutingPrefix, wv::hr_text(view10 ? wv::E_POINTER : view10.error()));
  view.sign_in = std::make_shared<BasicAuthPrompts>(
      make_view_event_sink(view.target->events, view.view, *view.target->flag));
  BasicAuthObservation observation;
  if (const wv::Hr hr = observe_basic_auth(observation, **view10, view.sign_in); hr.failed())
    return refuse(kSignInRoutingPrefix, wv::hr_text(hr));
  view.registrations.add([web_view = view.web_view, token = *observation.token] {
    if (auto group = web_view->as_WebView_10(); group && *group)
      (void)(*group)->remove_BasicAuthenticationRequested(token);
  });
  return {};
}

// The app-link routing: a link the page would launch in another application is offered to the person instead.
std::expected<void, ConstructionRefused> route_app_links(ConstructedView& view) {
  namespace wv = platform::webview2;
  auto view18 = view.web_view->as_WebView_18();
  if (!view18 || *view18 == nullptr)
    return refuse(kAppLinkRoutingPrefix, wv::hr_text(view18 ? wv::E_POINTER : view18.error()));
  auto token = (*view18)->add_LaunchingExternalUriScheme(
      [routing = view.navigation->routing](wv::WebView&, wv::LaunchingExternalUriSchemeEventArgs& args) {
        return route_app_link_launch(*routing, args);
      });
  if (!token) return refuse(kAppLinkRoutingPrefix, wv::hr_text(token.error()));
  view.registrations.add([web_view = view.web_view, token = *token] {
    if (auto group = web_view->as_WebView_18(); group && *group)
      (void)(*group)->remove_LaunchingExternalUriScheme(token);
  });
  return {};
}

// The certificate routing: the view's certificate errors are decided over its profile's exceptions.
std::expected<void, ConstructionRefused> route_certificates(ConstructedView& view,
                                                            SharedCertificateExceptions exceptions) {
  namespace wv = platform::webview2;
  auto view14 = view.web_view->as_WebView_14();
  if (!view14 || *view14 == nullptr)
    return refuse(kCertificateRoutingPrefix, wv::hr_text(view14 ? wv::E_POINTER : view14.error()));
  auto token = (*view14)->add_ServerCertificateErrorDetected(
      [state = view.handler_state, exceptions = std::move(exceptions)](
          wv::WebView&, wv::ServerCertificateErrorDetectedEventArgs& args) {
        return route_certificate_error(*state, *exceptions, args);
      });
  if (!token) return refuse(kCertificateRoutingPrefix, wv::hr_text(token.error()));
  view.registrations.add([web_view = view.web_view, token = *token] {
    if (auto group = web_view->as_WebView_14(); group && *group)
      (void)(*group)->remove_ServerCertificateErrorDetected(token);
  });
  return {};
}

// The process-failure handler, its unresponsive notifier telling the view's event target, the zoom handler, then
// the observers that report to the view's owner.
std::expected<void, ConstructionRefused> register_required_observers(ViewConstructionTables& host,
                                                                    ConstructedView& view) {
  namespace wv = platform::webview2;
  ProcessFailureRecord failures;
  // The view was built in its profile's captured browser, whose generation names that browser's exit.
  const auto browser = host.captured_environments.find(view.profile);
  failures.exited = content_view_exit_reaction(
      view.view, view.cell, view.profile, browser != host.captured_environments.end() ? browser->second.generation : 0);
  failures.unresponsive_notifier = std::make_shared<std::function<void(bool)>>(
      [state = view.handler_state](bool responsive) { notify_renderer_responsiveness(*state, responsive ? 1 : 0); });
  auto failed = subscribe_process_failed(*view.web_view, std::move(failures));
  if (!failed) return refuse(kProcessFailureHandlerPrefix, wv::hr_text(failed.error()));
  view.registrations.add([web_view = view.web_view, token = *failed] { (void)web_view->remove_ProcessFailed(token); });
  auto keys = std::make_shared<ViewKeyHandlerState>();
  keys->policy = host.shortcuts;
  keys->target = view.target;
  keys->view = view.view;
  keys->profile = view.profile;
  keys->leave_fullscreen = [weak = std::weak_ptr<wv::WebView>(view.web_view)] {
    const auto web_view = weak.lock();
    if (!web_view || !web_view->get_ContainsFullScreenElement().value_or(false)) return false;
    exit_page_fullscreen(web_view);
    return true;
  };
  view.keys = keys;
  auto accelerators = register_view_accelerator_handler(*view.controller, std::move(keys));
  if (!accelerators) return refuse(kAcceleratorRegistrationPrefix, wv::hr_text(accelerators.error()));
  view.registrations.add([controller = view.controller, token = *accelerators] {
    (void)controller->remove_AcceleratorKeyPressed(token);
  });
  if (host.shortcuts) host.shortcuts->watch_controller(view.controller);
  auto zoom = subscribe_zoom_changes(*view.controller, view.zoom);
  if (!zoom) return refuse(kZoomRegistrationPrefix, wv::hr_text(zoom.error()));
  view.registrations.add(
      [controller = view.controller, token = *zoom] { (void)controller->remove_ZoomFactorChanged(token); });
  if (auto observed = register_owner_observers(view); !observed) {
    const auto& refusal = observed.error();
    return refuse(refusal.observer == RequiredObserver::Fullscreen ? kFullscreenObserverPrefix
                                                                    : kNavigationObserverPrefix,
                  wv::hr_text(refusal.error));
  }
  return {};
}

// The navigation handler's context of a new view: it navigates while its event target is live (mode 1), asks the
// host's Work block list, and offers what it may not load to the desktop's application for the scheme.
std::shared_ptr<ContentNavigationContext> new_content_navigation_context(const ViewConstructionTables& host,
                                                                         const ViewConstructionRequest& request,
                                                                         const ConstructedView& view) {
  auto context = std::make_shared<ContentNavigationContext>();
  context->view_key = view.view;
  context->page_state = std::make_shared<ContentPageState>();
  context->target = view.target;
  context->block_list = host.work_block_list;
  context->running_extensions = request.running_extensions;
  context->routing = std::make_shared<ExternalRouting>();
  context->routing->view_key = view.view;
  context->routing->cell = view.cell;
  context->routing->target = view.target;
  context->routing->applications = host.scheme_applications.get();
  context->routing->keep_applications = host.scheme_applications;
  return context;
}

std::shared_ptr<const ConstructionStateCell> new_construction_state(const ViewConstructionRequest& request) {
  return std::make_shared<const ConstructionStateCell>(
      ConstructionStateCell{request.mode == ConstructionMode::Spare, request.mode == ConstructionMode::Events});
}

// The builder's extension-environment callback: the builder names the environment by reference, so it is matched
// to one the build handed over (to the hook, or as the profile's captured one) before it is attested. An
// environment the build never showed is no environment of this view's profile. Called only inside the build, while
// `hooked` lives.
std::function<platform::webview2::Hr(platform::webview2::Environment&, platform::webview2::WebView&)>
extension_environment_callback(ExtensionEnvironmentAttestation attest,
                               const std::vector<std::shared_ptr<platform::webview2::Environment>>& hooked,
                               std::shared_ptr<platform::webview2::Environment> captured) {
  if (!attest) return {};
  return [attest = std::move(attest), &hooked, captured = std::move(captured)](
             platform::webview2::Environment& environment, platform::webview2::WebView& web_view) {
    std::shared_ptr<platform::webview2::Environment> known;
    if (captured.get() == &environment) known = captured;
    for (const auto& given : hooked)
      if (given.get() == &environment) known = given;
    return attest(known, web_view);
  };
}

}  // namespace

platform::FileSystem& construction_file_system(const ViewConstructionTables& tables) {
  return tables.file_system != nullptr ? *tables.file_system : platform::real_file_system();
}

ViewConstructionTables::~ViewConstructionTables() {
  if (downloads) static_cast<void>(close_parked_views(downloads->take_parked_views()));
  // A worker still deleting a released profile's folders reads the file system these tables name: it ends first.
  for (base::Thread& worker : erasure_workers) static_cast<void>(worker.join_until(platform::Clock::time_point::max()));
}

ViewRegistrations& ViewRegistrations::operator=(ViewRegistrations&& other) noexcept {
  if (this != &other) {
    remove_all();
    removals_ = std::exchange(other.removals_, {});
  }
  return *this;
}

void ViewRegistrations::remove_all() {
  while (!removals_.empty()) {
    auto removal = std::move(removals_.back());
    removals_.pop_back();
    removal();
  }
}

const char* bootstrap_refusal_name(BootstrapRefusal refusal) {
  switch (refusal) {
    case BootstrapRefusal::Busy: return "Busy";
    case BootstrapRefusal::Mismatch: return "Mismatch";
    case BootstrapRefusal::Construction: return "Construction";
  }
  return "Construction";
}

std::expected<std::string, std::string> check_profile_data_path(platform::FileSystem& fs, const std::string& data_root,
                                                                const ViewKey& profile) {
  if (auto root = fs.directory_final_path(data_root); !root || *root != data_root)
    return std::unexpected(std::string(kDataRootChangedText));
  const auto id = (static_cast<unsigned __int128>(profile.high) << 64) | profile.low;
  const std::string path = data_root + "/" + core::fixed_hex_lower(id, 32);
  if (auto entry = fs.status_no_follow(path); entry && entry->type != platform::FileType::directory)
    return std::unexpected(std::string(kNotOwnedDirectoryText));
  if (!secure_private_folder(fs, path)) return std::unexpected(std::string(kNotOwnedDirectoryText));
  if (auto final_path = fs.directory_final_path(path); !final_path || *final_path != path)
    return std::unexpected(std::string(kEscapedRootText));
  return path;
}

namespace {

core::WebView2GenerationAddress private_generation_of(const ViewConstructionTables& host) {
  return {host.private_data_root, host.private_generation, core::WebView2GenerationKind::raw_private};
}

// What the start rule did for a browser about to start: nothing to record (outside the private generation),
// announced in the generation's record (its identity is owed once it is known), started with the record
// invalidated, or refused.
enum class PrivateStart : std::uint8_t { NotRecorded, Announced, Unrecorded, Refused };

PrivateStart announce_private_browser(const ViewConstructionTables& host, const std::string& data_path) {
  if (host.private_generation.empty() || host.private_data_root.empty() ||
      !core::work::runtime::path_within_prefix(data_path, host.private_data_root)) {
    return PrivateStart::NotRecorded;
  }
  auto announced = core::add_webview2_process_to_record(private_generation_of(host), runtime_platform_of(host));
  if (announced) return PrivateStart::Announced;
  if (!announced.error().invalidation_error) {
    write_line(kPrivateStartUnrecordedPrefix, announced.error().error.message);
    return PrivateStart::Unrecorded;
  }
  write_line(kPrivateStartRefusedPrefix, announced.error().invalidation_error->message);
  return PrivateStart::Refused;
}

}  // namespace

// The announced start resolved to the browser that serves the new environment: a later run finds it in the record
// and clears the generation's data once that browser has ended. An announcement left unresolved would keep the data
// until a reboot after every unclean quit, so any failure invalidates the record, which the lines say.
void record_private_browser_process(const ViewConstructionTables& host, platform::webview2::Environment& environment,
                                    const platform::ProcessIdentity& browser) {
  std::optional<std::string> reason;
  std::optional<std::string> folder;
  if (auto seven = environment.as_Environment7(); seven && *seven != nullptr) {
    if (auto reported = (*seven)->get_UserDataFolder(); reported) {
      if (auto bounded = take_bounded_wide_string(*reported, kUserDataFolderBound); bounded) {
        if (auto normalised = core::check_webview2_user_data_path(*bounded, runtime_platform_of(host)); normalised)
          folder = std::move(*normalised);
      }
    }
  }
  if (!folder) {
    reason = std::string(kUnreadableFolderReason);
  } else if (host.private_generation.empty() || host.private_data_root.empty() ||
             !core::work::runtime::path_within_prefix(*folder, host.private_data_root)) {
    return;
  } else if (browser.pid == 0 || browser.start_time == 0) {
    reason = std::string(kUnreadableProcessReason);
  } else if (auto recorded = core::reconcile_webview2_process_record(
                 private_generation_of(host), {browser.pid, browser.start_time}, runtime_platform_of(host));
             !recorded) {
    reason = recorded.error().message;
  }
  if (!reason) return;
  write_line(kPrivateProcessUnrecordedPrefix, *reason);
  if (auto invalidated = core::invalidate_webview2_process_record(private_generation_of(host), runtime_platform_of(host));
      !invalidated) {
    write_line(kPrivateRecordNotInvalidatedPrefix, invalidated.error().message);
  }
}

std::shared_ptr<const ProfileEnvironmentOptions> profile_environment_options(
    ViewConstructionTables& host, const ViewKey& profile, const std::function<ProfileEnvironmentOptions()>& make) {
  auto& options = host.environment_options[profile];
  if (!options) options = std::make_shared<const ProfileEnvironmentOptions>(make());
  return options;
}

bool private_browser_start_rule(const ViewConstructionTables& host, const std::string& data_path) {
  return announce_private_browser(host, data_path) != PrivateStart::Refused;
}

void start_profile_browser(ViewConstructionTables& host, ContentViewBuilder& builder, const ViewKey& profile) {
  if (host.torn_down || host.prestarted || host.captured_environments.contains(profile)) return;
  if (host.tombstoned.contains(profile) || profile_is_blocked(host, profile)) return;
  // The folder in the one spelling its views' builds give the browser, or the later build would not share it.
  platform::FileSystem& fs = construction_file_system(host);
  const auto checked = check_profile_data_path(fs, host.persistent_data_root, profile);
  if (!checked) return;
  const auto projected = canonical_udf_path(fs, *checked);
  if (!projected) return;
  ViewConstructionRequest request;
  request.profile = profile;
  auto slot = std::make_shared<PrestartedBrowser>(PrestartedBrowser{profile, nullptr});
  // The slot may be let go before the browser answers; the browser then ends with the completion's hold.
  const bool started = builder.prestart_environment(
      request, *projected, [weak = std::weak_ptr<PrestartedBrowser>(slot)](auto environment) {
        if (const auto held = weak.lock()) held->environment = std::move(environment);
      });
  if (started) host.prestarted = std::move(slot);
}

std::expected<ConstructedView, ConstructionRefused> construct_content_view(ViewConstructionTables& host,
                                                                           ContentViewBuilder& builder,
                                                                           const ViewConstructionRequest& request) {
  const ViewKey& profile = request.profile;
  if (host.tombstoned.contains(profile)) return refuse();
  if (profile_is_blocked(host, profile)) return refuse();
  if (!check_process_group_ceiling(host, profile)) return refuse(kProcessGroupCeilingLine);
  if (!register_profile_persistence(host, request.storage, profile)) return refuse(kPersistenceMismatchLine);

  ConstructedView view;
  view.view = request.view;
  view.profile = profile;
  view.cell = new_view_cell();
  view.target = std::make_shared<ViewEventTarget>();
  view.target->flag = std::make_shared<std::atomic<bool>>(true);
  view.target->events = request.owner ? registration_event_sink(host.events, request.owner) : host.events;
  view.handler_state = std::make_shared<ViewHandlerState>();
  view.handler_state->view_key = request.view;
  view.handler_state->profile = profile;
  view.handler_state->cell = view.cell;
  view.handler_state->target = view.target;
  // A content view is where the user browses: its site permissions may be asked and its gesture gate may open.
  view.handler_state->permissions = true;
  view.handler_state->gestures = true;
  view.handler_state->opened_by_script = request.mode == ConstructionMode::NewWindowRequest;
  view.zoom = std::make_shared<ViewZoomRecord>();
  view.zoom->view_key = request.view;
  view.zoom->target = view.target;
  view.construction_state = new_construction_state(request);
  const auto scripts = initialization_scripts(host.process_scripts, host.user_scripts, profile);
  // The view's one content policy record: the blocker decides its requests by it once the filter is on.
  const auto blocking = host.request_blocking.lock();
  BlockerStateListener tell_blocker_state = [target = view.target, key = request.view](bool paused,
                                                                                       std::uint64_t blocked) {
    emit_view_event(*target, blocker_state_event(key, paused, blocked));
  };
  if (blocking) {
    view.content_policy =
        new_blocking_view_policy(*blocking, profile, request.initial_url, std::move(tell_blocker_state));
  } else {
    view.content_policy = new_view_content_policy(nullptr, nullptr, request.initial_url);
    view.content_policy->listeners.push_back(
        [tell = std::move(tell_blocker_state)](bool paused) { tell(paused, 0); });
  }
  platform::FileSystem& fs = construction_file_system(host);
  auto checked_path =
      check_profile_data_path(fs, request.storage.is_private() ? host.private_data_root : host.persistent_data_root,
                              profile);
  if (!checked_path) return refuse(kProfileDataPrefix, checked_path.error());
  // The bootstrap's view keeps the profile's browser running until the new view's own browser process is
  // cross-checked; any refusal before that drops it with the rest.
  BootstrapHold bootstrap_view;
  ExtensionEnvironmentAttestation attest_extensions;
  if (!request.storage.is_private()) {
    auto started = builder.run_native_extension_bootstrap(request, *checked_path);
    if (!started) return refuse(kBootstrapRefusedPrefix, bootstrap_refusal_name(started.error()));
    bootstrap_view = std::move(*started);
    if (!builder.admit_extension_environment(request, *checked_path)) return refuse();
    attest_extensions = builder.extension_environment_attestation(request);
  }
  // The browser is given the folder in the one spelling its environment must report back.
  const auto projected = canonical_udf_path(fs, *checked_path);
  if (!projected) return refuse(kUserDataProjectionPrefix, projected.error());
  const std::string& data_path = *projected;
  const PrivateStart start =
      host.captured_environments.contains(profile) ? PrivateStart::NotRecorded : announce_private_browser(host, data_path);
  if (start == PrivateStart::Refused) return refuse();

  auto options =
      profile_environment_options(host, profile, [&builder, &request] { return builder.environment_options(request); });

  if (!host.construction_debt.insert(profile).second) return refuse(kConcurrentDebtLine);
  std::vector<std::shared_ptr<platform::webview2::Environment>> hooked;
  ContentViewBuild build;
  build.data_path = data_path;
  build.options = std::move(options);
  build.document_scripts = document_creation_scripts(scripts);
  build.takes_downloads = host.downloads != nullptr;
  if (const auto captured = host.captured_environments.find(profile); captured != host.captured_environments.end())
    build.captured = captured->second.environment;
  build.hook = [&hooked](std::shared_ptr<platform::webview2::Environment> e) { hooked.push_back(std::move(e)); };
  build.handlers.context_menu = [state = view.handler_state](platform::webview2::ContextMenuRequestedEventArgs& args) {
    return filter_context_menu(*state, args);
  };
  build.handlers.permission = [state = view.handler_state](std::uint8_t kind) {
    return static_cast<std::uint8_t>(decide_permission(*state, kind));
  };
  build.handlers.permission_prompt = [state = view.handler_state](
                                         std::uint8_t kind, std::string_view uri,
                                         std::shared_ptr<platform::webview2::PermissionRequestedEventArgs> args,
                                         std::shared_ptr<platform::webview2::Deferral> deferral) {
    return ask_page_permission(*state, kind, uri, std::move(args), std::move(deferral));
  };
  if (host.new_windows) {
    build.handlers.close_requested = [state = view.handler_state, services = host.new_windows] {
      handle_window_close_request(*state, *services);
    };
    // The view's first burst begins when it is built.
    build.handlers.new_window = [state = view.handler_state, services = host.new_windows,
                                 burst = std::make_shared<NewWindowBurst>(
                                     NewWindowBurst{host.new_windows->now(), 0, std::nullopt})](
                                    std::string_view uri,
                                    std::shared_ptr<platform::webview2::NewWindowRequestedEventArgs> request,
                                    std::shared_ptr<platform::webview2::Deferral> deferral) {
      if (!request) return;
      static_cast<void>(handle_new_window_request(*state, *burst, *services, uri, *request, services->now(),
                                                  std::move(deferral)));
    };
  }
  view.navigation = new_content_navigation_context(host, request, view);
  build.handlers.navigation = [context = view.navigation](std::string_view url) {
    return handle_content_navigation(*context, url);
  };
  build.handlers.navigation_failure = [state = view.handler_state](std::uint8_t code,
                                                                   std::optional<std::string> address) {
    report_navigation_failure(*state, code, std::move(address));
  };
  build.handlers.extension_environment =
      extension_environment_callback(std::move(attest_extensions), hooked, build.captured);
  auto built = builder.build_view(request, build);
  // The browser started ahead of the first view is held by that view now, or was another profile's and ends.
  host.prestarted.reset();
  if (hooked.size() > 1) {
    clear_profile_pending_state(host, profile);
    return refuse(kHookNotOnceLine);
  }
  if (hooked.empty() && !built) {
    host.construction_debt.erase(profile);
    return refuse(kNoObligationLine);
  }
  const auto environment = hooked.empty() ? built->environment : hooked.front();
  const std::uint32_t browser = environment ? builder.environment_browser_process(*environment) : 0;
  auto provenance = verify_browser_process_provenance(host, profile, environment, browser);
  host.construction_debt.erase(profile);
  if (!provenance) {
    // A browser that only ended leaves its profile retiring, for its exit to release; anything else shuts it out.
    if (!host.releasing.contains(profile) || host.failed_builds.contains(profile) ||
        provenance.error().text != kProcessGoneText)
      clear_profile_pending_state(host, profile);
    return refuse(kProvenancePrefix, provenance.error().text);
  }
  if (start == PrivateStart::Announced)
    record_private_browser_process(host, *environment, host.captured_environments[profile].browser);
  if (!built) return refuse(kBuildFailedPrefix, built.error());
  view.host_record = built->host_record;
  view.controller = built->controller;
  view.web_view = built->web_view;
  view.handler_state->controller = view.controller;

  auto controller_process = builder.read_controller_process(*built);
  if (!controller_process) {
    clear_profile_pending_state(host, profile);
    return refuse(kControllerProcessPrefix, controller_process.error());
  }
  if (*controller_process != host.captured_environments[profile].browser.pid) {
    host.process_mismatches[profile].push_back(*controller_process);
    clear_profile_pending_state(host, profile);
    return refuse(kControllerMismatchLine);
  }
  bootstrap_view.reset();

  const auto attesting = host.captured_environments.find(profile);
  if (attesting == host.captured_environments.end() || !attesting->second.environment) {
    clear_profile_pending_state(host, profile);
    return refuse(kAttestationPrefix, kEnvironmentDisappearedText);
  }
  if (auto attested = verify_user_data_folder(*attesting->second.environment, data_path); !attested) {
    clear_profile_pending_state(host, profile);
    return refuse(kAttestationPrefix, attested.error().text);
  }

  auto hardened = harden_webview2_view(*view.controller, request.storage.is_private(), nullptr);
  if (!hardened) return refuse(kHardeningPrefix, platform::webview2::hr_text(hardened.error()));
  view.hardening.emplace(std::move(*hardened));
  if (auto routed = route_app_links(view); !routed) return std::unexpected(routed.error());
  if (auto routed = route_certificates(view, profile_certificate_exceptions(host, profile)); !routed)
    return std::unexpected(routed.error());
  if (auto routed = route_sign_in(view); !routed) return std::unexpected(routed.error());

  if (!view.web_view || !apply_view_settings(*view.web_view)) return refuse();
  // Without the helper every page answers that it is not safe to discard, so a failure only keeps the tab.
  static_cast<void>(view.web_view->AddScriptToExecuteOnDocumentCreated(std::string(kDiscardSafetyHelperScript),
                                                                       [](platform::webview2::Hr, std::string) {}));
  // Without the capture helper a page answers null to every poll: nothing is offered for saving.
  static_cast<void>(view.web_view->AddScriptToExecuteOnDocumentCreated(std::string(kPasswordCaptureHelperScript),
                                                                       [](platform::webview2::Hr, std::string) {}));
  // Without the serializing helper a page's source is never read: viewing it shows nothing and reports nothing.
  static_cast<void>(view.web_view->AddScriptToExecuteOnDocumentCreated(std::string(kExtractHtmlHelperScript),
                                                                       [](platform::webview2::Hr, std::string) {}));
  // The view's documents find the process-wide scripts and its profile's in place from the first on.
  view.user_content = install_document_creation_scripts(view.web_view, build.document_scripts);
  // A view whose watch is refused goes on without it.
  static_cast<void>(watch_document_requests(view, request.mode == ConstructionMode::Spare));
  if (!request.storage.is_private()) attach_agent_supervisor_context(view, supervisor_registry_set());
  // A view the blocker could not filter would load every page unfiltered: it is not built.
  if (blocking) {
    if (auto filtered = install_view_content_filter(*blocking, request.view, profile, view.web_view,
                                                    view.content_policy, view.cell, view.navigation);
        !filtered) {
      return refuse(kViewPolicyInstallationPrefix, platform::webview2::hr_text(filtered.error()));
    }
    view.registrations.add([weak = host.request_blocking, web_view = view.web_view.get()] {
      if (const auto held = weak.lock()) unwatch_web_view_requests(*held, web_view);
    });
  }
  if (auto registered = register_required_observers(host, view); !registered) return std::unexpected(registered.error());
  if (auto intake = install_download_intake(view, request, host.downloads); !intake)
    return refuse(kDownloadIntakePrefix, platform::webview2::hr_text(intake.error()));
  // A view stays hidden until the stage presents it; a failure to hide it changes nothing here.
  if (view.controller) static_cast<void>(view.controller->put_IsVisible(false));
  // The profile's program is on the view before its first document; the wait may let the target change its mind,
  // so the target is asked after.
  if (host.scriptlets != nullptr)
    ensure_view_scriptlet_program(*host.scriptlets, profile, view.web_view, *view.scriptlets);

  // The target may have closed or changed its rule while the construction waited: such a view is not wanted.
  const auto admits = [&request] { return !request.target_admits || request.target_admits(request.initial_url); };
  if (!admits()) return std::unexpected(ConstructionRefused{true});

  const auto epoch = begin_initial_navigation(*view.cell, request.initial_url);
  if (request.mode == ConstructionMode::NewWindowRequest) {
    // The new-window request drives the first load: the URL is only the provisional location.
    if (!epoch) {
      write_line(kNoEpochLine);
      return std::unexpected(ConstructionRefused{true});
    }
    if (!admits()) return std::unexpected(ConstructionRefused{true});
    return view;
  }
  if (!epoch) return refuse(kNoEpochLine);
  if (request.before_navigation) request.before_navigation(view);
  if (auto navigated = builder.navigate_view(*built, request.initial_url); !navigated) {
    roll_back_provisional_document(*view.cell, *epoch);
    return refuse(kInitialNavigationPrefix, navigated.error());
  }
  if (!admits()) return std::unexpected(ConstructionRefused{true});
  return view;
}

void take_view_for(ConstructedView& view, ViewKey key) {
  view.view = key;
  if (view.handler_state) view.handler_state->view_key = key;
  if (view.zoom) view.zoom->view_key = key;
  if (view.download_key) *view.download_key = key;
  if (view.navigation) {
    view.navigation->view_key = key;
    if (view.navigation->routing) view.navigation->routing->view_key = key;
  }
}

std::optional<ViewBounds> view_bounds_of_options(const std::array<std::uint8_t, 32>& options) {
  if (std::ranges::all_of(options, [](std::uint8_t byte) { return byte == 0; })) return std::nullopt;
  std::array<double, 4> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::array<std::uint8_t, sizeof(double)> bytes{};
    std::copy_n(options.begin() + static_cast<std::ptrdiff_t>(i * sizeof(double)), bytes.size(), bytes.begin());
    values[i] = std::bit_cast<double>(bytes);
  }
  if (!std::ranges::all_of(values, [](double value) { return std::isfinite(value); }) || values[2] <= 0 ||
      values[3] <= 0) {
    return std::nullopt;
  }
  return ViewBounds{values[0], values[1], values[2], values[3]};
}

std::array<std::uint8_t, 32> view_bounds_options(const ViewBounds& bounds) {
  std::array<std::uint8_t, 32> options{};
  const std::array<double, 4> values{bounds.x, bounds.y, bounds.width, bounds.height};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(double)>>(values[i]);
    std::ranges::copy(bytes, options.begin() + static_cast<std::ptrdiff_t>(i * sizeof(double)));
  }
  return options;
}

EngineEvent blocker_state_event(const ViewKey& view, bool paused, std::uint64_t blocked_requests) {
  // Event 27 has one layout, whoever sends it: a listener that knows only the pause and the count reports no drift.
  return view_content_state_event(view, ViewContentState{.paused = paused, .blocked_requests = blocked_requests});
}

bool profile_is_blocked(const ViewConstructionTables& host, const ViewKey& profile) {
  return host.torn_down || host.failed || host.ledger.poisoned() || host.tombstoned.contains(profile) ||
         host.failed_builds.contains(profile) || host.releasing.contains(profile) ||
         host.construction_debt.contains(profile) || host.holds.contains(profile);
}

bool register_profile_persistence(ViewConstructionTables& host, ProfileStorageKind storage, const ViewKey& profile) {
  const bool is_private = storage.is_private();
  if (const auto known = host.persistence.find(profile); known != host.persistence.end())
    return known->second == is_private;
  if (host.persistence.size() >= kPersistenceRegistryCapacity) return false;
  host.persistence.emplace(profile, is_private);
  return true;
}

bool settle_erasing_profile_exit(ViewConstructionTables& host, const ViewKey& profile, std::uint32_t browser_process,
                                 std::uint64_t generation) {
  if (!host.erasing.contains(profile)) return false;
  const auto found = host.captured_environments.find(profile);
  // No record of this browser, or one of another browser: the erasure goes on when its own exit comes.
  if (found == host.captured_environments.end()) return true;
  CapturedEnvironment& record = found->second;
  if (!record.exit_record || record.watched_process != browser_process || record.generation != generation) return true;
  const BrowserExitState observed = record.exit_record->state();
  // Still running as far as the observer knows: nothing to settle yet.
  if (observed == BrowserExitState::pending) return true;
  if (observed == BrowserExitState::invalid) {
    quarantine_profile(host, profile);
  } else if (!record.process) {
    // Without the held process nothing proves the exit; at shutdown the records go with the host.
    if (host.native_admission_closed) return true;
    quarantine_profile(host, profile);
  } else if (!record.process->signalled()) {
    // The observer saw an exit the held process contradicts: the same browser is waited for, another one is wrong.
    if (record.browser.pid == browser_process) return true;
    quarantine_profile(host, profile);
  } else if (record.browser.pid == browser_process) {
    if (record.version_observer && record.environment) {
      static_cast<void>(record.environment->remove_NewBrowserVersionAvailable(*record.version_observer));
    }
  } else {
    quarantine_profile(host, profile);
  }
  // The environment and browser records are one entry here: it goes in every settled case, and a quarantined
  // profile stays refused (and counted against the ceiling) without it.
  host.captured_environments.erase(found);
  host.releasing.erase(profile);
  return true;
}

bool check_process_group_ceiling(ViewConstructionTables& host, const ViewKey& profile) {
  if (host.native_admission_closed) return false;
  // Erased profiles whose browsers have exited give their places back before anyone is counted.
  std::vector<std::tuple<ViewKey, std::uint32_t, std::uint64_t>> exits;
  for (const auto& [key, record] : host.captured_environments)
    if (host.erasing.contains(key)) exits.emplace_back(key, record.watched_process, record.generation);
  for (const auto& [key, process, generation] : exits)
    static_cast<void>(settle_erasing_profile_exit(host, key, process, generation));
  // Every profile that may still have a browser process group, or may get one without a new admission.
  std::unordered_set<ViewKey, ViewKeyHash> holding;
  for (const auto& [key, records] : host.native_state) holding.insert(key);
  for (const auto& [key, record] : host.captured_environments) holding.insert(key);
  for (const auto& [key, waiters] : host.provenance_waiters) holding.insert(key);
  for (const PendingTeardown& debt : host.pending_teardowns) holding.insert(debt.profile);
  holding.insert(host.releasing.begin(), host.releasing.end());
  holding.insert(host.quarantined.begin(), host.quarantined.end());
  holding.insert(host.failed_builds.begin(), host.failed_builds.end());
  holding.insert(host.construction_debt.begin(), host.construction_debt.end());
  if (holding.contains(profile)) return true;
  return holding.size() < kProcessGroupCeiling;
}

void clear_profile_pending_state(ViewConstructionTables& host, const ViewKey& profile) {
  host.construction_debt.erase(profile);
  host.failed_builds.insert(profile);
}

void tear_down_engine_host(ViewConstructionTables& host, ViewConstructionServices& services) {
  if (host.torn_down) return;
  host.torn_down = true;
  block_known_profiles(host, services.view_profiles());
  services.tear_down_host();
}

void block_known_profiles(ViewConstructionTables& host, std::span<const ViewKey> view_profiles) {
  const auto block = [&host](const ViewKey& profile) {
    host.quarantined.insert(profile);
    host.releasing.insert(profile);
  };
  for (const ViewKey& profile : view_profiles) block(profile);
  for (const auto& [profile, records] : host.native_state) block(profile);
  for (const PendingTeardown& debt : host.pending_teardowns) block(debt.profile);
}

void accept_completed_construction(ViewConstructionTables& host, ViewConstructionServices& services,
                                   PendingTeardown debt) {
  // A container that lost its identity holds nothing of ours any more: the debt goes, closing what it kept.
  if (!container_identity_held(debt)) return;
  if (!debt.settled) {
    host.failed = true;
    tear_down_engine_host(host, services);
  }
  if (host.pending_teardowns.size() > kOutstandingConstructionLimit) {
    tear_down_engine_host(host, services);
    return;
  }
  const ViewKey profile = debt.profile;
  host.pending_teardowns.push_back(std::move(debt));
  quarantine_profile_now(host, services, profile);
}

void quarantine_profile_now(ViewConstructionTables& host, ViewConstructionServices& services, const ViewKey& profile) {
  const bool newly_quarantined = host.quarantined.insert(profile).second;
  host.releasing.insert(profile);
  if (!newly_quarantined) return;

  if (!record_retired_views(host, profile, services.retire_profile(profile))) {
    // The profile stays quarantined, and what the shell was told stands.
    host.quarantined.insert(profile);
    return;
  }
  if (host.events) {
    host.events(EngineEvent::of<EngineEventKind::RuntimeRestartRequired>(), std::nullopt);
    ProfileReport report;
    report.profile = core::ids::ProfileId(core::Ulid{profile.high, profile.low});
    host.events(EngineEvent::of<EngineEventKind::ProfileRestartRequired>(std::move(report)), std::nullopt);
  }
}

bool record_retired_views(ViewConstructionTables& host, const ViewKey& profile, std::span<const ViewKey> retired) {
  std::vector<ViewKey>& list = host.retired_views[profile];
  list.insert(list.end(), retired.begin(), retired.end());
  std::sort(list.begin(), list.end(), view_key_before);
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() <= kRetiredViewListLimit) return true;
  list.clear();
  return false;
}

void sweep_construction_debts(ViewConstructionTables& host, std::size_t rounds) {
  for (std::size_t round = 0; round < rounds && !host.pending_teardowns.empty(); ++round) {
    std::erase_if(host.pending_teardowns, [](const PendingTeardown& debt) { return !container_identity_held(debt); });
  }
}

void file_construction_cleanup_incidents(ViewConstructionTables& host, ViewConstructionServices& services,
                                         const ViewKey& profile, std::vector<CleanupIncident> incidents,
                                         HeldReservation takeover) {
  file_cleanup_incidents(host, services, profile, std::move(incidents), std::move(takeover));
}

std::optional<ConstructedView> reserve_view_construction(ViewConstructionTables& host,
                                                         ViewConstructionServices& services,
                                                         ViewConstructionRequest request) {
  // Whatever set the caller held goes; the view shares its profile's.
  request.running_extensions = host.running_extensions ? host.running_extensions(request.profile) : nullptr;
  auto answer = bracket(host, services, request);
  // A new-window request's objects go in their order on every answer.
  for (auto& object : request.new_window_objects) object.reset();
  return answer;
}

EngineEventSink registration_event_sink(EngineEventSink events, ViewLiveFlag owner) {
  if (!events) return {};
  return [events = std::move(events), owner = std::move(owner)](EngineEvent event, std::optional<ViewLiveFlag>) {
    events(std::move(event), owner);
  };
}

void ErasureBookkeeping::begin() {
  if (closed) return;
  if (begun == std::numeric_limits<std::uint16_t>::max()) {
    closed = true;
    return;
  }
  ++begun;
}

void ErasureBookkeeping::end() {
  if (closed) return;
  if (ended == begun) {
    // An end without its beginning: the account is wrong from here on.
    closed = true;
    return;
  }
  ++ended;
}

}  // namespace nomvel::engine
