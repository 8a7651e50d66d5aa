#include "nomvel/work_composition/open_objective/consent/consent_reuse.hpp"

#include <algorithm>
#include <vector>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

std::vector<std::string_view> distinct_sorted(std::span<const std::string> texts) {
  std::vector<std::string_view> out(texts.begin(), texts.end());
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

const seams::ActConsent* consent_of(const seams::PreparedSiteAct& act) {
  return std::get_if<seams::ActConsent>(&act.approval);
}

}  // namespace

std::optional<std::string_view> recipient_of_label(std::string_view label) {
  for (const std::string_view separator : {std::string_view(" to "), std::string_view(" on ")}) {
    if (const std::size_t at = label.find(separator); at != std::string_view::npos)
      return label.substr(at + separator.size());
  }
  return std::nullopt;
}

bool held_covers_message(const std::optional<ConsentRequest>& held, const PendingAct& pending) {
  if (!held || held->effect_class != kCommunicationClass || pending.effect_class != kCommunicationClass) return false;
  if (recipient_of_label(held->target_label) != recipient_of_label(pending.label)) return false;
  if (distinct_sorted(held->recipients) != distinct_sorted(pending.recipients)) return false;
  return held->content && pending.content && *held->content == *pending.content;
}

bool held_differs(const std::optional<ConsentRequest>& held, std::uint8_t pending_class,
                  std::string_view pending_target_name) {
  if (!held || held->effect_class > kBoundHeldClassHigh) return false;
  return held->effect_class != pending_class || held->target_name != pending_target_name;
}

bool same_prepared_act(const seams::PreparedSiteAct& a, const seams::PreparedSiteAct& b) {
  return a.body == b.body && a.target_description == b.target_description && a.look_binding == b.look_binding &&
         a.declared_effect == b.declared_effect;
}

bool same_act_on_new_look(const seams::PreparedSiteAct& a, const seams::PreparedSiteAct& b) {
  const seams::ActConsent* first = consent_of(a);
  const seams::ActConsent* second = consent_of(b);
  if (!first || !second || first->key != second->key) return false;
  return a.body == b.body && a.target_description == b.target_description && a.declared_effect == b.declared_effect;
}

bool digest_names_one_node(const agentic::observation::PageActionPayload& act,
                           const agentic::observation::SemanticFrame& frame, const core::work::Sha256Digest& digest) {
  std::size_t named = 0;
  for (const agentic::observation::SemanticNode& node : frame.nodes) {
    if (act_digest(act, node, frame) == digest && ++named > 1) return false;
  }
  return named == 1;
}

bool registrable_domain_matches(std::optional<std::string_view> site, const url::Url& address) {
  if (!site) return false;
  const std::optional<std::string> domain = core::registrable_domain_of_url(address.href());
  return domain && *domain == *site;
}

}  // namespace nomvel::work_composition::open_objective
