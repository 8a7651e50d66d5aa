// Opening, clearing and retiring WebView2 user-data generations.

#include <chrono>

#include "nomvel/core/registry_keys.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/registry/key_store.hpp"
#include "webview2_runtime_internal.hpp"

namespace nomvel::core {

using platform::FileType;
using webview2_detail::display_path;
using webview2_detail::join_path;
using webview2_detail::saturating_add;

namespace {

using namespace std::chrono_literals;

constexpr auto kLockWait = 10s;
constexpr auto kLockRetryPause = 100ms;
// Entries inspected per opening, the lock file included; a 130th entry is only noted.
constexpr std::size_t kRootEntriesInspected = 129;
// The note texts in note_cleanup_limits spell out 128 and 32, so a change here has to be made
// there as well.
constexpr std::uint64_t kLeftoverNoteAt = 128;
constexpr std::uint64_t kUncleanNoteAt = 32;

constexpr std::string_view kNotInspected = "the runtime folder holds more entries than one launch inspects";
constexpr std::string_view kNoCompleteRecord = "data from an earlier run has no complete process record";
constexpr std::string_view kRecordUnchecked = "an earlier run's browser record could not be checked";

void note_not_cleared(GenerationCleanupReport& report, const WebView2Error& error) {
  note_cleanup_problem(report, "a leftover WebView2 generation could not be cleared (" + error.message + ")");
}

// Takes the root's lifecycle lock, waiting up to 10 seconds for another holder to let go.
std::expected<platform::File, WebView2Error> take_lifecycle_lock(const std::string& root, WebView2GenerationKind kind,
                                                                 const WebView2Platform& platform) {
  const std::string path = join_path(root, kWebView2LifecycleLockFileName);
  const auto start = platform.clock.now();
  for (;;) {
    auto lock = platform.fs.open_locked(path);
    if (lock) return std::move(*lock);
    const auto elapsed = platform.clock.now() - start;
    // Only a lock held by someone else is waited for; other errors return at once. The time is
    // looked at after an attempt, so at least one attempt is made.
    if (lock.error().kind != WebView2ErrorKind::would_block || elapsed >= kLockWait) {
      WebView2Error error = lock.error();
      error.message = std::string(webview2_lifecycle_lock_name(kind)) + ": " + error.message;
      return std::unexpected(std::move(error));
    }
    // The last pause is cut to the time that is left: after 9.95 seconds it is 50 ms and not 100.
    // Rounding up keeps a remainder below one millisecond from becoming a sleep of zero.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kLockWait - elapsed);
    platform.clock.sleep_for(std::min<std::chrono::milliseconds>(kLockRetryPause, rest));
  }
}

// Whether the generation folder holds nothing but its marker and record, in directories of its own; nothing when
// it holds anything else, a link, or more than the walk inspects.
std::expected<bool, WebView2Error> holds_only_its_own_files(const std::string& folder,
                                                            const WebView2Platform& platform) {
  std::vector<std::string> stack{folder};
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    // The count cannot be above the limit here, since the loop below returns as soon as it is, so
    // the subtraction does not wrap. The extra one lets the crossing entry be seen.
    auto names = platform.fs.list_directory(dir, static_cast<std::size_t>(kWebView2QuarantineMaxEntries - entries) + 1);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (++entries > kWebView2QuarantineMaxEntries) return false;
      std::string path = join_path(dir, name);
      auto status = platform.fs.status_no_follow(path);
      if (!status) return std::unexpected(status.error());
      // The browser's own singleton links count here too: they are not the generation's files, and
      // the record that led here lists no browser.
      if (status->type == FileType::symlink) return false;
      if (status->type == FileType::directory) {
        stack.push_back(std::move(path));
        continue;
      }
      // The two names are accepted directly in the generation folder and nowhere deeper.
      // Subdirectories pass as long as they hold no files or links.
      if (dir != folder || (name != kWebView2MarkerFileName && name != kWebView2ProcessRecordFileName)) return false;
    }
  }
  return true;
}

// The state of one opening's pass over the root. It borrows the root, key and checker by
// reference, so it must not outlive the call that made it, and its counters and report build up
// over the entries.
struct Opening {
  const std::string& root;
  WebView2GenerationKind kind;
  const GenerationRegistryKey& key;
  BrowserProcessChecker& checker;
  const WebView2Platform& platform;
  GenerationCleanupCounters counters;
  GenerationCleanupReport report;

  // Measures a leftover that stays against the opening's shared budget; false (with the problem noted) on error.
  bool measure(const std::string& path) {
    auto measured = measure_webview2_quarantine(path, counters, true, platform);
    if (!measured) note_not_cleared(report, measured.error());
    return measured.has_value();
  }

  // Counts an entry that stays. The unclean flag is for generations that wait on an earlier run or
  // a reboot, not for foreign objects. An empty reason means that the caller notes the problem
  // itself or that it has been noted already.
  void leave(std::string_view reason, bool unclean) {
    counters.leftover = saturating_add(counters.leftover, 1);
    if (unclean) counters.unclean = saturating_add(counters.unclean, 1);
    if (!reason.empty()) note_cleanup_problem(report, reason);
  }

  // An error here ends the opening; everything else met is noted and leaves the entry as it is.
  std::expected<void, WebView2Error> treat_entry(const std::string& name) {
    const std::string path = join_path(root, name);
    if (name == kWebView2LifecycleLockFileName) {
      auto status = platform.fs.status_no_follow(path);
      if (!status) return std::unexpected(status.error());
      if (status->type != FileType::regular)
        return std::unexpected(with_recovery_advice("the WebView2 runtime lifecycle lease is not a direct file"));
      // The lock file's size counts towards the same byte total as the leftovers.
      counters.bytes = saturating_add(counters.bytes, status->size);
      return {};
    }

    auto status = platform.fs.status_no_follow(path);
    if (!status) {
      note_not_cleared(report, status.error());
      return {};
    }
    if (status->type != FileType::directory) {
      leave("", false);
      note_not_cleared(report, webview2_detail::make_error(WebView2ErrorKind::invalid_data, "unowned object at " + display_path(path)));
      return {};
    }
    // A folder whose name is not a canonical identifier is measured and left, and its content is
    // not searched for a marker. The encoding is checked first, so the identifier test sees valid
    // UTF-8.
    if (!utf8::is_valid(name) || name.size() != kUlidTextLength || !is_canonical_id_text(name)) {
      if (measure(path)) leave("a runtime folder holds data Nomvel does not recognise", false);
      return {};
    }

    auto marker = read_webview2_generation_marker(path, kind, name, platform);
    if (!marker) {
      note_not_cleared(report, marker.error());
      return {};
    }
    // Only the last case can lead to deletion. The other two leave the folder and its data in
    // place.
    switch (*marker) {
      case WebView2MarkerState::foreign:
        if (measure(path)) leave("a runtime generation's marker is not one Nomvel wrote", false);
        return {};
      case WebView2MarkerState::absent:
        adopt_unmarked(path, name);
        return {};
      case WebView2MarkerState::ours:
        clear_ours(path, name);
        return {};
    }
    return {};
  }

  // A folder cut short before its marker, or made by an older version: made a generation of this boot so that the
  // first opening after the next reboot deletes it.
  void adopt_unmarked(const std::string& path, const std::string& name) {
    if (!measure(path)) return;
    // The key must exist before the marker does. With a marker but no key, the next opening in
    // this same boot would take the folder for one from an earlier boot and delete it at once.
    if (auto ensured = ensure_provenance_key(key, name); !ensured) return note_not_cleared(report, ensured.error());
    if (auto written = write_webview2_generation_marker(path, kind, name, platform); !written)
      return note_not_cleared(report, written.error());
    leave("data from an older Nomvel waits for a reboot", true);
  }

  // Decides by the provenance key. Without one the folder is deleted straight away; with one the
  // generation belongs to this boot, and its browsers have to be accounted for first.
  void clear_ours(const std::string& path, const std::string& name) {
    auto provenance = probe_provenance_key(key, name);
    if (!provenance) return note_not_cleared(report, provenance.error());
    if (*provenance == ProvenanceKeyState::absent) {
      // Made during an earlier boot: no browser of that boot can still run.
      if (auto deleted = delete_webview2_generation(path, kind, name, platform); !deleted)
        note_not_cleared(report, deleted.error());
      return;
    }
    auto outcome = clear_earlier_run_generation(path, name, key, kind, checker, report, platform);
    if (!outcome) return note_not_cleared(report, outcome.error());
    // The reason was noted by clear_earlier_run_generation, so the entry is just measured and
    // counted here.
    if (*outcome == EarlierRunOutcome::kept) {
      if (measure(path)) leave("", true);
      return;
    }
    // The key goes after the folder. In the other order, a stop between the two would leave a
    // folder of this boot that looks like one from an earlier boot.
    if (auto deleted = delete_provenance_key(key, name); !deleted) return note_not_cleared(report, deleted.error());
    auto& list = *outcome == EarlierRunOutcome::cleared_exited  ? report.cleared_exited
                 : *outcome == EarlierRunOutcome::cleared_ended ? report.cleared_ended
                                                                : report.cleared_empty;
    list.push_back(name);
  }
};

}  // namespace

namespace webview2_detail {

void note_cleanup_limits(const GenerationCleanupCounters& counters, GenerationCleanupReport& report) {
  if (counters.leftover >= kLeftoverNoteAt) note_cleanup_problem(report, "128 leftover WebView2 generations are waiting");
  if (counters.unclean >= kUncleanNoteAt)
    note_cleanup_problem(report, "32 WebView2 generations from runs that did not close cleanly are waiting");
  // Both tests are needed: the walk can stop at its entry limit with few bytes counted, and bytes
  // added for the lock file do not set the flag.
  if (counters.over_budget || counters.bytes > kWebView2QuarantineByteBudget)
    note_cleanup_problem(report, "leftover WebView2 data is over its 2 GiB budget");
}

}  // namespace webview2_detail

void note_cleanup_problem(GenerationCleanupReport& report, std::string_view reason) {
  // The first note stays and later ones are dropped. A problem met with a single entry therefore
  // hides the limit notes, which are added after the pass.
  if (!report.first_note) report.first_note = std::string(reason) + ". Nomvel started anyway";
}

// Expects a folder whose marker is ours and whose key exists in this boot. It deletes the folder
// only when a complete record shows that each listed browser has exited or was ended, or that none
// was announced. Doubt about the record or a browser keeps the folder, and the caller removes the
// key after a clearing.
std::expected<EarlierRunOutcome, WebView2Error> clear_earlier_run_generation(
    std::string_view folder, std::string_view identifier, const GenerationRegistryKey& kind_key,
    WebView2GenerationKind kind, BrowserProcessChecker& checker, GenerationCleanupReport& report,
    const WebView2Platform& platform) {
  const std::string id(identifier);
  // A generation key marked "unrecorded" says its record cannot be trusted; a missing key or value says nothing.
  webview2_detail::RegistryOf functions(*kind_key.store, kind_key.registry);
  std::expected<bool, WebView2Error> marked = true;
  // Within this chain kind is the opened registry key and hides the parameter of the same name.
  // The value's mere presence counts as the mark; its content is not compared.
  if (auto kind = webview2_detail::open_kind_key(functions, kind_key.kind); !kind) {
    marked = std::unexpected(kind.error());
  } else if (auto key = registry::open_key(*kind, identifier, 0, registry::kKeyRead); !key) {
    marked = std::unexpected(webview2_detail::registry_failure(key.error()));
  } else if (auto value = registry::read_value(*key, kWebView2UnrecordedValue); !value) {
    marked = std::unexpected(webview2_detail::registry_failure(value.error()));
  }
  // Separates "not marked" from "could not tell". The first goes on to the record; the second
  // keeps the generation and lists it as unchecked.
  if (!marked && marked.error().kind == WebView2ErrorKind::not_found) marked = false;
  if (marked && *marked) {
    note_cleanup_problem(report, kNoCompleteRecord);
    return EarlierRunOutcome::kept;
  }
  if (!marked) {
    report.kept_unchecked.push_back(id);
    note_cleanup_problem(report, kRecordUnchecked);
    return EarlierRunOutcome::kept;
  }

  auto record = read_webview2_process_record(folder, platform);
  if (!record) return std::unexpected(record.error());
  // A start still pending means that a browser may be running whose identity was never recorded,
  // so there is nothing to check or end.
  if (!*record || (*record)->pending != 0) {
    note_cleanup_problem(report, kNoCompleteRecord);
    return EarlierRunOutcome::kept;
  }

  const auto& browsers = (*record)->browsers;
  if (!browsers.empty()) {
    std::vector<BrowserProcessState> states;
    states.reserve(browsers.size());
    // All states are gathered before any browser is ended. If one is unknown, the folder stays and
    // the other browsers are left running.
    for (const auto& browser : browsers) states.push_back(checker.check(browser));
    for (auto state : states) {
      if (state == BrowserProcessState::unknown) {
        report.kept_unchecked.push_back(id);
        note_cleanup_problem(report, "a browser left by an earlier run could not be checked");
        return EarlierRunOutcome::kept;
      }
    }
    bool ended_any = false;
    for (std::size_t i = 0; i < browsers.size(); ++i) {
      if (states[i] != BrowserProcessState::running) continue;
      // Stops at the first browser that cannot be ended. Those before it are already ended, but
      // the record is unchanged, so a later opening can check the list again.
      if (!checker.end(browsers[i])) {
        report.kept_not_ended.push_back(id);
        note_cleanup_problem(report, "a browser left by an earlier run could not be ended");
        return EarlierRunOutcome::kept;
      }
      ended_any = true;
    }
    if (auto deleted = delete_webview2_generation(folder, kind, identifier, platform); !deleted)
      return std::unexpected(deleted.error());
    // One ended browser decides the outcome: states of exited and running give cleared_ended,
    // while exited alone gives cleared_exited.
    return ended_any ? EarlierRunOutcome::cleared_ended : EarlierRunOutcome::cleared_exited;
  }

  // No browser was ever announced, so the folder should hold just its marker and record. Other
  // files show that something used it without being recorded, and it is kept.
  auto only_own = holds_only_its_own_files(std::string(folder), platform);
  if (!only_own) return std::unexpected(only_own.error());
  if (!*only_own) {
    note_cleanup_problem(report, kNoCompleteRecord);
    return EarlierRunOutcome::kept;
  }
  if (auto deleted = delete_webview2_generation(folder, kind, identifier, platform); !deleted)
    return std::unexpected(deleted.error());
  return EarlierRunOutcome::cleared_empty;
}

// Clears what earlier runs left, then makes a fresh generation under the same lock. Trouble with a
// leftover is noted and the opening goes on; failure with the root, the lock, the registry or the
// new folder ends it.
std::expected<WebView2Generation, WebView2Error> open_webview2_generation(std::string_view runtime_root,
                                                                         WebView2GenerationKind kind,
                                                                         BrowserProcessChecker& checker,
                                                                         const WebView2Platform& platform) {
  // Refused before anything is created, so that a relative or traversing path creates nothing on its way to the
  // refusal.
  if (auto form = webview2_detail::check_user_data_path_form(runtime_root); !form)
    return std::unexpected(form.error());
  if (auto made = platform.fs.create_directories(std::string(runtime_root)); !made)
    return std::unexpected(made.error());
  // From here on the resolved path is used, so the lock, the listing and the new folder all refer
  // to the same directory.
  auto root = check_webview2_runtime_directory(runtime_root, platform);
  if (!root) return std::unexpected(root.error());

  // Taken before the listing and handed to the caller at the end, so two openings of one root do
  // not clear or create at the same time.
  auto lock = take_lifecycle_lock(*root, kind, platform);
  if (!lock) return std::unexpected(lock.error());

  auto key = open_generation_registry_key(kind, platform);
  if (!key) return std::unexpected(key.error());

  Opening opening{*root, kind, *key, checker, platform, {}, {}};
  auto names = platform.fs.list_directory(*root, kRootEntriesInspected + 1);
  if (!names) return std::unexpected(names.error());
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i == kRootEntriesInspected) {
      note_cleanup_problem(opening.report, kNotInspected);
      break;
    }
    if (auto treated = opening.treat_entry((*names)[i]); !treated) return std::unexpected(treated.error());
  }
  webview2_detail::note_cleanup_limits(opening.counters, opening.report);

  // The name has to pass the identifier test in treat_entry; otherwise a later opening would leave
  // the folder as unrecognised data.
  std::string identifier = new_time_ordered_id();
  // The key comes first, then the folder, the marker and the record. A stop after the folder
  // leaves an unmarked one that the next opening adopts, and a stop after the marker leaves one
  // without a record, which is kept until the boot ends.
  if (auto created = create_provenance_key(*key, identifier); !created) return std::unexpected(created.error());
  const std::string path = join_path(*root, identifier);
  if (auto made = platform.fs.create_directory(path); !made) return std::unexpected(made.error());
  auto folder = check_webview2_runtime_directory(path, platform);
  if (!folder) return std::unexpected(folder.error());
  // The new folder's resolved path without its last component must equal the root. This catches a
  // folder that turns out to lie somewhere else before a marker is written into it.
  auto parent = webview2_detail::path_components(*folder);
  if (!parent.empty()) parent.pop_back();
  if (parent != webview2_detail::path_components(*root))
    return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::other, "WebView2 generation escaped its owned runtime root"));
  if (auto written = write_webview2_generation_marker(*folder, kind, identifier, platform); !written)
    return std::unexpected(written.error());
  if (auto created = create_webview2_process_record(*folder, platform); !created)
    return std::unexpected(created.error());

  // The lock moves into the result along with the report of the pass, so how long the root stays
  // locked depends on how long the caller keeps it.
  return WebView2Generation{std::move(*folder), std::move(identifier), std::move(opening.report), std::move(*lock),
                            kind};
}

// Removes the folder first and the key second, for the reason given in clear_ours. If the deletion
// fails the key stays, and the next opening in this boot goes by the record again.
std::expected<void, WebView2Error> retire_webview2_generation(std::string_view folder, std::string_view identifier,
                                                              WebView2GenerationKind kind,
                                                              const WebView2Platform& platform) {
  if (auto deleted = delete_webview2_generation(folder, kind, identifier, platform); !deleted) return deleted;
  auto key = open_generation_registry_key(kind, platform);
  if (!key) return std::unexpected(key.error());
  return delete_provenance_key(*key, identifier);
}

}  // namespace nomvel::core
