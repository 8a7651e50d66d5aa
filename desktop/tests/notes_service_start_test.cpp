// The notes service's hand-over to the shell, over a scripted library and mailbox; the log read from standard error.
#include "nomvel/desktop/notes_service_start.hpp"

#include <gtest/gtest.h>

#include "admission_stand_ins.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"

namespace notes_service_start_test {

using namespace nomvel;
using admission_stand_ins::count_lines_starting;

// Refuses each call, because the test never uses the service; only who keeps it alive matters
// here.
struct QuietNotes final : app::NotesService {
  bool call(core::ids::ProfileId, const core::notes::NoteCall&,
            std::move_only_function<void(core::notes::NoteResponse)>&) override {
    return false;
  }
};

TEST(NotesServiceStart, TheServiceGoesToTheShellOnceOrItsFailureIsLoggedOnce) {
  const struct {
    const char* what;
    bool starts;
    bool accepted;
    std::size_t not_started_lines;
    std::size_t refused_lines;
    bool service_alive_after;  // whether anybody still holds the service
  } cases[] = {
      {"started and taken", true, true, 0, 0, true},
      {"refused by the shell", true, false, 0, 1, false},
      {"failed to start", false, true, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Weak, so that the test does not keep the service alive itself and the last column can tell
    // whether a message still does.
    std::weak_ptr<app::NotesService> made;
    std::vector<app::ShellMessage> taken;
    std::size_t sends = 0;
    std::string folder_seen;
    ::testing::internal::CaptureStderr();
    desktop::start_notes_service(
        [&](const std::string& folder) -> std::expected<std::shared_ptr<app::NotesService>, std::string> {
          folder_seen = folder;
          // This text must reach the log behind the fixed prefix of the not-started line.
          if (!c.starts) return std::unexpected(std::string("the folder is locked"));
          auto service = std::make_shared<QuietNotes>();
          made = service;
          return service;
        },
        "/data/notes",
        [&](app::ShellMessage message) {
          // Counted before the answer, so a refused message is still one send, while a failed
          // start must make none.
          ++sends;
          // A refused message ends with this by-value parameter and takes the service with it, so
          // the second row expects no holder.
          if (!c.accepted) return false;
          taken.push_back(std::move(message));
          return true;
        });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder_seen, "/data/notes");
    EXPECT_EQ(sends, c.starts ? 1u : 0u);
    EXPECT_EQ(count_lines_starting(log, "notes: service did not start: the folder is locked"), c.not_started_lines);
    EXPECT_EQ(count_lines_starting(log, "notes: the shell refused its notes service"), c.refused_lines);
    // Read while `taken` is in scope: in the first row its message is what owns the service.
    EXPECT_EQ(!made.expired(), c.service_alive_after);
    if (!taken.empty()) {
      EXPECT_EQ(taken[0].kind(), app::shell_kind::kStartNotesService);
      const auto held = taken[0].detach<std::shared_ptr<app::NotesService>>(8);
      ASSERT_TRUE(held);
      // The shell must get the very object the starter made, so the pointers are compared.
      EXPECT_EQ(held->get(), made.lock().get());
    }
  }
}

}  // namespace notes_service_start_test
