#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admission_stand_ins.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/page_assist_commands.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "program_futures.hpp"

namespace page_assist_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fault = ipc::page_assist::fault;
using ipc::page_assist::PageAssistDecisionV1;
using ipc::page_assist::PageAssistFaultV1;
using platform::host::InvokeAnswer;
using platform::host::json_body;

InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
const InvokeAnswer kFalse = ok("false");
const InvokeAnswer kTrue = ok("true");
const InvokeAnswer kPickUnavailable = ok(R"({"pick":null,"fault":{"reason":"unavailable"}})");

const std::string k64(64, 'a');
const std::string k65(65, 'a');

// A host that records what reached it and keeps its picks in the real pick book; its ports answer as scripted.
class ScriptedHost final : public PageAssistHost {
 public:
  std::vector<std::string> reached;
  PageAssistPicks picks;
  std::vector<std::uint64_t> outlines_removed;
  std::map<std::string, PageAssistPageFacts, std::less<>> pages;
  std::optional<std::vector<PageAssistFaultV1>> availability = std::vector<PageAssistFaultV1>{};
  PickerOutcome picker = PickerEnd::Cancelled;
  HandoffStart handoff = HandoffStart::NotOffered;
  std::optional<std::string> started_work;

  bool open_conversation(std::string_view space, std::string_view conversation) override {
    return note("open " + std::string(space) + " " + std::string(conversation));
  }
  void close_space_assist(std::string_view space) override { note("close " + std::string(space)); }
  bool stop_reply(std::string_view space) override { return note("stop " + std::string(space)) && space == "s1"; }
  bool new_conversation(std::string_view space) override { return note("new " + std::string(space)); }
  ipc::page_assist::PageAssistHistoryV1 conversation_history(std::string_view space) override {
    note("history " + std::string(space));
    ipc::page_assist::PageAssistHistoryV1 history;
    history.conversations.push_back({"c1", "First", std::string(space), 5.0});
    return history;
  }
  bool delete_conversation(std::string_view space, std::string_view conversation) override {
    return note("delete " + std::string(space) + " " + std::string(conversation));
  }
  bool resume_reply(std::string_view conversation, std::uint32_t reply) override {
    return note("resume " + std::string(conversation) + " " + std::to_string(reply));
  }
  bool cite_into_view(std::string_view conversation, std::uint32_t reply, std::uint8_t n) override {
    return note("cite " + std::string(conversation) + " " + std::to_string(reply) + " " + std::to_string(n));
  }
  bool focus_mark(std::string_view conversation, std::uint32_t, std::uint16_t block,
                  std::optional<std::uint8_t> n) override {
    return note("focus " + std::string(conversation) + " " + std::to_string(block) + " " +
                (n ? std::to_string(*n) : "none"));
  }
  bool decide_block(std::string_view conversation, std::uint32_t, std::uint16_t,
                    PageAssistDecisionV1 decision) override {
    return note("decide " + std::string(conversation) +
                (decision == PageAssistDecisionV1::Approve ? " approve" : " decline"));
  }
  bool detach_pick(std::string_view tab, std::uint64_t pick) override {
    note("detach " + std::string(tab) + " " + std::to_string(pick));
    if (!picks.detach(tab, pick)) return false;
    outlines_removed.push_back(pick);
    return true;
  }
  void cancel_element_pick(std::string_view tab) override { note("cancel " + std::string(tab)); }
  std::optional<PageAssistPageFacts> page_facts(std::string_view tab) override {
    note("facts " + std::string(tab));
    const auto found = pages.find(tab);
    if (found == pages.end()) return std::nullopt;
    return found->second;
  }
  asio::awaitable<std::optional<std::vector<PageAssistFaultV1>>> page_availability(std::string) override {
    co_return availability;
  }
  asio::awaitable<PickerOutcome> pick_element(std::string tab) override {
    note("picker " + tab);
    co_return picker;
  }
  void keep_pick(std::string_view tab, std::uint64_t pick) override {
    for (const std::uint64_t gone : picks.add(tab, pick)) outlines_removed.push_back(gone);
  }
  HandoffStart begin_handoff(std::string_view conversation, std::uint32_t, std::uint16_t) override {
    note("handoff " + std::string(conversation));
    return handoff;
  }
  asio::awaitable<std::optional<std::string>> start_handoff(std::string, std::uint32_t, std::uint16_t,
                                                            const CommandCall*) override {
    note("start");
    co_return started_work;
  }

  // The status and the questions: one Space "s1" whose tab in front is "t1".
  std::optional<PageAssistStatusFacts> status;
  std::optional<PageAssistAskState> ask = PageAssistAskState{true, true, false, 0};
  std::string selection = "picked words";
  std::vector<PageAssistPersonMessage> messages;
  bool turn_ran = false;

  std::optional<std::string> front_tab(std::string_view space) override {
    if (space != "s1") return std::nullopt;
    return "t1";
  }
  asio::awaitable<std::optional<PageAssistStatusFacts>> status_facts(std::string space, std::string tab) override {
    note("status " + space + " " + tab);
    co_return status;
  }
  asio::awaitable<std::optional<PageAssistAskState>> ask_state(std::string, std::string conversation) override {
    if (conversation != "c1" && conversation != "c.1") co_return std::nullopt;
    co_return ask;
  }
  asio::awaitable<PageAssistAttachRead> read_attachment(std::string tab,
                                                        ipc::page_assist::PageAssistAttachV1 attach) override {
    namespace read = ipc::page_assist::attachment;
    if (std::holds_alternative<ipc::page_assist::attach::Page>(attach)) co_return read::Page{tab, "a.example", "T"};
    if (const auto* element = std::get_if<ipc::page_assist::attach::Element>(&attach)) {
      if (element->pick != "7") co_return std::unexpected(fault::PageChanged{});
      co_return read::Element{tab, element->pick, "Section", "a.example"};
    }
    co_return read::Selection{tab, selection, "a.example"};
  }
  bool link_allowed(std::string_view link) override { return !link.contains("refused"); }
  std::optional<PageAssistTurn> add_person_message(PageAssistPersonMessage message) override {
    messages.push_back(std::move(message));
    return PageAssistTurn{3, run_turn()};
  }

 private:
  asio::awaitable<void> run_turn() {
    turn_ran = true;
    co_return;
  }
  bool note(std::string what) {
    reached.push_back(std::move(what));
    return true;
  }
};

// The program's own bodies, found by name in the registry's table, on an io_context the test polls.
class PageAssistCommands : public ::testing::Test {
 protected:
  PageAssistCommands() {
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(slot);
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
  }
  void install() { ASSERT_TRUE(slot->install(assist)); }
  InvokeAnswer invoke(std::string_view command, const std::string& body, std::string_view label = "main") {
    host.clear();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.answers().size(), 1U) << command;
    return host.answers().empty() ? InvokeAnswer{} : host.answers().front();
  }

  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<PageAssistHostSlot> slot = std::make_shared<PageAssistHostSlot>();
  std::shared_ptr<ScriptedHost> assist = std::make_shared<ScriptedHost>();
  platform::host::RecordingInvokeHost host{program_futures::spawn_program_futures(io)};
};

TEST(PageAssistShapes, KeyAndRecordTextsTakeTheirOwnCharactersUpToSixtyFour) {
  struct Case {
    std::string text;
    bool key;
    bool record;
  };
  const Case cases[] = {
      {"space-1_a", true, false}, {"conv-1.2", false, true}, {"Ab9", true, true},  {k64, true, true},
      {k65, false, false},        {"", false, false},        {"a b", false, false}, {"a/b", false, false},
      {"a:b", false, false},      {"caf\xC3\xA9", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_page_assist_key_text(c.text), c.key);
    EXPECT_EQ(is_page_assist_record_text(c.text), c.record);
  }
}

TEST_F(PageAssistCommands, ATextOfTheWrongShapeIsRefusedWithoutReachingTheHost) {
  install();
  struct Case {
    std::string_view command;
    std::string body;
    InvokeAnswer answer;
    std::vector<std::string> reached;
  };
  const Case cases[] = {
      {"page_assist_open", R"({"space":"s1","conversation":"c_1"})", kFalse, {}},
      {"page_assist_open", R"({"space":"s.1","conversation":"c1"})", kFalse, {}},
      {"page_assist_open", R"({"space":")" + k65 + R"(","conversation":"c1"})", kFalse, {}},
      {"page_assist_open", R"({"space":")" + k64 + R"(","conversation":")" + k64 + R"("})", kTrue,
       {"open " + k64 + " " + k64}},
      {"page_assist_delete", R"({"space":"s1","conversation":")" + k65 + R"("})", kFalse, {}},
      {"page_assist_delete", R"({"space":"s1","conversation":"c.1"})", kTrue, {"delete s1 c.1"}},
      {"page_assist_new", R"({"space":"s 1"})", kFalse, {}},
      {"page_assist_close", R"({"space":"s1"})", kTrue, {"close s1"}},
      {"page_assist_close", R"({"space":""})", kFalse, {}},
      {"page_assist_history", R"({"space":"s:1"})", ok(R"({"version":2,"conversations":[]})"), {}},
      {"page_assist_resume", R"({"conversation":"c/1","reply":3})", kFalse, {}},
      {"page_assist_resume", R"({"conversation":"c1","reply":3})", kTrue, {"resume c1 3"}},
      {"page_assist_cite", R"({"conversation":"c1","reply":3,"n":0})", kFalse, {}},
      {"page_assist_cite", R"({"conversation":"c1","reply":3,"n":2})", kTrue, {"cite c1 3 2"}},
      {"page_assist_focus", R"({"conversation":"c1","reply":3,"block":4,"n":null})", kTrue, {"focus c1 4 none"}},
      {"page_assist_focus", R"({"conversation":"c1","reply":3,"block":4,"n":1})", kTrue, {"focus c1 4 1"}},
      {"page_assist_decide", R"({"conversation":"c_1","reply":3,"block":4,"decision":"decline"})", kFalse, {}},
      {"page_assist_decide", R"({"conversation":"c1","reply":3,"block":4,"decision":"decline"})", kTrue,
       {"decide c1 decline"}},
      {"page_assist_pick", R"({"space":"s1","tab":"t.1"})", kPickUnavailable, {}},
      {"page_assist_pick_cancel", R"({"tab":"t.1"})", kFalse, {}},
      {"page_assist_pick_cancel", R"({"tab":"t1"})", kTrue, {"cancel t1"}},
      {"page_assist_continue", R"({"conversation":"c_1","reply":3,"block":4})",
       ok(R"({"work":null,"fault":{"reason":"unavailable"}})"), {}},
      // The Space of a stop is the host's to judge: any text reaches it.
      {"page_assist_stop", R"({"space":"s.1/x"})", kFalse, {"stop s.1/x"}},
      {"page_assist_stop", R"({"space":"s1"})", kTrue, {"stop s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    assist->reached.clear();
    EXPECT_EQ(invoke(c.command, c.body), c.answer);
    EXPECT_EQ(assist->reached, c.reached);
  }
}

TEST_F(PageAssistCommands, BeforeTheHostIsInstalledAndForARefusedCallerEachAnswersItsRefusal) {
  struct Case {
    std::string_view command;
    std::string body;
    InvokeAnswer answer;
  };
  const Case cases[] = {
      {"page_assist_history", R"({"space":"s1"})", ok(R"({"version":2,"conversations":[]})")},
      {"page_assist_pick", R"({"space":"s1","tab":"t1"})", kPickUnavailable},
      {"page_assist_continue", R"({"conversation":"c1","reply":1,"block":0})",
       ok(R"({"work":null,"fault":{"reason":"unavailable"}})")},
      {"page_assist_close", R"({"space":"s1"})", kFalse},
      {"page_assist_stop", R"({"space":"s1"})", kFalse},
      {"page_assist_pick_cancel", R"({"tab":"t1"})", kFalse},
      {"page_assist_detach", R"({"tab":"t1","pick":"7"})", kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(c.command, c.body), c.answer);
  }
  install();
  // Installed, the panel web view is still no caller of these commands; and the slot keeps its first host.
  EXPECT_FALSE(slot->install(std::make_shared<ScriptedHost>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke(c.command, c.body, "panel"), c.answer);
  }
  EXPECT_TRUE(assist->reached.empty());
  EXPECT_EQ(invoke("page_assist_history", R"({"space":"s1"})"),
            ok(R"({"version":2,"conversations":[{"id":"c1","title":"First","space":"s1","updated_ms":5.0}]})"));
}

TEST_F(PageAssistCommands, ADetachNamesItsPickInDecimalWithAnOptionalPlus) {
  install();
  assist->keep_pick("t1", 7);
  struct Case {
    std::string_view pick;
    InvokeAnswer answer;
  };
  const Case cases[] = {
      {"-7", kFalse}, {"+", kFalse}, {"7a", kFalse}, {"18446744073709551616", kFalse}, {"+7", kTrue}, {"7", kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    EXPECT_EQ(invoke("page_assist_detach", R"({"tab":"t1","pick":")" + std::string(c.pick) + "\"}"), c.answer);
  }
  EXPECT_EQ(assist->outlines_removed, std::vector<std::uint64_t>{7});
  EXPECT_EQ(parse_pick_text("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_pick_text("+007"), 7U);
}

TEST_F(PageAssistCommands, APickIsAnsweredNamedAndKeptWithTheThreeHighestOfItsTab) {
  install();
  assist->pages["t1"] = {"s1", "https://www.example.org:8443/a/b?q#f"};
  const std::string body = R"({"space":"s1","tab":"t1"})";
  for (const std::uint64_t number : {5, 9, 2}) {
    assist->picker = PageAssistPickedElement{number, "  Main\n\tarticle  "};
    const std::string expected = R"({"pick":{"tab":"t1","pick":")" + std::to_string(number) +
                                 R"(","label":"Main article","host":"example.org"},"fault":null})";
    EXPECT_EQ(invoke("page_assist_pick", body), ok(expected));
  }
  EXPECT_TRUE(assist->outlines_removed.empty());
  // A fourth pick: the lowest-numbered one loses its outline.
  assist->picker = PageAssistPickedElement{7, ""};
  EXPECT_EQ(invoke("page_assist_pick", body),
            ok(R"({"pick":{"tab":"t1","pick":"7","label":"Section","host":"example.org"},"fault":null})"));
  EXPECT_EQ(assist->outlines_removed, std::vector<std::uint64_t>{2});
  EXPECT_EQ(assist->picks.picks_of("t1"), (std::vector<std::uint64_t>{5, 7, 9}));
}

TEST_F(PageAssistCommands, APickEndsWithTheFaultOfItsTabItsPageOrItsPicker) {
  install();
  assist->pages["t1"] = {"s1", "https://example.org/"};
  assist->pages["t2"] = {"s2", "https://example.org/"};
  struct Case {
    std::string tab;
    std::optional<std::vector<PageAssistFaultV1>> availability;
    PickerOutcome picker;
    std::string answer;
  };
  const std::vector<PageAssistFaultV1> none;
  const Case cases[] = {
      {"t9", none, PickerEnd::Cancelled, R"({"pick":null,"fault":{"reason":"unavailable"}})"},
      {"t2", none, PickerEnd::Cancelled, R"({"pick":null,"fault":{"reason":"invalid"}})"},
      {"t1", std::nullopt, PickerEnd::Cancelled, R"({"pick":null,"fault":{"reason":"unavailable"}})"},
      {"t1", std::vector<PageAssistFaultV1>{fault::Loading{}, fault::NotWeb{}, fault::NoModel{}},
       PickerEnd::Cancelled, R"({"pick":null,"fault":{"reason":"not_web"}})"},
      {"t1", none, PickerEnd::Cancelled, R"({"pick":null,"fault":null})"},
      {"t1", none, PickerEnd::PageChanged, R"({"pick":null,"fault":{"reason":"page_changed"}})"},
      {"t1", none, PickerEnd::NotStarted, R"({"pick":null,"fault":{"reason":"unavailable"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.tab);
    assist->availability = c.availability;
    assist->picker = c.picker;
    EXPECT_EQ(invoke("page_assist_pick", R"({"space":"s1","tab":")" + c.tab + "\"}"), ok(c.answer));
  }
  EXPECT_TRUE(assist->picks.take_all().empty());
}

TEST(PageAssistPickNames, LabelsAreOneCleanLineCutAtAWordAndHostsAreBare) {
  struct Label {
    std::string name;
    std::string label;
  };
  const std::string word9 = "abcdefghi ";  // ten characters with its space
  std::string hundred;
  for (int i = 0; i < 10; ++i) hundred += word9;
  const Label labels[] = {
      {"", "Section"},
      {" \n\t ", "Section"},
      {"Sign\u00A0 in\r\nnow", "Sign in now"},
      {hundred, "abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi\u2026"},
      {std::string(100, 'x'), std::string(63, 'x') + "\u2026"},
      {std::string(64, 'y'), std::string(64, 'y')},
  };
  for (const Label& l : labels) {
    SCOPED_TRACE(l.name);
    const std::string label = page_assist_pick_label(l.name);
    EXPECT_EQ(label, l.label);
    EXPECT_LE(core::utf8::count_chars(label).value_or(99), kMaxPickLabelChars);
  }
  struct Host {
    std::string_view address;
    std::string_view host;
  };
  const Host hosts[] = {
      {"https://www.example.org:8443/path", "example.org"},
      {"http://news.example.org?x=1", "news.example.org"},
      {"HTTPS://WWW.Example.org#top", "Example.org"},
      {"https://wwwx.example.org/", "wwwx.example.org"},
      {"https://a.www.example.org/", "a.www.example.org"},
      {"https://[::1]:8080/", "[::1]"},
      {"https://example.org:/", "example.org:"},
  };
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.address);
    EXPECT_EQ(page_assist_pick_host(h.address), h.host);
  }
}

TEST_F(PageAssistCommands, ContinuingInWorkAnswersTheNewWorkOrWhyNot) {
  install();
  struct Case {
    HandoffStart start;
    std::optional<std::string> work;
    std::string answer;
    bool started;
  };
  const Case cases[] = {
      {HandoffStart::NotOffered, "w1", R"({"work":null,"fault":{"reason":"invalid"}})", false},
      {HandoffStart::WorkOff, "w1", R"({"work":null,"fault":{"reason":"ai_off"}})", false},
      {HandoffStart::Starting, std::nullopt, R"({"work":null,"fault":{"reason":"unavailable"}})", true},
      {HandoffStart::Starting, "01J0WORK", R"({"work":"01J0WORK","fault":null})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    assist->reached.clear();
    assist->handoff = c.start;
    assist->started_work = c.work;
    EXPECT_EQ(invoke("page_assist_continue", R"({"conversation":"c1","reply":2,"block":1})"), ok(c.answer));
    EXPECT_EQ(assist->reached.size(), c.started ? 2U : 1U);
  }
}

// ---- Status and questions -------------------------------------------------------------------------------------------

std::string unavailable_status(const std::string& space) {
  return R"({"version":2,"space":")" + space +
         R"(","tab":null,"availability":"unavailable","page":null,"model":null,)"
         R"("suggestions":[],"selection":null,"can_pick":false,"styled":false,)"
         R"("conversation":{"id":"","title":null,"messages":[],"seq":0}})";
}
const std::string kUnavailableStatusS1 = unavailable_status("s1");

TEST_F(PageAssistCommands, TheStatusIsTheUnavailableOneForABadTextARefusedCallerOrNoHost) {
  // Before the host is installed.
  EXPECT_EQ(invoke("page_assist_status", R"({"space":"s1","tab":null})"), ok(kUnavailableStatusS1));
  install();
  assist->status = PageAssistStatusFacts{};
  struct Case {
    std::string body;
    std::string_view label;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"space":")" + k65 + R"("})", "main", unavailable_status(k65)},
      {R"({"space":"s.1"})", "main", unavailable_status("s.1")},
      {R"({"space":"s1","tab":"t.1"})", "main", kUnavailableStatusS1},
      {R"({"space":"s1"})", "panel", kUnavailableStatusS1},
      // A Space the host has no tab in front for.
      {R"({"space":"s2"})", "main", unavailable_status("s2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(invoke("page_assist_status", c.body, c.label), ok(c.answer));
  }
  EXPECT_TRUE(assist->reached.empty());
  // A tab the host cannot use for the Space.
  assist->status.reset();
  EXPECT_EQ(invoke("page_assist_status", R"({"space":"s1","tab":"t9"})"), ok(kUnavailableStatusS1));
  EXPECT_EQ(assist->reached, std::vector<std::string>{"status s1 t9"});
}

TEST_F(PageAssistCommands, TheStatusShowsTheTabInFrontWithItsTextsOnOneLineCutAtAWord) {
  install();
  // Ten words of 13 characters, each followed by a space (one by a line break): the 120th character falls inside
  // the ninth word, so the title keeps eight words and the ellipsis.
  std::string title;
  for (int i = 0; i < 10; ++i) title += "wordwordword" + std::to_string(i) + (i == 3 ? "\n" : " ");
  const std::string selection = std::string(50, 's') + "\t" + std::string(50, 't');
  PageAssistStatusFacts facts;
  facts.address = "https://www.a.example:8443/path?q";
  facts.title = title;
  facts.selection = selection;
  facts.model = PageAssistModelFacts{"m1", "Model", std::nullopt};
  facts.suggestions = {ipc::page_assist::PageAssistSuggestionV1::Summarize};
  facts.can_pick = true;
  facts.styled = true;
  assist->status = facts;
  assist->availability = std::vector<PageAssistFaultV1>{fault::Loading{}, fault::NotWeb{}};

  const auto status = nlohmann::json::parse(invoke("page_assist_status", R"({"space":"s1"})").json);
  EXPECT_EQ(assist->reached, std::vector<std::string>{"status s1 t1"});
  EXPECT_EQ(status["version"], 2);
  EXPECT_EQ(status["tab"], "t1");
  EXPECT_EQ(status["availability"], "not_web");
  EXPECT_EQ(status["page"]["host"], "a.example");
  const std::string shown_title = status["page"]["title"];
  EXPECT_EQ(core::utf8::count_chars(shown_title).value_or(0), 112U);
  EXPECT_TRUE(shown_title.ends_with("wordwordword7\u2026")) << shown_title;
  EXPECT_EQ(shown_title.find('\n'), std::string::npos);
  EXPECT_EQ(status["selection"], std::string(50, 's') + "\u2026");
  EXPECT_EQ(status["model"], nlohmann::json::parse(R"({"id":"m1","name":"Model","effort":null})"));
  EXPECT_EQ(status["suggestions"], nlohmann::json::parse(R"(["summarize"])"));
  // Nothing is picked on a page the assistant may not read.
  EXPECT_FALSE(status["can_pick"]);
  EXPECT_TRUE(status["styled"]);

  const std::pair<std::uint8_t, std::string_view> efforts[] = {{0, "low"}, {1, "medium"}, {2, "high"}, {4, "high"}};
  assist->availability = std::vector<PageAssistFaultV1>{};
  for (const auto& [effort, name] : efforts) {
    SCOPED_TRACE(effort);
    facts.model->effort = effort;
    assist->status = facts;
    const auto shown = nlohmann::json::parse(invoke("page_assist_status", R"({"space":"s1","tab":"t2"})").json);
    EXPECT_EQ(shown["model"]["effort"], name);
    EXPECT_EQ(shown["availability"], "ready");
    EXPECT_TRUE(shown["can_pick"]);
    EXPECT_EQ(shown["tab"], "t2");
  }
}

TEST_F(PageAssistCommands, AQuestionIsAdmittedOrAnsweredItsOneFault) {
  install();
  const std::string k8192(8'192, 'x');
  const std::string k8193(8'193, 'x');
  auto ask = [](std::string conversation, std::string text, std::string attachments) {
    return R"({"request":{"space":"s1","conversation":")" + conversation + R"(","text":")" + text +
           R"(","suggestion":null,"attachments":[)" + attachments + "]}}";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string reason;  // empty: admitted
    std::optional<std::vector<PageAssistFaultV1>> availability = std::vector<PageAssistFaultV1>{};
    PageAssistAskState state = {true, true, false, 0};
    std::string selection = "words";
  };
  const Case cases[] = {
      {"underscore conversation", ask("c_1", "hi", ""), "invalid"},
      {"dotted conversation", ask("c.1", "hi", ""), ""},
      {"unknown conversation", ask("c2", "hi", ""), "invalid"},
      {"8192 bytes", ask("c1", k8192, ""), ""},
      {"8193 bytes", ask("c1", k8193, ""), "invalid"},
      {"no words", ask("c1", "", ""), "invalid"},
      {"a suggestion without words",
       R"({"request":{"space":"s1","conversation":"c1","text":"","suggestion":"summarize","attachments":[]}})", ""},
      {"bad tab text", ask("c1", "hi", R"({"kind":"page","tab":"t.1"})"), "invalid"},
      {"tab not in front", ask("c1", "hi", R"({"kind":"page","tab":"t2"})"), "invalid"},
      {"page", ask("c1", "hi", R"({"kind":"page","tab":"t1"})"), ""},
      {"element 12a", ask("c1", "hi", R"({"kind":"element","tab":"t1","pick":"12a"})"), "invalid"},
      {"element 2^64", ask("c1", "hi", R"({"kind":"element","tab":"t1","pick":"18446744073709551616"})"), "invalid"},
      {"element +7", ask("c1", "hi", R"({"kind":"element","tab":"t1","pick":"+7"})"), "invalid"},
      {"stale element", ask("c1", "hi", R"({"kind":"element","tab":"t1","pick":"8"})"), "page_changed"},
      {"element", ask("c1", "hi", R"({"kind":"element","tab":"t1","pick":"7"})"), ""},
      {"empty selection", ask("c1", "hi", R"({"kind":"selection","tab":"t1"})"), "no_selection",
       std::vector<PageAssistFaultV1>{}, {true, true, false, 0}, " \n\t"},
      {"loading", ask("c1", "hi", ""), "loading", std::vector<PageAssistFaultV1>{fault::Loading{}}},
      {"unassessed page", ask("c1", "hi", ""), "unavailable", std::nullopt},
      {"ai off", ask("c1", "hi", ""), "ai_off", std::vector<PageAssistFaultV1>{}, {false, true, false, 0}},
      {"no model", ask("c1", "hi", ""), "no_model", std::vector<PageAssistFaultV1>{}, {true, false, false, 0}},
      {"running reply", ask("c1", "hi", ""), "busy", std::vector<PageAssistFaultV1>{}, {true, true, true, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assist->messages.clear();
    assist->turn_ran = false;
    assist->availability = c.availability;
    assist->ask = c.state;
    assist->selection = c.selection;
    const InvokeAnswer answer = invoke("page_assist_ask", c.body);
    if (c.reason.empty()) {
      EXPECT_EQ(answer, ok(R"({"reply":3,"fault":null})"));
      EXPECT_EQ(assist->messages.size(), 1U);
      EXPECT_TRUE(assist->turn_ran);
    } else {
      EXPECT_EQ(answer, ok(R"({"reply":null,"fault":{"reason":")" + c.reason + R"("}})"));
      EXPECT_TRUE(assist->messages.empty());
    }
  }
  // A refused caller, and a Space with no tab in front.
  EXPECT_EQ(invoke("page_assist_ask", ask("c1", "hi", ""), "panel"),
            ok(R"({"reply":null,"fault":{"reason":"unavailable"}})"));
  EXPECT_EQ(invoke("page_assist_ask", R"({"request":{"space":"s2","conversation":"c1","text":"hi","suggestion":null,)"
                                      R"("attachments":[]}})"),
            ok(R"({"reply":null,"fault":{"reason":"unavailable"}})"));
  // What reaches the host of a selection is its start, one line cut at a word.
  assist->availability = std::vector<PageAssistFaultV1>{};
  assist->ask = PageAssistAskState{true, true, false, 0};
  assist->selection = std::string(50, 'f') + "  line\n" + std::string(90, 'w');
  ASSERT_EQ(invoke("page_assist_ask", ask("c1", "see (https://a.example/x).", R"({"kind":"selection","tab":"t1"})")),
            ok(R"({"reply":3,"fault":null})"));
  ASSERT_EQ(assist->messages.size(), 1U);
  EXPECT_EQ(assist->messages[0].attachments,
            (std::vector<ipc::page_assist::PageAssistAttachmentV1>{
                ipc::page_assist::attachment::Selection{"t1", std::string(50, 'f') + " line\u2026", "a.example"}}));
  EXPECT_EQ(assist->messages[0].links, std::vector<std::string>{"https://a.example/x"});
}

TEST(PageAssistLinks, TheLinksNamedAreBareWebLinksWithinTheirBounds) {
  const auto allow_all = [](std::string_view) { return true; };
  const std::string long_link = "https://a.example/" + std::string(2'049 - 18, 'x');
  const std::string longest_link = "https://a.example/" + std::string(2'048 - 18, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"see (https://a.example/x).", {"https://a.example/x"}},
      {"<http://b.example>, \"https://c.example/?q=1\"!? 'https://d.example';", 
       {"http://b.example", "https://c.example/?q=1", "https://d.example"}},
      {"ftp://e.example www.f.example https:/g.example HTTPS://h.example", {}},
      {"a\u00a0https://i.example\u2003https://j.example", {"https://i.example", "https://j.example"}},
      {long_link + " " + longest_link, {longest_link}},
      {"https://refused.example https://k.example", {"https://k.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(harvest_named_links(c.text, 0, [](std::string_view link) { return !link.contains("refused"); }),
              c.links);
  }
  EXPECT_EQ(harvest_named_links("https://a.example https://b.example", 4'095, allow_all),
            std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE(harvest_named_links("https://a.example", 4'096, allow_all).empty());
}

}  // namespace page_assist_commands_test
