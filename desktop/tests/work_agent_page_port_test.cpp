// The page port of an agent task over an agent view on the fake browser: each look installs the page runtime in a
// private world of the page and hands it one observation command, and the runtime's reply becomes the controller's
// look at the page, numbered by document and look; a lost context, an answer over its limit or not of the wire, a
// runtime fault and a look that outlives its deadline each end as their own fault.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/desktop/work_agent_task/page_look.hpp"
#include "nomvel/desktop/work_agent_task/page_ports.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace work_agent_page_port_test {

namespace ac = nomvel::agent_controller;
namespace ao = nomvel::agentic::observation;
namespace fake = nomvel::platform::webview2::fake;
namespace wv2 = nomvel::platform::webview2;
using nomvel::desktop::WorkAgentContexts;
using nomvel::desktop::WorkAgentPagePort;
using nomvel::engine::ViewKey;
using Json = nlohmann::json;
using Answer = std::expected<std::string, std::uint8_t>;

constexpr ViewKey kContext{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
constexpr std::string_view kPage = "http://127.0.0.1:8080/orders";

Json string_result(const std::string& value) { return Json{{"result", {{"type", "string"}, {"value", value}}}}; }

// The wire of a small page as the runtime writes it, echoing the command's numbers (or the ones given): a heading, a
// link (its words its text), a paragraph and a progress bar that shows no value.
std::string page_reply(const Json& command, std::optional<std::uint64_t> invocation = std::nullopt) {
  const Json nodes = Json::array({
      Json{{"k", 1}, {"r", "document"}},
      Json{{"k", 2}, {"p", 0}, {"r", "heading"}, {"l", 1}, {"n", "Orders"}},
      Json{{"k", 3},
           {"p", 0},
           {"r", "link"},
           {"t", "Next page"},
           {"u", "http://127.0.0.1:8080/next"},
           {"o", 1},
           {"b", {{"x", 8}, {"y", 40}, {"w", 90}, {"h", 18}}}},
      Json{{"k", 4}, {"p", 0}, {"r", "paragraph"}, {"t", "Three orders are open."}},
      Json{{"k", 5}, {"p", 0}, {"r", "progress"}},
  });
  return Json{{"v", 1},
              {"i", invocation.value_or(command.at("i").get<std::uint64_t>())},
              {"g", command.at("g")},
              {"c", "complete"},
              {"n", nodes}}
      .dump();
}

// The run's timer: a sleep that ends when cancelled or, with `expired`, at once.
struct TestTimer final : ac::RunTimer {
  explicit TestTimer(asio::io_context& io) : io(io) {}
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    slept.push_back(duration);
    asio::steady_timer timer(io);
    timer.expires_after(expired ? std::chrono::milliseconds(0) : std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::io_context& io;
  bool expired = false;
  std::vector<std::chrono::milliseconds> slept;
};

// An agent context whose view is the fake browser's: its looks run the engine's page look on that view, unless the
// case takes the context away or answers in its place.
struct FakeContextLooks final : nomvel::desktop::AgentPageLooks {
  bool look(const ViewKey& context, std::string command, std::size_t limit, WorkAgentContexts::Looked looked) override {
    EXPECT_EQ(context, kContext);
    if (!open) return false;
    commands.push_back(Json::parse(command));
    limits.push_back(limit);
    if (instead) {
      if (*instead) looked(**instead);  // an empty answer never arrives
      return true;
    }
    nomvel::desktop::start_page_look(view, std::move(command), limit, std::move(looked));
    return true;
  }
  std::string location(const ViewKey&) override { return address; }

  std::shared_ptr<wv2::WebView> view;
  bool open = true;
  std::string address{kPage};
  std::optional<std::optional<Answer>> instead;
  std::vector<Json> commands;
  std::vector<std::size_t> limits;
};

class WorkAgentPagePortTest : public fake::FakeWorldTest {
 public:
  void SetUp() override {
    world.web().add(fake::Route::page(std::string(kPage), "<h1>Orders</h1>"));
    opened = open_view("/profiles/work-agent", nomvel::platform::win32::HWND{9});
    ASSERT_TRUE(opened.controller);
    looks.view = *opened.controller->get_CoreWebView2();
    ASSERT_EQ(looks.view->Navigate(std::string(kPage)), wv2::S_OK);
    world.run_until_idle();
    world.cdp().on("Runtime.callFunctionOn", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
      const std::string declaration = call.params.value("functionDeclaration", "");
      if (declaration == nomvel::engine::page_runtime_install_declaration()) {
        ++installs;
        return string_result("I1");
      }
      if (declaration != nomvel::engine::kPageRuntimeInvokeDeclaration) return std::unexpected(fake::CdpError{});
      return reply(Json::parse(call.params.at("arguments").at(0).at("value").get<std::string>()));
    });
  }

  // One look through the port, the fake browser and the runtime's loop turned until it answers.
  ac::ObservationResult look() { return drive(port.observe_page_for_step()); }
  ac::ObservationResult drive(asio::awaitable<ac::ObservationResult> wait) {
    std::optional<ac::ObservationResult> result;
    asio::co_spawn(io, std::move(wait), [&](std::exception_ptr, ac::ObservationResult r) { result = r; });
    for (int round = 0; round < 100 && !result; ++round) {
      io.poll();
      world.run_until_idle();
    }
    io.restart();
    EXPECT_TRUE(result.has_value()) << "the look never ended";
    return result.value_or(std::unexpected(ac::contract_fault()));
  }

  std::function<std::expected<Json, fake::CdpError>(const Json&)> reply = [](const Json& command) {
    return string_result(page_reply(command));
  };
  int installs = 0;
  OpenedView opened;
  asio::io_context io;
  TestTimer timer{io};
  FakeContextLooks looks;
  WorkAgentPagePort port{looks, kContext, timer};
};

ac::ControllerFaultKind observation(ac::ObservationFault fault) {
  return ac::ControllerFaultKind::with(ac::FaultKind::Observation, ac::ObservationFailure{fault, std::nullopt});
}
ac::ControllerFaultKind result(ac::ObservationResultFailure failure) {
  return ac::ControllerFaultKind::with(ac::FaultKind::Observation,
                                       ac::ObservationFailure{ac::ObservationFault::Result, failure});
}

TEST_F(WorkAgentPagePortTest, ALookIsTheRuntimesSnapshotInTheControllersShape) {
  const auto first = look();
  ASSERT_TRUE(first) << static_cast<int>(first.error().kind);
  EXPECT_EQ(installs, 1);
  ASSERT_EQ(looks.commands.size(), 1u);
  EXPECT_EQ(looks.commands[0].at("i"), 1);
  EXPECT_EQ(looks.limits[0], nomvel::desktop::kPageLookWireBytes);

  EXPECT_EQ(first->page_identity, (std::array<std::uint64_t, 2>{kContext.high, kContext.low}));
  EXPECT_EQ(first->document_identity, 1u);
  EXPECT_EQ(first->snapshot_generation, 1u);
  ASSERT_EQ(first->snapshot.frames.size(), 1u);
  const ac::SnapshotFrame& frame = first->snapshot.frames[0];
  EXPECT_EQ(frame.address, kPage);
  EXPECT_EQ(frame.generation, 1u);
  ASSERT_EQ(frame.nodes.size(), 5u);
  EXPECT_EQ(frame.nodes[0].role, ac::SnapshotRole::document);
  EXPECT_FALSE(frame.nodes[0].parent.has_value());
  EXPECT_EQ(frame.nodes[1].role, ac::SnapshotRole::heading);
  EXPECT_EQ(frame.nodes[1].name, "Orders");
  EXPECT_EQ(frame.nodes[1].parent, 0u);
  EXPECT_EQ(frame.nodes[2].role, ac::SnapshotRole::link);
  EXPECT_EQ(frame.nodes[2].name, "Next page") << "a link is named by its words";
  EXPECT_FALSE(frame.nodes[2].second_text.has_value());
  EXPECT_EQ(frame.nodes[2].destination, "http://127.0.0.1:8080/next");
  EXPECT_EQ(frame.nodes[2].operations, 1u << ac::page_operation::kClick);
  EXPECT_FALSE(frame.nodes[2].excluded);
  EXPECT_EQ(frame.nodes[3].second_text, "Three orders are open.");
  EXPECT_TRUE(frame.nodes[4].progress_indeterminate);
  EXPECT_NE(frame.nodes[1].id, frame.nodes[2].id) << "each node keeps its own reference";

  // The same page looked at again: the same document, a later look, not changed; a page whose address moved is a
  // new document and changed.
  const auto second = look();
  ASSERT_TRUE(second);
  EXPECT_EQ(installs, 2) << "every look has a world of its own";
  EXPECT_EQ(second->document_identity, 1u);
  EXPECT_EQ(second->snapshot_generation, 2u);
  EXPECT_FALSE(port.page_changed(*second));
  looks.address = "http://127.0.0.1:8080/next";
  const auto third = look();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->document_identity, 2u);
  EXPECT_EQ(third->snapshot.frames[0].address, "http://127.0.0.1:8080/next");
  EXPECT_TRUE(port.page_changed(*third));
  EXPECT_TRUE(timer.slept.size() == 3 && timer.slept[0] == nomvel::desktop::kPageLookDeadline);

  // A context before its first landing is read as a blank page of no address, a document of its own.
  looks.address.clear();
  const auto blank = look();
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->document_identity, 3u);
  EXPECT_EQ(blank->snapshot.frames[0].address, "");
}

TEST_F(WorkAgentPagePortTest, EveryWayALookFailsIsItsOwnFault) {
  using RF = ac::ObservationResultFault;
  struct Case {
    const char* name;
    std::function<void(WorkAgentPagePortTest&)> arrange;
    ac::ControllerFaultKind fault;
  };
  const std::vector<Case> cases{
      {"a context that takes no look", [](auto& t) { t.looks.open = false; },
       ac::ControllerFaultKind::of(ac::FaultKind::ContextLost)},
      {"a context whose view is gone", [](auto& t) { t.looks.view.reset(); },
       ac::ControllerFaultKind::of(ac::FaultKind::ContextLost)},
      {"a page that answers no text",
       [](auto& t) { t.reply = [](const Json&) {
                       return Json{{"result", {{"type", "number"}, {"value", 1}}}};
                     }; },
       observation(ac::ObservationFault::Transport)},
      {"a call the page fails",
       [](auto& t) { t.reply = [](const Json&) {
                       return std::unexpected(fake::CdpError{-32000, "gone"});
                     }; },
       observation(ac::ObservationFault::Transport)},
      {"an answer over the look's limit",
       [](auto& t) {
         t.reply = [](const Json&) { return string_result(std::string(nomvel::desktop::kPageLookWireBytes + 1, 'x')); };
       },
       observation(ac::ObservationFault::Transport)},
      {"a reply over the runtime's budget",
       [](auto& t) {
         t.looks.instead = std::optional<Answer>(std::string(nomvel::desktop::kPageLookWireBytes + 1, ' '));
       },
       result({RF::OutputLimit, {}})},
      {"a reply that is no wire", [](auto& t) { t.looks.instead = std::optional<Answer>("{\"v\":1,"); },
       result({RF::Decode, ac::SemanticDecodeFault::Malformed})},
      {"a reply to another command",
       [](auto& t) { t.reply = [](const Json& command) { return string_result(page_reply(command, 99)); }; },
       result({RF::Decode, ac::SemanticDecodeFault::InvocationMismatch})},
      {"a page still loading",
       [](auto& t) { t.reply = [](const Json&) { return string_result("E1:document_loading"); }; },
       observation(ac::ObservationFault::NotReady)},
      {"a runtime fault", [](auto& t) { t.reply = [](const Json&) { return string_result("E1:internal"); }; },
       result({RF::Runtime, ac::PageRuntimeFault::Internal})},
      {"a look that outlives its deadline",
       [](auto& t) {
         t.looks.instead = std::optional<Answer>();
         t.timer.expired = true;
       },
       observation(ac::ObservationFault::TimedOut)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkAgentPagePortTest& self = *this;
    looks.open = true;
    looks.instead.reset();
    timer.expired = false;
    if (!looks.view) looks.view = *opened.controller->get_CoreWebView2();
    reply = [](const Json& command) { return string_result(page_reply(command)); };
    c.arrange(self);
    const auto answered = look();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), c.fault);
  }
  // A failed look leaves the port's numbering going: the next good look is a later one.
  looks.instead.reset();
  timer.expired = false;
  reply = [](const Json& command) { return string_result(page_reply(command)); };
  const auto good = look();
  ASSERT_TRUE(good);
  EXPECT_GT(good->snapshot_generation, 1u);
}

TEST_F(WorkAgentPagePortTest, TheTabsIdentityHoldsForTheRunAndAnEmptyLookIsNoInitialObservation) {
  const ac::PageIdentityRecord identity = port.page_identity();
  EXPECT_EQ(identity.page_identity, (std::array<std::uint64_t, 2>{kContext.high, kContext.low}));
  EXPECT_EQ(identity.tab_id, "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(identity.address, kPage);
  looks.address = "http://127.0.0.1:8080/next";
  EXPECT_EQ(port.page_identity(), identity) << "a navigation does not change the run's tab";

  EXPECT_FALSE(port.encode_initial_observation(ac::PageObservation{}));
  EXPECT_FALSE(port.frame_generation()) << "no look yet";
  const auto seen = look();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(port.encode_initial_observation(*seen));
  EXPECT_EQ(port.initial_observation(), seen);
  EXPECT_FALSE(port.navigation_pending());
  EXPECT_EQ(port.pause_verdict(*seen), ac::kPauseVerdictNone);
  EXPECT_EQ(port.frame_generation(), seen->snapshot_generation);
  EXPECT_EQ(port.frame_list().frames, 1u);

  // The inspection's request is a look of its own, numbered after the step's; a request without its sequence is
  // none.
  const auto unnumbered = drive(port.request_page_observation(0));
  ASSERT_FALSE(unnumbered);
  EXPECT_TRUE(unnumbered.error().is(ac::FaultKind::Contract));
  const auto requested = drive(port.request_page_observation(7));
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->snapshot_generation, seen->snapshot_generation + 1);
  EXPECT_EQ(port.frame_generation(), requested->snapshot_generation);
}

// A click is made from the latest look: the node the prepared action is bound to (by its key), the look's own command
// and reply with it; a node no look shows makes none.
TEST_F(WorkAgentPagePortTest, AClickIsMadeFromTheLatestLookOfItsNode) {
  EXPECT_EQ(port.action_command({1, 0}, {}, 1), std::unexpected(WorkAgentPagePort::kActionNodeGone))
      << "before any look";
  const auto seen = look();
  ASSERT_TRUE(seen);
  const ac::SnapshotNode& link = seen->snapshot.frames[0].nodes[2];
  const auto command = port.action_command({ac::node_fingerprint(link), 0}, {}, 1);
  ASSERT_TRUE(command) << static_cast<int>(command.error());
  EXPECT_EQ(Json::parse(command->look), looks.commands.back());
  EXPECT_EQ(command->look_limit, nomvel::desktop::kPageLookWireBytes);
  // The action's world reads the same page under its own approval nonce: the click is made against that reading.
  Json reread = Json::parse(page_reply(looks.commands.back()));
  reread["ap"] = "00112233445566778899aabbccddeeff";
  const auto action = command->action(reread.dump());
  ASSERT_TRUE(action);
  EXPECT_TRUE(Json::parse(*action).contains("o")) << *action;
  // A page that reads otherwise has changed since the look: no click is made.
  reread["n"][3]["t"] = "Four orders are open.";
  EXPECT_EQ(command->action(reread.dump()), std::nullopt);
  EXPECT_EQ(port.action_command({ac::node_fingerprint(link) + 1, 0}, {}, 2),
            std::unexpected(WorkAgentPagePort::kActionNodeGone));
  EXPECT_EQ(port.action_command({ac::node_fingerprint(link), 1}, {}, 2),
            std::unexpected(WorkAgentPagePort::kActionNodeGone))
      << "the look shows one such link, not two";
}

// Of fields alike by role and name (two "Name" boxes, the first a sender's and the second a recipient's), an action is
// made on the one at its key's place, as the model named it on the look.
TEST_F(WorkAgentPagePortTest, OfTwoAlikeFieldsAnActionIsMadeOnTheOneTheModelNamed) {
  const auto alike_reply = [](const Json& command) {
    const auto field = [](int key, int y) {
      return Json{{"k", key},
                  {"p", 0},
                  {"r", "textbox"},
                  {"n", "Name"},
                  {"v", {{"k", "text"}, {"value", ""}}},
                  {"o", 3},
                  {"b", {{"x", 8}, {"y", y}, {"w", 160}, {"h", 24}}}};
    };
    const Json nodes = Json::array({Json{{"k", 1}, {"r", "document"}}, field(2, 10), field(3, 40),
                                    Json{{"k", 4}, {"p", 0}, {"r", "paragraph"}, {"t", "Sender, then recipient."}}});
    return Json{{"v", 1}, {"i", command.at("i")}, {"g", command.at("g")}, {"c", "complete"}, {"n", nodes}}.dump();
  };
  reply = [&](const Json& command) { return string_result(alike_reply(command)); };
  const auto seen = look();
  ASSERT_TRUE(seen) << ac::fault_text(seen.error());
  const auto& nodes = seen->snapshot.frames[0].nodes;
  ASSERT_EQ(nodes.size(), 4u);
  ASSERT_EQ(ac::node_fingerprint(nodes[1]), ac::node_fingerprint(nodes[2])) << "the two fields are alike";

  using nomvel::desktop::look_node_key;
  const struct {
    const char* label;
    std::uint16_t ref;   // the node the model named
    std::uint64_t sent;  // the runtime's key of the field the action is made on
  } rows[] = {
      {"the first field", nodes[1].id, 2},
      {"the second field", nodes[2].id, 3},
  };
  std::uint64_t number = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto key = look_node_key(*seen, r.ref);
    ASSERT_TRUE(key);
    const auto command = port.action_command(*key, {ao::PageActionKind::Fill, "Ada", 0}, ++number);
    ASSERT_TRUE(command) << static_cast<int>(command.error());
    Json reread = Json::parse(alike_reply(looks.commands.back()));
    reread["ap"] = "00112233445566778899aabbccddeeff";
    const auto action = command->action(reread.dump());
    ASSERT_TRUE(action);
    EXPECT_EQ(Json::parse(*action).at("t"), r.sent) << *action;
  }
  EXPECT_FALSE(look_node_key(*seen, 40)) << "no such node";
  EXPECT_EQ(port.action_command({ac::node_fingerprint(nodes[1]), 2}, {ao::PageActionKind::Fill, "Ada", 0}, ++number),
            std::unexpected(WorkAgentPagePort::kActionNodeGone))
      << "a third such field is gone";
}

// A form's field actions are made from the latest look as a click is: a fill carries its text, a select its option,
// a key press its key, each against the node the prepared action is bound to; a fill of a node that takes no text, or
// of a withheld (secret) field, is refused before anything is sent.
TEST_F(WorkAgentPagePortTest, AFormsFillAndSelectAreMadeFromTheLatestLookOfTheirNodes) {
  const auto form_reply = [](const Json& command) {
    const Json text = {{"k", "text"}, {"value", ""}};
    const auto box = [](int y) { return Json{{"x", 8}, {"y", y}, {"w", 160}, {"h", 24}}; };
    const Json nodes = Json::array({
        Json{{"k", 1}, {"r", "document"}},
        Json{{"k", 2}, {"p", 0}, {"r", "textbox"}, {"n", "Harbour"}, {"v", text}, {"o", 11}, {"b", box(10)}},
        Json{{"k", 3},
             {"p", 0},
             {"r", "combobox"},
             {"n", "Season"},
             {"v", {{"k", "text"}, {"value", "Summer"}}},
             {"o", 5},
             {"b", box(40)}},
        Json{{"k", 4}, {"p", 2}, {"r", "option"}, {"n", "Summer"}, {"s", 2}, {"o", 1}, {"b", box(70)}},
        Json{{"k", 5}, {"p", 2}, {"r", "option"}, {"n", "Winter"}, {"o", 1}, {"b", box(100)}},
        Json{{"k", 6}, {"p", 0}, {"r", "paragraph"}, {"t", "Find a berth."}, {"b", box(130)}},
        Json{{"k", 7},
             {"p", 0},
             {"r", "textbox"},
             {"n", "Code"},
             {"v", text},
             {"o", 3},
             {"q", "secret"},
             {"b", box(160)}},
    });
    return Json{{"v", 1}, {"i", command.at("i")}, {"g", command.at("g")}, {"c", "complete"}, {"n", nodes}}.dump();
  };
  reply = [&](const Json& command) { return string_result(form_reply(command)); };
  const auto seen = look();
  ASSERT_TRUE(seen) << ac::fault_text(seen.error());
  const auto& nodes = seen->snapshot.frames[0].nodes;
  ASSERT_EQ(nodes.size(), 7u);
  const auto semantic = port.semantic_look();
  ASSERT_TRUE(semantic);
  ASSERT_EQ(semantic->frames.size(), 1u);
  EXPECT_EQ(ao::snapshot_node_by_ref(*semantic, nodes[2].id)->node().name, "Season") << "each ref finds its node";

  using nomvel::desktop::PageActionInput;
  PageActionInput enter;
  enter.kind = ao::PageActionKind::Press;
  PageActionInput scroll;
  scroll.kind = ao::PageActionKind::Scroll;
  const struct {
    const char* label;
    std::size_t node;
    PageActionInput input;
    std::optional<std::string> carried;  // what the made action carries to the page; none: refused
  } rows[] = {
      {"a fill", 1, {ao::PageActionKind::Fill, "North Quay", 0}, R"("k":"fill")"},
      {"a select", 2, {ao::PageActionKind::Select, "", nodes[4].id}, R"("of":{"r":15,"o":1,"q":1,"s":0,"n":"Winter")"},
      {"a fill of a paragraph", 5, {ao::PageActionKind::Fill, "North Quay", 0}, std::nullopt},
      {"a fill of a secret field", 6, {ao::PageActionKind::Fill, "1234", 0}, std::nullopt},
      {"a key press", 1, enter, R"("k":"press")"},
      {"a scroll of a node that does not scroll", 5, scroll, std::nullopt},
  };
  std::uint64_t number = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto command =
        port.action_command(*nomvel::desktop::look_node_key(*seen, nodes[r.node].id), r.input, ++number);
    if (!r.carried) {
      EXPECT_EQ(command, std::unexpected(WorkAgentPagePort::kActionRefused));
      continue;
    }
    ASSERT_TRUE(command) << static_cast<int>(command.error());
    Json reread = Json::parse(form_reply(looks.commands.back()));
    reread["ap"] = "00112233445566778899aabbccddeeff";
    const auto action = command->action(reread.dump());
    ASSERT_TRUE(action);
    EXPECT_NE(action->find(*r.carried), std::string::npos) << *action;
    if (r.input.kind == ao::PageActionKind::Fill) EXPECT_EQ(Json::parse(*action).at("z"), "North Quay");
    if (r.input.kind == ao::PageActionKind::Press) EXPECT_EQ(Json::parse(*action).at("pk"), "enter");
  }
}

// One action on the agent view of the fake browser: the action goes to the runtime's preparation, whose first step
// starts the relay; each step the runtime proposes is dispatched as input on the view until its verdict, which is
// the answer. The action's world first reads the page with the look's command, and a page read otherwise ends the
// action unsent. A fault the runtime answers at once, a failed preparation call, a verdict over its bound, an input the
// view refuses and a missing view each end as their own answer, exactly once.
class WorkAgentPageActionTest : public fake::FakeWorldTest {
 public:
  static std::string step(std::uint32_t index, std::string_view type) {
    const Json mouse{{"type", type},    {"button", "left"}, {"buttons", type == "mousePressed" ? 1 : 0},
                     {"clickCount", 1}, {"x", 10},          {"y", 20}};
    return "P2:" + Json{{"a", 9}, {"i", index}, {"k", "mouse"}, {"p", mouse}}.dump();
  }

  void SetUp() override {
    world.web().add(fake::Route::page(std::string(kPage), "<button>Send</button>"));
    opened = open_view("/profiles/work-agent", nomvel::platform::win32::HWND{9});
    ASSERT_TRUE(opened.controller);
    view = *opened.controller->get_CoreWebView2();
    ASSERT_EQ(view->Navigate(std::string(kPage)), wv2::S_OK);
    world.run_until_idle();
    world.cdp().on("Runtime.callFunctionOn", [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
      const std::string declaration = call.params.value("functionDeclaration", "");
      if (declaration == nomvel::engine::page_runtime_install_declaration()) return string_result("I1");
      const Json& arguments = call.params.at("arguments");
      if (declaration == nomvel::engine::kPageRuntimeInvokeDeclaration) {
        looked.push_back(arguments.at(0).at("value").get<std::string>());
        return string_result(page_now);
      }
      if (declaration == nomvel::engine::kPrepareCdpActionDeclaration) {
        prepared.push_back(arguments.at(0).at("value").get<std::string>());
        if (!preparation) return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
        return string_result(*preparation);
      }
      if (declaration != nomvel::engine::kNextCdpActionFunction) return std::unexpected(fake::CdpError{});
      const auto index = arguments.at(1).at("value").get<std::uint32_t>();
      const bool abort = arguments.at(2).at("value").get<bool>();
      asked.emplace_back(arguments.at(0).at("value").get<std::uint64_t>(), index, abort);
      if (abort) return string_result("E2:applied_unverified_beforeinput_revalidation");
      return string_result(index < steps.size() ? steps[index] : verdict);
    });
    world.cdp().on("Input.dispatchMouseEvent",
                   [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
                     dispatched.push_back(call.params.value("type", ""));
                     if (dispatched.size() > input_fails_after)
                       return std::unexpected(fake::CdpError{-32000, "No target"});
                     return Json::object();
                   });
  }

  std::vector<Answer> act(const std::shared_ptr<wv2::WebView>& on) {
    std::vector<Answer> answers;
    const auto made = [this](std::string_view reply) -> std::optional<std::string> {
      rereads.emplace_back(reply);
      if (reply != kLookReply) return std::nullopt;
      return "{\"o\":1}";
    };
    nomvel::desktop::start_page_action(on, {"{\"look\":1}", 4'096, made},
                                       [&](Answer answer) { answers.push_back(std::move(answer)); });
    world.run_until_idle();
    return answers;
  }

  static constexpr std::string_view kLookReply = R"({"v":1,"n":[{"k":1,"r":"button","n":"Send"}]})";
  OpenedView opened;
  std::shared_ptr<wv2::WebView> view;
  std::string page_now{kLookReply};
  std::vector<std::string> looked;
  std::vector<std::string> rereads;
  std::optional<std::string> preparation = step(0, "mousePressed");
  std::vector<std::string> steps{step(0, "mousePressed"), step(1, "mouseReleased")};
  std::string verdict = R"({"v":1,"b":"engine_native_input"})";
  std::size_t input_fails_after = 99;
  std::vector<std::string> prepared;
  std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> asked;
  std::vector<std::string> dispatched;
};

TEST_F(WorkAgentPageActionTest, AClicksInputGoesToTheViewUntilTheRuntimesVerdict) {
  using Asked = std::tuple<std::uint64_t, std::uint32_t, bool>;
  EXPECT_EQ(act(view), std::vector<Answer>{verdict});
  EXPECT_EQ(looked, std::vector<std::string>{"{\"look\":1}"}) << "the world reads the page with the look's command";
  EXPECT_EQ(rereads, std::vector<std::string>{std::string(kLookReply)}) << "the action is made against that reading";
  EXPECT_EQ(prepared, std::vector<std::string>{"{\"o\":1}"}) << "the command goes to the preparation as it stands";
  EXPECT_EQ(dispatched, (std::vector<std::string>{"mousePressed", "mouseReleased"}));
  EXPECT_EQ(asked, (std::vector<Asked>{{9, 0, false}, {9, 1, false}, {9, 2, false}}));
}

TEST_F(WorkAgentPageActionTest, EveryWayAnActionEndsWithoutAVerdictIsAnsweredOnce) {
  using Asked = std::tuple<std::uint64_t, std::uint32_t, bool>;
  // The runtime refuses at once: its fault is the verdict and no input goes out.
  preparation = "E2:stale_reference";
  EXPECT_EQ(act(view), std::vector<Answer>{"E2:stale_reference"});
  EXPECT_TRUE(dispatched.empty());
  EXPECT_TRUE(asked.empty());

  // A page that reads otherwise than the look did has changed: no action is made, none handed to the runtime.
  page_now = R"({"v":1,"n":[{"k":1,"r":"button","n":"Sent"}]})";
  prepared.clear();
  EXPECT_EQ(act(view), std::vector<Answer>{std::unexpected(WorkAgentContexts::kActPageChanged)});
  EXPECT_TRUE(prepared.empty());
  page_now = kLookReply;

  // The preparation call fails: nothing reached the page.
  preparation.reset();
  EXPECT_EQ(act(view), std::vector<Answer>{std::unexpected(WorkAgentContexts::kActNotCarriedOut)});

  // A verdict over its bound is no verdict.
  preparation = step(0, "mousePressed");
  verdict = "{\"v\":1,\"pad\":\"" + std::string(600, 'x') + "\"}";
  dispatched.clear();
  asked.clear();
  EXPECT_EQ(act(view), std::vector<Answer>{std::unexpected(WorkAgentContexts::kActUnverified)});

  // The view refuses the first input, which may have reached the page all the same; the runtime hears the attempt
  // is over, so that its guard lets the page's own events through again.
  input_fails_after = 0;
  dispatched.clear();
  asked.clear();
  EXPECT_EQ(act(view), std::vector<Answer>{std::unexpected(WorkAgentContexts::kActUnverified)});
  EXPECT_EQ(dispatched, std::vector<std::string>{"mousePressed"});
  EXPECT_EQ(asked, (std::vector<Asked>{{9, 0, false}, {9, 1, true}}));

  EXPECT_EQ(act(nullptr), std::vector<Answer>{std::unexpected(WorkAgentContexts::kActNoContext)});
}

}  // namespace work_agent_page_port_test
