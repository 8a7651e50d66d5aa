#pragma once
// The native side of the media commands: the bounded read of a file the person picked for import, and handing a
// file to the desktop (opened with its default application, or shown selected in the file manager). Both run on
// the blocking pool, never on the UI thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "nomvel/desktop/command_future.hpp"

namespace nomvel::platform {
class DesktopOpener;
}
namespace nomvel::platform::host {
class ManagedState;
}

namespace nomvel::desktop {

class FileManagerReveal;

inline constexpr std::size_t kImportFileMaxBytes = 33'554'432;
// The longest path the shell hand-over takes, in UTF-16 units.
inline constexpr std::size_t kShellPathMaxUnits = 32'766;

enum class ImportFault : std::uint8_t { CouldNotBeOpened, CouldNotBeRead, NotARegularFile, TooLarge };
// "could not be opened", "could not be read", "not a regular file", "too large".
std::string_view import_fault_text(ImportFault fault);

// The whole file, at most 32 MiB. The name is opened without following a link and checked through the descriptor
// before anything is read, so a link is refused as it stands and a FIFO or device never blocks the call.
std::expected<std::string, ImportFault> read_import_file(std::string_view path);

// Whether the name is a regular file as it stands: not a directory, a device or a link (which is not followed).
bool is_plain_file(std::string_view path);

// Whether the path went to the desktop: false for a path with a NUL, invalid UTF-8, or outside 1 to 32,766 UTF-16
// units. `reveal` shows it selected through the file manager; otherwise the desktop's opener starts with the path
// as its one argument, never through a shell.
bool open_path_in_shell(std::string_view path, bool reveal, platform::DesktopOpener& opener,
                        FileManagerReveal& file_manager);


// How long `media_import` waits for storage to admit the picked file.
inline constexpr std::chrono::seconds kMediaImportReplyLimit{8};
inline constexpr std::string_view kMediaImportPickerTitle = "Import File";

// The bodies of `media_import`, `media_open`, `media_admit_remote` and `link_describe`, or none for any other name.
AsyncCommandBody media_command_body(std::string_view name);
// The last two of them.
AsyncCommandBody media_admit_body(std::string_view name);
// Managed state for them: the Work canvas they read and edit, the one in Work storage.
void install_media_canvas(platform::host::ManagedState& state);

}  // namespace nomvel::desktop
