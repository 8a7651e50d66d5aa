// Generation files and keys: the marker, the provenance keys, the process record, the bounded measurement of a
// tree and the deletion of a generation folder.

#include <charconv>
#include <chrono>

#include "nomvel/core/registry_keys.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/registry/key_store.hpp"
#include "webview2_runtime_internal.hpp"

namespace nomvel::core {

using platform::FileType;
using platform::OpenMode;
using webview2_detail::display_path;
using webview2_detail::join_path;

namespace {

// The first line of a marker. The reader compares the whole marker text, so changing this heading
// turns the generations already on disk foreign, and an opening then leaves them in place instead
// of clearing them.
constexpr std::string_view kMarkerHeading = "nomvel-webview2-runtime-generation-v1";
constexpr std::string_view kRecordPendingLine = "pending";
constexpr std::string_view kRecordResolvedLine = "resolved";
// Equals neither of the two known lines and holds no space, so the parser refuses the record once
// this is appended. It also works when glued to a half-written line: "12 34incomplete" fails on
// the digits of its time.
constexpr std::string_view kRecordSpoilLine = "incomplete\n";
// Begins with a full stop because with_recovery_advice appends it directly to the reason, which
// therefore must not end in one.
constexpr std::string_view kRecoveryAdvice =
    ". Fully restart Windows and start Nomvel again so prior-boot WebView2 generations can be reclaimed. If this "
    "persists, keep Nomvel closed and move the affected runtime directory aside for manual recovery";
// The deletion sleeps after each failed attempt, the last included, so a folder that cannot be
// removed costs about 8 x 50 = 400 ms of pauses.
constexpr int kDeletionAttempts = 8;
constexpr std::chrono::milliseconds kDeletionPause{50};

// Stands in for the key store when the current user's cannot be set up, so that every key operation reports why.
class UnavailableKeyStore final : public platform::registry::VolatileKeyStore {
 public:
  explicit UnavailableKeyStore(WebView2Error cause) : cause_(std::move(cause)) {}
  std::expected<void, WebView2Error> open_folder(std::string_view) override { return std::unexpected(cause_); }
  std::expected<bool, WebView2Error> create_key(std::string_view, std::string_view) override {
    return std::unexpected(cause_);
  }
  std::expected<platform::registry::KeyValues, WebView2Error> read_key(std::string_view, std::string_view) override {
    return std::unexpected(cause_);
  }
  std::expected<void, WebView2Error> set_value(std::string_view, std::string_view, std::string_view,
                                               std::uint32_t) override {
    return std::unexpected(cause_);
  }
  std::expected<void, WebView2Error> delete_key(std::string_view, std::string_view) override {
    return std::unexpected(cause_);
  }
  std::expected<bool, WebView2Error> has_root() override { return std::unexpected(cause_); }
  std::expected<bool, WebView2Error> create_root() override { return std::unexpected(cause_); }
  std::expected<bool, WebView2Error> has_folder(std::string_view) override { return std::unexpected(cause_); }
  std::expected<std::vector<std::string>, WebView2Error> list_folders() override { return std::unexpected(cause_); }
  std::expected<std::vector<std::string>, WebView2Error> list_keys(std::string_view) override {
    return std::unexpected(cause_);
  }
  std::expected<void, WebView2Error> set_typed_value(std::string_view, std::string_view, std::string_view,
                                                     std::uint32_t, std::string_view) override {
    return std::unexpected(cause_);
  }
  std::expected<void, WebView2Error> delete_folder(std::string_view) override { return std::unexpected(cause_); }

 private:
  // Copied into each result and not moved out, so the second and later calls still carry the full
  // message.
  WebView2Error cause_;
};

std::string record_path(std::string_view folder) { return join_path(folder, kWebView2ProcessRecordFileName); }
std::string marker_path(std::string_view folder) { return join_path(folder, kWebView2MarkerFileName); }

// A plain file of at most `max_bytes`; anything else (a directory, a link, anything bigger) is not one we wrote.
bool is_bounded_plain_file(const platform::FileStatus& status, std::uint64_t max_bytes) {
  // Callers pass either a no-follow status or the status of an open file, so a link is judged as a
  // link and not by what it points at.
  return status.type == FileType::regular && status.size <= max_bytes;
}

// Decimal digits with an optional leading "+", not 0, within `max`.
std::optional<std::uint64_t> read_record_field(std::string_view text, std::uint64_t max) {
  // A "+" on its own leaves empty text and is refused, and a second "+" fails the digit test
  // below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With max 4294967295 and value 429496729,
    // digit 5 gives a bound of 429496729 and passes, while digit 6 gives 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Tested after the loop so that "000" is refused as well as "0". Other leading zeros are
  // accepted: "007" reads as 7.
  if (value == 0) return std::nullopt;
  return value;
}

// Reads the record for a change: missing or malformed becomes the error every writer reports.
std::expected<WebView2ProcessRecord, WebView2Error> read_record_for_update(std::string_view folder,
                                                                           const WebView2Platform& platform) {
  // The outer error is a failed file operation, the inner empty optional a record that is absent
  // or refused. Both stop the writer here, so no line is added to a record the parser already
  // rejects.
  auto record = read_webview2_process_record(folder, platform);
  if (!record) return std::unexpected(record.error());
  if (!*record)
    return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::invalid_data,
                                      "WebView2 generation process record is missing or malformed"));
  return std::move(**record);
}

// A pending start takes a slot just as a listed browser does. Resolving one moves it between the
// two counts and leaves the sum alone (3 listed and 1 pending become 4 and 0), so this check is
// needed for new pending lines but not for resolving them.
bool is_full(const WebView2ProcessRecord& record) {
  return record.browsers.size() + record.pending >= kWebView2ProcessRecordMaxEntries;
}

// Appends one line group as a single write so that a crash leaves at worst a record the reader refuses.
std::expected<void, WebView2Error> append_to_record(std::string_view folder, std::string_view text,
                                                    const WebView2Platform& platform) {
  // Opened as an existing file, because a record that invalidation removed must not come back
  // holding just the later lines; it would then look complete.
  auto file = platform.fs.open(record_path(folder), OpenMode::append_existing);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(text); !written) return written;
  // Success is reported after the sync, so an announced start has been flushed before the caller
  // goes on.
  return file->sync();
}

// Writes the first half of the two-step protocol: a pending line goes in before the browser's
// identity is known, and record_started later pairs it with an entry. If the process dies in
// between, the leftover pending line tells the next opening that a browser may exist which nobody
// listed.
std::expected<void, WebView2Error> announce_start(const WebView2GenerationAddress& generation,
                                                  const WebView2Platform& platform) {
  auto record = read_record_for_update(generation.folder, platform);
  if (!record) return std::unexpected(record.error());
  if (is_full(*record))
    return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::storage_full, "WebView2 generation process record is full"));
  return append_to_record(generation.folder, "pending\n", platform);
}

// Turns one pending start into a listed browser. Reporting the same identity twice changes
// nothing: the second call finds it in the list and returns before it looks at the pending count,
// so it cannot use up another browser's pending line.
std::expected<void, WebView2Error> record_started(const WebView2GenerationAddress& generation,
                                                  const BrowserProcessIdentity& identity,
                                                  const WebView2Platform& platform) {
  auto record = read_record_for_update(generation.folder, platform);
  if (!record) return std::unexpected(record.error());
  for (const auto& listed : record->browsers)
    if (listed == identity) return {};
  // Without a pending start the parser would refuse the entry line, so nothing is written here.
  // The error makes reconcile_webview2_process_record invalidate the record, since it no longer
  // accounts for the browsers that ran.
  if (record->pending == 0)
    return std::unexpected(
        webview2_detail::make_error(WebView2ErrorKind::invalid_data, "a WebView2 browser started that this generation did not expect"));
  // Process 41 created at time 900 becomes "41 900", then "resolved". The entry has to come first:
  // a write cut between the two lines leaves an unresolved entry, which the parser refuses. The
  // creation time stands beside the id because systems reuse process ids.
  const std::string group = std::to_string(identity.process_id) + " " + std::to_string(identity.creation_time) +
                            "\n" + std::string(kRecordResolvedLine) + "\n";
  return append_to_record(generation.folder, group, platform);
}

}  // namespace

// Builds the key store and the platform on the first call; C++ runs the initialisation of
// function-local statics once, even when several threads arrive together. Later calls return the
// same object.
const WebView2Platform& system_webview2_platform() {
  static platform::registry::VolatileKeyStore& keys = []() -> platform::registry::VolatileKeyStore& {
    auto store = platform::registry::BootScopedKeyStore::for_current_user();
    // Allocated and deliberately not freed, so the reference stays valid for code that still runs
    // while other statics are being destroyed.
    if (store) return *new platform::registry::BootScopedKeyStore(std::move(*store));
    // A failed setup still gives a complete platform: file operations keep working, and key
    // operations return the stored cause when they are called.
    return *new UnavailableKeyStore(store.error());
  }();
  static const WebView2Platform system{platform::real_file_system(), keys, platform::real_clock()};
  return system;
}

// This word is the second line of the marker, so it is stored on disk. A changed spelling would
// make existing generations of that kind read as foreign.
std::string_view webview2_generation_kind_word(WebView2GenerationKind kind) {
  return kind == WebView2GenerationKind::privileged ? "privileged" : "raw-private";
}

// Provenance is looked up below the key of one kind, so an identifier recorded for one kind reads
// as absent under the other. Callers must pass the same kind when they create, probe and delete.
std::string_view webview2_generation_registry_key(WebView2GenerationKind kind) {
  return kind == WebView2GenerationKind::privileged ? "PrivilegedRuntimeGenerationsV1"
                                                    : "RawPrivateRuntimeGenerationsV1";
}

std::string_view webview2_lifecycle_lock_name(WebView2GenerationKind kind) {
  return kind == WebView2GenerationKind::privileged ? "privileged runtime lifecycle lock"
                                                    : "private runtime lifecycle lock";
}

WebView2Error with_recovery_advice(std::string_view reason) {
  return webview2_detail::make_error(WebView2ErrorKind::other, std::string(reason) + std::string(kRecoveryAdvice));
}

namespace webview2_detail {

// Not-found keeps its own kind because clear_earlier_run_generation depends on it: there,
// not-found means the generation carries no mark, while any other kind means the mark could not be
// checked.
WebView2Error registry_failure(const registry::RegistryError& error) {
  return make_error(
      error.code == registry::kErrorFileNotFound ? WebView2ErrorKind::not_found : WebView2ErrorKind::other,
      error.message());
}

std::expected<registry::Key, WebView2Error> open_kind_key(registry::RegistryFunctions& functions,
                                                          WebView2GenerationKind kind) {
  // Both made when missing, with the access that lets the routines add generation keys below the kind's.
  constexpr std::uint32_t kAccess = registry::kKeyRead | registry::kKeyCreateSubKey;
  // The program's key survives a reboot, but the kind's key below it is volatile and disappears
  // with the boot, along with the generation keys under it. That loss is what dates a generation:
  // a marked folder without a key was made during an earlier boot.
  auto program = registry::create_key(registry::Key::current_user(functions), kWebView2ProgramRegistryKey,
                                      registry::kOptionNonVolatile, kAccess);
  if (!program) return std::unexpected(registry_failure(program.error()));
  auto kind_key =
      registry::create_key(program->key, webview2_generation_registry_key(kind), registry::kOptionVolatile, kAccess);
  if (!kind_key) return std::unexpected(registry_failure(kind_key.error()));
  return std::move(kind_key->key);
}

}  // namespace webview2_detail

// Opens the kind's key once so that a registry that cannot be used is reported here, then lets it
// go. The result holds a pointer to the platform's key store and not an open key, so the store
// must outlive it, and later operations open the kind's key again.
std::expected<GenerationRegistryKey, WebView2Error> open_generation_registry_key(WebView2GenerationKind kind,
                                                                                 const WebView2Platform& platform) {
  webview2_detail::RegistryOf functions(platform.keys, platform.registry);
  if (auto opened = webview2_detail::open_kind_key(functions, kind); !opened) return std::unexpected(opened.error());
  return GenerationRegistryKey{&platform.keys, kind, platform.registry};
}

std::expected<void, WebView2Error> create_provenance_key(const GenerationRegistryKey& key,
                                                         std::string_view identifier) {
  webview2_detail::RegistryOf functions(*key.store, key.registry);
  auto kind_key = webview2_detail::open_kind_key(functions, key.kind);
  if (!kind_key) return std::unexpected(kind_key.error());
  auto created = registry::create_key(*kind_key, identifier, registry::kOptionVolatile, registry::kKeyRead);
  if (!created) return std::unexpected(webview2_detail::registry_failure(created.error()));
  // Creating a registry key also succeeds when the key is already there, so this flag, and not the
  // success of the call, shows that the identifier is new in this boot.
  if (!created->created)
    return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::already_exists,
                                      "WebView2 generation already has a current-boot provenance key"));
  return {};
}

// Callers must keep an error apart from absent. Absent lets clear_ours delete the folder without
// looking for running browsers, so a failed probe read as absent could remove data still in use.
std::expected<ProvenanceKeyState, WebView2Error> probe_provenance_key(const GenerationRegistryKey& key,
                                                                      std::string_view identifier) {
  webview2_detail::RegistryOf functions(*key.store, key.registry);
  auto kind_key = webview2_detail::open_kind_key(functions, key.kind);
  if (!kind_key) return std::unexpected(kind_key.error());
  auto opened = registry::open_key(*kind_key, identifier, 0, registry::kKeyRead);
  if (opened) return ProvenanceKeyState::present;
  if (opened.error().code == registry::kErrorFileNotFound) return ProvenanceKeyState::absent;
  return std::unexpected(webview2_detail::registry_failure(opened.error()));
}

// Accepts an existing key, where create_provenance_key reports it as an error. A key that appears
// between the probe and the creation is accepted too, because the created flag is not consulted.
std::expected<void, WebView2Error> ensure_provenance_key(const GenerationRegistryKey& key,
                                                         std::string_view identifier) {
  auto state = probe_provenance_key(key, identifier);
  if (!state) return std::unexpected(state.error());
  if (*state == ProvenanceKeyState::present) return {};
  webview2_detail::RegistryOf functions(*key.store, key.registry);
  auto kind_key = webview2_detail::open_kind_key(functions, key.kind);
  if (!kind_key) return std::unexpected(kind_key.error());
  auto created = registry::create_key(*kind_key, identifier, registry::kOptionVolatile, registry::kKeyRead);
  if (!created) return std::unexpected(webview2_detail::registry_failure(created.error()));
  return {};
}

std::expected<void, WebView2Error> delete_provenance_key(const GenerationRegistryKey& key,
                                                         std::string_view identifier) {
  webview2_detail::RegistryOf functions(*key.store, key.registry);
  auto kind_key = webview2_detail::open_kind_key(functions, key.kind);
  if (!kind_key) return std::unexpected(kind_key.error());
  auto deleted = registry::delete_key(*kind_key, identifier, 0);
  // A key that is already gone counts as deleted, so clearing or retiring can be repeated after it
  // stopped halfway.
  if (!deleted && deleted.error().code != registry::kErrorFileNotFound)
    return std::unexpected(webview2_detail::registry_failure(deleted.error()));
  return {};
}

// Gives three lines, each ended by a newline: the heading, the kind's word such as "raw-private",
// and the identifier. Writer and reader both build the text here, so they cannot drift apart.
std::string format_webview2_generation_marker(WebView2GenerationKind kind, std::string_view identifier) {
  std::string text(kMarkerHeading);
  text.append("\n").append(webview2_generation_kind_word(kind)).append("\n").append(identifier).append("\n");
  return text;
}

std::expected<void, WebView2Error> write_webview2_generation_marker(std::string_view folder,
                                                                    WebView2GenerationKind kind,
                                                                    std::string_view identifier,
                                                                    const WebView2Platform& platform) {
  // Asks for a new file, so an existing marker is reported as an error and not overwritten.
  auto file = platform.fs.open(marker_path(folder), OpenMode::create_new);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(format_webview2_generation_marker(kind, identifier)); !written) return written;
  if (auto synced = file->sync(); !synced) return synced;
  // Checked on the open file with the reader's own bound: a marker larger than this would be
  // written now and read back as foreign later.
  auto status = file->status();
  if (!status) return std::unexpected(status.error());
  if (!is_bounded_plain_file(*status, kWebView2MarkerMaxBytes))
    return std::unexpected(
        webview2_detail::make_error(WebView2ErrorKind::invalid_data, "WebView2 generation marker is not a bounded direct file"));
  return {};
}

// The three states lead an opening down different paths: absent has the folder adopted, foreign
// has it left alone, and ours may have it deleted. Failures other than not-found stay errors, so
// that an unreadable marker is not mistaken for one of these.
std::expected<WebView2MarkerState, WebView2Error> read_webview2_generation_marker(std::string_view folder,
                                                                                  WebView2GenerationKind kind,
                                                                                  std::string_view identifier,
                                                                                  const WebView2Platform& platform) {
  const std::string path = marker_path(folder);
  auto status = platform.fs.status_no_follow(path);
  if (!status) {
    if (status.error().kind == WebView2ErrorKind::not_found) return WebView2MarkerState::absent;
    return std::unexpected(status.error());
  }
  if (!is_bounded_plain_file(*status, kWebView2MarkerMaxBytes)) return WebView2MarkerState::foreign;
  auto file = platform.fs.open(path, OpenMode::read);
  if (!file) return std::unexpected(file.error());
  // Checked again on the open file: the name may have been replaced since it was looked at.
  auto opened = file->status();
  if (!opened) return std::unexpected(opened.error());
  if (!is_bounded_plain_file(*opened, kWebView2MarkerMaxBytes)) return WebView2MarkerState::foreign;
  // Asks for one byte beyond the limit, so a file that grew after the check comes back too long to
  // match, instead of being cut down to a text that might.
  auto text = file->read_up_to(kWebView2MarkerMaxBytes + 1);
  if (!text) return std::unexpected(text.error());
  return *text == format_webview2_generation_marker(kind, identifier) ? WebView2MarkerState::ours
                                                                      : WebView2MarkerState::foreign;
}

// Replays the lines as a small state machine in which an entry is valid only while a start is
// pending and must be followed at once by "resolved". For example "pending", "pending", "41 900",
// "resolved" gives browser 41 with time 900 and one start still pending. One bad line refuses the
// whole record, because a partly believed record could hide a browser.
std::optional<WebView2ProcessRecord> parse_webview2_process_record(std::string_view text) {
  if (text.size() > kWebView2ProcessRecordMaxBytes) return std::nullopt;
  // The final newline proves that the last line was written whole, so a cut "pendin" is refused.
  // Empty text is valid and gives a record with no browsers and nothing pending.
  if (!text.empty() && !text.ends_with('\n')) return std::nullopt;
  WebView2ProcessRecord record;
  bool after_entry = false;
  while (!text.empty()) {
    // The remaining text ends in a newline whenever the loop runs, so the search succeeds and end
    // + 1 stays within the text.
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line == kRecordPendingLine) {
      if (after_entry) return std::nullopt;
      ++record.pending;
      continue;
    }
    if (line == kRecordResolvedLine && after_entry) {
      --record.pending;  // the entry before it required a pending start
      after_entry = false;
      continue;
    }
    // Anything else is an entry line, a misplaced "resolved" included.
    if (record.pending == 0 || after_entry) return std::nullopt;
    // Splits at the first space. A further space lands in the time field, where it fails as a
    // non-digit.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The 32-bit limit keeps the narrowing cast below from losing anything; the time may use all
    // 64 bits.
    const auto pid = read_record_field(line.substr(0, space), 0xFFFF'FFFFull);
    const auto time = read_record_field(line.substr(space + 1), ~std::uint64_t{0});
    if (!pid || !time) return std::nullopt;
    record.browsers.push_back({static_cast<std::uint32_t>(*pid), *time});
    after_entry = true;
  }
  // The last entry's "resolved" never arrived, which is what a write cut between the two lines
  // leaves behind.
  if (after_entry) return std::nullopt;
  // A record at exactly the limit is still valid; is_full merely stops it from taking another
  // pending line.
  if (record.browsers.size() + record.pending > kWebView2ProcessRecordMaxEntries) return std::nullopt;
  return record;
}

// The empty file is itself a statement: the record is complete and no start was announced. It
// therefore has to exist before the first announcement, which can only append to it.
std::expected<void, WebView2Error> create_webview2_process_record(std::string_view folder,
                                                                  const WebView2Platform& platform) {
  auto file = platform.fs.open(record_path(folder), OpenMode::create_new);
  if (!file) return std::unexpected(file.error());
  return file->sync();
}

std::expected<std::optional<WebView2ProcessRecord>, WebView2Error> read_webview2_process_record(
    std::string_view folder, const WebView2Platform& platform) {
  const std::string path = record_path(folder);
  auto status = platform.fs.status_no_follow(path);
  if (!status) {
    if (status.error().kind == WebView2ErrorKind::not_found) return std::nullopt;
    return std::unexpected(status.error());
  }
  // An oversized file, a link or a directory gives the same empty optional as no file at all.
  // Callers need one answer for "no usable record", and errors are kept for a status or open that
  // failed.
  if (!is_bounded_plain_file(*status, kWebView2ProcessRecordMaxBytes)) return std::nullopt;
  auto file = platform.fs.open(path, OpenMode::read);
  if (!file) return std::unexpected(file.error());
  auto text = file->read_up_to(kWebView2ProcessRecordMaxBytes + 1);
  // A read that fails is answered like bad text. Either way the generation is kept by an opening
  // and refused by the writers.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return parse_webview2_process_record(*text);
}

std::string AddProcessFailure::message() const {
  if (!invalidation_error) return error.message;
  return webview2_detail::with_invalidation_failure(error.message, invalidation_error->message);
}

// Announces a start, and on failure invalidates the record, a full one included. An intact record
// without the new pending line would look complete to a later opening, which could then delete the
// folder under a browser it knows nothing about.
std::expected<void, AddProcessFailure> add_webview2_process_to_record(const WebView2GenerationAddress& generation,
                                                                      const WebView2Platform& platform) {
  auto announced = announce_start(generation, platform);
  if (announced) return {};
  auto invalidated = invalidate_webview2_process_record(generation, platform);
  // Holds the announcement's error first; the second error is filled in only when the invalidation
  // failed too, and message() then joins them.
  AddProcessFailure failure{announced.error(), std::nullopt};
  if (!invalidated) failure.invalidation_error = invalidated.error();
  return std::unexpected(std::move(failure));
}

// Unlike add_webview2_process_to_record, this one does not invalidate. A full record returns false
// and stays valid, and an error is handed back with the follow-up left to the caller.
std::expected<bool, WebView2Error> try_add_webview2_process_to_record(const WebView2GenerationAddress& generation,
                                                                      const WebView2Platform& platform) {
  auto record = read_record_for_update(generation.folder, platform);
  if (!record) return std::unexpected(record.error());
  if (is_full(*record)) return false;
  if (auto appended = append_to_record(generation.folder, "pending\n", platform); !appended)
    return std::unexpected(appended.error());
  return true;
}

// Lists a started browser and, if that fails, invalidates the record so that it cannot pass as
// complete without it.
std::expected<void, WebView2Error> reconcile_webview2_process_record(const WebView2GenerationAddress& generation,
                                                                     const BrowserProcessIdentity& identity,
                                                                     const WebView2Platform& platform) {
  auto recorded = record_started(generation, identity, platform);
  if (recorded) return {};
  auto invalidated = invalidate_webview2_process_record(generation, platform);
  // The recording error is returned even though the invalidation worked, so the caller still
  // learns that this browser is not listed.
  if (invalidated) return recorded;
  WebView2Error combined = recorded.error();
  combined.message = webview2_detail::with_invalidation_failure(combined.message, invalidated.error().message);
  return std::unexpected(std::move(combined));
}

// Withdraws trust from a record in two independent ways: a value on the generation's registry key,
// and removal of the file. Both are attempted whatever happens to the first, and repeating the
// call does no harm.
std::expected<void, WebView2Error> invalidate_webview2_process_record(const WebView2GenerationAddress& generation,
                                                                      const WebView2Platform& platform) {
  std::optional<WebView2Error> registry_error;
  webview2_detail::RegistryOf functions(platform.keys, platform.registry);
  // The generation's key is created when absent, not just opened. That also keeps the generation
  // dated to this boot, so clear_ours does not take it for one whose browsers are gone.
  if (auto kind_key = webview2_detail::open_kind_key(functions, generation.kind); !kind_key) {
    registry_error = kind_key.error();
  } else if (auto key = registry::create_key(*kind_key, generation.identifier, registry::kOptionVolatile,
                                             registry::kKeySetValue);
             !key) {
    registry_error = webview2_detail::registry_failure(key.error());
  } else if (auto set = registry::write_u32_value(key->key, kWebView2UnrecordedValue, 1); !set) {
    registry_error = webview2_detail::registry_failure(set.error());
  }

  std::optional<WebView2Error> file_error;
  // A file that was not there needs no further work, because the reader gives the same empty
  // result for it as for one just removed.
  auto removed = platform.fs.remove_file(record_path(generation.folder));
  if (!removed && removed.error().kind != WebView2ErrorKind::not_found) {
    // The file stays (held open elsewhere, say): spoil it instead, so no reader takes it as complete.
    auto spoiled = append_to_record(generation.folder, kRecordSpoilLine, platform);
    if (!spoiled) file_error = spoiled.error();
  }

  // One success is enough. clear_earlier_run_generation keeps a generation that has the registry
  // mark before it opens the file, and without the mark it still keeps one whose record is absent
  // or spoiled. It fails only when both ways did.
  if (!registry_error || !file_error) return {};
  return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::other, "the boot registry could not mark it (" +
                                                                  registry_error->message +
                                                                  ") and its file could not change (" +
                                                                  file_error->message + ")"));
}

namespace webview2_runtime_files {

// Matches the three names exactly, case included. A link under another name makes the measurement
// refuse the tree.
bool is_browser_singleton_mark(std::string_view name) {
  return name == "SingletonLock" || name == "SingletonSocket" || name == "SingletonCookie";
}

}  // namespace webview2_runtime_files

// Adds to the counters it is given and does not reset them. An opening passes the same ones for
// each leftover, so the limits cover them together, while a deletion passes fresh ones for its
// single folder. With budget_mode a crossed limit sets over_budget and returns success; without
// it, too many entries is an error.
std::expected<void, WebView2Error> measure_webview2_quarantine(std::string_view folder,
                                                               GenerationCleanupCounters& counters, bool budget_mode,
                                                               const WebView2Platform& platform) {
  // A mount inside the tree is refused as a link is: removal would reach through it into whatever it shows.
  auto top = platform.fs.status_no_follow(std::string(folder));
  if (!top) return std::unexpected(top.error());
  const auto mount_point = [&](const std::string& path) {
    return std::unexpected(with_recovery_advice("the quarantine contains a mount point at " + display_path(path)));
  };
  if (top->mount_root) return mount_point(std::string(folder));
  // An explicit stack instead of recursion, so a deeply nested tree cannot exhaust the call stack.
  std::vector<std::string> stack{std::string(folder)};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    // Never list more than the entry that would cross the limit.
    const std::size_t limit = counters.entries < kWebView2QuarantineMaxEntries
                                  ? static_cast<std::size_t>(kWebView2QuarantineMaxEntries - counters.entries) + 1
                                  : 1;
    auto names = platform.fs.list_directory(dir, limit);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (counters.entries == ~std::uint64_t{0})
        return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::other, "WebView2 quarantine entry counter overflowed"));
      ++counters.entries;
      if (counters.entries > kWebView2QuarantineMaxEntries) {
        if (!budget_mode)
          return std::unexpected(
              with_recovery_advice("the quarantine contains too many filesystem entries to inspect safely"));
        // The walk stops here, so from now on the totals are a lower bound and not the size of the
        // tree.
        counters.over_budget = true;
        return {};
      }
      std::string path = join_path(dir, name);
      auto status = platform.fs.status_no_follow(path);
      if (!status) return std::unexpected(status.error());
      if (status->type == FileType::symlink) {
        // The browser's process-singleton marks are links it makes in its own folder and leaves behind when it is
        // killed; they are removed as links, never followed. Any other link refuses the whole tree.
        if (webview2_runtime_files::is_browser_singleton_mark(name)) continue;
        return std::unexpected(
            with_recovery_advice("the quarantine contains a redirecting filesystem object at " + display_path(path)));
      }
      // The device comparison also catches a file system mounted deeper in the tree when the entry
      // itself is not reported as a mount root.
      if (status->mount_root || status->device != top->device) return mount_point(path);
      if (status->type == FileType::directory) {
        stack.push_back(std::move(path));
        continue;
      }
      // Compares against the room that is left, because adding first could wrap to a small total
      // that passes the budget check.
      if (counters.bytes > ~std::uint64_t{0} - status->size)
        return std::unexpected(with_recovery_advice("the quarantine byte counter overflowed"));
      counters.bytes += status->size;
      // Size matters in budget mode alone: a deletion is limited by the number of entries, so a
      // very large generation can still be removed.
      if (budget_mode && counters.bytes > kWebView2QuarantineByteBudget) {
        counters.over_budget = true;
        return {};
      }
    }
  }
  return {};
}

// Repeats every check before each removal attempt, because the folder can change during the
// pauses. A folder that is already gone is success. A failed check of path or marker ends the call
// at once; a failed removal is tried again.
std::expected<void, WebView2Error> delete_webview2_generation(std::string_view folder, WebView2GenerationKind kind,
                                                              std::string_view identifier,
                                                              const WebView2Platform& platform) {
  WebView2Error attempt_error;
  for (int attempt = 0; attempt < kDeletionAttempts; ++attempt) {
    auto canonical = check_webview2_runtime_directory(folder, platform);
    if (!canonical) {
      if (canonical.error().kind == WebView2ErrorKind::not_found) return {};
      return std::unexpected(canonical.error());
    }
    // Compares the resolved path with the one asked for, so a folder reached through some other
    // location is refused and not deleted there.
    if (!webview2_detail::same_path_components(*canonical, folder))
      return std::unexpected(
          webview2_detail::make_error(WebView2ErrorKind::invalid_data, "WebView2 generation identity changed before deletion"));
    auto marker = read_webview2_generation_marker(folder, kind, identifier, platform);
    if (!marker) return std::unexpected(marker.error());
    if (*marker != WebView2MarkerState::ours)
      return std::unexpected(webview2_detail::make_error(WebView2ErrorKind::invalid_data,
                                        "WebView2 generation lost its exact ownership marker before deletion"));
    // The measurement refuses links and oversized trees before anything is removed.
    GenerationCleanupCounters fresh;
    auto measured = measure_webview2_quarantine(folder, fresh, false, platform);
    // Not-found here means that something vanished during the walk, as when files are being
    // removed at the same moment. That is worth another attempt, and the next one decides whether
    // the folder itself is gone. Links, mounts and oversized trees return at once.
    if (!measured && measured.error().kind != WebView2ErrorKind::not_found) return measured;
    if (measured) {
      auto removed = platform.fs.remove_tree(std::string(folder));
      if (removed || removed.error().kind == WebView2ErrorKind::not_found) return {};
      attempt_error = removed.error();
    } else {
      attempt_error = measured.error();
    }
    platform.clock.sleep_for(kDeletionPause);
  }
  // Reached after the last attempt; the error is that attempt's, and earlier ones were
  // overwritten.
  return std::unexpected(std::move(attempt_error));
}

}  // namespace nomvel::core
