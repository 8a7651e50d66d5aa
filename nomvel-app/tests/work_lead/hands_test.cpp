/*
 * Checks the rules around the helper parts a run starts: how many may exist and work at once,
 * whether a part goes through a connection or a website, which needs survive its evidence, and
 * what its report says. Most tests walk a table of cases through one function and compare exact
 * values, so a changed word in a prompt or question fails here too. The pool test instead drives
 * real coroutines on an io_context under a hand-moved clock, which it publishes through a static
 * pointer and must clear again. SCOPED_TRACE or a streamed name ties many table failures to their
 * case.
 */
#include "nomvel/app/work_lead/hands.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>

#include "nomvel/platform/manual_asio_timer.hpp"

#include <string>
#include <vector>

namespace lead_hands_test {

using namespace nomvel::app::work_lead;
using State = cwp::WorkPartStateV1;
using Reason = cwp::WorkPartReasonV1;

// Admission and permits are two separate gates: admit_part takes a place in the run at once, while
// run_part_with_permit makes the part wait for one of the pool's permits. Six parts pass the first
// gate here and compete for four places at the second.
TEST(HandsPool, FourPartsRunAtOnceAndTheRestStartInTheOrderTheyWaited) {
  nomvel::platform::ManualClock clock;
  // The timers read their time through this static pointer, so it has to be set before any part
  // creates a timer. From then on, time moves only when the loop below advances the clock, which
  // makes the order of endings the same on each test run.
  manual_asio_timer::ManualAsioClock::source = &clock;
  asio::io_context io;
  LeadState state;
  const auto pool = StepGate::make(kHandsPoolPermits);
  std::vector<int> started;
  std::size_t running = 0;
  std::size_t most_running = 0;
  // An empty slot means that the part's completion handler never ran. Comparing with a plain bool
  // later therefore catches a part that hung as well as one that ended the wrong way.
  std::vector<std::optional<bool>> ended(6);
  for (int i = 0; i < 6; ++i) {
    auto hold = admit_part(state);
    // The hold is dereferenced a few lines below, so a refusal has to end the test here instead of
    // being merely recorded.
    ASSERT_TRUE(hold.has_value());
    // Part 1 stops by throwing, part 2 fails; each takes a different time.
    auto body = [&, i]() -> asio::awaitable<PartOutcome> {
      started.push_back(i);
      // The count is raised before it is compared, so the part now starting is included in the
      // peak. Plain integers are enough because the handlers run on the one thread that polls.
      most_running = std::max(most_running, ++running);
      manual_asio_timer::ManualTimer wait(co_await asio::this_coro::executor);
      // Parts 0 to 5 wait 60, 50, 40, 30, 20 and 10 ms. Part 3 ends after about 30 ms and admits
      // part 4; part 2 ends at about 40 ms and admits part 5. Later parts have shorter waits, so a
      // pool that let everyone in at once would show six running, and one that served waiters in
      // another order would change the started list.
      wait.expires_after(std::chrono::milliseconds(10 * (6 - i)));
      // With as_tuple, the timer's error code comes back as a value instead of an exception, so
      // the one exception a body can raise on purpose is the throw for part 1.
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // The count drops before the throw below; otherwise part 1 would stay counted as running and
      // the peak would come out too high.
      --running;
      if (i == 1) throw std::runtime_error("stopped");
      PartOutcome outcome;
      outcome.state = i == 2 ? State::Failed : State::Done;
      co_return outcome;
    };
    // Each hold moves into its part, so it outlives the loop pass that created it. The handler
    // looks only at the exception pointer: part 1 is recorded as false, while part 2, which
    // returns a Failed outcome normally, is recorded as true.
    asio::co_spawn(io, run_part_with_permit(pool, std::move(*hold), body),
                   [&ended, i](std::exception_ptr failure, PartOutcome) { ended[i] = failure == nullptr; });
  }
  // Nothing has been polled yet, so no body has run. The count is already 6 because a part is
  // active from its admission, including the time it spends waiting for a permit.
  EXPECT_EQ(state.active_part_count(), 6u);
  // Polling comes before advancing, so the first parts start and arm their timers at the starting
  // time. The 200 steps give 200 ms of clock time, well past the 60 ms that the longest part
  // needs, and no real time is waited for.
  for (int step = 0; step < 200; ++step) {
    // Once an io_context has run out of work it stays stopped, and further polls return without
    // running anything until it is restarted.
    io.restart();
    io.poll();
    clock.advance(std::chrono::milliseconds(1));
  }
  // The clock is a local of this test, so a static pointer left set would dangle for whichever
  // test uses the timers next.
  manual_asio_timer::ManualAsioClock::source = nullptr;
  // Part 3, the shortest of the first four, ends first and lets part 4 in (not part 5, which began to wait later);
  // part 5 follows when part 2 ends.
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Exactly 4 shows both sides of the rule: the pool never lets a fifth part in, and it really
  // runs parts side by side, not one after another.
  EXPECT_EQ(most_running, 4u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ended[i], i != 1) << i;
  // Part 1 left by an exception, so a full pool here means that its permit came back on that path
  // as well. A lost permit would shrink the pool for the rest of its life.
  EXPECT_EQ(pool->available(), kHandsPoolPermits);
  EXPECT_EQ(state.active_part_count(), 0u);
  // A hold given back twice never counts below nothing.
  state.release_active_part();
  EXPECT_EQ(state.active_part_count(), 0u);
}

// The limit of 16 counts parts started over the whole run, not parts active now. The test reaches
// it with every hold alive, then drops them and asks again.
TEST(HandsAdmission, TheSeventeenthPartIsRefused) {
  LeadState state;
  std::vector<ActivePartHold> holds;
  for (int i = 0; i < 16; ++i) {
    auto hold = admit_part(state);
    ASSERT_TRUE(hold.has_value()) << i;
    // Keeping the holds in a vector keeps the parts active; a hold destroyed at the end of each
    // pass would give its place back, and the drop to zero after clear() would prove nothing.
    holds.push_back(std::move(*hold));
  }
  const auto seventeenth = admit_part(state);
  // error() may be read only when there is no value, so the test stops here if the part was let
  // in.
  ASSERT_FALSE(seventeenth.has_value());
  EXPECT_EQ(seventeenth.error(), "A run holds at most 16 parts; finish the work with the parts you have");
  holds.clear();
  EXPECT_EQ(state.active_part_count(), 0u);
  // Parts that ended leave the run's count of started parts as it was.
  EXPECT_FALSE(admit_part(state).has_value());
}

// The refusal builder must give the same sentence that admit_part returned at the limit, with the
// number filled in. The hint goes on a line of its own after the brief, joined by a single
// newline.
TEST(HandsAdmission, RefusalTextsAndTheHint) {
  EXPECT_EQ(parts_limit_refusal(16), "A run holds at most 16 parts; finish the work with the parts you have");
  EXPECT_EQ(brief_with_hint("Two adults", "Look at the map view."), "Two adults\nLook at the map view.");
  EXPECT_TRUE(kPagesBlockedRefusal.starts_with("Pages cannot open in this request now"));
}

// Matching ignores case and needs a word edge on both sides. "tracker," matches because a comma
// ends the word, while "notebook" does not match "note". The two functions are independent: "Use
// the connection for the tracker" asks for a connection without naming "board".
TEST(HandsConnection, TheConnectionIsNamedOnlyAsAWholeWord) {
  struct Case {
    const char* request;
    const char* connection;
    bool names;
    bool asks;
  };
  // The accented case guards against a byte-wise edge test: the byte before "note" belongs to a
  // two-byte letter, and treating it as a non-letter would wrongly find a whole word.
  // "connector's" counts as the word connector, while the plural "connections" is a different word
  // and asks for nothing.
  const Case cases[] = {
      {"Add it to my Note list", "note", true, false},
      {"Open my notebook", "note", false, false},
      {"Check the tracker, please", "Tracker", true, false},
      {"Use the connection for the tracker", "board", false, true},
      {"via MCP.", "board", false, true},
      {"the connector's list", "board", false, true},
      {"the connections page", "board", false, false},
      {"m\u00e9note", "note", false, false},
      {"", "note", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_names_connection(c.request, c.connection), c.names);
    EXPECT_EQ(request_asks_for_connection(c.request), c.asks);
  }
  // An empty name is found at every position of any text, so without a rule of its own it would
  // count as named in each request.
  EXPECT_FALSE(request_names_connection("anything", ""));
}

// The wording of the choices and the reader of the answers have to move together, since an answer
// comes back as the text of the choice. A choice reworded on one side alone would be read as
// NotNow.
TEST(HandsConnection, QuestionsAndWhatTheirAnswersRecord) {
  const RunQuestion with = connection_question("Board", true);
  EXPECT_EQ(with.text, "Use your Board connection, or work on the website?");
  EXPECT_EQ(with.choices,
            (std::vector<std::string>{"Use connection", "Use the website", "Always the website", "Not now"}));
  const RunQuestion without = connection_question("Board", false);
  EXPECT_EQ(without.text, "Work on the Board website, or connect Board first?");
  EXPECT_EQ(without.choices,
            (std::vector<std::string>{"Use the website", "Connect Board", "Always the website", "Not now"}));

  struct Case {
    const char* answer;
    ConnectionChoice choice;
    std::optional<std::uint8_t> decision;
  };
  // Case and surrounding spaces are ignored, but the whole phrase must match: "Connect" alone is
  // not "Connect Board" and falls back to NotNow, as any unknown answer does. The recorded numbers
  // are 0 for the website once, 1 for always and 2 for not now. Choosing or adding a connection
  // records nothing.
  const Case cases[] = {
      {"Use connection", ConnectionChoice::Connection, std::nullopt},
      {"use the WEBSITE", ConnectionChoice::WebsiteOnce, 0},
      {"Always the website", ConnectionChoice::WebsiteAlways, 1},
      {"Connect Board", ConnectionChoice::Connect, std::nullopt},
      {"Not now", ConnectionChoice::NotNow, 2},
      {"something else", ConnectionChoice::NotNow, 2},
      {"  USE THE WEBSITE ", ConnectionChoice::WebsiteOnce, 0},
      {"Connect", ConnectionChoice::NotNow, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(read_connection_choice(c.answer), c.choice);
    EXPECT_EQ(connection_choice_decision(c.choice), c.decision);
  }
}

// Ask is the result when nothing settles the route. Without a web host the question is skipped
// altogether, and the part takes the connection if there is one and the website if not.
TEST(HandsConnection, ThePartGoesWithoutAQuestionWhenTheRunOrTheRequestSays) {
  struct Case {
    const char* name;
    PartAppView app;
    const char* request;
    PartRoute route;
  };
  // The view's values are the app's name, web host, connection, whether the run already chose the
  // connection, and the recorded decision. Decision 1 sends the part to the website, but 0 covered
  // a single run and so leads back to Ask. "via mcp" asks for a connection, yet with none present
  // it still ends in Ask, where the person can choose to connect one.
  const Case cases[] = {
      {"no web host, a connection", {"Board", std::nullopt, "board", false, std::nullopt}, "list cards",
       PartRoute::Connection},
      {"no web host, no connection", {"Board", std::nullopt, std::nullopt, false, std::nullopt}, "list cards",
       PartRoute::Website},
      {"the request says use the connection", {"Board", "board.test", "board", false, std::nullopt},
       "Use the connection to list cards", PartRoute::Connection},
      {"the request names the connection", {"Board", "board.test", "board", false, std::nullopt},
       "list my Board cards", PartRoute::Connection},
      {"a longer word is not the name", {"Board", "board.test", "board", false, std::nullopt},
       "list my boardroom bookings", PartRoute::Ask},
      {"the run chose the connection", {"Board", "board.test", "board", true, std::nullopt}, "list cards",
       PartRoute::Connection},
      {"a standing website decision", {"Board", "board.test", "board", false, 1}, "list cards", PartRoute::Website},
      {"a decision for this run only asks again", {"Board", "board.test", "board", false, 0}, "list cards",
       PartRoute::Ask},
      {"no connection, connection words", {"Board", "board.test", std::nullopt, false, std::nullopt},
       "via mcp", PartRoute::Ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_part_without_question(c.app, c.request), c.route);
  }
}

// A given site decides before the words do: "reviews.example" yields no app even though title and
// goal both name Linear. The words count when a browser part has no site, and for connection
// parts, which carry a service instead.
TEST(HandsConnection, ThePartsAppComesFromItsSiteOrItsWordsWithThePersonsConnectionForIt) {
  using Server = nomvel::ipc::work::connections::WorkServerV1;
  const auto server = [](std::string id, std::string name, bool enabled = true) {
    Server s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.enabled = enabled;
    return s;
  };
  // Linear can be recognised from this first server's id alone, as its display name "Acme issues"
  // does not mention the app; the display name is what the facts return. The second server is
  // turned off, so Notion is expected without a usable connection.
  const std::vector<Server> servers = {server("tracker-linear", "Acme issues"), server("notion", "Notes", false)};
  const auto request = [](cwp::WorkHelperV1 helper, std::optional<std::string> site, std::string title,
                          std::string goal, std::optional<std::string> service = std::nullopt) {
    PartRequest r;
    r.title = std::move(title);
    r.goal = std::move(goal);
    r.helper = helper;
    r.site = std::move(site);
    r.service = std::move(service);
    return r;
  };
  // The fourth value is the person's own connection and the fifth is the name under which one can
  // be added. They are independent: Notion has the fifth without the fourth, and Google Calendar
  // has neither.
  const auto linear = [](std::optional<std::string> connection) {
    return seams::PartAppFacts{"Linear", "linear.app", "linear.app", std::move(connection), "Linear"};
  };
  const seams::PartAppFacts notion{"Notion", "notion.com", "www.notion.com", std::nullopt, "Notion"};
  const seams::PartAppFacts calendar{"Google Calendar", "google.com", "calendar.google.com", std::nullopt,
                                     std::nullopt};
  using H = cwp::WorkHelperV1;
  struct Case {
    const char* name;
    PartRequest request;
    std::optional<seams::PartAppFacts> facts;
  };
  const Case cases[] = {
      {"no known app", request(H::Browser, "hotel.example", "Stay", "Rooms in Rome"), std::nullopt},
      {"no site and no app named", request(H::Browser, std::nullopt, "Stay", "Rooms in Rome"), std::nullopt},
      {"the app's public vendor pages", request(H::Browser, "linear.app", "Plans", "Compare Linear pricing plans"),
       std::nullopt},
      {"a site not the app's own, though the words name it",
       request(H::Browser, "reviews.example", "Linear", "Read reviews of Linear"), std::nullopt},
      {"a site of another registrable site with the app's name", request(H::Browser, "github.io", "Pages", "Docs"),
       std::nullopt},
      {"the app's site, with the person's connection", request(H::Browser, "LINEAR.app", "Board", "List my issues"),
       linear("Acme issues")},
      {"the app's former domain, its connection turned off",
       request(H::Browser, "www.notion.so", "Notes", "Sort my notes"), notion},
      {"the app named by two words of the goal, no connection to add",
       request(H::Browser, std::nullopt, "Day", "Read my google calendar for today"), calendar},
      {"a connection part by the service it names",
       request(H::Connection, std::nullopt, "Board", "List my issues", "Linear"), linear("Acme issues")},
      {"a connection part by the app its words name",
       request(H::Connection, std::nullopt, "Board", "Open issues in Linear", "Acme issues"), linear("Acme issues")},
      {"vendor words leave a connection part its app", request(H::Connection, std::nullopt, "Plans", "Linear pricing"),
       linear("Acme issues")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool listed = false;
    // The servers are handed over as a callback so that the lookup can be skipped. The flag
    // records whether it was called.
    const auto facts = part_app_facts(c.request, [&] {
      listed = true;
      return servers;
    });
    EXPECT_EQ(facts, c.facts);
    // The connections are read only for a part on a known app.
    EXPECT_EQ(listed, c.facts.has_value());
  }
  // Only a part kept to the app's public pages is told how to connect it, and only when it could be connected.
  struct Vendor {
    const char* name;
    PartRequest request;
    std::vector<Server> servers;
    std::optional<std::string> connect;
  };
  // The first row is the base case: public pages, an app that can be connected and no connection
  // yet. The third row differs from it only in the server list, where the Linear connection
  // already exists, so there is nothing to suggest. A research part without a site is still
  // recognised by its words.
  const Vendor vendors[] = {
      {"pricing of an app to connect", request(H::Browser, "linear.app", "Plans", "Linear pricing"), {}, "Linear"},
      {"research of its docs", request(H::Research, std::nullopt, "Docs", "Read the Linear docs"), {}, "Linear"},
      {"the person has its connection", request(H::Browser, "linear.app", "Plans", "Linear pricing"), servers,
       std::nullopt},
      {"an app without a connection to add",
       request(H::Browser, "slack.com", "Plans", "Slack pricing"),
       {},
       std::nullopt},
      {"not its public pages", request(H::Browser, "linear.app", "Board", "List my issues"), {}, std::nullopt},
      {"a connection part", request(H::Connection, std::nullopt, "Plans", "Linear pricing"), {}, std::nullopt},
  };
  for (const Vendor& v : vendors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(vendor_app_to_connect(v.request, [&] { return v.servers; }), v.connect);
  }
  // The code host's command-line tool is no connection the part may use.
  EXPECT_EQ(part_app_facts(request(H::Browser, "github.com", "Issues", "My open issues"),
                           [] { return std::vector<Server>{}; }),
            (seams::PartAppFacts{"GitHub", "github.com", "github.com", std::nullopt, std::nullopt}));
}

// The smallest helper that satisfies the interface, used to give a profile a provider. The test
// asks only whether a profile with a provider earns an object, so the tool box is null and the
// instructions are empty.
class ConnectionHelper final : public seams::PartHelper {
 public:
  cwp::WorkHelperV1 kind() const override { return cwp::WorkHelperV1::Connection; }
  std::uint8_t model_route() const override { return 0; }
  std::string_view instructions() const override { return ""; }
  std::shared_ptr<seams::PartToolBox> tool_box() override { return nullptr; }
  std::uint8_t turn_budget() const override { return 1; }
  asio::awaitable<std::vector<ChangeEntry>> end_of_work(seams::PartCall, std::string) override {
    // The co_return makes this body a coroutine, so awaiting it finishes at once with an empty
    // list of changes.
    co_return std::vector<ChangeEntry>{};
  }
};

// Each refused case changes one thing from a failed browse part that does earn an object: the
// profile, the nothing_found flag, the state, or an object already placed.
TEST(HandsFoundObject, OnlyABuiltInSearchingPartThatPlacedNothingGetsOne) {
  const nomvel::core::Ulid object{7, 9};
  const auto browse = built_in_profile(PartProfileKind::Browse);
  PartOutcome failed;
  failed.state = State::Failed;
  ASSERT_TRUE(part_earns_found_object(failed, browse));
  EXPECT_TRUE(part_earns_found_object(failed, built_in_profile(PartProfileKind::Research)));
  EXPECT_FALSE(part_earns_found_object(failed, built_in_profile(PartProfileKind::Folders)));
  HelperProfile provider;
  provider.provider = std::make_shared<ConnectionHelper>();
  EXPECT_FALSE(part_earns_found_object(failed, provider));
  // The variants are copies taken while the outcome is still untouched. They must come before
  // take_found_object, which rewrites the original.
  PartOutcome nothing = failed;
  nothing.nothing_found = true;
  EXPECT_FALSE(part_earns_found_object(nothing, browse));
  PartOutcome stopped = failed;
  stopped.state = State::Stopped;
  EXPECT_FALSE(part_earns_found_object(stopped, browse));
  PartOutcome placed = failed;
  placed.created.push_back(object);
  EXPECT_FALSE(part_earns_found_object(placed, browse));

  // Taking the object turns the failure into a success: the state becomes Done, the summary is
  // built from the count, here "5 found", and the object is listed as created by the part.
  take_found_object(failed, object, 5);
  EXPECT_EQ(failed.state, State::Done);
  EXPECT_EQ(failed.summary, "5 found");
  EXPECT_EQ(failed.created, std::vector<nomvel::core::Ulid>{object});
  // An outcome that names a need keeps its Failed state and gets no summary, so the person is
  // still told about the sign-in even though something was found.
  PartOutcome needing;
  needing.state = State::Failed;
  needing.need = cwp::need::SignIn{"shop.test"};
  take_found_object(needing, object, 2);
  EXPECT_EQ(needing.state, State::Failed);
  EXPECT_FALSE(needing.summary);
}

// Only the first line counts, so text that starts with a newline gives no summary at all instead
// of moving on to "second". A row of 100 letters is cut to 77 plus the ellipsis, which is 78
// characters or 80 bytes in UTF-8.
TEST(HandsRow, TheRowSummaryIsTheFirstLineCut) {
  EXPECT_EQ(part_row_summary(std::nullopt), std::nullopt);
  EXPECT_EQ(part_row_summary(std::string("")), std::nullopt);
  EXPECT_EQ(part_row_summary(std::string("\nsecond")), std::nullopt);
  EXPECT_EQ(part_row_summary(std::string("3 homes\nand more")), "3 homes");
  EXPECT_EQ(part_row_summary(std::string(100, 's')), std::string(77, 's') + "\u2026");
}

// The report has a fixed order: heading, placed objects or guidance after a failure, native
// records, then the part's own text. Sections without content vanish together with their headings,
// as the two reports on unsuccessful parts show.
TEST(HandsReport, PartsReportInTheirOrder) {
  PartOutcome done;
  done.state = State::Done;
  done.summary = "3 homes";
  done.text = "Homes s1 s2";
  PartReportInputs inputs{"Stay", cwp::WorkHelperV1::Browser, &done, "", std::nullopt,
                          {"- picks 01ARZ3NDEKTSV4RRFFQ69G5FAV: Homes"}, "r1 Home A\n"};
  EXPECT_EQ(build_part_report(inputs),
            "Part Stay (browser) done: 3 homes\n"
            "Objects it placed, which stand in the result as they are (never place another object of the same "
            "things; to line up offers of the same thing from several sites, create one new picks with them side by "
            "side and leave this one as it is):\n- picks 01ARZ3NDEKTSV4RRFFQ69G5FAV: Homes\n"
            "Native records (select r keys with data.records; values remain native). A field marked unknown was not "
            "shown by the page: say it was not shown, never that it is none or not set.\nr1 Home A\n"
            "Homes s1 s2");

  PartOutcome failed;
  failed.state = State::Failed;
  failed.text = "Nothing read";
  // The host given here brings in the advice to search the web once before giving up. The next
  // report has no host but a need text, and gets the sentence about the fix on the part's row
  // instead.
  PartReportInputs plain{"Stay", cwp::WorkHelperV1::Research, &failed, "", "example.com", {}, ""};
  EXPECT_EQ(build_part_report(plain),
            "Part Stay (research) could not do its job\nBuild the result only from what was found; make no object, "
            "figure, pick or task for what it could not do.\nBefore you settle for nothing from example.com: search "
            "the web once for what the part looked for there, and read the one to three best example.com pages the "
            "search lists; a product or listing page often reads where the site's search did not.\nNothing read");

  // The inputs hold a pointer to the outcome, not a copy, so this change is visible through the
  // earlier inputs as well. It is made only after their report has been built and checked.
  failed.need = cwp::need::SignIn{"example.com"};
  failed.state = State::Stopped;
  PartReportInputs needing{"Mail", cwp::WorkHelperV1::Connection, &failed, "a sign-in on example.com", std::nullopt,
                           {}, ""};
  EXPECT_EQ(build_part_report(needing),
            "Part Mail (connection) stopped\nIt needs a sign-in on example.com; its row shows the fix. Build the "
            "result only from what was found, make no object, figure, pick or task for what it could not do, and "
            "when nothing was found say so in the reply in one sentence: that the site could not be read, never that "
            "nothing there matches.\nNothing read");

  EXPECT_EQ(part_did_not_run_text("Board", cwp::WorkHelperV1::Browser, "your leave to open board.test"),
            "Part Board (browser) did not run\nIt needs your leave to open board.test; its row shows the fix. Make no "
            "object, figure, pick or task for it, and say in the reply in one sentence what the person does next.\n");
}

// Every condition must hold at once: a failed state, a public site, pages not blocked, a site key,
// no placed object, and either no need or a retry for a reason other than a site error. Each row
// that expects no hint breaks one of them.
TEST(HandsReport, OnlyAFailedPublicSitePartWithoutObjectsGetsTheSearchHint) {
  const auto outcome = [](State state, std::optional<cwp::WorkPartNeedV1> need, bool placed) {
    PartOutcome o;
    o.state = state;
    o.need = std::move(need);
    if (placed) o.created.push_back(nomvel::core::Ulid{1, 2});
    return o;
  };
  struct Case {
    const char* name;
    PartOutcome outcome;
    bool public_site, blocked, site_key;
    bool hint;
  };
  const Case cases[] = {
      {"no need", outcome(State::Failed, std::nullopt, false), true, false, true, true},
      {"unreadable", outcome(State::Failed, cwp::need::Retry{"a.test", Reason::CouldntRead}, false), true, false,
       true, true},
      {"not found", outcome(State::Failed, cwp::need::Retry{"a.test", Reason::NotFound}, false), true, false, true,
       true},
      {"no answer", outcome(State::Failed, cwp::need::Retry{"a.test", Reason::NoAnswer}, false), true, false, true,
       true},
      {"another cause", outcome(State::Failed, cwp::need::Retry{"a.test", std::nullopt}, false), true, false, true,
       true},
      {"a site error", outcome(State::Failed, cwp::need::Retry{"a.test", Reason::SiteError}, false), true, false,
       true, false},
      {"a check", outcome(State::Failed, cwp::need::Check{"a.test"}, false), true, false, true, false},
      {"done", outcome(State::Done, std::nullopt, false), true, false, true, false},
      {"stopped", outcome(State::Stopped, std::nullopt, false), true, false, true, false},
      {"placed an object", outcome(State::Failed, std::nullopt, true), true, false, true, false},
      {"an account part", outcome(State::Failed, std::nullopt, false), false, false, true, false},
      {"pages blocked", outcome(State::Failed, std::nullopt, false), true, true, true, false},
      {"no site key", outcome(State::Failed, std::nullopt, false), true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(part_needs_site_retry_hint(c.outcome, c.public_site, c.blocked, c.site_key), c.hint);
  }
}

// What a part reports is only a claim, and settle_part_need checks it against the evidence. It may
// keep the need, drop it, correct its host or reason, replace it with another need, or even change
// the part's state.
TEST(HandsNeeds, OnlyANeedTheRunBearsOutIsKept) {
  namespace need = cwp::need;
  using Need = std::optional<cwp::WorkPartNeedV1>;
  PartNeedEvidence held;
  // Sign-ins and checks are proved by separate lists, so a check claimed for shop.test is dropped
  // although that host was held for a sign-in. The broken first page host shows that a retry
  // without a host skips to the first valid one, shop.test.
  held.held_hosts = {"shop.test"};
  held.check_hosts = {"gate.test"};
  held.page_hosts = {"not a host", "shop.test"};
  PartNeedEvidence computer;
  computer.computer_part = true;
  PartNeedEvidence with_reason = held;
  // The reason seen on the pages overrides the reported one: a retry for NotFound becomes
  // SiteError, while its host a.test stays as reported.
  with_reason.page_retry_reason = Reason::SiteError;
  PartNeedEvidence serviced = held;
  // A failed part that worked through a service points to the connection instead of a website. The
  // reason is SignedOut, also when nothing was reported, and BlockedByCheck when the report was a
  // check.
  serviced.service = "Board";
  PartNeedEvidence refused_site = held;
  refused_site.site_question_refused = true;
  PartNeedEvidence fact = held;
  // A site fact is the strongest evidence: it turns even a Done outcome into Failed, sets its own
  // need, and adds its sentence to the digest on a new line.
  fact.site_fact = UnresolvedSiteFact{need::Retry{"shop.test", Reason::SiteError}, "shop.test answered with an error"};
  PartNeedEvidence connectable = held;
  // The advice to connect the app fills a missing need or replaces a retry. A proven sign-in
  // stays, as it is the more exact fix, and a part that is done gets no advice.
  connectable.connect_instead = "Board";

  struct Case {
    const char* name;
    State state;
    Need reported;
    const PartNeedEvidence* evidence;
    Need kept;
    State after;
  };
  const Case cases[] = {
      {"a sign-in where a page was held", State::Failed, need::SignIn{"shop.test"}, &held, need::SignIn{"shop.test"},
       State::Failed},
      {"a sign-in nowhere held", State::Failed, need::SignIn{"other.test"}, &held, std::nullopt, State::Failed},
      {"a check held for a check", State::Failed, need::Check{"gate.test"}, &held, need::Check{"gate.test"},
       State::Failed},
      {"a check held for a sign-in only", State::Failed, need::Check{"shop.test"}, &held, std::nullopt, State::Failed},
      {"choose a folder, no folder yet", State::Failed, need::ChooseFolder{}, &computer, need::ChooseFolder{},
       State::Failed},
      {"choose a folder on a browser part", State::Failed, need::ChooseFolder{}, &held, std::nullopt, State::Failed},
      {"a retry takes the first valid page host", State::Failed, need::Retry{std::nullopt, Reason::NotFound}, &held,
       need::Retry{"shop.test", Reason::NotFound}, State::Failed},
      {"a retry takes the pages' reason", State::Failed, need::Retry{"a.test", Reason::NotFound}, &with_reason,
       need::Retry{"a.test", Reason::SiteError}, State::Failed},
      {"a service carries its sign-in", State::Failed, need::SignIn{"shop.test"}, &serviced,
       need::UseConnection{"Board", Reason::SignedOut}, State::Failed},
      {"a service without a need", State::Failed, std::nullopt, &serviced,
       need::UseConnection{"Board", Reason::SignedOut}, State::Failed},
      {"a service's check", State::Failed, need::Check{"gate.test"}, &serviced,
       need::UseConnection{"Board", Reason::BlockedByCheck}, State::Failed},
      {"a done part keeps none", State::Done, std::nullopt, &serviced, std::nullopt, State::Done},
      {"a refused site question", State::Failed, std::nullopt, &refused_site, need::AllowSite{"shop.test"},
       State::Failed},
      {"a stopped part keeps its sign-in", State::Stopped, need::SignIn{"shop.test"}, &held, need::SignIn{"shop.test"},
       State::Stopped},
      {"a stopped part drops a retry", State::Stopped, need::Retry{"shop.test", std::nullopt}, &held, std::nullopt,
       State::Stopped},
      {"the site fact decides", State::Done, std::nullopt, &fact, need::Retry{"shop.test", Reason::SiteError},
       State::Failed},
      {"the public pages of an app to connect, no need", State::Failed, std::nullopt, &connectable,
       need::Connect{"Board"}, State::Failed},
      {"the public pages of an app to connect, a retry", State::Failed, need::Retry{"shop.test", Reason::NotFound},
       &connectable, need::Connect{"Board"}, State::Failed},
      {"the public pages of an app to connect, a sign-in stays", State::Failed, need::SignIn{"shop.test"}, &connectable,
       need::SignIn{"shop.test"}, State::Failed},
      {"the public pages of an app to connect, done", State::Done, std::nullopt, &connectable, std::nullopt,
       State::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartOutcome outcome;
    outcome.state = c.state;
    outcome.need = c.reported;
    outcome.text = "Digest";
    settle_part_need(outcome, *c.evidence);
    EXPECT_EQ(outcome.need, c.kept);
    EXPECT_EQ(outcome.state, c.after);
    EXPECT_EQ(outcome.text, c.evidence->site_fact ? "Digest\nshop.test answered with an error" : "Digest");
    // Whatever survives must also be a valid need, including those that were built or corrected
    // from evidence and not reported by the part.
    if (outcome.need) EXPECT_TRUE(cwp::need_is_valid(*outcome.need));
  }
}

// Once page runs are present they replace the host lists as proof. A sign-in or check then needs a
// read of that host which met exactly that outcome.
TEST(HandsNeeds, OnceThePartsStepsAreReadTheirPagesDecideSignInsChecksAndRetryReasons) {
  namespace need = cwp::need;
  namespace po = nomvel::core::work::runtime::page_outcome;
  using Need = std::optional<cwp::WorkPartNeedV1>;
  const auto read = [](std::string address, std::optional<nomvel::core::work::runtime::WorkPageOutcomeV1> outcome) {
    PartPageRun run;
    run.kind = PartPageRun::Kind::Read;
    run.address = std::move(address);
    run.origin = kPageRunOriginBrowse;
    run.settled = PartPageRun::Settled{true, 1, std::move(outcome)};
    return run;
  };
  PartNeedEvidence signed_out;
  signed_out.page_runs = {read("https://shop.test/cart", po::NeedsSignIn{})};
  // The held hosts say nothing once the steps are read.
  signed_out.held_hosts = {"other.test"};
  // The two sources disagree on purpose: the pages' general reason says NoAnswer, while the last
  // read met a site error. The retry is expected to end with SiteError, so the read wins.
  PartNeedEvidence failed_site;
  failed_site.page_runs = {read("https://shop.test/list", po::SiteError{})};
  failed_site.page_retry_reason = Reason::NoAnswer;
  PartNeedEvidence nothing;
  // This creates a list that is present but empty, which says that the steps were read and held no
  // pages. Leaving it unset would mean that they had not been read, and the host lists would
  // decide again.
  nothing.page_runs.emplace();
  struct Case {
    const char* name;
    Need reported;
    const PartNeedEvidence* evidence;
    Need kept;
    std::string text;
  };
  // When a claimed need is dropped here, the digest is replaced as well, since it may rest on the
  // same unproven claim. In the table without page runs, a dropped need leaves the digest as it
  // was.
  const Case cases[] = {
      {"a sign-in a read met", need::SignIn{"shop.test"}, &signed_out, need::SignIn{"shop.test"}, "Digest"},
      {"a sign-in no read met", need::SignIn{"shop.test"}, &failed_site, std::nullopt,
       std::string(kPageRunUnfinishedDigest)},
      {"a check no read met", need::Check{"shop.test"}, &signed_out, std::nullopt,
       std::string(kPageRunUnfinishedDigest)},
      {"a retry takes the last page's reason", need::Retry{"shop.test", Reason::NotFound}, &failed_site,
       need::Retry{"shop.test", Reason::SiteError}, "Digest"},
      {"a retry without pages keeps its reason", need::Retry{"shop.test", Reason::NoAnswer}, &nothing,
       need::Retry{"shop.test", Reason::NoAnswer}, "Digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartOutcome outcome;
    outcome.state = State::Failed;
    outcome.need = c.reported;
    outcome.text = "Digest";
    settle_part_need(outcome, *c.evidence);
    EXPECT_EQ(outcome.need, c.kept);
    EXPECT_EQ(outcome.text, c.text);
  }
}

// Each retry reason has its own wording, with "the site" standing in for a missing host.
// BlockedByCheck is the exception among them: it asks the person to act, because another try alone
// would meet the same check.
TEST(HandsNeeds, EachNeedIsWordedForThePersonAndTheLead) {
  namespace n = cwp::need;
  struct Row {
    cwp::WorkPartNeedV1 need;
    std::string text;
  } rows[] = {
      {n::SignIn{"shop.example"}, "the person to sign in on shop.example"},
      {n::Check{"shop.example"}, "the person to pass the human check on shop.example"},
      {n::AllowSite{"shop.example"}, "the person to allow work on shop.example"},
      {n::ChooseFolder{}, "the person to choose a folder"},
      {n::AllowFolder{"/home/a/notes"}, "the person to allow reading /home/a/notes"},
      {n::UseConnection{"Acme", std::nullopt}, "the person to choose their Acme connection instead of its website"},
      {n::Connect{"Linear"}, "the person to connect Linear in Settings: there is no Linear connection yet"},
      {n::Retry{std::nullopt, Reason::NotFound}, "another try: the site showed nothing that matched"},
      {n::Retry{"shop.example", Reason::CouldntRead}, "another try: shop.example loaded but could not be read"},
      {n::Retry{"shop.example", Reason::SignedOut}, "another try: shop.example showed its signed-out view"},
      {n::Retry{std::nullopt, Reason::BlockedByCheck},
       "the person to pass the human check on the site before continuing"},
      {n::Retry{"shop.example", Reason::SiteError}, "another try: shop.example failed on its side"},
      {n::Retry{"shop.example", Reason::NoAnswer}, "another try: shop.example did not answer in time"},
      {n::Retry{"shop.example", std::nullopt}, "another try on shop.example"},
      {n::Retry{std::nullopt, std::nullopt}, "another try"},
  };
  for (const Row& row : rows) EXPECT_EQ(part_need_text(row.need), row.text);
}

// Builds one registry entry for shop.example. An empty state stands for a part that is still
// running, and attempts tells how often this one part has run.
seams::PartRegistryEntry site_entry(std::string title, std::optional<State> state,
                                    std::optional<cwp::WorkPartNeedV1> need = std::nullopt,
                                    std::optional<std::string> summary = std::nullopt, std::uint32_t attempts = 1) {
  seams::PartRegistryEntry entry;
  entry.site = "shop.example";
  entry.title = std::move(title);
  // The result word is derived from the state so that the two cannot disagree, and a running part
  // has neither.
  if (state) entry.result = std::string(part_state_word(*state));
  entry.state = state;
  entry.need = std::move(need);
  entry.summary = std::move(summary);
  entry.attempts = attempts;
  return entry;
}

// Parts on other sites are ignored. On the same site, a running part, a finished one or a need
// that the person must settle refuses a new start. A single failure allows one more try, with a
// note on how to go about it differently.
TEST(HandsSiteCheck, EarlierPartsOnTheSiteDecideWhetherAnotherStarts) {
  using Kind = seams::PartSiteVerdict::Kind;
  // This is the note when the earlier failure named no need. With a retry need, its wording is put
  // in brackets after the first sentence, and the advice stays the same.
  const std::string again =
      "An earlier part on shop.example could not do its job. Go in another way: browse the site's front page and "
      "use its own search with fewer words, or open the page that lists what the goal needs. If that fails as well, "
      "finish at once and say what shop.example did not show.";
  // Two failed attempts use up the site, whether they come from two parts or from one part with
  // attempts at 2. Stopped parts add nothing, so one stopped and one failed part still make a
  // single attempt and get the note.
  const std::string tried_twice =
      "shop.example was tried 2 times in this request and gave nothing. Don't try it again: build the result from "
      "what you have and say in the reply that shop.example could not be read.";
  seams::PartRegistryEntry elsewhere = site_entry("Other", std::nullopt);
  elsewhere.site = "other.example";
  struct Row {
    const char* name;
    std::vector<seams::PartRegistryEntry> registry;
    Kind kind;
    std::string text;
  } rows[] = {
      {"nothing there yet", {elsewhere}, Kind::Accept, ""},
      {"running",
       {site_entry("Stay", std::nullopt)},
       Kind::Refuse,
       "Part Stay is already working on shop.example; its report comes back when it ends. Never start a second part "
       "on the same site."},
      {"done with summary",
       {site_entry("Stay", State::Failed), site_entry("Stay", State::Done, std::nullopt, "3 homes")},
       Kind::Refuse,
       "Part Stay already read shop.example in this request (3 homes): build the result from its digest and the "
       "objects on its row. A request reads a site once."},
      {"a sign-in",
       {site_entry("Stay", State::Failed, cwp::need::SignIn{"shop.example"})},
       Kind::Refuse,
       "shop.example needs the person to sign in on shop.example; part Stay's row shows the fix. Don't start another "
       "part there: build the result from what the other parts found, and say in the reply what shop.example needs."},
      {"one failure", {site_entry("Stay", State::Failed)}, Kind::AcceptWithNote, again},
      {"one failure with a site retry",
       {site_entry("Stay", State::Failed, cwp::need::Retry{"shop.example", Reason::CouldntRead})},
       Kind::AcceptWithNote,
       "An earlier part on shop.example could not do its job (another try: shop.example loaded but could not be "
       "read). Go in another way: browse the site's front page and use its own search with fewer words, or open the "
       "page that lists what the goal needs. If that fails as well, finish at once and say what shop.example did not "
       "show."},
      {"a third start",
       {site_entry("Stay", State::Failed), site_entry("Again", State::Failed)},
       Kind::Refuse,
       tried_twice},
      {"one part that ran twice",
       {site_entry("Stay", State::Failed, std::nullopt, std::nullopt, 2)},
       Kind::Refuse,
       tried_twice},
      {"stopped parts do not count",
       {site_entry("Stay", State::Stopped), site_entry("Again", State::Failed)},
       Kind::AcceptWithNote,
       again},
  };
  for (const Row& row : rows) {
    const seams::PartSiteVerdict verdict = check_part_site(row.registry, "shop.example");
    EXPECT_EQ(verdict.kind, row.kind) << row.name;
    EXPECT_EQ(verdict.text, row.text) << row.name;
  }
}

// Each repetition is one character but two bytes in UTF-8, which lets the limit test tell a count
// of characters from a count of bytes.
std::string repeated_e(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\u00e9";
  return out;
}

// A value that would push the line past 900 characters is replaced by a fixed phrase, never cut in
// the middle, so no broken address is passed on. A value equal to the record's own address is
// replaced too, however short the line is.
TEST(HandsRecordLines, FieldsAreAppendedWithinTheLineLimit) {
  const std::optional<std::string> address = "https://shop.example/room/1";
  struct Row {
    const char* name;
    std::string line;
    std::string value;
    std::string expected_value;
  } rows[] = {
      {"the record's own address", "Loft", *address, "same full URL as this record"},
      // 880 + "url" 3 + value 10 + suffix 2 + separators 5 = 900.
      {"exactly the limit", std::string(880, 'l'), std::string(10, 'v'), std::string(10, 'v')},
      {"one past the limit", std::string(881, 'l'), std::string(10, 'v'),
       "stored verbatim in this record (not missing)"},
      {"characters, not bytes", repeated_e(880), std::string(10, 'v'), std::string(10, 'v')},
  };
  for (const Row& row : rows) {
    std::string line = row.line;
    record_url_note(line, "url", row.value, address, " 1");
    // The five separator characters are the spaced dot, which takes three, and the colon with its
    // space. Past the limit the phrase is still added in full: 881 + 3 + 44 + 2 + 5 gives a line
    // of 935, so the limit governs the value and not the final length.
    EXPECT_EQ(line, row.line + " \u00b7 url: " + row.expected_value + " 1") << row.name;
  }
  EXPECT_EQ(page_host_label("https://shop.example/a?b"), "shop.example");
  EXPECT_EQ(page_host_label("not an address"), "the page");
  const auto read = [](std::string_view piece) -> std::optional<std::string> {
    // The empty check must come first, because front() on an empty view is undefined.
    if (piece.empty() || piece.front() == '!') return std::nullopt;
    return std::string(piece);
  };
  // The reader returns its piece unchanged, so the clean "a" and "c d" show that spaces are
  // trimmed before it is called. The refused "!b" and the blank piece are left out without leaving
  // gaps, and the order is kept.
  EXPECT_EQ(split_listed_items("a ;; !b ;;  ;; c d ;; e", read), (std::vector<std::string>{"a", "c d", "e"}));
  EXPECT_EQ(split_listed_items("one", read), (std::vector<std::string>{"one"}));
}

}  // namespace lead_hands_test
