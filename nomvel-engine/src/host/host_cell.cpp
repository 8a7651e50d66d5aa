/*
 * Keeps one engine host per thread, with its task queue and its list of finished view
 * constructions, and covers installing, using and tearing down that host. Installation prepares
 * the content and folders first, then empties the queue and builds the host in its cell. Work
 * reaches the host through run_with_engine_host, which refuses while the host is being installed,
 * closed, absent or already borrowed. Finished constructions wait in the list until a drain moves
 * them into the host, and a failed list makes that drain tear the host down.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "host/private_folder.hpp"
#include "host/thread_cells.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_gate.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/private_fs/error.hpp"
#include "nomvel/private_fs/security.hpp"

namespace nomvel::engine {

namespace host_cells {

// These flags stand outside Cells and need no destructor, so they can still be read while the
// cells are being destroyed.
thread_local bool closed = false;
thread_local bool installing = false;
// Set when a construction could not be listed or the list could not be borrowed; draining then
// tears the host down instead of going on with a gap.
thread_local bool list_failed = false;
thread_local bool torn_down = false;

namespace {

struct Cells {
  Cells() = default;
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;
  // Posts made while the queued tasks and the host are dropped at thread end are refused at entry.
  ~Cells() {
    closed = true;
    torn_down = true;
  }

  // Members are destroyed in reverse order, constructions, queue, host, so the queued tasks are
  // gone before the host is.
  BorrowCell<std::optional<EngineHost>> host;
  BorrowCell<HostQueue> queue;
  BorrowCell<std::vector<CompletedConstruction>> constructions;
};

// The cells are built on a thread's first use, and the reference belongs to that thread alone.
Cells& cells() {
  thread_local Cells state;
  return state;
}

}  // namespace

BorrowCell<std::optional<EngineHost>>& host() { return cells().host; }
BorrowCell<HostQueue>& queue() { return cells().queue; }
BorrowCell<std::vector<CompletedConstruction>>& constructions() { return cells().constructions; }

}  // namespace host_cells

// Checks and changes go through one open descriptor, so they all concern the same folder even if
// the path is replaced meanwhile. O_NOFOLLOW refuses a link only in the last component;
// secure_engine_data_path looks at the ancestors.
std::expected<void, std::string> secure_private_folder(platform::FileSystem& fs, const std::string& path) {
  if (auto made = fs.create_directories(path); !made) return std::unexpected(made.error().message);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::FsError::from_errno(errno).message);
  const platform::File folder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::FsError::from_errno(errno).message);
  // The owner is checked before the mode is touched, so another user's folder is refused and not
  // altered.
  if (st.st_uid != private_fs::current_user())
    return std::unexpected(std::string(private_fs::private_fs_error_text(private_fs::PrivateFsError::Unsafe)));
  // The mask includes the setuid, setgid and sticky bits, so a folder that differs only in one of
  // them has its mode set again.
  if ((st.st_mode & 07777) != private_fs::kPrivateFolderMode && ::fchmod(fd, private_fs::kPrivateFolderMode) != 0)
    return std::unexpected(platform::FsError::from_errno(errno).message);
  if (auto checked = private_fs::check_private_dacl(fd, private_fs::NodeKind::folder); !checked)
    return std::unexpected(std::string(private_fs::private_fs_error_text(checked.error())));
  return {};
}

std::expected<void, std::string> secure_engine_data_path(platform::FileSystem& fs, const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string(kNotDirectOwnedText));
  if (auto made = fs.create_directories(path); !made) return std::unexpected(made.error().message);
  // Every ancestor, from the root down, and the folder itself: a link anywhere would let the data land elsewhere.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string ancestor = end == std::string::npos ? path : path.substr(0, end);
    // For /a//b the loop looks at /a, skips /a/ because it ends in a slash, and finishes with the
    // full path.
    if (!ancestor.empty() && !ancestor.ends_with('/')) {
      // The status is that of the entry itself, so a link to a directory does not pass as a
      // directory.
      const auto status = fs.status_no_follow(ancestor);
      if (!status) return std::unexpected(status.error().message);
      if (status->type != platform::FileType::directory) {
        if (ancestor == path) return std::unexpected(std::string(kNotDirectOwnedText));
        return std::unexpected(std::string(kRedirectingAncestorPrefix) + ancestor);
      }
    }
    if (end == std::string::npos) break;
  }
  return secure_private_folder(fs, path);
}

namespace {

std::expected<void, std::string> secure_engine_profile_root(platform::FileSystem& fs, const std::string& root) {
  // The root comes first because the three folders lie inside it.
  if (auto secured = secure_engine_data_path(fs, root); !secured) return secured;
  for (const std::string_view name : {kProfilesFolderName, kPrivateRuntimeFolderName, kPrivateFolderName}) {
    if (auto secured = secure_engine_data_path(fs, root + "/" + std::string(name)); !secured) return secured;
  }
  return {};
}

std::unexpected<std::string> failure(std::string_view prefix, std::string_view reason) {
  return std::unexpected(std::string(prefix) + std::string(reason));
}

// Step 3: everything the host is built from, checked and opened before the cells are touched again.
std::expected<PreparedHostInputs, std::string> prepare_host_inputs(EngineHostInstall& inputs) {
  // Content is checked before any folder is created, so refused content leaves the disk as it was.
  const auto& content = inputs.initial_content;
  if (auto bounded = core::check_user_content_set(content); !bounded)
    return failure(kInvalidInitialContentPrefix, core::debug_text(bounded.error()));
  if (auto problems = validate_user_content(content, inputs.reserved_scopes))
    return failure(kInvalidInitialContentPrefix, core::debug_text(scripts_refusal(*problems)));
  // Every view installs this content as it is: content it could not install as asked is refused here.
  if (auto unsupported = unsupported_user_content(content); !unsupported.empty()) {
    return failure(kInvalidInitialContentPrefix,
                   core::debug_text(core::UserContentError{core::UserContentErrorKind::Scripts, std::move(unsupported)}));
  }
  PreparedHostInputs prepared;
  if (auto charged = charge_user_content(prepared.user_content, UserContentOwnerKey::global(),
                                         inputs.content_generation, content);
      !charged)
    return failure(kInvalidInitialContentPrefix, charged.error());

  if (auto secured = secure_engine_profile_root(inputs.platform.fs, inputs.profile_root); !secured)
    return failure(kProfileRootPrefix, secured.error());
  prepared.profile_root = inputs.profile_root;

  const std::string runtime_root = inputs.profile_root + "/" + std::string(kPrivateRuntimeFolderName);
  // The generation is opened inside the runtime folder, which therefore has to be secured before
  // this point.
  auto generation = core::open_webview2_generation(runtime_root, core::WebView2GenerationKind::raw_private,
                                                   inputs.leftover_processes, inputs.platform);
  if (!generation) return failure(kPrivateGenerationPrefix, generation.error().message);
  for (const std::string& line : report_generation_cleanup(kPrivateGenerationLabel, generation->report)) {
    base::write_engine_diagnostic(line);
  }
  // The report goes along with the move, and run_installation reads it from the prepared inputs.
  prepared.private_generation.emplace(std::move(*generation));
  // Only the address is kept and the host goes on using it, so the platform has to outlive the
  // host.
  prepared.platform = &inputs.platform;
  prepared.settings = inputs.settings;
  prepared.wiring = inputs.wiring;
  prepared.port_tasks = inputs.port_tasks;
  prepared.page_channel_schedule = inputs.page_channel_schedule;
  return prepared;
}

std::expected<std::uint8_t, std::string> run_installation(EngineHostInstall& inputs) {
  // An early test, so that an occupied cell is refused before any disk work; install_host_cell
  // repeats it when the host is stored.
  if (auto empty = check_host_cell_empty(); !empty) return std::unexpected(std::string(empty.error()));
  auto prepared = prepare_host_inputs(inputs);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Has to be read before the prepared inputs are moved into the host: 1 if the cleanup report has
  // a first note, 0 if not.
  const std::uint8_t overdue = prepared->private_generation && prepared->private_generation->report.first_note ? 1 : 0;
  // Clears the mark of an earlier teardown. Operations are still refused for now, as the
  // installing flag stays up until the installation is over.
  host_cells::closed = false;
  if (auto cleared = clear_host_queue(); !cleared) return std::unexpected(std::string(cleared.error()));
  if (auto stored = install_host_cell(std::move(*prepared)); !stored)
    return std::unexpected(std::string(stored.error()));
  return overdue;
}

}  // namespace

void tear_down_engine_host(EngineHost& host) {
  // Every known profile blocked, then every view retired: each step finds nothing to do the second time.
  ViewConstructionTables& tables = host.view_construction();
  tables.torn_down = true;
  ViewTaskHost& tasks = host.view_tasks();
  std::vector<ViewKey> profiles;
  std::vector<ViewKey> views;
  // Keys are copied out first, so that retiring views can change the map without disturbing this
  // loop.
  for (const auto& [key, view] : tasks.views) {
    profiles.push_back(view.native.profile);
    views.push_back(key);
  }
  // The spare kept for a profile is the one view the host holds outside its tabs: its profile is blocked with
  // theirs, and it goes with them unless a caller is still using it.
  if (tasks.spare) profiles.push_back(tasks.spare->profile.profile);
  block_known_profiles(tables, profiles);
  // Sorting makes the order of retirement depend on the keys and not on how the map iterates.
  std::ranges::sort(views, view_key_before);
  for (const ViewKey& view : views) static_cast<void>(retire_task_view(tasks, view));
  retire_warm_spare_view(tasks);
  host.accepted_constructions().clear();
  host.view_construction().prestarted.reset();
  // From here on operations are refused, but the host object stays in its cell, so the cell does
  // not count as empty for a new installation.
  host_cells::closed = true;
}

EngineHost::EngineHost(PreparedHostInputs inputs)
    : profile_root_(std::move(inputs.profile_root)),
      user_content_(std::move(inputs.user_content)),
      private_generation_(std::move(inputs.private_generation)),
      settings_(inputs.settings),
      port_tasks_(std::move(inputs.port_tasks)),
      wiring_(std::move(inputs.wiring)),
      page_channel_schedule_(std::move(inputs.page_channel_schedule)),
      view_tables_(std::make_shared<HostViewTables>()) {
  // The data roots as installation secured them: profiles under the profile root, private ones in the private
  // generation.
  if (!profile_root_.empty())
    view_construction_.persistent_data_root = profile_root_ + "/" + std::string(kProfilesFolderName);
  // Without a private generation, the private root and identifier keep their defaults.
  if (private_generation_) {
    view_construction_.private_data_root = private_generation_->folder;
    view_construction_.private_generation = private_generation_->identifier;
  }
  view_construction_.runtime_platform = inputs.platform;
  view_construction_.events = wiring_.events;
  // The blocker lives in the view tables: held weakly, as the tables may go first when the host ends.
  view_construction_.request_blocking =
      std::shared_ptr<RequestBlockingHost>(view_tables_, &view_tables_->request_blocking);
}

ContentPolicyHost& EngineHost::content_policy() { return view_tables_->content_policy; }
ReportHost& EngineHost::reports() { return view_tables_->reports; }
RequestBlockingHost& EngineHost::request_blocking() { return view_tables_->request_blocking; }
ContentStyleHost& EngineHost::content_styles() { return view_tables_->content_styles; }
ScriptletHost& EngineHost::scriptlets() { return view_tables_->scriptlets; }
HostViewTables& EngineHost::view_tables() { return *view_tables_; }

ViewTaskHost& EngineHost::view_tasks() {
  // Bound on every access, so that the pointers follow the host's construction tables wherever the host lives.
  ViewTaskHost& tasks = view_tables_->tasks;
  tasks.tables = &view_construction_;
  tasks.content_policy = &view_tables_->content_policy;
  tasks.reports = &view_tables_->reports;
  tasks.request_blocking = &view_tables_->request_blocking;
  tasks.inspection_excluded = &inspection_excluded_views_;
  // The pointers above are set anew each time, while an event sink that is already there is kept.
  if (!tasks.events) tasks.events = wiring_.events;
  return tasks;
}

std::expected<std::uint8_t, std::string> install_engine_host(EngineHostInstall inputs) {
  // Stops an installation started from within another on the same thread, for example by a queued
  // task's destructor while the queue is cleared.
  if (host_cells::installing) return std::unexpected(std::string(kInstallActiveText));
  host_cells::installing = true;
  auto installed = run_installation(inputs);
  host_cells::installing = false;
  return installed;
}

std::expected<void, std::string_view> check_host_cell_empty() {
  // The borrow fails while an operation holds the host, so an operation cannot install a host from
  // inside its own body.
  auto host = host_cells::host().try_borrow();
  if (!host) return std::unexpected(kInstallBorrowedText);
  if (host->has_value()) return std::unexpected(kAlreadyInstalledText);
  return {};
}

std::expected<void, std::string_view> clear_host_queue() {
  auto queue = host_cells::queue().try_borrow_mut();
  if (!queue) return std::unexpected(kQueueBorrowedText);
  // Each task is dropped unrun, oldest first, while the queue is still borrowed, so whatever it posts as it goes is
  // refused.
  while (!queue->empty()) queue->pop_front();
  return {};
}

std::expected<void, std::string_view> install_host_cell(PreparedHostInputs inputs) {
  auto host = host_cells::host().try_borrow_mut();
  if (!host) return std::unexpected(kInstallBorrowedText);
  if (host->has_value()) return std::unexpected(kAlreadyInstalledText);
  // The host is built directly in the cell and is never moved there from elsewhere.
  host->emplace(std::move(inputs));
  return {};
}

// Runs the body with the host borrowed exclusively and returns the body's status. A nested call
// finds the cell borrowed and returns kHostOperationRefused without running its own body.
std::uint8_t run_with_engine_host(HostOperation operation) {
  // Let go in order on every way out, after the body (which may still use them) is gone.
  const auto release = [&operation] {
    operation.run = nullptr;
    for (auto& carried : operation.carried) carried.reset();
  };
  // A refused operation releases its body and carried objects in the same order as one that ran.
  if (host_cells::installing || host_cells::closed || !operation.run) {
    release();
    return kHostOperationRefused;
  }
  std::uint8_t status = kHostOperationRefused;
  {
    // The inner scope ends the borrow before release runs, so destructors of the body and the
    // carried objects do not find the host still borrowed.
    auto host = host_cells::host().try_borrow_mut();
    if (host && host->has_value()) status = operation.run(**host);
  }
  release();
  return status;
}

bool host_installing() { return host_cells::installing; }
bool construction_list_failed() { return host_cells::list_failed; }
void set_host_closed() { host_cells::closed = true; }

namespace {

// The hand-off list is gone with its thread: using it then is a fault of the caller, not a state to recover from.
void stop_if_list_torn_down() {
  if (!host_cells::torn_down) return;
  base::write_log_line("engine: completed construction list used after the UI thread's teardown");
  std::abort();
}

}  // namespace

// Adds a finished construction for the next drain. One that finds the list full or borrowed is
// dropped on return, and the failure flag makes sure that the loss is noticed.
void hand_off_completed_construction(CompletedConstruction construction) {
  if (host_cells::torn_down) {
    { const CompletedConstruction dropped = std::move(construction); }
    // The construction has already been destroyed when this aborts the process, so the torn-down
    // list below is not reached.
    stop_if_list_torn_down();
  }
  auto list = host_cells::constructions().try_borrow_mut();
  if (!list || list->size() >= kCompletedConstructionLimit) {
    host_cells::list_failed = true;
    return;
  }
  list->push_back(std::move(construction));
}

// Empties the list and returns what it held. An empty result can also mean that the list was
// borrowed, which list_failed tells apart.
std::vector<CompletedConstruction> take_completed_constructions() {
  stop_if_list_torn_down();
  auto list = host_cells::constructions().try_borrow_mut();
  if (!list) {
    host_cells::list_failed = true;
    return {};
  }
  return std::exchange(*list, {});
}

void drain_completed_constructions(EngineHost& host) {
  for (auto& construction : take_completed_constructions())
    host.accepted_constructions().push_back(std::move(construction));
  // Tested after the move, so constructions that did arrive are among the accepted ones that the
  // teardown clears.
  if (host_cells::list_failed) tear_down_engine_host(host);
}

// Drains before it sweeps. If the drain tears the host down, the sweep still runs on the torn-down
// tables.
void settle_view_constructions(EngineHost& host, std::size_t rounds) {
  drain_completed_constructions(host);
  sweep_construction_debts(host.view_construction(), rounds);
}

}  // namespace nomvel::engine
