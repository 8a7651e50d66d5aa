/*
 * Renders the items of a read as line-based text: a header, a line of column defaults, frame
 * lines, cohort lines for retained history, then one line per item. The input is checked first,
 * and the later steps index frames and dereference provenance on the strength of that check.
 * Frames and cohorts are then numbered in the order items first mention them, and item lines refer
 * to them by those numbers. Values that equal a declared default are left off the item lines, so
 * the defaults line and the item writer must change together.
 */
#include "nomvel/agentic/agent_protocol/read_out.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "agent_protocol/text_blocks.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

namespace obs = observation;
using text_blocks::inconsistent;
using text_blocks::Written;
namespace artifact = agent_work_artifact;
using artifact::SourceFieldKind;

// The index is the bit number in the read's omission mask. A mask of 0b1010 has bits 1 and 3 set
// and prints "sensitivity_limit,item_limit".
constexpr std::array<std::string_view, 8> kOmissionNames = {
    "source_incomplete",   "sensitivity_limit",   "secret", "item_limit", "byte_limit", "role_selection",
    "reference_selection", "value_preview_limit",
};

// The content each field kind carries, as the archive keeps it.
bool content_fits_field(SourceFieldKind field, const wires::ArchivedSourceContent& content) {
  switch (field) {
    case SourceFieldKind::Name:
    case SourceFieldKind::Text:
      return std::holds_alternative<wires::ArchivedSourceText>(content);
    case SourceFieldKind::BooleanValue:
      return std::holds_alternative<wires::ArchivedSourceBoolean>(content);
    case SourceFieldKind::OrdinalValue:
      return std::holds_alternative<wires::ArchivedSourceOrdinal>(content);
    case SourceFieldKind::TextValue:
    case SourceFieldKind::LinkDestination:
    case SourceFieldKind::ImageSource:
    case SourceFieldKind::DocumentAddress:
    case SourceFieldKind::ViewportImage:
      return std::holds_alternative<wires::ArchivedSourcePreview>(content);
  }
  // Reached only by a field value outside the enumerators, which then fits no content.
  return false;
}

bool role_selected(std::uint32_t roles, obs::SemanticRole role) {
  const auto bit = static_cast<std::size_t>(role);
  // The range test must come first, as it keeps the shift within the known roles. With roles
  // 0b1010, role 3 gives 0b1010 >> 3 = 1 and is selected, while role 2 gives 0b10, whose low bit
  // is 0.
  return bit < obs::kSemanticRoleCount && (roles >> bit & 1U) != 0;
}

// The 1-based place of `value` in `seen`, appending it when new.
template <typename T>
std::size_t number_in(std::vector<T>& seen, const T& value) {
  // With seen holding A and B, looking up A gives 1, and looking up C appends it and gives 3.
  const auto found = std::find(seen.begin(), seen.end(), value);
  if (found != seen.end()) return static_cast<std::size_t>(found - seen.begin()) + 1;
  seen.push_back(value);
  return seen.size();
}

// The frame number is part of the key, so the same provenance on two frames makes two cohorts.
// number_in needs the equality operator for its search.
struct Cohort {
  std::size_t frame = 0;  // 1-based
  ReadProvenance provenance;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};

// Frames and cohorts numbered in item order, and each item's numbers.
struct Numbering {
  // Frame fN is at index N - 1 here. The two item vectors below run parallel to the read's items.
  std::vector<std::size_t> frame_of_number;  // 0-based index into the read's frames
  std::vector<Cohort> cohorts;
  std::vector<std::size_t> item_frames;
  std::vector<std::size_t> item_cohorts;
};

// Establishes what the rest relies on: frame indexes in range, provenance present on every item of
// a retained history, and content that write_content can print. Secret items make the whole read
// fail rather than being skipped.
bool consistent_items(const ReadOutInput& read) {
  if (read.declared_items != read.items.size()) return false;
  for (std::size_t i = 0; i < read.items.size(); ++i) {
    const ReadOutItem& item = read.items[i];
    // Item numbers must run 1, 2, 3 without gaps, in list order.
    if (item.number != i + 1 || !role_selected(read.selected_roles, item.role) ||
        item.sensitivity == obs::Sensitivity::Secret || !content_fits_field(item.field, item.content) ||
        item.frame >= read.frames.size() || (read.retained_history && !item.provenance)) {
      return false;
    }
  }
  return true;
}

// Frames are merged by identity, not by index. Items on frames 2, 0, 2 with distinct identities
// get numbers 1, 2, 1, and frame_of_number becomes {2, 0}. If both frames shared an identity, all
// three items would get 1 and frame 2 would stand for both.
Numbering number_frames_and_cohorts(const ReadOutInput& read) {
  Numbering numbering;
  std::vector<obs::PageContextIdentity> identities;
  for (const ReadOutItem& item : read.items) {
    const obs::PageContextIdentity& identity = read.frames[item.frame].identity;
    const std::size_t frame = number_in(identities, identity);
    // The number exceeds the current size only when the identity was new, which keeps this vector
    // in step with the identities list.
    if (frame > numbering.frame_of_number.size()) numbering.frame_of_number.push_back(item.frame);
    numbering.item_frames.push_back(frame);
    // Without retained history there are no cohorts, and 0 is a filler that write_item does not
    // print. The dereference depends on consistent_items having run.
    numbering.item_cohorts.push_back(
        read.retained_history ? number_in(numbering.cohorts, Cohort{frame, *item.provenance}) : 0);
  }
  return numbering;
}

Written write_header(BoundedTextBuffer& out, const ReadOutInput& read) {
  NOMVEL_BLOCK_WRITE(out.write("CREAD3 content=untrusted observation_generation="));
  NOMVEL_BLOCK_WRITE(out.write_decimal(read.observation_generation));
  NOMVEL_BLOCK_WRITE(out.write(" captured_at_ms="));
  NOMVEL_BLOCK_WRITE(out.write_decimal(read.captured_at_ms));
  NOMVEL_BLOCK_WRITE(out.write(" items="));
  NOMVEL_BLOCK_WRITE(out.write_decimal(read.declared_items));
  NOMVEL_BLOCK_WRITE(out.write(" omitted="));
  NOMVEL_BLOCK_WRITE(out.write_decimal(read.omitted));
  NOMVEL_BLOCK_WRITE(out.write(" omissions="));
  if (read.omissions == 0) NOMVEL_BLOCK_WRITE(out.write("none"));
  bool first = true;
  for (std::size_t bit = 0; bit < kOmissionNames.size(); ++bit) {
    if ((read.omissions >> bit & 1U) == 0) continue;
    if (!first) NOMVEL_BLOCK_WRITE(out.write(","));
    NOMVEL_BLOCK_WRITE(out.write(kOmissionNames[bit]));
    first = false;
  }
  if (read.retained_history) {
    NOMVEL_BLOCK_WRITE(out.write(" retained_history=true refs=historical_read_only provenance=cohorts_v1"));
  }
  if (read.image_sources) NOMVEL_BLOCK_WRITE(out.write(" image_sources=true"));
  if (read.link_destinations) NOMVEL_BLOCK_WRITE(out.write(" link_destinations=true"));
  // Roles are listed only when the selection lacks at least one readable role, so no
  // selected_roles entry means that all of them were selected.
  if ((read.selected_roles & kEveryReadRole) != kEveryReadRole) {
    NOMVEL_BLOCK_WRITE(out.write(" selected_roles="));
    first = true;
    for (std::size_t bit = 0; bit < obs::kSemanticRoleCount; ++bit) {
      const auto role = static_cast<obs::SemanticRole>(bit);
      if (!role_selected(read.selected_roles, role)) continue;
      if (!first) NOMVEL_BLOCK_WRITE(out.write(","));
      NOMVEL_BLOCK_WRITE(out.write(semantic_role_name(role)));
      first = false;
    }
  }
  return out.write("\n");
}

// Declares what a reader must assume when an item line is silent: first frame or first cohort,
// page source, public sensitivity. With no items there is no f1 or p1 to point at, so the default
// is "none".
Written write_columns(BoundedTextBuffer& out, const ReadOutInput& read, const Numbering& numbering, bool any_complete) {
  NOMVEL_BLOCK_WRITE(out.write("C columns=id,ref,field,role,value"));
  if (read.retained_history) {
    NOMVEL_BLOCK_WRITE(out.write(numbering.cohorts.empty() ? " default_p=none" : " default_p=p1"));
  } else {
    NOMVEL_BLOCK_WRITE(out.write(numbering.frame_of_number.empty() ? " default_f=none" : " default_f=f1"));
  }
  // When no item has complete fields, this is said once here and the item lines omit it. Once a
  // single item is complete, each incomplete item carries its own mark instead.
  if (!any_complete) NOMVEL_BLOCK_WRITE(out.write(" default_fields_complete=unproven"));
  return out.write(" default_source=page default_sensitivity=public\n");
}

Written write_frames(BoundedTextBuffer& out, const ReadOutInput& read, const Numbering& numbering) {
  // One listed frame that is not current is enough to put the document epoch on every frame line.
  // With no frames the test is true and the loop writes nothing.
  const bool all_current =
      std::ranges::all_of(numbering.frame_of_number, [&](std::size_t index) { return read.frames[index].current; });
  for (std::size_t n = 0; n < numbering.frame_of_number.size(); ++n) {
    // The line describes the frame of the first item that had this identity, even if later items
    // came from another frame sharing it.
    const ReadOutFrame& frame = read.frames[numbering.frame_of_number[n]];
    NOMVEL_BLOCK_WRITE(out.write("F f"));
    NOMVEL_BLOCK_WRITE(out.write_decimal(n + 1));
    NOMVEL_BLOCK_WRITE(out.write(" origin="));
    NOMVEL_BLOCK_WRITE(write_escaped_prompt_text(out, frame.identity.origin.href()));
    NOMVEL_BLOCK_WRITE(out.write(" trust="));
    NOMVEL_BLOCK_WRITE(out.write(page_trust_name(frame.identity.trust)));
    if (!all_current) {
      NOMVEL_BLOCK_WRITE(out.write(" document_epoch="));
      NOMVEL_BLOCK_WRITE(out.write_decimal(frame.document_epoch));
    }
    // In a retained history these two values are part of the provenance, so they appear on the
    // cohort lines, where one frame can have several.
    if (!read.retained_history) {
      NOMVEL_BLOCK_WRITE(out.write(" invocation="));
      NOMVEL_BLOCK_WRITE(out.write_decimal(frame.invocation));
      NOMVEL_BLOCK_WRITE(out.write(" snapshot="));
      NOMVEL_BLOCK_WRITE(out.write_decimal(frame.snapshot));
    }
    NOMVEL_BLOCK_WRITE(out.write("\n"));
  }
  return {};
}

// Each line points back to a frame number, and the caller writes the frame lines first. Cohort 1
// is the default for items that name none.
Written write_cohorts(BoundedTextBuffer& out, const Numbering& numbering) {
  for (std::size_t n = 0; n < numbering.cohorts.size(); ++n) {
    const Cohort& cohort = numbering.cohorts[n];
    NOMVEL_BLOCK_WRITE(out.write("P p"));
    NOMVEL_BLOCK_WRITE(out.write_decimal(n + 1));
    NOMVEL_BLOCK_WRITE(out.write(" f=f"));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort.frame));
    NOMVEL_BLOCK_WRITE(out.write(" historical_observation="));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort.provenance.historical_observation));
    NOMVEL_BLOCK_WRITE(out.write(" generation="));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort.provenance.generation));
    NOMVEL_BLOCK_WRITE(out.write(" captured_at_ms="));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort.provenance.captured_at_ms));
    NOMVEL_BLOCK_WRITE(out.write(" invocation="));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort.provenance.invocation));
    NOMVEL_BLOCK_WRITE(out.write(" snapshot="));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort.provenance.snapshot));
    NOMVEL_BLOCK_WRITE(out.write("\n"));
  }
  return {};
}

Written write_content(BoundedTextBuffer& out, const wires::ArchivedSourceContent& content) {
  if (const auto* text = std::get_if<wires::ArchivedSourceText>(&content)) {
    return write_escaped_prompt_text(out, text->value);
  }
  if (const auto* preview = std::get_if<wires::ArchivedSourcePreview>(&content)) {
    return write_text_excerpt(out, preview->value, preview->source_bytes, preview->truncated);
  }
  if (const auto* boolean = std::get_if<wires::ArchivedSourceBoolean>(&content)) {
    return out.write(boolean->value ? "true" : "false");
  }
  // Ordinal is the one kind left, since content_fits_field accepts only four. Any other
  // alternative would make std::get throw.
  return out.write_decimal(std::get<wires::ArchivedSourceOrdinal>(content).value);
}

Written write_item(BoundedTextBuffer& out, const ReadOutInput& read, const ReadOutItem& item, std::size_t frame,
                   std::size_t cohort, bool any_complete) {
  NOMVEL_BLOCK_WRITE(out.write("R @r"));
  NOMVEL_BLOCK_WRITE(out.write_decimal(item.number));
  NOMVEL_BLOCK_WRITE(out.write(" @a"));
  NOMVEL_BLOCK_WRITE(out.write_decimal(item.node_ref));
  NOMVEL_BLOCK_WRITE(out.write(" "));
  NOMVEL_BLOCK_WRITE(out.write(artifact::source_field_kind_name(static_cast<std::uint8_t>(item.field))));
  NOMVEL_BLOCK_WRITE(out.write(" "));
  NOMVEL_BLOCK_WRITE(out.write(semantic_role_name(item.role)));
  NOMVEL_BLOCK_WRITE(out.write(" "));
  NOMVEL_BLOCK_WRITE(write_content(out, item.content));
  // A cardinality of 0 is treated as absent and not printed.
  if (item.cardinality != 0) {
    NOMVEL_BLOCK_WRITE(out.write(" card="));
    NOMVEL_BLOCK_WRITE(out.write_decimal(item.cardinality));
  }
  // Looks at the item's own frame, not the one standing for its number. Selected and checked
  // states are dropped for frames that are not current.
  const bool current = read.frames[item.frame].current;
  if (current && item.selected) NOMVEL_BLOCK_WRITE(out.write(" selected=true"));
  if (current && item.checked) NOMVEL_BLOCK_WRITE(out.write(" checked=true"));
  if (any_complete && !item.fields_complete) NOMVEL_BLOCK_WRITE(out.write(" fields_complete=unproven"));
  // Number 1 is the declared default and stays unwritten; an item on the second frame gets "
  // f=f2". Under retained history the cohort plays this part, because its line already names the
  // frame.
  if (!read.retained_history && frame != 1) {
    NOMVEL_BLOCK_WRITE(out.write(" f=f"));
    NOMVEL_BLOCK_WRITE(out.write_decimal(frame));
  }
  if (read.retained_history && cohort != 1) {
    NOMVEL_BLOCK_WRITE(out.write(" p=p"));
    NOMVEL_BLOCK_WRITE(out.write_decimal(cohort));
  }
  if (item.browser_derived) NOMVEL_BLOCK_WRITE(out.write(" source=browser"));
  // Public is the default and secret items were rejected earlier, so this is the one level that
  // needs a mark.
  if (item.sensitivity == obs::Sensitivity::Sensitive) NOMVEL_BLOCK_WRITE(out.write(" sensitivity=sensitive"));
  return out.write("\n");
}

}  // namespace

std::expected<RenderedReadOut, ObservationTextError> render_read_out(const ReadOutInput& read, std::uint32_t limit) {
  if (!consistent_items(read)) return inconsistent();
  const Numbering numbering = number_frames_and_cohorts(read);
  // The limit applies to distinct identities that items refer to, so a read may hold more frames
  // than this if some are unused or share an identity.
  if (numbering.frame_of_number.size() > kMaxReadOutFrames) return inconsistent();
  // Worked out once over all items, because the defaults line and every item line must agree on
  // it.
  const bool any_complete = std::ranges::any_of(read.items, &ReadOutItem::fields_complete);

  BoundedTextBuffer out = new_render_buffer(kReadOutInitialBytes, limit);
  NOMVEL_BLOCK_WRITE(write_header(out, read));
  NOMVEL_BLOCK_WRITE(write_columns(out, read, numbering, any_complete));
  NOMVEL_BLOCK_WRITE(write_frames(out, read, numbering));
  // Definitions come before use: frames, then the cohorts that name them, then the items that name
  // either.
  if (read.retained_history) NOMVEL_BLOCK_WRITE(write_cohorts(out, numbering));
  for (std::size_t i = 0; i < read.items.size(); ++i) {
    NOMVEL_BLOCK_WRITE(
        write_item(out, read, read.items[i], numbering.item_frames[i], numbering.item_cohorts[i], any_complete));
  }

  // Lines and length are measured while the buffer still holds the text; the result below moves it
  // out.
  const auto lines = text_blocks::line_count(out.text());
  if (!lines) return inconsistent();
  const auto length = static_cast<std::uint32_t>(out.text().size());
  return RenderedReadOut{.text = std::move(out).take(),
                         .length = length,
                         .lines = *lines,
                         .items = read.declared_items,
                         .omitted = read.omitted,
                         .frames = static_cast<std::uint8_t>(numbering.frame_of_number.size()),
                         .observation_generation = read.observation_generation,
                         .captured_at_ms = read.captured_at_ms};
}

}  // namespace nomvel::agentic::agent_protocol
