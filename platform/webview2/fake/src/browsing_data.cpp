// The fake's share of profiles: stored preferences, cookie copies, clearing browsing data, the disposable profiles
// whose whole folder goes, DevTools windows and the colour scheme a page reads.

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/platform/file_system.hpp"
#include "objects.hpp"

namespace nomvel::platform::webview2::fake {

// Accepts only the value already held: with field false, putting false gives S_OK and putting true
// gives E_ACCESSDENIED. The field itself is not written here, and a failure injected for the
// member comes before the comparison.
Hr FakeSettings::put_preference(std::string_view member, bool& field, bool value) {
  if (const Hr hr = world_.enter(member).at_call(); hr.failed()) return hr;
  if (value != field) return E_ACCESSDENIED;
  return S_OK;
}

Result<Cookie> FakeCookieManager::CopyCookie(const Cookie& cookie) {
  if (const Hr hr = world_.enter("CopyCookie").at_call(); hr.failed()) return std::unexpected(hr);
  return cookie;
}

bool FakeWorld::disposable(std::string_view folder) const {
  // An empty root needs its own test, because every folder starts with the empty string and would
  // otherwise count as disposable.
  if (disposable_root_.empty() || !folder.starts_with(disposable_root_)) return false;
  const std::string_view rest = folder.substr(disposable_root_.size());
  // The rest must be more than one character and begin at a path boundary. With root "/t/d",
  // "/t/d/p1" leaves "/p1" and passes, "/t/dx1" leaves "x1" and fails, and the root itself leaves
  // nothing and fails.
  return rest.size() > 1 && (rest.front() == '/' || disposable_root_.ends_with('/'));
}

Hr FakeProfile::ClearBrowsingData(BrowsingDataKinds kinds, ClearBrowsingDataCompleted completed) {
  return clear("ClearBrowsingData", kinds, false, std::move(completed));
}

Hr FakeProfile::ClearBrowsingDataInTimeRange(BrowsingDataKinds kinds, double start_time, double end_time,
                                             ClearBrowsingDataCompleted completed) {
  // Written as a negation so that a NaN bound is refused as well; equal bounds pass. A refused
  // range returns before clear() enters the member in the world.
  if (!(start_time <= end_time)) return E_INVALIDARG;
  // The range asked for shows in the trace, though the whole of each kind goes.
  return clear("ClearBrowsingDataInTimeRange", kinds, true, std::move(completed),
               " from=" + std::to_string(start_time) + " to=" + std::to_string(end_time));
}

// Common path of the clearing calls. Errors known at the call are returned at once and the
// completion is not used; after that the result reaches the caller only through the completion, on
// a later turn of the loop.
Hr FakeProfile::clear(std::string_view member, BrowsingDataKinds kinds, bool range,
                      ClearBrowsingDataCompleted completed, std::string detail) {
  const FakeWorld::Entry entry = world_.enter(member);
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  auto environment = environment_.lock();
  if (!environment || environment->exited()) return kClosedObject;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, ClearBrowsingDataOutcome>>(
      world_.shared_ledger(), std::string(member), std::move(completed));
  // The call still reports S_OK, but no task is posted, so nothing is cleared.
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), done, hr, kinds, range, member = std::string(member),
                            detail = std::move(detail)] {
    // With an injected completion failure the data stays as it was and no trace line is written;
    // the completion still runs, with the failing result.
    if (hr.succeeded()) {
      self->world_.note("profile " + self->name_ + " " + member + " kinds=" +
                        std::to_string(static_cast<std::uint32_t>(kinds)) + detail);
      // Each store tests its own set of flags, so one call may clear several. ALL_PROFILE empties
      // cookies, local storage and permissions, while ALL_SITE leaves the permissions alone.
      if (has_any(kinds, BrowsingDataKinds::COOKIES | BrowsingDataKinds::ALL_SITE | BrowsingDataKinds::ALL_PROFILE)) {
        self->cookies_->clear();
      }
      if (has_any(kinds, BrowsingDataKinds::LOCAL_STORAGE | BrowsingDataKinds::ALL_DOM_STORAGE |
                             BrowsingDataKinds::ALL_SITE | BrowsingDataKinds::ALL_PROFILE)) {
        self->local_storage_.clear();
      }
      if (has_any(kinds, BrowsingDataKinds::SETTINGS | BrowsingDataKinds::ALL_PROFILE)) self->permissions_->clear();
    }
    (*done)(hr, ClearBrowsingDataOutcome{.range_ignored = range && hr.succeeded()});
  });
  return S_OK;
}

// Takes one of two ways: a running browser in a disposable folder is ended and its folder removed,
// and anything else goes through clear().
Hr FakeProfile::ClearBrowsingDataAll(ClearBrowsingDataCompleted completed) {
  auto environment = environment_.lock();
  if (!environment || environment->exited() || !world_.disposable(environment->folder())) {
    // All 32 bits are set, so each has_any test in clear() matches. That method enters the member
    // and checks the environment itself, which is why this function enters the world only below
    // the branch.
    return clear("ClearBrowsingDataAll", static_cast<BrowsingDataKinds>(0xFFFF'FFFFu), false, std::move(completed));
  }
  const FakeWorld::Entry entry = world_.enter("ClearBrowsingDataAll");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  // Must precede the exit, so that a call without a completion leaves the browser running.
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, ClearBrowsingDataOutcome>>(
      world_.shared_ledger(), "ClearBrowsingDataAll", std::move(completed));
  // The browser ends first (its views' and environment's events are queued), then its folder goes.
  environment->exit(BrowserProcessExitKind::NORMAL);
  (void)world_.loop().post([self = shared_from_this(), done, folder = environment->folder()] {
    self->cookies_->dispose();
    const auto removed = real_file_system().remove_tree(folder);
    // A folder that was already missing counts as removed, since the wanted end state is reached;
    // other errors give E_FAIL.
    const bool gone = removed.has_value() || removed.error().kind == FsErrorKind::not_found;
    self->world_.note("profile " + self->name_ + " ClearBrowsingDataAll removed=" + (gone ? "yes" : "no"));
    (*done)(gone ? S_OK : E_FAIL, ClearBrowsingDataOutcome{});
  });
  return S_OK;
}

Hr FakeWebView::OpenDevToolsWindow() {
  // A closed view answers before the member is entered in the world.
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter("OpenDevToolsWindow").at_call(); hr.failed()) return hr;
  note("OpenDevToolsWindow");
  return S_OK;
}

std::optional<PreferredColorScheme> color_scheme_query(std::string_view script) {
  // The whole text must match, down to spaces and quotes; any other script gives nullopt, meaning
  // it is not a colour scheme query.
  if (script == R"js(matchMedia("(prefers-color-scheme: dark)").matches)js") return PreferredColorScheme::DARK;
  if (script == R"js(matchMedia("(prefers-color-scheme: light)").matches)js") return PreferredColorScheme::LIGHT;
  return std::nullopt;
}

namespace {

// The text of a single-quoted script argument at the front of `script`, which it leaves after the closing quote.
std::optional<std::string> quoted_argument(std::string_view& script) {
  if (!script.starts_with('\'')) return std::nullopt;
  // The search starts after the opening quote and stops at the next one, with no escapes read.
  // From 'a', 'b') it returns a and leaves , 'b') for the caller. When there is no closing quote
  // the view is left unmoved.
  const std::size_t end = script.find('\'', 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text(script.substr(1, end - 1));
  script.remove_prefix(end + 1);
  return text;
}

}  // namespace

// Answers with the JSON text of the script's result, or nullopt when the script has another form.
// After localStorage.setItem('k', 'v') returns null, localStorage.getItem('k') returns "v" with
// its quotes.
std::optional<std::string> local_storage_script(std::string_view script, std::map<std::string, std::string>& storage) {
  constexpr std::string_view kGet = "localStorage.getItem(";
  constexpr std::string_view kSet = "localStorage.setItem(";
  const bool setting = script.starts_with(kSet);
  if (!setting && !script.starts_with(kGet)) return std::nullopt;
  // One removal serves both forms because the two prefixes have the same length, 21 characters.
  script.remove_prefix(kGet.size());
  const auto key = quoted_argument(script);
  if (!key) return std::nullopt;
  if (!setting) {
    if (script != ")") return std::nullopt;
    const auto found = storage.find(*key);
    // A found value is dumped as a quoted JSON string, so a stored text null stays distinct from
    // the bare null of a missing key.
    return found == storage.end() ? std::string("null") : nlohmann::json(found->second).dump();
  }
  if (!script.starts_with(", ")) return std::nullopt;
  script.remove_prefix(2);
  const auto value = quoted_argument(script);
  if (!value || script != ")") return std::nullopt;
  // Reached only when the whole script has parsed, so a malformed one changes nothing. An existing
  // key is overwritten.
  storage[*key] = *value;
  return std::string("null");
}

}  // namespace nomvel::platform::webview2::fake
