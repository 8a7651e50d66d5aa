#pragma once
// What a Work may run: the closed set of capabilities a plan node is approved with, the checks of each, the rule by
// which a delegated node's authority stays inside its parent's, and the approved execution specification checked
// against the accepted plan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::runtime {

using work::WorkPublicDiscoveryScope;

// One allowed route of a browse: an exact HTTPS origin and a path prefix on it.
struct WorkBrowseRoute {
  std::string origin;
  std::string path_prefix;
  friend bool operator==(const WorkBrowseRoute&, const WorkBrowseRoute&) = default;
};

// Redirects never extend the routes.
struct WorkBrowseScope {
  std::string start_url;
  std::vector<WorkBrowseRoute> routes;
  std::uint8_t max_hops = 0;
  friend bool operator==(const WorkBrowseScope&, const WorkBrowseScope&) = default;
};

// A page the person chose from an attached tab. Execution opens it in a Work-owned page sharing the profile's
// cookies; the tab itself is untouched.
struct WorkAccountScope {
  core::ids::ItemId tab;
  std::string url;
  std::string origin;
  // Opaque, minted natively when the approval was prepared; the approval binds it to this profile and origin.
  std::string account;
  friend bool operator==(const WorkAccountScope&, const WorkAccountScope&) = default;
};

// One field transition; `from` is also the value the field is restored to.
struct WorkFieldUpdateV1 {
  // Accessible field name when the page has several candidates.
  std::optional<std::string> field;
  std::string from;
  std::string to;
  friend bool operator==(const WorkFieldUpdateV1&, const WorkFieldUpdateV1&) = default;
};

// One origin read with the profile's signed-in session for one request. The person's approval attests the account;
// it is never inferred.
struct WorkAccountGrantV1 {
  std::string origin;
  std::string account;
  std::optional<core::ids::ItemId> tab;
  std::uint8_t pages = 0;
  friend bool operator==(const WorkAccountGrantV1&, const WorkAccountGrantV1&) = default;
};

struct WorkAgentGrantV1 {
  // A resolved pricing fact (every model free, no paid search fallback); it grants no authority of any kind.
  bool no_usage_charge = false;
  search::WorkSearchProvider provider = search::WorkSearchProvider::OpenAi;
  std::string model;
  std::uint8_t max_turns = 0;
  std::uint8_t max_steps = 0;
  std::uint8_t browse_hops = 0;
  // Absolute paths; every file step must resolve inside one of them.
  std::vector<std::string> folders;
  // Retired origin grants: accepted in stored runs, refused for new ones.
  std::vector<WorkAccountGrantV1> accounts;
  // Every page opens in the run's own empty storage, never in the person's sessions.
  bool private_ = false;
  // Present for a lead run (tools, parts, the current object kinds).
  std::optional<model::WorkModelRef> lead;
  std::optional<std::string> skill;
  std::optional<ids::WorkArtifactId> draft;
  // Only a browser search grant names one.
  std::optional<search::WorkSearchFallbackV1> search_fallback;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkAgentGrantV1&, const WorkAgentGrantV1&);
};

namespace capability {
struct PublicSearch {
  search::WorkPublicSearchScope scope;
  friend bool operator==(const PublicSearch&, const PublicSearch&) = default;
};
struct CoordinatePublicResearch {
  search::WorkSearchProvider provider = search::WorkSearchProvider::OpenAi;
  std::string model;
  std::uint8_t max_hops = 0;
  friend bool operator==(const CoordinatePublicResearch&, const CoordinatePublicResearch&) = default;
};
struct PublicDiscovery {
  WorkPublicDiscoveryScope scope;
  friend bool operator==(const PublicDiscovery&, const PublicDiscovery&) = default;
};
struct CoordinatePublicDiscovery {
  std::uint8_t max_hops = 0;
  friend bool operator==(const CoordinatePublicDiscovery&, const CoordinatePublicDiscovery&) = default;
};
struct PublicBrowse {
  WorkBrowseScope scope;
  friend bool operator==(const PublicBrowse&, const PublicBrowse&) = default;
};
// Assigns pre-approved children within the scope and synthesizes their results; no browser or action port itself.
struct Coordinate {
  WorkBrowseScope scope;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};
struct Synthesize {
  friend bool operator==(const Synthesize&, const Synthesize&) = default;
};
struct AccountRead {
  WorkAccountScope scope;
  friend bool operator==(const AccountRead&, const AccountRead&) = default;
};
struct AccountUpdate {
  WorkAccountScope scope;
  WorkFieldUpdateV1 update;
  friend bool operator==(const AccountUpdate&, const AccountUpdate&) = default;
};
struct Agent {
  WorkAgentGrantV1 grant;
  friend bool operator==(const Agent&, const Agent&) = default;
};
}  // namespace capability

// The order is the order of the stored tags. Copied, moved, compared and destroyed out of line
// (capabilities_json.cpp), since every plan node holds one.
using WorkCapability = base::OutOfLineVariant<
    std::variant<capability::PublicSearch, capability::CoordinatePublicResearch, capability::PublicDiscovery,
                 capability::CoordinatePublicDiscovery, capability::PublicBrowse, capability::Coordinate,
                 capability::Synthesize, capability::AccountRead, capability::AccountUpdate, capability::Agent>>;

namespace capability {
// Beside the alternatives, where lookup through the union's type finds it.
NOMVEL_JSON_TYPE(WorkCapability);
}  // namespace capability

// CoordinatePublicResearch, CoordinatePublicDiscovery and Coordinate: the capabilities children may run under.
bool is_coordinating(const WorkCapability& capability);

struct WorkNodeExecutionSpec {
  ids::WorkPlanNodeId node;
  // A delegation edge, independent of data dependencies: the node's authority must lie inside its parent's.
  std::optional<ids::WorkPlanNodeId> parent;
  WorkCapability capability;
  WorkExecutionLimits limits;
  friend bool operator==(const WorkNodeExecutionSpec&, const WorkNodeExecutionSpec&) = default;
};

struct WorkExecutionSpec {
  WorkRevision plan_revision;
  WorkExecutionLimits limits;
  std::vector<WorkNodeExecutionSpec> nodes;
  std::optional<context::WorkContextDisclosureV1> context;
  // The Work's objective when the execution began; earlier executions keep theirs, forming the thread.
  std::optional<std::string> request;
  friend bool operator==(const WorkExecutionSpec&, const WorkExecutionSpec&) = default;
};

NOMVEL_JSON_TYPE(WorkBrowseRoute);
NOMVEL_JSON_TYPE(WorkBrowseScope);
NOMVEL_JSON_TYPE(WorkAccountScope);
NOMVEL_JSON_TYPE(WorkFieldUpdateV1);
NOMVEL_JSON_TYPE(WorkAccountGrantV1);
NOMVEL_JSON_TYPE(WorkAgentGrantV1);
NOMVEL_JSON_TYPE(WorkNodeExecutionSpec);
NOMVEL_JSON_TYPE(WorkExecutionSpec);

// Which run an agent grant is admitted for. Retired origin grants (`accounts`) keep a stored run readable but are
// refused for a new one; the caller says which it is, since nothing in the grant can tell.
enum class WorkRunAdmission : std::uint8_t { StoredRun, NewRun };

// `Invalid` when a new run's grant carries `accounts`; accepted otherwise.
WorkCheck admit_agent_grant(const WorkAgentGrantV1& grant, WorkRunAdmission admission);
// Reads a grant from its JSON form and admits it for `admission`; a refused admission fails with the message
// "origin grants are retired: a new run cannot carry `accounts`".
std::expected<WorkAgentGrantV1, json::ReadError> read_agent_grant(std::string_view text, WorkRunAdmission admission);

inline constexpr std::uint8_t kMaxHops = 32;
inline constexpr std::size_t kBrowseRoutesMax = 8;
inline constexpr std::size_t kPathPrefixBytes = 1024;
inline constexpr std::size_t kAccountIdentityBytes = 64;
inline constexpr std::uint8_t kAccountGrantPagesMax = 12;
inline constexpr std::size_t kFieldValueBytes = 512;
inline constexpr std::size_t kFieldNameBytes = 128;
inline constexpr std::size_t kAgentAccountsMax = 4;
inline constexpr std::size_t kAgentFoldersMax = 8;
inline constexpr std::size_t kSkillNameBytes = 64;
inline constexpr std::size_t kLeadModelBytes = 128;
inline constexpr std::uint8_t kAgentTurnsMax = 16;
inline constexpr std::uint8_t kAgentStepsMax = 48;
inline constexpr std::uint8_t kLeadTurnsMax = 255;
inline constexpr std::uint8_t kLeadStepsMax = 255;
inline constexpr std::uint8_t kBrowseHopsMax = 8;
inline constexpr std::size_t kSpecNodesMax = 64;

// A text that `parse_work_url` accepts and that is exactly its URL's origin: "https://", the lower-case host and a
// port only when it is not 443; no path, not even "/". The URL refusal is passed on; a parsed but different text is
// `Invalid`.
WorkCheck check_canonical_origin_text(std::string_view text);
// Accepted when absent, otherwise as `check_canonical_origin_text`.
WorkCheck check_optional_origin_text(const std::optional<std::string>& text);
// 1 to 64 ASCII letters or digits.
bool is_account_identity_text(std::string_view text);

// True when `path` equals `prefix`, or extends it either after a final "/" of the prefix or at a "/": a prefix covers
// the paths below its segments, never a segment that merely continues with more letters.
bool path_within_prefix(std::string_view path, std::string_view prefix);

WorkCheck check_browse_scope(const WorkBrowseScope& scope);
WorkCheck check_account_scope(const WorkAccountScope& scope);
WorkCheck check_field_update(const WorkFieldUpdateV1& update);
WorkCheck check_account_grant(const WorkAccountGrantV1& grant);
WorkCheck check_agent_grant(const WorkAgentGrantV1& grant);
WorkCheck check_capability(const WorkCapability& capability);

// Whether a child node may run `child` under a parent approved with `parent`.
bool capability_fits_parent(const WorkCapability& child, const WorkCapability& parent);

// The URL parses as a Work URL and its origin is exactly the grant's.
bool grant_covers_url(const WorkAccountGrantV1& grant, std::string_view url);
// The pair is the grant's own search, or its fallback.
bool grant_allows_search(const WorkAgentGrantV1& grant, search::WorkSearchProvider provider, std::string_view model);

// The execution specification's limits, 1 to 64 nodes, and each node's limits and capability.
WorkCheck check_execution_spec(const WorkExecutionSpec& spec);
// An execution specification against the plan it was approved for: one node per plan node, limits inside its own
// (node sums above its own are `Capacity`), delegation only under a coordinating parent that contains the child, no
// delegation cycle, and an order in which every node can complete after its dependencies and its children.
WorkCheck check_spec_against_plan(const WorkExecutionSpec& spec, const WorkPlanRevision& plan);
// The single-node specification of an agent run over a one-node plan.
std::expected<WorkExecutionSpec, WorkRefusal> begin_agent_spec(const WorkPlanRevision& plan,
                                                               const WorkExecutionLimits& limits,
                                                               const WorkAgentGrantV1& grant);


}  // namespace nomvel::core::work::runtime

namespace nomvel::core::work {
NOMVEL_JSON_TYPE(WorkPublicDiscoveryScope);
}

// Compiled once, in capabilities_json.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::runtime::WorkCapability::Union>;
