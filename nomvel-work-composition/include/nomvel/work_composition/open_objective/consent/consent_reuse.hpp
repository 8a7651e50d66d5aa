#pragma once
// Whether an approval the person gave still covers the act proposed now, on a page observed anew since: the
// recipient part of two labels, the class and target of the approved act, two forms of equality between prepared
// acts, and the test that an act digest still names exactly one node. A held approval must never cover anything
// else than what the person was shown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/seams/prepared_act.hpp"

namespace nomvel::work_composition::open_objective {

// The class of a communication act; of held approvals only classes up to 2 (communication, purchase, destructive)
// bind the act to one class and target.
inline constexpr std::uint8_t kCommunicationClass = 0;
inline constexpr std::uint8_t kBoundHeldClassHigh = 2;

// The part after the first " to ", else after the first " on " (each with a space either side); none otherwise.
std::optional<std::string_view> recipient_of_label(std::string_view label);

// The act proposed now, as the review describes it.
struct PendingAct {
  std::uint8_t effect_class = 0;
  std::string_view label;  // collapsed and cut to 60 bytes
  std::optional<std::string_view> content;
  // The recipients the review finds on the page now, compared as a set with those the person was shown.
  std::span<const std::string> recipients;
  std::string_view target_name;
};

// A held communication covers a pending communication with the same recipient part of the label (both absent, or
// both present and equal), the same recipients shown (as a set: a changed To field asks again) and the same
// content, both present.
bool held_covers_message(const std::optional<ConsentRequest>& held, const PendingAct& pending);

// A held approval of class 0 to 2 whose class or target name is not the pending act's.
bool held_differs(const std::optional<ConsentRequest>& held, std::uint8_t pending_class,
                  std::string_view pending_target_name);

// Equal but for the approval part.
bool same_prepared_act(const seams::PreparedSiteAct& a, const seams::PreparedSiteAct& b);
// Both carry a consent with the same key, and they are equal but for the approval part and the look binding.
bool same_act_on_new_look(const seams::PreparedSiteAct& a, const seams::PreparedSiteAct& b);

// Exactly one node of the frame gives `digest` as the act digest of `act` applied to it: none means the target is
// gone, several that it is ambiguous.
bool digest_names_one_node(const agentic::observation::PageActionPayload& act,
                           const agentic::observation::SemanticFrame& frame, const core::work::Sha256Digest& digest);

// The site text equals the address's registrable domain; false without a site text or a registrable domain.
bool registrable_domain_matches(std::optional<std::string_view> site, const url::Url& address);

}  // namespace nomvel::work_composition::open_objective
