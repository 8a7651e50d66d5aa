// Screenshot requests admitted against the observation they are for: each refusal in its place in the order, the
// capture window's edges, and the request's digest and binding to its observation.

#include "nomvel/agentic/agent_policy/screenshot_requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "observation/observation_builder.hpp"

namespace nomvel::agentic::agent_policy {
namespace screenshot_requests_test {

namespace obs = observation;
using obs::SemanticRole;

// A page of a document, a heading and a field, every node placed on screen.
obs::SemanticObservation placed_page(std::vector<snapshot_testing::NodeRow> extra = {}) {
  // The order of these rows matters, because the tests reach nodes by index: nodes[1] is the
  // heading and nodes[2] the field. Extra rows go in after the three, so they leave those indices
  // as they are.
  std::vector<snapshot_testing::NodeRow> rows = {
      {.role = SemanticRole::Document, .name = "Shop"},
      {.role = SemanticRole::Heading, .parent = 0, .name = "Basket", .heading_level = 1},
      {.role = SemanticRole::Textbox, .parent = 0, .name = "Voucher"},
  };
  rows.insert(rows.end(), extra.begin(), extra.end());
  obs::SemanticObservation observation = observation_testing::single_frame_observation(rows);
  for (obs::SemanticFrame& frame : observation.snapshot.frames) {
    // A node without a rectangle is refused as Sensitive, so without this step the cases meant to
    // be admitted would fail and later refusals would be hidden behind that one.
    for (obs::SemanticNode& node : frame.nodes) node.rect = obs::NodeRect{.x = 0, .y = 10, .w = 100, .h = 20};
  }
  return observation;
}

constexpr ScreenshotCaptureSettings kSettings{.max_width = 1'280, .max_height = 800, .first = 3, .second = 9};

// Each row starts from a fresh page that would be admitted and changes just what its name says. A
// new row should carry one fault, unless it is there to show which of two refusals wins.
TEST(ScreenshotRequests, EachRefusalInItsPlace) {
  struct Case {
    const char* name;
    std::function<void(obs::SemanticObservation&)> change;
    // The default window runs from 1'000 to 6'000, exactly the widest one admitted. A row can
    // therefore step over the edge by changing one end: a latest of 6'001 makes 5'001 ms and is
    // refused.
    std::uint64_t earliest = 1'000;
    std::uint64_t latest = 6'000;
    bool pending_mark = false;
    bool stale = false;
    // Left empty, this means the request must be admitted, and the checks after the loop's
    // continue apply to it.
    std::optional<ScreenshotRequestRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {.name = "an acknowledgement of another observation",
       .change = {},
       .stale = true,
       .refusal = ScreenshotRequestRefusal::Stale},
      // Stale comes first: an incomplete observation acknowledged before it changed is stale.
      {.name = "an incomplete frame",
       .change = [](auto& o) { o.snapshot.frames[0].completeness = obs::Completeness::TruncatedNodes; },
       .refusal = ScreenshotRequestRefusal::Incomplete},
      {.name = "a region read",
       .change = [](auto& o) { o.header.scope = obs::ScopeKind::Region; },
       .refusal = ScreenshotRequestRefusal::Unsupported},
      {.name = "a frame read", .change = [](auto& o) { o.header.scope = obs::ScopeKind::Frame; }, .refusal = {}},
      {.name = "a frame read of two frames",
       .change =
           [](auto& o) {
             o.header.scope = obs::ScopeKind::Frame;
             // A copy of the first frame is enough here: the frame itself is complete and fully
             // placed, so the second frame's presence is the one difference from the admitted
             // frame read above.
             o.snapshot.frames.push_back(o.snapshot.frames[0]);
           },
       .refusal = ScreenshotRequestRefusal::Unsupported},
      {.name = "a pending mark", .change = {}, .pending_mark = true, .refusal = ScreenshotRequestRefusal::Unsupported},
      {.name = "a secret node",
       .change = [](auto& o) { o.snapshot.frames[0].nodes[2].sensitivity = obs::Sensitivity::Secret; },
       .refusal = ScreenshotRequestRefusal::Sensitive},
      {.name = "a node without rectangle",
       .change = [](auto& o) { o.snapshot.frames[0].nodes[1].rect.reset(); },
       .refusal = ScreenshotRequestRefusal::Sensitive},
      // A sensitive node is shown like any text: only secret ones are withheld from the picture.
      {.name = "a sensitive node",
       .change = [](auto& o) { o.snapshot.frames[0].nodes[2].sensitivity = obs::Sensitivity::Sensitive; },
       .refusal = {}},
      {.name = "a window of 5,001 ms", .change = {}, .latest = 6'001, .refusal = ScreenshotRequestRefusal::OutOfWindow},
      {.name = "a latest before the earliest",
       .change = {},
       .earliest = 6'000,
       .latest = 5'999,
       .refusal = ScreenshotRequestRefusal::OutOfWindow},
      // The refusal order: an out-of-window request of a secret node is refused as sensitive.
      {.name = "secret and out of window",
       .change = [](auto& o) { o.snapshot.frames[0].nodes[2].sensitivity = obs::Sensitivity::Secret; },
       .latest = 9'000,
       .refusal = ScreenshotRequestRefusal::Sensitive},
      {.name = "a window of 5,000 ms", .change = {}, .refusal = {}},
      {.name = "an empty window", .change = {}, .earliest = 6'000, .latest = 6'000, .refusal = {}},
  };
  for (const Case& c : cases) {
    obs::SemanticObservation observation = placed_page();
    // An empty std::function throws when called, so rows without a change are skipped here.
    if (c.change) c.change(observation);
    // The acknowledgement is taken after the change. Taken before it, the altered observation
    // would no longer match and rows expecting Incomplete, Unsupported or Sensitive would come
    // back Stale. The stale row gets the digest of a page with one more node instead.
    const obs::ObservationAck stored =
        c.stale ? obs::observation_ack_digest(placed_page({{.parent = 0}})) : obs::observation_ack_digest(observation);
    const auto admitted =
        admit_screenshot_request(44, observation, stored, c.earliest, c.latest, kSettings, c.pending_mark);
    if (c.refusal) {
      EXPECT_EQ(admitted, std::unexpected(*c.refusal)) << c.name;
      continue;
    }
    ASSERT_TRUE(admitted) << c.name;
    EXPECT_FALSE(admitted->sent) << c.name;
    EXPECT_EQ(admitted->acknowledgement, stored) << c.name;
    // Recomputing over a request that already carries its digest must give the same value, so
    // request_digest itself cannot be part of what is digested.
    EXPECT_EQ(admitted->request_digest, screenshot_request_digest(*admitted)) << c.name;
  }
  // With no stored acknowledgement at all the answer is also Stale, though the page and the window
  // would pass. The pending mark argument is left to its default.
  EXPECT_EQ(admit_screenshot_request(44, placed_page(), std::nullopt, 1'000, 6'000, kSettings),
            std::unexpected(ScreenshotRequestRefusal::Stale));
}

TEST(ScreenshotRequests, AChildDocumentNotCapturedWithThePageIsUnsupported) {
  obs::SemanticObservation observation = placed_page({{.role = SemanticRole::FrameBoundary, .parent = 0}});
  // This checks the fixture first: the boundary row must have produced a frame link, or the
  // refusal below would say nothing about child documents. The acknowledgement is fresh and the
  // window is 10 ms, so neither of them can be the cause.
  ASSERT_EQ(observation.snapshot.frame_links.size(), 1u);
  EXPECT_EQ(admit_screenshot_request(1, observation, obs::observation_ack_digest(observation), 0, 10, kSettings),
            std::unexpected(ScreenshotRequestRefusal::Unsupported));
}

// Every field the request asks is under its digest, the sent flag included; and a newer observation is not the
// one it was made for.
TEST(ScreenshotRequests, TheDigestCoversTheRequestAndTheObservationBindsIt) {
  const obs::SemanticObservation observation = placed_page();
  const auto admitted =
      admit_screenshot_request(44, observation, obs::observation_ack_digest(observation), 1'000, 6'000, kSettings);
  ASSERT_TRUE(admitted);
  // Each entry alters one field by the smallest step. The last one flips a single bit in byte 31
  // of the acknowledgement's digest, so a request digest that took in just the leading bytes would
  // be caught.
  const std::vector<std::function<void(ScreenshotRequest&)>> changes = {
      [](ScreenshotRequest& r) { ++r.sequence; },
      [](ScreenshotRequest& r) { ++r.earliest; },
      [](ScreenshotRequest& r) { ++r.latest; },
      [](ScreenshotRequest& r) { ++r.settings.max_width; },
      [](ScreenshotRequest& r) { ++r.settings.max_height; },
      [](ScreenshotRequest& r) { ++r.settings.first; },
      [](ScreenshotRequest& r) { ++r.settings.second; },
      [](ScreenshotRequest& r) { ++r.acknowledgement.generation; },
      [](ScreenshotRequest& r) { r.acknowledgement.digest[31] ^= 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The copy still carries the old request_digest, so the comparison has to be made against a
    // freshly computed one.
    ScreenshotRequest changed = *admitted;
    changes[i](changed);
    EXPECT_NE(screenshot_request_digest(changed), admitted->request_digest) << "change " << i;
  }

  ScreenshotRequest sent = *admitted;
  // Marking does two things that must stay together: it sets the flag and renews request_digest. A
  // flag set without the renewal would leave a digest that no longer fits the request.
  mark_screenshot_sent(sent);
  EXPECT_TRUE(sent.sent);
  EXPECT_NE(sent.request_digest, admitted->request_digest);
  EXPECT_EQ(sent.request_digest, screenshot_request_digest(sent));

  // Being sent does not loosen the tie to the observation. The two copies below break it
  // separately: one changes a node's name under the same generation, the other raises the
  // generation over the same content.
  EXPECT_TRUE(screenshot_matches_observation(sent, observation));
  obs::SemanticObservation newer = observation;
  newer.snapshot.frames[0].nodes[1].name = "Basket (2)";
  EXPECT_FALSE(screenshot_matches_observation(sent, newer));
  obs::SemanticObservation regenerated = observation;
  ++regenerated.header.generation;
  EXPECT_FALSE(screenshot_matches_observation(sent, regenerated));
}

// A look is held only while the current look is what its request accepts; two holds of one observation and one
// stamp are the same look, and a hold is the same read as the current read of its observation.
TEST(LookBindings, OpenOnlyOnACurrentLookAndRecogniseARepeat) {
  namespace ap = agent_protocol;
  const obs::ObservationAck ack = obs::observation_ack_digest(placed_page());
  const ap::LookStamp stamp = ap::make_look_stamp(400, "CLOC look").value();
  // With a stamp of 400, a request whose accepted value is 400 is bound and one of 399 is refused
  // with kLookOlder. The text is compared as well, so a matching value alone does not open a
  // binding.
  const struct {
    const char* name;
    ap::LookBinding accepts;
    std::string_view current_text;
    std::optional<std::uint8_t> refusal;
  } rows[] = {
      {"current", {.value = 400, .kind = 0}, "CLOC look", std::nullopt},
      {"a look of another text", {.value = 400, .kind = 0}, "CLOC other", ap::kLookTextDiffers},
      {"a class the request refuses", {.value = 400, .kind = 1}, "CLOC look", ap::kLookKindRefused},
      {"a look past what the request accepts", {.value = 399, .kind = 0}, "CLOC look", ap::kLookOlder},
  };
  for (const auto& row : rows) {
    const auto bound = open_look_binding({.observation = ack, .accepts = row.accepts}, stamp, row.current_text);
    if (row.refusal) {
      EXPECT_EQ(bound, std::unexpected(*row.refusal)) << row.name;
      continue;
    }
    ASSERT_TRUE(bound) << row.name;
    EXPECT_EQ(bound->observation, ack) << row.name;
  }

  const BoundLook held = open_look_binding({.observation = ack, .accepts = {.value = 400}}, stamp, "CLOC look").value();
  EXPECT_TRUE(same_binding(held, held));
  // Compared with another hold, both the observation and the stamp count; compared with an
  // acknowledgement, there is no stamp to compare and the observation decides.
  EXPECT_TRUE(same_binding(held, ack));
  BoundLook later = held;
  later.stamp.count = 401;
  EXPECT_FALSE(same_binding(held, later));
  obs::ObservationAck newer = ack;
  newer.generation += 1;
  EXPECT_FALSE(same_binding(held, newer));
  // Starting again from held puts the stamp's count back to 400, so the observation is the one
  // difference left for the last check.
  later = held;
  later.observation = newer;
  EXPECT_FALSE(same_binding(held, later));
}

}  // namespace screenshot_requests_test
}  // namespace nomvel::agentic::agent_policy
