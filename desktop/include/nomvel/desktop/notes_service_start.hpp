#pragma once
// The notes library's service started for the desktop on the notes folder and handed to the browser shell, which
// owns it from then on. Without it the program goes on without notes.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/app/actor/handle.hpp"

namespace nomvel::app {
class NotesService;
}

namespace nomvel::desktop {

inline constexpr std::string_view kNotesDidNotStart = "notes: service did not start: ";
inline constexpr std::string_view kNotesRefusedByShell = "notes: the shell refused its notes service";

// The library's start on a folder: the running service, or the error's text.
using NotesLibraryStart =
    std::function<std::expected<std::shared_ptr<app::NotesService>, std::string>(const std::string& folder)>;
// Hands a message to the shell's mailbox; false when it refused it.
using ShellMessageSend = std::function<bool(app::ShellMessage message)>;

// Starts the service and sends it to the shell in one notes-service message. A start that fails, and a shell that
// refuses the service (which is then dropped), are logged once each.
void start_notes_service(const NotesLibraryStart& start, const std::string& folder, const ShellMessageSend& send);

}  // namespace nomvel::desktop
