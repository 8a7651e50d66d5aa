// The extension host views: environment admission, start-up attestation, the host page's messages, the waited-for
// WebView2 calls, installation, restarts after process failures and retirement.

#include "nomvel/engine/extension_hosts.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_popups.hpp"
#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/host_small_tasks.hpp"
#include "nomvel/engine/view_failures.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace extension_hosts {

namespace wv = platform::webview2;
using Json = nlohmann::json;

void write_extension_line(std::string_view prefix, std::string_view detail = {}) {
  std::string line(prefix);
  line.append(detail);
  base::write_engine_diagnostic(line);
}

// The generation is left out, so a profile has at most one runtime per extension and a restart
// keeps its entry. Code holding an older key must compare the full key after the lookup.
auto runtime_index(const ViewKey& profile, const ViewKey& extension) {
  return std::pair(std::pair(profile.high, profile.low), std::pair(extension.high, extension.low));
}

// COM identity: the object owned, whichever interface the pointer shows.
bool same_object(const std::shared_ptr<wv::Environment>& a, const std::shared_ptr<wv::Environment>& b) {
  // owner_before orders by the owning control block, so two pointers that share an owner match
  // even when their addresses differ. A null on either side matches nothing.
  return a && b && !a.owner_before(b) && !b.owner_before(a);
}

// A WebView2 call whose completion answers `T`, waited for with the loop pumped.
template <class T>
std::expected<T, std::string> call_and_wait(platform::UiLoop& loop, std::chrono::milliseconds wait,
                                            const std::function<wv::Hr(base::ReplySender<std::pair<wv::Hr, T>>)>& call,
                                            std::string_view prefix) {
  // The completion owns the sender and may run after this function has given up; it then sends to
  // a receiver that is gone instead of writing into this stack frame.
  auto [sender, receiver] = base::make_reply<std::pair<wv::Hr, T>>(loop.clock());
  if (const wv::Hr hr = call(std::move(sender)); hr.failed())
    return std::unexpected(std::string(prefix) + wv::hr_message(hr));
  // The receiver hands its reply out once, while the state function may be asked repeatedly, so
  // the first reply is kept here.
  std::optional<std::pair<wv::Hr, T>> answer;
  auto state = [&] {
    if (answer) return ExtensionAnswerState::Answered;
    auto got = receiver.try_recv();
    if (got) {
      answer = std::move(*got);
      return ExtensionAnswerState::Answered;
    }
    // Closed means the sender was destroyed without sending, so the completion will not come and
    // waiting out the deadline would be pointless.
    return got.error() == base::ReplyError::Closed ? ExtensionAnswerState::Lost : ExtensionAnswerState::Pending;
  };
  // Texts from the wait are passed on without the prefix: view_window_for_target compares them for
  // equality to tell a timeout from a lost callback or a quit.
  if (auto waited = wait_for_extension_answer(loop, wait, state); !waited)
    return std::unexpected(std::string(waited.error()));
  if (answer->first.failed()) return std::unexpected(std::string(prefix) + wv::hr_message(answer->first));
  return std::move(answer->second);
}

std::expected<void, std::string> enable_and_wait(platform::UiLoop& loop, wv::BrowserExtension& extension, bool enabled,
                                                 std::string_view prefix) {
  auto done = call_and_wait<bool>(
      loop, kInstallationWait,
      [&](base::ReplySender<std::pair<wv::Hr, bool>> sender) {
        // Enable's completion carries a result code and no value; the bool fills the value slot of
        // the shared wait and is not looked at.
        return extension.Enable(enabled, [sender = std::move(sender)](wv::Hr hr) mutable { sender.send({hr, true}); });
      },
      prefix);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A missing interface and a null profile become error codes here, so on success the caller can
// dereference the profile without a check of its own.
std::expected<std::shared_ptr<wv::Profile>, wv::Hr> profile_of(wv::WebView& view) {
  auto thirteen = view.as_WebView_13();
  if (!thirteen) return std::unexpected(thirteen.error());
  if (*thirteen == nullptr) return std::unexpected(wv::E_NOINTERFACE);
  auto profile = (*thirteen)->get_Profile();
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::unexpected(wv::E_POINTER);
  return *profile;
}

// The result is a raw pointer obtained from the profile. The callers here hold the shared profile
// in the same scope for as long as they use it.
std::expected<wv::Profile7*, std::string> extensions_of(wv::Profile& profile, std::string_view prefix) {
  auto seven = profile.as_Profile7();
  if (!seven) return std::unexpected(std::string(prefix) + wv::hr_text(seven.error()));
  if (*seven == nullptr) return std::unexpected(std::string(prefix) + wv::hr_text(wv::E_NOINTERFACE));
  return *seven;
}

// Steps 1 to 6 of the attestation; every refusal's text for the log.
std::expected<void, std::string> attest_startup(StartupAttestationRecord& record,
                                                const std::shared_ptr<wv::Environment>& environment, wv::WebView& view,
                                                platform::UiLoop& loop, wv::Hr& refusal) {
  // Refusals answer access denied unless a step below sets another code; the text returned beside
  // it goes to the log.
  refusal = wv::E_ACCESSDENIED;
  if (!environment) return std::unexpected(wv::hr_text(wv::E_POINTER));
  if (auto folder = verify_user_data_folder(*environment, record.expected_user_data_path); !folder)
    return std::unexpected(std::move(folder.error().text));
  auto profile = profile_of(view);
  if (!profile) return std::unexpected(wv::hr_text(profile.error()));
  auto name = (*profile)->get_ProfileName();
  if (!name) return std::unexpected(wv::hr_text(name.error()));
  auto in_private = (*profile)->get_IsInPrivateModeEnabled();
  if (!in_private) return std::unexpected(wv::hr_text(in_private.error()));
  auto two = view.as_WebView_2();
  if (!two || *two == nullptr) return std::unexpected(wv::hr_text(two ? wv::E_NOINTERFACE : two.error()));
  auto view_environment = (*two)->get_Environment();
  if (!view_environment || !*view_environment) {
    refusal = wv::E_POINTER;
    return std::unexpected(wv::hr_text(wv::E_POINTER));
  }
  // A matching folder is not enough: the view must have been created from the very environment
  // object being attested.
  if (!same_object(*view_environment, environment)) return std::unexpected(wv::hr_text(wv::E_ACCESSDENIED));
  // Only the unnamed, non-private profile passes. A profile with a name or in private mode is
  // logged with both facts and refused.
  if (!name->empty() || *in_private) {
    write_extension_line(kUnexpectedHumanProfilePrefix, *name + " (private=" + (*in_private ? "true" : "false") + ")");
    return std::unexpected(wv::hr_text(wv::E_ACCESSDENIED));
  }
  // An earlier pass still counts while its environment is alive, and the extension list is not
  // touched again, so extensions installed since then stay on. If that environment has gone, the
  // full pass below runs for the new one.
  if (const auto attested = record.attested_environment.lock(); record.attested && attested) {
    if (!same_object(attested, environment)) return std::unexpected(wv::hr_text(wv::E_ACCESSDENIED));
    return {};
  }
  auto extensions = extensions_of(**profile, {});
  if (!extensions) return std::unexpected(extensions.error());
  auto listed = call_and_wait<std::vector<std::shared_ptr<wv::BrowserExtension>>>(
      loop, kInstallationWait,
      [&](base::ReplySender<std::pair<wv::Hr, std::vector<std::shared_ptr<wv::BrowserExtension>>>> sender) {
        return (*extensions)
            ->GetBrowserExtensions([sender = std::move(sender)](
                                       wv::Hr hr, std::vector<std::shared_ptr<wv::BrowserExtension>> list) mutable {
              sender.send({hr, std::move(list)});
            });
      },
      {});
  if (!listed) return std::unexpected(listed.error());
  for (const auto& extension : *listed) {
    if (!extension) continue;
    auto id = extension->get_Id();
    if (!id) return std::unexpected(wv::hr_text(id.error()));
    // Built-in extensions stay as they are. The others must be switched off one by one; the first
    // that cannot be read or disabled ends the attestation, and the record does not become
    // attested.
    if (is_builtin_extension(*id)) continue;
    if (auto off = enable_and_wait(loop, *extension, false, {}); !off) return std::unexpected(off.error());
  }
  // Recorded after the whole list has been dealt with, so a half-finished pass is not mistaken for
  // a complete one. The record does not keep the environment alive.
  record.attested_environment = environment;
  record.attested = true;
  return {};
}

// Missing fields, strings and fractional numbers give nullopt; 3.0 is stored as a float and is
// refused as well.
std::optional<std::int64_t> integer_field(const Json& message, const char* name) {
  const auto found = message.find(name);
  if (found == message.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // The JSON library stores non-negative numbers as unsigned. Without this check
    // 9223372036854775808, one above the signed maximum, would turn negative in the cast.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return found->get<std::int64_t>();
}

// The icon only when it is exactly 4,096 integers below 256.
core::extensions::SharedActionIcon icon_field(const Json& message) {
  const auto found = message.find("icon");
  // The length is checked before anything is reserved or read, so an array of the wrong size costs
  // no copying.
  if (found == message.end() || !found->is_array() || found->size() != kHostMessageIconBytes) return nullptr;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHostMessageIconBytes);
  for (const Json& value : *found) {
    if (!value.is_number_integer()) return nullptr;
    // Non-negative and negative numbers are stored under different types, hence the two tests. 255
    // is accepted, while one 256 or -1 discards the whole icon, not just that value.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 255
                                   : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 255))
      return nullptr;
    bytes.push_back(static_cast<std::uint8_t>(value.get<std::int64_t>()));
  }
  auto icon = core::extensions::shared_action_icon(bytes);
  return icon ? *icon : nullptr;
}

// Takes a report only for the browser window the runtime is bound to. It validates the fields,
// builds the next state, and tells the profile's toolbar when something changed.
void handle_action(ExtensionHostTables& tables, ExtensionRuntime& runtime, const std::string& host_page,
                   const Json& message) {
  const auto window = integer_field(message, "windowId");
  // Before a window is bound, reports are ignored altogether, because the page then speaks for its
  // own window.
  if (!runtime.host.window_id || !window || *window != *runtime.host.window_id) return;
  const auto title = message.find("title");
  const auto badge = message.find("badge");
  const auto enabled = message.find("enabled");
  // A missing or mistyped title, badge or enabled flag drops the whole message, whereas a bad icon
  // or popup path is merely left out of the state.
  if (title == message.end() || !title->is_string() || badge == message.end() || !badge->is_string() ||
      enabled == message.end() || !enabled->is_boolean())
    return;
  // The host page sends "popup" always: empty when the action has none (resolved, it would be the host page).
  std::optional<std::string> popup;
  // A path that does not resolve to a page of the same extension leaves popup empty, and the state
  // is then built as one without a popup.
  if (const auto path = message.find("popup"); path != message.end() && path->is_string() && !path->empty())
    popup = resolve_extension_page_url(host_page, path->get<std::string>());
  // The page cuts by characters, the state holds bytes: a title in another script keeps its first characters.
  const auto clipped = [](const Json& text, std::size_t limit) {
    // Cuts to the last character boundary within the limit: with a limit of 4, two three-byte
    // characters are cut to the first, 3 bytes long. The view points into the message, which must
    // outlive it.
    const auto& value = text.get_ref<const std::string&>();
    return std::string_view(value).substr(0, core::utf8::floor_char_boundary(value, limit));
  };
  const std::uint64_t previous = runtime.host.action ? runtime.host.action->revision : 0;
  // Revisions start at 1 and rise by one per accepted change. At the maximum, adding one would
  // wrap to 0 and make a new state look older, so reports are refused from there on.
  if (previous == std::numeric_limits<std::uint64_t>::max()) return;
  core::extensions::ExtensionActionKey key;
  key.kind = {runtime.key.extension.high, runtime.key.extension.low};
  key.list = {runtime.key.profile.high, runtime.key.profile.low};
  key.owner = runtime.identity;
  auto state = core::extensions::build_extension_action_state(
      key, previous + 1, clipped(*title, core::extensions::kMaxActionTitleBytes),
      clipped(*badge, core::extensions::kMaxActionBadgeBytes), icon_field(message), enabled->get<bool>(),
      popup.has_value(), false);
  if (!state) return;
  // The popup address is compared separately, because the state records merely whether there is a
  // popup: a change from one page to another would otherwise pass unnoticed.
  if (runtime.host.action && core::extensions::extension_action_state_equals(*runtime.host.action, *state) &&
      runtime.host.popup_url == popup)
    return;
  runtime.host.action = std::move(*state);
  runtime.host.popup_url = std::move(popup);
  const auto tab = integer_field(message, "tabId");
  // A missing or negative tab id clears the stored one, so a tab from an earlier report is not
  // kept beside the new state.
  runtime.host.tab_id = tab && *tab >= 0 ? tab : std::nullopt;
  // The bridge page has reported the action for the bound window: a click can be served now.
  runtime.host.ready_state = kActionRecordReady;
  send_actions_invalidated(tables, runtime.key.profile);
}

// Splits a path into its components, the root kept as one.
std::vector<std::string_view> path_components(std::string_view path) {
  // "/a//b/" gives "/", "a" and "b", and "a/b" gives "a" and "b": doubled and trailing slashes do
  // not count, but an absolute path differs from a relative one. Dots are not resolved and letter
  // case matters.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    // Without a further slash, find returns npos and min brings it back to the end of the path, so
    // the last component is cut correctly.
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Needs the web view still in place, since the token can be removed only through it. Resetting the
// token makes a second call do nothing.
void drop_subscription(ExtensionHostView& view) {
  if (view.process_failed && view.web_view) (void)view.web_view->remove_ProcessFailed(*view.process_failed);
  view.process_failed.reset();
}

}  // namespace extension_hosts

using namespace extension_hosts;

platform::Clock& extension_clock(const ExtensionHostTables& tables) {
  return tables.clock != nullptr ? *tables.clock : platform::real_clock();
}

bool same_path_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string extension_host_page_url(std::string_view extension_id) {
  std::string url("chrome-extension://");
  url.append(extension_id).append("/").append(kHostPackageFolder).append("/").append(kHostPageName);
  return url;
}

// The first admission fixes the profile's user data path. Later calls get the same record while it
// is open and the path has equal components; a different path is refused rather than replacing the
// first.
std::expected<ExtensionEnvironmentRecord*, std::string_view> admit_extension_environment(
    ExtensionHostTables& tables, const ViewKey& profile, std::string_view user_data_path) {
  if (const auto known = tables.environments.find(profile); known != tables.environments.end()) {
    if (known->second.closed || !same_path_components(known->second.user_data_path, user_data_path))
      return std::unexpected(kEnvironmentAdmissionClosedText);
    return &known->second;
  }
  // Known profiles were answered above, so a full table turns away new profiles but not those
  // already admitted.
  if (tables.environments.size() >= kExtensionEnvironmentCapacity) return std::unexpected(kEnvironmentCapacityText);
  auto [entry, inserted] =
      tables.environments.emplace(profile, ExtensionEnvironmentRecord{std::string(user_data_path), false, false});
  return &entry->second;
}

// Failure is final for the record: it is closed, and later calls are refused without asking
// WebView2 again. A successful attestation can be repeated and is checked against the same
// environment.
wv::Hr attest_native_extension_startup(StartupAttestationRecord& record,
                                       const std::shared_ptr<wv::Environment>& environment, wv::WebView& view,
                                       platform::UiLoop& loop) {
  if (record.closed) return wv::E_ACCESSDENIED;
  wv::Hr refusal = wv::E_ACCESSDENIED;
  if (auto attested = attest_startup(record, environment, view, loop, refusal); !attested) {
    write_extension_line(kStartupAttestationFailedPrefix, attested.error());
    record.closed = true;
    return refusal;
  }
  return wv::S_OK;
}

void expect_profile_extension_startup(ExtensionHostTables& tables, const ViewKey& profile,
                                      std::string_view user_data_path) {
  // try_emplace leaves an existing record alone, so announcing a profile again neither reopens a
  // closed record nor changes its expected path.
  tables.attestations.try_emplace(profile, StartupAttestationRecord{false, std::string(user_data_path), {}, false});
}

wv::Hr attest_profile_extension_startup(ExtensionHostTables& tables, const ViewKey& profile,
                                        const std::shared_ptr<wv::Environment>& environment, wv::WebView& view) {
  const auto record = tables.attestations.find(profile);
  // A missing record, like the missing environment below, is refused before the attestation
  // starts, so neither of them closes a record.
  if (record == tables.attestations.end()) {
    write_extension_line(kStartupAttestationFailedPrefix, kExtensionStartupUnavailableText);
    return wv::E_ACCESSDENIED;
  }
  // Checked here because the environment is dereferenced for its loop below.
  if (!environment) {
    write_extension_line(kStartupAttestationFailedPrefix, wv::hr_text(wv::E_POINTER));
    return wv::E_POINTER;
  }
  return attest_native_extension_startup(record->second, environment, view, environment->loop());
}

bool host_view_navigation_allowed(std::string_view host_page_url, std::string_view url) {
  return first_navigation_matches(host_page_url, url);
}

// Answers a window request later, from a host task. The deferral holds the request open, and the
// shared pointer keeps its arguments alive until that task has decided.
void host_view_new_window(const ExtensionRuntimeKey& key, wv::NewWindowRequestedEventArgs& request) {
  // Handled without a window: nothing opens. A request left unanswered would open a window of the browser's own,
  // outside the program.
  const auto refuse = [](wv::NewWindowRequestedEventArgs& asked, const std::shared_ptr<wv::Deferral>& deferral) {
    (void)asked.put_Handled(true);
    if (deferral) (void)deferral->Complete();
  };
  if (host_closed()) return refuse(request, nullptr);
  // The event hands over a plain reference. If no shared owner stands behind it, or no deferral
  // can be had, the request cannot outlive this call and is refused at once.
  const std::shared_ptr<wv::NewWindowRequestedEventArgs> held = request.weak_from_this().lock();
  auto deferral = request.GetDeferral();
  if (!held || !deferral || !*deferral) return refuse(request, nullptr);
  std::string url = request.get_Uri().value_or(std::string());
  const bool posted = post_to_engine_host(
      HostTaskClass::Ordinary, std::nullopt,
      [key, held, deferral = *deferral, url = std::move(url), refuse](EngineHost& host) mutable {
        ExtensionHostTables& tables = host.extension_hosts();
        // Asked again because the host may have closed or the runtime gone while the task was
        // queued. When open_host_page_window answers true, the request and its deferral are left
        // to it; otherwise they are answered here.
        if (host_closed() || !extension_runtime_is_known(tables, key) || tables.native == nullptr ||
            !tables.native->open_host_page_window(key.profile, url, *held, deferral)) {
          refuse(*held, deferral);
        }
      });
  // The task captured a copy of the deferral, so after a refused post the one held here can still
  // complete the request.
  if (!posted) refuse(request, *deferral);
}

// Resolves a path the way a link on the base page would and keeps the result only if it stays
// within that extension. "/popup.html" against a base on host "abc" gives that page on "abc"; an
// absolute address on another host gives nullopt.
std::optional<std::string> resolve_extension_page_url(std::string_view base_url, std::string_view path) {
  // An empty path would resolve to the base page itself.
  if (path.empty()) return std::nullopt;
  const auto base = url::parse(base_url);
  if (!base) return std::nullopt;
  const auto joined = url::parse(path, &*base);
  if (!joined || joined->scheme() != "chrome-extension") return std::nullopt;
  if (joined->has_host() != base->has_host() || joined->host() != base->host()) return std::nullopt;
  // User info is not part of the host comparison, so an address that carries a name or password
  // has to be refused separately.
  if (!joined->username().empty() || !joined->password().empty()) return std::nullopt;
  return std::string(joined->href());
}

// Messages from a view being torn down, from another page or above the size bound are dropped
// before parsing. What remains must be an object with a string "kind"; unknown kinds are ignored.
void handle_host_page_message(ExtensionHostTables& tables, ExtensionRuntime& runtime, std::string_view source,
                              std::string_view message) {
  if (!runtime.view.live || !runtime.view.live->load()) return;
  const std::string host_page = extension_host_page_url(runtime.extension_id);
  // The source must equal the host page's address exactly, so another page of the same extension
  // cannot report an action, nor can the host page with a query appended.
  if (source != host_page || message.size() > kMaxHostMessageBytes) return;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  const Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  const auto kind = parsed.find("kind");
  if (kind == parsed.end() || !kind->is_string()) return;
  if (*kind == "ready") {
    // A page that loaded after the action was bound to a window learns of that window now.
    if (runtime.host.window_id && runtime.view.web_view) {
      (void)runtime.view.web_view->ExecuteScript(action_refresh_script(*runtime.host.window_id),
                                                 [](wv::Hr, std::string) {});
    }
    // Sent for "ready" even when no window is bound yet, so the toolbar reads the profile's
    // actions again.
    return send_actions_invalidated(tables, runtime.key.profile);
  }
  if (*kind == "action") handle_action(tables, runtime, host_page, parsed);
}

// Pumps the loop until the state settles, the deadline passes or a quit is pending. The pumping
// runs other callbacks, so callers must expect tables and runtimes to change during the wait.
std::expected<void, std::string_view> wait_for_extension_answer(platform::UiLoop& loop, std::chrono::milliseconds wait,
                                                                const std::function<ExtensionAnswerState()>& state) {
  const auto deadline = loop.clock().now() + wait;
  // Remembers the settled state, so the source need not be asked again after the loop has stopped.
  std::optional<ExtensionAnswerState> settled;
  auto ready = [&] {
    const ExtensionAnswerState now = state();
    if (now == ExtensionAnswerState::Pending) return false;
    settled = now;
    return true;
  };
  // The state is asked once before pumping: an answer that came inside the call is taken at once,
  // even with a quit pending. With a quit pending and no answer, the loop is not entered.
  if (!ready() && !loop.pending_quit()) (void)loop.run_until(ready, deadline);
  // The answer is looked at before the quit and the timeout, so a result that arrived together
  // with either still counts.
  if (settled == ExtensionAnswerState::Answered) return {};
  if (settled == ExtensionAnswerState::Lost) return std::unexpected(kExtensionCallbackLostText);
  // The quit stays pending: the outer loop ends with its code once this wait has answered.
  if (loop.pending_quit()) return std::unexpected(kBrowserShuttingDownText);
  return std::unexpected(kExtensionOperationTimedOutText);
}

void extension_window_answered(base::ReplySender<std::pair<wv::Hr, std::string>>& sender, wv::Hr hr,
                               std::string answer) {
  (void)sender.send({hr, std::move(answer)});
}

// Asks the browser which window holds this view. A timeout starts a back-off, during which further
// lookups fail immediately instead of blocking for the full wait again.
std::expected<std::int64_t, std::string> view_window_for_target(wv::WebView& web_view, platform::UiLoop& loop) {
  if (extension_backoff_active(loop.clock().now())) return std::unexpected(std::string(kBrowserNotAnsweringText));
  auto answer = call_and_wait<std::string>(loop, kWindowLookupWait,
                                           [&](base::ReplySender<std::pair<wv::Hr, std::string>> sender) {
                                             return web_view.CallDevToolsProtocolMethod(
                                                 "Browser.getWindowForTarget", "{}",
                                                 [sender = std::move(sender)](wv::Hr hr, std::string json) mutable {
                                                   extension_window_answered(sender, hr, std::move(json));
                                                 });
                                           },
                                           {});
  // This works because call_and_wait returns the timeout text unprefixed and unchanged.
  if (!answer && answer.error() == kExtensionOperationTimedOutText) {
    set_extension_backoff(loop.clock().now() + kExtensionBackoff);
    return std::unexpected(answer.error());
  }
  // Only an answer shows that the browser answers again; a lost callback or a quit says nothing about it.
  const bool answered =
      answer || (answer.error() != kExtensionCallbackLostText && answer.error() != kBrowserShuttingDownText);
  if (answered) set_extension_backoff(std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  const Json parsed = Json::parse(*answer, nullptr, false);
  // An answer with "windowId" 5 gives 5. Malformed JSON, a missing or fractional id and a negative
  // one all end in the identity text.
  const auto window = parsed.is_object() ? integer_field(parsed, "windowId") : std::nullopt;
  if (!window || *window < 0) return std::unexpected(std::string(kNativeTabIdentityText));
  return *window;
}

// Remembers the window id after the first success. Later calls return it without asking the
// browser, even while a back-off is active; failures are not remembered.
std::expected<std::int64_t, std::string> extension_window_for_target(ExtensionRuntime& runtime,
                                                                     platform::UiLoop& loop) {
  if (runtime.host.window_id) return *runtime.host.window_id;
  if (!runtime.view.web_view) {
    if (extension_backoff_active(loop.clock().now())) return std::unexpected(std::string(kBrowserNotAnsweringText));
    return std::unexpected(std::string(kNativeTabIdentityText));
  }
  auto window = view_window_for_target(*runtime.view.web_view, loop);
  if (window) runtime.host.window_id = *window;
  return window;
}

// Adds the extension, checks its identity, enables it and opens its host page, in that order. A
// failure after the extension was added goes through undo, which switches it off again.
std::expected<void, std::string> install_extension_in_host(ExtensionInstallRequest& request, platform::UiLoop& loop) {
  request.disable_failed = false;
  ExtensionRuntime& runtime = *request.runtime;
  if (!runtime.view.web_view) return std::unexpected(std::string(kExtensionProfilePrefix) + wv::hr_text(wv::E_POINTER));
  auto profile = profile_of(*runtime.view.web_view);
  if (!profile) return std::unexpected(std::string(kExtensionProfilePrefix) + wv::hr_text(profile.error()));
  auto extensions = extensions_of(**profile, kExtensionProfilePrefix);
  if (!extensions) return std::unexpected(extensions.error());
  auto added = call_and_wait<std::shared_ptr<wv::BrowserExtension>>(
      loop, kInstallationWait,
      [&](base::ReplySender<std::pair<wv::Hr, std::shared_ptr<wv::BrowserExtension>>> sender) {
        return (*extensions)
            ->AddBrowserExtension(
                request.extension_folder,
                [sender = std::move(sender)](wv::Hr hr, std::shared_ptr<wv::BrowserExtension> extension) mutable {
                  extension_added_answered(sender, hr, std::move(extension));
                });
      },
      kAddBrowserExtensionPrefix);
  if (!added) return std::unexpected(added.error());
  // A success code can still come without an extension object, and the steps below dereference it.
  if (!*added) return std::unexpected(std::string(kAddBrowserExtensionPrefix) + wv::hr_text(wv::E_POINTER));
  std::shared_ptr<wv::BrowserExtension> extension = std::move(*added);
  auto undo = [&](std::string text) -> std::expected<void, std::string> {
    // Tells the caller that the extension may still be running, because the switch-off failed as
    // well. The text returned remains that of the first failure.
    request.disable_failed = !enable_and_wait(loop, *extension, false, {});
    return std::unexpected(std::move(text));
  };
  // Compared before enabling, so a folder that yields another extension than expected is switched
  // off rather than started.
  if (auto id = extension->get_Id(); !id || *id != request.expected_id)
    return undo(std::string(kExtensionIdentityMismatchText));
  if (auto on = enable_and_wait(loop, *extension, true, kEnableExtensionPrefix); !on) return undo(on.error());
  if (const wv::Hr hr = runtime.view.web_view->Navigate(extension_host_page_url(runtime.extension_id)); hr.failed())
    return undo(wv::hr_text(hr));
  // Set after the last step that can fail. Retirement disables what it finds here, so a failed
  // installation leaves nothing for it to do.
  runtime.native = std::move(extension);
  return {};
}

void extension_added_answered(
    base::ReplySender<std::pair<wv::Hr, std::shared_ptr<wv::BrowserExtension>>>& sender, wv::Hr hr,
    std::shared_ptr<wv::BrowserExtension> extension) {
  // The reply takes the pointer with it whether or not anyone receives it, so a second reference
  // is needed to switch the extension off.
  const std::shared_ptr<wv::BrowserExtension> added = extension;
  // Nobody waits any more: an extension that stayed on would run with nothing in the engine that knows of it.
  if (!sender.send({hr, std::move(extension)}) && added) (void)added->Enable(false, [](wv::Hr) {});
}

// Loads the host page again in an existing view. A blocked profile, a retired runtime, an older
// generation or a view already torn down makes it do nothing.
void renavigate_extension_host_task(ExtensionHostTables& tables, const ExtensionRuntimeKey& key, bool profile_blocked) {
  if (profile_blocked) return;
  ExtensionRuntime* runtime = find_extension_runtime(tables, key.profile, key.extension);
  if (runtime == nullptr || runtime->key != key || !runtime->view.live || !runtime->view.live->load()) return;
  runtime->pending_navigation = false;
  const std::shared_ptr<wv::WebView>& view = runtime->view.web_view;
  // A missing view or a refused navigation counts as a failed host and goes through the delayed
  // recovery, whose limit keeps this from repeating without end.
  if (!view || view->Navigate(extension_host_page_url(runtime->extension_id)).failed())
    schedule_extension_host_recovery(tables, key);
}

std::expected<std::vector<std::shared_ptr<wv::BrowserExtension>>, std::string> list_browser_extensions(
    wv::WebView& view, platform::UiLoop& loop) {
  auto profile = profile_of(view);
  if (!profile) return std::unexpected(wv::hr_text(profile.error()));
  auto extensions = extensions_of(**profile, {});
  if (!extensions) return std::unexpected(extensions.error());
  using Listed = std::vector<std::shared_ptr<wv::BrowserExtension>>;
  return call_and_wait<Listed>(
      loop, kInstallationWait,
      [&](base::ReplySender<std::pair<wv::Hr, Listed>> sender) {
        return (*extensions)->GetBrowserExtensions([sender = std::move(sender)](wv::Hr hr, Listed list) mutable {
          // An overlong list is turned into a failure rather than cut, so a caller does not take a
          // partial list for the complete one.
          if (!hr.failed() && list.size() > kMaxListedExtensions) {
            sender.send({wv::E_FAIL, {}});
          } else {
            sender.send({hr, std::move(list)});
          }
        });
      },
      {});
}

// A timeout does not show that the extension is still installed: the removal was already requested
// and may finish after this returns.
std::expected<void, std::string> remove_browser_extension(wv::BrowserExtension& extension, platform::UiLoop& loop) {
  auto removed = call_and_wait<bool>(
      loop, kInstallationWait,
      [&](base::ReplySender<std::pair<wv::Hr, bool>> sender) {
        return extension.Remove([sender = std::move(sender)](wv::Hr hr) mutable { sender.send({hr, true}); });
      },
      {});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// Checks that the view runs in the browser process observed for its profile, then subscribes to
// process failures. The caller must store the returned token in the view, or teardown cannot
// unsubscribe.
std::expected<wv::EventToken, std::string> attest_extension_host_view(ExtensionHostTables& tables,
                                                                      ExtensionHostView& view,
                                                                      const ExtensionRuntimeKey& key) {
  const auto observed = tables.native != nullptr ? tables.native->observed_browser_process(key.profile) : std::nullopt;
  // Without an observed process there is nothing to compare with, so the view is refused rather
  // than accepted unchecked.
  if (!observed) return std::unexpected(std::string(kProcessObserverUnavailableText));
  if (!view.web_view) return std::unexpected(std::string(kControllerProcessMismatchText));
  auto process = view.web_view->get_BrowserProcessId();
  if (!process || *process != *observed) return std::unexpected(std::string(kControllerProcessMismatchText));
  // Through the engine's own failure handling: only the end of the view's browser or renderer process ends the host
  // page; a helper process that ended, or a renderer slow to answer, is left to WebView2 and restarts nothing.
  ProcessFailureRecord failures;
  // The handler captures the address of the tables, which must outlive the subscription. It
  // carries the key of this generation, so a failure reported for an older view does not disturb a
  // restarted runtime.
  failures.exited = [tables = &tables, key](wv::ProcessFailedKind) { schedule_extension_host_recovery(*tables, key); };
  auto token = subscribe_process_failed(*view.web_view, std::move(failures));
  if (!token) return std::unexpected(wv::hr_text(token.error()));
  return *token;
}

// Reserves capacity, builds the view, wires its handlers, attests the profile and subscribes to
// failures. The order matters: refusals before the build have no native view to close, while those
// after it must go through tear_down_extension_view.
std::expected<ExtensionHostView, std::string> open_extension_host_view(
    ExtensionHostTables& tables, ViewConstructionTables& host, ViewConstructionServices& services,
    const ExtensionRuntimeKey& key, std::string_view extension_id, const ExtensionIdentity& identity) {
  (void)identity;
  auto opened = host.ledger.open_native_reservation(ReservationClass::Extension);
  if (!opened) return std::unexpected(std::string(kExtensionViewCapacityText));
  ExtensionHostView view;
  // Placed in the view at once, so an early return below lets the reservation go together with the
  // view.
  view.lease = HeldReservation(host.ledger, *opened);
  const auto captured = host.captured_environments.find(key.profile);
  if (captured == host.captured_environments.end() || !captured->second.environment)
    return std::unexpected(std::string(kNativeEnvironmentUnavailableText));
  const auto admitted = tables.environments.find(key.profile);
  if (admitted == tables.environments.end()) return std::unexpected(std::string(kExtensionStartupUnavailableText));
  if (tables.native == nullptr) return std::unexpected(std::string(kNativeEnvironmentUnavailableText));

  ExtensionHostViewBuild build;
  build.environment = captured->second.environment;
  build.extension_environment = &admitted->second;
  // The view starts blank, because the extension is not installed yet; install_extension_in_host
  // navigates to the host page once it is enabled.
  build.initial_url = "about:blank";
  auto built = tables.native->build_host_view(build);
  // A failed build does not simply free its reservation: it becomes teardown debt and is handed on
  // as a pending teardown, with the ledger told before the lease moves.
  if (!built) {
    (void)host.ledger.hand_over_to_teardown_debt(*view.lease);
    accept_completed_construction(host, services,
                                  PendingTeardown{key.profile, CleanupIncident{}, std::move(view.lease)});
    return std::unexpected(built.error());
  }
  view.controller = built->controller;
  view.web_view = built->web_view;
  view.host_record = built->host_record;
  // Shared with the message handler, which may still be called after this view has been moved or
  // reset; teardown turns it false.
  view.live = std::make_shared<std::atomic<bool>>(true);

  if (view.web_view) {
    const std::string host_page = extension_host_page_url(extension_id);
    (void)view.web_view->add_WebMessageReceived(
        [tables = &tables, key, live = view.live](wv::WebView&, wv::WebMessageReceivedEventArgs& args) {
          if (!live->load()) return wv::S_OK;
          // Looked up for every message instead of capturing a pointer, because runtimes are
          // moved, replaced and erased. Messages that arrive before the runtime is entered find
          // nothing and are dropped, as are those of an older generation.
          ExtensionRuntime* runtime = find_extension_runtime(*tables, key.profile, key.extension);
          if (runtime == nullptr || runtime->key != key) return wv::S_OK;
          auto source = args.get_Source();
          auto text = args.TryGetWebMessageAsString();
          if (source && text) handle_host_page_message(*tables, *runtime, *source, *text);
          return wv::S_OK;
        });
    (void)view.web_view->add_NavigationStarting([host_page](wv::WebView&, wv::NavigationStartingEventArgs& args) {
      auto uri = args.get_Uri();
      // An address that cannot be read is cancelled like one that is not allowed.
      if (!uri || !host_view_navigation_allowed(host_page, *uri)) (void)args.put_Cancel(true);
      return wv::S_OK;
    });
    (void)view.web_view->add_NewWindowRequested([key](wv::WebView&, wv::NewWindowRequestedEventArgs& args) {
      host_view_new_window(key, args);
      return wv::S_OK;
    });
  }

  // The profile's start-up attestation passes before any extension is installed through this view: its first pass
  // switches off every extension the profile's browser brought along, which must not take in what the runtimes
  // install. A profile without a record has had no extension environment admitted, and nothing to attest against.
  if (view.web_view && tables.attestations.contains(key.profile)) {
    if (const wv::Hr hr = attest_profile_extension_startup(tables, key.profile, build.environment, *view.web_view);
        hr.failed()) {
      tear_down_extension_view(host, services, key.profile, view);
      return std::unexpected(wv::hr_text(hr));
    }
  }
  auto subscribed = attest_extension_host_view(tables, view, key);
  if (!subscribed) {
    tear_down_extension_view(host, services, key.profile, view);
    return std::unexpected(subscribed.error());
  }
  // Stored last: when an earlier step failed, there was no subscription for the teardown to
  // remove.
  view.process_failed = *subscribed;
  return view;
}

// Finds the runtime of whichever generation is current; callers acting for one particular
// generation compare its key themselves. The pointer leads into the table, so retirement or a
// pumped wait can leave it dangling.
ExtensionRuntime* find_extension_runtime(ExtensionHostTables& tables, const ViewKey& profile,
                                         const ViewKey& extension) {
  const auto found = tables.runtimes.find(runtime_index(profile, extension));
  return found == tables.runtimes.end() ? nullptr : &found->second;
}

bool extension_runtime_is_known(const ExtensionHostTables& tables, const ExtensionRuntimeKey& key) {
  // A runtime still starting is not in the table yet, but its page can already ask for windows, so
  // its key counts as known.
  if (tables.starting == key) return true;
  const auto found = tables.runtimes.find(runtime_index(key.profile, key.extension));
  return found != tables.runtimes.end() && found->second.key == key;
}

ExtensionRuntime& enter_extension_runtime(ExtensionHostTables& tables, ExtensionRuntime runtime) {
  // The id is granted before the runtime moves into the table, while its fields can still be read.
  // An existing entry for the same pair is replaced.
  static_cast<void>(grant_extension_navigation(tables, runtime.key.profile, runtime.extension_id));
  const auto index = runtime_index(runtime.key.profile, runtime.key.extension);
  auto& entry = tables.runtimes[index];
  entry = std::move(runtime);
  return entry;
}

void schedule_extension_host_recovery(ExtensionHostTables& tables, const ExtensionRuntimeKey& key) {
  ExtensionRuntime* runtime = find_extension_runtime(tables, key.profile, key.extension);
  if (runtime == nullptr || runtime->key != key) return;
  // What the lost page reported is cleared on every failure, even when no restart follows, so a
  // click is not served from a dead page's state. The bound window id is kept, and the next
  // "ready" sends it to the new page.
  runtime->host.action.reset();
  runtime->host.popup_url.reset();
  runtime->host.tab_id.reset();
  runtime->host.pending_deadline.reset();
  runtime->host.ready_state = 0;
  runtime->host.refreshed_generation = 0;
  std::optional<std::chrono::milliseconds> delay;
  ExtensionRecoveryState& recovery = runtime->recovery;
  // Several failures may be reported before one restart happens. While a restart is scheduled, the
  // others do not use up further attempts.
  if (!recovery.scheduled) {
    const auto now = extension_clock(tables).now();
    // Attempts are counted from the first failure of a series. The third failure within
    // kRecoverySeriesLength waits kRecoveryDelays[2]; once the delays are used up no restart is
    // scheduled, until a failure after the series has run out starts again at the first delay.
    if (!recovery.series_start || now - *recovery.series_start >= kRecoverySeriesLength) {
      recovery.series_start = now;
      recovery.restarts = 0;
    }
    if (recovery.restarts < kRecoveryDelays.size()) {
      delay = kRecoveryDelays[recovery.restarts];
      ++recovery.restarts;
      recovery.scheduled = true;
    }
  }
  send_actions_invalidated(tables, key.profile);
  if (!delay) return;
  // Threads that slept their delay out are joined here; one still sleeping stays with the tables.
  std::erase_if(tables.recovery_threads, [](base::Thread& thread) {
    // The join deadline lies in the past, so this does not block; ended() is asked first so that
    // sleeping threads are skipped.
    return thread.ended() && thread.join_until(platform::Clock::time_point::min()).has_value();
  });
  platform::Clock& sleeper = tables.recovery_clock != nullptr ? *tables.recovery_clock : platform::real_clock();
  auto started = base::Thread::start(
      std::string(kRecoveryThreadName),
      [post = tables.post_restart, key, wait = *delay, &sleeper] {
        sleeper.sleep_for(wait);
        if (post) post(key);
      },
      tables.recovery_thread_options, sleeper);
  if (!started) {
    write_extension_line(kRecoveryNotScheduledPrefix, started.error().text);
    // Without a thread no restart will arrive, and a flag left set would block later attempts. The
    // attempt itself stays counted.
    recovery.scheduled = false;
    return;
  }
  tables.recovery_threads.push_back(std::move(*started));
}

ExtensionHostTables& EngineHost::extension_hosts() {
  if (!extension_hosts_) extension_hosts_ = std::make_shared<ExtensionHostTables>();
  return *extension_hosts_;
}

// Makes the function the recovery thread calls when its delay is over. It goes first to the UI
// loop and from there to the host queue, so land runs as a host task and not on the sleeping
// thread. The loop must outlive the function.
std::function<void(const ExtensionRuntimeKey&)> engine_host_restart_post(
    platform::UiLoop& loop, std::function<void(EngineHost&, const ExtensionRuntimeKey&)> land) {
  return [&loop, land = std::move(land)](const ExtensionRuntimeKey& key) {
    (void)loop.post([land, key] {
      (void)post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                [land, key](EngineHost& host) { land(host, key); });
    });
  };
}

std::optional<ExtensionRuntimeKey> begin_extension_host_restart(ExtensionHostTables& tables,
                                                                const ExtensionRuntimeKey& key) {
  ExtensionRuntime* runtime = find_extension_runtime(tables, key.profile, key.extension);
  // A scheduled restart can be used once: a duplicate post, or one for a retired or already
  // restarted runtime, gets nullopt.
  if (runtime == nullptr || runtime->key != key || !runtime->recovery.scheduled) return std::nullopt;
  runtime->recovery.scheduled = false;
  // Cuts off the previous view: going from generation 3 to 4, handlers that captured 3 no longer
  // match the runtime. The caller must build the new view with the key returned here.
  ++runtime->key.generation;
  return runtime->key;
}

void send_actions_invalidated(const ExtensionHostTables& tables, const ViewKey& profile) {
  if (!tables.events) return;
  ProfileReport report;
  report.profile = core::ids::ProfileId(core::Ulid{profile.high, profile.low});
  tables.events(EngineEvent::of<EngineEventKind::ToolbarActionsInvalidated>(std::move(report)), std::nullopt);
}

// Creates the profile's set on first use and hands out shared ownership, so holders see later
// grants and removals without asking again.
SharedRunningExtensionIds profile_extension_ids(ExtensionHostTables& tables, const ViewKey& profile) {
  auto& ids = tables.running_ids[profile];
  if (!ids) ids = std::make_shared<RunningExtensionIds>();
  return ids;
}

bool grant_extension_navigation(ExtensionHostTables& tables, const ViewKey& profile, const std::string& id) {
  const auto grants = profile_extension_ids(tables, profile);
  // False when the set could not be entered, in which case the id was not added.
  return grants->ids.with([&](std::set<std::string>& ids) { ids.insert(id); }).has_value();
}

void remove_profile_extension_id(ExtensionHostTables& tables, const ViewKey& profile, std::string_view id) {
  const auto found = tables.running_ids.find(profile);
  if (found == tables.running_ids.end() || !found->second) return;
  // A poisoned set is still emptied of the id: a grant must never outlive its runtime.
  found->second->ids.recover([&](std::set<std::string>& ids, bool) {
    if (const auto entry = ids.find(std::string(id)); entry != ids.end()) ids.erase(entry);
  });
}

// Silences the view before closing it and leaves it empty, so a second call has nothing more to
// close. The profile is passed in because the view does not hold it.
void tear_down_extension_view(ViewConstructionTables& host, ViewConstructionServices& services, const ViewKey& profile,
                              ExtensionHostView& view) {
  // Comes first, so a message delivered while the view is closing is ignored.
  if (view.live) view.live->store(false);
  // Unsubscribed before the controller closes, so the end of the view's own process is not taken
  // for a failure that calls for a restart.
  drop_subscription(view);
  if (view.controller) (void)view.controller->Close();
  // When teardown is still pending, the capacity is not free yet: the reservation becomes debt and
  // travels on with the host record. Otherwise the lease is simply let go below.
  if (view.teardown_pending && view.lease) {
    (void)host.ledger.hand_over_to_teardown_debt(*view.lease);
    accept_completed_construction(
        host, services,
        PendingTeardown{profile, CleanupIncident{0, std::move(view.host_record)}, std::move(view.lease)});
  }
  view.lease.reset();
  view.host_record.reset();
  view.controller.reset();
  view.web_view.reset();
}

// Withdraws what the engine granted the extension before disabling it, because the disabling waits
// with the loop pumped. An unknown extension is ignored, so a second call does nothing.
void retire_extension_runtime(ExtensionHostTables& tables, ViewConstructionTables& host,
                              ViewConstructionServices& services, const ViewKey& profile, const ViewKey& extension,
                              platform::UiLoop& loop) {
  const auto found = tables.runtimes.find(runtime_index(profile, extension));
  if (found == tables.runtimes.end()) return;
  if (tables.native != nullptr) tables.native->close_popup(profile, extension);
  ExtensionRuntime runtime = std::move(found->second);
  // Taken out of the table before the wait, so callbacks that run meanwhile find no runtime to act
  // on, and no recovery can be scheduled for it.
  tables.runtimes.erase(found);
  if (host.shortcuts) host.shortcuts->forget_extension_shortcuts(profile, extension);
  remove_profile_extension_id(tables, profile, runtime.extension_id);
  if (runtime.native) {
    if (auto off = enable_and_wait(loop, *runtime.native, false, {}); !off) {
      write_extension_line(kDisableFailedPrefix, off.error());
      // The extension may still be running in the browser, so the profile is remembered as such;
      // the retirement carries on regardless.
      tables.undisabled_profiles.insert(profile);
    }
  }
  tear_down_extension_view(host, services, profile, runtime.view);
  send_actions_invalidated(tables, profile);
}

// Retires all of a profile's runtimes. Ids, popups and shortcuts go first for the whole profile,
// then the extensions are disabled and their views closed one after another.
void retire_profile_extensions(ExtensionHostTables& tables, ViewConstructionTables& host,
                               ViewConstructionServices& services, const ViewKey& profile, platform::UiLoop& loop) {
  if (const auto ids = tables.running_ids.find(profile); ids != tables.running_ids.end()) {
    SharedRunningExtensionIds taken = std::move(ids->second);
    tables.running_ids.erase(ids);
    // Others may hold the same shared set, so it is emptied and not just dropped from the table. A
    // later grant creates a new set that they do not see.
    if (taken) taken->ids.recover([](std::set<std::string>& ids, bool) { ids.clear(); });
  }
  if (tables.native != nullptr) tables.native->close_popup(profile, std::nullopt);
  if (host.shortcuts) host.shortcuts->forget_extension_shortcuts(profile, std::nullopt);
  // The runtimes are collected before the first wait: disabling pumps the loop, and callbacks
  // could change the table under an iterator or find a runtime whose neighbours are already gone.
  std::vector<ExtensionRuntime> retiring;
  for (auto entry = tables.runtimes.begin(); entry != tables.runtimes.end();) {
    if (entry->second.key.profile == profile) {
      retiring.push_back(std::move(entry->second));
      // erase returns the next entry, so the iterator is advanced in the other branch alone.
      entry = tables.runtimes.erase(entry);
    } else {
      ++entry;
    }
  }
  for (ExtensionRuntime& runtime : retiring) {
    if (runtime.native) {
      if (auto off = enable_and_wait(loop, *runtime.native, false, {}); !off) {
        write_extension_line(kRetirementDisableFailedPrefix, off.error());
        tables.undisabled_profiles.insert(profile);
      }
    }
    tear_down_extension_view(host, services, profile, runtime.view);
  }
  // Frees the profile's place under the environment capacity and lets a later admission bring
  // another user data path. The attestation record is not touched here, so a closed one stays
  // closed.
  tables.environments.erase(profile);
}

}  // namespace nomvel::engine
