#pragma once
// The domain tags of the run policy's digests: versioned, fixed, each distinct, so that no digest of one kind can
// stand for another. Changing one invalidates every digest made under it.

#include <string_view>

namespace nomvel::agentic::agent_policy {

inline constexpr std::string_view kEffectPermitTag = "nomvel.agent-policy.effect-permit.v001";
static_assert(kEffectPermitTag.size() == 38);
inline constexpr std::string_view kModelCallAdmissionTag = "nomvel.agent-policy.model-call.v0001";
static_assert(kModelCallAdmissionTag.size() == 36);
// Hashed with no zero byte after it: the target text follows at once.
inline constexpr std::string_view kExactTargetTag = "nomvel.agent-policy.nav-target.v001";
static_assert(kExactTargetTag.size() == 35);
inline constexpr std::string_view kProgressAuthorityTag = "nomvel.agent-policy.nav-progress.v000001";
static_assert(kProgressAuthorityTag.size() == 40);
inline constexpr std::string_view kScreenshotRequestTag = "nomvel.agent-policy.screenshot-req.v01";
static_assert(kScreenshotRequestTag.size() == 38);
inline constexpr std::string_view kScreenshotDeliveryTag = "nomvel.agent-policy.screenshot-dlv.v001";
static_assert(kScreenshotDeliveryTag.size() == 39);

}  // namespace nomvel::agentic::agent_policy
