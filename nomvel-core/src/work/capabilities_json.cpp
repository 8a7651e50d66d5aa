// JSON forms and registry entries of the capabilities, their scopes, the agent and account grants, the model
// reference a lead grant names, and the approved execution specification.

#include <string>

#include "nomvel/base/out_of_line_variant_members.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

// The quoted keys are the names in the JSON text, so renaming one changes which text can be read.
// The description strings are arguments as well, so editing them changes the declared data and not
// just a source comment.
NOMVEL_JSON_TYPE(WorkPublicDiscoveryScope) {
  using S = WorkPublicDiscoveryScope;
  // As a static local, the declaration is built on the first call and reused afterwards; the
  // language runs that first build once even if several threads arrive together. The other types
  // here follow the same pattern.
  static const auto& decl =
      json::record<S>(modules::kWorkRuntime, "WorkPublicDiscoveryScope")
          .field("search_query", &S::search_query, json::required,
                 " Exact initial public search disclosure reviewed before execution.")
          .field("max_hops", &S::max_hops, json::required)
          .build();
  return decl;
}

namespace runtime {

// Only the two fields and their presence are declared. That the origin is canonical and the prefix
// begins and ends with a slash is tested in check_browse_scope, which has to run on a scope that
// was just read.
NOMVEL_JSON_TYPE(WorkBrowseRoute) {
  static const auto& decl = json::record<WorkBrowseRoute>(modules::kWorkRuntime, "WorkBrowseRoute")
                                .field("origin", &WorkBrowseRoute::origin, json::required)
                                .field("path_prefix", &WorkBrowseRoute::path_prefix, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkBrowseScope) {
  static const auto& decl =
      json::record<WorkBrowseScope>(modules::kWorkRuntime, "WorkBrowseScope")
          .field("start_url", &WorkBrowseScope::start_url, json::required)
          .field("routes", &WorkBrowseScope::routes, json::required,
                 " Exact HTTPS origins and path prefixes, interpreted by the browser\n discovery compiler. Redirects "
                 "do not implicitly extend this set.")
          .field("max_hops", &WorkBrowseScope::max_hops, json::required)
          .build();
  return decl;
}

// The origin is stored although it also follows from the URL. check_account_scope refuses a pair
// that disagrees, so code after that check can use either.
NOMVEL_JSON_TYPE(WorkAccountScope) {
  static const auto& decl =
      json::record<WorkAccountScope>(modules::kWorkRuntime, "WorkAccountScope",
                                     " A page the user chose from an attached tab. Execution opens it in a\n Work-owned "
                                     "page sharing the profile's cookies; the tab itself is untouched.")
          .field("tab", &WorkAccountScope::tab, json::required)
          .field("url", &WorkAccountScope::url, json::required)
          .field("origin", &WorkAccountScope::origin, json::required)
          .field("account", &WorkAccountScope::account, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkFieldUpdateV1) {
  static const auto& decl =
      json::record<WorkFieldUpdateV1>(modules::kWorkRuntime, "WorkFieldUpdateV1")
          .field("field", &WorkFieldUpdateV1::field, json::omit_when_none,
                 " Accessible field name when the page has several candidates.")
          .field("from", &WorkFieldUpdateV1::from, json::required)
          .field("to", &WorkFieldUpdateV1::to, json::required)
          .build();
  return decl;
}

// The range of pages is not part of the declaration; check_account_grant holds it between 1 and
// the maximum. A grant without a tab is complete, and check_account_grant does not look at the
// tab.
NOMVEL_JSON_TYPE(WorkAccountGrantV1) {
  using G = WorkAccountGrantV1;
  static const auto& decl =
      json::record<G>(modules::kWorkRuntime, "WorkAccountGrantV1",
                      " One origin read with the profile's signed-in session for one request.\n The person's approval "
                      "attests the account; Nomvel never infers it.")
          .field("origin", &G::origin, json::required, " Exact HTTPS origin.")
          .field("account", &G::account, json::required)
          .field("tab", &G::tab, json::omit_when_none,
                 " The attached tab the person approved it from, when there was one.")
          .field("pages", &G::pages, json::required, " Signed-in pages the request may open on this origin.")
          .build();
  return decl;
}

// Compares member by member, so two grants with the same folders in a different order are unequal.
// A member added to the struct joins the comparison without a change here.
bool operator==(const WorkAgentGrantV1&, const WorkAgentGrantV1&) = default;

// A grant with no optional part set is written with five keys: provider, model, max_turns,
// max_steps and browse_hops. The other members are left out at their empty value, so a missing key
// stands for false, empty or none.
NOMVEL_JSON_TYPE(WorkAgentGrantV1) {
  using G = WorkAgentGrantV1;
  // The key private maps to the member private_ because the bare word is reserved in C++. accounts
  // stays declared although new runs may not carry it: without the entry, the grants in stored
  // runs would not reach the struct, and admit_agent_grant could not find them in new ones.
  static const auto& decl =
      json::record<G>(modules::kWorkRuntime, "WorkAgentGrantV1")
          .field("no_usage_charge", &G::no_usage_charge, json::omit_when_false,
                 " Trusted resolved pricing fact: all models are free and browser search\n has no paid fallback. This "
                 "grants no capability or disclosure authority.")
          .field("provider", &G::provider, json::required)
          .field("model", &G::model, json::required)
          .field("max_turns", &G::max_turns, json::required)
          .field("max_steps", &G::max_steps, json::required)
          .field("browse_hops", &G::browse_hops, json::required)
          .field("folders", &G::folders, json::omit_when_empty,
                 " Folders the person granted for this run, as absolute paths. Every file\n step must resolve inside "
                 "one of them; the application enforces it.")
          .field("accounts", &G::accounts, json::omit_when_empty,
                 " Retired origin grants: accepted in stored runs, refused for new ones.")
          .field("private", &G::private_, json::omit_when_false,
                 " A private run: every page opens in the run's own empty storage and\n never in the person's "
                 "sessions.")
          .field("lead", &G::lead, json::omit_when_none,
                 " The lead agent's model: this run is a lead run with tools, parts and\n the current object kinds. "
                 "Absent for the earlier runtime.")
          .field("skill", &G::skill, json::omit_when_none,
                 " The workflow the person started the run from: the lead begins with\n this skill loaded. A name it "
                 "does not know is ignored.")
          .field("draft", &G::draft, json::omit_when_none, " The canvas draft the person pressed Send on: this run sends it.")
          .field("search_fallback", &G::search_fallback, json::omit_when_none,
                 " What a browser search falls back to when a results page cannot be\n used; only a browser search "
                 "grant names one.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkAccountUseV1) {
  static const auto& decl =
      json::record<WorkAccountUseV1>(modules::kWorkRuntime, "WorkAccountUseV1",
                                     " One granted origin as the request uses it: \"Using your session on host\".")
          .field("host", &WorkAccountUseV1::host, json::required)
          .field("pages_used", &WorkAccountUseV1::pages_used, json::required)
          .field("pages", &WorkAccountUseV1::pages, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPageAccountV1) {
  static const auto& decl =
      json::record<WorkPageAccountV1>(modules::kWorkRuntime, "WorkPageAccountV1",
                                      " A page item read under a grant: the canvas draws the account badge.")
          .field("host", &WorkPageAccountV1::host, json::required)
          .field("badge", &WorkPageAccountV1::badge, json::required)
          .build();
  return decl;
}

namespace capability {

namespace {
// Declares the one member that five of the capabilities share. The argument is a temporary that
// lives until the end of the full expression, which here runs through build(); the returned
// reference must be used within that expression and not kept.
template <class C>
json::Fields<C>& scope_fields(json::Fields<C>&& fields) {
  return fields.field("scope", &C::scope, json::required);
}
}  // namespace

// The kind key sits in the same object as the fields of the chosen alternative. A new alternative
// needs an entry here and an overload in check_capability; until capability_fits_parent has a
// branch for it, no parent can delegate it.
NOMVEL_JSON_TYPE(WorkCapability) {
  using R = CoordinatePublicResearch;
  // Synthesize is declared as a unit because it has no fields, so its kind says everything.
  // AccountUpdate lists its own fields, since it has an update beside the scope.
  static const auto& decl =
      json::tagged_union<WorkCapability>(modules::kWorkRuntime, "WorkCapability", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<PublicSearch>("PublicSearch",
                                 " One public provider search, without browser state or attached context.",
                                 scope_fields(json::fields<PublicSearch>()))
          .variant<R>("CoordinatePublicResearch",
                      " Direct children can search with this explicit model, browse anonymously,\n or synthesize. Each "
                      "child's exact query remains separately approved.",
                      json::fields<R>()
                          .field("provider", &R::provider, json::required)
                          .field("model", &R::model, json::required)
                          .field("max_hops", &R::max_hops, json::required))
          .variant<PublicDiscovery>("PublicDiscovery",
                                    " Anonymous read-only discovery in a fresh per-resource cookie store.",
                                    scope_fields(json::fields<PublicDiscovery>()))
          .variant<CoordinatePublicDiscovery>(
              "CoordinatePublicDiscovery", " Direct-child scheduling and compact synthesis within public discovery.",
              json::fields<CoordinatePublicDiscovery>().field("max_hops", &CoordinatePublicDiscovery::max_hops,
                                                              json::required))
          .variant<PublicBrowse>("PublicBrowse", {}, scope_fields(json::fields<PublicBrowse>()))
          .variant<Coordinate>("Coordinate",
                               " A primary agent may assign pre-approved children within this envelope\n and "
                               "synthesize their results. This is not a direct browser/action port.",
                               scope_fields(json::fields<Coordinate>()))
          .unit<Synthesize>("Synthesize", " Structured handoffs from completed plan dependencies only.")
          .variant<AccountRead>("AccountRead",
                                " Read one exact page with the profile's own signed-in session. The\n approving user "
                                "attests the account; Nomvel cannot verify it.",
                                scope_fields(json::fields<AccountRead>()))
          .variant<AccountUpdate>("AccountUpdate",
                                  " One approved field transition on that page, then its restoration,\n each verified "
                                  "from a fresh observation before the next step.",
                                  json::fields<AccountUpdate>()
                                      .field("scope", &AccountUpdate::scope, json::required)
                                      .field("update", &AccountUpdate::update, json::required))
          .variant<Agent>("Agent",
                          " Routine work under one grant: the agent chooses searches, reads,\n discoveries and published "
                          "objects turn by turn. Read-only; reads are\n anonymous except inside origins the person "
                          "approved in `accounts`, and\n effects need their own approval.",
                          json::fields<Agent>().field("grant", &Agent::grant, json::required))
          .build();
  return decl;
}

}  // namespace capability

// A root node is written with parent as an explicit null, unlike the other optional members
// declared here, which are left out when empty. The parent is stored as an id, so a missing parent
// or a loop can be written down; check_spec_against_plan is what refuses them.
NOMVEL_JSON_TYPE(WorkNodeExecutionSpec) {
  using N = WorkNodeExecutionSpec;
  static const auto& decl =
      json::record<N>(modules::kWorkRuntime, "WorkNodeExecutionSpec")
          .field("node", &N::node, json::required)
          .field("parent", &N::parent, json::null_when_none,
                 " A direct delegation edge, independent from data dependencies. Its\n authority must be contained "
                 "in its parent's approved capability.")
          .field("capability", &N::capability, json::required)
          .field("limits", &N::limits, json::required)
          .build();
  return decl;
}

// The position of an entry in nodes carries no meaning: check_spec_against_plan matches entries to
// the plan and to their parents by id. A specification from begin_agent_spec has a request but no
// context, so its text has no context key.
NOMVEL_JSON_TYPE(WorkExecutionSpec) {
  using S = WorkExecutionSpec;
  static const auto& decl =
      json::record<S>(modules::kWorkRuntime, "WorkExecutionSpec")
          .field("plan_revision", &S::plan_revision, json::required)
          .field("limits", &S::limits, json::required)
          .field("nodes", &S::nodes, json::required)
          .field("context", &S::context, json::omit_when_none,
                 " Admitted canvas context disclosed to this execution's provider calls.")
          .field("request", &S::request, json::omit_when_none,
                 " The person's request this execution serves: the work's objective when\n it began. Earlier "
                 "executions of a work keep theirs, forming the thread.")
          .build();
  return decl;
}

// Concerns admission only: a stored run with accounts passes, a new run with even one is refused.
// Ranges and formats are left to check_agent_grant, which still accepts accounts.
WorkCheck admit_agent_grant(const WorkAgentGrantV1& grant, WorkRunAdmission admission) {
  return admission == WorkRunAdmission::NewRun && !grant.accounts.empty() ? kInvalid : kAccepted;
}

// Reads first and applies the admission rule second. check_agent_grant is not called on the way,
// so a caller still has to run it before relying on a range, such as max_turns being at least 1.
std::expected<WorkAgentGrantV1, json::ReadError> read_agent_grant(std::string_view text, WorkRunAdmission admission) {
  auto grant = json::read<WorkAgentGrantV1>(text, json::work_conventions);
  // The grant is tested before it is dereferenced; a failed read skips this branch and returns its
  // own error below.
  if (grant && !admit_agent_grant(*grant, admission)) {
    return std::unexpected(json::ReadError{"origin grants are retired: a new run cannot carry `accounts`", 0, 0});
  }
  return grant;
}

}  // namespace runtime

}  // namespace nomvel::core::work

// Emits the template's members for this union here. A program may contain this explicit
// instantiation only once, so it must not be repeated elsewhere. It stands outside
// nomvel::core::work because the language wants it in a namespace that encloses the template.
template class nomvel::base::OutOfLineVariant<nomvel::core::work::runtime::WorkCapability::Union>;
