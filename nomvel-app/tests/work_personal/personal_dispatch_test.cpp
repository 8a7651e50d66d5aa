// The personal tools' calls over a store, a shell and a run the test plays: what each call sends and in which order,
// what is recorded as read, and the one text the model gets back for every answer.

#include "nomvel/app/work_personal/personal_dispatch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_personal {
namespace {

namespace pr = core::work::personal::personal_request;
namespace reply = personal_reply;
using Json = nlohmann::json;
using Source = WorkContextConsentSource;

const core::ids::ProfileId kDispatchProfile(core::Ulid{21, 1});
const core::ids::ProfileId kDispatchOtherProfile(core::Ulid{21, 2});
const core::work::ids::WorkId kDispatchWork(core::Ulid{21, 3});
const core::work::ids::WorkId kDispatchOtherWork(core::Ulid{21, 4});

// Every effect of a call, in the order it happened.
using DispatchLog = std::vector<std::string>;

// Short names that the log compares. A consent command counts as a write when it carries any
// decision, a no as well as a yes, since the test is whether the optional holds a value.
std::string dispatch_command_name(const PersonalRequest& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, pr::ContextConsent>) return c.decision ? "consent write" : "consent read";
        if constexpr (std::is_same_v<C, pr::Remember>) return "remember";
        if constexpr (std::is_same_v<C, pr::RecallMemories>) return "recall";
        if constexpr (std::is_same_v<C, pr::MarkMemoriesUsed>) return "use";
        if constexpr (std::is_same_v<C, pr::RecentHistory>) return "history search";
        if constexpr (std::is_same_v<C, pr::WindowQuery>) return "history visits";
        return "other";
      },
      command);
}

// Consent decisions kept per Work and source, and a scripted answer for everything else.
class DispatchStore final : public PersonalStore {
 public:
  // The log is borrowed, not owned: the fixture declares it before the three fakes, so it is built
  // before them and destroyed after them.
  explicit DispatchStore(DispatchLog& log) : log_(log) {}
  asio::awaitable<PersonalStoreReply> call(core::ids::ProfileId profile, PersonalRequest command) override {
    EXPECT_EQ(profile, kDispatchProfile);
    // Logged and recorded before an outcome is chosen, so a command that fails or is refused still
    // shows up in both lists.
    log_.push_back(dispatch_command_name(command));
    sent.push_back(command);
    if (const auto* consent = std::get_if<pr::ContextConsent>(&command)) {
      if (consent_fails) co_return reply::Failed{WorkFailureV1::Unavailable};
      const auto key = std::pair{consent->work, consent->source};
      // Whether the optional is filled tells a write from a read, and its value tells yes from no.
      // Mixing the two up would take a recorded no for a read.
      if (consent->decision) {
        decisions[key] = *consent->decision ? PersonalConsent::Yes : PersonalConsent::No;
        co_return reply::Done{};
      }
      const auto found = decisions.find(key);
      // No entry means that no decision was recorded, which is kept apart from a stored no: the
      // first leads to a question, the second to a refusal.
      co_return reply::Consent{found == decisions.end() ? PersonalConsent::NotAsked : found->second};
    }
    // A command the store's own check refuses is never posted: the call answers `Invalid`.
    if (!personal_command_passes(command)) co_return reply::Failed{WorkFailureV1::Invalid};
    // Answered apart from `answer`, so that a recall case can script the memories without also
    // scripting what marking them gets.
    if (std::holds_alternative<pr::MarkMemoriesUsed>(command)) co_return reply::Done{};
    // Words without a scripted page fall through to `answer`. The `day_sources` tests leave that
    // at its default failure, so a search for an app they don't script fails instead of finding an
    // empty history.
    if (const auto* search = std::get_if<pr::RecentHistory>(&command); search && history.contains(search->words)) {
      co_return history.at(search->words);
    }
    if (std::holds_alternative<pr::RecallMemories>(command) && recalled) co_return *recalled;
    co_return answer;
  }
  // The pages a history search finds, by its words; the recalled memories, when the test sets them.
  std::map<std::string, PersonalStoreReply> history;
  std::optional<PersonalStoreReply> recalled;
  std::vector<PersonalRequest> sent;
  std::map<std::pair<core::work::ids::WorkId, Source>, PersonalConsent> decisions;
  bool consent_fails = false;
  PersonalStoreReply answer = reply::Failed{WorkFailureV1::Unavailable};

 private:
  DispatchLog& log_;
};

// Each read logs itself and returns the field the test set. An empty outer optional plays a failed
// read. For notes, a note and tasks, a filled one names the profile it was heard for and may still
// hold no content, and the tests expect these cases to be told apart.
class DispatchShell final : public PersonalShellReads {
 public:
  explicit DispatchShell(DispatchLog& log) : log_(log) {}
  asio::awaitable<std::optional<PersonalNotesHeard>> search_notes(core::ids::ProfileId, std::string words,
                                                                  std::uint16_t limit) override {
    log_.push_back("notes search");
    searched = std::pair{std::move(words), limit};
    co_return notes;
  }
  asio::awaitable<std::optional<PersonalNoteHeard>> read_note(core::ids::ProfileId, std::string id) override {
    log_.push_back("note read");
    read_id = std::move(id);
    co_return note;
  }
  asio::awaitable<std::optional<std::vector<PersonalTab>>> window_tabs(core::ids::ProfileId) override {
    log_.push_back("tabs");
    co_return tabs;
  }
  asio::awaitable<std::optional<PersonalTasksHeard>> list_tasks(core::ids::ProfileId,
                                                                core::resources::TaskQuery query) override {
    log_.push_back("tasks");
    task_query = std::move(query);
    co_return tasks;
  }
  std::optional<PersonalNotesHeard> notes;
  std::optional<PersonalNoteHeard> note;
  std::optional<std::vector<PersonalTab>> tabs;
  std::optional<PersonalTasksHeard> tasks;
  std::optional<core::resources::TaskQuery> task_query;
  std::optional<std::pair<std::string, std::uint16_t>> searched;
  std::optional<std::string> read_id;

 private:
  DispatchLog& log_;
};

// `source` tells a consent question, which names its source, from the `day_sources` question,
// which has none.
struct DispatchAsk {
  std::string question;
  std::vector<std::string> choices;
  std::optional<Source> source;
};

class DispatchRun final : public PersonalToolRun {
 public:
  explicit DispatchRun(DispatchLog& log) : log_(log) {}
  core::ids::ProfileId profile() const override { return kDispatchProfile; }
  core::work::ids::WorkId work() const override { return work_of_run; }
  std::optional<core::work::ids::WorkExecutionId> execution() const override { return std::nullopt; }
  asio::awaitable<std::optional<std::string>> ask(std::string question, std::vector<std::string> choices,
                                                  std::optional<Source> source) override {
    log_.push_back("ask");
    asks.push_back({std::move(question), std::move(choices), source});
    // The same answer is given to every question, and no decision is stored here. A second call in
    // the same Work therefore asks again unless the test puts the decision in the store.
    co_return answer;
  }
  asio::awaitable<void> record_source(PersonalSourceRecord record) override {
    log_.push_back("source");
    sources.push_back(std::move(record));
    co_return;
  }
  std::string request_text() override { return request; }
  // Looks up a source id such as `slack` and returns the name of the person's connection, or
  // nothing when the app is not connected.
  std::optional<std::string> day_source_connection(std::string_view source_id) override {
    const auto found = connections.find(std::string(source_id));
    if (found == connections.end()) return std::nullopt;
    return found->second;
  }
  void note_access_choice(std::string_view choice) override { access_choices.emplace_back(choice); }
  core::work::ids::WorkId work_of_run = kDispatchWork;
  std::string request;
  std::map<std::string, std::string> connections;
  std::vector<std::string> access_choices;
  std::optional<std::string> answer = std::string("Allow");
  std::vector<DispatchAsk> asks;
  std::vector<PersonalSourceRecord> sources;

 private:
  DispatchLog& log_;
};

// 2026-12-31 14:30:00 UTC.
constexpr std::int64_t kDispatchNowS = 1'798'727'400;

// Each tool call runs through `call`, with the store, shell and run sharing one log, so the order
// of effects across all three can be compared as one list. Each test gets a fresh fixture; within
// a test the fakes keep their state between calls, and loops clear what they compare.
struct PersonalToolDispatch : ::testing::Test {
  PersonalToolDispatch() {
    clock.set_wall_now(platform::Clock::wall_time_point(std::chrono::seconds(kDispatchNowS)));
  }
  // Drives the coroutine on its own context until nothing is left to do, so the result is ready at
  // `get()`. The clock goes in as a plain pointer and belongs to the fixture, which outlives the
  // call.
  ToolCallResult call(std::string name, Json arguments) {
    asio::io_context io;
    agentic::provider_transport::LeadToolCall tool_call{"call-1", std::move(name), std::move(arguments)};
    auto done = asio::co_spawn(io, dispatch_personal_tool({store, shell, &clock}, std::move(tool_call), run),
                               asio::use_future);
    io.run();
    return done.get();
  }
  // Every consent source allowed in this Work, so a call goes straight to its read.
  void allow_all() {
    // The grants cover `kDispatchWork` alone. The consent read is still sent, which is why the
    // expected effects of a permitted read begin with it.
    for (const Source source : {Source::History, Source::Notes, Source::Tabs}) {
      store->decisions[{kDispatchWork, source}] = PersonalConsent::Yes;
    }
  }
  DispatchLog log;
  platform::ManualClock clock;
  std::shared_ptr<DispatchStore> store = std::make_shared<DispatchStore>(log);
  std::shared_ptr<DispatchShell> shell = std::make_shared<DispatchShell>(log);
  std::shared_ptr<DispatchRun> run = std::make_shared<DispatchRun>(log);
};

// One text for several causes in remember and recall: a store that is down, an answer of the wrong
// kind, a command the store's check refuses.
const ToolCallResult kDispatchMemoryUnavailable{"memory is unavailable right now; carry on", true};

TEST(PersonalClipText, KeepsShortTextsCutsAtALateSpaceAndEndsWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t limit;
    std::string clipped;
  };
  // The ellipsis counts towards the limit, so 250 letters at limit 200 become 199 and the
  // ellipsis. A space past the middle is the cut: at 150, 150 letters stay. A space at 50 is too
  // early, so the cut is hard: 50 + 1 + 148 = 199. In the last case the first 11 characters end in
  // five spaces, which go, while the two spaces between the words stay.
  const Case cases[] = {
      {"200 kept whole", std::string(200, 'a'), 200, std::string(200, 'a')},
      {"250 without spaces", std::string(250, 'a'), 200, std::string(199, 'a') + ellipsis},
      {"a space at 150", std::string(150, 'a') + " " + std::string(99, 'b'), 200, std::string(150, 'a') + ellipsis},
      {"a space before half stays", std::string(50, 'a') + " " + std::string(199, 'b'), 200,
       std::string(50, 'a') + " " + std::string(148, 'b') + ellipsis},
      {"trailing white space dropped", "ab  cd" + std::string(10, ' ') + "efgh", 12, "ab  cd" + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clipped = clip_text(c.text, c.limit);
    EXPECT_EQ(clipped, c.clipped);
    EXPECT_LE(core::utf8::count_chars(clipped).value_or(0), c.limit);
  }
  // The limit counts characters, not bytes.
  std::string six;
  // Each character takes three bytes. At limit 6 all 18 bytes stay; at limit 5 four characters are
  // kept, 12 bytes, and the ellipsis is the fifth. A cut by bytes would split a character.
  for (int i = 0; i < 6; ++i) six += "\xE0\xA4\x85";
  EXPECT_EQ(clip_text(six, 6), six);
  EXPECT_EQ(clip_text(six, 5), six.substr(0, 12) + ellipsis);
}

TEST(PersonalDateText, UtcCalendarDatesWithLeadingZeros) {
  EXPECT_EQ(date_text(0), "1970-01-01");
  // Five milliseconds before the epoch belong to the day before. Division that rounds towards zero
  // would give 1970-01-01.
  EXPECT_EQ(date_text(-5), "1969-12-31");
  EXPECT_EQ(date_text(kDispatchNowS * 1000), "2026-12-31");
  EXPECT_EQ(date_text(-62'135'596'800'000), "0001-01-01");
  // Times past the four-digit years are held at the ends, so the date stays ten characters long
  // for either extreme of the type.
  EXPECT_EQ(date_text(std::numeric_limits<std::int64_t>::max()), "9999-12-31");
  EXPECT_EQ(date_text(std::numeric_limits<std::int64_t>::min()), "0000-01-01");
}

TEST_F(PersonalToolDispatch, RememberChecksItsArgumentsAndTellsEachStoreOutcomeApart) {
  struct Case {
    std::string_view name;
    Json arguments;
    PersonalStoreReply answer;
    ToolCallResult result;
    bool sent;
  };
  const WorkMemoryV1 stored{"01J0000000000000000000000C", "Prefers aisle seats", WorkMemoryKindV1::Preference,
                            std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt};
  const reply::Memory added{stored};
  // The text is checked before the kind: an array, which has neither, is answered with the text
  // error. Surrounding spaces are cut from both, but the kind's case must match, so `Fact` fails
  // and ` preference ` passes. Refused rows script a success as the store's answer, so their
  // errors can't have come from the store.
  const Case cases[] = {
      {"no text", Json{{"kind", "fact"}}, added, {"text: required", true}, false},
      {"a number as text", Json{{"text", 7}, {"kind", "fact"}}, added, {"text: required", true}, false},
      {"arguments not an object", Json::array({"text", "kind"}), added, {"text: required", true}, false},
      {"kind Fact", Json{{"text", "Prefers aisle seats"}, {"kind", "Fact"}}, added,
       {"kind: one of preference, person, project, fact", true}, false},
      {"281 characters", Json{{"text", std::string(281, 'a')}, {"kind", "fact"}}, added,
       {"text: text is longer than 280 characters; keep one short fact", true}, false},
      {"a card number", Json{{"text", "4111 1111 1111 1111"}, {"kind", "fact"}}, added,
       {"text: text looks like a password, key, card or account number; never remember secrets", true}, false},
      {"added", Json{{"text", "  Prefers aisle seats "}, {"kind", " preference "}}, added,
       {"Remembered. The person sees it and can undo it.", false}, true},
      {"memory full", Json{{"text", "Prefers aisle seats"}, {"kind", "fact"}}, reply::Failed{WorkFailureV1::Capacity},
       {"memory is full (500 facts); the person can clear old facts in Settings", true}, true},
      {"store down", Json{{"text", "Prefers aisle seats"}, {"kind", "fact"}},
       reply::Failed{WorkFailureV1::Unavailable}, kDispatchMemoryUnavailable, true},
      {"another answer", Json{{"text", "Prefers aisle seats"}, {"kind", "fact"}}, reply::Done{},
       kDispatchMemoryUnavailable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->sent.clear();
    store->answer = c.answer;
    EXPECT_EQ(call("remember", c.arguments), c.result);
    ASSERT_EQ(store->sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const auto* remember = std::get_if<pr::Remember>(&store->sent[0]);
    ASSERT_NE(remember, nullptr);
    // This holds for the padded `added` row too, so the trimmed text is what is sent.
    EXPECT_EQ(remember->text, "Prefers aisle seats");
    EXPECT_EQ(remember->work, kDispatchWork);
  }
  // Writing a fact is not reading one, so after all rows nothing is recorded as a source.
  EXPECT_TRUE(run->sources.empty());
}

TEST_F(PersonalToolDispatch, RecallAnswersTheFactsInTheStoresOrderAndMarksThemUsed) {
  const WorkMemoryV1 first{"01J0000000000000000000000D", "Lives in Leeds", WorkMemoryKindV1::Fact,
                           std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt};
  const WorkMemoryV1 second{"01J0000000000000000000000E", "Sister is Ana", WorkMemoryKindV1::Person,
                            std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt};
  // 200 characters, but 600 bytes. The command goes out and the store's own check refuses it with
  // `Invalid`, although the row scripts a good answer; the model sees that as memory being
  // unavailable.
  std::string script200;
  for (int i = 0; i < 200; ++i) script200 += "\xE0\xA4\x85";
  struct Case {
    std::string_view name;
    Json arguments;
    PersonalStoreReply answer;
    ToolCallResult result;
    DispatchLog effects;
  };
  // `effects` fixes the order: recall, then marking the facts as used, then the source. An empty
  // result marks nothing and records no source, and a blank query is refused before the store is
  // asked.
  const Case cases[] = {
      {"empty query", Json{{"query", "  "}}, reply::Memories{{first}}, {"query: required", true}, {}},
      {"no match", Json{{"query", "leeds"}}, reply::Memories{}, {"Nothing remembered matches.", false}, {"recall"}},
      {"matches", Json{{"query", "leeds"}}, reply::Memories{{first, second}},
       {R"({"facts":[{"fact":"Lives in Leeds","kind":"fact"},{"fact":"Sister is Ana","kind":"person"}]})", false},
       {"recall", "use", "source"}},
      {"a failure", Json{{"query", "leeds"}}, reply::Failed{WorkFailureV1::Unavailable}, kDispatchMemoryUnavailable,
       {"recall"}},
      {"600 bytes of query", Json{{"query", script200}}, reply::Memories{{first}}, kDispatchMemoryUnavailable,
       {"recall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    store->sent.clear();
    run->sources.clear();
    store->answer = c.answer;
    EXPECT_EQ(call("recall", c.arguments), c.result);
    EXPECT_EQ(log, c.effects);
    // Three effects pick out the row with matches. Both ids are marked in a single command, in the
    // order they were listed, and the source stands for the memory as a whole, with no id.
    if (c.effects.size() == 3) {
      EXPECT_EQ(store->sent[0], (PersonalRequest{pr::RecallMemories{"leeds", 8}}));
      EXPECT_EQ(store->sent[1], (PersonalRequest{pr::MarkMemoriesUsed{{first.id, second.id}}}));
      EXPECT_EQ(run->sources, (std::vector<PersonalSourceRecord>{{PersonalSourceKind::Memory, "Your memory", {}}}));
    }
  }
}

TEST_F(PersonalToolDispatch, HistoryRangesFollowTheUtcDayAndPagesAreTrimmedToTheirEntries) {
  allow_all();
  // The clock stands at 14:30, so today runs from this midnight, not from 24 hours back.
  constexpr std::int64_t kToday = 1'798'675'200;  // 2026-12-31 00:00 UTC
  constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view name;
    Json arguments;
    PersonalRequest sent;
    std::string empty_text;
  };
  // A week is today and the six days before: 1,798,675,200 − 518,400 = 1,798,156,800, the start of
  // 25 December. Yesterday ends where today begins. `Week` with a capital is not known and falls
  // back to today. With a query the command changes: the words are sent trimmed with a count of 8
  // and no time range.
  const Case cases[] = {
      {"nothing", Json::object(), pr::WindowQuery{kToday, kOpen, 40}, "No page was visited today."},
      {"a query of spaces", Json{{"query", "   "}}, pr::WindowQuery{kToday, kOpen, 40}, "No page was visited today."},
      {"Week", Json{{"when", "Week"}}, pr::WindowQuery{kToday, kOpen, 40}, "No page was visited today."},
      {"week", Json{{"when", "week"}}, pr::WindowQuery{kToday - 6 * 86'400, kOpen, 40},
       "No page was visited this week."},
      {"yesterday", Json{{"when", "yesterday"}}, pr::WindowQuery{kToday - 86'400, kToday, 40},
       "No page was visited yesterday."},
      {"a query", Json{{"query", " trains "}}, pr::RecentHistory{"trains", 8}, "No visited page matches."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->sent.clear();
    run->sources.clear();
    store->answer = reply::Visits{};
    EXPECT_EQ(call("search_history", c.arguments), (ToolCallResult{c.empty_text, false}));
    ASSERT_EQ(store->sent.size(), 2u);
    // The consent read is `sent[0]`, so the history command is the second.
    EXPECT_EQ(store->sent[1], c.sent);
    // An empty history is still a history that was read, so it counts as a source.
    EXPECT_EQ(run->sources, (std::vector<PersonalSourceRecord>{{PersonalSourceKind::History, "Your history", {}}}));
  }

  store->answer = reply::Visits{{{"https://www.Example.org/a?b=1#frag", "", kToday + 60},
                                 {"notaurl", std::string(130, 't'), 86'400 * 3},
                                 {"https://x.test/" + std::string(400, 'p'), "Long", kToday}}};
  const auto found = call("search_history", Json{{"when", "week"}});
  ASSERT_FALSE(found.is_error);
  const Json pages = Json::parse(found.text);
  // Parsing and dumping again gives the same text, which pins the form: no spaces, keys sorted.
  EXPECT_EQ(found.text, pages.dump());
  EXPECT_EQ(pages["when"], "this week");
  ASSERT_EQ(pages["pages"].size(), 3u);
  EXPECT_EQ(pages["pages"][0],
            (Json{{"site", "example.org"}, {"title", ""}, {"url", "https://www.Example.org/a?b=1"},
                  {"visited", "2026-12-31"}}));
  EXPECT_EQ(pages["pages"][1]["site"], "");
  EXPECT_EQ(core::utf8::count_chars(pages["pages"][1]["title"].get<std::string>()), 120u);
  // Three days after the epoch. The visit lies far outside the week asked for and is still listed,
  // so keeping to the range is left to the store.
  EXPECT_EQ(pages["pages"][1]["visited"], "1970-01-04");
  EXPECT_EQ(core::utf8::count_chars(pages["pages"][2]["url"].get<std::string>()), 300u);

  run->sources.clear();
  store->answer = reply::Failed{WorkFailureV1::Unavailable};
  EXPECT_EQ(call("search_history", Json{{"query", "trains"}}),
            (ToolCallResult{"history is unavailable right now; carry on", true}));
  EXPECT_TRUE(run->sources.empty());
}

TEST_F(PersonalToolDispatch, NotesAreSearchedAndReadWithTheirChecksBeforeConsent) {
  allow_all();
  std::string body6000(6000, 'n');
  struct Case {
    std::string_view name;
    std::string tool;
    Json arguments;
    std::optional<PersonalNotesHeard> notes;
    std::optional<PersonalNoteHeard> note;
    ToolCallResult result;
    DispatchLog effects;
  };
  // The three notes differ in change time, length and last field. `12a` is no number and gives an
  // empty date, while `-5` gives 1969-12-31. A last field of 1 makes the note count as missing.
  const PersonalNoteRead whole{"n1", "Trip", "12a", body6000, 0};
  const PersonalNoteRead longer{"n1", "Trip", "-5", body6000 + "m", 0};
  const PersonalNoteRead flagged{"n1", "Trip", "0", "x", 1};
  // Rows with bad arguments have no effects at all, not even a consent read. An answer for another
  // profile is treated as a failed read, while the right profile with no list counts as no match
  // and is recorded as a source. A note longer than 6,000 characters is cut there and tells how
  // many are missing, here 6,001 − 6,000 = 1.
  const Case cases[] = {
      {"search without query", "search_notes", Json::object(), {}, {}, {"query: required", true}, {}},
      {"read with a 65-byte id", "read_note", Json{{"id", std::string(65, 'i')}}, {}, {},
       {"id: the id search_notes gave", true}, {}},
      {"search for another profile", "search_notes", Json{{"query", "trip"}},
       PersonalNotesHeard{kDispatchOtherProfile, std::vector<PersonalNoteFound>{}}, {},
       {"notes are unavailable right now; carry on", true}, {"consent read", "notes search"}},
      {"search failed", "search_notes", Json{{"query", "trip"}}, std::nullopt, {},
       {"notes are unavailable right now; carry on", true}, {"consent read", "notes search"}},
      {"search of another kind", "search_notes", Json{{"query", "trip"}},
       PersonalNotesHeard{kDispatchProfile, std::nullopt}, {}, {"No note matches.", false},
       {"consent read", "notes search", "source"}},
      {"search found", "search_notes", Json{{"query", "trip"}},
       PersonalNotesHeard{kDispatchProfile, std::vector<PersonalNoteFound>{{"n1", "Trip", "-5", "by train"}}}, {},
       {R"({"notes":[{"changed":"1969-12-31","id":"n1","passage":"by train","title":"Trip"}]})", false},
       {"consent read", "notes search", "source"}},
      {"read 6,000", "read_note", Json{{"id", "n1"}}, {}, PersonalNoteHeard{kDispatchProfile, whole},
       {Json{{"changed", ""}, {"text", body6000}, {"title", "Trip"}}.dump(), false},
       {"consent read", "note read", "source"}},
      {"read 6,001", "read_note", Json{{"id", "n1"}}, {}, PersonalNoteHeard{kDispatchProfile, longer},
       {Json{{"changed", "1969-12-31"}, {"text", body6000 + "\n[1 more characters]"}, {"title", "Trip"}}.dump(),
        false},
       {"consent read", "note read", "source"}},
      {"read a flagged note", "read_note", Json{{"id", "n1"}}, {}, PersonalNoteHeard{kDispatchProfile, flagged},
       {"id: no note has this id; use search_notes", true}, {"consent read", "note read"}},
      {"read no note", "read_note", Json{{"id", "n1"}}, {}, PersonalNoteHeard{kDispatchProfile, std::nullopt},
       {"id: no note has this id; use search_notes", true}, {"consent read", "note read"}},
      {"read for another profile", "read_note", Json{{"id", "n1"}}, {},
       PersonalNoteHeard{kDispatchOtherProfile, whole}, {"notes are unavailable right now; carry on", true},
       {"consent read", "note read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each row but the run's sources are not: they pile up for the check
    // after the loop.
    log.clear();
    shell->notes = c.notes;
    shell->note = c.note;
    EXPECT_EQ(call(c.tool, c.arguments), c.result);
    EXPECT_EQ(log, c.effects);
  }
  const PersonalSourceRecord searched{PersonalSourceKind::Notes, "Your notes", std::nullopt};
  const PersonalSourceRecord read{PersonalSourceKind::Notes, "Trip", "n1"};
  // Four of the eleven rows record a source: two searches, then two reads. A search names the
  // notes as a whole; a read names the note's title and id.
  EXPECT_EQ(run->sources, (std::vector<PersonalSourceRecord>{searched, searched, read, read}));
  EXPECT_EQ(shell->searched, (std::pair<std::string, std::uint16_t>{"trip", 8}));
}

// The person's task lists, on 2026-03-10 at 15:00 UTC.
struct PersonalTaskListing : PersonalToolDispatch {
  PersonalTaskListing() {
    clock.set_wall_now(platform::Clock::wall_time_point(std::chrono::seconds(1'773'154'800)));
    allow_all();
  }
  // The title follows from the id, so `undated` gives `Task undated` and expected entries can be
  // written from the id alone.
  static core::resources::ResourceSummary task(std::string id, std::optional<std::string> due = std::nullopt) {
    core::resources::ResourceSummary summary;
    summary.id = std::move(id);
    summary.title = "Task " + summary.id;
    summary.due_date = std::move(due);
    return summary;
  }
  // Wraps the three lists as a page heard for the right profile. Metadata is kept apart from the
  // tasks and tied to them by id, and a task's list is named in its metadata.
  void answer(std::vector<core::resources::ResourceSummary> items,
              std::vector<core::resources::TaskMetadata> metadata = {},
              std::vector<core::resources::TaskList> lists = {}) {
    core::resources::response::TaskPage page;
    page.items = std::move(items);
    page.metadata = std::move(metadata);
    page.lists = std::move(lists);
    shell->tasks = PersonalTasksHeard{kDispatchProfile, std::move(page)};
  }
};

TEST_F(PersonalTaskListing, TheViewArgumentNarrowsTheListingAndOnlyAReadablePageIsASource) {
  using core::resources::TaskView;
  // The view must match exactly: a capital or a leading space widens the listing to all tasks and
  // is no error. That differs from the kind in `remember`, where spaces are trimmed and an unknown
  // word is refused.
  const struct {
    std::string_view name;
    Json arguments;
    TaskView view;
  } views[] = {
      {"today", Json{{"view", "today"}}, TaskView::Today},
      {"upcoming", Json{{"view", "upcoming"}}, TaskView::Upcoming},
      {"Today with a capital", Json{{"view", "Today"}}, TaskView::All},
      {"a padded today", Json{{"view", " today"}}, TaskView::All},
      {"no view", Json::object(), TaskView::All},
      {"arguments that are no object", Json::array({"today"}), TaskView::All},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    answer({task("t1", "2026-03-10")});
    run->sources.clear();
    EXPECT_FALSE(call("list_tasks", v.arguments).is_error);
    ASSERT_TRUE(shell->task_query.has_value());
    EXPECT_EQ(shell->task_query->view, v.view);
    EXPECT_EQ(shell->task_query->today, "2026-03-10");
    EXPECT_EQ(shell->task_query->limit, 40);
    EXPECT_EQ(run->sources,
              (std::vector<PersonalSourceRecord>{{PersonalSourceKind::Notes, "Your tasks", std::nullopt}}));
  }

  const ToolCallResult unavailable{"tasks are unavailable right now; carry on", true};
  // Three ways to hear no usable page give the same text and no source: nothing heard, the right
  // profile without a page, a page for someone else. The last page is empty, so reading it before
  // checking the profile would look like having no open task.
  const struct {
    std::string_view name;
    std::optional<PersonalTasksHeard> heard;
  } failures[] = {
      {"a failed request", std::nullopt},
      {"an answer that is no task page", PersonalTasksHeard{kDispatchProfile, std::nullopt}},
      {"another profile's tasks", PersonalTasksHeard{kDispatchOtherProfile, core::resources::response::TaskPage{}}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    shell->tasks = f.heard;
    run->sources.clear();
    EXPECT_EQ(call("list_tasks", Json::object()), unavailable);
    EXPECT_TRUE(run->sources.empty());
  }
}

TEST_F(PersonalTaskListing, EachOpenTaskIsAnEntryAgainstToday) {
  using core::resources::TaskPriority;
  using core::resources::TaskStatus;
  const auto with = [](core::resources::ResourceSummary summary, auto change) {
    change(summary);
    return summary;
  };
  const auto details = [](std::string id, auto change) {
    core::resources::TaskMetadata metadata;
    metadata.id = std::move(id);
    change(metadata);
    return metadata;
  };
  const std::string seventy(70, 'L');
  const std::string long_title(170, 'x');
  // Sixteen tasks go in and fourteen come out: one is dropped for its status `Done` and one for
  // its `completed` flag. The metadata rows are matched to tasks by id, and `l1` is the one list
  // that exists, so `gone` leads nowhere.
  answer(
      {
          task("overdue", "2026-03-09"),
          with(task("today", "2026-03-10"), [](auto& t) { t.due_time = "09:30"; }),
          task("upcoming", "2026-03-11"),
          task("undated"),
          with(task("active"), [](auto& t) { t.status = TaskStatus::Active; }),
          with(task("blocked"), [](auto& t) { t.status = TaskStatus::Blocked; }),
          with(task("open"), [](auto& t) { t.status = TaskStatus::Open; }),
          with(task("finished", "2026-03-10"), [](auto& t) { t.status = TaskStatus::Done; }),
          with(task("completed", "2026-03-10"), [](auto& t) { t.completed = true; }),
          task("high"),
          task("medium"),
          task("low"),
          task("listed"),
          task("lost list"),
          task("measured"),
          with(task("long"), [&](auto& t) { t.title = long_title; }),
      },
      {
          details("high", [](auto& d) { d.priority = TaskPriority::High; }),
          details("medium", [](auto& d) { d.priority = TaskPriority::Medium; }),
          details("low", [](auto& d) { d.priority = TaskPriority::Low; }),
          details("listed", [](auto& d) { d.list = "l1"; }),
          details("lost list", [](auto& d) { d.list = "gone"; }),
          details("measured", [](auto& d) { d.deadline = "2026-03-20", d.duration = 45; }),
      },
      {{"l1", seventy, "1", 1, false}});
  const auto listed = call("list_tasks", Json::object());
  ASSERT_FALSE(listed.is_error) << listed.text;
  const Json document = Json::parse(listed.text);
  EXPECT_EQ(listed.text, document.dump()) << "compact, with keys in ascending order";
  EXPECT_EQ(document["today"], "2026-03-10");
  const Json undated{{"title", "Task undated"}, {"when", "no date"}};
  // Builds the entry of an undated task and adds the keys a row expects. A key that is missing
  // from the real entry, or extra in it, breaks the comparison.
  const auto plain = [](std::string id, Json extra) {
    Json entry{{"title", "Task " + id}, {"when", "no date"}};
    entry.update(extra);
    return entry;
  };
  // Ordinary values are left out: status `Open`, low priority and an unknown list add no key. Due
  // dates are placed against 2026-03-10: the 9th is overdue, the 10th is today and the 11th is
  // upcoming. Long texts are cut with the ellipsis included: a list name of 70 characters to 59 +
  // 1 = 60, a title of 170 to 159 + 1 = 160.
  const Json expected = Json::array({
      Json{{"due", "2026-03-09"}, {"title", "Task overdue"}, {"when", "overdue"}},
      Json{{"due", "2026-03-10 09:30"}, {"title", "Task today"}, {"when", "today"}},
      Json{{"due", "2026-03-11"}, {"title", "Task upcoming"}, {"when", "upcoming"}},
      undated,
      plain("active", {{"status", "in progress"}}),
      plain("blocked", {{"status", "blocked"}}),
      plain("open", Json::object()),
      plain("high", {{"priority", "high"}}),
      plain("medium", {{"priority", "medium"}}),
      plain("low", Json::object()),
      plain("listed", {{"list", std::string(59, 'L') + "\xE2\x80\xA6"}}),
      plain("lost list", Json::object()),
      plain("measured", {{"deadline", "2026-03-20"}, {"minutes", 45}}),
      Json{{"title", std::string(159, 'x') + "\xE2\x80\xA6"}, {"when", "no date"}},
  });
  // The sizes must agree before the loop, since indexing past the end of a const array is
  // undefined.
  ASSERT_EQ(document["tasks"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(document["tasks"][i], expected[i]) << i;
}

TEST_F(PersonalTaskListing, NothingOpenIsSaidForTheViewAndANotesRefusalRefusesTheTasks) {
  // The page is not empty: it holds one task that is done. The texts below therefore depend on
  // what is left after finished tasks are dropped.
  const auto finished = [] {
    auto done = task("done", "2026-03-10");
    done.status = core::resources::TaskStatus::Done;
    return done;
  }();
  const struct {
    Json arguments;
    std::string text;
  } cases[] = {
      {Json{{"view", "upcoming"}}, "No open task is due after 2026-03-10."},
      {Json{{"view", "today"}}, "No open task is due by 2026-03-10."},
      {Json::object(), "The person has no open task."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    answer({finished});
    EXPECT_EQ(call("list_tasks", c.arguments), (ToolCallResult{c.text, false}));
  }

  // Tasks fall under the consent for notes. With a stored no the log ends at the consent read:
  // nothing is asked and the tasks are not fetched. The refusal is an ordinary answer, not flagged
  // as an error.
  store->decisions[{kDispatchWork, Source::Notes}] = PersonalConsent::No;
  log.clear();
  const ToolCallResult kept_out{"The person keeps their notes out of this work. Don't ask again; work without it.",
                                false};
  EXPECT_EQ(call("list_tasks", Json::object()), kept_out);
  EXPECT_EQ(log, DispatchLog{"consent read"});
  // Without the entry the store answers `NotAsked`, so the next call puts the question, and it
  // does so in the name of the notes, not of the tasks.
  store->decisions.erase({kDispatchWork, Source::Notes});
  run->asks.clear();
  run->answer = std::string("Allow");
  EXPECT_FALSE(call("list_tasks", Json::object()).is_error);
  ASSERT_EQ(run->asks.size(), 1u);
  EXPECT_EQ(run->asks[0].question, "Use your notes?");
  EXPECT_EQ(run->asks[0].source, Source::Notes);
}

TEST_F(PersonalToolDispatch, TabsKeepTheFirstTwentyFourSecurePagesInTheShellsOrder) {
  allow_all();
  std::vector<PersonalTab> tabs;
  for (int i = 0; i < 5; ++i) tabs.push_back({"plain", "http://plain.test/" + std::to_string(i)});
  for (int i = 0; i < 30; ++i) tabs.push_back({"tab " + std::to_string(i), "https://www.t.test/" + std::to_string(i)});
  // Six unusable tabs now stand before 30 secure ones. Filtering comes before counting: the 24
  // kept are `tab 0` to `tab 23`, while a cut to 24 first would leave just 18.
  tabs.insert(tabs.begin() + 2, PersonalTab{"no address", std::nullopt});
  shell->tabs = tabs;
  const auto listed = call("list_tabs", Json::object());
  ASSERT_FALSE(listed.is_error);
  const Json kept = Json::parse(listed.text)["tabs"];
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept[0], (Json{{"site", "t.test"}, {"title", "tab 0"}, {"url", "https://www.t.test/0"}}));
  EXPECT_EQ(kept[23]["title"], "tab 23");

  shell->tabs = std::vector<PersonalTab>{{"plain", "http://plain.test/"}};
  EXPECT_EQ(call("list_tabs", Json::object()),
            (ToolCallResult{"No web page is open in the person's window.", false}));
  shell->tabs = std::nullopt;
  EXPECT_EQ(call("list_tabs", Json::object()), (ToolCallResult{"tabs are unavailable right now; carry on", true}));
  // The listing and the window without a web page were both read, so both are sources; the failed
  // read is not.
  EXPECT_EQ(run->sources.size(), 2u);
}

TEST_F(PersonalToolDispatch, ConsentIsAskedOncePerWorkAndItsAnswerDecidesTheCall) {
  const std::string refusal = "The person keeps their open tabs out of this work. Don't ask again; work without it.";
  const std::string why500(500, 'w');
  struct Case {
    std::string_view name;
    std::optional<PersonalConsent> stored;
    std::optional<std::string> answer;
    Json arguments;
    ToolCallResult result;
    std::size_t asks;
    std::string question;
  };
  const ToolCallResult none{"No web page is open in the person's window.", false};
  // A stored decision settles the call without a question, as the `Not now` beside a stored yes
  // shows. When asked, the whole answer must be the word allow, whatever its case or outer spaces:
  // `Allowed` and `Yes` refuse. No answer gets a text of its own. A blank `why` is dropped; one of
  // 500 letters is cut to 159 and the ellipsis.
  const Case cases[] = {
      {"stored no", PersonalConsent::No, "Allow", Json::object(), {refusal, false}, 0, ""},
      {"stored yes", PersonalConsent::Yes, "Not now", Json::object(), none, 0, ""},
      {"allow in lower case", std::nullopt, " allow ", Json::object(), none, 1, "Use your open tabs?"},
      {"Allowed", std::nullopt, "Allowed", Json::object(), {refusal, false}, 1, "Use your open tabs?"},
      {"Yes", std::nullopt, "Yes", Json::object(), {refusal, false}, 1, "Use your open tabs?"},
      {"Not now", std::nullopt, "Not now", Json::object(), {refusal, false}, 1, "Use your open tabs?"},
      {"no answer", std::nullopt, std::nullopt, Json::object(),
       {"The person didn't answer; carry on without it.", false}, 1, "Use your open tabs?"},
      {"a why of spaces", std::nullopt, "Allow", Json{{"why", "   "}}, none, 1, "Use your open tabs?"},
      {"a why of 500", std::nullopt, "Allow", Json{{"why", why500}}, none, 1,
       "Use your open tabs? " + std::string(159, 'w') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    run->asks.clear();
    store->decisions.clear();
    if (c.stored) store->decisions[{kDispatchWork, Source::Tabs}] = *c.stored;
    run->answer = c.answer;
    // An empty list is a window without tabs, not a failed read; once consent passes, it gives the
    // `none` answer.
    shell->tabs = std::vector<PersonalTab>{};
    EXPECT_EQ(call("list_tabs", c.arguments), c.result);
    ASSERT_EQ(run->asks.size(), c.asks);
    if (c.asks == 1) {
      EXPECT_EQ(run->asks[0].question, c.question);
      EXPECT_EQ(run->asks[0].choices, (std::vector<std::string>{"Allow", "Not now"}));
      EXPECT_EQ(run->asks[0].source, Source::Tabs);
    }
    // The call never writes a decision itself: the person's own answer does.
    for (const auto& sent : store->sent) {
      if (const auto* consent = std::get_if<pr::ContextConsent>(&sent)) EXPECT_EQ(consent->decision, std::nullopt);
    }
    store->sent.clear();
  }

  // When the consent can't be read the call stops: it neither asks nor reads the tabs, so an
  // unknown consent is not taken for a yes.
  store->consent_fails = true;
  log.clear();
  EXPECT_EQ(call("list_tabs", Json::object()),
            (ToolCallResult{"unavailable right now; carry on without it", true}));
  EXPECT_EQ(log, DispatchLog{"consent read"});
}

// The person's answer records the decision through their own request: a yes is not asked again in that Work, and
// another Work asks afresh.
TEST_F(PersonalToolDispatch, AYesRecordedByThePersonsAnswerHoldsForThatWorkOnly) {
  shell->tabs = std::vector<PersonalTab>{};
  EXPECT_TRUE(consent_answer_is_yes(" ALLOW\t"));
  EXPECT_FALSE(consent_answer_is_yes("Allow it"));
  EXPECT_FALSE(consent_answer_is_yes(""));
  // The answer becomes a store command that holds true for a yes and false for `Not now`.
  const PersonalRequest decision = consent_decision_request(kDispatchWork, Source::Tabs, " allow ");
  EXPECT_EQ(decision, (PersonalRequest{pr::ContextConsent{kDispatchWork, Source::Tabs, true}}));
  EXPECT_EQ(consent_decision_request(kDispatchWork, Source::Notes, "Not now"),
            (PersonalRequest{pr::ContextConsent{kDispatchWork, Source::Notes, false}}));
  asio::io_context io;
  // Played straight into the store, in place of the person's own request. The context has to run
  // before the next call, or the decision would not be there yet.
  asio::co_spawn(io, store->call(kDispatchProfile, decision), asio::detached);
  io.run();

  // From here a question would go unanswered, so the page text proves that none was put, and the
  // other text in the second Work proves that one was.
  run->answer = std::nullopt;
  EXPECT_EQ(call("list_tabs", Json::object()).text, "No web page is open in the person's window.");
  EXPECT_TRUE(run->asks.empty());
  run->work_of_run = kDispatchOtherWork;
  EXPECT_EQ(call("list_tabs", Json::object()).text, "The person didn't answer; carry on without it.");
  EXPECT_EQ(run->asks.size(), 1u);
}

TEST_F(PersonalToolDispatch, EffectsRunArgumentsConsentRequestSourceAndUnknownNamesAreErrors) {
  shell->tabs = std::vector<PersonalTab>{{"t", "https://t.test/"}};
  EXPECT_FALSE(call("list_tabs", Json::object()).is_error);
  // The stored consent is read before the question, the question comes before the tabs, and the
  // source is recorded last, once the read has succeeded.
  EXPECT_EQ(log, (DispatchLog{"consent read", "ask", "tabs", "source"}));
  log.clear();
  // Names must match in full and in case. An unknown one ends before any effect is logged,
  // although the `Remember` call carries good arguments.
  EXPECT_EQ(call("list_task", Json::object()), (ToolCallResult{"unknown tool", true}));
  EXPECT_EQ(call("Remember", Json{{"text", "x"}, {"kind", "fact"}}), (ToolCallResult{"unknown tool", true}));
  EXPECT_TRUE(log.empty());
}

// ---- day_sources ----

// The names of the answer's sources; empty when the answer is a plain text.
std::vector<std::string> day_source_names(const ToolCallResult& result) {
  std::vector<std::string> names;
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // list stays empty. An object without `sources` makes `at` throw and fails the test.
  const Json answer = Json::parse(result.text, nullptr, false);
  if (!answer.is_object()) return names;
  for (const Json& source : answer.at("sources")) names.push_back(source.at("name").get<std::string>());
  return names;
}

// Returns the text of the first fact the call asked to remember and checks in passing that it is a
// preference; nothing when no fact was sent.
std::optional<std::string> day_remembered(const std::vector<PersonalRequest>& sent) {
  for (const PersonalRequest& command : sent) {
    if (const auto* remember = std::get_if<pr::Remember>(&command)) {
      EXPECT_EQ(remember->kind, WorkMemoryKindV1::Preference);
      return remember->text;
    }
  }
  return std::nullopt;
}

// One visit that many whole days before the fixture's clock, so its age does not depend on the
// real date.
PersonalStoreReply day_visit(std::string url, std::int64_t days_ago) {
  return reply::Visits{{PersonalVisit{std::move(url), "inbox", kDispatchNowS - days_ago * 86'400}}};
}

TEST_F(PersonalToolDispatch, DaySourcesComeFromTheRequestTheRememberedFactOrOneQuestion) {
  const WorkMemoryV1 fact{"01J0000000000000000000000F",
                          "Plans the day from Gmail, Nomvel tasks and notes",
                          WorkMemoryKindV1::Preference,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          1,
                          std::nullopt};
  const WorkMemoryV1 other{"01J0000000000000000000000G",
                           "Prefers short plans",
                           WorkMemoryKindV1::Preference,
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           2,
                           std::nullopt};
  const std::string no_answer = "The person didn't answer; plan from their Nomvel tasks and notes only.";
  const std::string none_chosen = "The person chose no source; plan from what they said in the request.";
  struct Case {
    std::string_view name;
    std::string request;
    std::optional<PersonalStoreReply> recalled;
    std::optional<std::string> answer;
    std::vector<std::string> sources;  // empty: `text` is the plain answer
    std::string text;
    std::optional<std::string> question;  // none: nothing was asked
    std::optional<std::string> remembered;
  };
  const std::string asked = "Plan your day from Slack, Nomvel tasks and notes?";
  // Sources are looked for in turn: apps named in the request, then the remembered fact, then a
  // question. Apps are listed in a fixed order: `SLACK and calendar` gives Google Calendar before
  // Slack, and `Notion, then Linear` gives Linear before Notion. In the second row the unrelated
  // fact comes first and is passed over. A failed memory search leads to the question, just as one
  // without a planning fact does.
  const Case cases[] = {
      {"an app named in the request, in capitals",
       "Sort out my SLACK and calendar today",
       std::nullopt,
       "Use these",
       {"Google Calendar", "Slack"},
       "",
       std::nullopt,
       std::nullopt},
      {"the remembered fact",
       "plan my tasks",
       reply::Memories{{other, fact}},
       "Use these",
       {"Gmail", "Nomvel tasks and notes"},
       "",
       std::nullopt,
       std::nullopt},
      {"the candidates used",
       "plan my tasks",
       reply::Memories{{other}},
       " use THESE ",
       {"Slack", "Nomvel tasks and notes"},
       "",
       asked,
       "Plans the day from Slack, Nomvel tasks and notes"},
      {"only the tasks, in lower case",
       "",
       std::nullopt,
       "only my nomvel tasks",
       {"Nomvel tasks and notes"},
       "",
       asked,
       "Plans the day from Nomvel tasks and notes"},
      {"typed apps in table order",
       "",
       std::nullopt,
       "Notion, then Linear",
       {"Linear", "Notion"},
       "",
       asked,
       "Plans the day from Linear, Notion"},
      {"nothing chosen", "", std::nullopt, "nothing thanks", {}, none_chosen, asked, std::nullopt},
      {"no answer", "", std::nullopt, std::nullopt, {}, no_answer, asked, std::nullopt},
      {"a failed memory search asks",
       "",
       reply::Failed{WorkFailureV1::Unavailable},
       std::nullopt,
       {},
       no_answer,
       asked,
       std::nullopt},
  };
  // Slack was used 29 days ago and GitHub 31 days ago; another host's page under Slack's words does not count.
  store->history["app.slack.com"] = day_visit("https://app.slack.com/client/T1", 29);
  // The age limit lies between the two visits: Slack at 29 days is in the question, GitHub at 31
  // is not.
  store->history["github.com"] = day_visit("https://github.com/pulls", 31);
  // A search for `linear.app` finds this recent page, but its host goes on after that name, so
  // Linear is left out.
  store->history["linear.app"] = day_visit("https://linear.app.example/", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    store->sent.clear();
    run->asks.clear();
    run->sources.clear();
    run->request = c.request;
    run->answer = c.answer;
    // Without a script the recall finds nothing. Leaving `recalled` unset would give the store's
    // default failure instead, which is a row of its own.
    store->recalled = c.recalled.value_or(reply::Memories{});
    const ToolCallResult result = call("day_sources", Json::object());
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(day_source_names(result), c.sources) << result.text;
    if (c.sources.empty()) EXPECT_EQ(result.text, c.text);
    ASSERT_EQ(run->asks.size(), c.question ? 1u : 0u);
    if (c.question) {
      EXPECT_EQ(run->asks[0].question, *c.question);
      EXPECT_EQ(run->asks[0].choices, (std::vector<std::string>{"Use these", "Only my Nomvel tasks"}));
      // Not a consent question: the person's answer records no decision.
      EXPECT_EQ(run->asks[0].source, std::nullopt);
    }
    // Sources named in the request or read back from memory are not stored again, and neither a
    // choice of nothing nor a missing answer is stored at all.
    EXPECT_EQ(day_remembered(store->sent), c.remembered);
    // The run never writes a consent; the tasks and notes tools ask for theirs.
    EXPECT_EQ(std::ranges::count(log, "consent write"), 0);
    // A day named in the request reads no memory; one read from memory marks the fact as used and is a source.
    EXPECT_EQ(std::ranges::count(log, "recall"), c.request.starts_with("Sort") ? 0 : 1);
    const bool from_memory = c.name == std::string_view("the remembered fact");
    // Equality over the whole command shows that the planning fact's id is marked alone, without
    // that of the other fact found beside it.
    EXPECT_EQ(std::ranges::count(store->sent, PersonalRequest{pr::MarkMemoriesUsed{{fact.id}}}), from_memory ? 1 : 0);
    EXPECT_EQ(run->sources.size(), from_memory ? 1u : 0u);
    if (from_memory)
      EXPECT_EQ(run->sources[0], (PersonalSourceRecord{PersonalSourceKind::Memory, "Your day sources", std::nullopt}));
  }
}

TEST_F(PersonalToolDispatch, DaySourcesHandAConnectedAppToItsConnectionAndABrowsedAppToAPagePart) {
  // Keyed by source id, with the connection's name as the value. One name differs from its app's
  // and one doesn't, and the question words them differently: `your Team Slack connection` against
  // `your connection`.
  run->connections = {{"slack", "Team Slack"}, {"github", "GitHub"}};
  // Linear has no connection, so its visit today is what puts it among the sources.
  store->history["linear.app"] = day_visit("https://linear.app/team/my-issues", 0);
  run->answer = "Use these";
  const ToolCallResult result = call("day_sources", Json::object());
  ASSERT_EQ(run->asks.size(), 1u);
  EXPECT_EQ(run->asks[0].question,
            "Plan your day from Slack (your Team Slack connection), Linear, GitHub (your connection), Nomvel tasks and "
            "notes?");
  // A connected app gets a part for the connection helper, with the connection's name as its
  // service. A browsed app gets the browser helper, its host and a brief. Nomvel's own entry has
  // no part; its `read` text names the tools to call instead.
  const Json expected{
      {"how",
       "Start one part per app in one turn, with the part given, and read Nomvel's tasks yourself meanwhile. Never "
       "ask about these sources again."},
      {"sources",
       Json::array(
           {Json{{"name", "Slack"},
                 {"read", "unread direct messages, mentions and threads waiting on the person"},
                 {"part", Json{{"title", "Slack"}, {"helper", "connection"}, {"service", "Team Slack"}}}},
            Json{{"name", "Linear"},
                 {"read", "issues assigned to the person that are due or in progress"},
                 {"part",
                  Json{{"title", "Linear"},
                       {"helper", "browser"},
                       {"service", "linear.app"},
                       {"brief",
                        "Browse https://linear.app/ as it is, with mine and view set: the app opens on the view to "
                        "read from and its rows come back at once. Open an item only when its row lacks what the plan "
                        "needs."}}}},
            Json{{"name", "GitHub"},
                 {"read", "review requests, assigned issues and mentions"},
                 {"part", Json{{"title", "GitHub"}, {"helper", "connection"}, {"service", "GitHub"}}}},
            Json{{"name", "Nomvel tasks and notes"},
                 {"read",
                  "list_tasks (open tasks, overdue and today first), then search_notes for today's date or meeting "
                  "names when a note would help"}}})}};
  EXPECT_EQ(Json::parse(result.text), expected);
  // The connections chosen are the run's to use without asking which service again.
  EXPECT_EQ(run->access_choices, (std::vector<std::string>{"Use Team Slack", "Use GitHub"}));
  // The fact keeps the apps' names, not the connections', so `Team Slack` is remembered as Slack.
  EXPECT_EQ(day_remembered(store->sent), "Plans the day from Slack, Linear, GitHub, Nomvel tasks and notes");
  // A connected app is not looked for in the history.
  for (const PersonalRequest& command : store->sent) {
    if (const auto* search = std::get_if<pr::RecentHistory>(&command)) {
      EXPECT_NE(search->words, "app.slack.com");
      EXPECT_EQ(search->count, 8);
    }
  }
}

}  // namespace
}  // namespace nomvel::app::work_personal
