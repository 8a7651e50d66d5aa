#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "observation/snapshot_builder.hpp"

namespace observation_text_test {

using namespace nomvel::agentic::agent_protocol;
using namespace nomvel::agentic::observation;
using snapshot_testing::fold_options;
using snapshot_testing::frame_of;
using snapshot_testing::NodeRow;
using snapshot_testing::page_identity;
using snapshot_testing::snapshot_of;
using snapshot_testing::unfolded;

constexpr ObservationTextBudget kFixedBudget{};
constexpr ObservationTextScope kInitial{.scope = ScopeKind::Initial, .generation = 4};

// The sign-in page: a combobox whose three options are folded (the one named "M" selected) and a secret password.
SemanticSnapshot sign_in_page() {
  return snapshot_of({frame_of(page_identity(), 4,
                               {{.role = SemanticRole::Document},
                                {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Main},
                                {.role = SemanticRole::Heading, .parent = 1, .text = "Sign in", .heading_level = 1},
                                {.role = SemanticRole::Combobox,
                                 .parent = 1,
                                 .name = "Size",
                                 .states = kStateRequired,
                                 .operations = kOpClick | kOpSelect},
                                {.role = SemanticRole::Option, .parent = 3, .name = "S"},
                                {.role = SemanticRole::Option, .parent = 3, .name = "M", .states = kStateSelected},
                                {.role = SemanticRole::Option, .parent = 3, .name = "L"},
                                {.role = SemanticRole::Password,
                                 .parent = 1,
                                 .name = "Password",
                                 .value = RedactedValue{},
                                 .operations = kOpClick | kOpFill,
                                 .sensitivity = Sensitivity::Secret}})});
}

TEST(ObservationText, RendersTheSignInPageByteForByte) {
  const SemanticSnapshot snapshot = sign_in_page();
  auto folds = unfolded(snapshot);
  fold_options(folds[0], 3, {4, 5, 6}, 5);
  const auto rendered = render_observation_text(snapshot, kInitial, folds, kFixedBudget);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->text,
            "CSEM3 content=untrusted scope=initial generation=4 frames=1 nodes=5\n"
            "F f1 origin=\"about:blank\" trust=same snapshot=4 complete=complete\n"
            "N @a1 p=- r=document\n"
            "N @a2 p=@a1 r=landmark landmark=main\n"
            "N @a3 p=@a2 r=heading level=1 text=\"Sign in\"\n"
            "N @a4 p=@a2 r=combobox states=required ops=click,select name=\"Size\" options=3 option_refs=locate "
            "selected=\"M\"\n"
            "N @a8 p=@a2 r=password q=secret ops=click,fill name=\"Password\" value=[redacted]\n");
  EXPECT_EQ(rendered->text_bytes, rendered->text.size());
  EXPECT_EQ(rendered->node_lines, 5);
  EXPECT_EQ(rendered->secret_node_lines, 1);
  EXPECT_EQ(rendered->line_feeds, 7);
  EXPECT_EQ(rendered->frames, 1);
  EXPECT_EQ(rendered->budget, kFixedBudget);
  EXPECT_FALSE(rendered->ack) << "a snapshot rendered alone is no observation a model acknowledges";
}

// The node lines of a one-frame snapshot, without the header and the frame line.
std::string node_lines(const std::vector<NodeRow>& rows) {
  const SemanticSnapshot snapshot = snapshot_of({frame_of(page_identity(), 2, rows)});
  const auto rendered = render_observation_text(snapshot, kInitial, unfolded(snapshot), kFixedBudget);
  EXPECT_TRUE(rendered);
  if (!rendered) return {};
  const std::string& text = rendered->text;
  return text.substr(text.find('\n', text.find('\n') + 1) + 1);
}

TEST(ObservationText, AttributesInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<NodeRow> rows;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"neither states nor ops", {{.role = SemanticRole::Paragraph}}, "N @a1 p=- r=paragraph\n"},
      {"image source as a flag only",
       {{.role = SemanticRole::Image, .image_source = "https://img.example/a.png"}},
       "N @a1 p=- r=image image_source_available=true\n"},
      {"destination",
       {{.role = SemanticRole::Link, .name = "Shoes", .destination = "https://shop.example/s?q=a%20b"}},
       "N @a1 p=- r=link destination=\"https://shop.example/s?q=a%20b\" name=\"Shoes\"\n"},
      {"collapsed disclosure",
       {{.role = SemanticRole::Button, .native_activation = NativeActivation::Disclosure}},
       "N @a1 p=- r=button disclosure=collapsed\n"},
      {"expanded disclosure",
       {{.role = SemanticRole::Button, .states = kStateExpanded, .native_activation = NativeActivation::Disclosure}},
       "N @a1 p=- r=button disclosure=expanded states=expanded\n"},
      {"browser source", {{.role = SemanticRole::Status, .source = 1}}, "N @a1 p=- r=status src=browser\n"},
      {"level", {{.role = SemanticRole::Heading, .heading_level = 2}}, "N @a1 p=- r=heading level=2\n"},
      {"landmark", {{.role = SemanticRole::Landmark, .landmark = LandmarkKind::Search}},
       "N @a1 p=- r=landmark landmark=search\n"},
      {"sensitive", {{.role = SemanticRole::Textbox, .sensitivity = Sensitivity::Sensitive}},
       "N @a1 p=- r=textbox q=sensitive\n"},
      {"every state and operation in bit order",
       {{.role = SemanticRole::Checkbox, .states = 0x7F, .operations = 0x1F}},
       "N @a1 p=- r=checkbox states=checked,selected,expanded,disabled,required,invalid,focused "
       "ops=click,fill,select,press,scroll\n"},
      {"values",
       {{.role = SemanticRole::Checkbox, .value = true},
        {.role = SemanticRole::Slider, .value = std::uint16_t{65535}},
        {.role = SemanticRole::Textbox, .value = std::string()}},
       "N @a1 p=- r=checkbox value=true\nN @a2 p=- r=slider value=65535\n"
       "N @a3 p=- r=textbox value=\"\" source_bytes=0 truncated=false\n"},
      {"an expanded combobox whose options are not folded",
       {{.role = SemanticRole::Combobox, .states = kStateExpanded},
        {.role = SemanticRole::Option, .parent = 0, .name = "S"}},
       "N @a1 p=- r=combobox states=expanded\nN @a2 p=@a1 r=option name=\"S\"\n"},
      {"all attributes at once",
       {{.role = SemanticRole::Heading,
         .name = "n",
         .text = "t",
         .value = false,
         .states = kStateChecked | kStateFocused,
         .operations = kOpClick | kOpScroll,
         .sensitivity = Sensitivity::Sensitive,
         .landmark = LandmarkKind::Region,
         .heading_level = 3,
         .native_activation = NativeActivation::Disclosure,
         .destination = "https://a.example/",
         .image_source = "https://a.example/i.png",
         .source = 2}},
       "N @a1 p=- r=heading q=sensitive src=browser level=3 landmark=region destination=\"https://a.example/\" "
       "image_source_available=true disclosure=collapsed states=checked,focused ops=click,scroll name=\"n\" "
       "text=\"t\" value=false\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_lines(c.rows), c.expected) << c.name;
}

TEST(ObservationText, FoldedOptionSelections) {
  struct Case {
    const char* name;
    NodeRow option;
    std::string expected_tail;
  };
  const std::vector<Case> cases = {
      {"secret option", {.role = SemanticRole::Option, .parent = 0, .name = "M", .sensitivity = Sensitivity::Secret},
       " options=1 option_refs=locate selected=[redacted]\n"},
      {"neither name nor text", {.role = SemanticRole::Option, .parent = 0}, " options=1 option_refs=locate selected=-\n"},
      {"text only", {.role = SemanticRole::Option, .parent = 0, .text = "Large"},
       " options=1 option_refs=locate selected=\"Large\"\n"},
  };
  for (const Case& c : cases) {
    const SemanticSnapshot snapshot =
        snapshot_of({frame_of(page_identity(), 2, {{.role = SemanticRole::Combobox}, c.option})});
    auto folds = unfolded(snapshot);
    fold_options(folds[0], 0, {1}, 1);
    const auto rendered = render_observation_text(snapshot, kInitial, folds, kFixedBudget);
    ASSERT_TRUE(rendered) << c.name;
    EXPECT_TRUE(rendered->text.ends_with("\nN @a1 p=- r=combobox" + c.expected_tail)) << c.name << rendered->text;
    EXPECT_EQ(rendered->node_lines, 1) << c.name;
  }

  // Folded without a selected option: the count alone.
  const SemanticSnapshot snapshot = sign_in_page();
  auto folds = unfolded(snapshot);
  fold_options(folds[0], 3, {4, 5, 6}, std::nullopt);
  const auto rendered = render_observation_text(snapshot, kInitial, folds, kFixedBudget);
  ASSERT_TRUE(rendered);
  EXPECT_NE(rendered->text.find("name=\"Size\" options=3 option_refs=locate\n"), std::string::npos);
}

TEST(ObservationText, FramesAndTheirIsolationNotes) {
  const auto boundary = [](std::uint16_t parent) { return NodeRow{.role = SemanticRole::FrameBoundary, .parent = parent}; };
  const std::vector<NodeRow> top = {{.role = SemanticRole::Document}, boundary(0), boundary(0), boundary(0)};
  const std::vector<FrameLink> links = {
      {.host_frame_number = 1, .host_ref = 2,
       .outcome = FrameObserved{.child_frame_number = 5, .child_trust = PageTrust::CrossIsolated}},
      {.host_frame_number = 1, .host_ref = 3, .outcome = FrameDeferred{.reason = DeferredReason::NodeBudget}},
      {.host_frame_number = 1, .host_ref = 4, .outcome = FrameUnsupported{.reason = UnsupportedReason::PolicyBlocked}},
  };
  const auto child = page_identity(5, "https://frame.example/", 1, PageTrust::CrossIsolated);
  SemanticSnapshot snapshot = snapshot_of(
      {frame_of(page_identity(), 2, top), frame_of(child, 9, {{.role = SemanticRole::Document}},
                                                   Completeness::TruncatedDepth)},
      links);
  const auto rendered = render_observation_text(snapshot, {.scope = ScopeKind::Frame, .generation = 9},
                                                unfolded(snapshot), kFixedBudget);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->text,
            "CSEM3 content=untrusted scope=frame generation=9 frames=2 nodes=5\n"
            "F f1 origin=\"about:blank\" trust=same snapshot=2 complete=complete\n"
            "N @a1 p=- r=document\n"
            "N @a2 p=@a1 r=frame_boundary frame=observed:f2:cross_isolated\n"
            "N @a3 p=@a1 r=frame_boundary frame=deferred:node_budget\n"
            "N @a4 p=@a1 r=frame_boundary frame=unsupported:policy_blocked\n"
            "F f2 origin=\"https://frame.example/\" trust=cross_isolated snapshot=9 complete=truncated_depth\n"
            "N @a5 p=- r=document\n");
  EXPECT_EQ(rendered->frames, 2);
  EXPECT_EQ(rendered->line_feeds, 8);

  const auto empty = render_observation_text(SemanticSnapshot{}, {.scope = ScopeKind::TextSearch, .generation = 1},
                                             {}, kFixedBudget);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "CSEM3 content=untrusted scope=text_search generation=1 frames=0 nodes=0\n");
  EXPECT_EQ(empty->node_lines, 0);
}

TEST(ObservationText, InconsistentSnapshotsAreRefusedBeforeWriting) {
  const auto identity = page_identity();
  const auto refused = [&](const SemanticSnapshot& snapshot, const std::vector<FrameOptionFold>& folds) {
    const auto rendered = render_observation_text(snapshot, kInitial, folds, kFixedBudget);
    return rendered ? std::optional<ObservationTextError>() : rendered.error();
  };
  const auto five = std::optional(ObservationTextError::Inconsistent);

  const SemanticSnapshot no_link =
      snapshot_of({frame_of(identity, 2, {{.role = SemanticRole::Document}, {.role = SemanticRole::FrameBoundary}})});
  EXPECT_EQ(refused(no_link, unfolded(no_link)), five);

  SemanticSnapshot dangling = no_link;
  dangling.frame_links = {{.host_frame_number = 1, .host_ref = 2, .outcome = FrameObserved{.child_frame_number = 3}}};
  EXPECT_EQ(refused(dangling, unfolded(dangling)), five);
  dangling.frame_links[0].host_frame_number = 2;  // a link of another frame's node
  EXPECT_EQ(refused(dangling, unfolded(dangling)), five);

  SemanticSnapshot orphan = snapshot_of({frame_of(identity, 2, {{.role = SemanticRole::Document}})});
  orphan.frames[0].nodes[0].parent = 1;
  EXPECT_EQ(refused(orphan, unfolded(orphan)), five);

  // Two frames whose visible counts sum past 16 bits.
  const SemanticSnapshot two = snapshot_of({frame_of(identity, 2, {NodeRow{}}), frame_of(page_identity(2), 2, {NodeRow{}})});
  auto wide = unfolded(two);
  wide[0].visible_count = 65535;
  EXPECT_EQ(refused(two, wide), five);
  // A visible count the lines do not meet, folds that do not fit the frames.
  auto miscounted = unfolded(two);
  miscounted[1].visible_count = 2;
  EXPECT_EQ(refused(two, miscounted), five);
  EXPECT_EQ(refused(two, {unfolded(two)[0]}), five);
  auto short_fold = unfolded(two);
  short_fold[1].folded.clear();
  EXPECT_EQ(refused(two, short_fold), five);
  auto far_selection = unfolded(two);
  far_selection[0].selected[0] = 1;
  EXPECT_EQ(refused(two, far_selection), five);
}

TEST(ObservationText, BudgetIsAllOrNothing) {
  const auto snapshot_with_text = [](std::size_t bytes) {
    return snapshot_of({frame_of(page_identity(), 2, {{.role = SemanticRole::Paragraph, .text = std::string(bytes, 'x')}})});
  };
  const auto render = [](const SemanticSnapshot& snapshot) {
    return render_observation_text(snapshot, kInitial, unfolded(snapshot), kFixedBudget);
  };
  const auto base = render(snapshot_with_text(0));
  ASSERT_TRUE(base);
  const std::size_t exact = kFixedBudget.max_text_bytes - base->text.size();
  const auto fits = render(snapshot_with_text(exact));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->text.size(), 32'768u);
  const auto over = render(snapshot_with_text(exact + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ObservationTextError::OverBudget);
}

TEST(BoundedTextBuffer, RefusesWholePiecesAndStartsSmall) {
  BoundedTextBuffer buffer = new_render_buffer(kRenderBufferInitialBytes, 8);
  EXPECT_GE(buffer.capacity(), 8u);
  EXPECT_LT(buffer.capacity(), kRenderBufferInitialBytes);
  EXPECT_TRUE(buffer.write("abcde"));
  EXPECT_EQ(buffer.write("fghi").error(), ObservationTextError::OverBudget);
  EXPECT_EQ(buffer.text(), "abcde");
  EXPECT_EQ(buffer.write_char(U'\U0001F600').error(), ObservationTextError::OverBudget);
  EXPECT_EQ(buffer.text(), "abcde");
  EXPECT_TRUE(buffer.write_char(U'\u00E9'));
  EXPECT_EQ(buffer.text(), "abcde\xC3\xA9");
  EXPECT_EQ(buffer.write_decimal(12).error(), ObservationTextError::OverBudget);
  EXPECT_TRUE(buffer.write_decimal(1));
  EXPECT_EQ(buffer.text(), "abcde\xC3\xA9" "1");
  EXPECT_EQ(buffer.write("").has_value(), true);

  const BoundedTextBuffer large = new_render_buffer(kRenderBufferInitialBytes, 1'000'000);
  EXPECT_GE(large.capacity(), kRenderBufferInitialBytes);
  EXPECT_LT(large.capacity(), 1'000'000u);
}

std::string written(const auto& write) {
  BoundedTextBuffer buffer = new_render_buffer(64, 4096);
  EXPECT_TRUE(write(buffer));
  return std::string(buffer.text());
}

TEST(PromptWriters, EscapeOntoOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\rc\td\"e\\f\xE2\x80\xA8g\xE2\x80\xA9h", R"("a\nb\rc\td\"e\\f\u2028g\u2029h")"},
      {"\x07\xC2\x85\x1F\x7F", R"("\u0007\u0085\u001f\u007f")"},
      {"\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"", R"("")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(written([&](BoundedTextBuffer& b) { return write_escaped_prompt_text(b, text); }), expected) << text;
  }
}

TEST(PromptWriters, RawValuesAreCutAtACharacterBoundary) {
  const std::string whole(1024, 'v');
  // 1,025 bytes whose byte 1,024 is the second byte of a two-byte character.
  const std::string split = std::string(1023, 'v') + "\xC3\xA9";
  struct Case {
    NodeValue value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {whole, "\"" + whole + "\" source_bytes=1024 truncated=false"},
      {split, "\"" + std::string(1023, 'v') + "\" source_bytes=1025 truncated=true"},
      {std::string(), "\"\" source_bytes=0 truncated=false"},
      {RedactedValue{}, "[redacted]"},
      {true, "true"},
      {false, "false"},
      {std::uint16_t{0}, "0"},
      {std::uint16_t{65535}, "65535"},
      {NoValue{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written([&](BoundedTextBuffer& b) { return write_raw_value(b, c.value); }), c.expected)
        << c.expected.substr(0, 20);
  }
  EXPECT_EQ(written([](BoundedTextBuffer& b) { return write_allowed_ops(b, 0); }), "");
  EXPECT_EQ(written([](BoundedTextBuffer& b) { return write_node_states(b, 0x80); }), "");
  EXPECT_EQ(semantic_role_name(SemanticRole::Group), "group");
  EXPECT_EQ(semantic_role_name(SemanticRole::FrameBoundary), "frame_boundary");
  EXPECT_EQ(semantic_role_name(SemanticRole::MenuItem), "menu_item");
}

TEST(TextBindingBounds, CountsOfOneTo272000) {
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {0, false}, {1, true}, {272'000, true}, {272'001, false}, {std::uint64_t{1} << 32, false},
  };
  for (const auto& [count, bound] : cases) {
    const auto binding = bind_text_to_owner(count, "route owner");
    ASSERT_EQ(binding.has_value(), bound) << count;
    if (!bound) {
      EXPECT_EQ(binding.error(), 3) << count;
      continue;
    }
    EXPECT_EQ(binding->count, count);
    EXPECT_EQ(binding->state, 3);
    EXPECT_EQ(binding->owner_text, "route owner");
  }
}

TEST(LookBindings, StatusOfAStampAgainstABinding) {
  const auto locate_stamp = make_look_stamp(5, "look 12");
  ASSERT_TRUE(locate_stamp);
  EXPECT_EQ(locate_stamp->state, kLocateLookClass);
  const LookStamp plain_stamp{.owner_text = "look 12", .count = 5, .state = 0};
  struct Case {
    LookBinding binding;
    const LookStamp* stamp;
    std::string_view text;
    std::uint8_t status;
  };
  const LookStamp newer{.owner_text = "look 12", .count = 6, .state = kLocateLookClass};
  const std::vector<Case> cases = {
      {{.value = 5, .kind = 0}, &*locate_stamp, "look 12", kLookCurrent},
      {{.value = 5, .kind = 0}, &newer, "look 12", kLookOlder},
      {{.value = 5, .kind = 1}, &*locate_stamp, "look 12", kLookKindRefused},
      {{.value = 5, .kind = 2}, &*locate_stamp, "look 12", kLookKindRefused},
      {{.value = 5, .kind = 2}, &plain_stamp, "look 12", kLookCurrent},
      {{.value = 5, .kind = 1}, &plain_stamp, "look 12", kLookCurrent},
      {{.value = 5, .kind = 0}, &*locate_stamp, "look 13", kLookTextDiffers},
      // The text is checked before the class and the value.
      {{.value = 1, .kind = 1}, &newer, "look 13", kLookTextDiffers},
      {{.value = 1, .kind = 1}, &newer, "look 12", kLookKindRefused},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(look_binding_status(cases[i].binding, *cases[i].stamp, cases[i].text), cases[i].status) << i;
  }
  for (const std::uint64_t refused : {std::uint64_t{0}, std::uint64_t{272'001}}) {
    const auto stamp = make_look_stamp(refused, "look 12");
    ASSERT_FALSE(stamp) << refused;
    EXPECT_EQ(stamp.error(), 3);
  }
}

TEST(BoundObservations, BindTheTextLengthAndRefuseAnotherOwnerText) {
  const SemanticSnapshot snapshot = sign_in_page();
  auto rendered = render_observation_text(snapshot, kInitial, unfolded(snapshot), kFixedBudget);
  ASSERT_TRUE(rendered);
  const std::size_t length = rendered->text.size();
  auto bound = bind_rendered_observation(*rendered, "route:lead");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->binding.count, length);
  EXPECT_EQ(bound->binding.owner_text, "route:lead");
  EXPECT_EQ(bound->rendered.text, rendered->text);
  EXPECT_EQ(bound_observation_status(*bound, "route:lead"), kLookCurrent);
  EXPECT_EQ(bound_observation_status(*bound, "route:helper"), kLookTextDiffers);

  // The budget copied into the rendering decides: a class policy that refuses bound texts, a bound-byte maximum
  // below the text's length, an empty text that binds nothing.
  struct Case {
    ObservationTextBudget budget;
    std::string text;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {{.max_text_bytes = 32'768, .max_bound_bytes = 32'768, .class_policy = 1}, rendered->text, kLookKindRefused},
      {{.max_text_bytes = 32'768, .max_bound_bytes = 32'768, .class_policy = 2}, rendered->text, kLookKindRefused},
      {{.max_text_bytes = 32'768, .max_bound_bytes = static_cast<std::uint32_t>(length - 1), .class_policy = 0},
       rendered->text, kLookOlder},
      {kFixedBudget, "", 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RenderedObservation changed = *rendered;
    changed.budget = cases[i].budget;
    changed.text = cases[i].text;
    const auto refused = bind_rendered_observation(std::move(changed), "route:lead");
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error(), cases[i].code) << i;
  }
  RenderedObservation at_maximum = *rendered;
  at_maximum.budget.max_bound_bytes = static_cast<std::uint32_t>(length);
  EXPECT_TRUE(bind_rendered_observation(std::move(at_maximum), "route:lead"));
}

}  // namespace observation_text_test
