/*
 * Checks that a WebView2 environment runs on the user data folder, runtime version and browser
 * process expected of it, and keeps per-profile records of that browser in the host's tables. The
 * folder checks read and compare without touching those tables; text reported by the environment
 * is first bounded and cleaned by one decoder. The process check either confirms a known record,
 * captures a new browser with its exit and version observers, or refuses the profile. Each outcome
 * it reaches past its opening refusals is also told to the callers queued on that profile. Waiting
 * for an old browser's exit runs loop tasks, so table lookups are made afresh afterwards.
 */
#include "nomvel/engine/environment_provenance.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/process_exits.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

// ---- the decoding of a browser's text ------------------------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// True for bytes of the form 10xxxxxx, the ones that may follow a lead byte but not start a
// character.
bool provenance_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One character of `text` at `at`: its code point and how many bytes it took. An encoded surrogate half is answered
// as itself (0xD800 to 0xDFFF); a byte that starts no well-formed character is answered as U+FFFD, one byte long.
std::pair<char32_t, std::size_t> provenance_next_code_point(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  // The lead ranges leave out 0xC0 and 0xC1, which could encode nothing but values below 0x80, and
  // 0xF5 upwards, which would pass 0x10FFFF. `least` is the smallest value that needs this many
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // A sequence cut off by the end of the text gives one U+FFFD per byte, since the caller moves on
  // by one and decodes again. This test also keeps the loop below from reading past the end.
  if (text.size() - at < length) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if (!provenance_continuation(byte(i))) return {kReplacement, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes require.
  // Surrogate values pass on purpose, because take_bounded_wide_string has to see both halves to
  // join them.
  if (value < least || value > 0x10FFFF) return {kReplacement, 1};
  return {value, length};
}

bool provenance_high_half(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool provenance_low_half(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---- paths ---------------------------------------------------------------------------------------------------------

std::unexpected<std::string> inexact_udf_path() { return std::unexpected(std::string(kInexactUserDataPathText)); }

// Compares device and inode rather than names, so a different folder put under the same path is
// told apart.
bool provenance_same_identity(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

// ---- provenance records --------------------------------------------------------------------------------------------

ProvenanceFailure provenance_failure(wv::Hr hr, std::string_view text) { return {hr, std::string(text)}; }

// Marks the profile as refused before telling the waiters, so a waiter that looks at the tables
// already finds it refused. The caller gets the same failure the waiters got, ready to return.
std::unexpected<ProvenanceFailure> quarantined(ViewConstructionTables& host, const ViewKey& profile, wv::Hr hr,
                                               std::string_view text) {
  quarantine_profile(host, profile);
  std::unexpected<ProvenanceFailure> failure(provenance_failure(hr, text));
  tell_provenance_waiters(host, profile, failure);
  return failure;
}

bool holds_teardown_debt(const ViewConstructionTables& host, const ViewKey& profile) {
  return std::ranges::any_of(host.pending_teardowns,
                             [&profile](const PendingTeardown& debt) { return debt.profile == profile; });
}

// The six re-checks of a known profile, each failed one's text in evaluation order.
std::vector<std::string_view> failed_provenance_checks(const CapturedEnvironment& record,
                                                       const std::shared_ptr<wv::Environment>& environment,
                                                       std::uint32_t browser_process) {
  // An empty result means the record still holds. All six checks run even after one fails, so the
  // diagnostic can name each reason.
  std::vector<std::string_view> failed;
  if (record.browser.pid != browser_process) failed.push_back(kProcessChangedText);
  if (record.watched_process != record.browser.pid) failed.push_back(kObserverElsewhereText);
  // A missing exit record counts as a failed check, as does any state other than pending.
  if (!record.exit_record || record.exit_record->state() != BrowserExitState::pending) failed.push_back(kExitObservedText);
  if (!record.process || record.process->signalled()) failed.push_back(kProcessGoneText);
  if (record.environment != environment) failed.push_back(kEnvironmentChangedText);
  if (!record.version_observer) failed.push_back(kNoVersionObserverText);
  return failed;
}

// The same browser, environment and observers, whose process has ended and whose exit is not yet processed.
bool browser_ended_meanwhile(const CapturedEnvironment& record, const std::shared_ptr<wv::Environment>& environment,
                             std::uint32_t browser_process) {
  // Unlike failed_provenance_checks, this accepts an exit record that is pending or already
  // exited, and requires the process to be signalled. Any other difference, such as another pid or
  // environment, makes it false, and the caller then treats the profile as changed.
  return record.browser.pid == browser_process && record.watched_process == record.browser.pid &&
         record.environment == environment && record.version_observer && record.exit_record &&
         record.exit_record->state() != BrowserExitState::invalid && record.process && record.process->signalled();
}

std::string join_provenance_checks(const std::vector<std::string_view>& failed) {
  std::string joined;
  for (const std::string_view text : failed) {
    if (!joined.empty()) joined.append(", ");
    joined.append(text);
  }
  return joined;
}

}  // namespace

// Yields well-formed UTF-8 within both bounds, or says which bound was passed; nothing is silently
// shortened to fit. Absent text becomes an empty string. Units are counted as UTF-16 would hold
// them, bytes as the UTF-8 output does, and reaching a bound exactly is accepted.
std::expected<std::string, WideTextRefusal> take_bounded_wide_string(std::optional<std::string_view> text,
                                                                      WideTextBound bound) {
  if (!text) return std::string();
  std::string_view rest = *text;
  // Text ends at its first NUL, as a NUL-terminated wide string would; what follows counts towards
  // neither bound.
  if (const auto nul = rest.find('\0'); nul != std::string_view::npos) rest = rest.substr(0, nul);
  std::string out;
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < rest.size()) {
    auto [c, length] = provenance_next_code_point(rest, at);
    at += length;
    if (provenance_high_half(c) && at < rest.size()) {
      // A pair carried as two encoded halves is the one character it stands for.
      const auto [low, low_length] = provenance_next_code_point(rest, at);
      if (provenance_low_half(low)) {
        // ED A0 BD ED B8 80 decodes to 0xD83D and 0xDE00, giving 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. If the second character is not a low half, `at` stays put and the next pass
        // decodes it in its own right.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        at += low_length;
      }
    }
    // A half still unpaired here has no UTF-8 form, so it is replaced before being counted and
    // appended.
    if (provenance_high_half(c) || provenance_low_half(c)) c = kReplacement;
    // U+1F600 costs two units and four bytes, while a stray byte replaced by U+FFFD costs one unit
    // and three bytes. Output can thus be longer than the input, which is why the byte bound is
    // tested on `out`.
    units += c >= 0x10000 ? 2 : 1;
    if (units > bound.units) return std::unexpected(WideTextRefusal::units);
    core::utf8::append(out, c);
    if (out.size() > bound.bytes) return std::unexpected(WideTextRefusal::bytes);
  }
  return out;
}

// False means the profile's list is full: the waiter is dropped without being called, so the
// caller has to deal with it. A listed profile also makes check_exit_observer decline.
bool add_provenance_waiter(ViewConstructionTables& host, const ViewKey& profile, ProvenanceWaiter waiter) {
  auto& waiting = host.provenance_waiters[profile];
  if (waiting.size() >= kProvenanceWaiterLimit) return false;
  waiting.push_back(std::move(waiter));
  return true;
}

void tell_provenance_waiters(ViewConstructionTables& host, const ViewKey& profile, const ProvenanceOutcome& outcome) {
  const auto found = host.provenance_waiters.find(profile);
  if (found == host.provenance_waiters.end()) return;
  // The list is taken out and its entry erased before any waiter runs. A waiter that queues itself
  // again therefore joins a fresh list, neither disturbing this loop nor hearing the same outcome
  // twice.
  std::vector<ProvenanceWaiter> waiting = std::move(found->second);
  host.provenance_waiters.erase(found);
  for (ProvenanceWaiter& waiter : waiting)
    if (waiter) waiter(outcome);
}

// Accepts absolute paths with one spelling per component: "/a/b" passes, while "a/b", "/a//b",
// "/a/./b" and "/a/" do not, the last because its final component is empty. The root alone is let
// through first, since it would otherwise fail as an empty component.
bool exact_local_form(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // refused as control characters.
    for (const char c : component)
      if (static_cast<unsigned char>(c) < 0x20) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Returns the given path unchanged or an error; it does not repair a spelling. Errors carry the
// system's message where a call failed, and the fixed inexact-path text where the path itself is
// unacceptable.
std::expected<std::string, std::string> canonical_udf_path(platform::FileSystem& fs, const std::string& data_path) {
  if (!exact_local_form(data_path)) return inexact_udf_path();
  // The folder itself must be a directory, not a link to one.
  auto entry = fs.status_no_follow(data_path);
  if (!entry) return std::unexpected(entry.error().message);
  if (entry->type != platform::FileType::directory) return inexact_udf_path();
  // The open directory pins one folder for the length of the check, so its identity can be
  // compared with what the path names at the end.
  auto held = fs.open_directory(data_path);
  if (!held) return std::unexpected(held.error().message);
  const auto before = held->status();
  if (!before) return std::unexpected(before.error().message);
  // Only the file system is read: the keys and the clock are the system's, never touched here.
  const core::WebView2Platform& system = core::system_webview2_platform();
  const core::WebView2Platform through{fs, system.keys, system.clock};
  auto checked = core::check_webview2_user_data_path(data_path, through);
  if (!checked) {
    // A nonzero os_code marks a failed system call, whose message is worth passing on; other
    // refusals concern the path and share the one fixed text.
    if (checked.error().os_code != 0) return std::unexpected(checked.error().message);
    return inexact_udf_path();
  }
  // Both spellings are free of empty components, so being the same path component by component is being one text.
  if (*checked != data_path) return inexact_udf_path();
  // The folder the path named when the check began is the one it names now: a rename in between is caught.
  const auto after = fs.status_no_follow(data_path);
  const auto still = held->status();
  if (!after || !still || !provenance_same_identity(*before, *after) || !provenance_same_identity(*before, *still))
    return inexact_udf_path();
  return data_path;
}

// Checks the folder first and the runtime version second, stopping at the first failure. It
// changes no host tables, so quarantining the profile on failure is left to the caller.
std::expected<void, ProvenanceFailure> verify_user_data_folder(wv::Environment& environment,
                                                               const std::string& expected) {
  auto seven = environment.as_Environment7();
  if (!seven) return std::unexpected(ProvenanceFailure{seven.error(), std::string(kUnverifiedFolderPrefix) +
                                                                         wv::hr_text(seven.error())});
  // The query can succeed and still yield a null interface; that is reported as E_NOINTERFACE
  // instead of being dereferenced.
  if (*seven == nullptr)
    return std::unexpected(ProvenanceFailure{wv::E_NOINTERFACE, std::string(kUnverifiedFolderPrefix) +
                                                                    wv::hr_text(wv::E_NOINTERFACE)});
  const auto reported = (*seven)->get_UserDataFolder();
  if (!reported)
    return std::unexpected(
        ProvenanceFailure{reported.error(), std::string(kUnverifiedFolderPrefix) + wv::hr_text(reported.error())});
  const auto actual = take_bounded_wide_string(*reported, kUserDataFolderBound);
  if (!actual) return std::unexpected(provenance_failure(wv::E_INVALIDARG, kOverLimitFolderText));

  // Two levels of result: an error means the paths could not be compared, while a false value
  // means they were compared and differ. Both give E_ACCESSDENIED, with different texts.
  const auto same = core::check_webview2_path_pair(*actual, expected);
  if (!same) {
    return std::unexpected(provenance_failure(wv::E_ACCESSDENIED, std::string(kUnverifiedFolderPrefix) + *actual +
                                                                      " against " + expected + ": " +
                                                                      same.error().message));
  }
  if (!*same) {
    return std::unexpected(provenance_failure(
        wv::E_ACCESSDENIED, std::string(kActualFolderPrefix) + *actual + std::string(kFolderMismatchInfix) + expected));
  }

  const auto version_text = environment.get_BrowserVersionString();
  if (!version_text)
    return std::unexpected(
        ProvenanceFailure{version_text.error(), std::string(kUnreadRuntimePrefix) + wv::hr_text(version_text.error())});
  const auto version = take_bounded_wide_string(*version_text, kBrowserVersionBound);
  if (!version) return std::unexpected(provenance_failure(wv::E_INVALIDARG, kOverLimitVersionText));
  if (const auto admitted = core::parse_webview2_version(*version); !admitted) {
    return std::unexpected(provenance_failure(wv::E_ACCESSDENIED, std::string(kActualRuntimePrefix) + *version +
                                                                      std::string(kFailedAdmissionInfix) +
                                                                      std::string(core::webview2_version_error_text(
                                                                          admitted.error()))));
  }
  return {};
}

// Membership in failed_builds is what makes later provenance checks refuse the profile. Captured
// records stay in place, so exit tracking already set up for the browser is kept.
void quarantine_profile(ViewConstructionTables& host, const ViewKey& profile) {
  host.construction_debt.erase(profile);
  host.failed_builds.insert(profile);
  host.releasing.insert(profile);
}

// True means the recorded browser's exit was waited out and its process record is gone. False
// covers both declining before anything was changed and a wait or release that did not finish, so
// callers must read the tables again rather than infer their state.
bool check_exit_observer(ViewConstructionTables& host, ExitObserverHost& rest, const ViewKey& profile,
                         const std::shared_ptr<wv::Environment>& environment,
                         std::optional<std::uint32_t> current_browser, platform::Clock::time_point deadline) {
  if (!environment) return false;
  // A profile something else holds, or a host whose accounts cannot be trusted, keeps its records as they are.
  if (host.failed_builds.contains(profile) || rest.profile_erasing(profile) ||
      host.provenance_waiters.contains(profile) || holds_teardown_debt(host, profile) ||
      rest.construction_pending(profile))
    return false;
  if (host.torn_down || host.failed || host.ledger.poisoned() || rest.container_registration_failed()) return false;
  if (rest.profile_has_live_views(profile)) return false;
  if (rest.native_profile_environment(profile) != environment) return false;
  const auto found = host.captured_environments.find(profile);
  if (found == host.captured_environments.end()) return false;
  const CapturedEnvironment& record = found->second;
  if (!record.process || !record.exit_record || record.watched_process != record.browser.pid) return false;
  // The browser in use is the recorded one, so there is no earlier browser to wait for.
  if (current_browser && *current_browser == record.browser.pid) return false;
  if (!record.version_observer) return false;
  // With no current browser given, the wait starts only if the end is already evident from the
  // process or the exit record. With a different pid given, say 52 against a recorded 40, it may
  // wait for 40 to end until the deadline.
  if (!current_browser && !record.process->signalled() && record.exit_record->state() != BrowserExitState::exited)
    return false;
  // Held for the wait: the loop's tasks may drop the record meanwhile.
  const SharedProcessHandle process = record.process;
  const BrowserExitObserver observer{record.exit_record, record.observer_generation, record.watched_process};
  // Copied along with the handle and observer, because `record` refers into the map and may dangle
  // once the wait has run tasks.
  const std::uint32_t browser = record.browser.pid;
  if (!wait_for_browser_exit(environment->loop(), *process, browser, observer, deadline)) return false;
  rest.browser_gone(profile);
  rest.release_exited_profile(profile, browser, environment);
  // Looked up again, since the wait and the release may both have erased the entry `found` pointed
  // to.
  const auto after = host.captured_environments.find(profile);
  return after == host.captured_environments.end() || !after->second.process;
}

std::expected<std::uint32_t, ProvenanceFailure> verify_browser_process_provenance(
    ViewConstructionTables& host, const ViewKey& profile, const std::shared_ptr<wv::Environment>& environment,
    std::uint32_t browser_process, const ExitObserverCheck* exit_check) {
  // A refused profile is turned away before any wait, and its tables are left as they are.
  if (host.failed_builds.contains(profile)) return std::unexpected(provenance_failure(wv::E_UNEXPECTED, kRefusedProfileText));
  if (exit_check) {
    const auto current = browser_process != 0 ? std::optional<std::uint32_t>(browser_process) : std::nullopt;
    // The result can be dropped because the tables tell what happened: a released profile has no
    // record below and is captured anew, while one still recorded goes through the six checks.
    static_cast<void>(check_exit_observer(host, exit_check->host, profile, environment, current, exit_check->deadline));
    // The wait ran the loop's tasks: one of them may have refused the profile meanwhile.
    if (host.failed_builds.contains(profile))
      return std::unexpected(provenance_failure(wv::E_UNEXPECTED, kRefusedProfileText));
  }
  const auto known = host.captured_environments.find(profile);
  if (known != host.captured_environments.end() && known->second.process) {
    const auto failed = failed_provenance_checks(known->second, environment, browser_process);
    if (failed.empty()) {
      // Established again: a caller that waited meanwhile is not left waiting.
      tell_provenance_waiters(host, profile, browser_process);
      return browser_process;
    }
    // Must be tested before quarantining, since a signalled process also fails the checks above.
    // With 40 recorded and signalled, a reported 40 is an ordinary exit, whereas a reported 52
    // quarantines the profile.
    if (browser_ended_meanwhile(known->second, environment, browser_process)) {
      // The browser ended while a view of it was being built: an exit, not a changed generation. Its exit observer
      // releases the profile, which only retires until then, so that its next view starts a browser of its own.
      host.construction_debt.erase(profile);
      // The profile is not put into failed_builds here, unlike in quarantine_profile, so the
      // refusal lasts no longer than the release.
      host.releasing.insert(profile);
      std::unexpected<ProvenanceFailure> failure(provenance_failure(wv::E_UNEXPECTED, kProcessGoneText));
      tell_provenance_waiters(host, profile, failure);
      return failure;
    }
    base::write_engine_diagnostic(std::string(kProvenanceWarningPrefix) + join_provenance_checks(failed));
    return quarantined(host, profile, wv::E_UNEXPECTED, kGenerationChangedText);
  }
  // Records of the profile without its browser record: how far the provenance got is unknown.
  if (known != host.captured_environments.end())
    return quarantined(host, profile, wv::E_UNEXPECTED, kIncompleteProvenanceText);
  if (!environment) return quarantined(host, profile, wv::E_POINTER, kIncompleteProvenanceText);
  if (browser_process == 0) return quarantined(host, profile, wv::E_INVALIDARG, kIncompleteProvenanceText);

  // From here the record is local until it is emplaced. A failure before that drops it with its
  // process handle, leaving the profile quarantined without a captured record.
  auto process = open_browser_process(browser_process);
  if (!process) return quarantined(host, profile, process.error(), kProcessGoneText);
  CapturedEnvironment record;
  record.environment = environment;
  record.browser = (*process)->identity();
  record.process = std::move(*process);
  const auto generation = take_browser_observer_sequence();
  if (!generation) return quarantined(host, profile, wv::E_OUTOFMEMORY, kIncompleteProvenanceText);
  record.exit_record = std::make_shared<BrowserExitRecord>();
  record.observer_generation = *generation;
  record.watched_process = browser_process;
  // One above the last stored number: 3 gives 4, and a profile not seen before starts at 1. The
  // number is stored only after the exit watch is registered, so a failed registration does not
  // use it up.
  record.generation = host.native_generations[profile] + 1;
  const auto token = watch_captured_browser_exit(profile, record);
  if (!token) return quarantined(host, profile, token.error(), kIncompleteProvenanceText);
  record.exit_token = *token;
  host.native_generations[profile] = record.generation;
  // A browser that ended while its observer was being registered may have had its event raised before.
  if (record.process->signalled()) {
    // Stored before quarantining so that the process handle and exit token outlive this call.
    host.captured_environments.emplace(profile, std::move(record));
    return quarantined(host, profile, wv::E_UNEXPECTED, kProcessGoneText);
  }
  // The callback captures its own copy of the event sink instead of a reference to the host, so it
  // does not depend on the tables still existing when a new runtime is announced.
  auto version = add_runtime_version_observer(environment, [events = host.events] {
    if (events) events(EngineEvent::of<EngineEventKind::RuntimeRestartRequired>(), std::nullopt);
  });
  if (!version) {
    // The exit stays tracked: the records are kept for the profile's release once its browser has ended.
    host.captured_environments.emplace(profile, std::move(record));
    return quarantined(host, profile, version.error(), kNoVersionObserverText);
  }
  record.version_observer = version->token;
  // Stored before the waiters are told, so one that looks the profile up at once finds the
  // finished record.
  host.captured_environments.emplace(profile, std::move(record));
  tell_provenance_waiters(host, profile, browser_process);
  return browser_process;
}

}  // namespace nomvel::engine
