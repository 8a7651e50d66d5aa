/*
 * Keeps marker files in one private folder under a root, and tells whether a given marker is there
 * with exactly the expected content. Opening holds a descriptor on every folder from "/" to the
 * root and on the marker folder, and makes a pin file there; the returned store owns them until it
 * is closed. A write reads the marker first, lists the folder to bound its size, then fills a
 * pending file and renames it into place without replacing anything. Origin and address names
 * carry SHA-256 digests, so a listing gives back ports and schemes but not host text.
 */
#include "nomvel/engine/work_seed_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/private_fs/security.hpp"

namespace nomvel::engine {
namespace {

constexpr std::string_view kSeedOriginPrefix = "store-";
constexpr std::string_view kSeedStampSuffix = ".stamp";

// Asks the kernel where an open descriptor now points, so a file renamed since it was opened shows
// its new path. Any failure gives an empty string, which matches no absolute path.
std::string seed_fd_path(int fd) {
  std::array<char, PATH_MAX> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink neither adds a terminator nor reports truncation, so a result that fills the buffer
  // may be cut short and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// A directory opened without following a link, whose final path is exactly `expected`.
bool seed_exact_directory(int fd, std::string_view expected) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return seed_fd_path(fd) == expected;
}

// A single-link regular file whose final path is exactly `expected`, owned by the user with mode 0600 and no
// access list.
bool seed_exact_file(int fd, std::string_view expected) {
  struct stat st {};
  // A second hard link would let the same file be changed through another name, so exactly one
  // link is required.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (seed_fd_path(fd) != expected) return false;
  return private_fs::check_private_dacl(fd, private_fs::NodeKind::file).has_value();
}

std::string seed_child(const WorkSeedStore& store, std::string_view name) {
  return store.path() + "/" + std::string(name);
}

// The store's folder is still where it was opened (a rename by the same user is noticed here).
bool seed_store_intact(const WorkSeedStore& store) { return seed_exact_directory(store.folder_fd(), store.path()); }

// The name must be a single path component, because openat would otherwise walk out of the store's
// folder through a slash or "..".
bool seed_name_ok(std::string_view name) {
  return !name.empty() && name.size() < NAME_MAX && name.find('/') == std::string_view::npos && name != "." &&
         name != "..";
}

// The store's entry names; none past the entry limit or on a read failure.
std::optional<std::vector<std::string>> seed_list(const WorkSeedStore& store) {
  // Opening "." again gives the listing its own read position and its own descriptor. closedir
  // closes that one and leaves the store's folder descriptor open.
  const int fd = ::openat(store.folder_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so on failure it must be closed
  // here.
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool ok = true;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so a folder with exactly the limit still lists and one more entry
    // fails the whole listing. Pins and pending files count too.
    if (names.size() == kSeedStoreEntryLimit) {
      ok = false;
      break;
    }
    names.emplace_back(name);
  }
  if (errno != 0) ok = false;
  ::closedir(dir);
  if (!ok) return std::nullopt;
  return names;
}

struct SeedOriginName {
  std::string digest;
  bool https = false;
  std::uint16_t port = 0;
};

// For https on port 443 the name is "store-", the digest, then "-1-443.stamp". The parser below
// compares against this output, so the two must change together.
std::string format_seed_origin_name(std::string_view digest, bool https, std::uint16_t port) {
  return std::string(kSeedOriginPrefix) + std::string(digest) + (https ? "-1-" : "-0-") + std::to_string(port) +
         std::string(kSeedStampSuffix);
}

// A canonical origin stamp name, or none (the caller knows the name begins with "store-").
std::optional<SeedOriginName> parse_seed_origin_name(std::string_view name) {
  std::string_view rest = name.substr(kSeedOriginPrefix.size());
  // The shortest name after the prefix is 64 digest characters, a flag such as "-1-", one port
  // digit and the suffix: 74 characters. This check keeps the fixed-position reads below in
  // bounds.
  if (rest.size() < 64 + 3 + 1 + kSeedStampSuffix.size() || !rest.ends_with(kSeedStampSuffix)) return std::nullopt;
  SeedOriginName parsed;
  parsed.digest = std::string(rest.substr(0, 64));
  if (!std::all_of(parsed.digest.begin(), parsed.digest.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  rest.remove_prefix(64);
  if (rest[0] != '-' || (rest[1] != '0' && rest[1] != '1') || rest[2] != '-') return std::nullopt;
  parsed.https = rest[1] == '1';
  rest.remove_prefix(3);
  rest.remove_suffix(kSeedStampSuffix.size());
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // The whole remainder must be digits: "443x" stops early and fails, "70000" parses but is out of
  // range, and a number too large for unsigned sets the error code.
  if (ec != std::errc() || end != rest.data() + rest.size() || port == 0 || port > 65535) return std::nullopt;
  parsed.port = static_cast<std::uint16_t>(port);
  // Rebuilding the name rejects other spellings of the same port. "0443" parses to 443 but is
  // written back as "443", so it does not match, and each origin keeps a single name.
  if (format_seed_origin_name(parsed.digest, parsed.https, parsed.port) != name) return std::nullopt;
  return parsed;
}

bool seed_host_ok(std::string_view host) {
  return !host.empty() && host.size() <= 253 &&
         std::all_of(host.begin(), host.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Removes a pending file unless the move to its stamp name succeeded.
struct PendingSeedFile {
  // Borrowed from the store and not closed here, so the store must outlive this object.
  int folder_fd;
  std::string name;
  int fd = -1;
  // Cleared when there is no pending name to remove: the file was not created, or it has already
  // been renamed.
  bool armed = true;
  ~PendingSeedFile() {
    if (armed) ::unlinkat(folder_fd, name.c_str(), 0);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The assignment calls close() on this new object first, so the members' initial values must
// already mean that nothing is open.
WorkSeedStore::WorkSeedStore(WorkSeedStore&& other) noexcept { *this = std::move(other); }

WorkSeedStore& WorkSeedStore::operator=(WorkSeedStore&& other) noexcept {
  if (this != &other) {
    // Lets go of this store's own pin and descriptors before they are overwritten; otherwise they
    // would leak.
    close();
    path_ = std::move(other.path_);
    ancestors_ = std::move(other.ancestors_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    pin_fd_ = std::exchange(other.pin_fd_, -1);
    pin_name_ = std::move(other.pin_name_);
    // A vector that was moved from need not be empty. Clearing it keeps the other store's
    // destructor from closing descriptors that now belong here.
    other.ancestors_.clear();
  }
  return *this;
}

WorkSeedStore::~WorkSeedStore() { close(); }

// Can be called repeatedly, since each descriptor is reset as it goes. The pin is handled first
// because removing it needs the folder descriptor.
void WorkSeedStore::close() {
  if (pin_fd_ >= 0) {
    // The pin goes only while it is still the file this store made.
    struct stat held {};
    struct stat named {};
    // Device and inode together identify a file. If the name now leads to a different file, or to
    // none, nothing is unlinked.
    if (folder_fd_ >= 0 && ::fstat(pin_fd_, &held) == 0 &&
        ::fstatat(folder_fd_, pin_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      ::unlinkat(folder_fd_, pin_name_.c_str(), 0);
    }
    ::close(pin_fd_);
    pin_fd_ = -1;
  }
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
  for (int fd : ancestors_) ::close(fd);
  ancestors_.clear();
}

std::optional<WorkSeedStore> open_work_seed_store(std::string_view root_text) {
  const std::string root(root_text);
  if (!root.starts_with('/') || root.find('\0') != std::string::npos) return std::nullopt;
  std::array<char, PATH_MAX> resolved{};
  // The root must already be in resolved form: "/srv/data/" or a path through a symbolic link
  // resolves to different text and is refused.
  if (::realpath(root.c_str(), resolved.data()) == nullptr || root != resolved.data()) return std::nullopt;

  WorkSeedStore store;
  // Every folder from "/" down to the root, held open and checked to be exactly where its path says.
  std::vector<std::string> chain{"/"};
  // Cuts the root at every slash: "/srv/data" adds "/srv" and "/srv/data" after the "/" already
  // there.
  for (std::size_t i = 1; i <= root.size(); ++i) {
    if (i == root.size() || root[i] == '/') chain.push_back(root.substr(0, i));
  }
  // For the root "/" the loop adds "/" a second time, so the copy is dropped.
  if (root == "/") chain.resize(1);
  if (chain.size() > kSeedStoreAncestorLimit) return std::nullopt;
  for (const auto& folder : chain) {
    const int fd = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Stored before it is checked, so that the store's destructor closes it if the check fails.
    store.ancestors_.push_back(fd);
    if (!seed_exact_directory(fd, folder)) return std::nullopt;
  }
  const int root_fd = store.ancestors_.back();
  const std::string folder_name(kWorkSeedFolder);
  store.path_ = (root == "/" ? std::string() : root) + "/" + folder_name;

  struct stat st {};
  bool created = false;
  // Whatever already has this name is left to the open and the checks below; only a missing entry
  // leads to creation.
  if (::fstatat(root_fd, folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::nullopt;
    if (::mkdirat(root_fd, folder_name.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST || ::fstatat(root_fd, folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;  // another creator may have made it; if not even that, give up
    }
  }
  // Opened relative to the held root descriptor rather than by path, and refused if the entry is a
  // link or not a directory.
  store.folder_fd_ = ::openat(root_fd, folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (store.folder_fd_ < 0) return std::nullopt;
  // The umask may have removed bits from the mode given to mkdirat. A folder that this call did
  // not create is not changed, only checked.
  if (created && ::fchmod(store.folder_fd_, 0700) != 0) return std::nullopt;
  if (!seed_exact_directory(store.folder_fd_, store.path_) ||
      !private_fs::check_private_dacl(store.folder_fd_, private_fs::NodeKind::folder)) {
    return std::nullopt;
  }

  // While the pin exists the folder is not empty, so rmdir on it fails. Every open store adds its
  // own pin under a fresh name.
  store.pin_name_ = "pin-" + core::format_ulid(core::new_ulid());
  store.pin_fd_ =
      ::openat(store.folder_fd_, store.pin_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (store.pin_fd_ < 0) return std::nullopt;
  if (::fchmod(store.pin_fd_, 0600) != 0 || !seed_exact_file(store.pin_fd_, seed_child(store, store.pin_name_))) {
    return std::nullopt;  // the destructor removes the pin
  }
  return store;
}

// Missing is returned only when the open reports that no such entry exists. A bad name, a moved
// folder or any other failure is Invalid, so callers do not take trouble for absence.
SeedStamp read_seed_stamp(const WorkSeedStore& store, std::string_view name) {
  if (!seed_name_ok(name) || !seed_store_intact(store)) return SeedStamp::Invalid;
  const std::string text(name);
  // O_NONBLOCK keeps the open from waiting if the name is a FIFO; the regular file check then
  // rejects it.
  const int fd = ::openat(store.folder_fd(), text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? SeedStamp::Missing : SeedStamp::Invalid;
  SeedStamp answer = SeedStamp::Invalid;
  struct stat st {};
  if (seed_exact_file(fd, seed_child(store, name)) && ::fstat(fd, &st) == 0 &&
      st.st_size == static_cast<off_t>(kSeedStampContent.size())) {
    // The expected content has to fit in these eight bytes, since a longer one could never match.
    std::array<char, 8> bytes{};
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (n == static_cast<ssize_t>(kSeedStampContent.size()) &&
        std::string_view(bytes.data(), static_cast<std::size_t>(n)) == kSeedStampContent) {
      answer = SeedStamp::Valid;
    }
  }
  ::close(fd);
  return answer;
}

namespace {
// An existing stamp decides at once: valid is success, invalid failure (never repaired); none when it is missing.
std::optional<bool> seed_stamp_settled(const WorkSeedStore& store, std::string_view name) {
  const SeedStamp found = read_seed_stamp(store, name);
  if (found == SeedStamp::Missing) return std::nullopt;
  return found == SeedStamp::Valid;
}

// Steps 3 to 6 of a write, once the stamp was found missing and the store listed within its bound.
bool create_seed_stamp(const WorkSeedStore& store, std::string_view name) {
  // Written under a temporary name so that the final name never shows a partly written stamp.
  // Every return below runs the destructor, which removes the file while it is armed.
  PendingSeedFile pending{store.folder_fd(), "pending-" + core::format_ulid(core::new_ulid())};
  pending.fd =
      ::openat(store.folder_fd(), pending.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (pending.fd < 0) {
    // With O_EXCL a failed open means this call made no file, so whatever has that name must not
    // be unlinked.
    pending.armed = false;
    return false;
  }
  if (::fchmod(pending.fd, 0600) != 0 || !seed_exact_file(pending.fd, seed_child(store, pending.name))) return false;
  // The content is flushed before the rename, so that after a crash the final name should not lead
  // to unwritten data.
  if (::pwrite(pending.fd, kSeedStampContent.data(), kSeedStampContent.size(), 0) !=
          static_cast<ssize_t>(kSeedStampContent.size()) ||
      ::fsync(pending.fd) != 0) {
    return false;
  }
  const std::string target(name);
  if (::renameat2(store.folder_fd(), pending.name.c_str(), store.folder_fd(), target.c_str(), RENAME_NOREPLACE) != 0) {
    // The loser of two writers finds the winner's stamp.
    return errno == EEXIST && read_seed_stamp(store, name) == SeedStamp::Valid;
  }
  pending.armed = false;
  // Flushes the rename itself. On failure the stamp stays in place, so false does not mean that it
  // is absent.
  if (::fsync(store.folder_fd()) != 0) return false;
  struct stat st {};
  // The same descriptor must now resolve to the final name, which confirms that the file written
  // here is the one that was moved.
  return seed_exact_file(pending.fd, seed_child(store, name)) && ::fstat(pending.fd, &st) == 0 &&
         st.st_size == static_cast<off_t>(kSeedStampContent.size());
}

}  // namespace

bool write_seed_stamp(const WorkSeedStore& store, std::string_view name) {
  if (const auto known = seed_stamp_settled(store, name)) return *known;
  // The names are not used; the listing only has to succeed, which shows that the folder is
  // readable and within its entry limit.
  if (!seed_list(store)) return false;
  return create_seed_stamp(store, name);
}

// Only builds the name. The port and host checks are in stamp_origin, and the host is hashed byte
// for byte, so another letter case gives another name.
std::string origin_stamp_name(std::string_view host, bool https, std::uint16_t port) {
  return format_seed_origin_name(core::work::sha256_hex(host), https, port);
}

namespace {
// The origins of the host whose digest is given, from a listing; none when any "store-" name is not canonical or a
// stamp of the host is not valid, or the host has more than its bound.
std::optional<std::vector<std::pair<std::uint16_t, bool>>> host_origins(const WorkSeedStore& store,
                                                                        const std::vector<std::string>& names,
                                                                        std::string_view digest) {
  std::vector<std::pair<std::uint16_t, bool>> origins;
  for (const auto& name : names) {
    if (!name.starts_with(kSeedOriginPrefix)) continue;
    const auto parsed = parse_seed_origin_name(name);
    if (!parsed) return std::nullopt;
    if (parsed->digest != digest) continue;
    // Only this host's stamps are opened; those of other hosts need just a canonical name. A stamp
    // that vanished since the listing also fails the call.
    if (read_seed_stamp(store, name) != SeedStamp::Valid) return std::nullopt;
    origins.emplace_back(parsed->port, parsed->https);
    if (origins.size() > kSeedStoreOriginsPerHost) return std::nullopt;
  }
  // Orders by port, then http before https, whatever order the folder returned.
  std::sort(origins.begin(), origins.end());
  return origins;
}
}  // namespace

std::optional<std::vector<std::pair<std::uint16_t, bool>>> list_origin_stamps(const WorkSeedStore& store,
                                                                              std::string_view host) {
  const auto names = seed_list(store);
  // No value means the store could not be read reliably; a host without stamps gives an empty list
  // instead.
  if (!names) return std::nullopt;
  return host_origins(store, *names, core::work::sha256_hex(host));
}

bool stamp_origin(const WorkSeedStore& store, std::string_view host, bool https, std::uint16_t port) {
  // Port 0 has to be stopped here: the parser rejects it, so one such name in the folder would
  // make host_origins fail for every host.
  if (port == 0 || !seed_host_ok(host)) return false;
  const std::string digest = core::work::sha256_hex(host);
  const std::string name = format_seed_origin_name(digest, https, port);
  // Settled before any limit is looked at, so an origin already stamped still succeeds when the
  // store is full.
  if (const auto known = seed_stamp_settled(store, name)) return *known;
  // One listing serves the host's origins, the count of hosts and the store's entry bound.
  const auto names = seed_list(store);
  if (!names) return false;
  const auto origins = host_origins(store, *names, digest);
  // A host at its bound can still be listed, but there is no room for the one about to be added.
  if (!origins || origins->size() >= kSeedStoreOriginsPerHost) return false;
  // Holds views into the listed names, which must stay unchanged while the set is used. Several
  // origins of one host collapse into one digest. host_origins has already parsed every such name,
  // so all 64 characters are there.
  std::set<std::string_view> hosts;
  for (const auto& entry : *names) {
    if (entry.starts_with(kSeedOriginPrefix))
      hosts.insert(std::string_view(entry).substr(kSeedOriginPrefix.size(), 64));
  }
  if (hosts.size() > kSeedStoreHostLimit) return false;
  // At the limit a host already counted may still gain another port or scheme, while a new host is
  // refused.
  if (hosts.size() == kSeedStoreHostLimit && !hosts.contains(digest)) return false;
  return create_seed_stamp(store, name);
}

std::optional<std::string> address_stamp_name(std::string_view context_id, std::string_view address) {
  if (context_id.empty() || context_id.size() > kSeedContextIdLimit) return std::nullopt;
  if (!std::all_of(context_id.begin(), context_id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  if (address.size() > kSeedAddressLimit) return std::nullopt;
  if (!canonical_url_text(address)) return std::nullopt;
  std::string message(kSeedAddressTag);
  message.append(context_id);
  // The null byte marks where the context ends: "ab" with "c" and "a" with "bc" would otherwise
  // hash the same text.
  message.push_back('\0');
  message.append(address);
  // A hex digest cannot begin with "store-", so origin listings pass over address stamps.
  return core::work::sha256_hex(message) + std::string(kSeedStampSuffix);
}

SeedStamp check_address_stamp(const WorkSeedStore& store, std::string_view context_id, std::string_view address) {
  const auto name = address_stamp_name(context_id, address);
  // An address or context that cannot be named is reported as Invalid, not as Missing.
  if (!name) return SeedStamp::Invalid;
  return read_seed_stamp(store, *name);
}

}  // namespace nomvel::engine
