/*
 * Stores a profile's new site settings unless they are stale, then has its views inspected again
 * and its scriptlet program replaced. The reply comes at once unless the profile then has an open
 * scriptlet settlement; in that case it waits in host.acks until the settled hook fires, so
 * bind_style_policy_acks has to run first.
 */
#include "nomvel/engine/style_policy.hpp"

#include <utility>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/scriptlet_program.hpp"

namespace nomvel::engine {

namespace style_policy {

// Whether `next` may replace `stored`: a newer revision, or the same revision with the same content (a re-send).
bool may_replace(const SharedSiteSettings& stored, const core::blocker::PersonalSitePolicy& next) {
  if (!stored) return true;
  // With revision 7 stored, 8 is taken, 6 is refused, and another 7 is taken only with equal
  // content.
  if (next.revision != stored->revision) return next.revision > stored->revision;
  return core::blocker::personal_site_policies_equal(*stored, next);
}

}  // namespace style_policy

void apply_profile_style_policy_task(StylePolicyHost& host, ViewKey profile, SharedSiteSettings policy,
                                     StylePolicyReply reply) {
  const auto answer = [&reply](bool accepted) {
    if (reply) reply(accepted);
  };
  if (!policy || (host.tombstoned != nullptr && host.tombstoned->contains(profile))) return answer(false);
  auto found = host.styles.profiles.find(profile);
  if (found == host.styles.profiles.end()) {
    if (host.styles.profiles.size() >= kStylePolicyProfileLimit) return answer(false);
    found = host.styles.profiles.emplace(profile, ProfileStyleSettings{}).first;
  }
  if (!style_policy::may_replace(found->second.sites, *policy)) return answer(false);
  found->second.sites = std::move(policy);

  inspect_matching_views(host.styles, profile);
  if (host.scriptlets != nullptr) replace_scriptlet_program(*host.scriptlets, profile);

  // Looked up only after the program was replaced, because a settlement open by then decides when
  // to answer.
  if (host.scriptlets != nullptr && host.scriptlets->settlements.contains(profile)) {
    host.acks[profile].push_back(std::move(reply));
    return;
  }
  answer(true);
}

void complete_profile_style_acks(StylePolicyHost& host, ViewKey profile) {
  const auto found = host.acks.find(profile);
  if (found == host.acks.end()) return;
  // The list leaves host.acks before a reply runs: a reply that applies another policy may add to
  // the map, and must not disturb the vector being walked.
  std::vector<StylePolicyReply> waiting = std::move(found->second);
  host.acks.erase(found);
  for (StylePolicyReply& reply : waiting) {
    if (reply) reply(true);
  }
}

void bind_style_policy_acks(StylePolicyHost& host) {
  if (host.scriptlets == nullptr) return;
  // The hook keeps a reference, so host has to outlive it.
  host.scriptlets->settled = [&host](ViewKey profile) { complete_profile_style_acks(host, profile); };
}

}  // namespace nomvel::engine
