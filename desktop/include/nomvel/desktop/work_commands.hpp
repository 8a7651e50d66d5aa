#pragma once
// The Work side's commands that answer their own value rather than queueing for the shell: admitting a folder for a
// canvas, and the checks a plan's calendar file must pass before it is offered for saving. Each admits its caller,
// honours shutdown and reads the profile it is given before it touches any file; every refusal is the command's
// neutral value.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_personal/skills_library.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/platform/host/native_ui.hpp"

namespace nomvel::desktop {

// ---- Calendar files -----------------------------------------------------------------------------------------------

inline constexpr std::size_t kMinCalendarNameBytes = 4;
inline constexpr std::size_t kMaxCalendarNameBytes = 120;
inline constexpr std::size_t kMinCalendarTextBytes = 17;
inline constexpr std::size_t kMaxCalendarTextBytes = 1'048'576;
inline constexpr std::string_view kCalendarExtension = ".ics";
inline constexpr std::string_view kCalendarFirstLine = "BEGIN:VCALENDAR\r\n";
inline constexpr std::string_view kCalendarLastLine = "END:VCALENDAR";

// The proposed file name: 4 to 120 bytes of valid UTF-8 ending in ".ics" (in lower case), not beginning with ".",
// with no control character and none of "/", ":" and "\". The text: 17 to 1,048,576 bytes, its first line
// "BEGIN:VCALENDAR" ended by CR LF, and "END:VCALENDAR" last once trailing white space is trimmed.
bool calendar_file_is_valid(std::string_view name, std::string_view text);

inline constexpr std::string_view kCalendarFilterName = "Calendar";
inline constexpr std::string_view kCalendarFilterExtension = "ics";

// What the host's save dialog is asked to show.
struct SaveDialogRequest {
  std::string proposed_name;
  std::string filter_name;
  std::string filter_extension;  // without the dot
  friend bool operator==(const SaveDialogRequest&, const SaveDialogRequest&) = default;
};
// The host's save dialog, held in managed state; it runs on the blocking pool and may wait for the person.
class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // The chosen file as a path or a "file:" URL; none when the person cancelled or the dialog failed.
  virtual std::optional<std::string> choose_save_file(const SaveDialogRequest& request) = 0;
};
// A dialog's answer as a file path: an absolute path as it is, a "file:" URL without a host (or "localhost"), query
// or fragment by its decoded path; none for anything else.
std::optional<std::filesystem::path> chosen_file_path(std::string_view chosen);

// The host's chooser, waited on from the blocking pool, as Work's save dialog and folder picker. A chooser that
// could not be shown answers as a cancel does.
std::shared_ptr<SaveFileDialog> chooser_save_dialog(std::shared_ptr<platform::host::BlockingFileChooser> chooser);
std::shared_ptr<ipc::FolderPicker> chooser_folder_picker(std::shared_ptr<platform::host::BlockingFileChooser> chooser);

// ---- Folder admission ---------------------------------------------------------------------------------------------

inline constexpr std::string_view kWorkFolderPickerTitle = "Add a folder to Work";
// Where the folder picker opens for a start text: the folder itself, else the nearest existing folder above it;
// none for a relative or empty text, or when no folder above it exists.
std::optional<std::filesystem::path> folder_picker_start(std::string_view start);


// ---- Local model servers ------------------------------------------------------------------------------------------

inline constexpr std::uint16_t kOllamaPort = 11434;
inline constexpr std::uint16_t kLmStudioPort = 1234;
// A server on this machine answers at once or not at all: the probes stay short so the settings view is not held.
inline constexpr std::chrono::milliseconds kLocalProbeLimit{900};
inline constexpr std::size_t kMaxLocalListingBytes = 8'388'608;

// A probe target: the server's kind and the loopback port it listens on.
struct LocalServerEndpoint {
  core::work::model::WorkLocalServerKindV1 kind = core::work::model::WorkLocalServerKindV1::Ollama;
  std::uint16_t port = kOllamaPort;
};
// Where a probe is sent, "http://127.0.0.1:<port>/v1", and how the server is reported, "http://localhost:<port>/v1".
std::string local_server_probe_base(std::uint16_t port);
std::string local_server_reported_base(std::uint16_t port);
// The endpoints probed, in the answer's order: Ollama's, then LM Studio's.
std::vector<LocalServerEndpoint> local_server_endpoints(std::uint16_t ollama_port = kOllamaPort,
                                                        std::uint16_t lm_studio_port = kLmStudioPort);
// Managed state that moves the probes elsewhere (the tests' own listeners); without it the default ports are used.
struct LocalServerProbeTargets {
  std::vector<LocalServerEndpoint> endpoints;
};
// How many models a listing names: the length of its "data" array; none for anything else.
std::optional<std::uint32_t> local_listing_models(std::string_view body);
// Asks one server for its "models" listing on the process's probe client, within the probe limits; the server with
// its reported base and model count when it answered with a listing, nothing on every failure (nothing is logged).
asio::awaitable<std::optional<core::work::model::WorkLocalServerV1>> probe_local_model_server(
    LocalServerEndpoint endpoint);

// ---- Skills -------------------------------------------------------------------------------------------------------

// A skill's folder name: one path component of at most this many bytes.
inline constexpr std::size_t kMaxSkillNameBytes = 64;
// A name the front-end gives selects a folder inside the skills folder: it must be one component that the private
// storage's own name rule accepts (no "/", "\", NUL or other control byte, not "." or ".."), not begin with "." and
// hold at most 64 bytes, so that no name reaches outside the skills folder or its hidden files.
bool is_skill_folder_name(std::string_view name);

// The person's skills folder operations for a profile, held in managed state; they run on the blocking pool. Names
// reach them only after `is_skill_folder_name`.
class WorkSkillsFolder {
 public:
  virtual ~WorkSkillsFolder() = default;
  // None on success; a skill fault, or `Unavailable` when the folder or one of its files could not be written.
  virtual std::optional<app::work_personal::SkillRefusal> save_skill(core::ids::ProfileId profile,
                                                                     const std::optional<std::string>& previous,
                                                                     std::string_view text) = 0;
  virtual std::optional<app::work_personal::SkillRefusal> delete_skill(core::ids::ProfileId profile,
                                                                       std::string_view name) = 0;
  virtual std::optional<app::work_personal::SkillRefusal> set_skill_enabled(core::ids::ProfileId profile,
                                                                            std::string_view name, bool enabled) = 0;
  // A skill's `SKILL.md`, built-in or the person's.
  virtual std::expected<std::string, app::work_personal::SkillRefusal> read_skill_text(core::ids::ProfileId profile,
                                                                                       std::string_view name) = 0;
  virtual std::expected<std::vector<ipc::work::personal::WorkSkillRowV1>, ipc::work::WorkFailureV1> scan_skill_folder(
      core::ids::ProfileId profile) = 0;
};

// The program's skills folder: the skills library over the profile's folder under the data folder set-up handed it.
class ProgramWorkSkillsFolder final : public WorkSkillsFolder {
 public:
  std::optional<app::work_personal::SkillRefusal> save_skill(core::ids::ProfileId profile,
                                                             const std::optional<std::string>& previous,
                                                             std::string_view text) override;
  std::optional<app::work_personal::SkillRefusal> delete_skill(core::ids::ProfileId profile,
                                                               std::string_view name) override;
  std::optional<app::work_personal::SkillRefusal> set_skill_enabled(core::ids::ProfileId profile, std::string_view name,
                                                                    bool enabled) override;
  std::expected<std::string, app::work_personal::SkillRefusal> read_skill_text(core::ids::ProfileId profile,
                                                                               std::string_view name) override;
  std::expected<std::vector<ipc::work::personal::WorkSkillRowV1>, ipc::work::WorkFailureV1> scan_skill_folder(
      core::ids::ProfileId profile) override;
};

// ---- Model readiness ----------------------------------------------------------------------------------------------

// Which roles have a usable model route for a profile, and what the resolution met on the way.
struct WorkRoleRoutes {
  bool lead = false;
  bool page = false;
  bool light = false;
  core::work::model::WorkSearchReadyV1 search = core::work::model::WorkSearchReadyV1::Unavailable;
  std::optional<core::work::model::WorkModelsFaultV1> fault;  // a provider or keychain fault met on the way
};
// The Work models, held in managed state; it runs on the blocking pool.
class WorkModelRoutes {
 public:
  virtual ~WorkModelRoutes() = default;
  // Refreshes the providers' key states, then resolves the route of each role for the profile under the Work
  // models lock, held only for that.
  virtual WorkRoleRoutes resolve_role_routes(core::ids::ProfileId profile) = 0;
};
// The readiness record: ready unless the lead is missing; the roles without a route in the order lead, page, light,
// or only the lead when it is missing (the others follow its model).
core::work::model::WorkModelsReadyV1 work_models_readiness(core::ids::ProfileId profile, const WorkRoleRoutes& routes);
// For a caller refused, a profile that cannot be read, or models that could not be asked: not ready, the lead
// missing, no search, fault unavailable.
core::work::model::WorkModelsReadyV1 work_models_unavailable_readiness();

// ---- A provider's further models ----------------------------------------------------------------------------------

// The line that records a listing's outcome: its count of entries, or its fault.
std::string more_models_log_line(const core::work::model::WorkMoreModelsV1& listed);

// ---- Work's website data ------------------------------------------------------------------------------------------

// The application's Work website-data service, held in managed state; it runs on the blocking pool.
class WorkWebsiteData {
 public:
  virtual ~WorkWebsiteData() = default;
  // Clears what Work's pages stored for the profile, leaving the profile's own browsing data; true when Work's store
  // is empty afterwards.
  virtual bool clear_work_website_data(core::ids::ProfileId profile) = 0;
};

// ---- The interface's memory when idle ------------------------------------------------------------------------------

enum class MemoryTargetLevel : std::uint8_t { Normal, Low };
// What a web view is asked, besides its lower level, to give back its engine's garbage.
inline constexpr std::string_view kCollectGarbageMethod = "HeapProfiler.collectGarbage";
inline constexpr std::string_view kCollectGarbageParams = "{}";

// The web-view host's way to a web view's memory target, held in managed state. Each change is a closure posted to
// the UI thread; `applied` is told there once whether the level was set.
class WebviewMemoryTargets {
 public:
  virtual ~WebviewMemoryTargets() = default;
  // False when nothing could be posted (the web view is gone, the loop is closing).
  virtual bool post_memory_target(std::string_view label, MemoryTargetLevel level,
                                  std::move_only_function<void(bool applied)> applied) = 0;
};

// `work_release_memory`: the caller's web view lowered (idle) or restored; true once applied within the command's
// wait. A change not applied in time is undone by a second closure that restores the normal level. The timer type
// is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_release_memory(const CommandCall& call,
                                                  platform::Clock& clock = platform::real_clock());

// The body of a Work command built here, or none.
AsyncCommandBody work_command_body(std::string_view name);

// ---- Template bodies ----------------------------------------------------------------------------------------------

std::shared_ptr<WebviewMemoryTargets> release_memory_targets(const CommandCall& call);

template <class Timer>
asio::awaitable<CommandAnswer> run_release_memory(const CommandCall& call, platform::Clock& clock) {
  const auto idle = future_argument<bool>(call, 0);
  if (!idle) co_return idle.error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_value(false);
  const auto targets = release_memory_targets(call);
  if (!targets) co_return answer_value(false);
  auto ends = base::make_reply<bool>(clock);
  base::ReplyReceiver<bool> receiver = std::move(ends.receiver);
  const MemoryTargetLevel level = *idle ? MemoryTargetLevel::Low : MemoryTargetLevel::Normal;
  const bool posted = targets->post_memory_target(
      call.context.label(), level,
      [sender = std::move(ends.sender)](bool applied) mutable { static_cast<void>(sender.send(applied)); });
  if (posted) {
    const auto outcome = co_await app::wait_for_reply_within<bool, Timer>(receiver, *shell_reply_limit(call.command.name));
    if (outcome && *outcome) co_return answer_value(true);
  }
  // Not applied in time, or not at all: whatever of it still lands is set back.
  static_cast<void>(
      targets->post_memory_target(call.context.label(), MemoryTargetLevel::Normal, [](bool) {}));
  co_return answer_value(false);
}

}  // namespace nomvel::desktop
