#pragma once
// The site-work steward's review of every act the page agent proposes: what the act would really do on this page,
// whether the effect the model declared fits it, whether the person's consent is needed and held, and whether the
// act was done, refused or left with an unknown outcome before. An act that needs consent and has none is refused,
// with the question put to the person written into the shared page-task state; the same act proposed again after
// the person approved passes with that consent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/seams/prepared_act.hpp"

namespace nomvel::work_composition::open_objective {

// The preview digest's domain tag: 23 ASCII characters, then one zero byte.
inline constexpr std::string_view kPreviewDigestTag{"nomvel-site-preview-v01\0", 24};

// Labels in the texts of a question are cut to this many bytes; a label of 1 to 40 bytes is the question's verb.
inline constexpr std::size_t kReviewLabelBytes = 80;
inline constexpr std::size_t kVerbLabelBytes = 40;

// SHA-256 of the tag, then each big-endian length-framed: the question, the act description, a presence byte ("1"
// or "0") and the content, the number of details in decimal, and each detail's label and value.
Sha256Digest preview_digest(std::string_view question, std::string_view act_description,
                            const std::optional<std::string>& content, std::span<const ConsentDetail> details);

// The consent request the review would put to the person for an act of `effect_class` (0 to 5) on `target_index`
// of the frame; `site` names the site, `typed_known_address` and `person_addresses` supply recipients the page
// does not show. The act digest, identities and preview digest are filled too.
ConsentRequest compose_consent_request(const agentic::observation::PageActionPayload& act, std::uint8_t effect_class,
                                       std::size_t target_index, const agentic::observation::SemanticFrame& frame,
                                       std::string_view site, bool typed_known_address,
                                       std::span<const std::string> person_addresses);

// The labels of the frame's list items and rows, collapsed and cut to 4,096 bytes, the empty ones left out: what an
// act is checked against afterwards to see what it added.
// The effect an act of `effect_class` must declare, and an effect's name as the act's "effect" argument spells it.
agentic::observation::ActionEffect required_effect(std::uint8_t effect_class);
std::string_view action_effect_wire_name(agentic::observation::ActionEffect effect);

std::vector<std::string> page_item_texts(const agentic::observation::SemanticFrame& frame);

// The review: the act prepared to run, or the controller's refusal. `may_ask` clear never writes a request.
std::expected<seams::PreparedSiteAct, agent_controller::ControllerFaultKind> review_proposed_act(
    const SharedPageTaskState& state, bool may_ask, const seams::ProposedSiteAct& act,
    const agentic::observation::SemanticSnapshot& observation);

}  // namespace nomvel::work_composition::open_objective
