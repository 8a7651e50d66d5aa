#pragma once
// The extension runtimes as the running engine reaches them: the engine port's operation 68 carries a start, a stop
// or a removal of one extension of a profile to its task, over the host's own extension tables. The tasks'
// neighbours are the host's view construction tables and the content-view builder: a profile's browser is started
// with extensions allowed by a hidden view of the builder (whose environment the profile's tabs then share), host
// views are built hidden in that environment, and an extension's folder must lie in the program's extension store.
// A failed host view's restart lands here too: the view is opened again and the extension installed again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/extension_runtime_tasks.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

class ContentViewBuilder;
class EngineHost;
struct ExtensionPopupContext;
struct ExtensionSurfaceFront;

// What operation 68 carries: a start of the request's extension, its stop (switched off and its runtime retired),
// or its removal from the profile.
enum class ExtensionRuntimeChangeKind : std::uint8_t { Start, Stop, Remove };
struct ExtensionRuntimeChange {
  ExtensionRuntimeChangeKind kind = ExtensionRuntimeChangeKind::Start;
  ExtensionRuntimeRequest request;
};

// Reads `<folder>/manifest.json` (at most 1 MiB): the text, and its name and version, a "__MSG_<key>__" name
// resolved from the default locale's messages (the key matched without regard to case); the failure's text
// otherwise.
inline constexpr std::string_view kManifestUnreadableText = "The extension's manifest could not be read.";
std::expected<ExtensionManifestRead, std::string> read_manifest_in_folder(platform::FileSystem& fs,
                                                                          const std::string& folder);

// The start task's neighbours in the running engine host, and the web-view layer as its host views use it.
class HostExtensionServices final : public ExtensionStartServices, public ExtensionHostNative {
 public:
  HostExtensionServices(EngineHost& host, ContentViewBuilder& builder, platform::win32::HWND parking_window,
                        std::string store_root);

  // Closed to native work, tombstoned or blocked.
  bool profile_unavailable(const ViewKey& profile) override;
  bool profile_is_private(const ViewKey& profile) override;
  std::expected<std::string, std::string> check_profile_data_path(const ViewKey& profile) override;
  // A profile whose browser runs (a captured environment) has it already; otherwise a hidden view of the builder
  // starts it and its environment is captured. Either way its extension environment is admitted and marked started.
  std::expected<void, std::string> bootstrap_extension_profile(const ViewKey& profile, const std::string& data_path,
                                                               platform::Clock::time_point deadline) override;
  bool folder_is_owned(const std::string& folder) override;
  std::expected<ExtensionManifestRead, std::string> read_extension_manifest(const std::string& folder) override;
  // The shell is told that the profile's extensions changed, so it asks for their state again.
  void refresh_profile_native_sets(const ViewKey& profile) override;

  std::expected<BuiltContentView, std::string> build_host_view(const ExtensionHostViewBuild& build) override;
  std::optional<std::uint32_t> observed_browser_process(const ViewKey& profile) override;
  // Closes the host's open popup when it shows the profile's extension (any of its extensions without one).
  void close_popup(const ViewKey& profile, const std::optional<ViewKey>& extension) override;
  // The host's popups, once the toolbar tasks are bound.
  void bind_popups(ExtensionPopupContext* popups) { popups_ = popups; }
  // A host page's window opens as a tab beside the tab in front of the profile's focused window, once the shell
  // published one.
  bool open_host_page_window(const ViewKey& profile, std::string_view url,
                             platform::webview2::NewWindowRequestedEventArgs& request,
                             std::shared_ptr<platform::webview2::Deferral>& deferral) override;
  // The tabs in front of the profiles' surfaces, once the toolbar tasks are bound.
  void bind_fronts(const ViewKeyMap<ExtensionSurfaceFront>* fronts) { fronts_ = fronts; }

 private:
  EngineHost& host_;
  ExtensionPopupContext* popups_ = nullptr;
  const ViewKeyMap<ExtensionSurfaceFront>* fronts_ = nullptr;
  ContentViewBuilder& builder_;
  platform::win32::HWND parking_window_;
  std::string store_root_;
};

// Where a posted restart of a runtime's host view lands: when the restart is still due, the runtime moves to its
// next generation, its old view goes, the profile's browser is started again when it ended, and a new host view is
// opened and the extension installed in it again. A restart that fails retires the runtime; either way the shell
// hears the start's outcome and that the profile's extensions changed.
void land_extension_host_restart(ExtensionStartHost& host, const ExtensionRuntimeKey& key);

// The port task bodies of the extension runtimes: operation 68 with an `ExtensionRuntimeChange`, operation 67 with a
// surface front or an action refresh (`extension_popup_host.hpp`), operation 72 with a click on an action. The first
// task binds the host's extension tables (their event sink, the web-view layer, the restart post, the popups). Every
// other operation goes to `others`.
class ExtensionPortBodies final : public PortTaskBodies {
 public:
  ExtensionPortBodies(std::shared_ptr<ContentViewBuilder> builder, platform::win32::HWND parking_window,
                      std::string store_root, std::shared_ptr<PortTaskBodies> others = {});
  ~ExtensionPortBodies() override;
  void run_port_task(EngineHost& host, PortTask& task) override;
  bool performs(std::uint8_t operation) const override;
  // The agent tasks are the view bodies' (`others`).
  void bind_agent_tasks(EngineHost& host) override;
  void bind_work_resources(EngineHost& host) override;

 private:
  struct Bound;
  Bound& bound(EngineHost& host);

  std::shared_ptr<ContentViewBuilder> builder_;
  platform::win32::HWND parking_window_;
  std::string store_root_;
  std::shared_ptr<PortTaskBodies> others_;
  std::unique_ptr<Bound> bound_;
};

// Drops every runtime of the host (their host views closed, nothing switched off): the host's final teardown.
void drop_extension_runtimes(EngineHost& host);

}  // namespace nomvel::engine
