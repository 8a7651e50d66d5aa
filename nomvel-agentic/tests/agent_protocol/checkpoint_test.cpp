#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/fresh_look_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/checkpoint.hpp"
#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"

namespace checkpoint_test {

using namespace fresh_look_fixtures;

InspectionProgress progress_with_text(std::size_t rendered, std::size_t passages = 0) {
  return InspectionProgress{.rendered_text = std::string(rendered, 'r'),
                            .retained_passages_text = std::string(passages, 'p')};
}

TEST(ObservationCheckpoint, EveryPartAndTheTotalAreBounded) {
  struct BoundCase {
    std::string name;
    std::size_t owner = 10;
    std::size_t main = 10;
    std::optional<std::size_t> navigation{};
    std::optional<std::size_t> progress{};
    std::size_t passages = 0;
    std::size_t history = 0;
    bool bare = false;
    bool fits = true;
  };
  // Every part at its bound leaves 174,080 bytes for the passages and the steps.
  const std::vector<BoundCase> cases{
      {.name = "owner 8,192", .owner = 8'192},
      {.name = "owner 8,193", .owner = 8'193, .fits = false},
      {.name = "main 32,768", .main = 32'768},
      {.name = "main 32,769", .main = 32'769, .fits = false},
      {.name = "bare main 196,608", .main = 196'608, .bare = true},
      {.name = "bare main 196,609", .main = 196'609, .bare = true, .fits = false},
      {.name = "navigation 43,008", .navigation = 43'008},
      {.name = "navigation 43,009", .navigation = 43'009, .fits = false},
      {.name = "progress 4,096", .progress = 4'096},
      {.name = "progress 4,097", .progress = 4'097, .fits = false},
      {.name = "total 262,144", .owner = 8'192, .main = 32'768, .navigation = 43'008, .progress = 4'096,
       .passages = 4'080, .history = 170'000},
      {.name = "total 262,145", .owner = 8'192, .main = 32'768, .navigation = 43'008, .progress = 4'096,
       .passages = 4'080, .history = 170'001, .fits = false},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> navigation;
    if (c.navigation) navigation = std::string(*c.navigation, 'n');
    std::optional<InspectionProgress> progress;
    if (c.progress) progress = progress_with_text(*c.progress, c.passages);
    std::optional<PlanningStepHistory> history;
    if (c.history) history = PlanningStepHistory{.notes = {std::string(c.history - 1, 's')}, .addendum = "a"};
    auto made = c.bare ? make_bare_checkpoint(std::string(c.owner, 'o'), std::string(c.main, 'm'))
                       : make_checkpoint(std::string(c.owner, 'o'), std::string(c.main, 'm'), std::move(navigation),
                                         std::move(progress), std::move(history));
    ASSERT_EQ(made.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(made.error(), kCheckpointTooLarge);
      continue;
    }
    EXPECT_EQ(made->total_bytes, c.owner + c.main + c.navigation.value_or(0) + c.progress.value_or(0) + c.passages +
                                     c.history);
    EXPECT_TRUE(made->looks.empty());
  }
}

TEST(ObservationCheckpoint, TheNavigationBlockNamesItsMarkerAndWritesTheHopsInOrder) {
  NavigationState bare{.hops = {.completed_hops = 1, .total_hops = 3}};
  EXPECT_EQ(navigation_checkpoint_block(bare),
            "NOMVEL_HOST_NAVIGATION_CHECKPOINT_V1\n{\"completed_hops\":1,\"total_hops\":3,\"next_navigation_target\":null}");
  NavigationState link = bare;
  link.link_discovery = true;
  EXPECT_TRUE(navigation_checkpoint_block(link)->starts_with("NOMVEL_HOST_LINK_DISCOVERY_V1\n{"));
  link.production_link_discovery = true;
  EXPECT_TRUE(navigation_checkpoint_block(link)->starts_with("NOMVEL_HOST_PRODUCTION_LINK_DISCOVERY_V1\n{"));

  const NavigationState full{.hops = {.completed_hops = 2,
                                      .total_hops = 4,
                                      .next_navigation_target = "https://shop.example/b",
                                      .current_document_url = "https://shop.example/a",
                                      .requested_document_url = "https://shop.example/a2",
                                      .requested_not_opened = true,
                                      .prior_document_urls = std::vector<std::string>{"https://shop.example/"},
                                      .current_document_epoch = 7}};
  EXPECT_EQ(navigation_checkpoint_block(full),
            "NOMVEL_HOST_NAVIGATION_CHECKPOINT_V1\n{\"completed_hops\":2,\"total_hops\":4,\"next_navigation_target\":"
            "\"https://shop.example/b\",\"current_document_url\":\"https://shop.example/a\",\"requested_document_url\":"
            "\"https://shop.example/a2\",\"requested_not_opened\":true,\"prior_document_urls\":[\"https://shop.example/"
            "\"],\"current_document_epoch\":7}");

  NavigationState hidden = full;
  hidden.hops.current_document_url = "https://shop.example/a?access_token=abc";
  EXPECT_EQ(navigation_checkpoint_block(hidden).error(), (TurnFault{5, 0}));

  // The block less its null, with the quotes a target text adds.
  const std::size_t fixed = navigation_checkpoint_block(bare)->size() - 4 + 2;
  NavigationState at_bound = bare;
  at_bound.hops.next_navigation_target = std::string(kMaxNavigationBlockBytes - fixed, 'x');
  EXPECT_EQ(navigation_checkpoint_block(at_bound)->size(), kMaxNavigationBlockBytes);
  at_bound.hops.next_navigation_target->push_back('x');
  EXPECT_EQ(navigation_checkpoint_block(at_bound).error(), (TurnFault{5, 2}));
}

nlohmann::json rendered_block(const InspectionProgress& progress) {
  const std::string& text = progress.rendered_text;
  const std::string head = "\nNOMVEL_HOST_INSPECTION_PROGRESS_V1\n";
  EXPECT_TRUE(text.starts_with(head)) << text;
  return nlohmann::json::parse(text.substr(head.size()));
}

TEST(ObservationCheckpoint, TheProgressBlockCountsTheLooksLeft) {
  struct ProgressCase {
    ScopeKind fresh;
    std::size_t looks;
    int remaining;
    bool restore;
  };
  for (const ProgressCase& c : {ProgressCase{ScopeKind::Region, 8, 0, true}, ProgressCase{ScopeKind::Initial, 8, 0, false},
                                ProgressCase{ScopeKind::Region, 3, 5, false}}) {
    const SemanticObservation page = look_page(c.fresh);
    InspectionProgress progress = progress_of(page, c.looks);
    ASSERT_TRUE(render_inspection_progress(progress, page));
    const nlohmann::json block = rendered_block(progress);
    EXPECT_EQ(block["remaining_inspections"], c.remaining);
    EXPECT_EQ(block["viewport_restore_available"], c.restore);
    EXPECT_EQ(block["completed_inspections"], c.looks);
    EXPECT_EQ(block["captures"].size(), c.looks);
    EXPECT_FALSE(block.contains("last_step"));
  }
  const SemanticObservation page = look_page();
  InspectionProgress progress = progress_of(page, 1);
  progress.last_step = "waited: the page was given a moment.";
  ASSERT_TRUE(render_inspection_progress(progress, page));
  EXPECT_EQ(rendered_block(progress)["last_step"], "waited: the page was given a moment.");
  EXPECT_EQ(progress.rendered_text.substr(36, 13), "{\"captures\":[");

  InspectionProgress foreign = progress_of(page, 1);
  foreign.document.counters[1] += 1;
  EXPECT_EQ(render_inspection_progress(foreign, page).error(), (TurnFault{6, 21}));

  InspectionProgress long_step = progress_of(page, 1);
  long_step.last_step = std::string(4'096, 'w');
  EXPECT_EQ(render_inspection_progress(long_step, page).error().fault_class, 5);
}

TEST(ObservationCheckpoint, EachCaptureEntryWritesOnlyWhatTheCaptureHas) {
  const SemanticObservation page = look_page(ScopeKind::TextSearch);
  const std::string three_byte = "\xE2\x82\xAC";  // one character of three bytes
  struct EntryCase {
    std::string name;
    InspectionCapture capture;
    nlohmann::json expected;
  };
  const std::uint64_t generation = page.snapshot.frames.front().generation;
  const std::vector<EntryCase> cases{
      {"initial",
       {.scope = CaptureScope::Initial, .generation = 5, .nodes = 4},
       {{"current_target", nullptr}, {"incomplete", false}, {"nodes", 4}, {"scope", "initial"}, {"snapshot", 5},
        {"window_bytes", nullptr}}},
      {"query of 64 bytes",
       {.scope = CaptureScope::TextSearch, .generation = 6, .anchor = 103, .query = std::string(64, 'q'), .nodes = 3,
        .matched_sources = 2},
       {{"current_target", "@a4"}, {"incomplete", false}, {"matched_sources", 2}, {"nodes", 3},
        {"query", std::string(64, 'q')}, {"scope", "text_search"}, {"snapshot", 6}, {"window_bytes", nullptr}}},
      {"query split at 63 to 65",
       {.scope = CaptureScope::TextSearch, .generation = 6, .anchor = 103,
        .query = std::string(62, 'q') + three_byte + "tail", .nodes = 3, .incomplete = true},
       {{"current_target", "@a4"}, {"incomplete", true}, {"matched_sources", 0}, {"nodes", 3},
        {"query", std::string(62, 'q')}, {"query_truncated", true}, {"scope", "text_search"}, {"snapshot", 6},
        {"window_bytes", nullptr}}},
      {"anchor gone, window, fallback",
       {.scope = CaptureScope::SurroundingText, .generation = 7, .anchor = 999,
        .window = CaptureWindow{.before = 200, .after = 300}, .nodes = 2, .preceding_scoped_failed = true},
       {{"current_target", nullptr}, {"incomplete", false}, {"nodes", 2},
        {"preceding_scoped_capture", "failed_anchor_missing"}, {"scope", "surrounding_text"}, {"snapshot", 7},
        {"window_bytes", {200, 300}}}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    InspectionProgress progress = progress_of(page, 0);
    progress.captures = {c.capture, InspectionCapture{.generation = generation}};
    ASSERT_TRUE(render_inspection_progress(progress, page));
    EXPECT_EQ(rendered_block(progress)["captures"][0], c.expected);
  }
}

}  // namespace checkpoint_test
