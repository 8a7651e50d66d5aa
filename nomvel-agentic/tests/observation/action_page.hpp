#pragma once
// One page holding a node for every rule of action preparation and approval, its single-frame observation and the
// proposals the tests build on it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "observation/observation_builder.hpp"
#include "observation/snapshot_builder.hpp"

namespace action_page {

using namespace nomvel::agentic::observation;
using namespace observation_testing;

constexpr std::uint8_t kChecked = 0;
constexpr std::uint8_t kExpanded = 2;

// One page holding a node for every rule; ref = index + 1, runtime key = 100 + index.
inline std::vector<NodeRow> action_page_rows() {
  return {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Checkbox,
       .parent = 0,
       .name = "Subscribe",
       .value = true,
       .states = kStateChecked,
       .operations = kOpClick},
      {.role = SemanticRole::Textbox,
       .parent = 0,
       .name = "Note",
       .value = std::string("line one\r\nline two"),
       .operations = kOpFill},
      {.role = SemanticRole::Password, .parent = 0, .name = "Password", .operations = kOpFill},
      {.role = SemanticRole::Combobox,
       .parent = 0,
       .name = "Colour",
       .value = std::string("Red"),
       .operations = kOpFill | kOpSelect},
      {.role = SemanticRole::Option, .parent = 4, .name = "Blue"},
      {.role = SemanticRole::Option, .parent = 4, .name = "Red", .states = kStateSelected},
      {.role = SemanticRole::Link,
       .parent = 0,
       .name = "Home",
       .operations = kOpClick | kOpPress,
       .destination = "https://shop.test/"},
      {.role = SemanticRole::Button,
       .parent = 0,
       .name = "More",
       .operations = kOpClick | kOpPress | kOpScroll,
       .native_activation = NativeActivation::Disclosure},
      {.role = SemanticRole::Dialog, .parent = 0},
      {.role = SemanticRole::Group, .parent = 9},
      {.role = SemanticRole::Dialog, .parent = 10},
      {.role = SemanticRole::Button, .parent = 11, .name = "Close", .operations = kOpClick},
      {.role = SemanticRole::Textbox, .parent = 0, .name = "Empty", .operations = kOpFill},
      {.role = SemanticRole::Textbox,
       .parent = 0,
       .name = "Spaced",
       .value = std::string("a  b"),
       .operations = kOpFill},
      {.role = SemanticRole::Textbox, .parent = 0, .name = "Blank", .value = std::string(), .operations = kOpFill},
      {.role = SemanticRole::Slider, .parent = 0, .name = "Volume", .operations = kOpClick},
  };
}

constexpr std::uint16_t kCheckbox = 2;
constexpr std::uint16_t kNote = 3;
constexpr std::uint16_t kPassword = 4;
constexpr std::uint16_t kColour = 5;
constexpr std::uint16_t kBlue = 6;
constexpr std::uint16_t kRed = 7;
constexpr std::uint16_t kHome = 8;
constexpr std::uint16_t kMore = 9;
constexpr std::uint16_t kClose = 13;
constexpr std::uint16_t kEmpty = 14;
constexpr std::uint16_t kSpaced = 15;
constexpr std::uint16_t kBlank = 16;
constexpr std::uint16_t kVolume = 17;

struct ActionPage {
  SemanticObservation observation = single_frame_observation(action_page_rows());
  std::vector<PageContextIdentity> identities{page_identity()};
};

inline ProposedPageAction proposal(
    PageActionPayload action, ActionVerification verification = ActionVerification::of(VerificationKind::PageChanged),
    WaitCondition wait = WaitCondition::of(WaitKind::Immediate), ActionEffect effect = ActionEffect::Read,
    std::uint32_t settle_millis = 1'000) {
  return ProposedPageAction{.action = std::move(action),
                            .wait = wait,
                            .settle_millis = settle_millis,
                            .verification = verification,
                            .effect = effect};
}

inline ProposedPageAction click(std::uint16_t ref) { return proposal(ClickPayload{ref}); }
inline ProposedPageAction fill(std::uint16_t ref, std::string text) {
  return proposal(FillPayload{std::move(text), ref}, ActionVerification::of(VerificationKind::TargetValueMatchesInput));
}

// The one action of a batch prepared on the page, which must be accepted.
inline PreparedPageAction prepared_on(const ActionPage& page, ProposedPageAction action) {
  std::vector<ProposedPageAction> proposals;
  proposals.push_back(std::move(action));
  auto batch = prepare_semantic_action(99, page.observation, page.identities, std::move(proposals));
  if (!batch) {
    ADD_FAILURE() << "refused " << int(batch.error().kind) << "/" << int(batch.error().detail);
    return PreparedPageAction{.target = BoundTarget{.identity = page_identity()}};
  }
  return std::move(batch->actions.front());
}

}  // namespace action_page
