/*
 * Gives the extraction tests a BoundedRead without a page behind it. Calls to add, or to its
 * shorthand text, append fragments that share one frame, one source tag and one set of invocation
 * and generation numbers, and unit makes record units with the same three. Because they agree, a
 * test can relate fragments and units by node and record alone. A test that needs something else
 * changes the returned fragment or the public read afterwards.
 */
#pragma once
// A bounded read put together fragment by fragment, for the extraction tests: one frame of one observation, each
// fragment on a node of its own choosing and in a record when given one.

#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/url/url.hpp"

namespace extraction_read {

using namespace nomvel::agentic::observation;

// The parse result is dereferenced without a check, so the address must be one that parses.
inline std::shared_ptr<const PageContextIdentity> frame_at(std::string_view address) {
  return std::make_shared<const PageContextIdentity>(PageContextIdentity{.key = {},
                                                                         .frame_number = kTopFrameNumber,
                                                                         .second_frame_number = 0,
                                                                         .origin = *nomvel::url::parse(address),
                                                                         .trust = PageTrust::Same});
}

// The runtime key of a node: its ref plus 1,000.
inline std::uint64_t node_key(std::uint16_t node) { return 1000u + node; }

// The reference that add and text return points into read.fragments, so use it at once: the next
// call may move the elements.
struct ReadBuilder {
  BoundedRead read{};
  std::shared_ptr<const PageContextIdentity> frame = frame_at("https://shop.test/list");
  ReadSourceTag tag = std::make_shared<const ReadSource>(ReadSource{.value = 5, .kind = 1});

  ExtractionSource source() const {
    return ExtractionSource{.observation_invocation = 3,
                            .observation_generation = 4,
                            .frame = frame,
                            .frame_invocation = 5,
                            .frame_generation = 6};
  }

  ReadFragment& add(FragmentKind kind, std::string text, std::uint16_t node, std::uint64_t record = 0) {
    ReadFragment fragment{};
    if (kind == FragmentKind::Name || kind == FragmentKind::Text) {
      fragment.content = WholeText{text};
    } else {
      // full_bytes is the size of the same string and cut is false, so the text counts as read
      // whole. The string is copied, not moved, because its size is still needed after bytes has
      // been set.
      fragment.content = TextAsRead{.bytes = text, .full_bytes = text.size(), .cut = false};
    }
    fragment.kind = kind;
    fragment.node_ref = node;
    fragment.runtime_key = node_key(node);
    fragment.record_key = record;
    fragment.complete = true;
    fragment.source_tag = tag;
    fragment.source_frame = source();
    // Just links and media sources get a role of their own; the other kinds, the page address
    // included, pass as paragraphs.
    fragment.role = kind == FragmentKind::LinkDestination ? SemanticRole::Link
                    : kind == FragmentKind::MediaSource   ? SemanticRole::Image
                                                          : SemanticRole::Paragraph;
    // Refs count from 1, so the number must be taken before the push: the first fragment is @r1
    // and sits at index 0.
    fragment.ref = static_cast<std::uint16_t>(read.fragments.size() + 1);
    read.fragments.push_back(std::move(fragment));
    return read.fragments.back();
  }
  ReadFragment& text(std::string text, std::uint16_t node, std::uint64_t record = 0) {
    return add(FragmentKind::Text, std::move(text), node, record);
  }

  // A loaded picture of a record whose anchor image is `anchor`.
  RecordUnit unit(std::uint16_t anchor, std::vector<std::uint16_t> related, std::uint64_t area) const {
    // anchor_key goes through node_key as the fragments' keys do, so unit(31, ...) gets 1031 and
    // matches an image added on node 31.
    return RecordUnit{
        .row =
            MediaEvidence{
                .related_refs = std::move(related), .image_ref = anchor, .loaded = true, .kind = MediaKind::Image},
        .source = source(),
        .source_tag = tag,
        .anchor_key = node_key(anchor),
        .anchor_area = area};
  }
};

}  // namespace extraction_read
