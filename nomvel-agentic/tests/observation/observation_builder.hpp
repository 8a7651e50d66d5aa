/*
 * Requests and frames become a SemanticObservation here through bind_observation_to_context,
 * add_observed_frame, add_frame_link and assemble_observation, in that order. The
 * PartialObservation between those steps is moved into assembled() and is not used afterwards.
 * Refusals are recorded as GoogleTest failures, and the builders then return an empty observation
 * where they can, so they are meant to be called from a running test. Other tests rely on the node
 * positions and numbers set here.
 */
#pragma once
// Observations for tests, made the way the program makes them: frames read alone, bound to a read request, their
// links recorded and the whole assembled. The two-frame observation is the one whose acknowledgement text is kept
// as a golden file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "observation/snapshot_builder.hpp"

namespace observation_testing {

using namespace nomvel::agentic::observation;
using namespace snapshot_testing;

// A first read of context 1: its invocation opens the chain.
inline SemanticReadRequest initial_request(std::uint64_t invocation = 7, std::uint64_t generation = 8,
                                           std::uint16_t node_cap = 512, std::uint32_t text_cap = 131'072) {
  // The frame bound to this request should carry the same invocation and generation, 7 and 8 by
  // default. The default text cap of 131,072 bytes is 128 KiB.
  SemanticReadRequest request;
  request.context = page_identity().key;
  request.invocation = invocation;
  request.generation = generation;
  request.chain[0] = invocation;
  request.caps = ReadCaps{.text_bytes = text_cap, .nodes = node_cap, .flags = 0};
  return request;
}

// The reply of one document to the command `invocation`, `generation`.
inline SemanticFrame read_frame(const PageContextIdentity& identity, std::uint64_t invocation, std::uint64_t generation,
                                const std::vector<NodeRow>& rows, Completeness completeness = Completeness::Complete,
                                std::uint32_t text_bytes = 0) {
  // frame_of is given the generation but not the invocation, which is set afterwards. text_bytes
  // is stored as passed and not summed from the rows, so it stays 0 by default even when the rows
  // hold text.
  SemanticFrame frame = frame_of(identity, generation, rows, completeness);
  frame.invocation = invocation;
  frame.text_bytes = text_bytes;
  return frame;
}

inline SemanticObservation assembled(PartialObservation partial) {
  auto observation = assemble_observation(std::move(partial));
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a result that holds a value.
  EXPECT_TRUE(observation) << "refused " << int(observation.error().code) << "/" << observation.error().detail;
  return observation ? std::move(*observation) : SemanticObservation{};
}

// A single-frame observation of the rows, every "frame_boundary" node recorded as unsupported.
inline SemanticObservation single_frame_observation(const std::vector<NodeRow>& rows,
                                                    SemanticReadRequest request = initial_request()) {
  // Both numbers are copied out first because the call below moves from request, and the order in
  // which its arguments are evaluated is not fixed.
  const std::uint64_t invocation = request.invocation;
  const std::uint64_t generation = request.generation;
  auto partial = bind_observation_to_context(std::move(request),
                                             read_frame(page_identity(), invocation, generation, rows));
  EXPECT_TRUE(partial);
  if (!partial) return {};
  for (const SemanticNode& node : partial->frames[0].nodes) {
    if (node.role != SemanticRole::FrameBoundary) continue;
    EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, node.ref,
                             FrameUnsupported{.reason = UnsupportedReason::PolicyBlocked}),
              kFrameLinkAccepted);
  }
  return assembled(std::move(*partial));
}

inline const std::string kGoldenTopOrigin = "https://shop.example.net/";
inline const std::string kGoldenChildOrigin = "https://pay.example.org/";

// A text_search follow-up answered by a shop page and its cross-isolated payment frame: one observed and one
// deferred link, a media row, nodes with a landmark, a native activation, an image source and a rectangle.
inline SemanticObservation two_frame_observation() {
  const PageContextIdentity top = page_identity(kTopFrameNumber, kGoldenTopOrigin);
  const PageContextIdentity child = page_identity(2, kGoldenChildOrigin, 1, PageTrust::CrossIsolated);

  SemanticReadRequest request = initial_request(41, 5);
  request.scope = ScopeKind::TextSearch;
  request.query = "size guide";
  // The anchor and the follows field name the same earlier observation, 40 and 4, while this
  // request is 41 and 5.
  request.anchor = AnchorRef{
      .target = NodeTarget{.identity = top, .generation = 4, .runtime_key = 101, .ref = 2, .operations = 0},
      .observation_invocation = 40,
      .observation_generation = 4};
  request.follows = ObservationNumbers{.invocation = 40, .generation = 4};
  // initial_request put 41 in the first slot; here the earlier invocation 40 goes first and the
  // current one second.
  request.chain = {40, 41};
  request.caps.flags = 1;
  request.depth = 1;

  // Parents are zero-based row positions, while refs count from 1, so the two boundaries in rows 4
  // and 5 have refs 5 and 6. The text count of 60 is 4 + 8 + 11 for the names and 37 for the image
  // URL.
  SemanticFrame top_frame =
      read_frame(top, 41, 5,
                 {{.role = SemanticRole::Document, .name = "Shop"},
                  {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Main},
                  {.role = SemanticRole::Image,
                   .parent = 1,
                   .name = "Red shoe",
                   .image_source = "https://shop.example.net/img/shoe.png"},
                  {.role = SemanticRole::Button,
                   .parent = 1,
                   .name = "Add to cart",
                   .operations = kOpClick,
                   .native_activation = NativeActivation::Submit},
                  {.role = SemanticRole::FrameBoundary, .parent = 1},
                  {.role = SemanticRole::FrameBoundary, .parent = 1}},
                 Completeness::Complete, 60);
  top_frame.nodes[3].rect = NodeRect{.x = 10, .y = -5, .w = 120, .h = 40};
  // Media rows use refs: 3 is the image in row 2, and 1 is the document.
  top_frame.media.push_back(MediaEvidence{.related_refs = {1}, .image_ref = 3, .loaded = true, .kind = MediaKind::Image});

  // The child answers its own invocation, 42, within the shared generation 5.
  SemanticFrame child_frame =
      read_frame(child, 42, 5,
                 {{.role = SemanticRole::Document, .name = "Pay"},
                  {.role = SemanticRole::Textbox,
                   .parent = 0,
                   .name = "Card number",
                   .value = RedactedValue{},
                   .states = kStateRequired,
                   .operations = kOpFill,
                   .sensitivity = Sensitivity::Secret},
                  {.role = SemanticRole::Checkbox, .parent = 0, .name = "Save", .value = false, .operations = kOpClick}},
                 Completeness::TruncatedText, 22);

  auto partial = bind_observation_to_context(std::move(request), std::move(top_frame));
  EXPECT_TRUE(partial);
  if (!partial) return {};
  // The frame has to be added before its link, because the link stores the position returned here.
  const auto child_position = add_observed_frame(*partial, std::move(child_frame));
  EXPECT_TRUE(child_position);
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 5, ObservedChildFrame{.frame_position = *child_position}),
            kFrameLinkAccepted);
  // This boundary has no frame behind it, so the observation holds both an observed and a deferred
  // link.
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 6, FrameDeferred{.reason = DeferredReason::FrameBudget}),
            kFrameLinkAccepted);
  return assembled(std::move(*partial));
}

}  // namespace observation_testing
