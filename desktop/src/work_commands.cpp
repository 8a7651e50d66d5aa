/*
 * Implements the work commands that the desktop answers: folders, calendar files, skills, models,
 * local servers and website data. work_command_body looks a name up in kWorkBodies and hands back
 * the coroutine to run. A typical body reads its arguments first and returns an argument error as
 * it is, then checks the caller, fetches its service from managed state, and sends slow work to
 * run_blocking_job. Refusals after the arguments are ordinary answers such as false, null or a
 * record with a fault, so the front-end gets the shape it expects. The bodies share no state of
 * their own; what they share is the managed services, held by shared_ptr so that a running job
 * keeps its service alive.
 */
#include "nomvel/desktop/work_commands.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <type_traits>
#include <variant>
#include <utility>

#include "nomvel/app/work_models/models_view.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/work_memories.hpp"
#include "nomvel/private_fs/native_storage.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

// The size limits count bytes, not characters, so a name in a non-Latin script reaches the maximum
// with fewer letters. This name comes from the caller and becomes the default name in the save
// dialog, so it has to be one plain file name and not a path.
bool calendar_name_is_valid(std::string_view name) {
  if (name.size() < kMinCalendarNameBytes || name.size() > kMaxCalendarNameBytes) return false;
  if (!name.ends_with(kCalendarExtension) || name.starts_with('.')) return false;
  // There is no increment here: utf8::next moves `at` past the character it decodes. An empty
  // result means malformed UTF-8 and ends the check with a refusal.
  for (std::size_t at = 0; at < name.size();) {
    const auto c = core::utf8::next(name, at);
    // Slash, backslash and colon are refused together, whatever the platform, so "a/b" and "a\b"
    // both fail even where a backslash would be legal in a file name.
    if (!c || core::utf8::is_control(*c) || *c == U'/' || *c == U':' || *c == U'\\') return false;
  }
  return true;
}

// Checks the frame of the text and nothing between: the size in bytes, the opening line at the
// very start, and the closing line at the end. Blank space before the opening line is a refusal,
// while blank space after the closing line is allowed.
bool calendar_text_is_valid(std::string_view text) {
  if (text.size() < kMinCalendarTextBytes || text.size() > kMaxCalendarTextBytes) return false;
  if (!text.starts_with(kCalendarFirstLine)) return false;
  // Finds the last character that is not white space, so a text that ends with its closing line
  // plus "\r\n" still passes. If that character is at index 99, the first 100 bytes are what must
  // end with the closing line. A text of white space alone gives npos, which is tested before the
  // addition.
  const std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return last != std::string_view::npos && text.substr(0, last + 1).ends_with(kCalendarLastLine);
}

// Adapts the platform's file chooser to the save dialog interface. The call blocks until the
// chooser answers, so it belongs in a blocking job; the shared pointer keeps the chooser alive
// until then.
class ChooserSaveDialog final : public SaveFileDialog {
 public:
  explicit ChooserSaveDialog(std::shared_ptr<platform::host::BlockingFileChooser> chooser)
      : chooser_(std::move(chooser)) {}
  std::optional<std::string> choose_save_file(const SaveDialogRequest& request) override {
    platform::host::FileDialogRequest asked;
    asked.kind = platform::host::FileDialogRequest::Kind::Save;
    asked.filters.push_back({request.filter_name, {request.filter_extension}});
    asked.default_name = request.proposed_name;
    // The chooser's answer has two layers: whether the dialog gave a result, and whether that
    // result holds a choice. value_or flattens them, so a dialog that failed and one that was
    // cancelled both come out as no choice.
    return chooser_->choose_and_wait(std::move(asked)).value_or(std::nullopt);
  }

 private:
  std::shared_ptr<platform::host::BlockingFileChooser> chooser_;
};

// The folder counterpart of the save dialog above, with the same blocking call and the same
// flattening of the answer.
class ChooserFolderPicker final : public ipc::FolderPicker {
 public:
  explicit ChooserFolderPicker(std::shared_ptr<platform::host::BlockingFileChooser> chooser)
      : chooser_(std::move(chooser)) {}
  std::optional<std::string> pick(const ipc::FolderPickRequest& request) override {
    platform::host::FileDialogRequest asked;
    asked.kind = platform::host::FileDialogRequest::Kind::Folder;
    asked.title = request.title;
    // Without a start folder the field keeps its default, which leaves the opening place to the
    // chooser.
    if (request.start) asked.folder = request.start->string();
    return chooser_->choose_and_wait(std::move(asked)).value_or(std::nullopt);
  }

 private:
  std::shared_ptr<platform::host::BlockingFileChooser> chooser_;
};

// The flag is true where WorkFolderScreening::admit recognises a file rather than a folder. Calls
// turned away before screening answer false, so they tell the caller nothing about the path.
const ipc::WorkFolderAdmitV1 kFolderRefused = ipc::work_folder_admit::Refused{false};

// A value of managed state; null while none is installed.
template <class T>
std::shared_ptr<T> work_state(const CommandCall& call) {
  // A context without a manager and a manager without a T both give null, so callers need just one
  // test.
  const auto manager = call.context.app().manager;
  return manager ? manager->state.try_state<T>() : nullptr;
}

// Caller, shutdown and profile, in that order, before any file is looked at: the profile, or none.
std::optional<core::ids::ProfileId> work_call_profile(const CommandCall& call, std::string_view expected_profile) {
  // Three different causes end in the same empty result, so a command built on this cannot report
  // which one applied. The skills commands need the reason and use admit_personal_work_call
  // instead.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return std::nullopt;
  if (commands_closed(call.context)) return std::nullopt;
  const auto profile = core::parse_canonical_ulid(expected_profile);
  if (!profile) return std::nullopt;
  return core::ids::ProfileId(*profile);
}
// For commands that need the gate but make no use of the profile id itself.
bool work_call_admitted(const CommandCall& call, std::string_view expected_profile) {
  return work_call_profile(call, expected_profile).has_value();
}

asio::awaitable<CommandAnswer> work_admit_folder_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto path = future_argument<std::string>(call, 1);
  if (!path) co_return path.error();
  if (!work_call_admitted(call, *expected)) co_return answer_value(kFolderRefused);
  const auto screening = work_state<WorkFolderScreening>(call);
  if (!screening) co_return answer_value(kFolderRefused);
  co_return answer_value(screening->admit(*path));
}

// Dialogs, file writes, probes and the services' own stores wait for the person, the disk or the network: they run
// as blocking jobs, never on a worker. A job that ends by an exception answers what its command answers for a
// refusal, the way a job that fails by its own account does.
bool write_calendar_file(const std::filesystem::path& path, std::string_view text) {
  // Binary mode writes the line endings exactly as they came. trunc empties an existing file
  // first, so a shorter text leaves no tail of the old one behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, and a failed flush shows up in the stream state.
  // Testing before the close could report success for text that never reached a full disk. A
  // failed open also sets the state, so the write does nothing and the result is false.
  out.close();
  return !out.fail();
}

// The caller supplies a proposed name and the text, but the person picks the place: the path that
// is written comes from the dialog's answer alone. Two blocking jobs run one after the other, the
// dialog and then the write, and false stands for each refusal, a cancelled dialog and a failed
// write.
asio::awaitable<CommandAnswer> work_save_calendar_body(const CommandCall& call) {
  auto name = future_argument<std::string>(call, 0);
  if (!name) co_return name.error();
  auto text = future_argument<std::string>(call, 1);
  if (!text) co_return text.error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_value(false);
  // Checked before the dialog opens, so nobody is asked where to put a file that would then be
  // refused.
  if (!calendar_file_is_valid(*name, *text)) co_return answer_value(false);
  auto dialog = work_state<SaveFileDialog>(call);
  if (!dialog) co_return answer_value(false);
  // The name is moved out here because its check is done; the text stays in this frame until the
  // second job takes it.
  SaveDialogRequest request{std::move(*name), std::string(kCalendarFilterName),
                            std::string(kCalendarFilterExtension)};
  // A job that ended by an exception gives an empty outer result, which value_or turns into the
  // same "no choice" as a cancelled dialog.
  const auto chosen = (co_await run_blocking_job([dialog = std::move(dialog), request = std::move(request)] {
                        return dialog->choose_save_file(request);
                      })).value_or(std::nullopt);
  if (!chosen) co_return answer_value(false);
  // The chooser may answer with a plain path or a file URL; both become a path here, and other
  // forms end the command.
  auto path = chosen_file_path(*chosen);
  if (!path) co_return answer_value(false);
  co_return answer_value((co_await run_blocking_job([path = std::move(*path), text = std::move(*text)] {
                           return write_calendar_file(path, text);
                         })).value_or(false));
}

// The picker on the blocking pool, then the choice through the same admission as a dropped folder; null for a
// refusal, no choice, or a choice that names no file path.
asio::awaitable<CommandAnswer> picked_folder_answer(const CommandCall& call, std::string_view expected,
                                                    ipc::FolderPickRequest request) {
  const CommandAnswer nothing = answer_json("null");
  // Checked before the dialog is shown, so a refused call never brings up a picker.
  if (!work_call_admitted(call, expected)) co_return nothing;
  const auto screening = work_state<WorkFolderScreening>(call);
  auto picker = work_state<ipc::FolderPicker>(call);
  if (!screening || !picker) co_return nothing;
  // The picker moves into the job, while screening stays in this frame because it is needed again
  // after the person has chosen.
  const auto chosen = (co_await run_blocking_job([picker = std::move(picker), request = std::move(request)] {
                        return picker->pick(request);
                      })).value_or(std::nullopt);
  if (!chosen) co_return nothing;
  const auto path = chosen_file_path(*chosen);
  if (!path) co_return nothing;
  // Picking a folder does not grant it: the choice can still be turned down by the screening. The
  // answer is then whatever admit returned, not null.
  co_return answer_value(screening->admit(path->string()));
}

asio::awaitable<CommandAnswer> work_pick_folder_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  // The inner coroutine takes a view of the expected profile. That is sound because this frame,
  // which owns the string, stays suspended until the inner one has finished; detaching the inner
  // call would leave the view dangling.
  co_return co_await picked_folder_answer(call, *expected,
                                          ipc::FolderPickRequest{std::string(kWorkFolderPickerTitle), std::nullopt});
}

asio::awaitable<CommandAnswer> work_choose_folder_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  // Two layers again: the outer one fails on a bad argument, the inner one is empty when no start
  // folder was given. Both that and a start with no usable folder open the picker without a start.
  const auto start = optional_future_argument<std::string>(call, 1);
  if (!start) co_return start.error();
  ipc::FolderPickRequest request{std::string(kWorkFolderPickerTitle),
                                 *start ? folder_picker_start(**start) : std::nullopt};
  co_return co_await picked_folder_answer(call, *expected, std::move(request));
}

// The folder screened is the path itself when it is a folder, else its parent; what is shown is the path as the
// granted-folder layer resolves it inside that grant, so the file manager shows what the screening judged.
asio::awaitable<CommandAnswer> work_reveal_path_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto path = future_argument<std::string>(call, 1);
  if (!path) co_return path.error();
  if (!work_call_admitted(call, *expected)) co_return answer_value(false);
  const auto screening = work_state<WorkFolderScreening>(call);
  auto reveal = work_state<FileManagerReveal>(call);
  if (!screening || !reveal) co_return answer_value(false);
  const std::filesystem::path given(*path);
  std::error_code error;
  const auto status = std::filesystem::status(given, error);
  // The error_code form of status reports failure without throwing. has_relative_path turns away a
  // bare root such as "/", which has no parent to tell apart from itself.
  if (error || !std::filesystem::exists(status) || !given.has_relative_path()) co_return answer_value(false);
  const bool folder = std::filesystem::is_directory(status);
  // For the file "/home/a/x.txt" the folder screened is "/home/a"; for the folder "/home/a/docs"
  // it is "/home/a/docs" itself.
  const std::vector<std::string> requested{(folder ? given : given.parent_path()).string()};
  const auto grants = screening->screen(requested);
  if (grants.roots.empty()) co_return answer_value(false);
  // Resolved against the grants just made for this one call, and the resolved path, not the
  // caller's text, is what gets shown.
  auto resolved = app::work_files::resolve_granted_path(grants, *path, false);
  if (!resolved) co_return answer_value(false);
  std::filesystem::path shown(std::move(*resolved));
  co_return answer_value((co_await run_blocking_job([reveal = std::move(reveal), shown = std::move(shown)] {
                           return reveal->show_selected(shown);
                         })).value_or(false));
}

asio::awaitable<CommandAnswer> work_local_servers_body(const CommandCall& call) {
  // This command takes no arguments, so the caller check is its whole admission, and a refusal
  // looks like a search that found no server.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_json("[]");
  const auto targets = work_state<LocalServerProbeTargets>(call);
  // An installed list is used just when it holds exactly two endpoints; otherwise the built-in
  // ones apply. Indexes 0 and 1 are read below without a further check, so this condition has to
  // change along with the number of probes.
  const auto endpoints = targets && targets->endpoints.size() == 2 ? targets->endpoints : local_server_endpoints();
  // Both probes at once: the answer waits for the slower one only.
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both coroutines and resumes when both are done, returning the results in
  // operand order. The binding names therefore depend on the order of the endpoints.
  const auto [ollama, lm_studio] =
      co_await (probe_local_model_server(endpoints[0]) && probe_local_model_server(endpoints[1]));
  std::string out = "[";
  for (const auto* server : {&ollama, &lm_studio}) {
    if (!*server) continue;
    // A length above 1 means something already follows the opening bracket. If just the second
    // server answers, `out` is still "[" when it is reached, so no comma is written and the array
    // stays valid.
    if (out.size() > 1) out += ',';
    json::append(out, **server);
  }
  co_return answer_json(out + "]");
}

asio::awaitable<CommandAnswer> work_clear_website_data_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto profile = work_call_profile(call, *expected);
  auto service = work_state<WorkWebsiteData>(call);
  // One test covers a refused call, a bad profile and an absent service; the answer is the same
  // false for each.
  if (!profile || !service) co_return answer_value(false);
  co_return answer_value((co_await run_blocking_job([service = std::move(service), profile = *profile] {
                           return service->clear_work_website_data(profile);
                         })).value_or(false));
}

asio::awaitable<CommandAnswer> work_release_memory_body(const CommandCall& call) { return run_release_memory(call); }

// ---- Skills -------------------------------------------------------------------------------------------------------

using ipc::work::WorkFailureV1;
using ipc::work::personal::WorkSkillsResponseV1;

// What a skills command asks of the folder besides the listing.
struct SkillAsk {
  // The bodies below set at most one of these two fields. With both empty the request is for the
  // listing alone.
  std::optional<std::string> text_of;                   // work_skill_text: the name to read
  std::optional<ipc::work::personal::WorkSkillChangeV1> change;   // work_change_skill
};

// Every name the change carries must be one folder of the skills folder; a rename's previous name too.
bool skill_change_names_pass(const ipc::work::personal::WorkSkillChangeV1& change) {
  namespace sc = ipc::work::personal::skill_change;
  // A save without a previous name has no folder name to check at this point, so it passes; with
  // one, that name must be valid.
  if (const auto* save = std::get_if<sc::Save>(&change)) return !save->previous || is_skill_folder_name(*save->previous);
  if (const auto* gone = std::get_if<sc::Delete>(&change)) return is_skill_folder_name(gone->name);
  // The last alternative is taken with std::get, which throws if the variant holds something else.
  // A new kind of change needs its own branch above this line.
  return is_skill_folder_name(std::get<sc::SetEnabled>(change).name);
}

// A refusal lands in `fault` or, for an unreachable folder, in `error`.
void note_skill_refusal(WorkSkillsResponseV1& out, const app::work_personal::SkillRefusal& refusal) {
  if (const auto* fault = std::get_if<ipc::work::personal::WorkSkillFaultV1>(&refusal)) {
    out.fault = *fault;
  } else {
    // A refusal holds either a skill fault or a general failure; keeping them in separate fields
    // lets the reader tell a problem with one skill from a folder that could not be reached.
    out.error = std::get<WorkFailureV1>(refusal);
  }
}

// Does the whole request in one blocking job, in a fixed order: change, read, list. Because the
// listing comes last, it shows the folder as it is after the change, and it is still attempted
// when the change or the read was refused, so the front-end can redraw its rows along with the
// fault.
WorkSkillsResponseV1 skills_on_folder(WorkSkillsFolder& folder, core::ids::ProfileId profile, const SkillAsk& ask) {
  namespace sc = ipc::work::personal::skill_change;
  WorkSkillsResponseV1 out;
  out.profile = profile.to_string();
  if (ask.change) {
    // The visitor picks the folder call at compile time from the alternative's type. The final
    // else takes whatever is neither a save nor a delete, so a new alternative would land there.
    const auto refused = std::visit(
        [&](const auto& change) -> std::optional<app::work_personal::SkillRefusal> {
          using C = std::decay_t<decltype(change)>;
          if constexpr (std::is_same_v<C, sc::Save>) {
            return folder.save_skill(profile, change.previous, change.text);
          } else if constexpr (std::is_same_v<C, sc::Delete>) {
            return folder.delete_skill(profile, change.name);
          } else {
            return folder.set_skill_enabled(profile, change.name, change.enabled);
          }
        },
        *ask.change);
    if (refused) note_skill_refusal(out, *refused);
  }
  if (ask.text_of) {
    auto text = folder.read_skill_text(profile, *ask.text_of);
    if (text) {
      out.text = std::move(*text);
    } else {
      note_skill_refusal(out, text.error());
    }
  }
  auto rows = folder.scan_skill_folder(profile);
  if (rows) {
    out.skills = std::move(*rows);
  } else {
    // A failed listing overwrites an error noted by an earlier step, while a fault noted earlier
    // stays, since it has its own field.
    out.error = rows.error();
  }
  return out;
}

// Builds an answer with a failure and no rows. The profile stays at its default; a caller that
// wants it echoed sets it afterwards.
WorkSkillsResponseV1 skills_refusal(WorkFailureV1 why) {
  WorkSkillsResponseV1 out;
  out.error = why;
  return out;
}

// The one body of the three skills commands: admission under "work_skills", the names, then the folder.
asio::awaitable<CommandAnswer> skills_answer(const CommandCall& call, std::string_view expected, SkillAsk ask) {
  // Unlike work_call_profile, this admission gives back the reason, which goes straight into the
  // answer's error.
  const auto profile = admit_personal_work_call(call, "work_skills", expected);
  if (!profile) co_return answer_value(skills_refusal(profile.error()));
  // A name that could leave the skills folder is refused before any file is touched.
  if ((ask.text_of && !is_skill_folder_name(*ask.text_of)) || (ask.change && !skill_change_names_pass(*ask.change))) {
    auto refused = skills_refusal(WorkFailureV1::Invalid);
    // The expected profile has been admitted by now, so it can be echoed; the refusals for
    // admission and for an absent folder leave it out.
    refused.profile = std::string(expected);
    co_return answer_value(refused);
  }
  auto folder = work_state<WorkSkillsFolder>(call);
  if (!folder) co_return answer_value(skills_refusal(WorkFailureV1::Unavailable));
  // The ask moves into the job by value, because the names and texts it holds are read on another
  // thread. Just one job is used, so change and listing are not split by a return to the
  // coroutine.
  auto listed = co_await run_blocking_job(
      [folder = std::move(folder), profile = *profile, ask = std::move(ask)] {
        return skills_on_folder(*folder, profile, ask);
      });
  co_return answer_value(listed ? *listed : skills_refusal(WorkFailureV1::Unavailable));
}

asio::awaitable<CommandAnswer> work_skills_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  co_return co_await skills_answer(call, *expected, SkillAsk{});
}

asio::awaitable<CommandAnswer> work_skill_text_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto name = future_argument<std::string>(call, 1);
  if (!name) co_return name.error();
  co_return co_await skills_answer(call, *expected, SkillAsk{std::move(*name), std::nullopt});
}

asio::awaitable<CommandAnswer> work_change_skill_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto change = future_argument<ipc::work::personal::WorkSkillChangeV1>(call, 1);
  if (!change) co_return change.error();
  co_return co_await skills_answer(call, *expected, SkillAsk{std::nullopt, std::move(*change)});
}

// ---- Model readiness ----------------------------------------------------------------------------------------------

asio::awaitable<CommandAnswer> work_models_ready_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto profile = work_call_profile(call, *expected);
  auto models = work_state<WorkModelRoutes>(call);
  // Refused, closing, a bad profile, no models or a resolution that did not complete: nothing is ready.
  const auto refused = work_models_unavailable_readiness();
  if (!profile || !models) co_return answer_value(refused);
  const auto routes =
      co_await run_blocking_job([models = std::move(models), profile = *profile] {
        return models->resolve_role_routes(profile);
      });
  co_return answer_value(routes ? work_models_readiness(*profile, *routes) : refused);
}

// ---- The models view ----------------------------------------------------------------------------------------------

using app::work_models::WorkModelsAction;
using app::work_models::WorkModelsCall;

// Every models command after its arguments: admitted for its own name, not while the program closes.
asio::awaitable<CommandAnswer> models_view_answer(const CommandCall& call, std::string expected, WorkModelsCall action) {
  // The result is handed on as a flag instead of being answered here, so a refused call still goes
  // through the view builder and gets an answer of the same shape. The expected profile is passed
  // as text and is not parsed at this point.
  const bool admitted = future_admits_caller(call, InvokeCallerSet::BrowserWindows) && !commands_closed(call.context);
  co_return answer_value(co_await app::work_models::build_work_models_view(
      app::work_models::process_work_models(), {admitted, std::move(expected)}, std::move(action)));
}

// Sets the action and leaves the other fields at their defaults; each command then fills in just
// the fields its action needs.
WorkModelsCall models_call(WorkModelsAction action) {
  WorkModelsCall out;
  out.action = action;
  return out;
}

asio::awaitable<CommandAnswer> work_models_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  co_return co_await models_view_answer(call, std::move(*expected), models_call(WorkModelsAction::Read));
}

asio::awaitable<CommandAnswer> work_choose_model_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto role = future_argument<core::work::model::WorkModelRole>(call, 1);
  if (!role) co_return role.error();
  // The id may be left out, and its absence is passed on as an empty optional rather than treated
  // as an argument error.
  auto id = optional_future_argument<std::string>(call, 2);
  if (!id) co_return id.error();
  WorkModelsCall action = models_call(WorkModelsAction::Choose);
  action.role = *role;
  action.id = std::move(*id);
  co_return co_await models_view_answer(call, std::move(*expected), std::move(action));
}

asio::awaitable<CommandAnswer> work_set_model_effort_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto effort = optional_future_argument<core::work::model::WorkModelReasoning>(call, 1);
  if (!effort) co_return effort.error();
  WorkModelsCall action = models_call(WorkModelsAction::Effort);
  action.effort = *effort;
  co_return co_await models_view_answer(call, std::move(*expected), std::move(action));
}

// The four commands that name a provider; setting a key also brings the key, which is held as a secret from here on.
asio::awaitable<CommandAnswer> provider_models_answer(const CommandCall& call, WorkModelsAction what) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto provider = future_argument<core::work::model::WorkModelProvider>(call, 1);
  if (!provider) co_return provider.error();
  WorkModelsCall action = models_call(what);
  action.provider = *provider;
  // The third argument is read for SetKey alone, so testing or clearing a key does not require
  // one. The text is moved, not copied, from the argument into the action.
  if (what == WorkModelsAction::SetKey) {
    auto key = future_argument<SecretTextArgument>(call, 2);
    if (!key) co_return key.error();
    action.key = std::move(key->text);
  }
  co_return co_await models_view_answer(call, std::move(*expected), std::move(action));
}

// A plain function, not a coroutine: it returns the awaitable of the shared body. The call is held
// by reference throughout, so it must outlive the awaitable, which starts to run when it is
// awaited.
asio::awaitable<CommandAnswer> work_set_provider_key_body(const CommandCall& call) {
  return provider_models_answer(call, WorkModelsAction::SetKey);
}

asio::awaitable<CommandAnswer> work_test_provider_key_body(const CommandCall& call) {
  return provider_models_answer(call, WorkModelsAction::TestKey);
}

asio::awaitable<CommandAnswer> work_clear_provider_key_body(const CommandCall& call) {
  return provider_models_answer(call, WorkModelsAction::ClearKey);
}

asio::awaitable<CommandAnswer> work_set_model_endpoint_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto base = optional_future_argument<std::string>(call, 1);
  if (!base) co_return base.error();
  WorkModelsCall action = models_call(WorkModelsAction::Endpoint);
  action.base = std::move(*base);
  co_return co_await models_view_answer(call, std::move(*expected), std::move(action));
}

// ---- A provider's further models ----------------------------------------------------------------------------------

core::work::model::WorkMoreModelsV1 more_models_refusal(core::work::model::WorkModelProvider provider,
                                                        core::work::model::WorkModelsFaultV1 why) {
  // A refusal has the shape of a listing: the provider asked for, no entries, and the fault.
  return {provider, {}, why};
}

asio::awaitable<CommandAnswer> work_more_models_body(const CommandCall& call) {
  using core::work::model::WorkModelsFaultV1;
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto provider = future_argument<core::work::model::WorkModelProvider>(call, 1);
  if (!provider) co_return provider.error();
  // This command answers a closed program or a refused caller with Unavailable and a malformed
  // profile with Invalid. It therefore makes the checks one by one instead of using
  // work_call_profile, which merges them.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context)) {
    co_return answer_value(more_models_refusal(*provider, WorkModelsFaultV1::Unavailable));
  }
  // The profile is checked for its form here and then not used: the listing depends on the
  // provider alone.
  if (!core::parse_canonical_ulid(*expected)) {
    co_return answer_value(more_models_refusal(*provider, WorkModelsFaultV1::Invalid));
  }
  const auto listed = co_await app::work_models::list_more_models(app::work_models::process_work_models(), *provider);
  // Logs a count or a fault word, not the entries themselves. Calls refused above return earlier
  // and write no line.
  base::write_work_diagnostic(more_models_log_line(listed));
  co_return answer_value(listed);
}

// Ties a command's name to its body. The bodies have one signature, which is what lets them sit in
// a single table.
struct WorkBody {
  std::string_view name;
  AsyncCommandBody body;
};
// The size is written out by hand. One entry too many fails to compile, but a size larger than the
// list would leave trailing entries with an empty name and a null body, so change the number
// together with the rows. Names should stay unique, since the lookup stops at the first match.
constexpr std::array<WorkBody, 22> kWorkBodies{{
    {"work_models", &work_models_body},
    {"work_choose_model", &work_choose_model_body},
    {"work_set_model_effort", &work_set_model_effort_body},
    {"work_set_provider_key", &work_set_provider_key_body},
    {"work_test_provider_key", &work_test_provider_key_body},
    {"work_clear_provider_key", &work_clear_provider_key_body},
    {"work_set_model_endpoint", &work_set_model_endpoint_body},
    {"work_models_ready", &work_models_ready_body},
    {"work_more_models", &work_more_models_body},
    {"work_memories", &work_memories_body},
    {"work_change_memory", &work_change_memory_body},
    {"work_skills", &work_skills_body},
    {"work_skill_text", &work_skill_text_body},
    {"work_change_skill", &work_change_skill_body},
    {"work_release_memory", &work_release_memory_body},
    {"work_clear_website_data", &work_clear_website_data_body},
    {"work_local_servers", &work_local_servers_body},
    {"work_reveal_path", &work_reveal_path_body},
    {"work_admit_folder", &work_admit_folder_body},
    {"work_pick_folder", &work_pick_folder_body},
    {"work_choose_folder", &work_choose_folder_body},
    {"work_save_calendar", &work_save_calendar_body},
}};

}  // namespace

bool calendar_file_is_valid(std::string_view name, std::string_view text) {
  return calendar_name_is_valid(name) && calendar_text_is_valid(text);
}

// Turns resolved routes into the front-end's record. With a lead and a light route but no page
// route, missing_roles is {Page}; with no lead it is {Lead} alone, even if page and light are
// absent too.
core::work::model::WorkModelsReadyV1 work_models_readiness(core::ids::ProfileId profile,
                                                           const WorkRoleRoutes& routes) {
  using core::work::model::WorkModelRole;
  core::work::model::WorkModelsReadyV1 out;
  out.profile = profile.to_string();
  out.ready = routes.lead;
  out.search = routes.search;
  out.fault = routes.fault;
  // The other roles fall back to the lead's model: without one, only the lead is named.
  if (!routes.lead) {
    out.missing_roles = {WorkModelRole::Lead};
    return out;
  }
  if (!routes.page) out.missing_roles.push_back(WorkModelRole::Page);
  if (!routes.light) out.missing_roles.push_back(WorkModelRole::Light);
  return out;
}

// The answer for a call that never got as far as routes. It reports the lead as missing, in line
// with work_models_readiness, and leaves the profile at its default even when the caller's profile
// was valid.
core::work::model::WorkModelsReadyV1 work_models_unavailable_readiness() {
  core::work::model::WorkModelsReadyV1 out;
  out.missing_roles = {core::work::model::WorkModelRole::Lead};
  out.search = core::work::model::WorkSearchReadyV1::Unavailable;
  out.fault = core::work::model::WorkModelsFaultV1::Unavailable;
  return out;
}

std::string more_models_log_line(const core::work::model::WorkMoreModelsV1& listed) {
  if (!listed.fault) return "work: phase=models action=more entries=" + std::to_string(listed.entries.size());
  // The fault's own word, as the front-end reads it, without the JSON quotes.
  const std::string word = json::write(*listed.fault);
  // Drops the first and last characters of the JSON text: "abc" with its quotes is 5 characters,
  // and substr(1, 3) leaves abc. This relies on a fault being written as a JSON string.
  return "work: phase=models action=more fault=" + word.substr(1, word.size() - 2);
}

// The test that keeps skill names inside the skills folder. Refusing a leading dot rules out "."
// and ".." along with hidden names; the component check then judges the rest of the name.
bool is_skill_folder_name(std::string_view name) {
  if (name.size() > kMaxSkillNameBytes || name.starts_with('.')) return false;
  return private_fs::check_component_name(name).has_value();
}

std::optional<std::filesystem::path> chosen_file_path(std::string_view chosen) {
  if (chosen.starts_with('/')) return std::filesystem::path(chosen);
  const auto address = url::parse(chosen);
  if (!address || address->scheme() != "file" || address->has_opaque_path()) return std::nullopt;
  // The parser already writes "localhost" as no host.
  if (!address->host().empty()) return std::nullopt;
  if (address->query() || address->fragment()) return std::nullopt;
  const std::string decoded = url::percent_decode(address->path());
  // A NUL would end the path early, somewhere else than the person chose.
  if (!decoded.starts_with('/') || decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

// Finds the nearest existing folder at or above the given path. If "/home/a" exists but
// "/home/a/gone" does not, then "/home/a/gone/deeper" gives "/home/a". Empty and relative texts
// give none, since they would depend on the program's current folder.
std::optional<std::filesystem::path> folder_picker_start(std::string_view start) {
  std::filesystem::path at(start);
  if (start.empty() || !at.is_absolute()) return std::nullopt;
  // Resolves "." and ".." in the text first, so that each parent_path below really goes one level
  // up.
  at = at.lexically_normal();
  for (;;) {
    std::error_code error;
    // With the error_code form, a path that is absent or cannot be read counts as not a folder,
    // and the walk goes on upwards instead of throwing.
    if (std::filesystem::is_directory(at, error)) return at;
    // The parent of a root is the root itself, so without this stop the loop would not end when
    // the root fails the folder test.
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

// Keeps the source of the known folders, not a list of them. It is called anew for each screening,
// so a change in those folders takes effect without rebuilding this object.
WorkFolderScreening::WorkFolderScreening(KnownFoldersSource known) : known_(std::move(known)) {}

app::work_files::WorkFolderGrants WorkFolderScreening::screen(std::span<const std::string> requested) const {
  return app::work_files::screen_work_folder_grants(requested, known_());
}

// Screens one path. A granted one comes back with its root and a short name to show, so the root
// "/home/a/docs" is shown as "docs". Otherwise the work lies in deciding whether the refusal may
// say that the path was a file.
ipc::WorkFolderAdmitV1 WorkFolderScreening::admit(std::string_view path) const {
  const std::vector<std::string> one{std::string(path)};
  const auto grants = screen(one);
  if (!grants.roots.empty()) {
    const std::string& root = grants.roots.front();
    return ipc::work_folder_admit::Admitted{root, std::filesystem::path(root).filename().string()};
  }
  // A file is told apart only where its folder could be granted or is the profile itself, so that a refusal says
  // nothing of other places.
  const auto canonical = app::work_files::canonical_path(one.front());
  std::error_code error;
  // A path that cannot be resolved and a folder that was not granted get the same plain refusal,
  // so the answer does not reveal which of the two it was.
  if (!canonical || std::filesystem::is_directory(*canonical, error)) return ipc::work_folder_admit::Refused{false};
  const std::vector<std::string> parent{std::filesystem::path(*canonical).parent_path().string()};
  const auto profile = known_().profile;
  const bool in_profile = profile && app::work_files::canonical_path(*profile) == parent.front();
  // If "/home/a/docs" could be granted, "/home/a/docs/x.txt" gives Refused{true}. A file in a
  // folder that could not be granted gives false, just like a missing path. A file directly in the
  // profile folder gives true without a second screening.
  return ipc::work_folder_admit::Refused{in_profile || !screen(parent).roots.empty()};
}

// Callers see the interface alone; the adapter class stays private to this unit. One chooser can
// back both this dialog and the folder picker, since ownership is shared.
std::shared_ptr<SaveFileDialog> chooser_save_dialog(std::shared_ptr<platform::host::BlockingFileChooser> chooser) {
  return std::make_shared<ChooserSaveDialog>(std::move(chooser));
}
std::shared_ptr<ipc::FolderPicker> chooser_folder_picker(std::shared_ptr<platform::host::BlockingFileChooser> chooser) {
  return std::make_shared<ChooserFolderPicker>(std::move(chooser));
}

// work_state is local to this unit, so this gives code outside it a way to reach the memory
// targets; null when none are installed.
std::shared_ptr<WebviewMemoryTargets> release_memory_targets(const CommandCall& call) {
  return work_state<WebviewMemoryTargets>(call);
}

// The name must match a table entry exactly, case included. An unknown name gives a null body,
// which the caller has to test before running it.
AsyncCommandBody work_command_body(std::string_view name) {
  const auto found = std::ranges::find(kWorkBodies, name, &WorkBody::name);
  return found == kWorkBodies.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
