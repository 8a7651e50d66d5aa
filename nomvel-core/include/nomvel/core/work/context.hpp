#pragma once
// What the person hands a Work as context and what of it is disclosed: the selection as the front-end displayed it,
// its admission against the bodies the run resolved (each body cut to its limit and fingerprinted), and the manifest
// of the result that travels with the plan revision or execution it informed. Bodies never enter the manifest.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::context {

enum class WorkContextItemKind : std::uint8_t {
  Note,
  Task,
  Object,
  Tab,
  Objective,
  Artifact,
  Subject,
  Finding,
  Source,
  Decision,
};

// Public items come from public provider research; everything the person wrote or browsed is private.
enum class WorkContextVisibility : std::uint8_t { Public, Private };

enum class WorkContextPurpose : std::uint8_t {
  Planning,
  // A user-directed public read: only public items may go with it.
  PublicRead,
  // The routine agent loop: the model sees the bodies.
  Agent,
};

struct WorkContextSelectionItem {
  ids::WorkElementId element;
  // The identity token the front-end saw: a resource revision, an artifact id, a tab URL or a Work revision.
  std::string revision;
  friend bool operator==(const WorkContextSelectionItem&, const WorkContextSelectionItem&) = default;
};

// The person's selection as displayed.
struct WorkContextSelectionV1 {
  ids::WorkEnvironmentId environment;
  std::vector<WorkContextSelectionItem> items;
  // Consent, for this request, to list the open tabs of the current window (title, host and path, never content).
  bool tabs = false;
  // This request may resolve a block it names on its canvas; no other block is disclosed implicitly.
  bool blocks = false;
  friend bool operator==(const WorkContextSelectionV1&, const WorkContextSelectionV1&) = default;
};

// One open tab: never its content or query.
struct WorkContextTabV1 {
  std::string title;
  std::string host;
  std::string path;
  // The profile holds a first-party cookie for the host: a closed fact, never an account or a name.
  bool signed_in = false;
  friend bool operator==(const WorkContextTabV1&, const WorkContextTabV1&) = default;
};

struct WorkContextItemV1 {
  ids::WorkElementId element;
  WorkContextItemKind kind = WorkContextItemKind::Note;
  std::string title;
  std::string revision;
  // SHA-256 of the admitted body after truncation, 64 hexadecimal digits.
  std::string digest;
  std::uint32_t bytes = 0;
  bool truncated = false;
  WorkContextVisibility visibility = WorkContextVisibility::Private;
  // Added from durable Work state (decisions), not by the person's selection.
  bool implicit = false;
  friend bool operator==(const WorkContextItemV1&, const WorkContextItemV1&) = default;
};

struct WorkContextDisclosureV1 {
  std::uint16_t version = 1;
  ids::WorkEnvironmentId environment;
  WorkRevision environment_revision;
  WorkContextPurpose purpose = WorkContextPurpose::Planning;
  std::vector<WorkContextItemV1> items;
  std::uint32_t total_bytes = 0;
  std::vector<WorkContextTabV1> tabs;
  bool blocks = false;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkContextDisclosureV1&, const WorkContextDisclosureV1&);
};

NOMVEL_JSON_TYPE(WorkContextItemKind);
NOMVEL_JSON_TYPE(WorkContextVisibility);
NOMVEL_JSON_TYPE(WorkContextPurpose);
NOMVEL_JSON_TYPE(WorkContextSelectionItem);
NOMVEL_JSON_TYPE(WorkContextSelectionV1);
NOMVEL_JSON_TYPE(WorkContextTabV1);
NOMVEL_JSON_TYPE(WorkContextItemV1);
NOMVEL_JSON_TYPE(WorkContextDisclosureV1);

// One element as the run resolved it, body included; the body is admitted but never disclosed.
struct WorkContextResolvedItem {
  ids::WorkElementId element;
  WorkContextItemKind kind = WorkContextItemKind::Note;
  std::string title;
  std::string revision;
  std::string body;
  WorkContextVisibility visibility = WorkContextVisibility::Private;
};

inline constexpr std::size_t kContextItemsMax = 16;
inline constexpr std::size_t kContextTabsMax = 60;
inline constexpr std::size_t kContextBodyBytes = 6'144;
inline constexpr std::size_t kContextTotalBytes = 20'480;
inline constexpr std::size_t kContextRevisionBytes = 128;
inline constexpr std::size_t kContextTabTitleBytes = 256;
inline constexpr std::size_t kContextTabHostBytes = 253;
inline constexpr std::size_t kContextTabPathBytes = 512;
inline constexpr std::size_t kContextItemTitleBytes = 8'192;

// At most 16 items naming distinct elements with revisions of at most 128 bytes and no control character; with no
// items, tabs or blocks must be consented to. `Invalid` otherwise.
WorkCheck selection_is_valid(const WorkContextSelectionV1& selection);

// A plain title, an ASCII host (letters, digits, "-", ".", ":", "[", "]") and a path without query or fragment;
// `Invalid` otherwise.
WorkCheck tab_is_valid(const WorkContextTabV1& tab);

// The tab of an https page, or nothing for any other address; an empty title falls back to the host.
std::optional<WorkContextTabV1> context_tab_from_url(std::string_view title, std::string_view url);

// Checks the selection against what the run resolved for it (one item per selected element, in selection order),
// adds the implicit items, and admits each body cut to 6,144 bytes. `NotFound` when an element was not resolved,
// `Conflict` when a revision changed since the front-end showed it, `Capacity` past 16 items or 20,480 bytes,
// `ReviewRequired` when a public read would carry blocks, tabs or a private item.
std::expected<WorkContextDisclosureV1, WorkRefusal> admit_work_context(
    ids::WorkEnvironmentId environment, WorkRevision environment_revision, WorkContextPurpose purpose,
    const WorkContextSelectionV1& selection, const std::vector<WorkContextResolvedItem>& resolved,
    const std::vector<WorkContextResolvedItem>& implicit, std::vector<WorkContextTabV1> tabs);

// The manifest's own bounds: version, counts, tabs, per-item texts and digests, and a total that matches its items.
WorkCheck disclosure_is_valid(const WorkContextDisclosureV1& disclosure);

// Whether the disclosure carries anything a public read may not: blocks, a listed tab or a private item.
bool discloses_private_context(const WorkContextDisclosureV1& disclosure);

}  // namespace nomvel::core::work::context
