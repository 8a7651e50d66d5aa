/*
 * Finds, reads, writes, moves and lists note files below a notes folder on Linux. Operations given
 * a note path pass through resolve_note_path, which rejects an invalid path and requires each
 * parent component to be a real directory; creating and moving first build the missing parents.
 * Facts about a file come from statx and are reduced to one entry form, by descriptor while the
 * file is open and by name otherwise. Replacing builds a temporary file beside the note and
 * renames it over the old one, so the note's name keeps its old content until the new bytes are
 * synced. No state is kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/note_files.hpp"

namespace nomvel::notes {

namespace {

using platform::FsError;
using platform::FsErrorKind;

std::unexpected<FileError> note_file_error(FsErrorKind kind, std::string_view text) {
  return std::unexpected(FsError::make(kind, std::string(text)));
}
std::unexpected<FileError> outside_folder() { return note_file_error(FsErrorKind::invalid_input, kNotePathOutsideFolder); }
std::unexpected<FileError> not_regular() { return note_file_error(FsErrorKind::invalid_input, kNotRegularNoteFile); }
std::unexpected<FileError> errno_error(int code) { return std::unexpected(FsError::from_errno(code)); }

// Times before 1970 become 0 and the rest of a millisecond is dropped: 12 s and 345,678,901 ns
// give 12,345.
std::int64_t statx_millis(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
}

// The mode stays inside these functions, for the type checks and for carrying permissions over in
// replace_note_file; callers get just the stat.
struct NoteEntry {
  NoteFileStat stat;
  mode_t mode = 0;
};

NoteEntry entry_of(const struct statx& st) {
  NoteEntry entry;
  entry.mode = st.stx_mode;
  // Device and inode together name the file itself rather than its path, which is how
  // move_note_file recognises one file under two spellings.
  entry.stat.identity = std::pair<std::uint64_t, std::uint64_t>{makedev(st.stx_dev_major, st.stx_dev_minor),
                                                                st.stx_ino};
  entry.stat.size = st.stx_size;
  entry.stat.modified = statx_millis(st.stx_mtime);
  // Not every file system records a birth time, and the mask tells whether this one did. Without
  // it, or with one before 1970, the modified time stands in.
  const bool born = (st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec >= 0;
  entry.stat.created = born ? statx_millis(st.stx_btime) : entry.stat.modified;
  return entry;
}

// The entry itself, never what a link names.
std::expected<NoteEntry, FileError> entry_no_follow(const std::string& absolute) {
  struct statx st {};
  if (::statx(AT_FDCWD, absolute.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return errno_error(errno);
  }
  return entry_of(st);
}

// The empty path with AT_EMPTY_PATH asks about the open file itself, so the answer stays right
// even if its name has since been given to another file.
std::expected<NoteEntry, FileError> entry_of_descriptor(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return errno_error(errno);
  return entry_of(st);
}

// Links are refused here even when they lead to a regular file, because the lookup does not follow
// them.
std::expected<NoteEntry, FileError> regular_entry(const std::string& absolute) {
  auto entry = entry_no_follow(absolute);
  if (!entry) return std::unexpected(entry.error());
  if (!S_ISREG(entry->mode)) return not_regular();
  return entry;
}

// Needs a slash in its input, which a resolved path has, since resolve_note_path puts one before
// each component.
std::string_view parent_of(std::string_view absolute) { return absolute.substr(0, absolute.rfind('/')); }

// ".<stem>.<pid>.<n>.nomvel-save", the stem cut at a character boundary where the whole would pass a file name's
// 255 bytes.
std::string temporary_note_name(std::string_view stem, int attempt) {
  const std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(attempt) +
                           std::string(kNoteTemporarySuffix);
  // Room left for the stem after the leading dot and the tail. With pid 1234 and attempt 0 the
  // tail takes 19 bytes, leaving 255 - 1 - 19 = 235 for the stem.
  const std::size_t room = kNoteSegmentMaxBytes - 1 - tail.size();
  if (stem.size() > room) stem = stem.substr(0, core::utf8::floor_char_boundary(stem, room));
  return "." + std::string(stem) + tail;
}

}  // namespace

// For "a/b/c.md" this checks root/a and then root/a/b without following links, and returns
// root/a/b/c.md with the last component unchecked. The note itself may therefore be missing, a
// link or a folder, and callers must test that themselves. A missing parent comes back as the file
// system's own error.
std::expected<std::string, FileError> resolve_note_path(const NotesFolder& folder, std::string_view path) {
  if (!is_valid_note_path(path)) return outside_folder();
  std::string absolute = folder.root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    absolute.push_back('/');
    absolute.append(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return absolute;
    auto status = folder.fs->status_no_follow(absolute);
    if (!status) return std::unexpected(status.error());
    if (status->type != platform::FileType::directory) return not_regular();
    start = slash + 1;
  }
}

std::expected<void, FileError> ensure_real_folder(platform::FileSystem& fs, const std::string& absolute) {
  auto status = fs.status_no_follow(absolute);
  if (!status && status.error().kind == FsErrorKind::not_found) {
    auto made = fs.create_directory(absolute);
    // Another process may have made the entry after the first look. That is accepted, but the
    // status is read again because what now stands there need not be a directory.
    if (!made && made.error().kind != FsErrorKind::already_exists) return std::unexpected(made.error());
    status = fs.status_no_follow(absolute);
  }
  if (!status) return std::unexpected(status.error());
  if (status->type != platform::FileType::directory) return not_regular();
  return {};
}

// The last component is left alone, so "a/b/c.md" makes a and a/b, while "c.md" makes nothing.
// Folders already made stay when a later one fails.
std::expected<void, FileError> ensure_parent_folders(const NotesFolder& folder, std::string_view path) {
  if (!is_valid_note_path(path)) return outside_folder();
  std::string absolute = folder.root;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    absolute.push_back('/');
    absolute.append(path.substr(start, slash - start));
    if (auto made = ensure_real_folder(*folder.fs, absolute); !made) return made;
    start = slash + 1;
  }
  return {};
}

// A file longer than kNoteReadMaxBytes is no error: the bytes stop at the limit while the stat
// still carries the full size.
std::expected<NoteFileRead, FileError> read_note_file(const NotesFolder& folder, std::string_view path) {
  auto absolute = resolve_note_path(folder, path);
  if (!absolute) return std::unexpected(absolute.error());
  // A link to a file is followed; non-blocking so that a FIFO named like a note cannot stall the notes thread
  // before its type is seen.
  platform::File file(::open(absolute->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return errno_error(errno);
  auto entry = entry_of_descriptor(file.fd());
  if (!entry) return std::unexpected(entry.error());
  if (!S_ISREG(entry->mode)) return not_regular();
  NoteFileRead out{entry->stat, {}};
  // The reported size is only a first guess for the buffer. A 10-byte file fills it, gets more
  // room, reads 0 bytes at the end and is cut back to 10.
  out.bytes.resize(std::min<std::uint64_t>(entry->stat.size, kNoteReadMaxBytes));
  std::size_t used = 0;
  while (used < kNoteReadMaxBytes) {
    // A file that grew since its size was read gets room in steps, never past the limit.
    if (used == out.bytes.size()) out.bytes.resize(std::min(kNoteReadMaxBytes, used + 4096));
    const ssize_t n = ::read(file.fd(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.bytes.resize(used);
  return out;
}

// Unlike read_note_file, this does not follow a link at the last component, so a linked note can
// be read yet gives an error here.
std::expected<NoteFileStat, FileError> stat_note_file(const NotesFolder& folder, std::string_view path) {
  auto absolute = resolve_note_path(folder, path);
  if (!absolute) return std::unexpected(absolute.error());
  auto entry = regular_entry(*absolute);
  if (!entry) return std::unexpected(entry.error());
  return entry->stat;
}

std::expected<NoteFileStat, FileError> create_note_file(const NotesFolder& folder, std::string_view path,
                                                        std::string_view bytes, std::optional<std::int64_t> modified) {
  if (auto made = ensure_parent_folders(folder, path); !made) return std::unexpected(made.error());
  auto absolute = resolve_note_path(folder, path);
  if (!absolute) return std::unexpected(absolute.error());
  auto file = folder.fs->open(*absolute, platform::OpenMode::create_new);
  if (!file) return std::unexpected(file.error());
  // The steps run inside a lambda so that each failure leaves through the same close and removal
  // below.
  auto written = [&]() -> std::expected<NoteFileStat, FileError> {
    if (auto w = file->write_all(bytes); !w) return std::unexpected(w.error());
    if (modified) {
      // The access time is left as it is. A modified value of 1,700,000,000,123 ms becomes
      // 1,700,000,000 s and 123,000,000 ns.
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(*modified / 1000), (*modified % 1000) * 1'000'000}};
      if (::futimens(file->fd(), times) != 0) return errno_error(errno);
    }
    if (auto s = file->sync(); !s) return std::unexpected(s.error());
    auto entry = entry_of_descriptor(file->fd());
    if (!entry) return std::unexpected(entry.error());
    return entry->stat;
  }();
  file->close();
  // The half-written file was made by this call, so it can go. A failed removal is ignored and the
  // caller sees the error that came first.
  if (!written) (void)folder.fs->remove_file(*absolute);
  return written;
}

// The note ends up as a new file with another inode, so its identity changes and the returned stat
// has to replace the stored one.
std::expected<NoteFileStat, FileError> replace_note_file(const NotesFolder& folder, std::string_view path,
                                                         std::string_view bytes) {
  auto absolute = resolve_note_path(folder, path);
  if (!absolute) return std::unexpected(absolute.error());
  auto note = regular_entry(*absolute);
  if (!note) return std::unexpected(note.error());
  const std::string directory(parent_of(*absolute));
  std::string temporary;
  // A name left behind by an earlier run moves the search to the next attempt number. If all
  // attempts are taken, temporary stays empty.
  for (int attempt = 0; attempt < kNoteTemporaryAttempts && temporary.empty(); ++attempt) {
    std::string candidate = directory + "/" + temporary_note_name(stem_of_path(path), attempt);
    if (!folder.fs->status_no_follow(candidate)) temporary = std::move(candidate);
  }
  if (temporary.empty()) return note_file_error(FsErrorKind::already_exists, kNoTemporaryName);
  auto file = folder.fs->open(temporary, platform::OpenMode::create_new);
  if (!file) return std::unexpected(file.error());
  auto replaced = [&]() -> std::expected<void, FileError> {
    // The mask strips the file type and keeps the permission bits: 0100640 becomes 0640. Without
    // this the note would take on the temporary file's mode.
    if (::fchmod(file->fd(), note->mode & 07777) != 0) return errno_error(errno);
    if (auto w = file->write_all(bytes); !w) return w;
    // Synced before the rename, or a crash could leave the note's name on content that had not
    // reached the disk.
    if (auto s = file->sync(); !s) return s;
    file->close();
    return folder.fs->rename_file(temporary, *absolute);
  }();
  if (!replaced) {
    file->close();
    (void)folder.fs->remove_file(temporary);
    return std::unexpected(replaced.error());
  }
  return stat_note_file(folder, path);
}

std::expected<NoteFileStat, FileError> move_note_file(const NotesFolder& folder, std::string_view from,
                                                      std::string_view to) {
  auto source = resolve_note_path(folder, from);
  if (!source) return std::unexpected(source.error());
  auto moving = regular_entry(*source);
  if (!moving) return std::unexpected(moving.error());
  if (auto made = ensure_parent_folders(folder, to); !made) return std::unexpected(made.error());
  auto target = resolve_note_path(folder, to);
  if (!target) return std::unexpected(target.error());
  auto present = entry_no_follow(*target);
  if (present) {
    // Only the same file may stand at the target: a change of letter case, or the same name.
    if (present->stat.identity != moving->stat.identity) return note_file_error(FsErrorKind::already_exists, kNoteNameTaken);
    // The target name already exists as this very file, so a rename that refuses existing names
    // would not do.
    if (auto moved = folder.fs->rename_file(*source, *target); !moved) return std::unexpected(moved.error());
  } else if (present.error().kind != FsErrorKind::not_found) {
    // Any failure other than not_found leaves open whether the name is free, so nothing is moved.
    return std::unexpected(present.error());
  } else if (auto moved = folder.fs->rename_file_no_replace(*source, *target); !moved) {
    // A file can appear at the target after the look above. The no-replace rename catches that,
    // and it is reported like a name found taken at once.
    if (moved.error().kind == FsErrorKind::already_exists) return note_file_error(FsErrorKind::already_exists, kNoteNameTaken);
    return std::unexpected(moved.error());
  }
  return stat_note_file(folder, to);
}

std::expected<void, FileError> remove_note_file(const NotesFolder& folder, std::string_view path) {
  auto absolute = resolve_note_path(folder, path);
  if (!absolute) return std::unexpected(absolute.error());
  if (auto entry = regular_entry(*absolute); !entry) return std::unexpected(entry.error());
  return folder.fs->remove_file(*absolute);
}

// Lists one level in whatever order the directory yields. Only entries of kind file carry a stat,
// and the folder itself must not be a link.
std::expected<std::vector<NoteFolderEntry>, FileError> list_note_folder(const std::string& absolute) {
  platform::File dir(::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return errno_error(errno);
  DIR* stream = ::fdopendir(dir.fd());
  if (stream == nullptr) return errno_error(errno);
  // fdopendir takes over the descriptor only on success, so it is released after the null check.
  // From here closedir closes it, and fd is just borrowed for the statx calls.
  const int fd = dir.release();
  std::vector<NoteFolderEntry> entries;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // has to be zero before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    NoteFolderEntry out{std::string(name), NoteEntryKind::other, {}};
    unsigned char type = entry->d_type;
    struct statx st {};
    // A regular file needs its size and times, and some file systems do not report a type at all.
    // Known folders and links skip the extra call.
    const bool need_stat = type == DT_REG || type == DT_UNKNOWN;
    if (need_stat) {
      if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        errno = 0;  // gone since it was listed
        continue;
      }
      // The fresh mode overrides the listed type, so an entry that turned from file to folder in
      // between is listed as a folder.
      type = S_ISREG(st.stx_mode) ? DT_REG : S_ISDIR(st.stx_mode) ? DT_DIR : S_ISLNK(st.stx_mode) ? DT_LNK : DT_UNKNOWN;
    }
    switch (type) {
      case DT_REG:
        out.kind = NoteEntryKind::file;
        out.stat = entry_of(st).stat;
        break;
      case DT_DIR: out.kind = NoteEntryKind::folder; break;
      case DT_LNK: out.kind = NoteEntryKind::link; break;
      default: break;
    }
    entries.push_back(std::move(out));
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int failure = errno;
  ::closedir(stream);
  if (failure != 0) return errno_error(failure);
  return entries;
}

}  // namespace nomvel::notes
