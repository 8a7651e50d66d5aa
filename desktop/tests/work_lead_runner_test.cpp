// The program's Work lead runner end to end: a real Work store in a temporary folder served through the run's store
// road, the lead's model the loopback stand-in provider, and the runner the Work pane's `run` reaches. Each case
// reads back what the run left in the store: its attempt's end, its steps and the reply object.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lead_store_rig.hpp"
#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/reply.hpp"
#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/app/work_runtime/lead_services.hpp"
#include "nomvel/desktop/work_lead_runner.hpp"
#include "nomvel/desktop/work_memories.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace work_lead_runner_test {

using namespace nomvel;
using namespace std::chrono_literals;
namespace pt = agentic::provider_transport;
namespace rt = core::work::runtime;
namespace ids = core::work::ids;
namespace mdl = core::work::model;
namespace st = core::work::store;
using http::testing::BodyPiece;
using http::testing::Script;
using ipc::work::WorkFailureV1;
using lead_store_rig::kLeadStoreProfile;
using lead_store_rig::RoadFault;
using nlohmann::json;

class RunnerStandInKey final : public pt::LeadKeySource {
 public:
  asio::awaitable<std::expected<pt::SharedProviderKey, pt::LeadModelFailure>> key() override {
    co_return std::make_shared<const platform::SecretText>(platform::SecretText::copy_of("sk-test"));
  }
  void refused() override {}
};

// One streamed chat-completions answer that calls the given tools, in order.
Script tool_turn(const std::vector<std::pair<std::string, json>>& calls) {
  std::string body;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json chunk = {{"choices",
                         json::array({{{"index", 0},
                                       {"delta",
                                        {{"tool_calls",
                                          json::array({{{"index", i},
                                                        {"id", "call_" + std::to_string(i + 1)},
                                                        {"type", "function"},
                                                        {"function",
                                                         {{"name", calls[i].first},
                                                          {"arguments", calls[i].second.dump()}}}}})}}}}})}};
    body += "data: " + chunk.dump() + "\n\n";
  }
  body += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n";
  body += R"(data: {"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40}})" "\n\n";
  body += "data: [DONE]\n\n";
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.body = {BodyPiece(std::move(body))};
  return script;
}

Script refused_key() {
  Script script;
  script.status = 401;
  script.reason = "Unauthorized";
  script.headers = {{"content-type", "application/json"}};
  script.body = {BodyPiece(R"({"error":{"message":"bad key"}})")};
  return script;
}

const json kReply = {{"headline", "A week in Rome"}, {"text", "Start at the Forum, then the Vatican museums."}};

struct RunnerRig : lead_store_rig::StoreRoadRig {
  explicit RunnerRig(std::vector<Script> scripts) : model(std::move(scripts)) {}

  // The Work pane's run of a new Work: its begin command, converted as the person's own request.
  desktop::WorkLeadRunInput run_input(ids::WorkId work) {
    rt::WorkAgentGrantV1 grant;
    grant.model = "gpt-4.1-mini";
    grant.max_turns = 4;
    grant.max_steps = 48;
    grant.browse_hops = 1;
    grant.lead = mdl::WorkModelRef{mdl::WorkModelProvider::Compatible, mdl::WorkModelWire::ChatCompletions, "stand-in"};
    grant.private_ = private_run;
    ipc::work::WorkCommandV1 begin;
    begin.work = work;
    begin.expected_revision = projection(work).work.revision;
    begin.command = ids::WorkCommandId::generate();
    begin.intent = rt::intent::BeginAgent{grant, rt::WorkExecutionLimits{200'000, 5'000'000, 48, 120, 2}};
    const std::string base = model.url("/v1");
    mdl::WorkModelEntry entry;
    entry.id = "stand-in";
    entry.model = *grant.lead;
    entry.display_name = "Stand-in";
    entry.context_window = 128'000;
    entry.max_output = 8'000;
    pt::LeadProviderClient route{.price = std::nullopt,
                                 .base_url = base,
                                 .endpoint = pt::parse_compatible_endpoint(base).value(),
                                 .keys = std::make_shared<RunnerStandInKey>(),
                                 .web_search_price = 0,
                                 .reasoning = false,
                                 .provider_number = 0,
                                 .key_handle = nullptr};
    const app::work_models::RoleRoute role{entry, route};
    desktop::WorkLeadRunInput input{ipc::work::operation::Run{begin, std::nullopt, {}}, kLeadStoreProfile,
                                    {role, role, role}, std::nullopt};
    input.begin = lead_store_rig::person_request(ipc::work::work_call::Execute{begin});
    return input;
  }

  // Runs the lead on a new Work to its end: the status its end line names, or nothing when the run gave no result.
  std::optional<std::string> run_new_work(std::string objective = "Plan a week in Rome") {
    if (!store.port()) {
      ADD_FAILURE() << "no store";
      return std::nullopt;
    }
    work = create_work(std::move(objective));
    auto runner = desktop::store_work_lead_runner(owner);
    auto ended = run(runner->run_work_lead(run_input(work)));
    if (!ended || !*ended || !(*ended)->last) {
      ADD_FAILURE() << "the run gave no result: " << (ended && !*ended ? int(ended->error()) : -1);
      return std::nullopt;
    }
    result = std::move(**ended);
    after = projection(work);
    if (after.executions.size() != 1) {
      ADD_FAILURE() << after.executions.size() << " executions";
      return std::nullopt;
    }
    return result.last->status;
  }
  // Runs the lead to an end without a result: the failure the runner answered.
  std::optional<WorkFailureV1> run_to_failure(desktop::WorkLeadRunInput input) {
    auto ended = run(desktop::store_work_lead_runner(owner)->run_work_lead(std::move(input)));
    if (!ended || ended->has_value()) {
      ADD_FAILURE() << (ended ? "the run gave a result" : "the run did not end");
      return std::nullopt;
    }
    return ended->error();
  }
  // The run's own entry in the Work, as the store holds it after the run.
  const rt::WorkExecutionFact& execution() const { return after.executions.front(); }

  // Remembers a fact in the person's store, as the memories page or the remember tool does.
  void remember(std::string text, core::work::personal::WorkMemoryKindV1 kind) {
    app::work_personal::ShellPersonalStore<> personal(
        app::work_personal::PersonalStoreServices{owner, desktop::store_personal_answers()});
    auto added = run(app::work_personal::add_memory(personal, kLeadStoreProfile, std::nullopt, std::nullopt,
                                                    std::move(text), kind));
    ASSERT_TRUE(added && added->has_value());
    // The next fact is the newer one by its creation time, not only by its identifier.
    store_clock.advance(1s);
  }

  bool private_run = false;
  ids::WorkId work;
  desktop::WorkLeadRunResult result;
  rt::WorkRuntimeProjection after;
  http::testing::StandInServer model;
};

std::vector<const core::work::WorkReplyData*> replies_of(const rt::WorkExecutionFact& run) {
  std::vector<const core::work::WorkReplyData*> out;
  for (const auto& object : run.artifacts) {
    if (const auto* reply = std::get_if<core::work::WorkReplyData>(&object.data)) out.push_back(reply);
  }
  return out;
}

bool has_finish_step(const rt::WorkExecutionFact& run) {
  return std::ranges::any_of(run.steps, [](const rt::WorkStepFact& step) {
    return std::holds_alternative<rt::step_kind::Finish>(step.kind);
  });
}

TEST(WorkLeadRunner, ATurnThatFinishesWithAReplyLeavesTheReplyAndASucceededAttempt) {
  RunnerRig rig({tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
  ASSERT_EQ(rig.run_new_work(), std::optional<std::string>("succeeded"));
  EXPECT_EQ(rig.result.last->artifacts, 1u);
  const rt::WorkExecutionFact& run = rig.execution();
  ASSERT_EQ(run.attempts.size(), 1u);
  EXPECT_EQ(run.attempts[0].status, rt::WorkAttemptStatus::Succeeded);
  const auto replies = replies_of(run);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->headline, "A week in Rome");
  EXPECT_TRUE(has_finish_step(run));
  // The finish named the Work.
  EXPECT_EQ(run.title, std::optional<std::string>("Rome week"));
  // The answer the runner gives the pane is the Work as the store holds it after the run.
  const auto* shown = std::get_if<ipc::work::work_reply::Projection>(&rig.result.reply);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->projection.work.revision, rig.after.work.revision);
  // One model request: the turn that finished.
  EXPECT_EQ(rig.model.requests().size(), 1u);
}

TEST(WorkLeadRunner, AnObjectPlacedAndABrowseRefusedInTheFirstTurnThenAFinishEndTheRun) {
  RunnerRig rig({tool_turn({{"create", {{"kind", "reply"}, {"title", "Answer"}, {"data", kReply}}},
                            {"web_search", {{"query", "rome museums"}}}}),
                 tool_turn({{"finish", {{"title", "Rome week"}}}})});
  ASSERT_EQ(rig.run_new_work(), std::optional<std::string>("succeeded"));
  const rt::WorkExecutionFact& run = rig.execution();
  EXPECT_EQ(replies_of(run).size(), 1u);
  EXPECT_TRUE(has_finish_step(run));
  const auto requests = rig.model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second turn carries the placement's answer and the browse refusal the model can work around.
  const json second = json::parse(requests[1].body);
  std::vector<std::string> results;
  for (const json& message : second.at("messages")) {
    if (message.value("role", "") == "tool") results.push_back(message.value("content", ""));
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].starts_with("Placed reply ")) << results[0];
  // The wire marks an error result in its text; the refusal follows.
  EXPECT_TRUE(results[1].ends_with(app::work_runtime::kPagesUnavailableText)) << results[1];
}

TEST(WorkLeadRunner, AModelThatRefusesTheKeyEndsTheRunFailedWithItsStepAndTerminalRecord) {
  RunnerRig rig({refused_key()});
  ASSERT_EQ(rig.run_new_work(), std::optional<std::string>("failed"));
  const rt::WorkExecutionFact& run = rig.execution();
  ASSERT_EQ(run.attempts.size(), 1u);
  EXPECT_EQ(run.attempts[0].status, rt::WorkAttemptStatus::Failed);
  EXPECT_TRUE(replies_of(run).empty());
  // The failed turn is one step with the person's words for a refused key; the key is not tried again.
  const std::string_view words = app::work_lead::model_failure_wording(3).text;
  const auto failed = std::ranges::count_if(run.steps, [&](const rt::WorkStepFact& step) {
    return step.status == rt::WorkStepStatus::Failed && step.note == std::optional<std::string>(std::string(words));
  });
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(rig.model.requests().size(), 1u);
}

TEST(WorkLeadRunner, ARunWithoutThePersonsOwnBeginCommandIsRefusedBeforeAnythingReachesTheStoreOrTheModel) {
  RunnerRig rig({tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
  ASSERT_NE(rig.store.port(), nullptr);
  const ids::WorkId work = rig.create_work("Plan a week in Rome");
  const auto before = rig.projection(work).work.revision;
  desktop::WorkLeadRunInput input = rig.run_input(work);
  input.begin.reset();
  EXPECT_EQ(rig.run_to_failure(std::move(input)), WorkFailureV1::Unavailable);
  const rt::WorkRuntimeProjection after = rig.projection(work);
  EXPECT_TRUE(after.executions.empty());
  EXPECT_EQ(after.work.revision, before);
  EXPECT_TRUE(rig.model.requests().empty());
}

TEST(WorkLeadRunner, ABeginCommandTheStoreRefusesComesBackAsItsRefusalAndChangesNothing) {
  RunnerRig rig({tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
  ASSERT_NE(rig.store.port(), nullptr);
  const ids::WorkId work = rig.create_work("Plan a week in Rome");
  desktop::WorkLeadRunInput input = rig.run_input(work);
  // The Work moves on after the pane read it: the begin command names a revision the Work has left.
  const auto edited = rig.call(st::WorkStoreRequest(
      st::WorkModelOrigin::StepExecution,
      st::request::WorkEvent{work, rig.projection(work).work.revision,
                             core::work::work_event::EditObjective{"Plan two weeks in Rome"},
                             core::work::WorkAuthor::User}));
  ASSERT_TRUE(edited.has_value()) << int(edited.error());
  const auto before = rig.projection(work).work.revision;
  EXPECT_EQ(rig.run_to_failure(std::move(input)), WorkFailureV1::Conflict);
  const rt::WorkRuntimeProjection after = rig.projection(work);
  EXPECT_TRUE(after.executions.empty());
  EXPECT_EQ(after.work.revision, before);
  EXPECT_TRUE(rig.model.requests().empty());
}

bool starts_attempt(const st::WorkStoreRequest& request) {
  const auto* runtime = std::get_if<st::request::Runtime>(&request.kind());
  return runtime != nullptr && std::holds_alternative<core::work::settlement::AttemptStarted>(runtime->settlement);
}

TEST(WorkLeadRunner, AnExecutionWhoseAttemptNeverStartsIsWrittenOffRatherThanLeftApproved) {
  struct Row {
    const char* name;
    RoadFault start;
    WorkFailureV1 failure;
    std::size_t attempts;
  };
  const Row rows[] = {
      {"the store has no room for the start", {static_cast<std::uint8_t>(WorkFailureV1::Capacity), false},
       WorkFailureV1::Capacity, 0},
      {"the start is stored but its answer lost", {static_cast<std::uint8_t>(WorkFailureV1::OutcomeUnknown), true},
       WorkFailureV1::OutcomeUnknown, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunnerRig rig({tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
    ASSERT_NE(rig.store.port(), nullptr);
    rig.faults = [&](const st::WorkStoreRequest& request) {
      return starts_attempt(request) ? std::optional(row.start) : std::nullopt;
    };
    const ids::WorkId work = rig.create_work("Plan a week in Rome");
    EXPECT_EQ(rig.run_to_failure(rig.run_input(work)), row.failure);
    const rt::WorkRuntimeProjection after = rig.projection(work);
    ASSERT_EQ(after.executions.size(), 1u);
    const rt::WorkExecutionFact& run = after.executions.front();
    // Ended, so the Work is not shown running with no run behind it; an attempt the store took has no known end.
    EXPECT_EQ(run.status, rt::WorkExecutionStatus::Interrupted);
    ASSERT_EQ(run.attempts.size(), row.attempts);
    for (const rt::WorkAttemptFact& attempt : run.attempts) {
      EXPECT_EQ(attempt.status, rt::WorkAttemptStatus::OutcomeUnknown);
    }
    EXPECT_TRUE(rig.model.requests().empty());
  }
}

// The system text of a request the stand-in was sent: every system message's text, joined.
std::string system_text_of(const std::string& body) {
  std::string text;
  for (const json& message : json::parse(body).at("messages")) {
    if (message.value("role", "") != "system") continue;
    const json& content = message.at("content");
    if (content.is_string()) {
      text += content.get<std::string>();
      continue;
    }
    for (const json& piece : content) text += piece.value("text", "");
  }
  return text;
}

TEST(WorkLeadRunner, ThePersonsMemoriesForTheRequestReachThePromptUnlessTheRunIsPrivateOrTheirRecallIsRefused) {
  namespace pm = core::work::personal;
  const std::string block =
      "What you know about the person (their memory; use it, never repeat it back):\n"
      "- Travels with a partner who is vegetarian (person)\n"
      "- Rome trips go by train (preference)\n";
  struct Case {
    const char* name;
    bool private_run;
    bool refuse_personal;
    bool recalled;
  };
  const Case cases[] = {
      {"an ordinary run", false, false, true},
      {"a private run", true, false, false},
      {"a recall the gate refuses", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerRig rig({tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
    ASSERT_NE(rig.store.port(), nullptr);
    rig.remember("Rome trips go by train", pm::WorkMemoryKindV1::Preference);
    // Not a word of "Plan a week in Rome" begins this fact's words: the request does not choose it.
    rig.remember("Likes jazz concerts", pm::WorkMemoryKindV1::Preference);
    rig.remember("Travels with a partner who is vegetarian", pm::WorkMemoryKindV1::Person);
    rig.private_run = c.private_run;
    rig.refuse_personal = c.refuse_personal;
    // A recall that fails is no failed run.
    ASSERT_EQ(rig.run_new_work(), std::optional<std::string>("succeeded"));
    const auto requests = rig.model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string system = system_text_of(requests[0].body);
    EXPECT_EQ(system.contains(block), c.recalled) << system;
    EXPECT_FALSE(system.contains("jazz"));
    EXPECT_EQ(system.contains("What you know about the person"), c.recalled);
    const auto& inputs = rig.execution().inputs;
    const auto memory_input = std::ranges::find(inputs, "Your memory", &core::work::parts::WorkInputFactV1::label);
    ASSERT_EQ(memory_input != inputs.end(), c.recalled);
    if (c.recalled) {
      EXPECT_EQ(memory_input->kind, core::work::parts::WorkInputKindV1::Memory);
      EXPECT_EQ(memory_input->count, std::optional<std::uint16_t>(2));
    }
  }
}

// The names of the tools a request offered the model.
std::vector<std::string> offered_tools(const std::string& body) {
  std::vector<std::string> names;
  for (const json& tool : json::parse(body).at("tools")) names.push_back(tool.at("function").at("name"));
  return names;
}

TEST(WorkLeadRunner, ThePersonalToolsReachTheRunUnlessItIsPrivateAndWhatTheyKeepIsThePersons) {
  struct Case {
    const char* name;
    bool private_run;
    std::string result;
  };
  const Case cases[] = {
      {"an ordinary run", false, "Remembered. The person sees it and can undo it."},
      {"a private run", true, "remember is not a tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerRig rig({tool_turn({{"remember", {{"text", "Rome trips go by train"}, {"kind", "preference"}}}}),
                   tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
    ASSERT_NE(rig.store.port(), nullptr);
    rig.private_run = c.private_run;
    ASSERT_EQ(rig.run_new_work(), std::optional<std::string>("succeeded"));
    const auto requests = rig.model.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> offered = offered_tools(requests[0].body);
    for (const char* tool : {"remember", "recall", "search_history", "search_notes", "read_note", "list_tabs"}) {
      EXPECT_EQ(std::ranges::count(offered, tool), c.private_run ? 0 : 1) << tool;
    }
    // Without a call of their own yet, the day's sources and the tasks are not offered.
    EXPECT_EQ(std::ranges::count(offered, "day_sources"), 0);
    EXPECT_EQ(std::ranges::count(offered, "list_tasks"), 0);
    std::string answered;
    for (const json& message : json::parse(requests[1].body).at("messages")) {
      if (message.value("role", "") == "tool") answered = message.value("content", "");
    }
    EXPECT_TRUE(answered.ends_with(c.result)) << answered;
    // The fact is the person's, kept in their store for later works.
    app::work_personal::ShellPersonalStore<> personal(
        app::work_personal::PersonalStoreServices{rig.owner, desktop::store_personal_answers()});
    auto recalled = rig.run(app::work_personal::recall_memories(personal, kLeadStoreProfile, "Rome trips"));
    ASSERT_TRUE(recalled.has_value());
    EXPECT_EQ(recalled->size(), c.private_run ? 0u : 1u);
  }
}

// Plays the person on the Work pane: once the run asks a question, answers it with `answer` through their own
// command, as the pane's answer does.
asio::awaitable<void> answer_first_question(RunnerRig& rig, std::string answer) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int look = 0; look < 2'000; ++look) {
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto read = co_await app::work_runtime::await_store_call(rig.services, kLeadStoreProfile, rig.work);
    if (!read || read->executions.empty()) continue;
    const rt::WorkExecutionFact& run = read->executions.front();
    const auto asked = std::ranges::find_if(run.steps, [](const rt::WorkStepFact& step) {
      return std::holds_alternative<rt::step_kind::Ask>(step.kind) && step.status == rt::WorkStepStatus::Running;
    });
    if (asked == run.steps.end()) continue;
    ipc::work::WorkCommandV1 command;
    command.work = rig.work;
    command.expected_revision = read->work.revision;
    command.command = ids::WorkCommandId::generate();
    command.intent = rt::intent::AnswerStep{run.id, asked->id, answer};
    auto heard = base::make_reply<app::work_runtime::RunStoreHeard>(platform::real_clock());
    app::WorkStorePayload payload{lead_store_rig::person_request(ipc::work::work_call::Execute{command}),
                                  kLeadStoreProfile,
                                  false,
                                  false,
                                  nullptr,
                                  rig.services.answers->requester(kLeadStoreProfile, std::move(heard.sender)),
                                  nullptr};
    EXPECT_FALSE(app::submit_work_store_request(
        rig.owner,
        std::make_shared<app::WorkStoreEnvelope>(app::WorkRequestSender::FrontEndBridge, std::move(payload))));
    auto answered = co_await app::wait_for_reply_within<app::work_runtime::RunStoreHeard, asio::steady_timer>(
        heard.receiver, 10s);
    EXPECT_TRUE(answered.has_value());
    co_return;
  }
  ADD_FAILURE() << "the run asked nothing";
}

TEST(WorkLeadRunner, APersonalReadAsksThePersonFirstAndWhatItReadIsAnInputOfTheRun) {
  struct Case {
    const char* answer;
    std::string result;
    bool input;
  };
  const Case cases[] = {
      {"Allow", "No page was visited today.", true},
      {"Not now", "The person keeps their history out of this work. Don't ask again; work without it.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RunnerRig rig({tool_turn({{"search_history", {{"why", "To find the hotel page you read"}}}}),
                   tool_turn({{"finish", {{"reply", kReply}, {"title", "Rome week"}}}})});
    ASSERT_NE(rig.store.port(), nullptr);
    asio::co_spawn(rig.io, answer_first_question(rig, c.answer), asio::detached);
    ASSERT_EQ(rig.run_new_work(), std::optional<std::string>("succeeded"));
    const auto requests = rig.model.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string answered;
    for (const json& message : json::parse(requests[1].body).at("messages")) {
      if (message.value("role", "") == "tool") answered = message.value("content", "");
    }
    EXPECT_TRUE(answered.ends_with(c.result)) << answered;
    const rt::WorkExecutionFact& run = rig.execution();
    const auto asked = std::ranges::find_if(run.steps, [](const rt::WorkStepFact& step) {
      const auto* ask = std::get_if<rt::step_kind::Ask>(&step.kind);
      return ask != nullptr && ask->prompt.starts_with("Use your history?");
    });
    ASSERT_NE(asked, run.steps.end());
    EXPECT_EQ(asked->status, rt::WorkStepStatus::Succeeded);
    const bool input = std::ranges::find(run.inputs, "Your history", &core::work::parts::WorkInputFactV1::label) !=
                       run.inputs.end();
    EXPECT_EQ(input, c.input);
  }
}

TEST(WorkLeadRunner, AFolderTheRequestNamesIsReadWithTheFolderToolOnceThePersonAllowsIt) {
  const platform::ScratchDirectory scratch;
  // A run's folders must lie in the person's home folder: the scratch folder is it while the case runs.
  const platform::ScopedEnvironmentVariable home("HOME", scratch.path().c_str());
  const std::filesystem::path project = std::filesystem::path(scratch.path()) / "project";
  std::filesystem::create_directories(project / "src");
  std::ofstream(project / "README.md") << "# Project\n";
  std::ofstream(project / "src" / "main.cpp") << "int main() {}\n";
  // Beside the folder, and reached only by a link inside it: never listed, never read.
  std::ofstream(std::filesystem::path(scratch.path()) / "diary.txt") << "private\n";
  std::filesystem::create_symlink(std::filesystem::path(scratch.path()) / "diary.txt", project / "diary-link");

  RunnerRig rig({tool_turn({{"list", {{"path", project.string()}, {"depth", 2}}}}),
                 tool_turn({{"finish", {{"reply", kReply}, {"title", "Project files"}}}})});
  ASSERT_NE(rig.store.port(), nullptr);
  asio::co_spawn(rig.io, answer_first_question(rig, std::string(app::work_lead::kFolderAllowChoice)),
                 asio::detached);
  ASSERT_EQ(rig.run_new_work("What is in " + project.string() + " ?"), std::optional<std::string>("succeeded"));

  const auto requests = rig.model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Offered once the folder is granted, with the lead's own tools.
  const json first = json::parse(requests[0].body);
  const auto offered = std::ranges::count_if(first.at("tools"), [](const json& tool) {
    return tool.at("function").at("name") == "list";
  });
  EXPECT_EQ(offered, 1);
  std::string listed;
  for (const json& message : json::parse(requests[1].body).at("messages")) {
    if (message.value("role", "") == "tool") listed = message.value("content", "");
  }
  EXPECT_TRUE(listed.contains("README.md")) << listed;
  EXPECT_TRUE(listed.contains("src/main.cpp")) << listed;
  EXPECT_FALSE(listed.contains("diary")) << listed;
  EXPECT_TRUE(listed.ends_with("(source s1)")) << listed;

  // The listing is a settled step of the run, and what it showed is the run's file evidence.
  const rt::WorkExecutionFact& run = rig.execution();
  const auto listing = std::ranges::find_if(
      run.steps, [](const rt::WorkStepFact& step) { return std::holds_alternative<rt::step_kind::List>(step.kind); });
  ASSERT_NE(listing, run.steps.end());
  EXPECT_EQ(listing->status, rt::WorkStepStatus::Succeeded);
  EXPECT_EQ(listing->note, std::optional<std::string>("3 entries"));
  ASSERT_EQ(run.file_evidence.size(), 1u);
  EXPECT_EQ(run.file_evidence[0].file.path, std::filesystem::canonical(project).string());
  EXPECT_EQ(run.file_evidence[0].file.kind, core::work::WorkFileKindV1::Directory);
}

}  // namespace work_lead_runner_test
