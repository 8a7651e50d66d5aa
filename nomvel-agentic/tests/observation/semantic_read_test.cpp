#include "nomvel/agentic/observation/semantic_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "agent_protocol/sha256.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "observation/observation_builder.hpp"
#include "observation/snapshot_builder.hpp"

namespace {

using namespace nomvel::agentic::observation;
using namespace observation_testing;
using agent_protocol_testing::hex;

const ReadSourceTag kSource = std::make_shared<const ReadSource>(ReadSource{77, 0});

ReadSettings settings(std::uint16_t fragment_budget = 256, std::uint32_t byte_budget = 49'152) {
  return ReadSettings{.private_read = false,
                      .byte_budget = byte_budget,
                      .fragment_budget = fragment_budget,
                      .role_mask = kAllRolesMask,
                      .fragment_flags = kReadLinkDestinations | kReadImageSources,
                      .list_mode = false,
                      .ref_filter = std::nullopt,
                      .page_address = std::nullopt,
                      .screenshot = false,
                      .source_tag = kSource};
}

BoundedRead read_of(const SemanticObservation& observation, ReadSettings with = settings()) {
  auto read = read_observation_fragment(observation, NoReadBasis{}, std::move(with));
  EXPECT_TRUE(read) << "refused " << int(read.error());
  return read ? std::move(*read) : BoundedRead{};
}

std::vector<std::string> fragment_texts(const BoundedRead& read) {
  std::vector<std::string> texts;
  for (const ReadFragment& fragment : read.fragments) {
    if (const auto* whole = std::get_if<WholeText>(&fragment.content)) texts.push_back(whole->text);
    if (const auto* as_read = std::get_if<TextAsRead>(&fragment.content)) texts.push_back(as_read->bytes);
  }
  return texts;
}

TEST(FragmentRefs, ParseOnlyCanonicalNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"@r1", 1},
      {"@r65535", 65535},
      {"@r0", std::nullopt},
      {"@r01", std::nullopt},
      {"@r65536", std::nullopt},
      {"@r", std::nullopt},
      {"@a1", std::nullopt},
      {"@r1 ", std::nullopt},
      {"@r+1", std::nullopt},
      {"@r999999", std::nullopt},
  };
  for (const auto& [text, ref] : cases) EXPECT_EQ(parse_fragment_ref(text), ref) << text;
  for (const std::uint8_t bit : {1, 2, 4, 8, 16, 32, 64, 128}) EXPECT_FALSE(read_flag_word(bit).empty());
  EXPECT_EQ(read_flag_word(32), "value_preview_limit");
  EXPECT_EQ(read_flag_word(3), "");
}

struct RecorderPage {
  SemanticFrame frame = frame_of(page_identity(), 8,
                                 {{.role = SemanticRole::Document},
                                  {.role = SemanticRole::Checkbox, .parent = 0, .value = true},
                                  {.role = SemanticRole::Paragraph, .parent = 0, .sensitivity = Sensitivity::Secret}});
  ReadFrame read_frame{frame, std::make_shared<const PageContextIdentity>(frame.identity)};
  FragmentRecorder recorder{.source_tag = kSource};
};

TEST(FragmentRecorder, CeilingsRefuseWithTheirFlagAndOneWithheld) {
  RecorderPage page;
  const SemanticNode& box = page.frame.nodes[1];
  for (std::size_t i = 0; i < kMaxReadFragments; ++i) {
    ASSERT_TRUE(record_fragment(page.recorder, page.read_frame, box, i % 2 == 0, FragmentKind::Boolean));
  }
  EXPECT_EQ(page.recorder.counters.bytes_read, 5u * kMaxReadFragments);
  EXPECT_EQ(page.recorder.fragments.back().ref, kMaxReadFragments);
  const ReadCounters before = page.recorder.counters;
  const auto refused = record_fragment(page.recorder, page.read_frame, box, true, FragmentKind::Boolean);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().withheld, 1);
  EXPECT_EQ(page.recorder.read_flags, kReadItemLimit);
  ReadCounters expected = before;
  expected.withheld = 1;
  EXPECT_EQ(page.recorder.counters, expected);
  EXPECT_EQ(page.recorder.fragments.size(), kMaxReadFragments);

  RecorderPage empty;
  const auto too_long = record_fragment(empty.recorder, empty.read_frame, empty.frame.nodes[0],
                                        WholeText{std::string(kMaxReadBytes + 1, 'x')}, FragmentKind::Text);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(empty.recorder.read_flags, kReadByteLimit);
  EXPECT_TRUE(record_fragment(empty.recorder, empty.read_frame, empty.frame.nodes[0],
                              WholeText{std::string(kMaxReadBytes, 'x')}, FragmentKind::Text));
  const auto secret =
      record_fragment(empty.recorder, empty.read_frame, empty.frame.nodes[2], WholeText{"x"}, FragmentKind::Text);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().withheld, 2);
  EXPECT_EQ(empty.recorder.read_flags, kReadByteLimit | kReadSecret);
  EXPECT_EQ(empty.recorder.fragments.size(), 1u);
}

TEST(FragmentRecorder, RanksRegionAndValue) {
  struct Case {
    const char* name;
    std::vector<NodeRow> rows;  // the last row is the one read
    FragmentKind kind;
    std::uint8_t region;
    std::uint8_t value;
  };
  const NodeRow document{.role = SemanticRole::Document};
  const NodeRow group{.role = SemanticRole::Group, .parent = 0};
  const std::vector<Case> cases = {
      {"price button",
       {document, {.role = SemanticRole::Button, .parent = 0, .name = "$ 19.99"}},
       FragmentKind::Name,
       0,
       0},
      {"count button",
       {document, {.role = SemanticRole::Button, .parent = 0, .name = " (12) "}},
       FragmentKind::Name,
       0,
       2},
      {"label with count",
       {document, {.role = SemanticRole::Button, .parent = 0, .name = "Cart (12)"}},
       FragmentKind::Name,
       0,
       2},
      {"size range",
       {document, {.role = SemanticRole::Combobox, .parent = 0, .text = "Size 38-40"}},
       FragmentKind::Text,
       0,
       0},
      {"search box",
       {document,
        {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Search},
        {.role = SemanticRole::Textbox, .parent = 1, .name = "Query"}},
       FragmentKind::Name,
       0,
       0},
      {"box in navigation",
       {document,
        {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Navigation},
        {.role = SemanticRole::Textbox, .parent = 1, .name = "Query"}},
       FragmentKind::Name,
       2,
       2},
      {"outside main",
       {document,
        {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Main},
        group,
        {.role = SemanticRole::Paragraph, .parent = 2, .text = "x"}},
       FragmentKind::Text,
       1,
       0},
      {"no main on the page",
       {document, group, {.role = SemanticRole::Paragraph, .parent = 1, .text = "x"}},
       FragmentKind::Text,
       0,
       0},
      {"inside main",
       {document,
        {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Main},
        {.role = SemanticRole::Group, .parent = 1},
        {.role = SemanticRole::Paragraph, .parent = 2, .text = "x"}},
       FragmentKind::Text,
       0,
       0},
      {"image name", {document, {.role = SemanticRole::Image, .parent = 0, .name = "photo"}}, FragmentKind::Name, 0, 1},
      {"checkbox state",
       {document, {.role = SemanticRole::Checkbox, .parent = 0, .value = true}},
       FragmentKind::Boolean,
       0,
       2},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = frame_of(page_identity(), 8, c.rows);
    FragmentRecorder recorder{.source_tag = kSource, .fragment_flags = kReadLinkDestinations};
    const SemanticNode& node = frame.nodes.back();
    FragmentContent content = WholeText{node.name ? *node.name : node.text.value_or("")};
    if (c.kind == FragmentKind::Boolean) content = true;
    ASSERT_TRUE(record_fragment(recorder, ReadFrame{frame, std::make_shared<const PageContextIdentity>(frame.identity)},
                                node, content, c.kind))
        << c.name;
    EXPECT_EQ(recorder.fragments[0].region_class, c.region) << c.name;
    EXPECT_EQ(recorder.fragments[0].value_class, c.value) << c.name;
  }
}

TEST(BoundedRead, ChecksTheBasis) {
  const SemanticObservation first =
      single_frame_observation({{.role = SemanticRole::Document},
                                {.role = SemanticRole::Group, .parent = 0, .name = "Card"},
                                {.role = SemanticRole::Paragraph, .parent = 1, .text = "Inside"}});
  const ObservationAck ack = observation_ack_digest(first);
  EXPECT_TRUE(read_observation_fragment(first, NoReadBasis{}, settings()));
  EXPECT_TRUE(read_observation_fragment(first, AcknowledgedReadBasis{ack}, settings()));
  ObservationAck other = ack;
  other.digest[0] ^= 1;
  EXPECT_EQ(read_observation_fragment(first, AcknowledgedReadBasis{other}, settings()).error(), 2);

  const NodeTarget anchor = first.snapshot.frames[0].targets[1];
  const auto follow_up = [&](ScopeKind scope) {
    auto header = derive_follow_up_read(first, 11, 2, anchor, FollowUpScope{.kind = scope}, first.header.caps);
    EXPECT_TRUE(header);
    SemanticFrame frame = frame_of(page_identity(), header->generation,
                                   {{.role = SemanticRole::Group, .name = "Card"},
                                    {.role = SemanticRole::Paragraph, .parent = 0, .text = "Inside"}});
    frame.nodes[0].runtime_key = anchor.runtime_key;
    frame.targets[0].runtime_key = anchor.runtime_key;
    return SemanticObservation{.header = *header, .snapshot = snapshot_of({frame}), .text_bytes = 0, .node_count = 2};
  };
  const SemanticObservation subtree = follow_up(ScopeKind::Subtree);
  EXPECT_EQ(read_observation_fragment(subtree, NoReadBasis{}, settings()).error(), 0);
  EXPECT_EQ(read_observation_fragment(first, ContinuedReadBasis{&first, ack}, settings()).error(), 0);
  EXPECT_EQ(read_observation_fragment(subtree, ContinuedReadBasis{&first, other}, settings()).error(), 2);

  const auto chained = read_observation_fragment(subtree, ContinuedReadBasis{&first, ack}, settings());
  ASSERT_TRUE(chained);
  ASSERT_TRUE(std::holds_alternative<ChainedReadBasis>(chained->basis));
  // SHA-256 over the 37-byte tag with its zero, the guard digest, the previous acknowledgement and the anchor ref.
  const ActionDigest guard = read_guard_digest(chained->ack, kSource, chained->fragments, chained->read_flags,
                                               chained->counters, chained->role_mask, chained->fragment_flags);
  nomvel::agentic::agent_protocol::Sha256 expected;
  expected.bytes(kSubtreeReadDigestTag);
  expected.byte(0);
  expected.bytes(std::string_view(reinterpret_cast<const char*>(guard.data()), 32));
  expected.bytes(std::string_view(reinterpret_cast<const char*>(ack.digest.data()), 32));
  expected.byte(0);
  expected.byte(2);
  EXPECT_EQ(chained->digest, expected.finish());
  EXPECT_EQ(kSubtreeReadDigestTag.size() + 1, 38u);

  // A continued read whose header is not the one derived from the previous observation.
  SemanticObservation altered = subtree;
  altered.header.chain[1] = 12;
  EXPECT_EQ(read_observation_fragment(altered, ContinuedReadBasis{&first, ack}, settings()).error(), 1);
  SemanticObservation elsewhere = subtree;
  elsewhere.snapshot.frames[0].nodes[0].runtime_key = 4'242;
  EXPECT_EQ(read_observation_fragment(elsewhere, ContinuedReadBasis{&first, ack}, settings()).error(), 1);

  const SemanticObservation region = follow_up(ScopeKind::Region);
  const auto unchained = read_observation_fragment(region, ContinuedReadBasis{&first, ack}, settings());
  ASSERT_TRUE(unchained);
  EXPECT_FALSE(std::holds_alternative<ChainedReadBasis>(unchained->basis));
  EXPECT_EQ(unchained->digest, read_guard_digest(unchained->ack, kSource, unchained->fragments, unchained->read_flags,
                                                 unchained->counters, unchained->role_mask, unchained->fragment_flags));
  EXPECT_TRUE(unchained->scoped);
}

std::vector<NodeRow> product_rows(std::string second_link, LandmarkKind list_landmark = LandmarkKind::None) {
  return {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Landmark, .parent = 0, .landmark = list_landmark},
      {.role = SemanticRole::List, .parent = 1},
      {.role = SemanticRole::ListItem, .parent = 2},
      {.role = SemanticRole::Image, .parent = 3, .image_source = "https://shop.test/a.png"},
      {.role = SemanticRole::Link,
       .parent = 3,
       .name = "Shoe A",
       .text = "Blue suede",
       .destination = "https://shop.test/a"},
      {.role = SemanticRole::ListItem, .parent = 2},
      {.role = SemanticRole::Image, .parent = 6, .image_source = "https://shop.test/b.png"},
      {.role = SemanticRole::Link, .parent = 6, .name = "Shoe B", .destination = second_link},
  };
}

std::vector<std::uint64_t> record_keys_of(const BoundedRead& read) {
  std::vector<std::uint64_t> keys;
  for (const ReadFragment& fragment : read.fragments) keys.push_back(fragment.record_key);
  return keys;
}

TEST(BoundedRead, GroupsRepeatedCardsIntoRecords) {
  // Fragments: a.png, Shoe A, Blue suede, a, b.png, Shoe B, b.
  const BoundedRead two = read_of(single_frame_observation(product_rows("https://shop.test/b")));
  EXPECT_EQ(record_keys_of(two), (std::vector<std::uint64_t>{103, 103, 103, 103, 106, 106, 106}));
  const BoundedRead same = read_of(single_frame_observation(product_rows("https://shop.test/a")));
  EXPECT_EQ(record_keys_of(same), std::vector<std::uint64_t>(7, 0));
  const BoundedRead chrome =
      read_of(single_frame_observation(product_rows("https://shop.test/b", LandmarkKind::Navigation)));
  EXPECT_EQ(record_keys_of(chrome), std::vector<std::uint64_t>(7, 0));

  const std::vector<std::uint16_t> name_cited{2};
  EXPECT_EQ(expand_record_citations(two.fragments, name_cited), (std::vector<std::uint16_t>{2, 3, 4}));
  const std::vector<std::uint16_t> text_cited{3, 0, 99, 6};
  EXPECT_EQ(expand_record_citations(two.fragments, text_cited), (std::vector<std::uint16_t>{3, 6, 2, 4, 7}));
}

TEST(BoundedRead, ReadsFieldsWithTheirFlags) {
  std::string long_value = "a";
  for (int i = 0; i < 1'500; ++i) long_value += "\xC3\xA9";
  const SemanticObservation observation = single_frame_observation({
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Textbox, .parent = 0, .value = long_value},
      {.role = SemanticRole::Textbox,
       .parent = 0,
       .name = "Card",
       .value = RedactedValue{},
       .sensitivity = Sensitivity::Sensitive},
      {.role = SemanticRole::Textbox, .parent = 0, .name = "Code", .value = RedactedValue{}},
      {.role = SemanticRole::Group, .parent = 0},
      {.role = SemanticRole::Heading, .parent = 0, .name = "Shoes"},
  });
  const BoundedRead read = read_of(observation);
  ASSERT_EQ(read.fragments.size(), 3u);
  const auto& preview = std::get<TextAsRead>(read.fragments[0].content);
  EXPECT_EQ(read.fragments[0].kind, FragmentKind::ValueText);
  EXPECT_EQ(preview.bytes.size(), 1'023u);
  EXPECT_EQ(preview.full_bytes, 3'001u);
  EXPECT_TRUE(preview.cut);
  EXPECT_EQ(item_readable_text(read.fragments[0]), std::nullopt);
  EXPECT_EQ(read.read_flags, kReadValuePreviewLimit | kReadSensitivityLimit | kReadSecret);
  EXPECT_EQ(read.counters.sensitive_left_out, 1);
  EXPECT_EQ(read.counters.redacted_values, 2);
  EXPECT_EQ(read.counters.withheld, 3);  // the sensitive node's two fields and the redacted code

  ReadSettings narrowed = settings();
  narrowed.role_mask = 1u << static_cast<unsigned>(SemanticRole::Textbox);
  narrowed.ref_filter = std::vector<std::uint16_t>{1, 2, 4, 5};
  const BoundedRead selected = read_of(observation, narrowed);
  // The heading is outside the filter (128); no readable field of the document or the group sets either flag.
  EXPECT_EQ(selected.read_flags & (kReadRoleSelection | kReadReferenceSelection), kReadReferenceSelection);
  narrowed.ref_filter = std::nullopt;
  EXPECT_EQ(read_of(observation, narrowed).read_flags & (kReadRoleSelection | kReadReferenceSelection),
            kReadRoleSelection);

  ReadSettings private_read = settings();
  private_read.private_read = true;
  const BoundedRead with_private = read_of(observation, private_read);
  EXPECT_EQ(with_private.counters.private_fragments, 1);
  EXPECT_EQ(with_private.counters.sensitive_left_out, 0);
}

TEST(BoundedRead, TrimsToTheBudgetsByRank) {
  const SemanticObservation observation = single_frame_observation({
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Paragraph, .parent = 0, .text = "a"},
      {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Navigation},
      {.role = SemanticRole::Paragraph, .parent = 2, .text = "nav"},
      {.role = SemanticRole::Button, .parent = 0, .name = "Buy"},
      {.role = SemanticRole::Image, .parent = 0, .name = "pic"},
      {.role = SemanticRole::Paragraph, .parent = 0, .text = "c"},
  });
  const BoundedRead two = read_of(observation, settings(2));
  EXPECT_EQ(fragment_texts(two), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(two.fragments[1].ref, 2);
  EXPECT_EQ(two.read_flags & kReadItemLimit, kReadItemLimit);
  EXPECT_EQ(two.counters.withheld, 3);
  EXPECT_EQ(two.counters.fragments, 2);
  EXPECT_EQ(two.counters.bytes_read, 2u);

  EXPECT_EQ(fragment_texts(read_of(observation, settings(4))), (std::vector<std::string>{"a", "Buy", "pic", "c"}));
  ReadSettings list = settings(4);
  list.list_mode = true;
  EXPECT_EQ(fragment_texts(read_of(observation, list)), (std::vector<std::string>{"a", "nav", "pic", "c"}));

  const BoundedRead bytes = read_of(observation, settings(256, 6));
  EXPECT_EQ(fragment_texts(bytes), (std::vector<std::string>{"a", "pic", "c"}));
  EXPECT_EQ(bytes.read_flags & (kReadItemLimit | kReadByteLimit), kReadByteLimit);
}

TEST(BoundedRead, AddsScreenshotTitleAndAddress) {
  const std::string key_block = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----";
  std::vector<NodeRow> rows = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Paragraph, .parent = 0, .name = "Page title", .text = "  " + std::string(600, 't')},
  };
  ReadSettings screenshot = settings();
  screenshot.screenshot = true;
  const BoundedRead read = read_of(single_frame_observation(rows), screenshot);
  ASSERT_FALSE(read.fragments.empty());
  EXPECT_EQ(read.fragments.back().kind, FragmentKind::Screenshot);
  EXPECT_EQ(std::get<TextAsRead>(read.fragments.back().content).bytes.size(), 101u);
  EXPECT_EQ(read.page_title, std::string(512, 't'));

  rows.push_back({.role = SemanticRole::Paragraph, .parent = 0, .text = "x", .sensitivity = Sensitivity::Sensitive});
  rows[1].text = key_block;
  const BoundedRead guarded = read_of(single_frame_observation(rows), screenshot);
  EXPECT_NE(guarded.fragments.back().kind, FragmentKind::Screenshot);
  EXPECT_EQ(guarded.page_title, std::nullopt);

  ReadSettings address = settings();
  address.page_address = "https://shop.test/item?id=4";
  const auto on_page = [&](std::string origin, std::vector<NodeRow> page_rows) {
    SemanticReadRequest request = initial_request();
    auto partial = bind_observation_to_context(std::move(request),
                                               read_frame(page_identity(kTopFrameNumber, origin), 7, 8, page_rows));
    EXPECT_TRUE(partial);
    return read_of(assembled(std::move(*partial)), address);
  };
  const BoundedRead from_record = on_page("https://shop.test/", {{.role = SemanticRole::Document}});
  ASSERT_EQ(from_record.fragments.size(), 1u);
  EXPECT_EQ(from_record.fragments[0].kind, FragmentKind::PageAddress);
  EXPECT_EQ(fragment_texts(from_record)[0], "https://shop.test/item?id=4");
  EXPECT_TRUE(on_page("https://shop.test:8443/", {{.role = SemanticRole::Document}}).fragments.empty());
  const SemanticFrame other_port = frame_of(page_identity(kTopFrameNumber, "https://shop.test:8443/"), 8, {});
  EXPECT_FALSE(names_frame_origin(other_port, "https://shop.test/a"));
  EXPECT_TRUE(names_frame_origin(other_port, "https://shop.test:8443/a"));
}

TEST(BoundedRead, ImagesPixelsAndTargets) {
  const auto page = [](std::size_t text_bytes, std::size_t images) {
    std::vector<NodeRow> rows = {{.role = SemanticRole::Document},
                                 {.role = SemanticRole::Paragraph, .parent = 0, .text = std::string(text_bytes, 'x')}};
    for (std::size_t i = 0; i < images; ++i) rows.push_back({.role = SemanticRole::Image, .parent = 0});
    return single_frame_observation(rows);
  };
  EXPECT_TRUE(page_is_image_heavy(page(1'100, 1)));
  EXPECT_TRUE(page_needs_pixels(page(1'100, 1)));
  EXPECT_FALSE(page_needs_pixels(page(1'100, 0)));
  EXPECT_FALSE(page_is_image_heavy(page(1'300, 10)));
  EXPECT_FALSE(page_is_image_heavy(page(1'300, 5)));
  EXPECT_TRUE(page_is_image_heavy(page(1'300, 17)));

  const SemanticObservation observation = single_frame_observation(product_rows("https://shop.test/b"));
  const ObservationAck ack = observation_ack_digest(observation);
  EXPECT_EQ(read_target_subtree(observation, ack, 400, false, 4'096, 64, kSource).error(), 0);
  const auto card = read_target_subtree(observation, ack, 7, false, 4'096, 64, kSource);
  ASSERT_TRUE(card);
  EXPECT_EQ(fragment_texts(*card),
            (std::vector<std::string>{"https://shop.test/b.png", "Shoe B", "https://shop.test/b"}));
  EXPECT_EQ(card->target_ref, 7);
  const ActionDigest guard = read_guard_digest(card->ack, kSource, card->fragments, card->read_flags, card->counters,
                                               card->role_mask, card->fragment_flags);
  nomvel::agentic::agent_protocol::Sha256 expected;
  expected.bytes(kTargetReadDigestTag);
  expected.byte(0);
  expected.bytes(std::string_view(reinterpret_cast<const char*>(guard.data()), 32));
  expected.byte(0);
  expected.byte(7);
  EXPECT_EQ(card->digest, expected.finish());
}

ExtractionSchema schema_of(std::vector<FieldResult> fields) {
  std::vector<SchemaField> built;
  for (FieldResult& field : fields) {
    EXPECT_TRUE(field);
    if (field) built.push_back(std::move(*field));
  }
  auto schema = build_extraction_schema(5, std::move(built));
  EXPECT_TRUE(schema);
  return schema ? std::move(*schema) : ExtractionSchema{};
}

const ReadFragment* fragment_of_kind(const BoundedRead& read, FragmentKind kind) {
  for (const ReadFragment& fragment : read.fragments) {
    if (fragment.kind == kind) return &fragment;
  }
  return nullptr;
}

// Each wrapper is one read with the settings its caller stands for: what the schema asks, the budgets, the basis
// and the private setting it passes on or never sets.
TEST(ReadWrappers, ReadWithTheSettingsOfTheirCallers) {
  const std::vector<NodeRow> public_rows = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Link, .parent = 0, .name = "Shoe", .destination = "https://shop.test/a"},
      {.role = SemanticRole::Image, .parent = 0, .image_source = "https://shop.test/a.png"},
  };
  std::vector<NodeRow> rows = public_rows;
  rows.push_back({.role = SemanticRole::Textbox,
                  .parent = 0,
                  .name = "Card",
                  .value = std::string("4111"),
                  .sensitivity = Sensitivity::Sensitive});
  const SemanticObservation observation = single_frame_observation(rows);
  const ObservationAck ack = observation_ack_digest(observation);

  struct Case {
    const char* name;
    ExtractionSchema schema;
    std::uint8_t fragment_flags;
    std::optional<std::uint8_t> link_value_class;  // none: no destination read
    bool image_read;
  };
  const std::vector<Case> cases = {
      {"text", schema_of({text_field("title", true, 100)}), 0, std::nullopt, false},
      {"url", schema_of({url_field("link", true, 2'048)}), kReadLinkDestinations, 0, false},
      {"image", schema_of({image_url_field("picture", true, 2'048)}), kReadImageSources, std::nullopt, true},
      // A lone text list reads destinations too, in list mode, where a destination ranks below names and texts.
      {"text list", schema_of({text_list_field("names", true, 8, 100)}), kReadLinkDestinations, 1, false},
      {"text list and url", schema_of({text_list_field("names", true, 8, 100), url_field("link", true, 2'048)}),
       kReadLinkDestinations, 0, false},
  };
  for (const Case& c : cases) {
    const auto read = read_observation_bounded(observation, NoReadBasis{}, c.schema, false, 4'096, 64, kSource);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->fragment_flags, c.fragment_flags) << c.name;
    EXPECT_EQ(read->byte_budget, 4'096u) << c.name;
    EXPECT_EQ(read->fragment_budget, 64u) << c.name;
    const ReadFragment* link = fragment_of_kind(*read, FragmentKind::LinkDestination);
    EXPECT_EQ(link ? std::optional(link->value_class) : std::nullopt, c.link_value_class) << c.name;
    EXPECT_EQ(fragment_of_kind(*read, FragmentKind::MediaSource) != nullptr, c.image_read) << c.name;
    EXPECT_EQ(fragment_of_kind(*read, FragmentKind::Screenshot), nullptr) << c.name;
  }

  // The schema's role mask, the caller's private setting and basis.
  ExtractionSchema links_only = schema_of({url_field("link", true, 2'048)});
  links_only.role_mask = 1u << static_cast<unsigned>(SemanticRole::Link);
  const auto masked =
      read_observation_bounded(observation, AcknowledgedReadBasis{ack}, links_only, true, 4'096, 64, kSource);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->role_mask, links_only.role_mask);
  EXPECT_EQ(fragment_texts(*masked), (std::vector<std::string>{"Shoe", "https://shop.test/a"}));
  EXPECT_EQ(masked->read_flags & kReadRoleSelection, kReadRoleSelection);
  const ExtractionSchema text = schema_of({text_field("title", true, 100)});
  const auto private_read = read_observation_bounded(observation, NoReadBasis{}, text, true, 4'096, 64, kSource);
  ASSERT_TRUE(private_read);
  EXPECT_EQ(private_read->counters.private_fragments, 2);
  ObservationAck other = ack;
  other.digest[0] ^= 1;
  EXPECT_EQ(
      read_observation_bounded(observation, AcknowledgedReadBasis{other}, text, false, 4'096, 64, kSource).error(),
      kReadAckMismatch);

  // The screenshot read offers its fragment, which a sensitive node anywhere removes.
  const auto shot = read_observation_with_screenshot(single_frame_observation(public_rows), NoReadBasis{}, text, false,
                                                     4'096, 64, kSource);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->fragments.back().kind, FragmentKind::Screenshot);
  const auto no_shot = read_observation_with_screenshot(observation, NoReadBasis{}, text, true, 4'096, 64, kSource);
  ASSERT_TRUE(no_shot);
  EXPECT_EQ(fragment_of_kind(*no_shot, FragmentKind::Screenshot), nullptr);

  // The decision read: its own budgets by the schema, never private, acknowledged, with the caller's filter.
  const auto rows_schema = [](std::uint32_t items) {
    return schema_of({rows_field("items", true, {*text_field("name", true, 100)}, items)});
  };
  struct Budget {
    const char* name;
    ExtractionSchema schema;
    std::uint32_t bytes;
    std::uint16_t fragments;
  };
  const std::vector<Budget> budgets = {
      {"two rows", rows_schema(2), 131'072, 768},
      {"one row", rows_schema(1), 49'152, 256},
      {"rows beside a text",
       schema_of({*rows_field("items", true, {*text_field("name", true, 100)}, 8), *text_field("title", true, 100)}),
       49'152, 256},
      {"text", text, 49'152, 256},
  };
  for (const Budget& b : budgets) {
    const auto decided = read_observation_for_decision(observation, ack, b.schema, std::nullopt, std::nullopt, kSource);
    ASSERT_TRUE(decided) << b.name;
    EXPECT_EQ(decided->byte_budget, b.bytes) << b.name;
    EXPECT_EQ(decided->fragment_budget, b.fragments) << b.name;
    EXPECT_EQ(decided->counters.sensitive_left_out, 1) << b.name;
    EXPECT_EQ(decided->counters.private_fragments, 0) << b.name;
    EXPECT_TRUE(std::holds_alternative<ObservationAck>(decided->basis)) << b.name;
  }
  const auto filtered =
      read_observation_for_decision(observation, ack, text, std::vector<std::uint16_t>{2}, std::nullopt, kSource);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(fragment_texts(*filtered), (std::vector<std::string>{"Shoe"}));
  EXPECT_TRUE(filtered->scoped);
  EXPECT_EQ(read_observation_for_decision(observation, other, text, std::nullopt, std::nullopt, kSource).error(),
            kReadAckMismatch);
}

// Four fragments laid out by hand: a boolean false that is not complete, an ordinal of 258 with a record key, a
// cut value preview and a whole name.
std::vector<ReadFragment> golden_fragments() {
  const auto frame = std::make_shared<const PageContextIdentity>(page_identity(2, "https://a.test/"));
  const ExtractionSource source{.observation_invocation = 7,
                                .observation_generation = 8,
                                .frame = frame,
                                .frame_invocation = 5,
                                .frame_generation = 6};
  const auto fragment = [&](std::uint16_t ref, FragmentKind kind, SemanticRole role, FragmentContent content) {
    return ReadFragment{.content = std::move(content),
                        .record_key = 0,
                        .source_tag = kSource,
                        .runtime_key = 900,
                        .source_frame = source,
                        .node_ref = 3,
                        .sensitivity = 0,
                        .complete = true,
                        .source = 0,
                        .ref = ref,
                        .states = 0,
                        .region_class = 0,
                        .value_class = 0,
                        .role = role,
                        .kind = kind};
  };
  std::vector<ReadFragment> fragments = {
      fragment(1, FragmentKind::Boolean, SemanticRole::Checkbox, false),
      fragment(2, FragmentKind::Ordinal, SemanticRole::Spinbutton, std::uint16_t{258}),
      fragment(3, FragmentKind::ValueText, SemanticRole::Textbox, TextAsRead{"abc", 3'000, true}),
      fragment(4, FragmentKind::Name, SemanticRole::Link, WholeText{"Shoe"}),
  };
  fragments[0].complete = false;
  fragments[0].states = kStateChecked | kStateSelected;
  fragments[1].record_key = 0x0102;
  return fragments;
}

TEST(ReadGuardDigest, FramesTheReadCanonically) {
  ObservationAck ack{};
  ack.digest.fill(1);
  ReadCounters counters{.bytes_read = 300,
                        .fragments = 0,
                        .public_fragments = 0,
                        .private_fragments = 0,
                        .withheld = 1,
                        .sensitive_left_out = 0,
                        .secret_nodes = 0,
                        .redacted_values = 0,
                        .frames_partial = 1};
  EXPECT_EQ(hex(read_guard_digest(ack, kSource, {}, 0x21, counters, kAllRolesMask, 0)),
            "b32d434df9d8a388d2cc2e9f7c20d14d9d1d6d7dab7ae5efc0957d92710e7437");
  counters.fragments = 4;
  counters.public_fragments = 4;
  std::vector<ReadFragment> fragments = golden_fragments();
  const auto digest = [&](const std::vector<ReadFragment>& f) {
    return read_guard_digest(ack, kSource, f, 0x21, counters, kAllRolesMask, 3);
  };
  const ActionDigest golden = digest(fragments);
  EXPECT_EQ(hex(golden), "05a3c75369ad4a0e948f4fe8f0b704613766e6e042390e11329001ffa86e8ca9");

  const auto changed = [&](auto change) {
    std::vector<ReadFragment> copy = golden_fragments();
    change(copy);
    return digest(copy);
  };
  EXPECT_EQ(changed([](auto& f) { f[1].region_class = 2, f[1].value_class = 1, f[1].runtime_key = 1; }), golden);
  EXPECT_NE(changed([](auto& f) { f[1].ref = 9; }), golden);
  EXPECT_NE(changed([](auto& f) { f[1].record_key = 3; }), golden);
  EXPECT_NE(changed([](auto& f) { std::get<TextAsRead>(f[2].content).cut = false; }), golden);
  EXPECT_NE(changed([](auto& f) { f[0].complete = true; }), golden);
  EXPECT_NE(read_guard_digest(ack, kSource, fragments, 0x21, counters, kAllRolesMask, 1), golden);
}

TEST(ReadQueries, SourcesAndReadableTexts) {
  const std::vector<ReadFragment> fragments = golden_fragments();
  EXPECT_TRUE(same_extraction_source(fragments[0].source_frame, fragments[1]));
  ExtractionSource other = fragments[0].source_frame;
  other.frame_generation = 7;
  EXPECT_FALSE(same_extraction_source(other, fragments[1]));
  other = fragments[0].source_frame;
  other.frame = std::make_shared<const PageContextIdentity>(page_identity(2, "https://b.test/"));
  EXPECT_FALSE(same_extraction_source(other, fragments[1]));

  EXPECT_EQ(item_readable_text(fragments[0]), std::nullopt);
  EXPECT_EQ(item_readable_text(fragments[2]), std::nullopt);
  EXPECT_EQ(item_readable_text(fragments[3]), "Shoe");
  ReadFragment uncut = fragments[2];
  std::get<TextAsRead>(uncut.content).cut = false;
  EXPECT_EQ(item_readable_text(uncut), "abc");
}

}  // namespace
