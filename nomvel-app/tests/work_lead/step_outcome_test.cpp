/*
 * Checks the text and the failure flag that render_step_outcome produces for a finished step. A
 * test builds a result with step(), puts any stored searches, outputs or pages into the fixture's
 * state under the same step id, and renders it; the fixture collects the diagnostic lines logged
 * on the way. The run handle carries the source numbers (s1, s2 …) and the known page addresses
 * from one render to the next, so within a test the order of renders decides which numbers appear.
 */
#include "nomvel/app/work_lead/step_outcome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/site_names.hpp"
#include "nomvel/base/log_line.hpp"

namespace lead_step_outcome_test {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;

// Keys r1, r2 … in order, but none for a record titled "odd"; the address note as the lead reads it; the image
// matched by its page address.
class Records final : public seams::PageRecordStore {
 public:
  // Returns one slot per record in the order given, so the caller can pair keys with records by
  // index. An "odd" record takes an empty slot but no number: "Desk lamp", "odd", "Lamp 0" get r4,
  // nothing, r5.
  std::vector<std::optional<std::string>> register_page_records(const seams::PageRecordGroup& group,
                                                                std::string_view source_key) override {
    keyed_under.emplace_back(source_key);
    std::vector<std::optional<std::string>> keys;
    for (const auto& record : group.records) {
      if (record.title == "odd") keys.emplace_back(std::nullopt);
      else keys.emplace_back("r" + std::to_string(++next));
    }
    return keys;
  }
  std::string record_url_note(const seams::PageRecordEntry&, std::string_view address) override {
    return std::string(address) + " (same full URL as this record)";
  }
  // Returns an index into media, not an address. A record without a page image compares unequal to
  // every address and falls through to nullopt.
  std::optional<std::size_t> pick_record_image(const seams::PageRecordEntry& record,
                                               const std::vector<seams::StoredPageMedia>& media) override {
    for (std::size_t i = 0; i < media.size(); ++i) {
      if (record.page_image == media[i].address) return i;
    }
    return std::nullopt;
  }
  // Incremented before use, so the first key handed out is r4. It keeps counting across calls,
  // which makes keys in a second render depend on the first.
  int next = 3;
  std::vector<std::string> keyed_under;
};

struct StepOutcomes : ::testing::Test {
  StepOutcomes() {
    nomvel::base::install_work_diagnostic_sink([this](std::string_view line) { logged.emplace_back(line); });
  }
  // The installed sink points at this fixture. The destructor body runs before the members are
  // destroyed, so the sink is replaced while logged still exists.
  ~StepOutcomes() override { nomvel::base::install_work_diagnostic_sink({}); }
  StepOutcomeText render(const seams::StepResult& result) { return render_step_outcome(*run, state, result, lines, records); }

  std::shared_ptr<WorkRunHandle> run =
      new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                          ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
  seams::StepOutcomeState state;
  TextOutcomeLines lines;
  Records records;
  std::vector<std::string> logged;
};

// Each call generates a new step id. Stored searches, outputs and pages are matched to a result by
// that id, so tests must copy it from the result they render.
seams::StepResult step(seams::StepResultKind kind, std::uint8_t state, std::optional<std::string> text = std::nullopt) {
  seams::StepResult result;
  result.step = ids::WorkStepId::generate();
  result.kind = kind;
  result.state = state;
  result.text = std::move(text);
  return result;
}

TEST_F(StepOutcomes, StatesDecisionsAndEmptySteps) {
  using K = seams::StepResultKind;
  // States 1 to 4 read as done, failed, stopped and lost, and all but 1 set the flag. For state 1
  // the step's own text replaces the word "Done"; for state 3 it follows "Stopped: " and gains a
  // line end.
  struct Row {
    seams::StepResult result;
    StepOutcomeText expected;
  } rows[] = {
      {step(K::Other, 1), {"Done", false}},
      {step(K::Other, 2), {"Failed", true}},
      {step(K::Other, 1, "Read 3 files"), {"Read 3 files", false}},
      {step(K::Other, 3, "by you"), {"Stopped: by you\n", true}},
      {step(K::Other, 4), {"Lost", true}},
  };
  for (const Row& row : rows) EXPECT_EQ(render(row.result), row.expected);

  auto decided = step(K::Other, 1);
  // Decisions are written one per line in this order, and they also take the place of "Done",
  // which a state 1 step without text would otherwise show.
  decided.decisions = {seams::SiteAnswerDecision{"Allow"},
                       seams::HeldActionDecision{"shop.example", "the order", seams::HeldActionEnd::Declined},
                       seams::HeldActionDecision{"shop.example", "the form", seams::HeldActionEnd::Done},
                       seams::HeldActionDecision{"shop.example", "a reply", seams::HeldActionEnd::NotDecided},
                       seams::HeldActionDecision{"shop.example", "a post", seams::HeldActionEnd::ApprovedIncomplete}};
  EXPECT_EQ(render(decided).text,
            "The person answered the site question: Allow\n"
            "Held for the person on shop.example: the order \u2014 they declined\n"
            "Held for the person on shop.example: the form \u2014 done\n"
            "Held for the person on shop.example: a reply \u2014 not decided\n"
            "Held for the person on shop.example: a post \u2014 approved, but it did not complete\n");
}

TEST_F(StepOutcomes, PageTasksShowTheirOutcomeLinesLastAndLogOneLine) {
  // Only the first line takes the "Failed: " prefix; the "Saved on the page" lines stay below it
  // in their order.
  auto failed = step(seams::StepResultKind::PageTask, 2,
                     "The form would not send\nSaved on the page: draft 1\nSaved on the page: draft 2");
  failed.task = "fill";
  failed.address = "https://shop.example/form";
  // Filled by position: 1200 is logged as wall_ms, then 3 calls, 5 actions, 900 tokens, 0 records,
  // 1 artifact and outcome 7.
  failed.measures = seams::StepMeasures{1200, 3, 5, 900, 0, 1, 7};
  EXPECT_EQ(render(failed), (StepOutcomeText{"Failed: The form would not send\nSaved on the page: draft 1\n"
                                             "Saved on the page: draft 2\n",
                                             true}));
  // The part before the middle dot is dropped. The step succeeded but has no stored page, so the
  // notice about nothing usable comes first. With no address or measures set, its log line has an
  // empty site, zero counts and outcome=20.
  auto empty = step(seams::StepResultKind::PageTask, 1, "Opened \u00b7 The list was empty");
  empty.task = "read";
  EXPECT_EQ(render(empty).text, "The page gave nothing usable.\nThe list was empty\n");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "work: phase=page site=https://shop.example/form task=fill status=2 wall_ms=1200 calls=3 "
                        "actions=5 tokens=900 records=0 artifacts=1 outcome=7",
                        "work: phase=page site= task=read status=1 wall_ms=0 calls=0 actions=0 tokens=0 records=0 "
                        "artifacts=0 outcome=20"}));
  // With the sink removed, rendering still works but adds no line, so the count stays at 2.
  nomvel::base::install_work_diagnostic_sink({});
  render(empty);
  EXPECT_EQ(logged.size(), 2u);
}

// The registrable site of an address is its last two labels.
class LastTwoLabels final : public seams::SiteNames {
 public:
  std::vector<std::string> known_app_hosts_in_text(std::string_view) override { return {}; }
  std::optional<std::string> registrable_site_of_url(std::string_view url) override {
    const std::size_t host = url.find("://");
    if (host == std::string_view::npos) return std::nullopt;
    std::string_view name = url.substr(host + 3);
    name = name.substr(0, name.find('/'));
    const std::size_t last = name.rfind('.');
    const std::size_t before = last == std::string_view::npos ? last : name.rfind('.', last - 1);
    return std::string(before == std::string_view::npos ? name : name.substr(before + 1));
  }
};

TEST_F(StepOutcomes, TheDiagnosticLineNamesThePagesSite) {
  WorkRunSetup setup;
  setup.site_names = std::make_shared<LastTwoLabels>();
  // Replaces the fixture's handle, which was made with an empty setup and logs the address whole.
  // render dereferences run on each call, so the swap must come before it.
  run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                            ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr,
                            std::move(setup));
  auto read = step(seams::StepResultKind::PageTask, 1);
  read.task = "read";
  read.address = "https://www.shop.example/lamps";
  render(read);
  EXPECT_EQ(logged, (std::vector<std::string>{"work: phase=page site=shop.example task=read status=1 wall_ms=0 "
                                              "calls=0 actions=0 tokens=0 records=0 artifacts=0 outcome=20"}));
}

TEST_F(StepOutcomes, SearchesListEightResultsOrTheirAnswerWithSources) {
  auto results_step = step(seams::StepResultKind::WebSearch, 1);
  seams::StoredSearch results{results_step.step, ids::WorkArtifactId::generate(), true, "duckduckgo", {}, {}, {}};
  // Ten results go in to show that the list ends at eight. The first title has 130 characters and
  // is cut to 119 plus the ellipsis, 120 in all; the second result alone has a snippet, cut from
  // 310 to 299 plus the ellipsis.
  for (int i = 1; i <= 10; ++i) {
    results.results.push_back({i == 1 ? std::string(130, 't') : "Title " + std::to_string(i),
                               "https://r.example/" + std::to_string(i),
                               i == 2 ? std::optional(std::string(310, 'n')) : std::nullopt});
  }
  state.searches.push_back(results);
  const std::string text = render(results_step).text;
  EXPECT_TRUE(text.starts_with("Results from DuckDuckGo, in its order. Snippets are the engine's, not the pages': "
                               "web_fetch the best pages before you rely on them.\n1. [s1] " +
                               std::string(119, 't') + "\u2026 \u2014 https://r.example/1\n2. [s2] Title 2 \u2014 "
                                                       "https://r.example/2\n   " +
                               std::string(299, 'n') + "\u2026\n3. [s3] Title 3"))
      << text;
  EXPECT_NE(text.find("8. [s8] Title 8 \u2014 https://r.example/8\n"), std::string::npos);
  EXPECT_EQ(text.find("9. "), std::string::npos);
  // Rendering a result is what makes its address known to the run.
  EXPECT_TRUE(is_known_page(*run, "https://r.example/8"));

  // An engine id without a display name falls back to a general phrase. This second render reuses
  // s1 to s8 for the same addresses, which the numbering of the answer below depends on.
  state.searches[0].engine_id = "altavista";
  EXPECT_TRUE(render(results_step).text.starts_with("Results from the search engine, in its order."));

  auto answered_step = step(seams::StepResultKind::LeadSearch, 1);
  seams::StoredSearch answered{answered_step.step, ids::WorkArtifactId::generate(), false, std::nullopt, {},
                               std::string(2'500, 'a'), {}};
  // Sources are listed once per address under the first title, so "Again" disappears. Numbering
  // goes on at s9, since the two results left out of the list took no number. The 95-character
  // title is cut to 89 plus the ellipsis, and the answer to 2,400 characters without one.
  answered.sources = {{std::string(95, 'x'), "https://a.example/1", std::nullopt},
                      {"Again", "https://a.example/1", std::nullopt},
                      {"Other", "https://a.example/2", std::nullopt}};
  state.searches.push_back(answered);
  EXPECT_EQ(render(answered_step).text, std::string(2'400, 'a') + "\nSources:\n[s9] " + std::string(89, 'x') +
                                            "\u2026 \u2014 https://a.example/1\n[s10] Other \u2014 https://a.example/2\n");
}

TEST_F(StepOutcomes, LocalStepsShowTheirOutputsCut) {
  auto local = step(seams::StepResultKind::Local, 1, "Ran 3 commands");
  const auto read = ids::WorkArtifactId::generate();
  // The first four share one artifact id and differ in the number after it, yet each gets its own
  // source number. Where the flag is true an exit line precedes the text, with "none" for a
  // missing code; where it is false the text stands alone. Outputs are joined as they are, so
  // "boom" runs straight into [s2]. The last entry belongs to another step and is left out.
  state.outputs = {{local.step, read, 1, true, "boom", 1},
                   {local.step, read, 2, true, "", -2},
                   {local.step, read, 3, true, std::string(7'000, 'o'), std::nullopt},
                   {local.step, read, 4, false, "notes.md", std::nullopt},
                   {ids::WorkStepId::generate(), read, 5, false, "another step", std::nullopt}};
  EXPECT_EQ(render(local).text, "[s1] exit 1\nboom[s2] exit -2\n[s3] exit none\n" + std::string(6'143, 'o') +
                                    "\u2026[s4] notes.md\nRan 3 commands");
}

TEST_F(StepOutcomes, PageRecordsAreRegisteredAndWrittenWithTheirLinksAndPhotos) {
  auto read = step(seams::StepResultKind::PageTask, 1, "Read \u00b7 two lists\nSaved on the page: cart");
  seams::StoredPage stored{read.step, ids::WorkArtifactId::generate(), "https://shop.example/lamps", "s7", {}, {}};
  stored.media = {{"https://img.example/a.jpg", "m1"}, {"https://img.example/b.jpg", "m2"}};
  seams::PageRecordGroup list;
  list.page_title = "Lamps";
  list.fields = std::vector<std::string>{"price", "stock"};
  // The group holds 42 records and reports 33, but the text stops after 32: "Desk lamp", "odd" and
  // Lamp 0 to 29. Lamp 30 would be the 33rd, so its absence shows the limit at work and not the
  // reported count.
  list.reported = 33;
  // The record has its own image, so that address is printed without a media reference. "size" is
  // not among the group's fields, yet its value is still written.
  list.records.push_back({"Desk lamp", "on sale", "https://shop.example/lamps/1", {"https://img.example/1.jpg"},
                          std::nullopt, {{"price", std::int64_t{12}}, {"stock", true}, {"size", std::string("L")}}});
  // With no image of its own, the record gets the page image, which matches the second media entry
  // and so shows [m2].
  list.records.push_back({"odd", std::nullopt, std::nullopt, {}, "https://img.example/b.jpg", {{"ok", false}}});
  for (int i = 0; i < 40; ++i) list.records.push_back({"Lamp " + std::to_string(i), {}, {}, {}, {}, {}});
  list.notes = {"Prices exclude tax"};
  seams::PageRecordGroup items;
  items.page_title = "Lamps";
  // Items are written in place of records, without a key or the word "record". This group has no
  // fields either, so its heading has no bracketed list.
  items.items_instead = true;
  items.items.push_back({"Shipping", std::nullopt, std::nullopt, {}, "https://img.example/a.jpg", {}});
  items.links.push_back({"Next page", "2 of 5", {{"rank", 1.5}}});
  items.links.push_back({"Help", std::nullopt, {}});
  stored.groups = {list, items};
  state.pages.push_back(stored);

  const std::string text = render(read).text;
  EXPECT_TRUE(text.starts_with(
      "Lamps (s7) [price, stock]\n"
      "- record r4: Desk lamp \u2014 on sale \u00b7 url https://shop.example/lamps/1 (same full URL as this record)\n"
      " \u00b7 photo https://img.example/1.jpg \u00b7 price: 12 \u00b7 stock: yes \u00b7 size: L\n"
      "- record unregistered: odd\n \u00b7 photo https://img.example/b.jpg [m2] \u00b7 ok: no\n"
      "- record r5: Lamp 0\n"))
      << text;
  EXPECT_NE(text.find("- record r34: Lamp 29\nNote: Prices exclude tax\nLamps (s7)\n"
                      "- Shipping\n \u00b7 photo https://img.example/a.jpg [m1]\n"
                      "\u2022 Next page (2 of 5) \u00b7 rank: 1.5\n\u2022 Help\n"
                      "two lists\nSaved on the page: cart\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Lamp 30"), std::string::npos);
  EXPECT_EQ(text.find("nothing usable"), std::string::npos);
  // One registration call per group, both under the page's stored key, including the group that
  // has no records.
  EXPECT_EQ(records.keyed_under, (std::vector<std::string>{"s7", "s7"}));
  // Record links and photos become known pages too, whether the photo is the record's own or
  // picked from the page's media.
  for (const char* address : {"https://shop.example/lamps/1", "https://img.example/1.jpg", "https://img.example/b.jpg",
                              "https://img.example/a.jpg"}) {
    EXPECT_TRUE(is_known_page(*run, address)) << address;
  }

  // Without a stored key the page's address gets one; a page reporting fewer records shows only those.
  state.pages[0].source_key.reset();
  state.pages[0].groups = {list};
  // "odd" is second in the list, so a count of 1 must leave it out. The check on the key stops at
  // "r" because the record counter has already moved on.
  state.pages[0].groups[0].reported = 1;
  const std::string minted = render(read).text;
  EXPECT_TRUE(minted.starts_with("Lamps (s1) [price, stock]\n- record r"));
  EXPECT_EQ(minted.find("- record unregistered"), std::string::npos);
}

}  // namespace lead_step_outcome_test
