/*
 * Turns an extension package, given as ZIP bytes in memory or as a folder on disk, into a newly
 * made destination folder within the caller's size and entry limits. The ZIP route checks the
 * entries into a plan before it touches the disk and then writes from that plan, while the folder
 * route checks and copies as it walks. Both write through one file writer that works relative to
 * an open descriptor of the destination, and both subtract the bytes already written from the
 * total to get what the next file may use. When writing fails, the destination made by the same
 * call is removed again.
 */
#include "nomvel/webext/package_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/webext/manifest.hpp"

namespace nomvel::webext {

namespace utf8 = core::utf8;

namespace {

using Kind = ArchiveError::Kind;
// Bounds the memory held per file to one 64 KiB buffer, however large the file is.
constexpr std::size_t kCopyChunkBytes = 65'536;

// Gives std::unexpected instead of a full result, so a function here can return it whatever value
// type its std::expected holds. The name is the entry at fault and the detail is library or system
// text; message() prints at most one of them, depending on the kind.
std::unexpected<ArchiveError> archive_error(Kind kind, std::string name = {}, std::string detail = {}) {
  ArchiveError error;
  error.kind = kind;
  error.name = std::move(name);
  error.detail = std::move(detail);
  return std::unexpected(std::move(error));
}
// Carries the limit in the error because message() prints it: a limit of 100 reads "archive has
// more than 100 entries".
std::unexpected<ArchiveError> too_many_entries(std::uint64_t limit) {
  auto error = archive_error(Kind::TooManyEntries);
  error.error().limit = limit;
  return error;
}
std::unexpected<ArchiveError> io_error(int code) { return archive_error(Kind::Io, {}, std::strerror(code)); }

// The name as a quoted string, with quotes, backslashes and control characters escaped.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t begin = pos;
    const auto c = utf8::next(name, pos);
    // A failed decode steps exactly one byte past the start, so the loop moves on whatever the
    // decoder did to pos, and each bad byte gets its own replacement mark.
    if (!c) {
      pos = begin + 1;
      out += "\\u{fffd}";
    } else if (*c == '"' || *c == '\\') {
      out += '\\';
      out += static_cast<char>(*c);
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\r') {
      out += "\\r";
    } else if (*c == '\t') {
      out += "\\t";
    } else if (utf8::is_control(*c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(*c));
      out += hex;
    } else {
      // Copies the bytes as they were stored, so a character of several bytes passes through
      // unchanged.
      out.append(name, begin, pos - begin);
    }
  }
  return out + "\"";
}

// Owns one file descriptor and closes it on destruction; a negative value means it holds none. It
// can be moved but not copied, so two owners never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, which closes it when it is destroyed.
  // In open_folder_below that closes the parent level at the end of each round.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder `segments` names below `root`, making each missing level one at a time; a level that is not a
// real folder fails as the folder creation's "already exists".
std::expected<Fd, ArchiveError> open_folder_below(int root, std::string_view relative) {
  // Works on a duplicate so that the result can close its descriptor while the caller's root stays
  // open. An empty path skips the loop and returns this duplicate of the root.
  Fd current(::dup(root));
  if (current.get() < 0) return io_error(errno);
  while (!relative.empty()) {
    // Takes one level per round: "a/b" gives the segment "a" and leaves "b"; then no slash is
    // found, the segment is "b" and the rest becomes empty, which ends the loop.
    const std::size_t slash = relative.find('/');
    const std::string segment(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    const bool made = ::mkdirat(current.get(), segment.c_str(), 0755) == 0;
    const int made_error = errno;
    // A level that exists already is normal, since many files share a parent; the open below
    // decides whether it is a real folder.
    if (!made && made_error != EEXIST) return io_error(made_error);
    // O_NOFOLLOW and O_DIRECTORY refuse a link or a file at this level. Opening level by level
    // matters because O_NOFOLLOW guards only the last component of a path.
    Fd next(::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If a file "a" was written and "a/b" follows, mkdirat reports EEXIST, this open fails, and
    // the caller gets EEXIST as the reason.
    if (next.get() < 0) return io_error(made ? errno : EEXIST);
    current = std::move(next);
  }
  return current;
}

// Loops because write may accept fewer bytes than offered, and repeats a call that a signal
// interrupted. A size of zero writes nothing and succeeds.
std::expected<void, ArchiveError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates the file as new below `root` and fills it from `read` (a reader of up to n bytes, 0 at the end) until the
// end or one byte past the allowance; the bytes written.
template <class Read>
std::expected<std::uint64_t, ArchiveError> write_new_file(int root, std::string_view relative, std::uint64_t allowance,
                                                          Read&& read) {
  // Splits at the last slash: "js/a.js" has the parent "js" and the leaf "a.js", while "a.js" goes
  // directly into the root.
  const std::size_t slash = relative.rfind('/');
  auto parent =
      open_folder_below(root, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
  if (!parent) return std::unexpected(parent.error());
  const std::string leaf(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  // O_EXCL makes the open fail when the name is taken, even by a link, so an existing file is
  // never overwritten or truncated.
  Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return io_error(errno);
  std::vector<char> buffer(kCopyChunkBytes);
  std::uint64_t written = 0;
  while (written <= allowance) {
    // Asks for at most one byte beyond the allowance. With an allowance of 10, a source of 10
    // bytes gives 10 and then 0, while a longer one brings written to 11, which ends the loop and
    // tells check_allowance about the excess. The allowance must be below the largest 64-bit
    // value, or the sum wraps to zero.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), allowance + 1 - written));
    auto got = read(buffer.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto w = write_all(file.get(), buffer.data(), *got); !w) return std::unexpected(w.error());
    written += *got;
  }
  return written;
}

// Tells which limit was crossed, given an allowance that is the smaller of the two. With 100 bytes
// per file and 40 left in total, 41 written is within the file limit, so the total is at fault;
// with 200 left, 101 written exceeds the file limit. When both are equal the file is blamed.
std::expected<void, ArchiveError> check_allowance(std::uint64_t written, std::uint64_t allowance,
                                                  const PackageLimits& limits, const std::string& name) {
  if (written <= allowance) return {};
  if (written > limits.per_file_bytes) return archive_error(Kind::FileTooLarge, name);
  return archive_error(Kind::TotalTooLarge);
}

// Makes the destination's parents and the destination itself as a new folder.
std::expected<Fd, ArchiveError> make_destination(const std::string& destination) {
  platform::FileSystem& fs = platform::real_file_system();
  const std::size_t slash = destination.rfind('/');
  // A slash at position 0, as in "/pkg", means the parent is the file system root, which needs no
  // creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto parents = fs.create_directories(destination.substr(0, slash)); !parents) {
      return archive_error(Kind::Io, {}, parents.error().message);
    }
  }
  // Plain mkdir fails on an existing name, so success proves that this call made the folder and
  // may remove it after an error.
  if (::mkdir(destination.c_str(), 0755) != 0) {
    if (errno == EEXIST) return archive_error(Kind::DestinationExists);
    return io_error(errno);
  }
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return io_error(errno);
  return root;
}

// The result is dropped because the callers already hold the error they will return.
void remove_destination(const std::string& destination) { (void)platform::real_file_system().remove_tree(destination); }

// One entry that passed the checks of plan_entry. The name has no trailing slash, and the index
// finds the data again without a second lookup by name.
struct PlannedEntry {
  std::string name;
  zip_uint64_t index = 0;
  bool folder = false;
};

// zip_discard closes the archive without writing anything back, which suits an archive that is
// only read.
struct ZipFree {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileFree {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Checks one entry and returns it, an empty optional when it is to be left out, or the error that
// rejects the whole archive. The caller passes the same `seen` set for each entry, as duplicates
// are found across calls.
std::expected<std::optional<PlannedEntry>, ArchiveError> plan_entry(zip_t* archive, zip_uint64_t index,
                                                                    std::unordered_set<std::string>& seen) {
  // The stored bytes whenever they are UTF-8: the reader's guess would take control characters for code page 437
  // glyphs and so let a name through that holds them.
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_get_error(archive)));
  std::string name(raw);
  if (!utf8::is_valid(name)) {
    const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_CP437);
    if (decoded == nullptr) return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_get_error(archive)));
    name = decoded;
    if (!utf8::is_valid(name)) return archive_error(Kind::InvalidZip, {}, "entry name cannot be decoded");
  }
  // Keeps the name with its trailing slash, so a path error shows the entry as the archive spells
  // it.
  const std::string written = name;
  bool folder = false;
  // Removes one slash only: "lib/" becomes the folder "lib", but "lib//" leaves "lib/", whose
  // empty last segment is refused below.
  if (name.ends_with('/')) {
    folder = true;
    name.pop_back();
  }
  if (name.empty() || name.find('\\') != std::string::npos || utf8::has_control_character(name)) {
    return archive_error(Kind::UnsafePath, written);
  }
  std::string_view rest = name;
  std::string_view first;
  // Walks the segments and refuses the entry at the first bad one. "/etc/x" fails on its empty
  // first segment and "a/../b" on its second, so no accepted name is absolute or climbs out of the
  // destination.
  for (bool at_first = true;; at_first = false) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." || !is_portable_path_segment(segment)) {
      return archive_error(Kind::UnsafePath, written);
    }
    if (at_first) first = segment;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Leaves out a top-level "_metadata" in any ASCII letter case, with what lies below it;
  // "sub/_metadata" is kept. Such an entry has passed the path checks but skips the type,
  // encryption and duplicate checks.
  if (utf8::ascii_iequals(first, "_metadata")) return std::nullopt;

  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
    return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_get_error(archive)));
  }
  // Archives made on Unix keep the file mode in the upper 16 bits: an upper half of 0100644 gives
  // S_IFREG. Zero means that no type is known, and then only the trailing slash marks a folder.
  const std::uint32_t type = system == ZIP_OPSYS_UNIX ? (attributes >> 16) & S_IFMT : 0;
  if (type == S_IFLNK) return archive_error(Kind::SymbolicLink, name);
  if (type != 0 && type != S_IFDIR && type != S_IFREG) return archive_error(Kind::SpecialEntry, name);
  folder = folder || type == S_IFDIR;

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) {
    return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_get_error(archive)));
  }
  // The method field means something only when its valid bit is set, so the bit is tested first.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    return archive_error(Kind::Encrypted, name);
  }
  // Compares names in lower case, because "Readme.md" and "README.md" would be one file on a file
  // system that ignores case. The slash is gone by now, so a folder "a/" and a file "a" clash as
  // well.
  if (!seen.insert(utf8::to_lower_full(name)).second) return archive_error(Kind::Duplicate, name);
  return PlannedEntry{std::move(name), index, folder};
}

// Follows the order of the plan. Missing parents are made along with each file, so an archive
// needs no folder entries of its own.
std::expected<ExtractionSummary, ArchiveError> write_planned(zip_t* archive, int root,
                                                             const std::vector<PlannedEntry>& plan,
                                                             const PackageLimits& limits) {
  ExtractionSummary summary;
  for (const PlannedEntry& entry : plan) {
    if (entry.folder) {
      if (auto made = open_folder_below(root, entry.name); !made) return std::unexpected(made.error());
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileFree> file(zip_fopen_index(archive, entry.index, 0));
    if (!file) return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_get_error(archive)));
    // The subtraction cannot go below zero: a file's bytes are added only after check_allowance
    // found them within what was left.
    const std::uint64_t allowance = std::min(limits.total_bytes - summary.bytes, limits.per_file_bytes);
    auto written = write_new_file(
        root, entry.name, allowance, [&](char* buffer, std::size_t n) -> std::expected<std::size_t, ArchiveError> {
          // The limits count the bytes that come out of decompression, so the size an archive
          // declares for an entry plays no part.
          const zip_int64_t got = zip_fread(file.get(), buffer, n);
          if (got < 0) {
            return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_file_get_error(file.get())));
          }
          return static_cast<std::size_t>(got);
        });
    if (!written) return std::unexpected(written.error());
    if (auto allowed = check_allowance(*written, allowance, limits, entry.name); !allowed) {
      return std::unexpected(allowed.error());
    }
    ++summary.files;
    summary.bytes += *written;
  }
  return summary;
}

// Shared by the whole recursion of copy_folder, so the limits apply to the tree and not to each
// folder. It refers to the limits without copying them, so they must outlive it.
struct CopyState {
  const PackageLimits& limits;
  ExtractionSummary summary;
  std::uint64_t entries = 0;
};

std::expected<void, ArchiveError> copy_file(const std::string& source, int target_root, const std::string& relative,
                                            CopyState& state) {
  auto opened = platform::real_file_system().open(source, platform::OpenMode::read);
  if (!opened) return archive_error(Kind::Io, {}, opened.error().message);
  // Asks the opened file and not the path, so the type and size belong to the very file that is
  // read below.
  auto status = opened->status();
  if (!status) return archive_error(Kind::Io, {}, status.error().message);
  if (status->type != platform::FileType::regular) return archive_error(Kind::SpecialEntry, relative);
  // These early checks reject a file before anything is created for it. The allowance below still
  // bounds the copying, since the file may grow after its size was taken.
  if (status->size > state.limits.per_file_bytes) return archive_error(Kind::FileTooLarge, relative);
  if (status->size > state.limits.total_bytes - state.summary.bytes) return archive_error(Kind::TotalTooLarge);
  const std::uint64_t allowance = std::min(state.limits.total_bytes - state.summary.bytes, state.limits.per_file_bytes);
  // The descriptor still belongs to `opened`, which must live until the copy is done.
  const int fd = opened->fd();
  auto written = write_new_file(target_root, relative, allowance,
                                [&](char* buffer, std::size_t n) -> std::expected<std::size_t, ArchiveError> {
                                  for (;;) {
                                    const ssize_t got = ::read(fd, buffer, n);
                                    if (got >= 0) return static_cast<std::size_t>(got);
                                    if (errno != EINTR) return io_error(errno);
                                  }
                                });
  if (!written) return std::unexpected(written.error());
  if (auto allowed = check_allowance(*written, allowance, state.limits, relative); !allowed) {
    return std::unexpected(allowed.error());
  }
  state.summary.bytes += *written;
  return {};
}

// Copies one folder and recurses into its subfolders. An empty relative path stands for the source
// root, whose target already exists, so nothing is made for it.
std::expected<void, ArchiveError> copy_folder(const std::string& source_root, int target_root,
                                              const std::string& relative, CopyState& state) {
  platform::FileSystem& fs = platform::real_file_system();
  const std::string folder = relative.empty() ? source_root : source_root + "/" + relative;
  if (!relative.empty()) {
    if (auto made = open_folder_below(target_root, relative); !made) return std::unexpected(made.error());
  }
  // One more than may still be counted, so an overfull folder can still show the name that trips
  // the check below: with a limit of 100 and 98 counted, 3 is passed. The check keeps entries at
  // or below the limit, so the subtraction cannot wrap.
  const std::uint64_t room = state.limits.max_entries - state.entries + 1;
  auto names = fs.list_directory(folder, static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX)));
  if (!names) return archive_error(Kind::Io, {}, names.error().message);
  for (const std::string& name : *names) {
    if (state.entries >= state.limits.max_entries) return too_many_entries(state.limits.max_entries);
    ++state.entries;
    const std::string child = relative.empty() ? name : relative + "/" + name;
    // Looks at the name without following it, so a link is reported as a link and not copied as
    // its target.
    auto status = fs.status_no_follow(source_root + "/" + child);
    if (!status) return archive_error(Kind::Io, {}, status.error().message);
    switch (status->type) {
      case platform::FileType::symlink:
        return archive_error(Kind::SymbolicLink, child);
      case platform::FileType::directory:
        if (auto copied = copy_folder(source_root, target_root, child, state); !copied) return copied;
        break;
      case platform::FileType::regular:
        if (auto copied = copy_file(source_root + "/" + child, target_root, child, state); !copied) return copied;
        break;
      case platform::FileType::other:
        return archive_error(Kind::SpecialEntry, child);
    }
    ++state.summary.files;
  }
  return {};
}

}  // namespace

// Entry names go through quoted_name because they come from the package and may hold control
// characters. The last kind leaves the switch, so the final return also ends the function for the
// compiler.
std::string ArchiveError::message() const {
  switch (kind) {
    case Kind::DestinationExists:
      return "destination already exists";
    case Kind::InvalidZip:
      return "invalid ZIP archive: " + detail;
    case Kind::Io:
      return "I/O error: " + detail;
    case Kind::UnsafePath:
      return "unsafe entry path " + quoted_name(name);
    case Kind::SymbolicLink:
      return "entry " + quoted_name(name) + " is a symbolic link";
    case Kind::SpecialEntry:
      return "entry " + quoted_name(name) + " is not a regular file or directory";
    case Kind::Encrypted:
      return "entry " + quoted_name(name) + " is encrypted";
    case Kind::Duplicate:
      return "entry " + quoted_name(name) + " duplicates another entry";
    case Kind::TooManyEntries:
      return "archive has more than " + std::to_string(limit) + " entries";
    case Kind::FileTooLarge:
      return "entry " + quoted_name(name) + " exceeds the per-file size limit";
    case Kind::TotalTooLarge:
      break;
  }
  return "archive exceeds the total size limit";
}

std::expected<ExtractionSummary, ArchiveError> extract_package_archive(std::string_view zip,
                                                                       const std::string& destination,
                                                                       const PackageLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller: libzip reads them in place, so `zip` must stay valid
  // as long as the archive is open.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (source == nullptr) {
    auto failed = archive_error(Kind::InvalidZip, {}, zip_error_strerror(&error));
    zip_error_fini(&error);
    return failed;
  }
  std::unique_ptr<zip_t, ZipFree> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function and must be freed here.
    zip_source_free(source);
    auto failed = archive_error(Kind::InvalidZip, {}, zip_error_strerror(&error));
    zip_error_fini(&error);
    return failed;
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return archive_error(Kind::InvalidZip, {}, zip_error_strerror(zip_get_error(archive.get())));
  // Rejects an overlong archive before building the plan. The count includes entries that
  // plan_entry would leave out.
  if (static_cast<std::uint64_t>(count) > limits.max_entries) return too_many_entries(limits.max_entries);

  std::vector<PlannedEntry> plan;
  std::unordered_set<std::string> seen;
  // Plans every entry before the destination is made, so a bad entry, even the last one, leaves
  // the disk untouched.
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    auto entry = plan_entry(archive.get(), index, seen);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) plan.push_back(std::move(**entry));
  }

  auto root = make_destination(destination);
  if (!root) return std::unexpected(root.error());
  auto written = write_planned(archive.get(), root->get(), plan, limits);
  // Runs only after make_destination succeeded, so a folder that existed before the call is never
  // removed here.
  if (!written) remove_destination(destination);
  return written;
}

// Makes the destination before looking at the source, so a rejected source file is noticed partway
// through and the partial copy has to be removed.
std::expected<ExtractionSummary, ArchiveError> copy_package_folder(const std::string& source,
                                                                   const std::string& destination,
                                                                   const PackageLimits& limits) {
  auto root = make_destination(destination);
  if (!root) return std::unexpected(root.error());
  CopyState state{limits, {}, 0};
  auto copied = copy_folder(source, root->get(), "", state);
  if (!copied) {
    remove_destination(destination);
    return std::unexpected(copied.error());
  }
  return state.summary;
}

}  // namespace nomvel::webext
