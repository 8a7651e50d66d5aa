/*
 * Decides whether the powers written into a run are well formed and whether a delegated part stays
 * inside what its parent was given. begin_agent_spec builds a one-node specification and sends it
 * through check_spec_against_plan, which first has check_execution_spec test the nodes one by one
 * and then tests them against each other and the plan. check_capability picks the check for the
 * kind it is given, while capability_fits_parent compares a child with its parent. The functions
 * keep no state between calls.
 */
#include "nomvel/core/work/capabilities.hpp"

#include <algorithm>

#include "../control_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::core::work::runtime {

namespace {

using namespace capability;

constexpr bool hops_in_range(std::uint8_t hops) { return hops >= 1 && hops <= kMaxHops; }

// Not blank after trimming, within `limit` bytes, and no control character at all (tab and line feed included).
WorkCheck check_single_line_value(std::string_view text, std::size_t limit) {
  NOMVEL_WORK_CHECK(check_text_limit(text, limit));
  return detail::has_control_or_malformed(text) ? kInvalid : kAccepted;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    // A malformed sequence counts as white space too, so a caller that refuses white space refuses
    // broken text with it.
    if (!c || utf8::is_white_space(*c)) return true;
  }
  return false;
}

// Accepts "/" and "/docs/" but not "/docs". The closing slash lets path_within_prefix compare
// plain text and still stop at a segment boundary.
WorkCheck check_path_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > kPathPrefixBytes || prefix.front() != '/' || prefix.back() != '/') {
    return kInvalid;
  }
  // With the percent sign refused, no segment can hold a slash or a dot in encoded form, and the
  // segments below can be compared as written.
  if (prefix.find_first_of("?#\\%") != std::string_view::npos) return kInvalid;
  // For "/a/../" the segments are an empty one, "a" and "..", and the last is refused.
  for (std::size_t start = 0; start < prefix.size();) {
    std::size_t end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    const std::string_view segment = prefix.substr(start, end - start);
    if (segment == "." || segment == "..") return kInvalid;
    start = end + 1;
  }
  return detail::has_control_or_malformed(prefix) ? kInvalid : kAccepted;
}

// A child route must lie inside a single parent route with the same origin. An empty child list
// would pass, but check_browse_scope refuses a scope without routes.
bool routes_contain(const std::vector<WorkBrowseRoute>& parent, const std::vector<WorkBrowseRoute>& child) {
  return std::all_of(child.begin(), child.end(), [&](const WorkBrowseRoute& c) {
    return std::any_of(parent.begin(), parent.end(), [&](const WorkBrowseRoute& p) {
      return p.origin == c.origin && path_within_prefix(c.path_prefix, p.path_prefix);
    });
  });
}

// A browse scope fits inside another when it takes no more hops and every route of it lies inside a parent route.
bool browse_fits(const WorkBrowseScope& child, const WorkBrowseScope& parent) {
  return parent.max_hops >= child.max_hops && routes_contain(parent.routes, child.routes);
}

bool limits_within(const WorkExecutionLimits& node, const WorkExecutionLimits& parent) {
  return node.model_tokens <= parent.model_tokens && node.cost_micro_usd <= parent.cost_micro_usd &&
         node.operations <= parent.operations && node.timeout_seconds <= parent.timeout_seconds &&
         node.max_workers <= parent.max_workers;
}

template <class T>
const WorkNodeExecutionSpec* find_node(const std::vector<WorkNodeExecutionSpec>& nodes, const T& id) {
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.node == id; });
  return it == nodes.end() ? nullptr : &*it;
}

}  // namespace

// An agent grant is not in this list, so check_spec_against_plan refuses a node that names an
// agent as its parent.
bool is_coordinating(const WorkCapability& capability) {
  return std::holds_alternative<CoordinatePublicResearch>(capability) ||
         std::holds_alternative<CoordinatePublicDiscovery>(capability) ||
         std::holds_alternative<Coordinate>(capability);
}

// Text passes only if it is exactly what the parsed URL gives back as its origin, so other code
// here can compare origins as plain strings.
WorkCheck check_canonical_origin_text(std::string_view text) {
  const auto url = parse_work_url(text);
  if (!url) return url.error();
  return url->origin() == text ? kAccepted : kInvalid;
}

WorkCheck check_optional_origin_text(const std::optional<std::string>& text) {
  return text ? check_canonical_origin_text(*text) : kAccepted;
}

bool is_account_identity_text(std::string_view text) {
  return !text.empty() && text.size() <= kAccountIdentityBytes &&
         std::all_of(text.begin(), text.end(), utf8::is_ascii_alnum);
}

// Matches whole segments: "/docs" covers "/docs/a" but not "/docsx", and "/docs/" does not cover
// "/docs" itself.
bool path_within_prefix(std::string_view path, std::string_view prefix) {
  if (path == prefix) return true;
  if (path.size() < prefix.size() || !path.starts_with(prefix)) return false;
  // The index is in range: the path starts with the prefix and is not equal to it, so it has at
  // least one more character.
  return (!prefix.empty() && prefix.back() == '/') || path[prefix.size()] == '/';
}

WorkCheck check_browse_scope(const WorkBrowseScope& scope) {
  const auto start = parse_work_url(scope.start_url);
  if (!start) return start.error();
  if (scope.routes.empty() || scope.routes.size() > kBrowseRoutesMax || !hops_in_range(scope.max_hops)) return kInvalid;
  for (std::size_t i = 0; i < scope.routes.size(); ++i) {
    const auto& route = scope.routes[i];
    NOMVEL_WORK_CHECK(check_canonical_origin_text(route.origin));
    NOMVEL_WORK_CHECK(check_path_prefix(route.path_prefix));
    if (std::find(scope.routes.begin(), scope.routes.begin() + static_cast<std::ptrdiff_t>(i), route) !=
        scope.routes.begin() + static_cast<std::ptrdiff_t>(i)) {
      return kInvalid;
    }
  }
  // The start page must itself lie inside a route, or the first load would already leave the
  // approved area.
  const std::string origin = start->origin();
  const bool inside = std::any_of(scope.routes.begin(), scope.routes.end(), [&](const WorkBrowseRoute& route) {
    return route.origin == origin && path_within_prefix(start->path(), route.path_prefix);
  });
  return inside ? kAccepted : kInvalid;
}

WorkCheck check_account_scope(const WorkAccountScope& scope) {
  const auto url = parse_work_url(scope.url);
  if (!url) return url.error();
  // The scope carries both the page and its origin. This test keeps them from disagreeing, and
  // with it the origin needs no separate test of its form.
  if (url->origin() != scope.origin) return kInvalid;
  return is_account_identity_text(scope.account) ? kAccepted : kInvalid;
}

WorkCheck check_field_update(const WorkFieldUpdateV1& update) {
  if (!check_single_line_value(update.from, kFieldValueBytes) ||
      !check_single_line_value(update.to, kFieldValueBytes)) {
    return kInvalid;
  }
  if (update.field && !check_single_line_value(*update.field, kFieldNameBytes)) return kInvalid;
  // With equal values the update would change nothing, and seeing the new value on the page would
  // prove nothing.
  return update.from != update.to ? kAccepted : kInvalid;
}

WorkCheck check_account_grant(const WorkAccountGrantV1& grant) {
  NOMVEL_WORK_CHECK(check_canonical_origin_text(grant.origin));
  if (!is_account_identity_text(grant.account)) return kInvalid;
  return grant.pages >= 1 && grant.pages <= kAccountGrantPagesMax ? kAccepted : kInvalid;
}

WorkCheck check_agent_grant(const WorkAgentGrantV1& grant) {
  using search::WorkSearchProvider;
  if (grant.no_usage_charge) {
    // A free run may not reach anything that could charge: only the browser's own results page, and a lead on an
    // endpoint the person runs.
    if (grant.provider != WorkSearchProvider::Browser || grant.search_fallback || !grant.lead ||
        grant.lead->provider != model::WorkModelProvider::Compatible) {
      return kInvalid;
    }
  }

  // The cap comes before the pairwise comparison and bounds it. An origin may appear once, so it
  // has one account and one page allowance in the grant.
  if (grant.accounts.size() > kAgentAccountsMax) return kInvalid;
  for (std::size_t i = 0; i < grant.accounts.size(); ++i) {
    NOMVEL_WORK_CHECK(check_account_grant(grant.accounts[i]));
    for (std::size_t j = 0; j < i; ++j) {
      if (grant.accounts[j].origin == grant.accounts[i].origin) return kInvalid;
    }
  }

  if (grant.folders.size() > kAgentFoldersMax) return kInvalid;
  for (const auto& folder : grant.folders) NOMVEL_WORK_CHECK(is_valid_work_path_text(folder));

  if (grant.skill) {
    const std::string_view skill = *grant.skill;
    const bool ok = !skill.empty() && skill.size() <= kSkillNameBytes &&
                    std::all_of(skill.begin(), skill.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    if (!ok) return kInvalid;
  }

  if (grant.lead) {
    if (!check_text_limit(grant.lead->model, kLeadModelBytes) || has_white_space(grant.lead->model)) return kInvalid;
  }

  if (grant.search_fallback) {
    // A fallback goes in one direction, from the browser to another provider, and its model must
    // belong to that provider. A free run that names one has already been refused above.
    const auto& fallback = *grant.search_fallback;
    if (fallback.provider == WorkSearchProvider::Browser ||
        !search::is_search_provider_id(fallback.provider, fallback.model) ||
        grant.provider != WorkSearchProvider::Browser) {
      return kInvalid;
    }
  }
  if (!search::is_search_provider_id(grant.provider, grant.model)) return kInvalid;

  const std::uint8_t turns_max = grant.lead ? kLeadTurnsMax : kAgentTurnsMax;
  const std::uint8_t steps_max = grant.lead ? kLeadStepsMax : kAgentStepsMax;
  if (grant.max_turns < 1 || grant.max_turns > turns_max) return kInvalid;
  if (grant.max_steps < 1 || grant.max_steps > steps_max) return kInvalid;
  if (grant.browse_hops < 1 || grant.browse_hops > kBrowseHopsMax) return kInvalid;
  return kAccepted;
}

WorkCheck check_capability(const WorkCapability& capability) {
  // There is no catch-all overload, so a new capability kind will not compile here until it has a
  // check of its own.
  struct Visitor {
    WorkCheck operator()(const PublicSearch& c) const {
      return search::check_search_request_text(c.scope) ? kAccepted : kInvalid;
    }
    WorkCheck operator()(const CoordinatePublicResearch& c) const {
      const bool ok =
          search::is_search_provider_id(search::WorkSearchProvider::OpenAi, c.model) && hops_in_range(c.max_hops);
      return ok ? kAccepted : kInvalid;
    }
    WorkCheck operator()(const PublicDiscovery& c) const { return check_public_discovery_scope(c.scope); }
    WorkCheck operator()(const CoordinatePublicDiscovery& c) const {
      return hops_in_range(c.max_hops) ? kAccepted : kInvalid;
    }
    WorkCheck operator()(const PublicBrowse& c) const { return check_browse_scope(c.scope); }
    WorkCheck operator()(const Coordinate& c) const { return check_browse_scope(c.scope); }
    WorkCheck operator()(const Synthesize&) const { return kAccepted; }
    WorkCheck operator()(const AccountRead& c) const { return check_account_scope(c.scope); }
    WorkCheck operator()(const AccountUpdate& c) const {
      NOMVEL_WORK_CHECK(check_account_scope(c.scope));
      return check_field_update(c.update);
    }
    WorkCheck operator()(const Agent& c) const { return check_agent_grant(c.grant); }
  };
  return std::visit(Visitor{}, capability);
}

// Looks at the child's kind first, then at the parent kinds that may hold it; a pair not named
// here is refused. Inside check_spec_against_plan the parent must also be coordinating, so a
// search under an equal search passes here and is still refused there.
bool capability_fits_parent(const WorkCapability& child, const WorkCapability& parent) {
  if (const auto* c = std::get_if<PublicSearch>(&child)) {
    if (const auto* p = std::get_if<PublicSearch>(&parent)) return p->scope == c->scope;
    if (const auto* p = std::get_if<CoordinatePublicResearch>(&parent)) {
      return p->provider == c->scope.provider && p->model == c->scope.model;
    }
    return false;
  }
  // Hops may shrink but not grow: a child with 2 fits a parent with 3, a child with 4 does not.
  // Under a coordinator the query is free; under another discovery it must be the same.
  if (const auto* c = std::get_if<PublicDiscovery>(&child)) {
    const std::uint8_t hops = c->scope.max_hops;
    if (const auto* p = std::get_if<CoordinatePublicResearch>(&parent)) return p->max_hops >= hops;
    if (const auto* p = std::get_if<CoordinatePublicDiscovery>(&parent)) return p->max_hops >= hops;
    if (const auto* p = std::get_if<PublicDiscovery>(&parent)) {
      return p->scope.search_query == c->scope.search_query && p->scope.max_hops >= hops;
    }
    return false;
  }
  if (const auto* c = std::get_if<PublicBrowse>(&child)) {
    if (const auto* p = std::get_if<PublicBrowse>(&parent)) return browse_fits(c->scope, p->scope);
    if (const auto* p = std::get_if<Coordinate>(&parent)) return browse_fits(c->scope, p->scope);
    return false;
  }
  if (const auto* c = std::get_if<Coordinate>(&child)) {
    if (const auto* p = std::get_if<Coordinate>(&parent)) return browse_fits(c->scope, p->scope);
    return false;
  }
  if (std::holds_alternative<Synthesize>(child)) {
    return is_coordinating(parent) || std::holds_alternative<Synthesize>(parent);
  }
  // Coordinators, account capabilities and agent grants are approved on their own and never delegated.
  return false;
}

// Covers the whole origin, whatever the path. A URL that does not parse is not covered.
bool grant_covers_url(const WorkAccountGrantV1& grant, std::string_view url) {
  const auto parsed = parse_work_url(url);
  return parsed && parsed->origin() == grant.origin;
}

// Provider and model must match as a pair, so the main provider combined with the fallback's model
// is refused when the two models differ.
bool grant_allows_search(const WorkAgentGrantV1& grant, search::WorkSearchProvider provider, std::string_view model) {
  if (provider == grant.provider && model == grant.model) return true;
  return grant.search_fallback && provider == grant.search_fallback->provider && model == grant.search_fallback->model;
}

// Tests each node alone. Ids, parents and totals need the plan or the other nodes and are left to
// check_spec_against_plan.
WorkCheck check_execution_spec(const WorkExecutionSpec& spec) {
  NOMVEL_WORK_CHECK(check_execution_limits(spec.limits));
  if (spec.nodes.empty() || spec.nodes.size() > kSpecNodesMax) return kInvalid;
  for (const auto& node : spec.nodes) {
    NOMVEL_WORK_CHECK(check_execution_limits(node.limits));
    NOMVEL_WORK_CHECK(check_capability(node.capability));
  }
  return kAccepted;
}

WorkCheck check_spec_against_plan(const WorkExecutionSpec& spec, const WorkPlanRevision& plan) {
  const auto& plan_nodes = plan.draft.nodes;
  const auto& nodes = spec.nodes;
  NOMVEL_WORK_CHECK(plan_draft_is_valid(plan.draft));
  NOMVEL_WORK_CHECK(check_execution_spec(spec));
  NOMVEL_WORK_CHECK(check_execution_limits(spec.limits));
  // Equal counts, together with the tests below for unique ids that each occur in the plan, give
  // every plan node exactly one entry.
  if (spec.plan_revision != plan.revision || nodes.size() != plan_nodes.size()) return kInvalid;

  // 64 nodes at their largest limits stay far inside 64 bits.
  std::uint64_t tokens = 0, cost = 0, operations = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    NOMVEL_WORK_CHECK(check_execution_limits(node.limits));
    NOMVEL_WORK_CHECK(check_capability(node.capability));
    for (std::size_t j = 0; j < i; ++j) {
      if (nodes[j].node == node.node) return kInvalid;
    }
    if (std::none_of(plan_nodes.begin(), plan_nodes.end(), [&](const auto& p) { return p.id == node.node; })) {
      return kInvalid;
    }
    if (node.limits.timeout_seconds > spec.limits.timeout_seconds ||
        node.limits.max_workers > spec.limits.max_workers) {
      return kInvalid;
    }
    tokens += node.limits.model_tokens;
    cost += node.limits.cost_micro_usd;
    operations += node.limits.operations;
    // A child's limits must fit inside the parent's, yet are not taken out of them: both count
    // toward the totals.
    if (node.parent) {
      const WorkNodeExecutionSpec* parent = find_node(nodes, *node.parent);
      if (!parent || parent->node == node.node || !is_coordinating(parent->capability) ||
          !capability_fits_parent(node.capability, parent->capability) || !limits_within(node.limits, parent->limits)) {
        return kInvalid;
      }
    }
  }
  // Two nodes with 600 and 500 tokens under a limit of 1000 are refused, although each alone would
  // fit. The separate result sets an overdrawn budget apart from the kInvalid returns around it.
  if (tokens > spec.limits.model_tokens || cost > spec.limits.cost_micro_usd || operations > spec.limits.operations) {
    return kCapacity;
  }

  // Every delegation chain ends at a root within as many steps as there are nodes.
  for (const auto& start : nodes) {
    const WorkNodeExecutionSpec* at = &start;
    std::size_t steps = 0;
    while (at->parent) {
      // Three nodes allow three steps. If two of them name each other as parent, the walk reaches
      // a fourth step and is refused instead of running for ever.
      if (++steps > nodes.size()) return kInvalid;
      // Not null, because the loop above has already refused a parent that is not in the list.
      at = find_node(nodes, *at->parent);
    }
  }

  // A node completes once its dependencies and the children it delegated to have completed; without such an order
  // the execution could never finish.
  std::vector<bool> done(plan_nodes.size(), false);
  std::size_t done_count = 0;
  // An id outside the plan is never done, so a node that depends on it cannot complete either.
  const auto is_done = [&](ids::WorkPlanNodeId id) {
    for (std::size_t k = 0; k < plan_nodes.size(); ++k) {
      if (plan_nodes[k].id == id) return static_cast<bool>(done[k]);
    }
    return false;
  };
  // Each pass marks the nodes whose needs are met and must mark at least one. If A delegates to B
  // while B depends on A, no pass can mark either and the specification is refused.
  while (done_count < plan_nodes.size()) {
    const std::size_t before = done_count;
    for (std::size_t k = 0; k < plan_nodes.size(); ++k) {
      if (done[k]) continue;
      const auto& plan_node = plan_nodes[k];
      const bool deps_done = std::all_of(plan_node.dependencies.begin(), plan_node.dependencies.end(), is_done);
      const bool children_done = std::all_of(nodes.begin(), nodes.end(), [&](const WorkNodeExecutionSpec& n) {
        return n.parent != plan_node.id || is_done(n.node);
      });
      if (deps_done && children_done) {
        done[k] = true;
        ++done_count;
      }
    }
    if (done_count == before) return kInvalid;
  }
  return kAccepted;
}

std::expected<WorkExecutionSpec, WorkRefusal> begin_agent_spec(const WorkPlanRevision& plan,
                                                               const WorkExecutionLimits& limits,
                                                               const WorkAgentGrantV1& grant) {
  for (const WorkCheck c :
       {plan_draft_is_valid(plan.draft), check_execution_limits(limits), check_agent_grant(grant)}) {
    if (!c) return std::unexpected(c.refusal());
  }
  if (plan.draft.nodes.size() != 1) return std::unexpected(WorkRefusal::Invalid);
  const WorkPlanNode& node = plan.draft.nodes.front();
  if (std::any_of(node.outputs.begin(), node.outputs.end(),
                  [](const WorkExpectedOutput& o) { return o.review == WorkOutputReview::Mechanical; })) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  // The single node gets the full limits of the specification. The sums then equal those limits
  // exactly, and equal is allowed.
  WorkExecutionSpec spec{
      .plan_revision = plan.revision,
      .limits = limits,
      .nodes = {WorkNodeExecutionSpec{
          .node = node.id, .parent = std::nullopt, .capability = Agent{grant}, .limits = limits}},
      .context = std::nullopt,
      .request = node.objective,
  };
  if (const WorkCheck c = check_spec_against_plan(spec, plan); !c) return std::unexpected(c.refusal());
  return spec;
}

}  // namespace nomvel::core::work::runtime
