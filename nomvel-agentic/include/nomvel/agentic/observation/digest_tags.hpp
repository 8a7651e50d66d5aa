#pragma once
// The domain tags of the page model's digests. Each names one digest and its version, so that two digests over the
// same bytes never collide. They are part of stored and compared values: a tag never changes, and a new version of
// a digest gets a tag of its own. Every tag has the exact length its digest's text expects.

#include <string_view>

namespace nomvel::agentic::observation {

// The acknowledgement of an observation shown to a model, and the difference between two observations.
inline constexpr std::string_view kObservationAckDigestTag = "nomvel.semantic-observation-ack.v02";
inline constexpr std::string_view kSnapshotDiffDigestTag = "nomvel.semantic-diff.v1";

// The guard of a bounded read, with the extensions for link and image fragments and the marker of a fragment
// whose source could not be proven.
inline constexpr std::string_view kReadGuardDigestTag = "nomvel.semantic-read-guard.v1";
inline constexpr std::string_view kReadGuardLinkDigestTag = "nomvel.read-link.v1";
inline constexpr std::string_view kReadGuardImageDigestTag = "nomvel.image.v1";
inline constexpr std::string_view kReadGuardUnprovenMarker = "nomvel.unproven.1";

// Reads scoped to a subtree or a target, and reads retained across observations.
inline constexpr std::string_view kSubtreeReadDigestTag = "nomvel.semantic-subtree-read-proof.v1";
inline constexpr std::string_view kTargetReadDigestTag = "nomvel.semantic-target-read.v1";
inline constexpr std::string_view kRetainedReadDigestTag = "nomvel.retained-read.v1";

// Extraction: the sealed result, the media of its records and the schema it was made against.
inline constexpr std::string_view kExtractionResultDigestTag = "nomvel.semantic-extraction-result.v01";
inline constexpr std::string_view kRecordMediaDigestTag = "nomvel.record-media.v01";
inline constexpr std::string_view kExtractionSchemaDigestTag = "nomvel.semantic-extraction-schema.v01";
// The request text an extraction was asked with: its schema, evidence and observation digests.
inline constexpr std::string_view kExtractionRequestDigestTag = "nomvel.semantic-extraction-request.v01";

// The content of one frame.
inline constexpr std::string_view kFrameContentDigestTag = "nomvel.frame-content-digest.v01";

// Page actions: the prepared action and its guard, the proof of an approval and the guard of a bound target.
inline constexpr std::string_view kPreparedActionDigestTag = "nomvel.semantic-action-preparation.v1";
inline constexpr std::string_view kActionGuardDigestTag = "nomvel.semantic-prepared-action-guard.v1";
inline constexpr std::string_view kApprovalProofDigestTag = "nomvel.prepared-approval.v1";
inline constexpr std::string_view kTargetGuardDigestTag = "nomvel.semantic-target-guard.v1";

// The result of a locate run.
inline constexpr std::string_view kLocateResultDigestTag = "nomvel.semantic-locate-result.v1";

// Run grants and navigation scopes: the run manifest, the scope's routes and discovery, the public-web and site
// scopes and the scope of production navigation.
inline constexpr std::string_view kRunManifestDigestTag = "nomvel.agent-run-manifest.v1";
inline constexpr std::string_view kScopeRoutesDigestTag = "nomvel.navigation-scope-routes.v1";
inline constexpr std::string_view kScopeDiscoveryDigestTag = "nomvel.navigation-scope-discovery.v1";
inline constexpr std::string_view kPublicWebScopeDigestTag = "nomvel.public-web-scope.v0001";
inline constexpr std::string_view kSiteScopeDigestTag = "nomvel.site-scope.v001";
inline constexpr std::string_view kProductionNavigationDigestTag = "nomvel.navigation-production-scope.v1";

// Agents: the topology of a delegation and one execution under the supervisor.
inline constexpr std::string_view kDelegationTopologyDigestTag = "nomvel.agent-delegation-topology.v1";
inline constexpr std::string_view kSupervisorExecutionDigestTag = "nomvel.agent-supervisor-execution.v1";

}  // namespace nomvel::agentic::observation
