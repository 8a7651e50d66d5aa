/*
 * Takes the tool calls of one model turn and gives back one result for each, in call order, unless
 * the page batch ends the turn. A loop over the calls either fills a call's slot at once or queues
 * a coroutine that will fill it; page reads and searches are gathered into a single batch. The
 * queued work shares the slots and is awaited together, and only then is the finish run. Finishing
 * publishes the reply and the records if needed, checks the title and stores a last step.
 */
#pragma once
// The lead's tool calls of one turn. Each call is checked as it is taken; the calls that wait on pages, parts, the
// canvas or the person run side by side, and `finish` runs alone after all of them, so that it judges the turn's
// other results. Every refusal is a result the model reads and can correct in its next turn; nothing is thrown.
//
// The run's own reads and searches are capped here (its parts count theirs), so a lead cannot read without end.
//
// The timer type is a parameter so that tests run the store's waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/canvas.hpp"
#include "nomvel/app/work_lead/folders.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/reply.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/seams/lead_dispatch_calls.hpp"
#include "nomvel/app/work_lead/seams/lead_turn_calls.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace lpt = ::nomvel::agentic::provider_transport;

inline constexpr std::uint32_t kLeadReadsMax = 8;
inline constexpr std::uint32_t kLeadSearchesMax = 4;
// Questions are measured in characters, while options, reasons, closing words and follow-ups are
// measured in bytes. A question that is too long is refused; the others are clipped.
inline constexpr std::size_t kAskQuestionMaxChars = 240;
inline constexpr std::size_t kAskOptionMaxBytes = 80;
inline constexpr std::size_t kAskOptionsMax = 4;
inline constexpr std::size_t kFolderWhyMaxBytes = 160;
inline constexpr std::size_t kFinishSayMaxBytes = 300;
inline constexpr std::size_t kFollowupMaxBytes = 120;
inline constexpr std::size_t kFollowupsMax = 3;
// The first two finishes without a reply are refused and the third is let through, so a run can
// still end.
inline constexpr std::uint32_t kReplylessFinishesRefused = 2;
// The two title limits only fill the refusal text here; check_finish_title decides what passes, so
// they must agree with it. The text for an empty title spells out "five words" and has to change
// along with them.
inline constexpr std::size_t kTitleWordsMax = 5;
inline constexpr std::size_t kTitleCharsMax = 48;
inline constexpr std::uint8_t kRunStatusConcluding = 13;
// The page batch's turn end code before it reports one.
inline constexpr std::uint8_t kTurnGoesOn = 5;

inline constexpr std::string_view kReadEnoughText =
    "You have read enough pages yourself for this request: build the result, or start a part for the pages that "
    "remain.";
inline constexpr std::string_view kSearchedEnoughText =
    "You have searched enough for this request: read the best pages your searches already listed with web_fetch and "
    "build the result from them; start a research part only for a subject you have not searched.";
inline constexpr std::string_view kEarlyCallChangedText =
    "The completed reply changed in the final response. Keep the published reply and revise it explicitly if "
    "needed.";
inline constexpr std::string_view kNotRunText = "Not run";
inline constexpr std::string_view kCanvasUnreadText = "The canvas could not be read";
inline constexpr std::string_view kCanvasEmptyText = "The canvas has no objects yet.";
inline constexpr std::string_view kQuestionRequiredText = "question is required";
// The number is written out and must follow kAskQuestionMaxChars.
inline constexpr std::string_view kQuestionTooLongText = "question is at most 240 characters";
inline constexpr std::string_view kNoAnswerText = "No answer: the run stopped while waiting";
inline constexpr std::string_view kQuestionNotRecordedText = "The question could not be recorded";
inline constexpr std::string_view kPersonAnsweredPrefix = "The person answered: ";
inline constexpr std::string_view kFolderChosenText =
    "The person chose a folder; this run can use it now. Continue the computer work.";
inline constexpr std::string_view kNoFolderChosenText =
    "No folder was chosen. Do not guess a path or ask again in this run.";
inline constexpr std::string_view kNoHomeFolderText = "No home folder on this computer";
inline constexpr std::string_view kFinishAfterFailureText = "Not finished: a call in this turn failed; correct it first.";
inline constexpr std::string_view kOtherReplyPublishedText =
    "A different reply is already published; revise it explicitly, then finish without reply.";
inline constexpr std::string_view kLayoutText = "layout must be picks or sheet";
inline constexpr std::string_view kRecordsPublishedText =
    "The final records were already published. Use revise to change them, then finish without records.";
inline constexpr std::string_view kReplyFirstText =
    "Not finished: make the reply first (kind reply: a headline and one to three sentences that answer the request), "
    "then finish.";
inline constexpr std::string_view kFinishedText = "Finished";
inline constexpr std::string_view kFinishNotRecordedText = "The finish could not be recorded";
inline constexpr std::string_view kEmptyTitleText =
    "Not finished: this is the work's first request, so finish names the work with title, a noun phrase of at most "
    "five words such as Compiler learning plan";
inline constexpr std::string_view kFinishRecordsFaultKey = "finish records";

// Raises the run's count of lead reads or searches; true while the count before was under its cap.
bool count_lead_read_or_search(LeadState& lead, bool is_search);

// A search's freshness joins its text query: " (past day)", " (past week)", " (past month)", else " (past year)".
void apply_search_freshness(nlohmann::json& arguments);

// The person's question of an `ask` call, or the refusal text.
std::variant<RunQuestion, std::string> lead_ask_question(const nlohmann::json& arguments);
// "Allow <folder>? <why>", the reason clipped to 160 bytes.
std::string folder_allow_question(std::string_view folder, std::optional<std::string_view> why);

// The title rule of a Work's first request: a title that names the Work, a pass without a name, or a refusal.
struct TitleNamesWork {
  // The cleaned title, not the text the model sent.
  std::string title;
};
// Stands for a work that already has a name and also for a bad title after the one refusal was
// used; in both cases the finish goes on without naming the work.
struct TitlePasses {};
struct TitleRefused {
  std::string text;
};
using TitleVerdict = std::variant<TitleNamesWork, TitlePasses, TitleRefused>;
// Not a plain test: a refusal uses up the run's only one, so call it once per finish. A null title
// counts as an empty one.
TitleVerdict check_first_request_title(LeadRun& lead, const nlohmann::json* title);
// Whether the Work of this run has no name yet.
bool work_awaits_name(const LeadRun& lead);

// "say" without marks, trimmed and clipped to 300 bytes; nothing when empty.
std::optional<std::string> finish_say(const nlohmann::json& arguments);
// At most three distinct follow-ups without marks, trimmed and clipped to 120 bytes.
std::vector<std::string> finish_followups(const nlohmann::json& arguments);

// The call's text argument, or nothing when it is absent or not a text.
std::optional<std::string> text_argument(const nlohmann::json& arguments, std::string_view name);
// The published reply and its sources equal the finish's.
bool finish_reply_matches(const LeadStateData& state, const nlohmann::json& arguments);
// Each record of a finish as the lead state keeps it.
std::vector<std::string> record_texts(const nlohmann::json& records);

// The result of a provider's tool, or "<name> is not a tool" when no provider lists it.
std::shared_ptr<LeadToolProvider> provider_for_tool(const std::vector<std::shared_ptr<LeadToolProvider>>& providers,
                                                    std::string_view name, WorkRunHandle& run);

namespace dispatch_detail {

// State shared by the coroutines of one turn. Slot i belongs to call i, and an empty slot means
// that the call gave no result. The vector gets its full size before any coroutine starts and is
// not resized later, so each one can write its own slot.
struct TurnSlots {
  std::vector<std::optional<ToolCallResult>> results;
  std::uint8_t end_code = kTurnGoesOn;
};

using Done = asio::experimental::channel<void(asio::error_code, std::size_t)>;

// Taking the awaitable by value keeps it in this coroutine's frame for as long as it runs.
inline asio::awaitable<void> run_one_future(asio::awaitable<void> future) { co_await std::move(future); }

// Runs the futures side by side on the caller's executor and returns when every one has ended; a future that
// throws leaves its slots empty, so its calls are answered "Not run".
inline asio::awaitable<void> await_side_by_side(std::vector<asio::awaitable<void>> futures) {
  if (futures.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // There is room for one signal per future, so `try_send` finds space even when they all end
  // before the first receive. A lost signal would leave the loop below waiting forever.
  auto done = std::make_shared<Done>(executor, futures.size());
  for (auto& future : futures) {
    asio::co_spawn(executor, run_one_future(std::move(future)),
                   [done](std::exception_ptr) { done->try_send(asio::error_code{}, std::size_t{1}); });
  }
  for (std::size_t ended = 0; ended < futures.size(); ++ended) {
    co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// `make` is held by value because its captures must outlive the call: when it is itself a
// coroutine lambda, its body reads them from the lambda object after each suspension. If it
// throws, the slot is not written.
template <class Make>
asio::awaitable<void> fill_slot(std::shared_ptr<TurnSlots> slots, std::size_t index, Make make) {
  ToolCallResult result = co_await make();
  slots->results[index] = std::move(result);
}

}  // namespace dispatch_detail

// Routes calls to the handlers given at construction and keeps no state of its own between turns;
// what must last is in the lead run. Queued coroutines hold `this`, so the object must live until
// the dispatch has ended.
template <class Timer = asio::steady_timer>
class LeadToolDispatch final : public seams::LeadDispatch {
 public:
  LeadToolDispatch(std::shared_ptr<seams::LeadDispatchCalls> calls, std::shared_ptr<seams::LeadReplies> replies,
                   std::vector<std::shared_ptr<LeadToolProvider>> providers)
      : calls_(std::move(calls)), replies_(std::move(replies)), providers_(std::move(providers)) {}

  asio::awaitable<seams::LeadDispatchOutcome> dispatch_lead_tool_call(std::shared_ptr<LeadRun> lead,
                                                                      std::vector<lpt::LeadToolCall> calls,
                                                                      std::optional<seams::EarlyLeadCall> early) override {
    auto slots = std::make_shared<dispatch_detail::TurnSlots>();
    slots->results.resize(calls.size());
    std::vector<asio::awaitable<void>> futures;
    std::vector<std::size_t> page_jobs;
    std::vector<bool> part_calls(calls.size(), false);
    // Index of the finish to run. A later finish overwrites an earlier one, whose slot then stays
    // empty and is answered "Not run".
    std::optional<std::size_t> finish;

    for (std::size_t i = 0; i < calls.size(); ++i) {
      lpt::LeadToolCall& call = calls[i];
      // A call already carried out ahead of the full response is known by its id. If name and
      // arguments are unchanged its result is reused and the call is not run again; if they
      // changed, it becomes an error.
      if (early && early->call.call_id == call.call_id) {
        const bool same = early->call.name == call.name && early->call.arguments == call.arguments;
        // An early finish that succeeded is still run through the normal path below, where its
        // published reply is recognised as equal and not created twice. One that failed keeps its
        // error and is not run again.
        if (same && call.name == "finish" && !early->result.is_error) {
          finish = i;
        } else {
          slots->results[i] = same ? early->result : tool_error_result(kEarlyCallChangedText);
        }
        continue;
      }
      if (call.name == "finish") {
        finish = i;
      } else if (call.name == "ask") {
        // The lambdas copy `lead` and `call`, since queued work does not start until the loop over
        // all calls is done.
        futures.push_back(fill_with(slots, i, [this, lead, call] { return ask(lead, call); }));
      } else if (call.name == "create" || call.name == "revise") {
        const bool create = call.name == "create";
        futures.push_back(fill_with(slots, i, [this, lead, call, create] {
          return create ? calls_->create_lead_object(lead, call) : calls_->revise_lead_object(lead, call);
        }));
      } else if (call.name == "web_fetch" || call.name == "web_search") {
        const bool search = call.name == "web_search";
        // The suffix is added before the check, so the check sees the query that will be sent. It
        // is written into `calls`, from which the batch later takes its copies.
        if (search) apply_search_freshness(call.arguments);
        if (auto refused = calls_->check_step_request(search ? "web_search" : "read", call)) {
          slots->results[i] = tool_error_result(*refused);
        } else if (!count_lead_read_or_search(lead->state, search)) {
          slots->results[i] = tool_error_result(search ? kSearchedEnoughText : kReadEnoughText);
        } else {
          page_jobs.push_back(i);
        }
      } else if (call.name == "start_part") {
        if (auto refused = calls_->check_part_request(call)) {
          slots->results[i] = tool_error_result(*refused);
        } else {
          // Marks only parts that were queued; a part refused by the check does not count as
          // progress.
          part_calls[i] = true;
          futures.push_back(fill_with(slots, i, [this, lead, call] { return calls_->start_part_tool(lead, call); }));
        }
      } else if (call.name == "ask_folder") {
        // This and the next two are awaited inside the loop, so they end before any queued call
        // starts. A read_canvas beside a create queued in the same turn therefore shows the canvas
        // without the new object.
        slots->results[i] = co_await ask_folder(lead, call);
      } else if (call.name == "load_skill") {
        slots->results[i] = co_await load_skill(lead, call);
      } else if (call.name == "read_canvas") {
        slots->results[i] = co_await read_canvas(lead, call);
      } else if (auto provider = provider_for_tool(providers_, call.name, *lead->handle)) {
        futures.push_back(fill_with(slots, i, [lead, call, provider]() -> asio::awaitable<ToolCallResult> {
          ToolCallResult result = co_await provider->call(call, lead->handle);
          // Marked once the call has returned, whether its result is an error or not.
          if (tool_marks_private_read(call.name)) mark_private_read(*lead->handle);
          co_return result;
        }));
      } else {
        slots->results[i] = tool_error_result(call.name + " is not a tool");
      }
    }
    // All page jobs form one coroutine, which runs beside the other queued calls.
    if (!page_jobs.empty()) futures.push_back(run_page_batch(lead, calls, page_jobs, slots));
    co_await dispatch_detail::await_side_by_side(std::move(futures));

    seams::LeadDispatchOutcome outcome;
    // An end code from the page batch closes the turn: no results are handed back and a finish in
    // the same turn is not run.
    if (slots->end_code != kTurnGoesOn) {
      outcome.end_code = slots->end_code;
      co_return outcome;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Comparing an index with an empty optional is false, so without a finish no call is skipped
      // here.
      if (i == finish || !slots->results[i]) continue;
      const std::string_view name = calls[i].name;
      // A queued part counts as progress even when it failed. Loading a skill or reading the
      // canvas does not count, so a turn with just a read_canvas and a failed search made none.
      if (part_calls[i] || (!slots->results[i]->is_error && name != "load_skill" && name != "read_canvas")) {
        outcome.progress = true;
      }
    }
    if (finish) {
      // Looks only at calls placed before the finish. An empty slot counts as a failure, because
      // its call never gave a result.
      const bool earlier_failed = [&] {
        for (std::size_t i = 0; i < *finish; ++i) {
          // An earlier finish of the turn gave way to the last one; it did not fail.
          if (calls[i].name == "finish" && !slots->results[i]) continue;
          if (!slots->results[i] || slots->results[i]->is_error) return true;
        }
        return false;
      }();
      ToolCallResult done = earlier_failed ? tool_error_result(kFinishAfterFailureText)
                                           : co_await finish_run(lead, calls[*finish]);
      // A refused finish is an ordinary error result, so the run goes on and the model can try
      // again.
      outcome.finished = !done.is_error;
      outcome.progress = outcome.progress || outcome.finished;
      slots->results[*finish] = std::move(done);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const ToolCallResult result = slots->results[i].value_or(tool_error_result(kNotRunText));
      outcome.results.push_back(lpt::LeadToolResult{calls[i].call_id, result.text, result.is_error});
    }
    co_return outcome;
  }

 private:
  template <class Make>
  static asio::awaitable<void> fill_with(std::shared_ptr<dispatch_detail::TurnSlots> slots, std::size_t index,
                                         Make make) {
    return dispatch_detail::fill_slot(std::move(slots), index, std::move(make));
  }

  // The parameters are taken by value because the coroutine starts later than the call that makes
  // it. `jobs` maps batch positions back to slots: with jobs 1 and 4, the second answer goes to
  // slot 4.
  asio::awaitable<void> run_page_batch(std::shared_ptr<LeadRun> lead, std::vector<lpt::LeadToolCall> calls,
                                       std::vector<std::size_t> jobs,
                                       std::shared_ptr<dispatch_detail::TurnSlots> slots) {
    std::vector<lpt::LeadToolCall> batch;
    for (const std::size_t i : jobs) batch.push_back(calls[i]);
    seams::LeadPageBatchAnswer answer = co_await calls_->run_page_jobs(lead, std::move(batch));
    if (const auto* end = std::get_if<std::uint8_t>(&answer)) {
      slots->end_code = *end;
      co_return;
    }
    auto& results = std::get<std::vector<ToolCallResult>>(answer);
    // A batch that answered fewer jobs than it took leaves the rest "Not run".
    for (std::size_t k = 0; k < jobs.size() && k < results.size(); ++k) slots->results[jobs[k]] = results[k];
  }

  asio::awaitable<ToolCallResult> ask(std::shared_ptr<LeadRun> lead, lpt::LeadToolCall call) {
    std::variant<RunQuestion, std::string> question = lead_ask_question(call.arguments);
    if (auto* refused = std::get_if<std::string>(&question)) co_return tool_error_result(*refused);
    const PersonAnswer answer =
        co_await ask_person_and_wait<Timer>(lead->handle, *lead->store, std::get<RunQuestion>(std::move(question)));
    co_return answer_result(answer, [&] { return tool_text_result(std::string(kPersonAnsweredPrefix) + answer.text); });
  }

  // Shared by both kinds of question: turns the two outcomes without an answer into errors and
  // calls `on_answer` only when there is a text to work with.
  template <class OnAnswer>
  static ToolCallResult answer_result(const PersonAnswer& answer, OnAnswer on_answer) {
    if (answer.kind == PersonAnswerKind::Unanswered) return tool_error_result(kNoAnswerText);
    if (answer.kind == PersonAnswerKind::NotAsked) return tool_error_result(kQuestionNotRecordedText);
    return on_answer();
  }

  static bool folder_screened_in(WorkRunHandle& run, const std::string& folder) {
    // Without a screening object no folder passes, so the lack of one refuses rather than allows.
    return run.folder_screening && !run.folder_screening->screen_work_folder_grants({folder}).granted.empty();
  }

  asio::awaitable<ToolCallResult> ask_folder(std::shared_ptr<LeadRun> lead, const lpt::LeadToolCall& call) {
    WorkRunHandle& run = *lead->handle;
    const std::optional<std::string> folder = text_argument(call.arguments, "folder");
    // No folder named means that the person picks one, and the path checks below do not apply.
    if (!folder || folder->empty()) {
      const bool chosen = co_await calls_->ask_folder_for_computer_work(lead);
      co_return chosen ? tool_text_result(kFolderChosenText) : tool_error_result(kNoFolderChosenText);
    }
    const std::optional<std::string> home = home_from_environment();
    if (!home) co_return tool_error_result(kNoHomeFolderText);
    const std::optional<std::string> resolved = calls_->resolve_folder_text(*folder, *home);
    if (!resolved) {
      co_return tool_error_result(*folder + " is not a folder name or path: name it as ~/Documents or its full path");
    }
    // A folder inside an existing grant needs no new question; it only becomes the run's chosen
    // folder.
    if (folder_inside_grants(run, *resolved)) {
      choose_run_folder(run, *resolved);
      co_return tool_text_result(*folder + " is already open to this run");
    }
    std::error_code missing;
    // A directory that exists but fails the screening is refused before the person is asked. A
    // path that is not a directory goes on to the question, since the person may point to another
    // one. The error code overload makes a failed lookup count as false instead of throwing.
    if (!folder_screened_in(run, *resolved) && std::filesystem::is_directory(*resolved, missing)) {
      co_return tool_error_result(*folder +
                                  " is outside the folders Nomvel may use (the home folder itself or private folders): "
                                  "say so in one sentence");
    }
    const std::optional<std::string> why = text_argument(call.arguments, "why");
    const PersonAnswer answer = co_await ask_person_and_wait<Timer>(
        lead->handle, *lead->store,
        RunQuestion{folder_allow_question(*folder, why),
                    {std::string(kChooseFolderChoice), std::string(kFolderDeclineChoice)},
                    cw::runtime::WorkAskPurposeV1::Folder, *resolved});
    co_return answer_result(answer, [&] {
      if (answer.text == kFolderDeclineChoice) {
        return tool_text_result("The person chose not to share " + *folder +
                                ": go on without it and say in one sentence what it would add");
      }
      // An answer is one of the fixed choices or a path of its own. Either accepting choice means
      // the folder that was asked about; any other text, such as /home/me/Papers, is taken as the
      // folder to use.
      const bool asked = answer.text == kChooseFolderChoice || answer.text == kFolderAllowChoice;
      const std::string& named = asked ? *folder : answer.text;
      const std::string& path = asked ? *resolved : answer.text;
      // Screened here for every accepted answer, as the path may be one the person gave or one
      // that did not exist before the question.
      if (!folder_screened_in(run, path)) {
        return tool_error_result(named + " is outside the folders Nomvel may use: say so in one sentence");
      }
      choose_run_folder(run, path);
      return tool_text_result("The person chose " + named +
                              ": this run can read it now and propose files in it; start the computer part that "
                              "needs it");
    });
  }

  asio::awaitable<ToolCallResult> load_skill(std::shared_ptr<LeadRun> lead, const lpt::LeadToolCall& call) {
    // The trimmed view points into a temporary, which lives until the end of this statement, so it
    // is copied into a string here. A missing name becomes an empty one and ends in the error that
    // lists the skills.
    std::string name(core::utf8::trim_white_space(text_argument(call.arguments, "name").value_or("")));
    if (std::optional<std::string> text = co_await replies_->load_skill_for_run(lead, name)) {
      co_return tool_text_result(*text);
    }
    std::string names;
    for (const seams::LeadSkill& skill : lead->skills) names += (names.empty() ? "" : ", ") + skill.name;
    co_return tool_error_result("No skill named " + name + "; the skills are " + names);
  }

  asio::awaitable<ToolCallResult> read_canvas(std::shared_ptr<LeadRun> lead, const lpt::LeadToolCall& call) {
    // Left empty when `ids` is absent or not a list, which asks for the listing of the canvas
    // instead of single objects.
    std::optional<std::vector<std::string>> ids;
    if (const auto it = call.arguments.find("ids"); it != call.arguments.end() && it->is_array()) {
      ids = text_list_argument(&*it);
    }
    const bool listing = !ids;
    const std::optional<std::string> canvas = co_await calls_->read_canvas_for_lead(lead, std::move(ids));
    if (!canvas) co_return tool_error_result(kCanvasUnreadText);
    // Only an empty listing means that there are no objects; an empty text for requested ids is
    // handed back as it is.
    if (listing && canvas->empty()) co_return tool_text_result(kCanvasEmptyText);
    co_return tool_text_result(*canvas);
  }

  // Builds a create call under the finish's own call id, so objects made by a finish go through
  // the same path as those the model creates itself.
  asio::awaitable<ToolCallResult> create_for_finish(std::shared_ptr<LeadRun> lead, const lpt::LeadToolCall& finish,
                                                    nlohmann::json object) {
    co_return co_await calls_->create_lead_object(lead, lpt::LeadToolCall{finish.call_id, "create", std::move(object)});
  }

  // The steps are ordered so that refusals come early and a repeated finish is harmless:
  // arguments, published reply, title, creating reply and records, the reply rule, then the stored
  // step. Whatever an earlier attempt published is found in the lead state and not made again.
  asio::awaitable<ToolCallResult> finish_run(std::shared_ptr<LeadRun> lead, const lpt::LeadToolCall& call) {
    const nlohmann::json& args = call.arguments;
    if (auto refused = calls_->check_finish_arguments(*lead, call)) {
      co_return calls_->note_lead_call_fault(*lead, kFinishRecordsFaultKey, refused->code, refused->text);
    }
    const bool has_reply = args.is_object() && args.contains("reply");
    const bool has_records = args.is_object() && args.contains("records");
    const bool reply_published = lead->state.with([](LeadStateData& s) { return s.reply_object.has_value(); });
    // A repeated finish may carry the reply again if it is the same as the published one; a
    // different one is refused rather than silently dropped.
    if (has_reply && reply_published &&
        !lead->state.with([&](LeadStateData& s) { return finish_reply_matches(s, args); })) {
      co_return tool_error_result(kOtherReplyPublishedText);
    }
    const nlohmann::json* title_argument = args.is_object() && args.contains("title") ? &args["title"] : nullptr;
    std::optional<TitleVerdict> title;
    // With something to publish, the title is judged first, so a refused title leaves nothing on
    // the canvas.
    if (has_reply || has_records) {
      title = check_first_request_title(*lead, title_argument);
      if (const auto* refused = std::get_if<TitleRefused>(&*title)) co_return tool_error_result(refused->text);
    }
    if (!reply_published) {
      if (std::optional<nlohmann::json> reply = reply_from_finish_args(args)) {
        ToolCallResult created = co_await create_for_finish(lead, call, std::move(*reply));
        // Returned under the finish's call, so the model sees why the reply was not made; records
        // and the final step are not reached.
        if (created.is_error) co_return created;
      }
    }
    if (has_records) {
      const auto layout_it = args.find("layout");
      // A layout that is missing or not a text means picks; any other text than the two known ones
      // is refused.
      const std::string layout =
          layout_it != args.end() && layout_it->is_string() ? layout_it->template get<std::string>() : "picks";
      if (layout != "picks" && layout != "sheet") co_return tool_error_result(kLayoutText);
      const std::vector<std::string> records = record_texts(args["records"]);
      const std::optional<std::vector<std::string>> published = lead->state.with(
          [](LeadStateData& s) -> std::optional<std::vector<std::string>> {
            if (s.final_records.empty()) return std::nullopt;
            return s.final_records;
          });
      if (published) {
        // Equal records from an earlier attempt are accepted and skipped, so a retry does not
        // create a second object.
        if (*published != records) co_return tool_error_result(kRecordsPublishedText);
      } else {
        nlohmann::json object = {{"kind", layout},
                                 {"title", text_argument(args, "records_title").value_or("Results")},
                                 {"data", {{"records", args["records"]}}}};
        ToolCallResult created = co_await create_for_finish(lead, call, std::move(object));
        if (created.is_error) co_return created;
        // Remembered only after the create succeeded, so a failed one can be tried again with
        // other records.
        lead->state.with([&](LeadStateData& s) { s.final_records = records; });
      }
    }
    // Read afresh instead of reusing `reply_published`, which was taken before the create above.
    const bool replied = lead->state.with([](LeadStateData& s) { return s.reply_object.has_value(); });
    if (!replied) {
      const std::uint32_t refused_before =
          lead->state.with([](LeadStateData& s) { return s.refused_finishes_without_reply++; });
      if (refused_before < kReplylessFinishesRefused) co_return tool_error_result(kReplyFirstText);
    }
    const std::optional<std::string> say = finish_say(args);
    std::vector<std::string> followups = finish_followups(args);
    // A finish with nothing to publish is judged only now, after the reply rule, so the one title
    // refusal is not spent on a finish that is sent back anyway. `title` being set keeps the check
    // to once per finish.
    if (!title) {
      title = check_first_request_title(*lead, title_argument);
      if (const auto* refused = std::get_if<TitleRefused>(&*title)) co_return tool_error_result(refused->text);
    }
    std::optional<std::string> name;
    if (const auto* named = std::get_if<TitleNamesWork>(&*title)) name = named->title;

    WorkRunHandle& run = *lead->handle;
    // The status changes before the step is written, when no refusal can follow any more; only a
    // failed store can still turn the finish into an error.
    lead->store->set_run_status(kRunStatusConcluding);
    WorkRunStep step = begin_run_step(run, cw::runtime::step_kind::Finish{std::move(followups), std::move(name)},
                                      cw::runtime::WorkStepStatus::Succeeded, std::nullopt, work_file_time_now(run));
    step.note = say;
    auto stored = co_await store_step_begin<Timer>(std::move(step), {}, lead->handle);
    co_return stored ? tool_text_result(kFinishedText) : tool_error_result(kFinishNotRecordedText);
  }

  std::shared_ptr<seams::LeadDispatchCalls> calls_;
  std::shared_ptr<seams::LeadReplies> replies_;
  // The order matters: when two providers list the same tool name, the earlier one gets the call.
  // Names handled directly in the dispatch never reach them.
  std::vector<std::shared_ptr<LeadToolProvider>> providers_;
};

}  // namespace nomvel::app::work_lead
