// The content-view builder over the web-view host layer and the bracket's neighbours in the engine host.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/native_extension_bootstrap.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/container_window.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace nomvel::engine {

namespace content_view_builder {

namespace wv = platform::webview2;

class WebViewHostBuilder final : public ContentViewBuilder {
 public:
  WebViewHostBuilder(wv::Loader& loader, ExtensionBootstrap bootstrap, bool browser_extensions)
      : loader_(loader), bootstrap_(std::move(bootstrap)), browser_extensions_(browser_extensions) {}

  std::expected<BootstrapHold, BootstrapRefusal> run_native_extension_bootstrap(
      const ViewConstructionRequest& request, const std::string& data_path) override {
    if (!bootstrap_) return BootstrapHold{};
    return bootstrap_(request, data_path);
  }

  ProfileEnvironmentOptions environment_options(const ViewConstructionRequest& request) override {
    return {.browser_extensions = browser_extensions_ && !request.storage.is_private()};
  }

  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    if (request.target_window == platform::win32::kNoWindow)
      return std::unexpected(std::string("the view's presentation target is not a window"));
    webview_host::WebViewAttributes attributes;
    attributes.visible = false;
    attributes.in_private = request.storage.is_private();
    attributes.data_directory = build.data_path;
    // The person's proxy is a switch of the browser: a browser this build starts takes the setting as it is now.
    attributes.proxy = stored_proxy_setting();
    attributes.flags.refuse_downloads = !build.takes_downloads;
    if (request.bounds) {
      attributes.position = webview_host::ViewExtent{request.bounds->x, request.bounds->y, true};
      attributes.size = webview_host::ViewExtent{request.bounds->width, request.bounds->height, true};
    }
    auto callbacks = std::make_shared<webview_host::WebViewCallbacks>();
    callbacks->context_menu = build.handlers.context_menu;
    callbacks->navigation = build.handlers.navigation;
    if (build.handlers.navigation_failure) {
      // The layer follows each navigation to its end, and so classifies its failure, only for a view with a state
      // callback; the view's own observer reads the states.
      callbacks->navigation_state = [](const webview_host::NavigationStateEvent&) {};
      callbacks->failure = [report = build.handlers.navigation_failure](const webview_host::NavigationFailure& failed) {
        report(failed.kind, failed.uri);
      };
    }
    if (build.handlers.permission) {
      callbacks->permission_policy = [decide = build.handlers.permission](webview_host::PermissionKindCode kind) {
        return decide(static_cast<std::uint8_t>(kind));
      };
    }
    if (build.handlers.permission_prompt) {
      callbacks->permission_prompt = [ask = build.handlers.permission_prompt](
                                         webview_host::PermissionKindCode kind, std::string_view uri,
                                         std::shared_ptr<wv::PermissionRequestedEventArgs> args,
                                         std::shared_ptr<wv::Deferral> deferral) {
        return ask(static_cast<std::uint8_t>(kind), uri, std::move(args), std::move(deferral));
      };
    }
    if (build.handlers.new_window) callbacks->new_window = layer_new_window_callback(build.handlers.new_window);
    if (build.handlers.close_requested) {
      callbacks->close_requested = [close = build.handlers.close_requested](wv::WebView&, wv::EmptyEventArgs&) {
        close();
      };
    }
    attributes.callbacks = std::move(callbacks);
    webview_host::WindowsAttributes windows =
        windows_attributes(build.options ? *build.options : environment_options(request));
    windows.environment = build.captured;
    // A content view of a profile with an admitted extension environment attests it; the profile's bootstrap view,
    // which loads nothing, passes the fence.
    if (windows.browser_extensions && build.handlers.extension_environment)
      windows.extension_startup_fence = build.handlers.extension_environment;
    windows.environment_created = [&build](const std::shared_ptr<wv::Environment>& environment) {
      if (build.hook) build.hook(environment);
    };
    auto made = webview_host::construct_webview(loader_, request.target_window, false, std::move(attributes), windows);
    if (!made) return std::unexpected(made.error().text());
    std::shared_ptr<webview_host::WebViewRecord> record = std::move(*made);
    BuiltContentView built;
    built.controller = record->hosted.controller;
    built.web_view = record->webview;
    built.environment = record->environment;
    built.host_record = std::move(record);
    return built;
  }

  std::expected<std::shared_ptr<wv::Environment>, std::string> start_environment(
      const ViewConstructionRequest& request, const std::string& data_path) override {
    auto created = webview_host::create_webview_environment(loader_, environment_attributes(request, data_path),
                                                            windows_attributes(environment_options(request)));
    if (!created) return std::unexpected(wv::hr_text(created.error()));
    return std::move(*created);
  }

  bool prestart_environment(const ViewConstructionRequest& request, const std::string& data_path,
                            EnvironmentStarted started) override {
    return webview_host::start_webview_environment(
               loader_, environment_attributes(request, data_path), windows_attributes(environment_options(request)),
               [started = std::move(started)](wv::Hr hr, std::shared_ptr<wv::Environment> environment) mutable {
                 started(hr.succeeded() ? std::move(environment) : nullptr);
               })
        .succeeded();
  }

  std::uint32_t environment_browser_process(wv::Environment& environment) override {
    auto browser = find_single_browser_process(environment);
    return browser ? browser->process_id : 0;
  }

  std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView& view) override {
    if (!view.web_view) return std::unexpected(wv::hr_text(wv::E_POINTER));
    auto process = view.web_view->get_BrowserProcessId();
    if (!process) return std::unexpected(wv::hr_text(process.error()));
    return *process;
  }

  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    if (!view.web_view) return std::unexpected(wv::hr_text(wv::E_POINTER));
    if (const wv::Hr hr = view.web_view->Navigate(url); hr.failed()) return std::unexpected(wv::hr_text(hr));
    return {};
  }

 private:
  // What a profile's browser is started with when no view's build starts it.
  static webview_host::WebViewAttributes environment_attributes(const ViewConstructionRequest& request,
                                                                const std::string& data_path) {
    webview_host::WebViewAttributes attributes;
    attributes.in_private = request.storage.is_private();
    attributes.data_directory = data_path;
    attributes.proxy = stored_proxy_setting();
    return attributes;
  }
  static webview_host::WindowsAttributes windows_attributes(const ProfileEnvironmentOptions& options) {
    webview_host::WindowsAttributes windows;
    if (options.browser_extensions) {
      // A persistent profile's browser runs with extensions allowed, so that its extensions reach its tabs; which
      // of them run is the extension runtimes' business, not the view's.
      windows.browser_extensions = true;
      windows.extension_startup_fence = [](wv::Environment&, wv::WebView&) { return wv::Hr(wv::S_OK); };
    }
    return windows;
  }

  wv::Loader& loader_;
  ExtensionBootstrap bootstrap_;
  bool browser_extensions_ = false;
};

// The builder as the host's constructions use it: a persistent profile's extension bootstrap and the admission of
// its extension environment are the host's, the rest is the layer's builder.
class HostBootstrapBuilder final : public ForwardingContentViewBuilder {
 public:
  HostBootstrapBuilder(EngineHost& host, ContentViewBuilder& builder, ViewConstructionServices& services)
      : ForwardingContentViewBuilder(builder), host_(host), services_(services) {}

  std::expected<BootstrapHold, BootstrapRefusal> run_native_extension_bootstrap(
      const ViewConstructionRequest& request, const std::string& data_path) override {
    return run_content_view_bootstrap(host_, to_, services_, request, data_path);
  }
  bool admit_extension_environment(const ViewConstructionRequest& request, const std::string& data_path) override {
    return engine::admit_extension_environment(host_.extension_hosts(), request.profile, data_path).has_value();
  }
  // Against the profile's own attestation record, which its bootstrap made. Called inside the build, while the
  // host is borrowed by this construction.
  ExtensionEnvironmentAttestation extension_environment_attestation(const ViewConstructionRequest& request) override {
    return [&tables = host_.extension_hosts(), profile = request.profile](
               const std::shared_ptr<wv::Environment>& environment, wv::WebView& view) {
      return attest_profile_extension_startup(tables, profile, environment, view);
    };
  }

 private:
  EngineHost& host_;
  ViewConstructionServices& services_;
};

}  // namespace content_view_builder

std::function<void(webview_host::NewWindowRequest)> layer_new_window_callback(ContentViewHandlers::NewWindow handler) {
  return [handler = std::move(handler)](webview_host::NewWindowRequest request) {
    // Without a handler the layer's record refuses the request as it goes.
    if (!handler || !request.request.args) return;
    auto args = std::exchange(request.request.args, nullptr);
    auto deferral = std::exchange(request.request.deferral, nullptr);
    request.request.resolved = true;
    handler(request.uri, std::move(args), std::move(deferral));
  };
}

std::unique_ptr<ContentViewBuilder> make_webview_host_builder(platform::webview2::Loader& loader,
                                                              ExtensionBootstrap bootstrap, bool browser_extensions) {
  return std::make_unique<content_view_builder::WebViewHostBuilder>(loader, std::move(bootstrap), browser_extensions);
}

HostConstructionServices::HostConstructionServices(EngineHost& host, ContentViewBuilder& builder)
    : host_(host), builder_(builder) {}

std::optional<std::vector<CleanupIncident>> HostConstructionServices::take_cleanup_incidents() {
  auto taken = webview_host::take_cleanup_incidents();
  // The layer answers an empty list and raises its fault flag when the registry was in use; once that flag is up
  // the layer has lost native bookkeeping and the host cannot go on either way.
  if (webview_host::native_fault_flag()) return std::nullopt;
  std::vector<CleanupIncident> incidents;
  incidents.reserve(taken.size());
  for (auto& [id, record] : taken) {
    auto window = std::make_shared<webview_host::ContainerWindow>(std::move(record));
    std::weak_ptr<webview_host::ContainerWindow> watched = window;
    incidents.push_back(CleanupIncident{id, std::move(window), [watched] {
                                          const auto held = watched.lock();
                                          return held && webview_host::verify_container_window(*held);
                                        }});
  }
  return incidents;
}

void HostConstructionServices::drain_completed_constructions() { engine::drain_completed_constructions(host_); }

void HostConstructionServices::tear_down_host() { tear_down_engine_host(host_); }

std::vector<ViewKey> HostConstructionServices::retire_profile(const ViewKey& profile) {
  // The extension worker goes first: its host views are the profile's too, and a worker left enabled would keep
  // its browser busy while the profile waits for that browser to exit. Without windows no extension was started.
  if (platform::win32::WindowSystem* windows = webview_host::host_windows()) {
    retire_profile_extensions(host_.extension_hosts(), host_.view_construction(), *this, profile, windows->loop());
  }
  ViewTaskHost& tasks = host_.view_tasks();
  std::vector<ViewKey> retired;
  for (const auto& [key, view] : tasks.views) {
    if (view.native.profile == profile) retired.push_back(key);
  }
  std::ranges::sort(retired, view_key_before);
  for (const ViewKey& key : retired) static_cast<void>(retire_task_view(tasks, key));
  // The one view the host keeps for the profile outside its tabs: a spare nobody is using goes with them.
  retire_profile_spare_view(tasks, profile);
  // The published rule handles are the profile's last hold on its browser's rule store.
  host_.content_policy().rule_records.erase(profile);
  return retired;
}

std::vector<ViewKey> HostConstructionServices::view_profiles() {
  std::vector<ViewKey> profiles;
  for (const auto& [key, view] : host_.view_tasks().views) profiles.push_back(view.native.profile);
  return profiles;
}

void HostConstructionServices::emit_view_gone(const ViewKey& view) {
  if (const auto& events = host_.wiring().events) {
    events(EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(view)), std::nullopt);
  }
}

std::expected<ConstructedView, ConstructionRefused> HostConstructionServices::construct_content_view(
    ViewConstructionTables& host, const ViewConstructionRequest& request) {
  // Bound at each construction, so that the tables follow the host wherever it lives.
  host.scriptlets = &host_.scriptlets();
  host.process_scripts = &host_.user_content();
  host.user_scripts = &host_.user_content_scopes();
  content_view_builder::HostBootstrapBuilder bootstrapping(host_, builder_, *this);
  return engine::construct_content_view(host, bootstrapping, request);
}

}  // namespace nomvel::engine
