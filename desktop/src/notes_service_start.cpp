/*
 * Runs the start function for a folder and sends the resulting service to the shell in one
 * message, logging failures because the caller gets no result.
 */
#include "nomvel/desktop/notes_service_start.hpp"

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::desktop {

void start_notes_service(const NotesLibraryStart& start, const std::string& folder, const ShellMessageSend& send) {
  if (!start) return;
  auto service = start(folder);
  // A start may also succeed with a null pointer, which is logged as "no service".
  if (!service || !*service) {
    base::write_log_line(std::string(kNotesDidNotStart) + (service ? std::string("no service") : service.error()));
    return;
  }
  app::ShellMessage message(app::shell_kind::kStartNotesService);
  message.attach(8, std::move(*service));
  // A refused message drops its service with it.
  if (!send || !send(std::move(message))) base::write_log_line(kNotesRefusedByShell);
}

}  // namespace nomvel::desktop
