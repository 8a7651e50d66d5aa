// A question's reply end to end: the host's running reply, the lead client on a compatible endpoint served by the
// loopback stand-in provider, the paced text reaching the panel as changes, the stop, and the transcript.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/app/ports/page_assist_port.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_reading.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/page_assist/readout/tab_steps.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/secret.hpp"

namespace page_assist_reply_road_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;
using http::testing::BodyPiece;
using http::testing::Script;
using nlohmann::json;

const std::string kProfile = "01J000000000000000000000P1";
const std::string kSpace = "01J000000000000000000000S1";
constexpr std::uint64_t kWindow = 4;

class RoadKey final : public pt::LeadKeySource {
 public:
  asio::awaitable<std::expected<pt::SharedProviderKey, pt::LeadModelFailure>> key() override {
    co_return std::make_shared<const platform::SecretText>(platform::SecretText::copy_of("sk-road"));
  }
  void refused() override {}
};

// A streamed chat-completions answer of these text pieces, `pause` apart; with `stall`, the stream stops after the
// pieces and never finishes.
Script text_stream(const std::vector<std::string>& pieces, std::chrono::milliseconds pause, bool stall = false) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.framing = http::testing::BodyFraming::Chunked;
  std::size_t bytes = 0;
  for (const std::string& piece : pieces) {
    const json chunk = {{"choices", json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}};
    std::string event = "data: " + chunk.dump() + "\n\n";
    bytes += event.size();
    script.body.emplace_back(std::move(event), script.body.empty() ? 0ms : pause);
  }
  if (stall) {
    script.stall_after = bytes;
    script.body.emplace_back(std::string(R"(data: {"choices":[]})" "\n\n"));
    return script;
  }
  script.body.emplace_back(std::string(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"));
  script.body.emplace_back(std::string(R"(data: {"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":40}})"
                                       "\n\n"));
  script.body.emplace_back(std::string("data: [DONE]\n\n"));
  return script;
}

// The page model: the stand-in provider as a compatible endpoint without prices, through the lead client.
class RoadModels final : public PageAssistModelPort {
 public:
  explicit RoadModels(std::string base) : base_(std::move(base)) {}
  asio::awaitable<bool> has_page_model(std::string) override { co_return true; }
  asio::awaitable<PageAssistModelFor> model_for_reply(std::string) override {
    pt::LeadProviderClient route{.price = std::nullopt,
                                 .base_url = base_,
                                 .endpoint = pt::parse_compatible_endpoint(base_).value(),
                                 .keys = std::make_shared<RoadKey>(),
                                 .web_search_price = 0,
                                 .reasoning = false,
                                 .provider_number = 0,
                                 .key_handle = nullptr,
                                 .record_outcome = nullptr};
    PageAssistReplyModel model;
    model.provider = core::work::model::WorkModelProvider::Compatible;
    model.wire = core::work::model::WorkModelWire::ChatCompletions;
    model.model = "stand-in";
    model.display_name = "Stand-in";
    model.output_limit = 4'000;
    model.stream = page_assist_lead_stream(std::move(route), [this](std::uint8_t outcome) { outcomes.push_back(outcome); });
    co_return model;
  }
  std::vector<std::uint8_t> outcomes;

 private:
  std::string base_;
};

// An entry of a tab's reading, numbered `number` (its node's ref too), its text quotable.
engine::ReadingEntry entry(engine::ReadClass read_class, std::uint16_t number, std::string text,
                           std::optional<std::string> link = std::nullopt) {
  return engine::ReadingEntry{std::move(text), std::nullopt, std::move(link), read_class, 0, number, true, 0, number};
}

// The stand-in engine, with what the tabs' pages answer their queries when `answers` is set.
class AnsweringEngine final : public engine::PageEngine {
 public:
  explicit AnsweringEngine(std::shared_ptr<engine::UiThreadEngine> inner) : inner_(std::move(inner)) {}
  bool post(engine::EngineTask task) override {
    return inner_->post([this, task = std::move(task)](engine::PageEngine&) mutable { task(*this); });
  }
  std::optional<engine::PageToken> page_reader_lookup(engine::EngineKey tab) override {
    return inner_->page_reader_lookup(tab);
  }
  void run_page_query(engine::EngineKey tab, engine::PageToken token, std::string query,
                      std::function<void(std::string_view)> answer) override {
    const std::string asked = query;
    inner_->run_page_query(tab, token, std::move(query), [this, asked, answer](std::string_view text) {
      answer(text.empty() || !answers ? text : std::string_view(answers(asked)));
    });
  }
  void start_element_pick(engine::EngineKey tab, engine::PageToken token, PickDone done) override {
    inner_->start_element_pick(tab, token, std::move(done));
  }
  std::optional<engine::PendingPick> take_pending_pick(engine::EngineKey tab) override {
    return inner_->take_pending_pick(tab);
  }
  void read_page_elements(engine::EngineKey tab, engine::PageToken token, ElementsRead done) override {
    inner_->read_page_elements(tab, token, std::move(done));
  }
  void run_page_recipe(engine::EngineKey tab, engine::PageToken token, std::vector<engine::RecipeStepRequest> steps,
                       bool reduce_motion, RecipeDone done) override {
    inner_->run_page_recipe(tab, token, std::move(steps), reduce_motion, std::move(done));
  }
  void set_profile_site_style(engine::EngineKey profile, std::string site, engine::Stylesheet sheet) override {
    inner_->set_profile_site_style(profile, std::move(site), std::move(sheet));
  }
  // The stand-in has no page runtime: each request is recorded and refused, as the engine refuses one it cannot run.
  void run_page_request(engine::EngineKey, engine::PageToken token, std::uint8_t kind, std::string body,
                        RequestDone done) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({token, kind, std::move(body)});
    }
    if (done) done(std::unexpected(engine::kPageReadFailed));
  }
  // The tab's page as its reader reads it: `entries` under the reading id 41, or, without them, a page that could not
  // be read.
  void run_page_reading(engine::EngineKey, engine::PageToken token, engine::PageReaderForm form) override {
    auto* query = std::get_if<engine::SemanticPageQuery>(&form.body);
    if (query == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      readings_.push_back(
          {token, query->value_limit, query->request, query->context.page_address, form.services != nullptr});
    }
    if (!entries) return query->reply(engine::PageReadingFailure{engine::kReadingReasonFailed});
    query->reply(engine::PageReadingSuccess{*entries, "From the reading", token, 41});
  }
  void watch_page_touches(engine::EngineKey, std::chrono::milliseconds window, std::function<void()>) override {
    std::lock_guard lock(mutex_);
    watches_.push_back(window);
  }
  struct Request {
    engine::PageToken token = 0;
    std::uint8_t kind = 0;
    std::string body;
  };
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::chrono::milliseconds> watches() {
    std::lock_guard lock(mutex_);
    return watches_;
  }
  struct Reading {
    engine::PageToken token = 0;
    std::uint32_t value_limit = 0;
    std::string command;
    std::optional<std::string> page_address;
    bool services = false;
  };
  std::vector<Reading> readings() {
    std::lock_guard lock(mutex_);
    return readings_;
  }

  // Set before the reply starts; read on the engine's thread.
  std::function<std::string(std::string_view query)> answers;
  std::optional<std::vector<engine::ReadingEntry>> entries;

 private:
  std::shared_ptr<engine::UiThreadEngine> inner_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::chrono::milliseconds> watches_;
  std::vector<Reading> readings_;
};

// Work as the hand-off reaches it: it may run, brings nothing, and keeps the objective of each start.
class RecordingWork final : public PageAssistWorkPort {
 public:
  bool work_gate_open() override { return true; }
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(HandoffRequest) override {
    co_return std::vector<pa::PageAssistBringV1>{};
  }
  asio::awaitable<std::expected<std::string, std::string>> start_work_from_handoff(pa::PageAssistHandoffV1,
                                                                                   std::optional<std::string> objective,
                                                                                   std::string,
                                                                                   const CommandCall*) override {
    objectives.push_back(std::move(objective));
    co_return std::string("01J0000000000000000000WRK1");
  }
  std::vector<std::optional<std::string>> objectives;
};

struct ReplyRoad {
  // The page model is the stand-in provider unless `model` is given; `tools` makes each reply's tools.
  explicit ReplyRoad(std::vector<Script> scripts, std::shared_ptr<PageAssistModelPort> model = nullptr,
                     decltype(PageAssistReplyServices::tools) tools = {})
      : provider(std::move(scripts)) {
    models = std::make_shared<RoadModels>(provider.url("/v1"));
    PageAssistConversationPorts ports{
        {},
        work,
        model ? model : models,
        [this](std::uint64_t, const pa::PageAssistChangedV1& change) { changes.push_back(change); },
        &clock};
    PageAssistReplyServices replies{std::move(tools), [this](std::string_view line) { lines.emplace_back(line); }};
    assist = std::make_shared<PageAssistDesktop>(pages, std::span<const std::string_view>{}, std::move(ports),
                                                 std::move(replies));
    assist->start(true);
    ipc::ItemsState items;
    items.profile = ipc::ProfileView{kProfile, "Personal", {}};
    items.active_space_id = kSpace;
    assist->mirror_items_update(kWindow, items);
  }
  ~ReplyRoad() {
    engine->drain();
    engine::set_page_query_authorizer({});
  }

  // Asks, then runs the reply's turn until it ended (or 20 s passed), calling `meanwhile` once text has arrived.
  bool ask(std::string text, const std::function<void()>& meanwhile = {}) {
    const std::string conversation = assist->current_conversation(kSpace).value().id;
    auto turn = assist->add_person_message(PageAssistPersonMessage{
        kSpace, conversation, std::move(text), std::nullopt, {pa::attachment::Page{"01J000000000000000000000T1", "news.test", "News"}}, {}});
    if (!turn) return false;
    bool ended = false;
    asio::co_spawn(io, std::move(turn->turn), [&](std::exception_ptr) { ended = true; });
    bool told = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(5ms);
      if (!told && meanwhile && !reply().blocks.empty()) {
        told = true;
        meanwhile();
      }
    }
    // What the dropped call still had in flight ends here, not after the loop is gone.
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.run_for(5ms);
    }
    return ended;
  }
  // The attached tab of the questions, at "https://news.example.com/a" in the Space, its page at 7 read by its page
  // reader into `entries`.
  void show_news_tab(std::vector<engine::ReadingEntry> entries) {
    const std::string tab = "01J000000000000000000000T1";
    pages->entries = std::move(entries);
    ipc::ItemsState items;
    items.profile = ipc::ProfileView{kProfile, "Personal", {}};
    items.active_space_id = kSpace;
    ipc::TabView view;
    view.id = tab;
    view.url = "https://news.example.com/a";
    view.title = "News";
    items.tabs = {view};
    assist->mirror_items_update(kWindow, items);
    engine->set_page(*app::page_assist::decode_tab_id_text(tab), 7);
  }
  pa::message::Reply reply() {
    const auto shown = assist->current_conversation(kSpace).value();
    if (shown.messages.size() < 2) return {};
    return std::get<pa::message::Reply>(shown.messages.back());
  }
  std::string text() {
    std::string all;
    for (const auto& block : reply().blocks) all += std::get<pa::block::Text>(block).text;
    return all;
  }
  std::size_t text_changes() const {
    std::size_t n = 0;
    for (const auto& change : changes) n += std::holds_alternative<pa::event::Text>(change.kind) ? 1 : 0;
    return n;
  }

  http::testing::StandInServer provider;
  platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<engine::UiThreadEngine> engine = std::make_shared<engine::UiThreadEngine>();
  std::shared_ptr<AnsweringEngine> pages = std::make_shared<AnsweringEngine>(engine);
  std::shared_ptr<RoadModels> models;
  std::shared_ptr<RecordingWork> work = std::make_shared<RecordingWork>();
  std::shared_ptr<PageAssistDesktop> assist;
  std::vector<pa::PageAssistChangedV1> changes;
  std::vector<std::string> lines;
};

TEST(PageAssistReplyRoad, AQuestionGetsAStreamedAnswerFromTheProvider) {
  ReplyRoad road({text_stream({"Hello", " there,", " friend."}, 120ms)});
  ASSERT_TRUE(road.ask("What is  on this page?"));
  const pa::message::Reply reply = road.reply();
  EXPECT_EQ(reply.state, pa::PageAssistReplyStateV1::Done);
  EXPECT_EQ(road.text(), "Hello there, friend.");
  // Pieces 120 ms apart reach the panel as text changes of their own, and the panel's copy follows every change.
  EXPECT_GE(road.text_changes(), 3U);
  pa::PageAssistConversationV1 panel;
  panel.id = road.assist->current_conversation(kSpace)->id;
  for (const auto& change : road.changes) EXPECT_EQ(pa::fold_change(panel, change), pa::FoldResult::Applied);
  EXPECT_EQ(panel, *road.assist->current_conversation(kSpace));
  // A compatible endpoint on this computer without prices: the provider's transport counts it free.
  EXPECT_EQ(reply.cost, pa::PageAssistCostV1(pa::cost::Byok{"Stand-in", "your server", "0"}));
  EXPECT_EQ(road.models->outcomes, std::vector<std::uint8_t>{pt::kLeadTurnSucceeded});

  const auto seen = road.provider.requests();
  ASSERT_EQ(seen.size(), 1U);
  const json body = json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "stand-in");
  EXPECT_EQ(body["max_tokens"], 8'192);
  const std::string sent = seen[0].body;
  EXPECT_NE(sent.find("You are Nomvel, the assistant in the sidebar"), std::string::npos);
  EXPECT_NE(sent.find("(The page news.test could not be read just now.)"), std::string::npos);
  EXPECT_NE(sent.find("What is on this page?"), std::string::npos);
  const std::string prefix = "assist: conversation=" + panel.id + " reply=2 ";
  // The road has no store: the ended reply's conversation is logged as not stored.
  ASSERT_EQ(road.lines.size(), 4U);
  EXPECT_EQ(road.lines[0], prefix + "start model=stand-in effort=None tools=false attachments=1 suggestion=None");
  EXPECT_EQ(road.lines[1], prefix + "call stop=EndTurn in=900 cached=0 out=40 reasoning=0 text_blocks=1");
  EXPECT_EQ(road.lines[2], prefix + "end done");
  EXPECT_EQ(road.lines[3], "page assist: conversation " + panel.id + " was not stored");
}

TEST(PageAssistReplyRoad, TheAttachedTabIsReadThroughTheEnginesPageIntoTheFirstRequest) {
  ReplyRoad road({text_stream({"Rates rose."}, 0ms)});
  road.show_news_tab({entry(engine::ReadClass::Heading, 1, "Rates"),
                      entry(engine::ReadClass::Prose, 2, "Rates rose today."),
                      entry(engine::ReadClass::Link, 4, "More", "https://news.example.com/more")});

  ASSERT_TRUE(road.ask("What happened?"));
  EXPECT_EQ(road.reply().state, pa::PageAssistReplyStateV1::Done);
  const auto seen = road.provider.requests();
  ASSERT_EQ(seen.size(), 1U);
  const json body = json::parse(seen[0].body);
  const std::string sent = body.dump();
  EXPECT_NE(sent.find("<<<PAGE"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Rates rose today."), std::string::npos);
  EXPECT_NE(sent.find("@a2"), std::string::npos) << "a passage is numbered as its entry";
  EXPECT_NE(sent.find("@a4 link \\\"More\\\""), std::string::npos) << sent;
  EXPECT_EQ(sent.find("@a3"), std::string::npos) << "the reading's numbers are kept, gaps and all";
  EXPECT_EQ(sent.find("could not be read"), std::string::npos);
  // One look of the tab's own page, read by its reader with the tab reading's services.
  const auto readings = road.pages->readings();
  ASSERT_EQ(readings.size(), 1U);
  EXPECT_EQ(readings[0].token, 7U);
  EXPECT_EQ(readings[0].value_limit, page_assist::kTabLookWireBytes);
  EXPECT_TRUE(json::accept(readings[0].command)) << readings[0].command;
  EXPECT_EQ(readings[0].page_address, std::optional<std::string>("https://news.example.com/a"));
  EXPECT_TRUE(readings[0].services);
}

TEST(PageAssistReplyRoad, AnAttachedTabItsReaderCannotReadIsToldToTheModelAsUnread) {
  ReplyRoad road({text_stream({"Unknown."}, 0ms)});
  road.show_news_tab({});
  road.pages->entries.reset();
  ASSERT_TRUE(road.ask("What happened?"));
  const auto seen = road.provider.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_NE(seen[0].body.find("could not be read just now"), std::string::npos) << seen[0].body;
  EXPECT_EQ(road.pages->readings().size(), 1U);
}

TEST(PageAssistReplyRoad, StoppingWhileTheProviderStreamsKeepsTheTextShown) {
  ReplyRoad road({text_stream({"Half an", " answer"}, 20ms, true)});
  ASSERT_TRUE(road.ask("Tell me", [&] { EXPECT_TRUE(road.assist->stop_reply(kSpace)); }));
  EXPECT_EQ(road.reply().state, pa::PageAssistReplyStateV1::Cancelled);
  EXPECT_FALSE(road.text().empty());
  ASSERT_GE(road.lines.size(), 2U);
  EXPECT_EQ(road.lines[road.lines.size() - 2], "assist: conversation=" + road.assist->current_conversation(kSpace)->id +
                                                   " reply=2 end cancelled reason=Stopped");
  // Nothing runs any more: a second stop finds no reply.
  EXPECT_FALSE(road.assist->stop_reply(kSpace));
}

// A model that writes a line and calls one tool, then answers in text.
class ToolThenText final : public PageAssistModelStream, public PageAssistModelPort {
 public:
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest request,
                                                        pt::LeadStreamObserver observer) override {
    requests.push_back(std::move(request));
    pt::LeadTurnSuccess answer;
    if (calls++ == 0) {
      observer(pt::LeadText{"Looking."});
      answer.items.emplace_back(pt::LeadText{"Looking."});
      answer.items.emplace_back(pt::LeadToolCall{"call-1", tool, arguments});
      answer.stop_reason = pt::LeadStopReason::ToolUse;
    } else {
      observer(pt::LeadText{"Done."});
      answer.items.emplace_back(pt::LeadText{"Done."});
    }
    co_return answer;
  }
  asio::awaitable<bool> has_page_model(std::string) override { co_return true; }
  asio::awaitable<PageAssistModelFor> model_for_reply(std::string) override {
    PageAssistReplyModel model;
    model.model = "scripted";
    model.tools = true;
    model.stream = std::shared_ptr<PageAssistModelStream>(std::shared_ptr<void>(), this);
    co_return model;
  }
  // The result the tool call got, as the next request carries it.
  std::optional<pt::LeadToolResult> tool_result() const {
    if (requests.size() < 2) return std::nullopt;
    for (const pt::LeadMessage& message : requests[1].messages) {
      const auto* results = std::get_if<pt::LeadToolResultsMessage>(&message);
      if (results && !results->results.empty()) return results->results.front();
    }
    return std::nullopt;
  }
  int calls = 0;
  std::string tool = "show_items";
  json arguments = json::object();
  std::vector<pt::LeadRequest> requests;
};

// The tool shows items through the reply's handle: a block of the running reply, and the tab's handle.
class HandleTools final : public PageAssistCatalogueTools {
 public:
  explicit HandleTools(std::shared_ptr<page_assist::PageAssistReplyHandle> reply) : reply(std::move(reply)) {}
  Admit read_tool_arguments(const pt::LeadToolCall&) override { return Admit::Accepted; }
  asio::awaitable<PageAssistTurnOutcome> page_assist_agent_turn(pt::LeadToolCall) override {
    handle = reply->handle_for("01J000000000000000000000T1");
    block = reply->add_block(nullptr, pa::block::Items{"01J000000000000000000000T1", {}});
    co_return PageAssistToolAnswer{"Shown.", false};
  }
  std::shared_ptr<page_assist::PageAssistReplyHandle> reply;
  std::string handle;
  std::optional<std::uint16_t> block;
};

TEST(PageAssistReplyRoad, ToolsReachTheRunningReplyThroughItsHandle) {
  auto model = std::make_shared<ToolThenText>();
  std::shared_ptr<HandleTools> tools;
  ReplyRoad road({}, model, [&tools](std::shared_ptr<page_assist::PageAssistReplyHandle> reply) {
    tools = std::make_shared<HandleTools>(std::move(reply));
    return tools;
  });
  ASSERT_TRUE(road.ask("Show me the best"));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->handle, "t1");
  EXPECT_EQ(tools->block, 1);
  // The block goes after the text written before the tool ran; the text after it opens a block of its own.
  const pa::message::Reply reply = road.reply();
  EXPECT_EQ(reply.state, pa::PageAssistReplyStateV1::Done);
  ASSERT_EQ(reply.blocks.size(), 3U);
  EXPECT_EQ(reply.blocks[0], pa::PageAssistBlockV1(pa::block::Text{"Looking.", {}}));
  EXPECT_EQ(reply.blocks[1], pa::PageAssistBlockV1(pa::block::Items{"01J000000000000000000000T1", {}}));
  EXPECT_EQ(reply.blocks[2], pa::PageAssistBlockV1(pa::block::Text{"Done.", {}}));
  ASSERT_GE(road.lines.size(), 2U);
  EXPECT_EQ(road.lines[road.lines.size() - 2],
            "assist: conversation=" + road.assist->current_conversation(kSpace)->id + " reply=2 end done");
  // The reply has ended: its handle reaches nothing of the host any more.
  EXPECT_EQ(tools->reply->reply_flag(), 2);
  EXPECT_EQ(tools->reply->handle_for("01J000000000000000000000T2"), "");
  EXPECT_EQ(tools->reply->current_block_count(), 0U);
}

// The act tool of the program's assistant, on the attached tab read through the engine: a step on a link to another
// site is refused before anyone is asked to confirm it, and the steps after it are skipped.
TEST(PageAssistReplyRoad, AnActStepOnTheReadPageIsRefusedByTheEngineSide) {
  auto model = std::make_shared<ToolThenText>();
  model->tool = "act";
  model->arguments = json::parse(R"({"steps":[{"verb":"click","ref":"a3"},{"verb":"click","ref":"a1"}]})");
  ReplyRoad road({}, model);
  road.show_news_tab({entry(engine::ReadClass::Heading, 1, "Rates"),
                      entry(engine::ReadClass::Prose, 2, "Rates rose today."),
                      entry(engine::ReadClass::Link, 3, "More", "https://news.example.com/more")});

  ASSERT_TRUE(road.ask("Open the story"));
  const auto result = model->tool_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(result->content,
            "Click \u201CMore\u201D \u2014 refused: a secret, a protected field or a link to another site\n"
            "Click \u201CRates\u201D \u2014 skipped");
  const pa::message::Reply reply = road.reply();
  EXPECT_EQ(reply.state, pa::PageAssistReplyStateV1::Done);
  const auto steps = std::ranges::find_if(
      reply.blocks, [](const pa::PageAssistBlockV1& block) { return std::holds_alternative<pa::block::Steps>(block); });
  ASSERT_NE(steps, reply.blocks.end());
  const auto& shown = std::get<pa::block::Steps>(*steps).steps;
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].state, pa::PageAssistStepStateV1::Failed);
  EXPECT_EQ(shown[0].reason, std::optional(pa::PageAssistStepReasonV1::Refused));
  EXPECT_EQ(shown[1].state, pa::PageAssistStepStateV1::Skipped);
}

// A step the page may take is looked for on a fresh look of the tab's page, through the page's runtime, while the
// tab's page is asked for the person's touch; a page whose runtime cannot be asked refuses the step.
TEST(PageAssistReplyRoad, AnActStepIsLookedForOnThePageThroughItsRuntime) {
  auto model = std::make_shared<ToolThenText>();
  model->tool = "act";
  model->arguments = json::parse(R"({"steps":[{"verb":"click","ref":"a2"}]})");
  ReplyRoad road({}, model);
  road.show_news_tab(
      {entry(engine::ReadClass::Heading, 1, "Rates"), entry(engine::ReadClass::Control, 2, "Subscribe")});

  ASSERT_TRUE(road.ask("Subscribe me"));
  road.engine->drain();
  const auto result = model->tool_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->content.starts_with("Click \u201CSubscribe\u201D \u2014 refused")) << result->content;
  const auto requests = road.pages->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].token, 7U);
  EXPECT_EQ(requests[0].kind, engine::kPageRequestSemantic);
  EXPECT_TRUE(json::accept(requests[0].body)) << requests[0].body;
  // Asked while the steps ran, and no longer once they ended.
  EXPECT_EQ(road.pages->watches(), (std::vector<std::chrono::milliseconds>{10min, 0ms}));
}

// A Work card the assistant offers holds the Work's objective: the card's title and summary, then the conversation
// up to the question, its last 6,000 characters from a character's start. Continuing the card starts the Work with
// it, once.
TEST(PageAssistReplyRoad, ContinuingAnOfferedCardStartsTheWorkWithTheConversation) {
  auto model = std::make_shared<ToolThenText>();
  model->tool = "hand_off";
  model->arguments = json{{"title", "Book the trip"}, {"summary", "Compare and book"}};
  ReplyRoad road({}, model);
  std::string question = "ab";
  for (int i = 0; i < 10; ++i) question += "\u00E9";
  question += std::string(5'999, 'x');
  ASSERT_TRUE(road.ask(question));
  const pa::message::Reply reply = road.reply();
  const auto card = std::ranges::find_if(reply.blocks, [](const pa::PageAssistBlockV1& block) {
    return std::holds_alternative<pa::block::Handoff>(block);
  });
  ASSERT_NE(card, reply.blocks.end());
  const auto block = static_cast<std::uint16_t>(card - reply.blocks.begin());
  const std::string conversation = road.assist->current_conversation(kSpace)->id;

  const auto continue_card = [&] {
    std::optional<std::optional<std::string>> started;
    if (road.assist->begin_handoff(conversation, reply.id, block) != HandoffStart::Starting) return started;
    asio::co_spawn(road.io, road.assist->start_handoff(conversation, reply.id, block, nullptr),
                   [&](std::exception_ptr, std::optional<std::string> work) { started = std::move(work); });
    for (int i = 0; i < 20 && !started; ++i) {
      road.io.restart();
      road.io.run_for(5ms);
    }
    return started;
  };
  const auto started = continue_card();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, std::optional<std::string>("01J0000000000000000000WRK1"));
  ASSERT_EQ(road.work->objectives.size(), 1U);
  EXPECT_EQ(road.work->objectives[0],
            "Book the trip\n\nCompare and book\n\nFrom the sidebar conversation:\n\u00E9" + std::string(5'999, 'x'));
  // The card has started: it starts nothing a second time.
  EXPECT_FALSE(continue_card());
  EXPECT_EQ(road.work->objectives.size(), 1U);
}

}  // namespace page_assist_reply_road_test
