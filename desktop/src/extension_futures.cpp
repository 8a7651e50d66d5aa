/*
 * Builds the answers of the extension list and retry commands, caps how many extension operations
 * run at once, and maps command names to their bodies. For a list, the catalog on disk is joined
 * with the run statuses the shell reported, one view per catalog entry, and written out as a JSON
 * array. A retry passes check_retry, then run_retry, which compares profiles, takes an operation
 * slot and hands the work to a blocking job. The slot counter is the one piece of shared mutable
 * state here: acquiring a slot raises it and the slot's destructor lowers it.
 */
#include "nomvel/desktop/extension_futures.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::desktop {

namespace extension_futures {

constexpr std::string_view kWebExtensionModule = "nomvel_desktop_lib::webext";

// A function-local static gives the whole process one counter, set up on first use. Slots may be
// taken and dropped on different threads, hence the atomic.
std::atomic<std::uint32_t>& operations_running() {
  static std::atomic<std::uint32_t> running{0};
  return running;
}

// Either case of the 26 characters: the identifier decoded without writing it back.
std::optional<core::Ulid> lenient_identifier(std::string_view text) {
  return text.size() == core::kUlidTextLength ? core::parse_lenient_ulid(text) : std::nullopt;
}

// The last return stands for every alternative but the two tested, so a new kind of access would
// be listed as "all" until it gets a test of its own.
std::string access_text(const ExtensionAccess& access) {
  if (std::holds_alternative<ExtensionAccessClick>(access)) return "click";
  if (std::holds_alternative<ExtensionAccessSites>(access)) return "sites";
  return "all";
}

// Gives the shell as seen from the calling window, where extension_services hands out the shell
// unscoped. None when the app's services are not installed, which run_retry answers as the
// extension state being unavailable.
std::optional<app::ShellActorHandle> extension_shell(const CommandCall& call) {
  const auto services = installed_state<AppServices>(call);
  if (!services) return std::nullopt;
  return window_scoped_shell(call, services->shell);
}

CommandAnswer answer_views(const std::vector<WebExtensionView>& views) {
  std::string list = "[";
  for (const WebExtensionView& view : views) {
    // The text starts as "[", so a length above 1 means a view is already written and a comma is
    // due. No views give "[]", two give "[a,b]".
    if (list.size() > 1) list += ',';
    json::append(list, view);
  }
  return answer_json(list + "]");
}

std::vector<WebExtensionView> list_views(const WebExtensions& extensions, core::ids::ProfileId profile,
                                         const app::ShellListReply& statuses) {
  std::vector<app::ExtensionRunStatus> runs;
  for (const app::ShellBytes& entry : statuses) {
    // An entry that does not read as a run status is dropped rather than failing the list. Its
    // extension then counts as having no status, and extension_state_of shows it as starting or
    // failed if it is enabled.
    if (auto status = app::read_extension_run_status(entry)) runs.push_back(std::move(*status));
  }
  return build_extension_views(profile, extensions.load_catalog(profile), runs, extensions.initial_load_done(),
                               extensions.root());
}

// Checks in a fixed order: both arguments decode, the caller is admitted, both identifiers parse,
// and only then is the single-flight flag raised. Raising it last means a refused call never holds
// it; on success the hold travels inside RetryArguments.
std::expected<RetryArguments, CommandAnswer> check_retry(const CommandCall& call) {
  auto profile_text = future_argument<std::string>(call, 0);
  if (!profile_text) return std::unexpected(std::move(profile_text).error());
  auto install_text = future_argument<std::string>(call, 1);
  if (!install_text) return std::unexpected(std::move(install_text).error());
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context)) {
    return std::unexpected(failure_text(kExtensionsUnavailableText));
  }
  const auto profile = lenient_identifier(*profile_text);
  if (!profile) return std::unexpected(failure_text(kInvalidProfileText));
  const auto install = lenient_identifier(*install_text);
  if (!install) return std::unexpected(failure_text(kInvalidInstallationText));
  // try_raise does not wait: a second retry while one is held is answered at once with the running
  // text.
  auto hold = settings_future_flags().web_extension_retry.try_raise();
  if (!hold) return std::unexpected(failure_text(kRetryRunningText));
  return RetryArguments{core::ids::ProfileId(*profile), *install, std::move(*hold)};
}

// Takes `retry` by value, so leaving early on any check destroys the hold with the coroutine and a
// later retry can raise the flag again. The slot is asked for only after the profile matches, so a
// mismatch uses up no capacity.
asio::awaitable<CommandAnswer> run_retry(const CommandCall& call, RetryArguments retry,
                                         const app::ExtensionContext& context) {
  // The profile was named by the caller and the context came from the shell; when they differ, the
  // retry would act on a profile other than the one in the context.
  if (context.profile != retry.profile) co_return failure_text(kExtensionProfileChangedText);
  auto slot = acquire_extension_operation_slot();
  if (!slot) co_return failure_text(slot.error());
  auto extensions = installed_state<WebExtensions>(call);
  const auto shell = extension_shell(call);
  if (!extensions || !shell) co_return failure_text(kExtensionStateUnavailableText);
  // The job owns the flag and the slot and lets go of both as it ends, whichever way it ends.
  auto outcome = co_await run_blocking_job([extensions = std::move(extensions), shell = *shell, profile = retry.profile,
                                            install = retry.install, hold = std::move(retry.hold),
                                            slot = std::move(*slot)]() mutable -> std::optional<std::string> {
    // Moved from the closure into locals so both end with the job's body, not whenever the closure
    // happens to be destroyed. Locals go in reverse order: the slot is given back first, then the
    // flag.
    const SingleFlightFlag::Hold held_flag = std::move(hold);
    const ExtensionOperationSlot held_slot = std::move(slot);
    // Asked inside the job, since the shell may have stopped accepting between the command's start
    // and the job's turn.
    if (!app::shell_actor_is_accepting(shell.weak())) return std::string(kBrowserUnavailableText);
    return extensions->retry_installation(shell, profile, install);
  });
  // Two layers: an empty outer result means the job ended without an answer, while a text inside
  // it is the reason the retry was refused. Only an answer holding no text is a success.
  if (!outcome) co_return failure_text(kExtensionStateUnavailableText);
  if (*outcome) co_return failure_text(**outcome);
  co_return answer_json("null");
}

struct ExtensionFuture {
  std::string_view name;
  AsyncCommandBody body;
};
// The count must match the rows. One row too many does not compile, but one too few leaves a last
// element with an empty name and a null body. extension_future_body looks names up here by exact
// match.
constexpr std::array<ExtensionFuture, 14> kExtensionFutures{{
    {"web_extension_list", &web_extension_list_body<>},
    {"web_extension_open_options", &web_extension_open_options_body<>},
    {"web_extension_retry", &web_extension_retry_body<>},
    {"web_extension_prepare", &web_extension_prepare_body<>},
    {"web_extension_prepare_file", &web_extension_prepare_file_body<>},
    {"web_extension_choose_file", &web_extension_choose_file_body<>},
    {"web_extension_review_update", &web_extension_review_update_body<>},
    {"web_extension_confirm", &web_extension_confirm_body<>},
    {"web_extension_cancel", &web_extension_cancel_body},
    {"web_extension_set_enabled", &web_extension_set_enabled_body<>},
    {"web_extension_set_pinned", &web_extension_set_pinned_body<>},
    {"web_extension_set_access", &web_extension_set_access_body<>},
    {"web_extension_uninstall", &web_extension_uninstall_body<>},
    {"web_extension_answer_access", &web_extension_answer_access_body},
}};

}  // namespace extension_futures

// The front end sends back review_id and id to confirm, and claim_pending_review compares both.
// The raw permissions and hosts stay in PendingExtensionReview, so this record carries only the
// warnings made from the manifest.
NOMVEL_JSON_TYPE(WebExtensionReview) {
  using T = WebExtensionReview;
  static const auto& decl = json::record<T>(extension_futures::kWebExtensionModule, "WebExtensionReview")
                                .field("review_id", &T::review_id, json::required,
                                       " Identifies the package/profile shown by this particular review.")
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .field("version", &T::version, json::required)
                                .field("description", &T::description, json::required)
                                .field("warnings", &T::warnings, json::required)
                                .field("limitations", &T::limitations, json::required,
                                       " What this browser can't do for the extension, apart from its access.")
                                .field("icon", &T::icon, json::null_when_none)
                                .field("update", &T::update, json::required)
                                .field("from_file", &T::from_file, json::required,
                                       " Installed from a file, so not checked against the Web Store.")
                                .build();
  return decl;
}

// The keys answer_views writes for each view, so renaming one changes the JSON of the list.
// Optional fields marked null_when_none are still present, as null, when they hold nothing.
NOMVEL_JSON_TYPE(WebExtensionView) {
  using T = WebExtensionView;
  static const auto& decl = json::record<T>(extension_futures::kWebExtensionModule, "WebExtensionView")
                                .field("profile_id", &T::profile_id, json::required)
                                .field("install_id", &T::install_id, json::required)
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .field("version", &T::version, json::required)
                                .field("description", &T::description, json::required)
                                .field("enabled", &T::enabled, json::required)
                                .field("icon", &T::icon, json::null_when_none)
                                .field("state", &T::state, json::required, " `running`, `starting`, `failed` or `off`.")
                                .field("error", &T::error, json::null_when_none)
                                .field("warnings", &T::warnings, json::required)
                                .field("limitations", &T::limitations, json::required)
                                .field("access", &T::access, json::required,
                                       " `all`, `click` or `sites`; meaningful only when `site_scoped`.")
                                .field("sites", &T::sites, json::required)
                                .field("site_scoped", &T::site_scoped, json::required,
                                       " Whether the extension asked for access to websites at all.")
                                .field("has_options", &T::has_options, json::required)
                                .field("held_update", &T::held_update, json::null_when_none)
                                .field("sideloaded", &T::sideloaded, json::required)
                                .field("pinned", &T::pinned, json::required)
                                .build();
  return decl;
}

ExtensionOperationSlot::~ExtensionOperationSlot() {
  // Only a slot that still holds its place subtracts. Without the test a slot that gave its place
  // away would count down twice, and below zero the unsigned counter wraps to a huge value that
  // refuses every later operation.
  if (held_) extension_futures::operations_running().fetch_sub(1);
}

// Never waits: at the limit the caller gets the busy text. The count is given back by the returned
// slot's destructor, so the slot must live as long as the work it covers.
std::expected<ExtensionOperationSlot, std::string_view> acquire_extension_operation_slot() {
  std::atomic<std::uint32_t>& running = extension_futures::operations_running();
  std::uint32_t seen = running.load();
  while (seen < kMaxExtensionOperations) {
    // A failed exchange reloads `seen`, so the loop tests the limit again with the fresh count. If
    // two callers both see one place left, one exchange succeeds; the other reads the full count
    // and leaves the loop.
    if (running.compare_exchange_weak(seen, seen + 1)) return ExtensionOperationSlot();
  }
  return std::unexpected(kExtensionsBusyText);
}

std::uint32_t extension_operations_running() { return extension_futures::operations_running().load(); }

std::filesystem::path WebExtensions::catalog_path(core::ids::ProfileId profile) const {
  return webext::extension_catalog_path(root_, profile);
}

// For showing only: the read's state is dropped, so a refused catalog cannot be told from its
// entries. Code that saves the catalog again goes through read_catalog_for_change.
std::vector<ExtensionCatalogEntry> WebExtensions::load_catalog(core::ids::ProfileId profile) const {
  return webext::load_extension_catalog(root_, profile, platform::real_file_system()).entries;
}

// Logs a refused read but still returns it. Callers must test the state before changing anything,
// or they would write a new catalog over one that could not be read.
webext::CatalogRead WebExtensions::read_catalog_for_change(core::ids::ProfileId profile) const {
  webext::CatalogRead read = webext::load_extension_catalog(root_, profile, platform::real_file_system());
  // Only the profile is named: the text may hold anything.
  if (read.state == webext::CatalogState::Refused) {
    log("extensions: catalog of profile " + profile.to_string() + " unreadable");
  }
  return read;
}

// Gives the state word and, for "failed" alone, an error. An enabled extension without a status is
// "starting" while the initial load runs and "failed" with the never-started text once it is done.
std::pair<std::string, std::optional<std::string>> extension_state_of(bool enabled,
                                                                      const app::ExtensionRunStatus* status,
                                                                      bool initial_load_done) {
  // Being disabled outranks any status, so an extension still reported as running shows "off" as
  // soon as the catalog says so.
  if (!enabled) return {"off", std::nullopt};
  if (status == nullptr) {
    if (!initial_load_done) return {"starting", std::nullopt};
    return {"failed", std::string(kExtensionNeverStartedText)};
  }
  switch (status->state) {
    case app::ExtensionRunState::Starting:
      return {"starting", std::nullopt};
    case app::ExtensionRunState::Running:
      return {"running", std::nullopt};
    case app::ExtensionRunState::Failed:
      break;
  }
  return {"failed", status->failure};
}

// Keeps the catalog's order and leaves no entry out: whatever cannot be matched or read only
// leaves fields of that view at their defaults. It reads a manifest from disk for each entry with
// a usable folder, so its cost grows with the catalog.
std::vector<WebExtensionView> build_extension_views(core::ids::ProfileId profile,
                                                    const std::vector<ExtensionCatalogEntry>& entries,
                                                    const std::vector<app::ExtensionRunStatus>& statuses,
                                                    bool initial_load_done, const std::filesystem::path& root) {
  std::vector<WebExtensionView> views;
  views.reserve(entries.size());
  for (const ExtensionCatalogEntry& entry : entries) {
    const app::ExtensionRunStatus* status = nullptr;
    // An install id that is not a canonical ULID matches no status, so the entry is treated as
    // never reported. `status` points into `statuses`, which stays unchanged throughout.
    if (const auto install = core::parse_canonical_ulid(entry.install)) {
      const auto found = std::ranges::find(statuses, *install, &app::ExtensionRunStatus::install);
      if (found != statuses.end()) status = &*found;
    }
    auto [state, error] = extension_state_of(entry.enabled, status, initial_load_done);
    WebExtensionView view;
    view.profile_id = profile.to_string();
    view.install_id = entry.install;
    view.id = entry.id;
    view.name = entry.name;
    view.version = entry.version;
    view.description = entry.description;
    view.enabled = entry.enabled;
    view.icon = entry.icon;
    view.state = std::move(state);
    view.error = std::move(error);
    view.access = extension_futures::access_text(entry.access);
    if (const auto* sites = std::get_if<ExtensionAccessSites>(&entry.access)) view.sites = sites->sites;
    // Taken from the catalog's hosts, not the manifest's, so hosts granted later through
    // answer_extension_access count as well.
    view.site_scoped = !entry.hosts.empty();
    view.held_update = entry.held_update;
    view.sideloaded = entry.sideloaded;
    view.pinned = entry.pinned;
    // Only a well-formed id and one plain folder name are joined under the root: the catalog is text on disk.
    const auto extension_folder = root.empty() ? std::nullopt : webext::extension_package_folder(root, entry.id);
    // Joining an absolute path would replace the folder on its left, and ".." would climb out of
    // it, so the package name is tested before the join.
    if (extension_folder && plain_package_folder_name(entry.package)) {
      if (auto manifest = read_prepared_manifest(*extension_folder / entry.package)) {
        view.warnings = std::move(manifest->warnings);
        view.has_options = manifest->has_options;
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

// Turns each way of not getting a context into a sentence for the person. No reply at all reads as
// the browser being unavailable, and a refusal of kind Message keeps the text it came with.
std::expected<app::ExtensionContext, std::string> extension_context_of(
    const std::optional<app::ShellOutcomeReply>& reply) {
  if (!reply) return std::unexpected(std::string(kBrowserUnavailableText));
  auto read = app::read_extension_context_reply(*reply);
  if (auto* context = std::get_if<app::ExtensionContext>(&read)) return std::move(*context);
  auto& refusal = std::get<app::ExtensionContextRefusal>(read);
  switch (refusal.failure) {
    case app::ExtensionContextFailure::NotInThisWindow:
      return std::unexpected(std::string(kNotInThisWindowText));
    case app::ExtensionContextFailure::NoResponse:
      return std::unexpected(std::string(kBrowserDidNotRespondText));
    case app::ExtensionContextFailure::Message:
      break;
  }
  return std::unexpected(std::move(refusal.text));
}

// Null for a name that is not in the table, so callers must test the result before calling it.
AsyncCommandBody extension_future_body(std::string_view name) {
  const auto found =
      std::ranges::find(extension_futures::kExtensionFutures, name, &extension_futures::ExtensionFuture::name);
  return found == extension_futures::kExtensionFutures.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
