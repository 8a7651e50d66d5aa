#pragma once
// Page permission grants: the answers a person chose to remember for a site's requests (location, camera,
// microphone, notifications, clipboard reading), kept per profile in a catalog with optimistic revisions. The store
// validates every catalog it loads or writes; the shell checks a change set before sending it; applying a change set
// gives a new catalog and leaves the old one as it was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::core {

inline constexpr std::size_t kMaxPagePermissionGrants = 512;
inline constexpr std::uint64_t kMaxPagePermissionCatalogBytes = 524'288;
inline constexpr std::size_t kMaxPagePermissionChanges = 4;
inline constexpr std::int64_t kMaxPagePermissionRevision = std::numeric_limits<std::int64_t>::max();

// What the store reports when a catalog it loads breaks the count or the size limit.
inline constexpr std::string_view kPagePermissionGrantLimitMessage = "page-permission catalog exceeds grant limit";
inline constexpr std::string_view kPagePermissionOriginBytesMessage =
    "page-permission catalog exceeds origin-byte limit";

enum class PagePermissionKind : std::uint8_t { Geolocation, Camera, Microphone, Notifications, ClipboardRead };
enum class PagePermissionDecision : std::uint8_t { Allow, Deny };

// The stored texts ("clipboard_read", "allow", ...); reading is exact and case-sensitive.
std::string_view page_permission_kind_text(PagePermissionKind kind);
std::string_view page_permission_decision_text(PagePermissionDecision decision);
std::optional<PagePermissionKind> parse_page_permission_kind(std::string_view text);
std::optional<PagePermissionDecision> parse_page_permission_decision(std::string_view text);

struct PagePermissionGrant {
  Ulid id;
  std::string origin;         // a canonical site origin text
  std::int64_t revision = 1;  // 1 to the largest i64; grows by one whenever the decision changes
  PagePermissionKind kind = PagePermissionKind::Geolocation;
  PagePermissionDecision decision = PagePermissionDecision::Deny;

  friend bool operator==(const PagePermissionGrant&, const PagePermissionGrant&) = default;
};

// Only `validate_page_permission_catalog` and `apply_page_permission_changes` make one, so the grants are sorted
// by id and within the limits.
struct PagePermissionCatalog {
  std::vector<PagePermissionGrant> grants;
  std::int64_t revision = 0;
  std::uint64_t size_estimate = 0;

  friend bool operator==(const PagePermissionCatalog&, const PagePermissionCatalog&) = default;
};

// Faults shared by catalogs and change sets.
struct PagePermissionTooMany {
  std::size_t count = 0;
  std::size_t limit = 0;
  friend bool operator==(const PagePermissionTooMany&, const PagePermissionTooMany&) = default;
};
struct PagePermissionDuplicateId {
  Ulid id;
  friend bool operator==(const PagePermissionDuplicateId&, const PagePermissionDuplicateId&) = default;
};
// Two grants (or two adds) for one origin and kind.
struct PagePermissionDuplicateGrant {
  PagePermissionKind kind = PagePermissionKind::Geolocation;
  std::string origin;
  friend bool operator==(const PagePermissionDuplicateGrant&, const PagePermissionDuplicateGrant&) = default;
};

struct CatalogFault {
  using TooMany = PagePermissionTooMany;
  // `estimate` is the estimate when it passed the limit, or the largest u64 when it overflowed.
  struct TooLarge {
    std::uint64_t estimate = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  using DuplicateId = PagePermissionDuplicateId;
  using DuplicateGrant = PagePermissionDuplicateGrant;
  // A grant whose origin is not a canonical site origin text: it could never match a page, and a differently
  // written copy of an origin would slip past `DuplicateGrant`.
  struct InvalidOrigin {
    Ulid id;
    SiteOriginError error;
    friend bool operator==(const InvalidOrigin&, const InvalidOrigin&) = default;
  };

  std::variant<TooMany, TooLarge, DuplicateId, DuplicateGrant, InvalidOrigin> fault;
  friend bool operator==(const CatalogFault&, const CatalogFault&) = default;
};

// Sorts the grants by id and checks: at most 512 grants; then grant by grant a new id, a new (origin, kind), a size
// estimate within 524,288 bytes, and a canonical origin. The estimate is 0 for an empty catalog, else 16 bytes plus
// 64 bytes and the origin's length per grant.
std::expected<PagePermissionCatalog, CatalogFault> validate_page_permission_catalog(
    std::vector<PagePermissionGrant> grants, std::int64_t revision);

// Null when the catalog has no grant of that id.
const PagePermissionGrant* find_page_permission_grant(const PagePermissionCatalog& catalog, Ulid id);

struct PagePermissionChange {
  enum class Op : std::uint8_t { Add, SetDecision, Remove };
  Op op = Op::Add;
  std::int64_t expected_revision = 0;  // SetDecision, Remove: the grant's revision the change was made against
  Ulid id;
  PagePermissionKind kind = PagePermissionKind::Geolocation;       // Add only
  PagePermissionDecision decision = PagePermissionDecision::Deny;  // Add and SetDecision
  std::string origin;                                              // Add only
};

struct ChangeSetFault {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  using TooMany = PagePermissionTooMany;
  using DuplicateId = PagePermissionDuplicateId;  // two changes for one grant
  using DuplicateGrant = PagePermissionDuplicateGrant;

  std::variant<Empty, TooMany, DuplicateId, DuplicateGrant> fault;
  friend bool operator==(const ChangeSetFault&, const ChangeSetFault&) = default;
};

// 1 to 4 changes, one per grant, no two adds for one (origin, kind).
std::expected<std::span<const PagePermissionChange>, ChangeSetFault> check_page_permission_changes(
    std::span<const PagePermissionChange> changes);

enum class ApplyFault : std::uint8_t {
  Conflict,          // a stale or impossible change, or a duplicate
  LimitExceeded,     // the result would break a catalog limit
  RevisionOverflow,  // a revision would pass the largest i64
};

struct AppliedPagePermissionChanges {
  PagePermissionCatalog catalog;
  std::vector<PagePermissionGrant> touched;  // one per change, in the set's order, as they are afterwards
  bool revision_advanced = false;
};

// Removals apply first, then decisions, then adds, so one set may free a place (or an origin and kind) and take it.
// Changes that keep a grant's decision leave its revision alone; the catalog revision advances by one only when a
// grant is added or removed or a decision changes. A removed grant is touched as it was before.
std::expected<AppliedPagePermissionChanges, ApplyFault> apply_page_permission_changes(
    const PagePermissionCatalog& catalog, std::span<const PagePermissionChange> changes);

}  // namespace nomvel::core
