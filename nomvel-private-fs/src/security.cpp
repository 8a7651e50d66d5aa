/*
 * Reads owner, mode and POSIX access lists of an open object and judges them by one of three
 * rules: exactly private, private or read-only, or fit to be a folder above the storage. The
 * overloads taking a descriptor collect a summary and hand it to the overload that holds the rule.
 * The same summary can also be translated into access entries with textual SIDs for a report. An
 * absent list counts as empty, but one that is unreadable, too long or malformed is an error, so
 * it cannot pass for no list.
 */
#include "nomvel/private_fs/security.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace nomvel::private_fs {

namespace {

constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeaderBytes = 4;
// An entry is a 16-bit tag, 16-bit permissions and a 32-bit id, all little-endian.
constexpr std::size_t kAclEntryBytes = 8;
// This is also the size of the read buffer, so a list with more entries does not fit, and getxattr
// fails with ERANGE instead of cutting it short.
constexpr std::size_t kMaxAclBytes = kAclHeaderBytes + kMaxAclEntries * kAclEntryBytes;
constexpr std::uint16_t kWritePermission = 2;

std::unexpected<PrivateFsError> unsafe() { return std::unexpected(PrivateFsError::Unsafe); }

// Builds the value from the highest byte down, whatever the host's byte order or the pointer's
// alignment: 02 00 00 00 gives 2. The unsigned cast keeps bytes of 0x80 and above from being
// sign-extended.
std::uint32_t read_le32(const char* p) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}
std::uint16_t read_le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// `parse_acl` asks this before it stores a tag, so the switches over parsed entries meet only
// these six values.
bool is_known_tag(std::uint16_t tag) {
  switch (static_cast<AclTag>(tag)) {
    case AclTag::user_obj:
    case AclTag::user:
    case AclTag::group_obj:
    case AclTag::group:
    case AclTag::mask:
    case AclTag::other: return true;
  }
  return false;
}

// The bytes of an access-list attribute, empty when the object has none or its file system keeps none. The
// attribute is read through the descriptor's /proc entry because descriptors opened only as a path refuse
// fgetxattr; that entry leads to the open object itself, not to whatever a path names now.
std::expected<std::string, PrivateFsError> read_acl_attribute(int fd, const char* attribute) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string bytes(kMaxAclBytes, '\0');
  const ssize_t n = getxattr(proc.c_str(), attribute, bytes.data(), bytes.size());
  if (n >= 0) {
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }
  if (errno == ENODATA || errno == EOPNOTSUPP) return std::string();
  if (errno == ERANGE) return std::unexpected(PrivateFsError::ByteBoundExceeded);
  return unsafe();
}

bool has_kind(std::uint32_t mode, NodeKind kind) { return kind == NodeKind::folder ? S_ISDIR(mode) : S_ISREG(mode); }
// Keeps the set-user-ID, set-group-ID and sticky bits besides the nine rwx bits, so they count in
// the exact mode comparisons.
std::uint32_t permission_bits(std::uint32_t mode) { return mode & 07777; }
// A default list counts too: it grants nothing on the folder itself, but new entries created
// inside would inherit it.
bool has_acl(const SecuritySummary& summary) { return !summary.access_acl.empty() || !summary.default_acl.empty(); }

}  // namespace

// The effective user, not the real one, because new files belong to it.
std::uint32_t current_user() { return geteuid(); }

std::expected<std::vector<AclEntry>, PrivateFsError> parse_acl(std::string_view bytes) {
  // The length test comes first, as the unsigned subtraction would wrap on shorter input. With 28
  // bytes, 24 remain after the header and make 3 entries; with 30, two bytes are left over and the
  // list is refused. A header alone is valid and gives no entries.
  if (bytes.size() < kAclHeaderBytes || (bytes.size() - kAclHeaderBytes) % kAclEntryBytes != 0) return unsafe();
  if (read_le32(bytes.data()) != kAclVersion) return unsafe();
  const std::size_t count = (bytes.size() - kAclHeaderBytes) / kAclEntryBytes;
  if (count > kMaxAclEntries) return std::unexpected(PrivateFsError::ByteBoundExceeded);
  std::vector<AclEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* p = bytes.data() + kAclHeaderBytes + i * kAclEntryBytes;
    const std::uint16_t tag = read_le16(p);
    if (!is_known_tag(tag)) return unsafe();
    entries.push_back(AclEntry{static_cast<AclTag>(tag), read_le16(p + 2), read_le32(p + 4)});
  }
  return entries;
}

// Both lists are parsed here only to reject malformed ones early; the summary keeps the raw bytes,
// and later users parse them again.
std::expected<SecuritySummary, PrivateFsError> security_summary(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return unsafe();
  SecuritySummary summary{st.st_uid, st.st_gid, st.st_mode, {}, {}};
  auto access = read_acl_attribute(fd, "system.posix_acl_access");
  if (!access) return std::unexpected(access.error());
  auto defaults = read_acl_attribute(fd, "system.posix_acl_default");
  if (!defaults) return std::unexpected(defaults.error());
  summary.access_acl = std::move(*access);
  summary.default_acl = std::move(*defaults);
  for (const std::string* acl : {&summary.access_acl, &summary.default_acl}) {
    if (acl->empty()) continue;
    if (auto entries = parse_acl(*acl); !entries) return std::unexpected(entries.error());
  }
  return summary;
}

// The mode must match exactly, so fewer rights than wanted are refused as well as more. Any stored
// access list is refused without looking at what it grants.
std::expected<void, PrivateFsError> check_private_dacl(const SecuritySummary& summary, NodeKind kind) {
  if (!has_kind(summary.mode, kind) || summary.owner != current_user() || has_acl(summary)) return unsafe();
  const std::uint32_t wanted = kind == NodeKind::folder ? kPrivateFolderMode : kPrivateFileMode;
  if (permission_bits(summary.mode) != wanted) return unsafe();
  return {};
}

// Has three outcomes: false for the private mode, true for the read-only one, an error for
// anything else. A caller that tests only for success accepts both modes.
std::expected<bool, PrivateFsError> check_explicit_acl(const SecuritySummary& summary, NodeKind kind) {
  if (!has_kind(summary.mode, kind) || summary.owner != current_user() || has_acl(summary)) return unsafe();
  const bool folder = kind == NodeKind::folder;
  const std::uint32_t mode = permission_bits(summary.mode);
  if (mode == (folder ? kPrivateFolderMode : kPrivateFileMode)) return false;
  if (mode == (folder ? kReadOnlyFolderMode : kReadOnlyFileMode)) return true;
  return unsafe();
}

// Looser than the other two rules, since only writing by others matters: 0755 passes, 0775 without
// a list or sticky bit is refused, and 01777 passes if the owner does.
std::expected<void, PrivateFsError> check_ancestor_security(const SecuritySummary& summary) {
  const std::uint32_t user = current_user();
  if (summary.owner != user && !is_trusted_owner(summary.owner)) return unsafe();
  // With the sticky bit, other writers can only add entries: they can neither rename nor remove what the user or
  // root put there, and the chain below holds nothing else.
  if (summary.mode & S_ISVTX) return {};
  // With an access list, the group bits of the mode show its mask, not what the owning group may do: the
  // entries decide.
  if (summary.access_acl.empty()) return (summary.mode & (S_IWGRP | S_IWOTH)) ? unsafe() : std::expected<void, PrivateFsError>();
  auto entries = parse_acl(summary.access_acl);
  if (!entries) return std::unexpected(entries.error());
  for (const AclEntry& entry : *entries) {
    // The mask is not applied to the other entries: a group entry with write permission is refused
    // even where the mask would cancel it.
    if (!(entry.permissions & kWritePermission)) continue;
    switch (entry.tag) {
      case AclTag::user_obj:  // the owner, checked above
      case AclTag::mask: break;
      case AclTag::user:
        if (entry.id != user && !is_trusted_owner(entry.id)) return unsafe();
        break;
      case AclTag::group_obj:
      case AclTag::group:
      // Group membership is not looked up, so write permission for a group is refused even if the
      // user were its only member.
      case AclTag::other: return unsafe();
    }
  }
  return {};
}

std::expected<void, PrivateFsError> check_private_dacl(int fd, NodeKind kind) {
  auto summary = security_summary(fd);
  if (!summary) return std::unexpected(summary.error());
  return check_private_dacl(*summary, kind);
}

std::expected<bool, PrivateFsError> check_explicit_acl(int fd, NodeKind kind) {
  auto summary = security_summary(fd);
  if (!summary) return std::unexpected(summary.error());
  return check_explicit_acl(*summary, kind);
}

std::expected<void, PrivateFsError> check_ancestor_security(int fd) {
  auto summary = security_summary(fd);
  if (!summary) return std::unexpected(summary.error());
  return check_ancestor_security(*summary);
}

// User 1000 becomes "S-1-22-1-1000" and group 1000 "S-1-22-2-1000", so equal numbers stay
// distinct. `kUnwritableId` has no text form and gives nothing; for everyone the id is not looked
// at.
std::optional<std::string> principal_sid_text(const AccessPrincipal& principal) {
  switch (principal.kind) {
    case AccessPrincipalKind::everyone:
      return std::string("S-1-1-0");
    case AccessPrincipalKind::user:
    case AccessPrincipalKind::group:
      break;
  }
  if (principal.id == kUnwritableId) return std::nullopt;
  const char* prefix = principal.kind == AccessPrincipalKind::user ? "S-1-22-1-" : "S-1-22-2-";
  return prefix + std::to_string(principal.id);
}

std::expected<std::vector<AccessControlEntry>, PrivateFsError> access_control_entries(const SecuritySummary& summary) {
  using enum AccessPrincipalKind;
  std::vector<AccessControlEntry> entries;
  const auto allowed = [&](std::uint32_t mask, AccessPrincipal principal) {
    entries.push_back(AccessControlEntry{mask, kAccessAllowed, 0, principal});
  };
  // Without a list, the three mode digits become the entries: 0750 gives 7 for the owner, 5 for
  // the group and 0 for everyone. Entries that grant nothing are kept.
  if (summary.access_acl.empty()) {
    allowed((summary.mode >> 6) & 7, {user, summary.owner});
    allowed((summary.mode >> 3) & 7, {group, summary.group});
    allowed(summary.mode & 7, {everyone, 0});
    return entries;
  }
  auto acl = parse_acl(summary.access_acl);
  if (!acl) return std::unexpected(acl.error());
  for (const AclEntry& entry : *acl) {
    switch (entry.tag) {
      case AclTag::user_obj:
        allowed(entry.permissions, {user, summary.owner});
        break;
      case AclTag::user:
        allowed(entry.permissions, {user, entry.id});
        break;
      case AclTag::group_obj:
        allowed(entry.permissions, {group, summary.group});
        break;
      case AclTag::group:
        allowed(entry.permissions, {group, entry.id});
        break;
      case AclTag::other:
        allowed(entry.permissions, {everyone, 0});
        break;
      // The mask names no principal, so it gets no entry; the other permissions are reported as
      // stored, not reduced by it.
      case AclTag::mask:
        break;
    }
  }
  return entries;
}

std::expected<std::vector<ReportedAccessEntry>, PrivateFsError> report_access_entries(
    std::span<const AccessControlEntry> entries) {
  std::vector<ReportedAccessEntry> report;
  report.reserve(entries.size());
  for (const AccessControlEntry& entry : entries) {
    auto sid = principal_sid_text(entry.principal);
    // One principal without a text form fails the whole report, so a shortened list is not
    // mistaken for the full one.
    if (!sid) return unsafe();
    report.push_back(ReportedAccessEntry{entry.access_mask, entry.entry_type, entry.entry_flags, std::move(*sid)});
  }
  return report;
}

// Reports the access list only. A default list does not appear in the result, though a malformed
// one still fails the summary.
std::expected<std::vector<ReportedAccessEntry>, PrivateFsError> read_access_list(int fd) {
  auto summary = security_summary(fd);
  if (!summary) return std::unexpected(summary.error());
  auto entries = access_control_entries(*summary);
  if (!entries) return std::unexpected(entries.error());
  return report_access_entries(*entries);
}

}  // namespace nomvel::private_fs
