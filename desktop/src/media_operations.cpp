/*
 * Runs the media import and media open commands, and hands checked paths to the desktop. An import
 * lets the person pick a file, reads it within a size limit, sends the bytes to storage through
 * the shell and announces the new record to the library views. The picker and the file read run as
 * blocking jobs that the coroutine awaits, and storage's reply is awaited with a time limit.
 * media_command_body() maps a command name to its coroutine.
 */
#include "nomvel/desktop/media_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <asio/steady_timer.hpp>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/chrome_futures.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/media_open.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/platform/desktop_opener.hpp"

namespace nomvel::desktop {

namespace media_operations {

// Owns one file descriptor and closes it on destruction; a negative value owns nothing. Copying is
// off because two owners would close the same number twice, and the second close could hit a file
// opened in between.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Code points above U+FFFF take a surrogate pair, so "a" followed by U+1F600 counts as 3 units. On
// malformed UTF-8 `valid` turns false and the count covers only the text before it.
std::size_t utf16_units(std::string_view text, bool& valid) {
  std::size_t units = 0;
  valid = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = core::utf8::next(text, at);
    if (!c) {
      valid = false;
      return units;
    }
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace media_operations

std::string_view import_fault_text(ImportFault fault) {
  switch (fault) {
    case ImportFault::CouldNotBeOpened: return "could not be opened";
    case ImportFault::CouldNotBeRead: return "could not be read";
    case ImportFault::NotARegularFile: return "not a regular file";
    case ImportFault::TooLarge: return "too large";
  }
  // Reached only for a value outside the enumeration.
  return "could not be read";
}

// Works in three steps: locate the file without opening its contents, check type and size, then
// reopen that same file and read it.
std::expected<std::string, ImportFault> read_import_file(std::string_view path) {
  using media_operations::Descriptor;
  const std::string name(path);
  // A null byte inside the name would cut it short at c_str(), and a different file would be
  // opened than the one named.
  if (name.empty() || name.find('\0') != std::string::npos) return std::unexpected(ImportFault::CouldNotBeOpened);
  // A path descriptor opens nothing behind the name: no device is opened, no FIFO waits for a writer, and a final
  // link is the link itself.
  const Descriptor located(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (located.get() < 0) return std::unexpected(ImportFault::CouldNotBeOpened);
  struct stat info {};
  if (::fstat(located.get(), &info) != 0) return std::unexpected(ImportFault::CouldNotBeRead);
  // This also refuses a symbolic link in the last position, because the descriptor then stands for
  // the link itself.
  if (!S_ISREG(info.st_mode)) return std::unexpected(ImportFault::NotARegularFile);
  if (static_cast<std::uint64_t>(info.st_size) > kImportFileMaxBytes) return std::unexpected(ImportFault::TooLarge);
  // The same file reopened for reading through its descriptor, never through the name again.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(located.get());
  // O_NOFOLLOW is absent here because the /proc entry is itself a link that has to be followed.
  const Descriptor file(::open(by_descriptor.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(ImportFault::CouldNotBeOpened);
  struct stat reopened {};
  // Device and inode together identify a file, so this confirms that the reopened file is the one
  // whose type and size were checked.
  if (::fstat(file.get(), &reopened) != 0 || reopened.st_dev != info.st_dev || reopened.st_ino != info.st_ino) {
    return std::unexpected(ImportFault::CouldNotBeRead);
  }
  std::string bytes;
  // The spare byte lets an unchanged file end without growing the buffer: 100 bytes get a buffer
  // of 101, so after the 100 are in there is still room for the read that returns 0.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // The file grew while it was read: one byte past the limit is enough to refuse it.
      if (have > kImportFileMaxBytes) return std::unexpected(ImportFault::TooLarge);
      // The buffer doubles but stops at one byte past the limit. The check above has already
      // returned at that size, so the resize always adds room, and the next read is not asked for
      // zero bytes, which would look like the end of the file.
      bytes.resize(std::min(bytes.size() * 2, kImportFileMaxBytes + 1));
    }
    const ssize_t got = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ImportFault::CouldNotBeRead);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kImportFileMaxBytes) return std::unexpected(ImportFault::TooLarge);
  bytes.resize(have);
  return bytes;
}

// The length limit is counted in UTF-16 units, not bytes, and malformed UTF-8 or an empty path is
// refused. Nothing is started until these checks pass.
bool open_path_in_shell(std::string_view path, bool reveal, platform::DesktopOpener& opener,
                        FileManagerReveal& file_manager) {
  if (path.find('\0') != std::string_view::npos) return false;
  bool valid = false;
  const std::size_t units = media_operations::utf16_units(path, valid);
  if (!valid || units < 1 || units > kShellPathMaxUnits) return false;
  if (reveal) return file_manager.show_selected(std::filesystem::path(std::string(path)));
  return opener.open(path);
}


namespace media_operations {

using core::resources::ResourceError;
namespace media_import = ipc::media_import;

CommandAnswer import_refused(ResourceError error) {
  return answer_value(ipc::MediaImportV1(media_import::Refused{error}));
}

// The picker, the bounded read and storage's admission, each waiting off the command's worker. A refused read or
// admission is an outcome the front-end shows; a closed picker is "cancelled".
asio::awaitable<CommandAnswer> media_import_body(const CommandCall& call) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  if (!admit_open_browser_future(call)) co_return import_refused(ResourceError::Unavailable);
  // The profile and the installed services are checked before the picker opens, so nobody chooses
  // a file for an import that cannot start.
  const auto profile = core::parse_canonical_ulid(*expected);
  if (!profile) co_return import_refused(ResourceError::Invalid);
  const auto services = installed_state<AppServices>(call);
  const auto chooser = installed_state<platform::host::BlockingFileChooser>(call);
  if (!services || !chooser) co_return import_refused(ResourceError::Unavailable);
  platform::host::FileDialogRequest request;
  request.kind = platform::host::FileDialogRequest::Kind::Open;
  request.title = std::string(kMediaImportPickerTitle);
  // The job holds its own copy of `chooser` and owns the request, so both last as long as the
  // blocking dialog does.
  const auto chosen = co_await run_blocking_job([chooser, request = std::move(request)]() mutable {
    return choose_local_file(*chooser, std::move(request));
  });
  // Three layers are unpacked in order: the job itself failed, the picker was closed without a
  // choice, or the chosen path is empty.
  if (!chosen) co_return import_refused(ResourceError::Unavailable);
  if (!*chosen) co_return answer_value(ipc::MediaImportV1(media_import::Cancelled{}));
  if ((*chosen)->empty()) co_return import_refused(ResourceError::Invalid);
  const std::string path = **chosen;
  auto bytes = co_await run_blocking_job([path] { return read_import_file(path); });
  if (!bytes) co_return import_refused(ResourceError::Unavailable);
  // The outer result tells whether the job ran, the inner one whether the file could be read. Only
  // TooLarge keeps a meaning of its own, as Capacity; the other faults become Invalid.
  if (!*bytes) {
    co_return import_refused((*bytes).error() == ImportFault::TooLarge ? ResourceError::Capacity
                                                                        : ResourceError::Invalid);
  }
  core::resources::MediaImportRequest admission;
  admission.request_id = core::new_time_ordered_id();
  admission.bytes = std::move(**bytes);
  // Only the last path component is sent: "/home/a/cat.png" is admitted as "cat.png", and the
  // folder is left out.
  admission.name = std::filesystem::path(path).filename().string();
  auto receiver = app::request_media_admission(window_scoped_shell(call, services->shell),
                                               core::ids::ProfileId(*profile), std::move(admission));
  auto reply = co_await app::wait_for_reply_within<core::resources::ResourceReply, asio::steady_timer>(
      receiver, kMediaImportReplyLimit);
  // No reply within kMediaImportReplyLimit is reported as Unavailable.
  if (!reply) co_return import_refused(ResourceError::Unavailable);
  if (auto* record = std::get_if<core::resources::response::Record>(&reply->response)) {
    // The library views of the main window read the new file again; the import answers either way.
    if (const auto manager = call.context.app().manager) {
      ManagedStateProjectionHost host(manager->state);
      // Has to come before the record is moved into the answer below, since it reads the record's
      // id and revision.
      static_cast<void>(notify_media_changed(host, *expected, record->record.id, record->record.revision));
    }
    co_return answer_value(ipc::MediaImportV1(media_import::Imported{std::move(record->record)}));
  }
  if (const auto* error = std::get_if<core::resources::response::Error>(&reply->response)) {
    co_return import_refused(error->error);
  }
  co_return import_refused(ResourceError::Invalid);
}

asio::awaitable<CommandAnswer> media_open_body(const CommandCall& call) {
  return run_media_open<asio::steady_timer>(call, platform::real_clock());
}

}  // namespace media_operations

// Built on the first call and then shared by every caller; C++ makes that first construction
// happen once even if threads race.
platform::DesktopOpener& media_opener() {
  static platform::DesktopOpener opener(platform::DesktopOpener::desktop_programs(), {},
                                        "media: the desktop did not open the file");
  return opener;
}

// Returns null for any name other than the two media commands.
AsyncCommandBody media_command_body(std::string_view name) {
  if (name == "media_import") return &media_operations::media_import_body;
  return name == "media_open" ? &media_operations::media_open_body : nullptr;
}

}  // namespace nomvel::desktop
