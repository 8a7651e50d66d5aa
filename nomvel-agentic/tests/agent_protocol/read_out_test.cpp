/*
 * Pins the exact text that render_read_out makes from a ReadOutInput, and the inputs it refuses.
 * The helpers build a small consistent read: text_item makes items that point at frames by index,
 * read_of joins them to two frames and declares their count, and rendered turns the result into
 * one comparable string. Each test then changes a few fields and compares whole lines, so the
 * order of members, the defaults in the column line and the numbering of frames are all fixed
 * here. Refusals come last: reads that contradict themselves, and a limit too small for the
 * header.
 */
#include "nomvel/agentic/agent_protocol/read_out.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

namespace read_out_test {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
namespace wires = nomvel::agentic::wires;
using nomvel::agentic::agent_work_artifact::SourceFieldKind;

// Spells out the generation 7 and capture time 1000 that read_of sets, so the two must change
// together. The closing newline counts in its size, which the limit test relies on.
constexpr std::string_view kEmptyHeader =
    "CREAD3 content=untrusted observation_generation=7 captured_at_ms=1000 items=0 omitted=0 omissions=none\n";

// The origin must be a URL that parses, since the result is dereferenced at once. Epoch 3,
// invocation 11 and snapshot 12 differ from each other so that a swapped member shows up in the
// expected F lines.
ReadOutFrame frame(std::uint64_t number, const char* origin, bool current = true) {
  return ReadOutFrame{.identity = {.frame_number = number, .origin = *nomvel::url::parse(origin)},
                      .document_epoch = 3,
                      .invocation = 11,
                      .snapshot = 12,
                      .current = current};
}

// frame_index is a position in the read's frames, not a frame number. The node reference is the
// number plus 10, so item 1 must come out as "@r1 @a11" and a mix-up of the two ids cannot pass.
ReadOutItem text_item(std::uint16_t number, std::size_t frame_index, const char* text) {
  return ReadOutItem{.number = number,
                     .frame = frame_index,
                     .node_ref = static_cast<std::uint16_t>(number + 10),
                     .field = SourceFieldKind::Text,
                     .role = obs::SemanticRole::Paragraph,
                     .content = wires::ArchivedSourceText{text}};
}

ReadOutInput read_of(std::vector<ReadOutItem> items) {
  ReadOutInput read{.items = std::move(items),
                    .frames = {frame(1, "https://a.example/"), frame(2, "https://b.example/")},
                    .observation_generation = 7,
                    .captured_at_ms = 1000};
  // Counted from read.items because the parameter has been moved from by now. A test that adds
  // items afterwards has to set declared_items again.
  read.declared_items = static_cast<std::uint16_t>(read.items.size());
  return read;
}

// A refusal becomes the text "refused" with the error's number, so a failed comparison shows the
// cause instead of reading an empty result. Each successful rendering also has its reported length
// checked against the text.
std::string rendered(const ReadOutInput& read, std::uint32_t limit = 65'536) {
  const auto out = render_read_out(read, limit);
  if (!out) return "refused " + std::to_string(static_cast<int>(out.error()));
  EXPECT_EQ(out->length, out->text.size());
  return out->text;
}

// The read does have two frames, but no item uses them: none is written, the frame count is 0 and
// the default frame is "none".
TEST(ReadOut, EmptyReadWritesTheHeaderAndColumnLineOnly) {
  ReadOutInput read = read_of({});
  const auto out = render_read_out(read, 4'096);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, std::string(kEmptyHeader) +
                           "C columns=id,ref,field,role,value default_f=none default_fields_complete=unproven "
                           "default_source=page default_sensitivity=public\n");
  EXPECT_EQ(out->lines, 2);
  EXPECT_EQ(out->items, 0);
  EXPECT_EQ(out->frames, 0);
}

TEST(ReadOut, HeaderOmissionsAndRoleSelection) {
  ReadOutInput read = read_of({});
  read.omitted = 4;
  // From here on omitted stays 4; the second half replaces only the reasons and adds members.
  read.omissions = omission_bit(ReadOmission::ByteLimit);
  EXPECT_TRUE(
      rendered(read).starts_with("CREAD3 content=untrusted observation_generation=7 captured_at_ms=1000 items=0 "
                                 "omitted=4 omissions=byte_limit\n"));

  // The bits are joined in another order than the expected words: the header lists secret,
  // role_selection, value_preview_limit whatever order they were set in.
  read.omissions = omission_bit(ReadOmission::ValuePreviewLimit) | omission_bit(ReadOmission::Secret) |
                   omission_bit(ReadOmission::RoleSelection);
  // One bit per role, at the position of the role's enum value. Link is set first here and heading
  // is still written first.
  read.selected_roles = (1U << static_cast<unsigned>(obs::SemanticRole::Link)) |
                        (1U << static_cast<unsigned>(obs::SemanticRole::Heading));
  read.image_sources = true;
  read.link_destinations = true;
  EXPECT_TRUE(rendered(read).starts_with(
      "CREAD3 content=untrusted observation_generation=7 captured_at_ms=1000 items=0 omitted=4 "
      "omissions=secret,role_selection,value_preview_limit image_sources=true link_destinations=true "
      "selected_roles=heading,link\n"));
}

// Items 1 and 3 lie in the default frame f1, so only row 2 carries "f=f2". Completeness is mixed,
// so the column line gives no default for it and rows 2 and 3 each say "unproven". The preview
// holds 3 bytes of a 9-byte source, hence source_bytes=9 and truncated=true.
TEST(ReadOut, RowsWriteOnlyTheirDeviations) {
  ReadOutItem preview{.number = 2,
                      .frame = 1,
                      .node_ref = 4,
                      .field = SourceFieldKind::TextValue,
                      .role = obs::SemanticRole::Textbox,
                      .content = wires::ArchivedSourcePreview{"abc", 9, true},
                      .cardinality = 3,
                      .selected = true,
                      .browser_derived = true,
                      .sensitivity = obs::Sensitivity::Sensitive};
  ReadOutItem complete = text_item(1, 0, "Say \"hi\"");
  complete.fields_complete = true;
  complete.checked = true;
  ReadOutItem flag{.number = 3,
                   .frame = 0,
                   .node_ref = 5,
                   .field = SourceFieldKind::BooleanValue,
                   .role = obs::SemanticRole::Checkbox,
                   .content = wires::ArchivedSourceBoolean{false}};
  EXPECT_EQ(rendered(read_of({complete, preview, flag})),
            "CREAD3 content=untrusted observation_generation=7 captured_at_ms=1000 items=3 omitted=0 omissions=none\n"
            "C columns=id,ref,field,role,value default_f=f1 default_source=page default_sensitivity=public\n"
            "F f1 origin=\"https://a.example/\" trust=same invocation=11 snapshot=12\n"
            "F f2 origin=\"https://b.example/\" trust=same invocation=11 snapshot=12\n"
            "R @r1 @a11 text paragraph \"Say \\\"hi\\\"\" checked=true\n"
            "R @r2 @a4 text_value textbox \"abc\" source_bytes=9 truncated=true card=3 selected=true "
            "fields_complete=unproven f=f2 source=browser sensitivity=sensitive\n"
            "R @r3 @a5 boolean_value checkbox false fields_complete=unproven\n");
}

TEST(ReadOut, RetainedHistoryNumbersCohortsAndFramesOfOlderReads) {
  ReadOutInput read = read_of({text_item(1, 2, "old"), text_item(2, 0, "now"), text_item(3, 2, "old too")});
  // This frame lands at index 2, where items 1 and 3 point, and repeats frame number 1. It is
  // still written as f1 because item 1 reaches it first; index 0 becomes f2 and the unused index 1
  // is left out.
  read.frames.push_back(frame(1, "https://c.example/", false));
  read.retained_history = true;
  const ReadProvenance older{
      .historical_observation = 5, .generation = 6, .captured_at_ms = 900, .invocation = 1, .snapshot = 2};
  // Items 1 and 3 share this provenance and a frame, so they form one cohort, p1, which becomes
  // the default; only row 2 has to name its own.
  read.items[0].provenance = older;
  // Invocation and snapshot are left unset and come out as 0 in p2: they are taken from the
  // provenance, not from the frame's 11 and 12.
  read.items[1].provenance = ReadProvenance{.historical_observation = 8, .generation = 7, .captured_at_ms = 1000};
  read.items[1].checked = true;
  read.items[2].provenance = older;
  // Checked like item 2, yet row 3 is expected without "checked=true": the state is not written
  // for an item of the older read, whose frame is no longer current.
  read.items[2].checked = true;
  EXPECT_EQ(rendered(read),
            "CREAD3 content=untrusted observation_generation=7 captured_at_ms=1000 items=3 omitted=0 omissions=none"
            " retained_history=true refs=historical_read_only provenance=cohorts_v1\n"
            "C columns=id,ref,field,role,value default_p=p1 default_fields_complete=unproven default_source=page "
            "default_sensitivity=public\n"
            "F f1 origin=\"https://c.example/\" trust=same document_epoch=3\n"
            "F f2 origin=\"https://a.example/\" trust=same document_epoch=3\n"
            "P p1 f=f1 historical_observation=5 generation=6 captured_at_ms=900 invocation=1 snapshot=2\n"
            "P p2 f=f2 historical_observation=8 generation=7 captured_at_ms=1000 invocation=0 snapshot=0\n"
            "R @r1 @a11 text paragraph \"old\"\n"
            "R @r2 @a12 text paragraph \"now\" checked=true p=p2\n"
            "R @r3 @a13 text paragraph \"old too\"\n");
}

TEST(ReadOut, ReadsThatContradictThemselvesAreRefused) {
  struct Case {
    std::string name;
    ReadOutInput read;
  };
  std::vector<Case> cases;
  // Numbers must run 1, 2, 3 in step with the position, so 3 in second place is refused.
  cases.push_back({"item numbered 3 in second place", read_of({text_item(1, 0, "a"), text_item(3, 0, "b")})});
  {
    ReadOutInput read = read_of({text_item(1, 0, "a")});
    read.items[0].sensitivity = obs::Sensitivity::Secret;
    cases.push_back({"secret item", read});
  }
  {
    ReadOutInput read = read_of({text_item(1, 0, "a")});
    read.items[0].field = SourceFieldKind::BooleanValue;
    cases.push_back({"boolean_value with text content", read});
  }
  {
    ReadOutInput read = read_of({text_item(1, 0, "a"), text_item(2, 0, "b")});
    // read_of had declared 2.
    read.declared_items = 3;
    cases.push_back({"3 declared, 2 given", read});
  }
  {
    // Only the indexes 0 and 1 exist.
    ReadOutInput read = read_of({text_item(1, 5, "a")});
    cases.push_back({"frame not in the read", read});
  }
  {
    ReadOutInput read = read_of({text_item(1, 0, "a")});
    // The mask admits links alone, while text_item makes a paragraph.
    read.selected_roles = 1U << static_cast<unsigned>(obs::SemanticRole::Link);
    cases.push_back({"role outside the selection", read});
  }
  {
    ReadOutInput read = read_of({text_item(1, 0, "a")});
    read.retained_history = true;
    cases.push_back({"retained item without provenance", read});
  }
  {
    ReadOutInput read = read_of({});
    read.frames.clear();
    // Every frame gets an item of its own, because unused frames are not written and would not
    // count. Numbers, indexes and the declared count all agree, which leaves the number of frames
    // as the reason for the refusal.
    for (std::uint16_t i = 0; i < 256; ++i) {
      read.frames.push_back(frame(i + 1, "https://a.example/"));
      read.items.push_back(text_item(static_cast<std::uint16_t>(i + 1), i, "a"));
    }
    read.declared_items = 256;
    cases.push_back({"256 frames", read});
  }
  for (const Case& c : cases) {
    // The limit is far above what these reads need, so that size cannot be the reason for a
    // refusal.
    const auto out = render_read_out(c.read, 1'000'000);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), ObservationTextError::Inconsistent) << c.name;
  }
}

TEST(ReadOut, ALimitBelowTheHeaderIsTooLarge) {
  const ReadOutInput read = read_of({});
  // One byte short of the header line gives an error rather than cut text. The same read passes
  // with 4,096 below, so the limit alone is at fault.
  const auto out = render_read_out(read, static_cast<std::uint32_t>(kEmptyHeader.size() - 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ObservationTextError::OverBudget);
  EXPECT_TRUE(render_read_out(read, 4'096).has_value());
}

}  // namespace read_out_test
