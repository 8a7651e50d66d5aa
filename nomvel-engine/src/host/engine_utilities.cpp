/*
 * Helpers the engine shares: they check and normalize texts, look up menu and context choices, set
 * up web views and place an owner window. The largest part deals with browser processes left over
 * from earlier. A process is known by its id together with its start time, opened as a handle, and
 * ended with its direct children only when each of them is shown to be the browser's own. Doubt is
 * reported as unknown, empty or false, not as success.
 */
#include "nomvel/engine/engine_utilities.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

// The order sets the slot numbers of protection_filter, and each context serves two slots, one per
// scheme.
constexpr wv::WebResourceContext kProtectedContexts[] = {
    wv::WebResourceContext::STYLESHEET, wv::WebResourceContext::IMAGE,  wv::WebResourceContext::MEDIA,
    wv::WebResourceContext::FONT,       wv::WebResourceContext::SCRIPT, wv::WebResourceContext::XML_HTTP_REQUEST,
    wv::WebResourceContext::FETCH,      wv::WebResourceContext::PING,
};
// Eight contexts for two schemes make sixteen slots; adding a context without changing the slot
// count stops the build.
static_assert(std::size(kProtectedContexts) * 2 == kProtectionFilterSlots);

// One limit for the whole tree, not for each process in it.
constexpr std::chrono::milliseconds kTreeEndLimit{2000};

using HistoryQueried = BorrowCell<std::unordered_set<const void*>>;

// Each thread has its own set. It holds bare addresses, which do not keep a view alive.
HistoryQueried& history_queried() {
  thread_local HistoryQueried queried;
  return queried;
}

// Splits at '/' only; a path that ends in one gives an empty name.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A bound well above any system's process count: the list is read whole.
constexpr std::size_t kMostProcesses = std::size_t{1} << 22;

// Gone is evidence that a process has ended, unreadable is not. Callers must keep them apart, or a
// process that merely cannot be inspected would count as ended.
enum class StatRead : std::uint8_t { read, gone, unreadable };

// The status fields of `pid` as the process list gives them.
StatRead read_listed_stat(std::string_view process_list, std::uint32_t pid, platform::ProcessStat& stat) {
  auto file = platform::real_file_system().open(std::string(process_list) + "/" + std::to_string(pid) + "/stat",
                                                platform::OpenMode::read);
  if (!file) return file.error().kind == platform::FsErrorKind::not_found ? StatRead::gone : StatRead::unreadable;
  auto text = file->read_up_to(4096);
  // A process can end between the open and the read; the read then fails with ESRCH, which means
  // gone just as a missing entry does.
  if (!text) return text.error().os_code == ESRCH ? StatRead::gone : StatRead::unreadable;
  auto parsed = platform::parse_process_stat(*text);
  if (!parsed) return StatRead::unreadable;
  // Written only on success; after the other two results `stat` still holds what the caller put
  // there.
  stat = *parsed;
  return StatRead::read;
}

// Only "not found" proves the end. Any other failure, such as a denied access, stays unknown.
RecordedProcessState open_state(const platform::FsError& error) {
  return error.kind == platform::FsErrorKind::not_found ? RecordedProcessState::gone : RecordedProcessState::unknown;
}

enum class Member : std::uint8_t { gone, browser, other };

// Whether the held process runs the browser; one that ended meanwhile is gone.
Member image_member(const platform::ProcessHandle& handle, std::string_view image) {
  const auto path = handle.image_path();
  // A path that cannot be read counts as another program's, so the process is not ended.
  if (!path) return path.error().kind == platform::FsErrorKind::not_found ? Member::gone : Member::other;
  return is_browser_image(*path, image) ? Member::browser : Member::other;
}

// Adapts the two leftover functions to the core's interface. The image name matters only for
// ending: a check goes by id and creation time alone.
class LeftoverProcessChecker final : public core::BrowserProcessChecker {
 public:
  explicit LeftoverProcessChecker(std::string image) : image_(std::move(image)) {}
  core::BrowserProcessState check(const core::BrowserProcessIdentity& identity) override {
    switch (probe_leftover_process({identity.process_id, identity.creation_time})) {
      case kLeftoverExited: return core::BrowserProcessState::exited;
      case kLeftoverRunning: return core::BrowserProcessState::running;
      default: return core::BrowserProcessState::unknown;
    }
  }
  bool end(const core::BrowserProcessIdentity& identity) override {
    return end_leftover_process_tree({identity.process_id, identity.creation_time}, image_);
  }

 private:
  std::string image_;
};

}  // namespace

// The length is bounded before parsing. The result is the parser's own spelling of the address,
// which may differ from the text given.
std::optional<std::string> parse_http_url(std::string_view text) {
  if (text.size() > kMaxHttpUrlText) return std::nullopt;
  const auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return std::string(parsed->href());
}

// Trims the text and turns each run of white space into one space. A space is written only when
// another character follows, so leading and trailing ones vanish: "  a \t b " becomes "a b", three
// characters. The limit counts decoded characters, not bytes; invalid UTF-8 or an empty result
// gives nothing.
std::optional<std::string> normalize_label_text(std::string_view text) {
  std::string joined;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) return std::nullopt;
    if (core::utf8::is_white_space(*c)) {
      // White space before the first character leaves this false, which is what drops it.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) {
      joined.push_back(' ');
      ++chars;
      pending_space = false;
    }
    joined.append(text.substr(start, pos - start));
    if (++chars > kMaxLabelChars) return std::nullopt;
  }
  if (joined.empty() || chars > kMaxLabelChars) return std::nullopt;
  return joined;
}

// Searches depth first. A disabled item with the id does not end the search, as another may be
// enabled, and a submenu's own enabled flag is not consulted.
bool menu_has_enabled_command(std::span<const EngineMenuItem> items, std::int32_t command_id) {
  for (const EngineMenuItem& item : items) {
    switch (item.kind) {
      case EngineMenuItem::Kind::separator: break;
      case EngineMenuItem::Kind::submenu:
        if (menu_has_enabled_command(item.children, command_id)) return true;
        break;
      case EngineMenuItem::Kind::command:
        if (item.command_id == command_id && item.enabled) return true;
        break;
    }
  }
  return false;
}

// Kinds 1 to 3 pick a text and fail when it is absent. Kind 4 always succeeds with an empty text.
// Any other kind falls back to the first text but is reported as 0: kind 9 with the first text
// "abc" gives {0, "abc"}.
std::optional<ContextTextChoice> select_context_text(const ContextTexts& texts, std::uint8_t kind) {
  const std::optional<std::string>* chosen = &texts.first;
  switch (kind) {
    case 1: break;
    case 2: chosen = &texts.second; break;
    case 3: chosen = &texts.third; break;
    case 4: return ContextTextChoice{4, {}};
    default: kind = 0; break;
  }
  if (!*chosen) return std::nullopt;
  return ContextTextChoice{kind, **chosen};
}

// The lower half of the slots is https, the upper half http. Slot 3 gives https with FONT; slot 11
// gives http with 11 % 8 = 3, FONT again.
std::optional<ProtectionFilter> protection_filter(std::size_t slot) {
  if (slot >= kProtectionFilterSlots) return std::nullopt;
  const std::size_t half = kProtectionFilterSlots / 2;
  return ProtectionFilter{slot < half ? "https://*" : "http://*", kProtectedContexts[slot % half]};
}

// Covers requests made by documents, not those of shared or service workers.
wv::Hr add_protection_filter(wv::WebView_22& view, std::size_t slot) {
  const auto filter = protection_filter(slot);
  if (!filter) return wv::E_INVALIDARG;
  return view.AddWebResourceRequestedFilterWithRequestSourceKinds(std::string(filter->pattern), filter->context,
                                                                  wv::WebResourceRequestSourceKinds::DOCUMENT);
}

// Has to rebuild exactly the pattern, context and source kind the add call used for the slot,
// because WebView2 removes a filter by those values.
wv::Hr remove_protection_filter(wv::WebView_22& view, std::size_t slot) {
  const auto filter = protection_filter(slot);
  if (!filter) return wv::E_INVALIDARG;
  return view.RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string(filter->pattern), filter->context,
                                                                     wv::WebResourceRequestSourceKinds::DOCUMENT);
}

// True the first time this thread asks for the view, false afterwards. It is also false while the
// set is borrowed elsewhere, so a nested call begins no query.
bool begin_history_query(const wv::WebView& view) {
  auto queried = history_queried().try_borrow_mut();
  return queried && queried->insert(&view).second;
}

// Compares the last path component alone, ignoring ASCII case; the folder plays no part.
bool is_browser_image(std::string_view image_path, std::string_view browser_image_name) {
  return core::utf8::ascii_iequals(file_name_of(image_path), browser_image_name);
}

// Ids are reused, so the start time decides. If 812 was recorded with start time 5000 and the list
// now shows 812 with 9000, the recorded process is gone and the present one is left alone.
RecordedProcess open_recorded_process(const platform::ProcessIdentity& recorded, std::string_view process_list) {
  platform::ProcessStat stat;
  switch (read_listed_stat(process_list, recorded.pid, stat)) {
    case StatRead::gone:
      return {RecordedProcessState::gone, std::nullopt};
    case StatRead::unreadable:
      return {RecordedProcessState::unknown, std::nullopt};
    case StatRead::read:
      break;
  }
  // Must come before the comparison: a start time of zero says nothing, and comparing it would
  // report the process as gone.
  if (stat.start_time == 0) return {RecordedProcessState::unknown, std::nullopt};
  if (stat.start_time != recorded.start_time) return {RecordedProcessState::gone, std::nullopt};
  auto handle = platform::ProcessHandle::open(recorded);
  if (!handle) return {open_state(handle.error()), std::nullopt};
  return {RecordedProcessState::found, std::move(*handle)};
}

// Finds direct children, not grandchildren. An entry without a handle stands for a process that
// may be a child but could not be proven one, and callers must treat it as a failure. An empty
// optional means the list itself could not be read.
std::optional<std::vector<ChildProcess>> find_child_processes(const platform::ProcessIdentity& parent,
                                                              std::string_view process_list) {
  auto names = platform::real_file_system().list_directory(std::string(process_list), kMostProcesses);
  if (!names) return std::nullopt;
  std::vector<ChildProcess> children;
  for (const std::string& name : *names) {
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number that fits, so entries such as "self" or "12x" are passed
    // over, as is the parent itself.
    if (error != std::errc() || end != name.data() + name.size() || pid == 0 || pid == parent.pid) continue;
    platform::ProcessStat stat;
    const StatRead read = read_listed_stat(process_list, pid, stat);
    if (read == StatRead::gone) continue;
    // A process whose parent cannot be read may be the parent's: the tree cannot be proven without it.
    if (read == StatRead::unreadable) {
      children.push_back({pid, std::nullopt});
      continue;
    }
    if (stat.parent != parent.pid) continue;
    if (stat.start_time == 0) {
      children.push_back({pid, std::nullopt});
      continue;
    }
    // Started before the parent: it only came to name the parent's id after that id was reused.
    if (stat.start_time < parent.start_time) continue;
    auto handle = platform::ProcessHandle::open({pid, stat.start_time});
    if (!handle) {
      // A child that ended before it could be opened is left out; one that could not be opened for
      // another reason stays as unproven.
      if (open_state(handle.error()) == RecordedProcessState::unknown) children.push_back({pid, std::nullopt});
      continue;
    }
    // The parent once more, now that the handle holds the child: a child reparented meanwhile is not proven.
    platform::ProcessStat again;
    const StatRead confirmed = read_listed_stat(process_list, pid, again);
    // Both signs are needed: a missing list entry while the handle still shows a running process
    // falls through to the unproven case.
    if (confirmed == StatRead::gone && handle->signalled()) continue;
    if (confirmed == StatRead::read && again.parent == parent.pid && again.start_time == stat.start_time) {
      children.push_back({pid, std::move(*handle)});
    } else {
      children.push_back({pid, std::nullopt});
    }
  }
  return children;
}

// A process still listed may already have ended, so a found one is also asked through its handle
// before it is called running.
std::uint8_t probe_leftover_process(const platform::ProcessIdentity& identity) {
  const RecordedProcess opened = open_recorded_process(identity);
  switch (opened.state) {
    case RecordedProcessState::gone:
      return kLeftoverExited;
    case RecordedProcessState::unknown:
      return kLeftoverUnknown;
    case RecordedProcessState::found:
      break;
  }
  return opened.handle->signalled() ? kLeftoverExited : kLeftoverRunning;
}

// Works in two stages: first the browser and all its children are checked, then they are ended. A
// refusal in the first stage therefore leaves every process running. True means the tree was
// already gone or was seen to end.
bool end_leftover_process_tree(const platform::ProcessIdentity& identity, std::string_view browser_image_name) {
  RecordedProcess root = open_recorded_process(identity);
  if (root.state == RecordedProcessState::gone) return true;
  if (root.state == RecordedProcessState::unknown) return false;
  switch (image_member(*root.handle, browser_image_name)) {
    case Member::gone: return true;
    case Member::other: return false;
    case Member::browser: break;
  }
  auto children = find_child_processes(identity);
  if (!children) return false;
  // The children first, the browser last; anything in the tree that cannot be checked or is not the browser's own
  // is not ours to end, and nothing is ended then.
  std::vector<platform::ProcessHandle> tree;
  // A child that ended in the meantime is skipped, since it needs no ending.
  for (ChildProcess& child : *children) {
    if (!child.handle) return false;
    switch (image_member(*child.handle, browser_image_name)) {
      case Member::gone:
        continue;
      case Member::other:
        return false;
      case Member::browser:
        tree.push_back(std::move(*child.handle));
    }
  }
  tree.push_back(std::move(*root.handle));
  // A failed kill is not reported here; the wait below decides by whether the process really
  // ended.
  for (const platform::ProcessHandle& process : tree) static_cast<void>(process.kill());
  auto& clock = platform::real_clock();
  const auto deadline = clock.now() + kTreeEndLimit;
  for (const platform::ProcessHandle& process : tree) {
    // Every wait draws on the same deadline: if the first process takes 1500 ms, about 500 ms
    // remain for the rest. Once the time is spent the wait is zero, so a process that has already
    // ended still counts.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (!process.signalled(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  // A second look catches children the browser started after the first list was read. These are
  // not ended here; one still running, or not provable, makes the result false.
  const auto after = find_child_processes(identity);
  if (!after) return false;
  for (const ChildProcess& child : *after) {
    if (!child.handle || !child.handle->signalled()) return false;
  }
  return true;
}

// Takes over the image name, and the returned checker belongs to the caller.
std::unique_ptr<core::BrowserProcessChecker> leftover_process_checker(std::string browser_image_name) {
  return std::make_unique<LeftoverProcessChecker>(std::move(browser_image_name));
}

// Gives one line for each group that has entries, the cleared ones before the kept ones, and the
// overdue note last. An empty report without a note gives no lines.
std::vector<std::string> report_generation_cleanup(std::string_view label, const core::GenerationCleanupReport& report) {
  std::vector<std::string> lines;
  const std::pair<const std::vector<std::string>*, std::string_view> counted[] = {
      {&report.cleared_exited, kClearedExitedText}, {&report.cleared_ended, kClearedEndedText},
      {&report.cleared_empty, kClearedEmptyText},   {&report.kept_not_ended, kKeptNotEndedText},
      {&report.kept_unchecked, kKeptUncheckedText},
  };
  for (const auto& [generations, text] : counted) {
    if (generations->empty()) continue;
    lines.push_back("privacy: " + std::to_string(generations->size()) + " " + std::string(label) + " WebView2 " +
                    std::string(text));
  }
  if (report.first_note) {
    lines.push_back("privacy: " + std::string(label) + " WebView2 cleanup is overdue: " + *report.first_note);
  }
  return lines;
}

// Null stands for every failure: no second interface, or no manager from it. The view's
// environment is not checked, unlike in view_cookie_store.
std::shared_ptr<platform::webview2::CookieManager> cookie_manager_of(platform::webview2::WebView& web_view) {
  auto second = web_view.as_WebView_2();
  if (!second || *second == nullptr) return nullptr;
  auto manager = (*second)->get_CookieManager();
  return manager ? *manager : nullptr;
}

std::shared_ptr<platform::webview2::CookieManager> view_cookie_store(platform::webview2::WebView& web_view,
                                                                     const platform::webview2::Environment* recorded,
                                                                     const platform::webview2::Environment& expected) {
  // Both the environment recorded for the view and the one the view itself reports must be the
  // expected one; either mismatch yields no cookies. COM identity is compared, as one object can
  // be reached through different interface pointers.
  if (!same_com_identity(recorded, &expected)) return nullptr;
  const auto second = web_view.as_WebView_2();
  if (!second || *second == nullptr) return nullptr;
  const auto own = (*second)->get_Environment();
  if (!own || !same_com_identity(own->get(), &expected)) return nullptr;
  auto manager = (*second)->get_CookieManager();
  return manager ? *manager : nullptr;
}

// Stops at the first setting that fails and returns its error; settings made before it stay in
// force.
wv::Hr apply_content_view_settings(wv::Settings& settings) {
  if (const wv::Hr hr = settings.put_AreDefaultContextMenusEnabled(true); hr.failed()) return hr;
  if (const wv::Hr hr = settings.put_AreDefaultScriptDialogsEnabled(true); hr.failed()) return hr;
  return settings.put_IsBuiltInErrorPageEnabled(false);
}

// The table is built at compile time: the list fills codes 0 to 17, the loop sets 18 to 38 to 7,
// and 39 is set last. Code 4 gives 0, 12 gives 2 and 25 gives 7. Were the array shorter than 40,
// the build would fail. A code past the end gives nothing.
std::optional<std::uint8_t> fault_outcome_class(std::uint8_t fault_code) {
  static constexpr auto kClasses = [] {
    std::array<std::uint8_t, kFaultOutcomeCodes> classes{12, 1, 1, 11, 0, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 11, 1};
    for (std::size_t code = 18; code < 39; ++code) classes[code] = 7;
    classes[39] = 12;
    return classes;
  }();
  if (fault_code >= kClasses.size()) return std::nullopt;
  return kClasses[fault_code];
}

// Accepts a text only if parsing leaves it unchanged, byte for byte. parse_http_url differs: it
// returns the parsed form and insists on http or https.
std::optional<std::string> canonical_url_text(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || parsed->href() != text) return std::nullopt;
  return std::string(text);
}

namespace {

// A CSS length at the window's DPI: scaled by DPI / 96 (never below 1), rounded half away from zero.
std::int32_t scaled_to_dpi(std::int32_t length, platform::win32::UINT dpi) {
  // At 144 DPI the scale is 1.5, so 15 becomes 22.5 and rounds to 23, and -15 becomes -23. At 72
  // DPI the scale stays 1 and 15 is kept.
  const double scale = std::max(1.0, static_cast<double>(dpi) / 96.0);
  return static_cast<std::int32_t>(std::lround(static_cast<double>(length) * scale));
}

}  // namespace

// Places and shows the recorded window once, before its deadline. The results of the window and
// controller calls are dropped, so the return value rests on `placement_holds` alone. False may
// therefore also mean that the window was shown but the placement no longer holds, or that no such
// function was given.
bool clip_owner_window(ObservationWindowPlacement& record, platform::win32::WindowSystem& windows,
                       platform::webview2::Controller& controller, platform::Clock& clock,
                       const std::function<bool()>& placement_holds) {
  namespace w32 = platform::win32;
  if (record.shown || clock.now() >= record.deadline) return false;
  // A clip owner placed the window already: its place is the owner's, not the record's.
  if (windows.GetPropW(record.window, kObservationClipProperty) != 0) return false;
  const w32::UINT dpi = windows.GetDpiForWindow(record.window);
  const std::int32_t width = scaled_to_dpi(record.width, dpi);
  const std::int32_t height = scaled_to_dpi(record.height, dpi);
  // Moves and sizes the window without activating it or changing its place in the stacking order,
  // so the person's focus stays where it was.
  static_cast<void>(windows.SetWindowPos(record.window, w32::kNoWindow, scaled_to_dpi(record.x, dpi),
                                         scaled_to_dpi(record.y, dpi), width, height,
                                         w32::SWP_NOACTIVATE | w32::SWP_NOZORDER | w32::SWP_NOOWNERZORDER));
  // The bounds are relative to the window, hence the zero origin with the same scaled size.
  static_cast<void>(controller.put_Bounds(w32::RECT{0, 0, width, height}));
  static_cast<void>(controller.put_IsVisible(true));
  static_cast<void>(windows.EnableWindow(record.window, w32::TRUE));
  static_cast<void>(windows.ShowWindow(record.window, w32::SW_SHOWNOACTIVATE));
  // Set before the callback runs, so a further call, even one made from inside it, returns at the
  // first check.
  record.shown = true;
  return placement_holds && placement_holds();
}

}  // namespace nomvel::engine
