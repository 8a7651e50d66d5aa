#pragma once
// The domain tags of the agent protocol's identity digests. Each names one digest and its version, so that two
// digests over the same bytes never collide; they are hashed, never sent. A new version of a digest gets a new tag.

#include <string_view>

namespace nomvel::agentic::agent_protocol {

// The projection of a request's input tokens and the request identity.
inline constexpr std::string_view kInputProjectionDigestTag = "nomvel.agent.input-tokens-projection.v1";
inline constexpr std::string_view kRequestIdentityDigestTag = "nomvel.agent-request-identity.v1";
// A model offer's price schedule and the identity of the model a response reports.
inline constexpr std::string_view kPricingScheduleDigestTag = "nomvel.agent-protocol.pricing-schedule.v1";
inline constexpr std::string_view kResponseIdentityDigestTag = "nomvel.agent-protocol.response-identity.v1";
// A proposed call and the page it was proposed on, for recognising a step that makes no progress.
inline constexpr std::string_view kProposalProgressDigestTag = "nomvel.proposal-progress.v1";
inline constexpr std::string_view kPageProgressDigestTag = "nomvel.page-progress.v1";

static_assert(kInputProjectionDigestTag.size() == 39 && kRequestIdentityDigestTag.size() == 32);
static_assert(kPricingScheduleDigestTag.size() == 41 && kResponseIdentityDigestTag.size() == 42);
static_assert(kProposalProgressDigestTag.size() == 27 && kPageProgressDigestTag.size() == 23);

}  // namespace nomvel::agentic::agent_protocol
