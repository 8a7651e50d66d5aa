/*
 * Builds the windows that run the program's own privileged pages: the numbered browser windows and
 * the launcher's panel. A browser window first reserves its label and a folder for its browser,
 * then its definition becomes a web-view build, which the host interface turns into a window. The
 * panel gets its folder from its caller and shares only the configuring step. The registry's list
 * of reserved labels is the shared state, read and extended under its mutex. Failures come back as
 * text, and the first one ends the sequence.
 */
#include "nomvel/desktop/privileged_windows.hpp"

#include <utility>

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/privileged_runtime.hpp"
#include "nomvel/desktop/set_up.hpp"

namespace nomvel::desktop {

namespace privileged_windows {

// Each definition is wrapped on its own, and the whole again, so that nothing here raises into the page. The
// built-ins are taken before any page script can change them.
constexpr std::string_view kInitScript = R"js((() => {
  try {
    const apply = Reflect.apply;
    const define = Object.defineProperty;
    const describe = Object.getOwnPropertyDescriptor;
    const toText = String;
    const trim = String.prototype.trim;
    const lower = String.prototype.toLowerCase;
    const noPrint = function print() {};
    for (const target of [Window.prototype, globalThis]) {
      try {
        define(target, "print", { value: noPrint, writable: false, configurable: false, enumerable: false });
      } catch (_) {}
    }
    const proto = Document.prototype;
    let saved;
    let savedDescriptor;
    try {
      savedDescriptor = describe(proto, "execCommand");
      saved = savedDescriptor ? savedDescriptor.value : undefined;
    } catch (_) {}
    const guard = function execCommand(...given) {
      let command;
      try {
        command = apply(lower, apply(trim, toText(given[0]), []), []);
      } catch (_) {
        return false;
      }
      if (command === "print" || typeof saved !== "function") return false;
      const passed = given.length === 0 ? [] : [command];
      if (given.length > 1) passed.push(given[1]);
      if (given.length > 2) passed.push(given[2]);
      return apply(saved, this, passed);
    };
    const enumerable = !!(savedDescriptor && savedDescriptor.enumerable);
    for (const target of [proto, document]) {
      try {
        define(target, "execCommand", { value: guard, writable: false, configurable: false, enumerable });
      } catch (_) {}
    }
  } catch (_) {}
})();)js";

}  // namespace privileged_windows

std::string_view privileged_init_script() { return privileged_windows::kInitScript; }

// Takes the number browser_label_window reads from the label: a label without one is refused, and
// so is number 1, while 2 and above pass.
bool is_browser_window_label(std::string_view label) {
  const auto number = browser_label_window(label);
  // Window 1 is the main window, labelled "main".
  return number && *number >= 2;
}

// Returns a copy made under the lock, so a caller can sort or walk it freely. Labels reserved
// afterwards are missing from it.
std::vector<std::string> PrivilegedWindowRegistry::snapshot() const {
  const std::lock_guard lock(mutex_);
  return labels_;
}

PrivilegedWindowRegistry& process_privileged_windows() {
  static PrivilegedWindowRegistry registry;
  return registry;
}

// The label joins the registry only as the last step, so an attempt that fails at any check leaves
// it free for another try. Once it is in, a second reservation of the same label is refused.
std::expected<std::string, std::string> reserve_browser_environment(PrivilegedWindowRegistry& registry,
                                                                    const PrivilegedRuntimeSlot& slot,
                                                                    std::string_view label,
                                                                    const core::WebView2Platform& platform) {
  if (!is_browser_window_label(label)) return std::unexpected(std::string(kInvalidBrowserWindowLabel));
  // The slot stays null until the runtime's generation is prepared. Without one there is no record
  // to enter and no place for the folder.
  const core::WebView2Generation* generation = slot.get();
  if (generation == nullptr) return std::unexpected(std::string(kRuntimeNotPrepared));
  // Held from the duplicate check to the insertion, so that two builds cannot reserve one label.
  const std::lock_guard lock(registry.mutex_);
  for (const auto& taken : registry.labels_) {
    if (taken == label) return std::unexpected(std::string(kEnvironmentAlreadyReserved));
  }
  // The answer has two layers: no value carries an error's message, while a value of false means
  // the record has no room. Both end the attempt before a folder is made.
  auto room = core::try_add_webview2_process_to_record(generation->address(), platform);
  if (!room) return std::unexpected(room.error().message);
  if (!*room) return std::unexpected(std::string(kProcessRecordFull));
  auto folder = make_privileged_folder(*generation, label, kEnvironmentEscaped, platform);
  if (!folder) return std::unexpected(std::move(folder.error()));
  registry.labels_.emplace_back(label);
  return std::move(*folder);
}

// Only fills in a description; no window or browser starts here. The folder and the browser
// arguments sit beside the window's configuration because they belong to the environment, which
// the host creates before the window.
PrivilegedViewBuild configure_privileged_webview(const WindowDefinition& definition, std::string user_data,
                                                 std::string first_url) {
  PrivilegedViewBuild build;
  auto& window = build.window;
  window.label = definition.label;
  window.title = definition.title;
  // The casts drop fractions: a width of 1280.9 becomes 1280.
  window.width = static_cast<std::int32_t>(definition.inner_size.width);
  window.height = static_cast<std::int32_t>(definition.inner_size.height);
  // One positive dimension is enough to set a minimum, and the other is passed as it stands: 400
  // by 0 gives the pair (400, 0). With neither positive, min_size keeps its default.
  if (definition.min_inner_size.width > 0 || definition.min_inner_size.height > 0) {
    window.min_size = std::pair{static_cast<std::int32_t>(definition.min_inner_size.width),
                                static_cast<std::int32_t>(definition.min_inner_size.height)};
  }
  // Shown only by its reveal, and framed by its own caption bar.
  window.visible = false;
  window.decorations = false;
  window.url = std::move(first_url);
  window.background = kTransparent;
  window.document_scripts.emplace_back(privileged_init_script());
  window.refuse_downloads = true;
  build.user_data = std::move(user_data);
  build.environment.additional_browser_arguments = std::string(kPrivilegedBrowserArguments);
  return build;
}

// Used for browser windows only. The panel refuses new windows in its own builder and gets no
// page-load hook from here.
void install_chrome_hooks(PrivilegedViewBuild& build, platform::host::PageLoadHook page_load) {
  build.window.refuse_new_windows = true;
  build.window.on_page_load = std::move(page_load);
}

std::expected<void, std::string> build_privileged_browser_window(PrivilegedWindowRegistry& registry,
                                                                 const PrivilegedRuntimeSlot& slot,
                                                                 BrowserWindowBuildRequest request,
                                                                 BrowserWindowHost& host,
                                                                 const core::WebView2Platform& platform) {
  auto folder = reserve_browser_environment(registry, slot, request.label, platform);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Whatever label the definition carried is replaced, so the window bears the label its folder
  // was reserved under.
  request.definition.label = request.label;
  auto build = configure_privileged_webview(request.definition, std::move(*folder), std::string(kFirstDocument));
  install_chrome_hooks(build, std::move(request.page_load));
  if (auto built = host.build(std::move(build)); !built) return std::unexpected(std::move(built.error()));
  // Registered before the caption bar is asked for, so that the close on a caption failure already
  // finds the release handler in place.
  host.register_environment_release(request.label);
  auto caption = host.create_caption_bar(
      request.label, [handler = std::move(request.caption_handler)](std::uint8_t caption_request) {
        // The request may come without a caption handler, and calling an empty std::function
        // throws.
        if (handler) handler(caption_request);
      });
  if (!caption) {
    host.close(request.label);
    return std::unexpected(std::move(caption.error()));
  }
  return {};
}

// Runs the panel's steps in a fixed order and stops at the first error. It undoes nothing, so what
// earlier steps made stays with the host.
std::expected<void, std::string> build_privileged_panel_view(PanelViewHost& host, std::string panel_user_data,
                                                             std::atomic<std::uint8_t>& set_up_progress) {
  // Both refusals come before the progress bit is set, so a panel refused here is not counted as
  // started.
  if (!host.main_webview_exists()) return std::unexpected(std::string(kLauncherOwnerUnavailable));
  if (host.shutdown_requested()) return std::unexpected(std::string(kShutdownBeforePanel));
  WindowDefinition definition;
  definition.label = std::string(kPanelWebviewLabel);
  definition.title = "Nomvel";
  definition.inner_size = {static_cast<double>(kPanelWidth), static_cast<double>(kPanelHeight)};
  PanelViewBuild build;
  build.view = configure_privileged_webview(definition, std::move(panel_user_data), std::string(kFirstDocument));
  // The panel's page is transparent over the desktop: no colour of its own is set.
  build.view.window.background.reset();
  build.view.window.refuse_new_windows = true;
  // Put away far more often than shown: its page stops drawing while its window is hidden.
  build.view.window.view_hidden_with_window = true;
  // Set before the build rather than after it: a build that fails halfway may have started a
  // browser, and the program's end has to account for it. fetch_or keeps the bits set for other
  // views.
  set_up_progress.fetch_or(kPanelSetUpBit);
  if (auto built = host.build(std::move(build)); !built) return std::unexpected(std::move(built.error()));
  // Rounded corners are the window manager's on this desktop.
  if (auto set_up = host.set_up_browser_window(); !set_up) return std::unexpected(std::move(set_up.error()));
  host.apply_window_appearance();
  host.create_panel_owner();
  // A missing stable viewport is only logged; the panel goes on without it.
  if (!host.install_stable_viewport()) host.log_line(kStableViewportFailed);
  host.register_panel_event_handlers();
  // Has to follow create_panel_owner, since it publishes the owner made there.
  host.manage_panel_owner();
  host.apply_theme(host.read_appearance().value_or(std::string(kSystemAppearance)));
  // Asked a second time because a shutdown can begin while the steps above run. The caller then
  // gets an error although the panel's build was already handed to the host.
  if (host.shutdown_requested()) return std::unexpected(std::string(kShutdownBeforePanelNavigation));
  return {};
}

}  // namespace nomvel::desktop
