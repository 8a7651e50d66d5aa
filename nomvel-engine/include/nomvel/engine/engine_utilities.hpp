#pragma once
// Small self-contained routines other engine parts call: the text normalisers of a page's context information, the
// context-menu lookups, the content-protection request filters, the guard that asks a view's history once, and the
// two operations on browser processes left from an earlier run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::core {
class BrowserProcessChecker;
struct GenerationCleanupReport;
}  // namespace nomvel::core

namespace nomvel::engine {

namespace wv = platform::webview2;

// ---- text normalisers --------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxHttpUrlText = 8192;
inline constexpr std::size_t kMaxLabelChars = 1024;

// The serialisation of an http or https URL; none for a longer text, a parse failure or another scheme.
std::optional<std::string> parse_http_url(std::string_view text);
// The text's words joined by one space; none when nothing is left, when it is longer than 1,024 characters, or when
// it is not UTF-8.
std::optional<std::string> normalize_label_text(std::string_view text);

// ---- context-menu lookup -----------------------------------------------------------------------------------------

struct EngineMenuItem {
  enum class Kind : std::uint8_t { separator, submenu, command };
  Kind kind = Kind::command;
  std::int32_t command_id = 0;
  bool enabled = false;
  std::vector<EngineMenuItem> children;  // a submenu's items
};

// Whether an enabled command with this id is anywhere in the menu, submenus searched depth first.
bool menu_has_enabled_command(std::span<const EngineMenuItem> items, std::int32_t command_id);

struct ContextTexts {
  std::optional<std::string> first, second, third;
};
struct ContextTextChoice {
  std::uint8_t kind = 0;
  std::string text;
  friend bool operator==(const ContextTextChoice&, const ContextTextChoice&) = default;
};
// Kinds 1 to 3 take that text, 4 an empty text, any other kind is 0 with the first text; none when it is absent.
std::optional<ContextTextChoice> select_context_text(const ContextTexts& texts, std::uint8_t kind);

// ---- content-protection request filters ----------------------------------------------------------------------------

inline constexpr std::size_t kProtectionFilterSlots = 16;

struct ProtectionFilter {
  std::string_view pattern;
  wv::WebResourceContext context;
  friend bool operator==(const ProtectionFilter&, const ProtectionFilter&) = default;
};
// Slots 0-7 are "https://*", 8-15 "http://*", each over stylesheets, images, media, fonts, scripts, XHR, fetch and
// pings in that order; none from slot 16 on.
std::optional<ProtectionFilter> protection_filter(std::size_t slot);
// The slot's filter for the document's own requests; E_INVALIDARG without a call for a slot of 16 or more.
wv::Hr add_protection_filter(wv::WebView_22& view, std::size_t slot);
wv::Hr remove_protection_filter(wv::WebView_22& view, std::size_t slot);

// ---- history query guard -------------------------------------------------------------------------------------------

// UI thread. True the first time it is asked about this web view (by identity), false afterwards and while the set
// is in use; the view's history is asked once.
bool begin_history_query(const wv::WebView& view);

// ---- browser processes of an earlier run ---------------------------------------------------------------------------

// The file name of the browser's executable, which every process of its tree runs.
inline constexpr std::string_view kBrowserImageName = "chromium";

// Whether an executable's path names the browser: its last component is `browser_image_name`, ignoring ASCII case.
bool is_browser_image(std::string_view image_path, std::string_view browser_image_name = kBrowserImageName);

// What opening a recorded process finds. Gone: no process has the id, or the one that has it started at another
// time (the id was reused). Unknown: the process could not be checked (its status unreadable, no start time); such a
// process is never ended. Found: held by a handle confirmed by its start time.
enum class RecordedProcessState : std::uint8_t { found, gone, unknown };
struct RecordedProcess {
  RecordedProcessState state = RecordedProcessState::unknown;
  std::optional<platform::ProcessHandle> handle;  // found only
};

// The process list the openers read: the system's, or a folder laid out as it is (for the cases that must find a
// process whose status cannot be read).
inline constexpr std::string_view kProcessListRoot = "/proc";

// Opens the recorded process by its id and checks its start time against the recorded one.
RecordedProcess open_recorded_process(const platform::ProcessIdentity& recorded,
                                      std::string_view process_list = kProcessListRoot);

// A child of a recorded process: held, or unknown (no handle) when its status could not be read or its parent
// could not be confirmed.
struct ChildProcess {
  std::uint32_t pid = 0;
  std::optional<platform::ProcessHandle> handle;
};
// The children the process list names under the parent's id. A child that started before the parent's recorded
// start time is not the parent's (the parent's id was reused) and is skipped, as is one that ended meanwhile. None
// when the process list cannot be read. Handles of skipped processes are closed at once.
std::optional<std::vector<ChildProcess>> find_child_processes(const platform::ProcessIdentity& parent,
                                                              std::string_view process_list = kProcessListRoot);

inline constexpr std::uint8_t kLeftoverExited = 0;
inline constexpr std::uint8_t kLeftoverRunning = 1;
inline constexpr std::uint8_t kLeftoverUnknown = 2;

// Whether the recorded process still runs: exited (also when its id now names another process), running, unknown.
std::uint8_t probe_leftover_process(const platform::ProcessIdentity& identity);
// Ends a leftover browser and its children, all of which must be browser processes (nothing is ended otherwise),
// then proves within 2 seconds that they are gone. True when the tree is proven gone.
bool end_leftover_process_tree(const platform::ProcessIdentity& identity,
                               std::string_view browser_image_name = kBrowserImageName);

// The pair above as the generation code asks it of a recorded browser.
std::unique_ptr<core::BrowserProcessChecker> leftover_process_checker(
    std::string browser_image_name = std::string(kBrowserImageName));

// ---- what opening a generation cleared or kept ---------------------------------------------------------------------

// The labels of the two generations a run opens: the engine's under "private-runtime", the program's own windows'
// under "privileged-runtime".
inline constexpr std::string_view kPrivateGenerationLabel = "private";
inline constexpr std::string_view kPrivilegedGenerationLabel = "privileged";

inline constexpr std::string_view kClearedExitedText =
    "generation(s) left by unclean quits were cleared; their browsers had exited";
inline constexpr std::string_view kClearedEndedText = "generation(s) were cleared after ending their orphaned browsers";
inline constexpr std::string_view kClearedEmptyText = "generation(s) holding no browsing data were cleared";
inline constexpr std::string_view kKeptNotEndedText =
    "generation(s) stay until a reboot; their orphaned browsers could not be ended";
inline constexpr std::string_view kKeptUncheckedText =
    "generation(s) stay until a reboot; a browser they recorded could not be checked";

// The diagnostic lines of a generation's cleanup: one per kind of generation cleared or kept (in the order above,
// "privacy: <count> <label> WebView2 <text>"), then "privacy: <label> WebView2 cleanup is overdue: <note>" when the
// cleanup met a problem. Nothing when there is nothing to tell.
std::vector<std::string> report_generation_cleanup(std::string_view label, const core::GenerationCleanupReport& report);

// The view's cookie manager; none when the view has no cookie interface or does not give one.
std::shared_ptr<platform::webview2::CookieManager> cookie_manager_of(platform::webview2::WebView& web_view);

// ---- view utilities ----------------------------------------------------------------------------------------------

// Whether two of the layer's interfaces are one object's: each interface is a base of the object that answers it,
// so the address of the whole object stands for COM's IUnknown. False when either is missing.
template <typename A, typename B>
bool same_com_identity(const A* first, const B* second) {
  static_assert(std::is_polymorphic_v<A> && std::is_polymorphic_v<B>);
  if (first == nullptr || second == nullptr) return false;
  return dynamic_cast<const void*>(first) == dynamic_cast<const void*>(second);
}

// The view's cookie store, only while both the environment recorded for the view and the one the view reports are
// `expected`: a view rebuilt in another environment (a restarted browser) has another profile's cookies.
std::shared_ptr<platform::webview2::CookieManager> view_cookie_store(platform::webview2::WebView& web_view,
                                                                     const platform::webview2::Environment* recorded,
                                                                     const platform::webview2::Environment& expected);

// A content view's fixed settings, in this order: the default context menus on, the default script dialogs on, the
// built-in error page off. The first failure is answered and nothing after it is set.
wv::Hr apply_content_view_settings(wv::Settings& settings);

// The outcome class an agent action's one-byte fault code stands for (codes 0 to 39); none for a larger code.
inline constexpr std::size_t kFaultOutcomeCodes = 40;
std::optional<std::uint8_t> fault_outcome_class(std::uint8_t fault_code);

// The URL text when it is already in its parsed form; none when it does not parse or parsing would change it.
std::optional<std::string> canonical_url_text(std::string_view text);

// A work view's observation window as it is first shown: where it goes (CSS pixels at 96 DPI), until when it may
// still be shown, and whether it was.
struct ObservationWindowPlacement {
  platform::win32::HWND window = platform::win32::kNoWindow;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  platform::Clock::time_point deadline{};
  bool shown = false;
};
// Shows the observation window once, before its deadline, unless it already carries the clip owner's property (a
// clip owner placed it): placed without activation at the record's position and size scaled by the window's DPI,
// the controller sized to it and made visible, the window enabled and shown without activation; the record is then
// shown and the answer is `placement_holds`. False without doing anything after the deadline, when already shown,
// or when the property is present.
bool clip_owner_window(ObservationWindowPlacement& record, platform::win32::WindowSystem& windows,
                       platform::webview2::Controller& controller, platform::Clock& clock,
                       const std::function<bool()>& placement_holds);

}  // namespace nomvel::engine
