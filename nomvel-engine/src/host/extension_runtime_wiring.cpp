// The extension runtime tasks wired into the running engine host.

#include "nomvel/engine/extension_runtime_wiring.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/extension_popup_host.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace extension_runtime_wiring {
using Json = nlohmann::json;

// 1,048,576 bytes, applied to the manifest and to each locale's message file.
constexpr std::size_t kMaxManifestBytes = 1u << 20;

// Asks for one byte more than the limit so that an oversized file shows itself: 1,048,576 bytes
// pass, 1,048,577 read back as too many. A failed open, a failed read and an oversized file all
// give nullopt.
std::optional<std::string> read_small_file(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, platform::OpenMode::read);
  if (!file) return std::nullopt;
  auto text = file->read_up_to(kMaxManifestBytes + 1);
  if (!text || text->size() > kMaxManifestBytes) return std::nullopt;
  return std::move(*text);
}

std::string lower_ascii(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be when char is signed.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "__MSG_<key>__" looked up in the default locale's messages; the text itself when it is no placeholder or the
// message is not there.
std::string resolve_manifest_message(platform::FileSystem& fs, const std::string& folder, const Json& manifest,
                                     std::string text) {
  constexpr std::string_view kOpen = "__MSG_";
  constexpr std::string_view kClose = "__";
  // The length test demands a key between the markers. "__MSG_appName__" has 15 characters and
  // yields the 7 of "appName", while "__MSG___" has exactly 8 and comes back unchanged.
  if (!text.starts_with(kOpen) || !text.ends_with(kClose) || text.size() <= kOpen.size() + kClose.size()) return text;
  const auto locale = manifest.find("default_locale");
  if (locale == manifest.end() || !locale->is_string()) return text;
  const std::string language = locale->get<std::string>();
  // A locale is a folder name of its own: nothing that could climb out of `_locales`.
  if (language.empty() || language.find_first_of("/\\.") != std::string::npos) return text;
  const auto messages_text = read_small_file(fs, folder + "/_locales/" + language + "/messages.json");
  if (!messages_text) return text;
  const Json messages = Json::parse(*messages_text, nullptr, false);
  if (!messages.is_object()) return text;
  // Both sides of the comparison are lowered, so "appName" in the manifest finds "APPNAME" in the
  // messages.
  const std::string key = lower_ascii(text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
  // The first matching entry with a string message wins; a match without one is passed over and
  // the search goes on.
  for (const auto& [name, entry] : messages.items()) {
    if (lower_ascii(name) != key || !entry.is_object()) continue;
    const auto message = entry.find("message");
    if (message != entry.end() && message->is_string()) return message->get<std::string>();
  }
  return text;
}

// The extension tables' neighbours, made when the first task binds them.
struct BoundExtensionHost {
  HostConstructionServices construction;
  HostExtensionServices services;
  HostExtensionPopupNative popup_native;
  ExtensionToolbarHost toolbar;
};

}  // namespace extension_runtime_wiring

namespace xrw = extension_runtime_wiring;

// A missing, oversized or malformed manifest and one that is not an object all give the same error
// text. Name and version are optional and stay empty when absent or not strings.
std::expected<ExtensionManifestRead, std::string> read_manifest_in_folder(platform::FileSystem& fs,
                                                                          const std::string& folder) {
  const auto text = xrw::read_small_file(fs, folder + "/manifest.json");
  if (!text) return std::unexpected(std::string(kManifestUnreadableText));
  const auto manifest = xrw::Json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return std::unexpected(std::string(kManifestUnreadableText));
  ExtensionManifestRead read;
  // The raw text is kept because the options page and the action's shortcut are parsed from it
  // later in the start.
  read.json = *text;
  if (const auto name = manifest.find("name"); name != manifest.end() && name->is_string()) {
    read.name = xrw::resolve_manifest_message(fs, folder, manifest, name->get<std::string>());
  }
  if (const auto version = manifest.find("version"); version != manifest.end() && version->is_string()) {
    read.version = version->get<std::string>();
  }
  return read;
}

HostExtensionServices::HostExtensionServices(EngineHost& host, ContentViewBuilder& builder,
                                             platform::win32::HWND parking_window, std::string store_root)
    : host_(host), builder_(builder), parking_window_(parking_window), store_root_(std::move(store_root)) {}

// One closed admission or a torn down host makes every profile unavailable; the other two tests
// concern this profile alone.
bool HostExtensionServices::profile_unavailable(const ViewKey& profile) {
  const ViewConstructionTables& tables = host_.view_construction();
  return tables.native_admission_closed || tables.torn_down || tables.tombstoned.contains(profile) ||
         profile_is_blocked(tables, profile);
}

// The stored flag is the answer, and a profile with no entry counts as not private.
bool HostExtensionServices::profile_is_private(const ViewKey& profile) {
  const auto& persistence = host_.view_construction().persistence;
  const auto found = persistence.find(profile);
  return found != persistence.end() && found->second;
}

std::expected<std::string, std::string> HostExtensionServices::check_profile_data_path(const ViewKey& profile) {
  ViewConstructionTables& tables = host_.view_construction();
  platform::FileSystem& fs = construction_file_system(tables);
  // The qualification is needed: the bare name would find this member function instead of the free
  // one.
  return engine::check_profile_data_path(fs, tables.persistent_data_root, profile);
}

// Leaves the profile with a captured environment whose browser runs, then admits that environment
// for extensions. A live one is reused, so a repeated call builds no new view.
std::expected<void, std::string> HostExtensionServices::bootstrap_extension_profile(const ViewKey& profile,
                                                                                    const std::string& data_path,
                                                                                    platform::Clock::time_point) {
  ViewConstructionTables& tables = host_.view_construction();
  // Registered before any environment is built, so a storage kind that conflicts with the one on
  // record ends the call without starting a browser.
  if (!register_profile_persistence(tables, ProfileStorageKind{}, profile)) {
    return std::unexpected(std::string(kPersistenceMismatchLine));
  }
  // A browser that ended serves no further view: its environment is dropped and the browser started again.
  const auto captured = tables.captured_environments.find(profile);
  if (captured != tables.captured_environments.end() &&
      platform::probe_process(captured->second.browser) != platform::ProcessState::running) {
    tables.captured_environments.erase(captured);
  }
  // True for a profile never captured and for one whose entry was just erased. The view built here
  // sits in the parking window and is dropped at the end of the block.
  if (!tables.captured_environments.contains(profile)) {
    ViewConstructionRequest request;
    request.profile = profile;
    request.target_window = parking_window_;
    ContentViewBuild build;
    build.data_path = data_path;
    auto built = builder_.build_view(request, build);
    if (!built) return std::unexpected(std::move(built.error()));
    // A build that brought no environment passes process 0, and the verification still runs and
    // decides.
    const std::uint32_t browser = built->environment ? builder_.environment_browser_process(*built->environment) : 0;
    if (auto captured = verify_browser_process_provenance(tables, profile, built->environment, browser); !captured) {
      return std::unexpected(std::move(captured.error().text));
    }
    // The starting view has done its work: the environment stays captured for the profile's views.
  }
  // Runs for new and reused environments alike, so admission and the startup expectation are
  // renewed on each call.
  auto admitted = admit_extension_environment(host_.extension_hosts(), profile, data_path);
  if (!admitted) return std::unexpected(std::string(admitted.error()));
  (*admitted)->started = true;
  // The host views about to run the profile's extensions attest their environment against the profile's folder.
  expect_profile_extension_startup(host_.extension_hosts(), profile, data_path);
  return {};
}

bool HostExtensionServices::folder_is_owned(const std::string& folder) {
  ViewConstructionTables& tables = host_.view_construction();
  platform::FileSystem& fs = construction_file_system(tables);
  // With no store root configured, no folder counts as owned and the disk is not consulted.
  return !store_root_.empty() && extension_folder_in_store(fs, store_root_, folder);
}

std::expected<ExtensionManifestRead, std::string> HostExtensionServices::read_extension_manifest(
    const std::string& folder) {
  ViewConstructionTables& tables = host_.view_construction();
  platform::FileSystem& fs = construction_file_system(tables);
  return read_manifest_in_folder(fs, folder);
}

// The refresh is a single invalidation for the profile; no set is recomputed here.
void HostExtensionServices::refresh_profile_native_sets(const ViewKey& profile) {
  send_actions_invalidated(host_.extension_hosts(), profile);
}

// Builds inside the environment it is given and refuses with E_POINTER when there is none, so it
// does not fall back to starting a browser of its own.
std::expected<BuiltContentView, std::string> HostExtensionServices::build_host_view(
    const ExtensionHostViewBuild& build) {
  if (!build.environment) return std::unexpected(wv::hr_text(wv::E_POINTER));
  ViewConstructionRequest request;
  request.target_window = parking_window_;
  ContentViewBuild content;
  content.captured = build.environment;
  auto built = builder_.build_view(request, content);
  // about:blank is skipped because it needs no navigation. If Navigate fails, the error is
  // returned and the new view is dropped with `built`.
  if (built && built->web_view && build.initial_url != "about:blank") {
    if (const wv::Hr hr = built->web_view->Navigate(build.initial_url); hr.failed()) {
      return std::unexpected(wv::hr_text(hr));
    }
  }
  return built;
}

std::optional<std::uint32_t> HostExtensionServices::observed_browser_process(const ViewKey& profile) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(profile);
  // A process id of 0 is treated like a missing entry, so callers get either a usable id or
  // nothing.
  if (found == captured.end() || found->second.browser.pid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(found->second.browser.pid);
}

// Does nothing until bind_popups has supplied the context. A missing extension is handed on as it
// is, the form drop_extension_runtimes uses.
void HostExtensionServices::close_popup(const ViewKey& profile, const std::optional<ViewKey>& extension) {
  if (popups_ != nullptr) close_profile_popup(*popups_, profile, extension);
}

// Needs a known front tab for the profile, as recorded by run_port_task. When it is missing the
// result is false and both the request and the deferral are left untouched for the caller.
bool HostExtensionServices::open_host_page_window(const ViewKey& profile, std::string_view url,
                                                  platform::webview2::NewWindowRequestedEventArgs& request,
                                                  std::shared_ptr<platform::webview2::Deferral>& deferral) {
  if (fronts_ == nullptr) return false;
  const auto front = fronts_->find(profile);
  if (front == fronts_->end() || !front->second.front_tab) return false;
  return open_window_beside_tab(host_, *front->second.front_tab, url, request, deferral);
}

// Replaces the host view of a running extension under the key that begin_extension_host_restart
// hands out. No key, or no runtime for it, ends the call without a report.
void land_extension_host_restart(ExtensionStartHost& host, const ExtensionRuntimeKey& key) {
  ExtensionHostTables& tables = host.tables;
  const auto next = begin_extension_host_restart(tables, key);
  if (!next) return;
  ExtensionRuntime* runtime = find_extension_runtime(tables, next->profile, next->extension);
  if (runtime == nullptr) return;
  tear_down_extension_view(host.host, host.construction, next->profile, runtime->view);
  // Taken before the waits below, because the table entry can vanish during them and a failed
  // restart retires it, while the report still needs these values.
  ExtensionRuntimeRequest request{runtime->folder, next->extension, runtime->extension_id, next->profile,
                                  runtime->identity};
  // Gathers every failure into one result, so that retirement and the failure report are written
  // once.
  const auto reopen = [&]() -> std::expected<void, std::string> {
    if (auto started = start_extension_profile(host, next->profile); !started) return started;
    auto view = open_extension_host_view(tables, host.host, host.construction, *next, request.extension_id,
                                         request.identity);
    if (!view) return std::unexpected(std::move(view.error()));
    // The table may have changed while the waits above pumped the loop.
    runtime = find_extension_runtime(tables, next->profile, next->extension);
    // Compares the whole key, generation included, so an entry that another start has put in its
    // place does not match. The fresh view belongs to no entry yet and has to be torn down here.
    if (runtime == nullptr || runtime->key != *next) {
      tear_down_extension_view(host.host, host.construction, next->profile, *view);
      return std::unexpected(std::string(kReplacementNotRetiredText));
    }
    runtime->view = std::move(*view);
    // Here the install works on the runtime inside the table, whereas a first start uses a local
    // one.
    ExtensionInstallRequest install{runtime, request.folder, request.extension_id};
    return install_extension_in_host(install, host.loop);
  };
  auto reopened = reopen();
  if (!reopened) {
    retire_extension_runtime(tables, host.host, host.construction, next->profile, next->extension, host.loop);
    report_extension_start(tables, request, std::move(reopened.error()), false);
    return;
  }
  auto manifest = host.services.read_extension_manifest(request.folder);
  // The extension already runs at this point, so an unreadable manifest only changes the text: the
  // id is reported instead of name and version.
  report_extension_start(tables, request, manifest ? extension_description(*manifest) : request.extension_id, true);
}

// Members are destroyed in reverse order, so the popup context and the start host go before
// `owned`, which holds the parts they were made from.
struct ExtensionPortBodies::Bound {
  xrw::BoundExtensionHost* parts = nullptr;
  std::unique_ptr<xrw::BoundExtensionHost> owned;
  std::unique_ptr<ExtensionStartHost> start;
  std::unique_ptr<ExtensionPopupContext> popups;
};

ExtensionPortBodies::ExtensionPortBodies(std::shared_ptr<ContentViewBuilder> builder,
                                         platform::win32::HWND parking_window, std::string store_root,
                                         std::shared_ptr<PortTaskBodies> others)
    : builder_(std::move(builder)),
      parking_window_(parking_window),
      store_root_(std::move(store_root)),
      others_(std::move(others)) {}

ExtensionPortBodies::~ExtensionPortBodies() {
  // The two handlers capture a raw pointer to the popup context and are cleared before it is
  // freed. If nothing was bound, none were set here and other handlers stay in place.
  if (!bound_) return;
  set_popup_dismissal(nullptr);
  set_popup_request_handler(nullptr);
}

// Builds the parts on first use and returns the same ones afterwards, whatever host is passed
// later. The host windows must exist, since the pointer is used unchecked; run_port_task tests for
// that first.
ExtensionPortBodies::Bound& ExtensionPortBodies::bound(EngineHost& host) {
  if (bound_) return *bound_;
  bound_ = std::make_unique<Bound>();
  platform::win32::WindowSystem* windows = webview_host::host_windows();
  // Kept on the heap because the tables, services and popup context are given addresses of its
  // members, which must not move.
  bound_->owned = std::unique_ptr<xrw::BoundExtensionHost>(new xrw::BoundExtensionHost{
      HostConstructionServices(host, *builder_), HostExtensionServices(host, *builder_, parking_window_, store_root_),
      HostExtensionPopupNative(host, *builder_, *windows), ExtensionToolbarHost{}});
  bound_->parts = bound_->owned.get();
  ExtensionHostTables& tables = host.extension_hosts();
  bound_->popups = std::make_unique<ExtensionPopupContext>(
      ExtensionPopupContext{tables, bound_->parts->toolbar.popups, host.view_construction().ledger,
                            bound_->parts->popup_native, extension_clock(tables)});
  // Handed over now because the services had to exist before the context and the toolbar's address
  // were available.
  bound_->parts->services.bind_popups(bound_->popups.get());
  bound_->parts->services.bind_fronts(&bound_->parts->toolbar.fronts);
  set_popup_dismissal([popups = bound_->popups.get()](platform::win32::HWND window) {
    dismiss_extension_popup(*popups, window);
  });
  set_popup_request_handler([popups = bound_->popups.get()](const ExtensionPopupBinding& binding,
                                                             PopupPageRequest request,
                                                             const PopupRequestResponder& responder) {
    handle_popup_request(*popups, binding, std::move(request), responder);
  });
  // Fills only empty slots, here and below, so hooks that were installed earlier stay in force.
  if (!tables.events) tables.events = host.wiring().events;
  if (tables.native == nullptr) tables.native = &bound_->parts->services;
  platform::UiLoop& loop = windows->loop();
  if (!tables.post_restart) {
    // The bodies live as long as the host that runs the landing.
    tables.post_restart = engine_host_restart_post(loop, [this](EngineHost& landing, const ExtensionRuntimeKey& key) {
      land_extension_host_restart(*bound(landing).start, key);
    });
  }
  bound_->start = std::make_unique<ExtensionStartHost>(ExtensionStartHost{
      tables, host.view_construction(), bound_->parts->construction, bound_->parts->services, loop});
  return *bound_;
}

void ExtensionPortBodies::bind_agent_tasks(EngineHost& host) {
  if (others_) others_->bind_agent_tasks(host);
}

void ExtensionPortBodies::bind_work_resources(EngineHost& host) {
  if (others_) others_->bind_work_resources(host);
}

// The three own operations count only with a builder; otherwise the answer is left to the other
// bodies, if there are any.
bool ExtensionPortBodies::performs(std::uint8_t operation) const {
  const bool own = operation == 67 || operation == 68 || operation == 72;
  return (own && builder_) || (others_ && others_->performs(operation));
}

// An own operation is handled only when host windows and a builder exist and the payload has an
// expected type. Everything else reaches the other bodies at the end, and without them the task
// has no effect.
void ExtensionPortBodies::run_port_task(EngineHost& host, PortTask& task) {
  if (task.operation == 67 && webview_host::host_windows() != nullptr && builder_) {
    if (auto* front = task.call.payload.get<ExtensionSurfaceFront>()) {
      // The latest front replaces the profile's earlier one, and open_host_page_window reads it
      // from there.
      bound(host).parts->toolbar.fronts.insert_or_assign(front->profile, *front);
      return;
    }
    if (auto* refresh = task.call.payload.get<ExtensionActionRefreshCall>()) {
      Bound& parts = bound(host);
      ExtensionHostTables& tables = host.extension_hosts();
      // One refresh call can expand into several requests, each settled on its own with the same
      // event sink.
      for (const ActionRefreshRequest& request : refresh_requests_of(tables, parts.parts->toolbar, *refresh))
        settle_action_refresh_task(tables, parts.parts->popup_native, request, tables.events);
      return;
    }
  }
  if (task.operation == 72 && webview_host::host_windows() != nullptr && builder_) {
    if (auto* invocation = task.call.payload.get<ExtensionPopupInvocation>()) {
      Bound& parts = bound(host);
      ExtensionHostTables& tables = host.extension_hosts();
      settle_extension_popup_task(*parts.popups, popup_request_of(tables, *invocation), tables.events);
      return;
    }
  }
  if (task.operation == 68 && webview_host::host_windows() != nullptr && builder_) {
    if (auto* change = task.call.payload.get<ExtensionRuntimeChange>()) {
      ExtensionStartHost& start = *bound(host).start;
      // The task counts as handled after the switch, even for a kind with no case.
      switch (change->kind) {
        case ExtensionRuntimeChangeKind::Start:
          start_extension_runtime_task(start, change->request);
          break;
        case ExtensionRuntimeChangeKind::Stop:
          disable_extension_task(start, change->request.profile, change->request.extension);
          break;
        case ExtensionRuntimeChangeKind::Remove:
          remove_extension_task(start, change->request);
          break;
      }
      return;
    }
  }
  if (others_) others_->run_port_task(host, task);
}

void drop_extension_runtimes(EngineHost& host) {
  ExtensionHostTables& tables = host.extension_hosts();
  // The open popup goes first: it is a view of one of the profiles' environments.
  if (tables.native != nullptr) {
    // No extension is named, so a profile with several runtimes is asked more than once. The call
    // must not change the runtime table while this loop walks it.
    for (const auto& [index, runtime] : tables.runtimes) tables.native->close_popup(runtime.key.profile, std::nullopt);
  }
  for (auto& [index, runtime] : tables.runtimes) {
    // Cleared before Close, so code that checks the flag during the closing already sees the view
    // as dead. The result of Close is ignored because the entry goes either way.
    if (runtime.view.live) runtime.view.live->store(false);
    if (runtime.view.controller) (void)runtime.view.controller->Close();
  }
  tables.runtimes.clear();
  // Emptied so that no further restart is posted through the tables; the handler set by
  // ExtensionPortBodies captures that object and is not needed once the runtimes are gone.
  tables.post_restart = nullptr;
}

}  // namespace nomvel::engine
