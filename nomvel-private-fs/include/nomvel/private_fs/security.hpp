#pragma once
// Who may own and change the objects of the private storage root, checked on open descriptors. The program trusts
// a folder or file of its own only when the process user owns it, its mode is exactly the one the program gives it
// and it carries no POSIX access list; a folder above the root only when the user or root owns it and nobody else
// can rename or remove what it holds. The checks never change an object: a doubt is a refusal (`Unsafe` unless
// said otherwise), and what is on disk is left as it was found.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/private_fs/error.hpp"

namespace nomvel::private_fs {

// Modes the program gives its own objects, always with fchmod after creating them, never through the umask.
inline constexpr std::uint32_t kPrivateFolderMode = 0700;
inline constexpr std::uint32_t kPrivateFileMode = 0600;
// The read-only forms an object with its own explicit rights may carry.
inline constexpr std::uint32_t kReadOnlyFolderMode = 0500;
inline constexpr std::uint32_t kReadOnlyFileMode = 0400;

// A POSIX access list of more entries is refused as too large rather than read.
inline constexpr std::size_t kMaxAclEntries = 256;

enum class NodeKind : std::uint8_t { file, folder };

// The POSIX ACL tags, as the kernel stores them in the "system.posix_acl_access" attribute.
enum class AclTag : std::uint16_t {
  user_obj = 0x01,
  user = 0x02,
  group_obj = 0x04,
  group = 0x08,
  mask = 0x10,
  other = 0x20,
};

struct AclEntry {
  AclTag tag = AclTag::other;
  std::uint16_t permissions = 0;  // read 4, write 2, execute 1
  std::uint32_t id = 0;           // the user or group of a named entry
  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

// What is compared to notice a change of owner or rights while the namespace is open: owner, group, the mode bits
// and the raw bytes of both access-list attributes.
struct SecuritySummary {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
  std::string access_acl;
  std::string default_acl;
  friend bool operator==(const SecuritySummary&, const SecuritySummary&) = default;
};

// The user the process acts as (its effective uid).
std::uint32_t current_user();
// Root is the one owner besides the user that a folder above the private root may have.
constexpr bool is_trusted_owner(std::uint32_t uid) { return uid == 0; }

// The entries of an access-list attribute. Version 2 and whole entries of the six known tags; more than 256
// entries is `ByteBoundExceeded`; anything else malformed is `Unsafe`.
std::expected<std::vector<AclEntry>, PrivateFsError> parse_acl(std::string_view bytes);

// The summary of an open object; `ByteBoundExceeded` for an oversized access list, `Unsafe` for an unreadable or
// malformed one.
std::expected<SecuritySummary, PrivateFsError> security_summary(int fd);

// Each check exists twice: on a descriptor, and on a summary already read from one (so that a check and the
// summary kept for later comparison come from the same observation).
//
// Own folders (mode 0700) and the files of the deepest folder (0600): owned by the user, exactly that mode, no
// access list of either kind.
std::expected<void, PrivateFsError> check_private_dacl(const SecuritySummary& summary, NodeKind kind);
std::expected<void, PrivateFsError> check_private_dacl(int fd, NodeKind kind);
// Objects with their own explicit rights (the anchor lock file): owned by the user, no access list; answers whether
// they are read-only (0400 / 0500) or read-write (0600 / 0700). Any other mode is refused.
std::expected<bool, PrivateFsError> check_explicit_acl(const SecuritySummary& summary, NodeKind kind);
std::expected<bool, PrivateFsError> check_explicit_acl(int fd, NodeKind kind);
// Folders above the private root: owned by the user or root, and, unless the sticky bit limits every other writer
// to adding entries, writable by nobody else, through the mode bits or an access-list entry. Default entries only
// pass on to new objects and are not looked at.
std::expected<void, PrivateFsError> check_ancestor_security(const SecuritySummary& summary);
std::expected<void, PrivateFsError> check_ancestor_security(int fd);

// An access entry in the shape of a discretionary access-list entry: POSIX lists only allow, so every entry read
// from one has type 0 and no flags; the mask holds the read 4, write 2, execute 1 bits unchanged.
inline constexpr std::uint8_t kAccessAllowed = 0;
inline constexpr std::uint8_t kAccessDenied = 1;

enum class AccessPrincipalKind : std::uint8_t { user, group, everyone };

struct AccessPrincipal {
  AccessPrincipalKind kind = AccessPrincipalKind::everyone;
  std::uint32_t id = 0;  // the uid or gid; unused for everyone
  friend bool operator==(const AccessPrincipal&, const AccessPrincipal&) = default;
};

struct AccessControlEntry {
  std::uint32_t access_mask = 0;
  std::uint8_t entry_type = kAccessAllowed;
  std::uint8_t entry_flags = 0;
  AccessPrincipal principal;
  friend bool operator==(const AccessControlEntry&, const AccessControlEntry&) = default;
};

struct ReportedAccessEntry {
  std::uint32_t access_mask = 0;
  std::uint8_t entry_type = kAccessAllowed;
  std::uint8_t entry_flags = 0;
  std::string sid;
  friend bool operator==(const ReportedAccessEntry&, const ReportedAccessEntry&) = default;
};

// (uid_t)-1 and (gid_t)-1 name nobody: the kernel uses them for "no change" and the undefined id of an entry.
inline constexpr std::uint32_t kUnwritableId = 0xFFFFFFFF;

// The identity in the SID string form of the Unix identities: "S-1-22-1-{uid}" for a user, "S-1-22-2-{gid}" for a
// group, "S-1-1-0" for everyone else. None for the id 4,294,967,295.
std::optional<std::string> principal_sid_text(const AccessPrincipal& principal);

// The entries of an object in list order: its access list's entries when it carries one (the owner and owning
// group entries naming the summary's owner and group; the mask entry names nobody and is left out), else the owner,
// group and other classes of its mode. An access list with no entries gives none.
std::expected<std::vector<AccessControlEntry>, PrivateFsError> access_control_entries(const SecuritySummary& summary);

// Every entry with its mask, type and flags unchanged and its identity as text; one identity that cannot be written
// fails the whole report with `Unsafe`.
std::expected<std::vector<ReportedAccessEntry>, PrivateFsError> report_access_entries(
    std::span<const AccessControlEntry> entries);

// The report of an open object: its summary read once, its entries, their texts.
std::expected<std::vector<ReportedAccessEntry>, PrivateFsError> read_access_list(int fd);

}  // namespace nomvel::private_fs
