// The read plan of a subject page: its answers, its merge with a later turn's plan and its completeness.
#include "nomvel/agentic/provider_transport/decision/read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/extraction_request.hpp"
#include "observation/snapshot_builder.hpp"
#include "provider_transport/decision/decided_turn.hpp"

namespace decision_read_test {

using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
namespace obs = nomvel::agentic::observation;

obs::SchemaField column(std::string name, obs::FieldKind kind, bool required, bool verbatim = false,
                        bool page_address = false) {
  return obs::SchemaField{std::move(name), std::move(kind), required, verbatim, page_address};
}

decision::ChoiceAnswer chose(std::string option) {
  decision::ChoiceAnswer choice;
  choice.choice = option;
  choice.probabilities = {{option, 0.9}};
  return choice;
}

TEST(ReadDoneAnswer, DoneAtOneHalfAndOnlyANoulDecides) {
  struct Case {
    const char* name;
    std::optional<ControllerAnswer> answer;
    std::expected<std::optional<bool>, std::uint8_t> done;
  };
  const std::vector<Case> cases = {
      {"one half", decision::NoulAnswer{0.5}, std::optional<bool>(true)},
      {"below", decision::NoulAnswer{0.49}, std::optional<bool>(false)},
      {"declined", DeclinedAnswer{}, std::optional<bool>()},
      {"unanswered", UnansweredAnswer{}, std::optional<bool>()},
      {"absent", std::nullopt, std::optional<bool>()},
      {"a choice", chose("yes"), std::unexpected(kDecisionAnswerForm)},
      {"a score", decision::ScoreAnswer{}, std::unexpected(kDecisionAnswerForm)},
  };
  for (const Case& c : cases) {
    ControllerAnswers answers;
    if (c.answer) answers.emplace("done", *c.answer);
    EXPECT_EQ(read_done_answer(answers), c.done) << c.name;
  }
}

TEST(LocateAnswersToPlan, EachAskedColumnIsLocatedDeclinedOrUnanswered) {
  const std::vector<obs::SchemaField> columns = {
      column("name", obs::TextKind{200}, true), column("price", obs::TextKind{40}, true, true),
      column("page", obs::UrlKind{2048}, true, false, true), column("picture", obs::ImageUrlKind{2048}, false)};
  const std::vector<std::uint16_t> offered = {4, 9, 12};
  ControllerAnswers answers = {{"locate_0", chose("@a9")}, {"locate_1", DeclinedAnswer{}}, {"locate_2", chose("@a4")}};
  const auto plan = locate_answers_to_plan(answers, columns, offered);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->located, (std::vector<std::uint16_t>{9, 0, 0, 0}));
  EXPECT_EQ(plan->declined, (std::vector<std::size_t>{1}));
  EXPECT_EQ(plan->unanswered, (std::vector<std::size_t>{3}));
  // The page-address column is never asked: its answer is not read.
  EXPECT_EQ(answers.count("locate_2"), 1U);

  struct Refused {
    const char* name;
    ControllerAnswer answer;
  };
  const std::vector<Refused> refusals = {
      {"a node that was not offered", chose("@a5")},
      {"no node at all", chose("none")},
      {"a noul", decision::NoulAnswer{0.9}},
      {"a score", decision::ScoreAnswer{}},
  };
  for (const Refused& r : refusals) {
    ControllerAnswers one = {{"locate_0", r.answer}};
    const auto refused = locate_answers_to_plan(one, columns, offered);
    ASSERT_FALSE(refused.has_value()) << r.name;
    EXPECT_EQ(refused.error(), kDecisionAnswerForm) << r.name;
  }
}

TEST(TextIsNotCode, ACodeLikeWordHoldsADigitAndOnlyCodeCharacters) {
  EXPECT_FALSE(text_is_not_code("SKU-4471"));
  EXPECT_FALSE(text_is_not_code("A12/B.3 #7_x"));
  EXPECT_TRUE(text_is_not_code("Blue Mug"));
  EXPECT_TRUE(text_is_not_code("SKU-4471 Blue"));
  EXPECT_TRUE(text_is_not_code("$12"));
  EXPECT_FALSE(text_is_not_code("  "));
}

// A name (verbatim, required), a description (generate, required), a link (optional) and the page's address.
ReadPlan subject_plan() {
  ReadPlan plan;
  plan.columns = {column("name", obs::TextKind{200}, true, true), column("description", obs::TextKind{400}, true),
                  column("link", obs::UrlKind{2048}, false), column("page", obs::UrlKind{2048}, true, false, true)};
  plan.schema_id = 5;
  plan.role_mask = 0xff;
  plan.located = {0, 7, 0, 0};
  plan.source_keys.assign(4, "");
  return plan;
}

TEST(MergeReadPlan, ANewerPlanFillsOnlyVerbatimAndAddressColumns) {
  ReadPlan newer = subject_plan();
  newer.located = {3, 8, 11, 0};
  newer.source_keys = {"@r1", "@r2", "@r3", ""};
  const auto merged = merge_read_plan(subject_plan(), newer, false);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->located, (std::vector<std::uint16_t>{3, 7, 11, 0}));
  EXPECT_EQ(merged->source_keys, (std::vector<std::string>{"@r1", "", "@r3", ""}));

  ReadPlan generate_missing = subject_plan();
  generate_missing.located = {0, 0, 0, 0};
  // An optional description the model declined on both turns may stay open only when open columns are allowed.
  ReadPlan generate_declined = generate_missing;
  generate_declined.columns[1].required = false;
  generate_declined.declined = {1};
  ReadPlan required_declined = generate_missing;
  required_declined.declined = {1};
  newer.declined = {1};
  struct Case {
    const char* name;
    ReadPlan plan;
    bool allow_generate;
    bool merges;
  };
  ReadPlan done = subject_plan();
  ReadPlan newer_optional = newer;
  newer_optional.columns[1].required = false;
  done.done = true;
  ReadPlan other_schema = newer;
  other_schema.schema_id = 6;
  const std::vector<Case> cases = {
      {"a required generate column still without a node", generate_missing, true, false},
      {"declined on both plans, open columns allowed", generate_declined, true, true},
      {"declined on both plans, open columns not allowed", generate_declined, false, false},
      {"a required column declined on both plans", required_declined, true, false},
      {"a plan marked done", done, false, false},
  };
  for (const Case& c : cases) {
    const ReadPlan& against = c.plan.columns == newer_optional.columns ? newer_optional : newer;
    EXPECT_EQ(merge_read_plan(c.plan, against, c.allow_generate).has_value(), c.merges) << c.name;
  }
  EXPECT_FALSE(merge_read_plan(subject_plan(), other_schema, false).has_value()) << "another schema";
  EXPECT_FALSE(merge_read_plan(subject_plan(), subject_plan(), false).has_value()) << "nothing taken over";
}

TEST(ReadPlanComplete, EveryColumnSettledAndSomethingLocated) {
  ReadPlan located = subject_plan();
  located.located = {3, 7, 0, 0};
  ReadPlan missing_name = subject_plan();
  ReadPlan declined_name = subject_plan();
  declined_name.declined = {0};
  ReadPlan nothing = subject_plan();
  nothing.located = {0, 0, 0, 0};
  nothing.declined = {0, 1};
  ReadPlan carried = nothing;
  carried.carried = 1;
  ReadPlan open_link = located;
  open_link.unanswered = {2};
  ReadPlan open_name = located;
  open_name.unanswered = {0};
  ReadPlan open_page = located;
  open_page.unanswered = {3};
  struct Case {
    const char* name;
    const ReadPlan& plan;
    bool complete;
    bool ask_again;
  };
  const Case cases[] = {
      {"the name and description located", located, true, true},
      {"a required name without a node", missing_name, false, true},
      {"the name declined", declined_name, true, true},
      {"nothing located", nothing, false, true},
      {"a value carried from an earlier turn", carried, true, true},
      {"an unanswered optional link", open_link, true, false},
      {"an unanswered verbatim name", open_name, false, false},
      {"an unanswered page address", open_page, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_plan_complete(c.plan), c.complete) << c.name;
    EXPECT_EQ(read_plan_can_ask_again(c.plan), c.ask_again) << c.name;
  }
}

// A product page: its code, its name, a price label and its amount, and its picture. Refs are index plus one.
obs::SemanticSnapshot product_page() {
  using obs::SemanticRole;
  const std::vector<snapshot_testing::NodeRow> rows = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Paragraph, .parent = 0, .text = std::string("SKU-4471")},                    // @a2
      {.role = SemanticRole::Heading, .parent = 0, .text = std::string("Blue Mug"), .heading_level = 1},  // @a3
      {.role = SemanticRole::Group, .parent = 0, .name = std::string("Price: $12")},                      // @a4
      {.role = SemanticRole::Paragraph, .parent = 0, .text = std::string("$12")},                         // @a5
      {.role = SemanticRole::Image,
       .parent = 0,
       .name = std::string("Page image"),
       .image_source = std::string("https://shop.example/mug.png")},  // @a6
  };
  return snapshot_testing::snapshot_of(
      {snapshot_testing::frame_of(snapshot_testing::page_identity(1, "https://shop.example"), 7, rows)});
}

TEST(ApplySubjectStructure, ThePageFillsWhatTheAnswersLeft) {
  const auto page = product_page();
  const std::vector<std::uint16_t> offered = {2, 3, 4, 5, 6};
  const std::vector<std::uint16_t> candidates = {2, 3};
  const auto plan_of = [](std::vector<obs::SchemaField> columns, std::vector<std::uint16_t> located) {
    ReadPlan plan;
    plan.columns = std::move(columns);
    plan.located = std::move(located);
    return plan;
  };
  struct Case {
    const char* name;
    ReadPlan plan;
    std::vector<std::uint16_t> located;
  };
  const obs::SchemaField picture = column("picture", obs::ImageUrlKind{2048}, false);
  const obs::SchemaField required_picture = column("picture", obs::ImageUrlKind{2048}, true);
  const obs::SchemaField price = column("price", obs::TextKind{40}, true, true);
  const obs::SchemaField name = column("name", obs::TextKind{200}, true);
  const std::vector<Case> cases = {
      {"an optional picture takes the page image", plan_of({price, picture}, {5, 0}), {5, 6}},
      {"a required picture does not", plan_of({price, required_picture}, {5, 0}), {5, 0}},
      {"a verbatim price on its label takes the amount", plan_of({price}, {4}), {5}},
      {"a generate price on its label stays", plan_of({column("price", obs::TextKind{40}, true)}, {4}), {4}},
      {"a name on the code is the first subject candidate that is not code", plan_of({name}, {2}), {3}},
      {"a name without a node too", plan_of({name}, {0}), {3}},
      {"a name on words stays", plan_of({name, price}, {5, 4}), {5, 5}},
  };
  for (Case c : cases) {
    apply_subject_structure(c.plan, page, offered, candidates);
    EXPECT_EQ(c.plan.located, c.located) << c.name;
  }
  // Not offered, the picture is not taken.
  ReadPlan hidden = plan_of({price, picture}, {5, 0});
  apply_subject_structure(hidden, page, std::vector<std::uint16_t>{2, 3, 4, 5}, candidates);
  EXPECT_EQ(hidden.located, (std::vector<std::uint16_t>{5, 0}));
}

obs::ReadFragment fragment(std::uint16_t ref, std::uint16_t node, obs::FragmentKind kind, std::string text) {
  obs::ReadFragment f;
  f.ref = ref;
  f.node_ref = node;
  f.kind = kind;
  f.content = obs::WholeText{std::move(text)};
  return f;
}

// The read of a product page: the price's text, a link's destination, the page's own address and a long text.
obs::BoundedRead product_read() {
  obs::BoundedRead read;
  read.fragments = {fragment(1, 5, obs::FragmentKind::Text, "  $12 "),
                    fragment(2, 9, obs::FragmentKind::LinkDestination, "https://shop.example/mug"),
                    fragment(3, 0, obs::FragmentKind::PageAddress, "https://shop.example/item"),
                    fragment(4, 7, obs::FragmentKind::Text, std::string(50, 'x'))};
  return read;
}

TEST(CaptureCopiedValues, VerbatimAndAddressColumnsCiteTheirFragments) {
  ReadPlan plan;
  plan.columns = {column("price", obs::TextKind{40}, true, true), column("link", obs::UrlKind{2048}, true),
                  column("page", obs::UrlKind{2048}, true, false, true),
                  column("description", obs::TextKind{400}, true)};
  plan.located = {5, 9, 0, 7};
  const auto captured = capture_copied_values(plan, product_read());
  ASSERT_TRUE(captured.has_value());
  // The generate description is not copied: it is left for the extraction.
  EXPECT_EQ(*captured, (nlohmann::json{{"price", {{"k", "text"}, {"sources", {"@r1"}}, {"value", "$12"}}},
                                       {"link", {{"k", "url"}, {"sources", {"@r2"}}}},
                                       {"page", {{"k", "url"}, {"sources", {"@r3"}}}}}));
  EXPECT_TRUE(plan_has_generate_columns(plan));
  plan.located[3] = 0;
  EXPECT_FALSE(plan_has_generate_columns(plan)) << "an all-url plan owes no extraction";

  struct Case {
    const char* name;
    obs::SchemaField column;
    std::uint16_t node;
    std::expected<std::size_t, std::uint8_t> values;  // how many were captured, or the refusal
  };
  const std::vector<Case> cases = {
      {"a required url without a link fragment", column("link", obs::UrlKind{2048}, true), 5,
       std::unexpected(kDecisionMissingValue)},
      {"an optional url without a link fragment", column("link", obs::UrlKind{2048}, false), 5, 0U},
      {"a required text over its maximum", column("code", obs::TextKind{10}, true, true), 7,
       std::unexpected(kDecisionValueTooLong)},
      {"an optional text over its maximum", column("code", obs::TextKind{10}, false, true), 7, 0U},
      {"a text at its maximum", column("code", obs::TextKind{50}, true, true), 7, 1U},
  };
  for (const Case& c : cases) {
    ReadPlan one;
    one.columns = {c.column};
    one.located = {c.node};
    const auto got = capture_copied_values(one, product_read());
    if (!c.values) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.values.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), *c.values) << c.name;
  }
}

// A product page: its heading, price, a link, the page's picture and a description. Refs are the index plus one.
std::vector<snapshot_testing::NodeRow> subject_rows() {
  using obs::SemanticRole;
  return {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Heading, .parent = 0, .name = std::string("Blue Mug"), .heading_level = 1},  // @a2
      {.role = SemanticRole::Paragraph, .parent = 0, .text = std::string("$12")},                         // @a3
      {.role = SemanticRole::Link,
       .parent = 0,
       .name = std::string("Maker"),
       .destination = std::string("https://shop.example/maker")},  // @a4
      {.role = SemanticRole::Image,
       .parent = 0,
       .name = std::string("Page image"),
       .image_source = std::string("https://shop.example/mug.png")},                                 // @a5
      {.role = SemanticRole::Paragraph, .parent = 0, .text = std::string("A sturdy mug for tea.")},  // @a6
  };
}

// The page as observed from the shop's own origin, whose addresses a read may cite as the page's.
obs::SemanticObservation shop_observation() {
  const auto request = observation_testing::initial_request();
  const auto identity = snapshot_testing::page_identity(obs::kTopFrameNumber, "https://shop.example/");
  auto partial = obs::bind_observation_to_context(
      request, observation_testing::read_frame(identity, request.invocation, request.generation, subject_rows()));
  EXPECT_TRUE(partial.has_value());
  return partial ? observation_testing::assembled(std::move(*partial)) : obs::SemanticObservation{};
}

RecordWork subject_work(std::vector<obs::SchemaField> columns) {
  return record_work_for_request(
      obs::ExtractionSchema{.fields = std::move(columns), .schema_id = 11, .role_mask = obs::kAllRolesMask});
}

PendingReadRequest subject_pending(const RecordWork& work, bool done_asked = false,
                                   PendingReadKind kind = PendingReadKind::SubjectRead) {
  return PendingReadRequest{.kind = kind,
                            .columns = work.columns,
                            .schema_id = work.request.schema_id,
                            .role_mask = work.request.role_mask,
                            .done_asked = done_asked};
}

TEST(LocateAnswersToReadPlan, ThePendingSubjectReadAndItsAnswersMakeThePlan) {
  const auto page = observation_testing::single_frame_observation(subject_rows());
  const auto binding = decided_turn_testing::turn_binding();
  const RecordWork work =
      subject_work({column("name", obs::TextKind{200}, true), column("price", obs::TextKind{40}, true, true)});
  RecordWork other = work;
  other.columns[0].required = false;
  const std::vector<std::uint16_t> offered = {2, 3, 4, 5, 6};
  const std::vector<std::uint16_t> candidates = {2};
  auto stale = decided_turn_testing::decided_on(page);
  stale.projection.ack_digest[5] ^= 1;
  struct Case {
    const char* name;
    std::optional<PendingReadRequest> pending;
    ControllerAnswers answers;
    bool stale = false;
    std::expected<std::optional<std::vector<std::uint16_t>>, std::uint8_t> located;  // none: nothing pending
    bool pending_kept = false;
  };
  const ControllerAnswers located = {{"locate_0", chose("@a2")}, {"locate_1", chose("@a3")}};
  using Located = std::optional<std::vector<std::uint16_t>>;
  const std::vector<Case> cases = {
      {"located", subject_pending(work), located, false, Located(std::vector<std::uint16_t>{2, 3})},
      {"nothing pending", std::nullopt, located, false, Located()},
      {"pending record rows are put back", subject_pending(work, false, PendingReadKind::RecordRows), located, false,
       Located(), true},
      {"another request", subject_pending(other), located, false, std::unexpected(kDecisionAnswerForm)},
      {"a stale input", subject_pending(work), located, true, std::unexpected(kDecisionAnswerForm), true},
      {"done asked and done",
       subject_pending(work, true),
       {{"done", decision::NoulAnswer{0.5}}},
       false,
       Located(std::vector<std::uint16_t>{0, 0})},
      {"done asked and declined", subject_pending(work, true), {{"done", DeclinedAnswer{}}}, false, Located()},
      {"done as a choice",
       subject_pending(work),
       {{"done", chose("yes")}},
       false,
       std::unexpected(kDecisionAnswerForm)},
  };
  for (Case c : cases) {
    DecisionReadState state{c.pending};
    const auto decided = c.stale ? stale : decided_turn_testing::decided_on(page);
    const auto plan = locate_answers_to_read_plan(state, c.answers,
                                                  {.decided = decided,
                                                   .observation = page,
                                                   .binding = binding,
                                                   .current = work,
                                                   .offered = offered,
                                                   .subject_candidates = candidates});
    EXPECT_EQ(state.pending.has_value(), c.pending_kept) << c.name;
    if (!c.located) {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_EQ(plan.error(), c.located.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.name;
    ASSERT_EQ(plan->has_value(), c.located->has_value()) << c.name;
    if (!*plan) continue;
    EXPECT_EQ((*plan)->located, **c.located) << c.name;
    EXPECT_TRUE((*plan)->ready) << c.name;
    EXPECT_EQ((*plan)->schema_id, 11U) << c.name;
    EXPECT_EQ((*plan)->ack_digest, obs::observation_ack_digest(page).digest) << c.name;
  }
}

ReadPlan located_plan(const obs::SemanticObservation& page, std::vector<obs::SchemaField> columns,
                      std::vector<std::uint16_t> located) {
  ReadPlan plan;
  plan.columns = std::move(columns);
  plan.located = std::move(located);
  plan.schema_id = 11;
  plan.role_mask = obs::kAllRolesMask;
  plan.ack_digest = obs::observation_ack_digest(page).digest;
  return plan;
}

TEST(CaptureLocatedValues, CopiedValuesAndThePendingExtractionOfTheGenerateColumns) {
  const auto page = shop_observation();
  const auto decided = decided_turn_testing::decided_on(page);
  const CaptureInput input{.decided = decided,
                           .observation = page,
                           .binding = decided_turn_testing::turn_binding(),
                           .page_url = "https://shop.example/mug?utm_source=a"};
  struct Case {
    const char* name;
    obs::SchemaField column;
    std::uint16_t node;
    std::expected<std::string, std::uint8_t> kind;  // the captured value's "k", "" for none
  };
  const std::vector<Case> cases = {
      {"a verbatim price within its maximum", column("price", obs::TextKind{40}, true, true), 3, "text"},
      {"a required url without a link", column("link", obs::UrlKind{2048}, true), 3,
       std::unexpected(kDecisionMissingValue)},
      {"an optional url without a link", column("link", obs::UrlKind{2048}, false), 3, ""},
      {"a url on its link", column("link", obs::UrlKind{2048}, true), 4, "url"},
      {"a picture on its image", column("picture", obs::ImageUrlKind{2048}, true), 5, "image_url"},
      {"a required value over its maximum", column("price", obs::TextKind{2}, true, true), 3,
       std::unexpected(kDecisionValueTooLong)},
      {"an optional value over its maximum", column("price", obs::TextKind{2}, false, true), 3, ""},
      {"the page's address", column("page", obs::UrlKind{2048}, true, false, true), 0, "url"},
  };
  for (const Case& c : cases) {
    const auto result = capture_located_values(located_plan(page, {c.column}, {c.node}), input);
    if (!c.kind) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.kind.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << " refused " << int(result.error());
    EXPECT_FALSE(result->pending.has_value()) << c.name << ": an all-copied plan owes no extraction";
    if (c.kind->empty()) {
      EXPECT_TRUE(result->captured.empty()) << c.name;
      continue;
    }
    const auto& value = result->captured.at(c.column.name);
    EXPECT_EQ(value.at("k"), *c.kind) << c.name;
    ASSERT_EQ(value.at("sources").size(), 1U) << c.name;
    EXPECT_TRUE(value.at("sources").at(0).get<std::string>().starts_with("@r")) << c.name;
  }
  const auto price =
      capture_located_values(located_plan(page, {column("price", obs::TextKind{40}, true, true)}, {3}), input);
  ASSERT_TRUE(price.has_value());
  EXPECT_EQ(price->captured.at("price").at("value"), "$12");

  // A generate column: the copied values stand, and the extraction is owed over the description's evidence.
  const obs::SchemaField description = column("description", obs::TextKind{400}, true);
  const auto generated = capture_located_values(
      located_plan(page, {column("price", obs::TextKind{40}, true, true), description}, {3, 6}), input);
  ASSERT_TRUE(generated.has_value()) << int(generated.error());
  EXPECT_EQ(generated->captured.size(), 1U);
  ASSERT_TRUE(generated->pending.has_value());
  const PendingExtraction& pending = *generated->pending;
  EXPECT_EQ(pending.schema.fields, std::vector<obs::SchemaField>{description});
  EXPECT_EQ(pending.schema_digest, nomvel::agentic::agent_protocol::extraction_schema_digest(pending.schema));
  EXPECT_NE(pending.read_id, 0U);
  // The evidence read's refs map onto the copied read's: the document cites one read.
  ASSERT_FALSE(pending.citation_keys.empty());
  const auto& [evidence_ref, cited_key] = *pending.citation_keys.begin();
  ReadExtractionOutput output{.read_id = pending.read_id,
                              .schema_digest = pending.schema_digest,
                              .values = {{"description", std::string("A sturdy mug"), {evidence_ref}}}};
  ReadResult whole = *generated;
  const auto document = write_read_result_document(whole, &output);
  ASSERT_TRUE(document.has_value());
  EXPECT_NE(document->find("\"sources\":[\"" + cited_key + "\"]"), std::string::npos) << *document;

  EXPECT_EQ(captured_count(*generated), 1U);
  ReadResult with_rows = *generated;
  with_rows.rows = std::vector<std::vector<nlohmann::json>>(3);
  EXPECT_EQ(captured_count(with_rows), 3U) << "rows count when there are rows";
  // Only a plan with something located is captured.
  EXPECT_TRUE(capture_if_located(located_plan(page, {description}, {6}), input).has_value());
  EXPECT_EQ(capture_if_located(located_plan(page, {description}, {0}), input).error(), kDecisionReadStale);
  EXPECT_EQ(capture_if_located(located_plan(page, {}, {}), input).error(), kDecisionReadStale);

  // No schema can be formed for a generate column of that name.
  const auto unformed =
      capture_located_values(located_plan(page, {column("bad name", obs::TextKind{400}, true)}, {6}), input);
  ASSERT_FALSE(unformed.has_value());
  EXPECT_EQ(unformed.error(), kDecisionNoAnswer);

  // A plan located on another page: its read is refused. And answers decided on another page.
  ReadPlan stale = located_plan(page, {description}, {6});
  stale.ack_digest[0] ^= 1;
  EXPECT_EQ(capture_located_values(stale, input).error(), kDecisionReadStale);
  auto other = decided;
  other.projection.ack_digest[0] ^= 1;
  const CaptureInput other_input{
      .decided = other, .observation = page, .binding = input.binding, .page_url = std::nullopt};
  EXPECT_EQ(capture_located_values(located_plan(page, {description}, {6}), other_input).error(), kDecisionReadStale);

  // From a retained observation a located required generate text column refuses before any read; an optional one
  // is read as from the current page.
  EXPECT_EQ(capture_retained_values(located_plan(page, {description}, {6}), input).error(), kDecisionReadStale);
  const auto optional =
      capture_retained_values(located_plan(page, {column("description", obs::TextKind{400}, false)}, {6}), input);
  ASSERT_TRUE(optional.has_value());
  EXPECT_TRUE(optional->pending.has_value());
}

// The nodes a read holds fragments of.
std::vector<std::uint16_t> read_nodes(const obs::BoundedRead& read) {
  std::vector<std::uint16_t> nodes;
  for (const obs::ReadFragment& f : read.fragments) {
    if (f.node_ref != 0 && std::ranges::find(nodes, f.node_ref) == nodes.end()) nodes.push_back(f.node_ref);
  }
  std::ranges::sort(nodes);
  return nodes;
}

TEST(LocateAnswersToReadPlan, ThePlanReadsItsNodesAndTheEvidenceOfItsGenerateColumns) {
  const auto page = observation_testing::single_frame_observation(subject_rows());
  const auto binding = decided_turn_testing::turn_binding();
  const auto decided = decided_turn_testing::decided_on(page);
  const std::vector<std::uint16_t> offered = {2, 3, 4, 5, 6};
  const obs::SchemaField name = column("name", obs::TextKind{200}, true);
  const obs::SchemaField price = column("price", obs::TextKind{40}, true, true);
  obs::RetainedReadStore other_roles;
  other_roles.role_mask = 1;
  const obs::RetainedReadStore empty_store;
  struct Case {
    const char* name;
    std::vector<obs::SchemaField> columns;
    ControllerAnswers answers;
    bool done_asked = false;
    const obs::RetainedReadStore* retained = nullptr;
    std::expected<std::optional<std::vector<std::uint16_t>>, std::uint8_t> nodes;  // none: no read
  };
  using Nodes = std::optional<std::vector<std::uint16_t>>;
  const std::vector<Case> cases = {
      // The generated name on @a2 brings its window: the document, the price and the link around it.
      {"a generate column reads its window",
       {name, price},
       {{"locate_0", chose("@a2")}, {"locate_1", chose("@a3")}},
       false,
       nullptr,
       Nodes(std::vector<std::uint16_t>{2, 3, 4})},
      {"a verbatim column reads its node alone",
       {price},
       {{"locate_0", chose("@a3")}},
       false,
       nullptr,
       Nodes(std::vector<std::uint16_t>{3})},
      {"nothing located reads nothing", {price}, {{"locate_0", DeclinedAnswer{}}}, false, nullptr, Nodes()},
      {"a done page reads nothing", {price}, {{"done", decision::NoulAnswer{0.9}}}, true, nullptr, Nodes()},
      {"the retained looks are carried in",
       {price},
       {{"locate_0", chose("@a3")}},
       false,
       &empty_store,
       Nodes(std::vector<std::uint16_t>{3})},
      {"retained looks of other roles refuse the read",
       {price},
       {{"locate_0", chose("@a3")}},
       false,
       &other_roles,
       std::unexpected(kDecisionAnswerForm)},
  };
  for (Case c : cases) {
    const RecordWork work = subject_work(c.columns);
    DecisionReadState state{subject_pending(work, c.done_asked)};
    const auto plan = locate_answers_to_read_plan(state, c.answers,
                                                  {.decided = decided,
                                                   .observation = page,
                                                   .binding = binding,
                                                   .current = work,
                                                   .offered = offered,
                                                   .subject_candidates = {},
                                                   .retained = c.retained});
    if (!c.nodes) {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_EQ(plan.error(), c.nodes.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.has_value() && plan->has_value()) << c.name;
    const ReadPlan& made = **plan;
    ASSERT_EQ(made.read.has_value(), c.nodes->has_value()) << c.name;
    if (!made.read) continue;
    EXPECT_EQ(read_nodes(*made.read), **c.nodes) << c.name;
    EXPECT_EQ(made.read->ack, obs::observation_ack_digest(page)) << c.name;
    // The read stands sealed whether or not looks were carried in.
    EXPECT_NE(made.read->digest, obs::ActionDigest{}) << c.name;
  }
}

// The shop page with answers decided on it, captured without a page address. It refers to itself: never copied.
struct ShopCapture {
  obs::SemanticObservation page = shop_observation();
  DecidedProjection decided = decided_turn_testing::decided_on(page);
  DecisionPageBinding binding = decided_turn_testing::turn_binding();
  CaptureInput input{.decided = decided, .observation = page, .binding = binding, .page_url = std::nullopt};
  ShopCapture() = default;
  ShopCapture(const ShopCapture&) = delete;
  ShopCapture& operator=(const ShopCapture&) = delete;
};

TEST(CaptureLocatedValues, OpenColumnsAlsoReadTheEvidenceOfTheColumnsLeftUnanswered) {
  const ShopCapture shop;
  const auto& [page, decided, binding, input] = shop;
  // The description on @a6 (window @a4-@a6), the unanswered picture the page image filled on @a5 (window @a3-@a6).
  ReadPlan plan = located_plan(
      page, {column("description", obs::TextKind{400}, true), column("picture", obs::ImageUrlKind{2048}, false)},
      {6, 5});
  plan.unanswered = {1};
  CaptureInput open = input;
  open.allow_open_columns = true;
  struct Case {
    const char* name;
    std::expected<ReadResult, std::uint8_t> result;
    bool price_read;  // @a3 lies only in the picture's window
  };
  const Case cases[] = {
      {"closed", capture_located_values(plan, input), false},
      {"open", capture_located_values(plan, open), true},
      {"captured if located: open", capture_if_located(plan, input), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.result.has_value()) << c.name << " refused " << int(c.result.error());
    ASSERT_TRUE(c.result->read.has_value()) << c.name;
    const auto nodes = read_nodes(*c.result->read);
    EXPECT_EQ(std::ranges::find(nodes, 3) != nodes.end(), c.price_read) << c.name;
    EXPECT_NE(std::ranges::find(nodes, 4), nodes.end()) << c.name << ": the description's own window";
    ASSERT_TRUE(c.result->pending.has_value()) << c.name;
  }
}

TEST(ReadPlanMatchesRetained, ARetainedPlanStandsWhenItCoversThisOne) {
  ReadPlan plan = subject_plan();  // the description located on @a7
  ReadPlan covering = subject_plan();
  covering.located = {3, 9, 0, 0};
  covering.ready = true;
  ReadPlan not_ready = covering;
  not_ready.ready = false;
  ReadPlan without_description = covering;
  without_description.located = {3, 0, 0, 0};
  ReadPlan other_schema = covering;
  other_schema.schema_id = 6;
  ReadPlan other_roles = covering;
  other_roles.role_mask = 1;
  ReadPlan other_columns = covering;
  other_columns.columns[0].required = false;
  ReadPlan nothing = covering;
  nothing.located = {0, 0, 0, 0};
  ReadPlan carried = nothing;
  carried.carried = 1;
  struct Case {
    const char* name;
    const ReadPlan& plan;
    const ReadPlan& retained;
    bool matches;
  };
  ReadPlan empty = subject_plan();
  empty.located = {0, 0, 0, 0};
  const Case cases[] = {
      {"it locates what this plan located, at other nodes", plan, covering, true},
      {"it was not ready", plan, not_ready, false},
      {"it lacks a column this plan located", plan, without_description, false},
      {"another schema", plan, other_schema, false},
      {"other roles", plan, other_roles, false},
      {"other columns", plan, other_columns, false},
      {"it located nothing", empty, nothing, false},
      {"only values carried from earlier turns", empty, carried, true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_plan_matches_retained(c.plan, c.retained), c.matches) << c.name;
}

TEST(SealReadResult, TheDocumentIsBoundToItsObservationReadAndRetainedLooks) {
  const ShopCapture shop;
  const auto& [page, decided, binding, input] = shop;
  const auto captured =
      capture_located_values(located_plan(page, {column("price", obs::TextKind{40}, true, true)}, {3}), input);
  ASSERT_TRUE(captured.has_value());
  // The result carries what it was read from.
  EXPECT_EQ(captured->ack, obs::observation_ack_digest(page));
  ASSERT_TRUE(captured->input.has_value());
  EXPECT_EQ(captured->input->ack_digest, decided.projection.ack_digest);
  ASSERT_TRUE(captured->read.has_value());

  const auto sealed = write_sealed_read_result(*captured, nullptr, nullptr);
  ASSERT_TRUE(sealed.has_value()) << int(sealed.error());
  EXPECT_EQ(sealed->document, *write_read_result_document(*captured, nullptr));
  EXPECT_EQ(sealed->ack, captured->ack);
  EXPECT_EQ(sealed->read_digest, captured->read->digest);
  const auto again = seal_read_result(*captured, sealed->document, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->digest, sealed->digest) << "a seal is a function of what it binds";
  const auto other_document = seal_read_result(*captured, sealed->document + " ", nullptr);
  ASSERT_TRUE(other_document.has_value());
  EXPECT_NE(other_document->digest, sealed->digest);
  ReadResult other_read = *captured;
  other_read.read->digest[0] ^= 1;
  ASSERT_TRUE(seal_read_result(other_read, sealed->document, nullptr).has_value());
  EXPECT_NE(seal_read_result(other_read, sealed->document, nullptr)->digest, sealed->digest);
  obs::RetainedReadStore same_page;
  same_page.bound_context = captured->read->context;
  EXPECT_TRUE(write_sealed_read_result(*captured, nullptr, &same_page).has_value());

  ReadResult no_read = *captured;
  no_read.read.reset();
  ReadResult read_elsewhere = *captured;
  read_elsewhere.read->ack.digest[0] ^= 1;
  ReadResult decided_elsewhere = *captured;
  decided_elsewhere.input->ack_digest[0] ^= 1;
  obs::RetainedReadStore other_page;
  other_page.bound_context = captured->read->context;
  other_page.bound_context->counters[0] += 1;
  ReadResult owed = *captured;
  owed.pending = PendingExtraction{};
  struct Case {
    const char* name;
    const ReadResult& result;
    const obs::RetainedReadStore* retained;
  };
  const Case refusals[] = {
      {"no read", no_read, nullptr},
      {"a read of another observation", read_elsewhere, nullptr},
      {"a decision input of another observation", decided_elsewhere, nullptr},
      {"retained looks of another page", *captured, &other_page},
      {"an extraction owed and no output", owed, nullptr},
  };
  for (const Case& c : refusals) {
    const auto refused = write_sealed_read_result(c.result, nullptr, c.retained);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), kReadResultMismatch) << c.name;
  }
}

}  // namespace decision_read_test
