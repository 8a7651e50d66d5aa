// The desktop's notes host over the real notes service in a scratch data folder: what reaches the main web view,
// in which order against the answer, and where a reveal goes.
#include "nomvel/desktop/notes_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/platform/fakes.hpp"

namespace notes_host_test {

using namespace nomvel;
namespace response = core::notes::response;

class NotesHostProjection final : public desktop::ProjectionHost {
 public:
  bool has_privileged_webview(std::string_view label) override { return label == "main"; }
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    log(std::string(label) + " " + script);
    return std::nullopt;
  }
  void log_line(std::string_view line) override { log("log " + std::string(line)); }
  void log(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

class NotesHostFileManager final : public desktop::FileManagerReveal {
 public:
  bool show_selected(const std::filesystem::path& path) override {
    shown.push_back(path.string());
    return true;
  }
  std::vector<std::string> shown;
};

core::notes::NoteResponse ask(app::NotesService& service, core::ids::ProfileId profile, core::notes::NoteCall call,
                              NotesHostProjection& projection) {
  auto answer = std::make_shared<std::promise<core::notes::NoteResponse>>();
  auto future = answer->get_future();
  std::move_only_function<void(core::notes::NoteResponse)> reply = [answer, &projection](core::notes::NoteResponse r) {
    projection.log("reply");
    answer->set_value(std::move(r));
  };
  EXPECT_TRUE(service.call(profile, call, reply));
  EXPECT_FALSE(reply);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return response::Error{core::notes::NoteError::OutcomeUnknown};
  }
  return future.get();
}

TEST(DesktopNotesHost, AChangeReachesTheMainViewBeforeItsAnswerAndARevealRunsOffTheServiceThread) {
  platform::ScratchDirectory data;
  auto projection = std::make_shared<NotesHostProjection>();
  auto file_manager = std::make_shared<NotesHostFileManager>();
  std::vector<std::move_only_function<void()>> jobs;
  std::mutex jobs_mutex;
  auto service = desktop::desktop_notes_start(projection, file_manager, [&](std::move_only_function<void()> job) {
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(std::move(job));
  })(data.path());
  ASSERT_TRUE(service) << service.error();
  const auto profile = core::ids::ProfileId::generate();

  const auto made = ask(**service, profile, core::notes::call::Create{"request-0000000001", "# Pinned\nbody"}, *projection);
  ASSERT_TRUE(std::holds_alternative<response::Applied>(made));
  const std::string id = std::get<response::Applied>(made).summary.id;
  projection->entries.clear();
  ASSERT_TRUE(std::holds_alternative<response::Applied>(
      ask(**service, profile, core::notes::call::SetPinned{id, true}, *projection)));
  ASSERT_EQ(projection->entries.size(), 2u);
  EXPECT_EQ(projection->entries[1], "reply");
  const std::string& script = projection->entries[0];
  EXPECT_EQ(script.rfind("main window.dispatchEvent(new CustomEvent(\"nomvel:notes-changed\"", 0), 0u) << script;
  std::size_t last = 0;
  for (const std::string& key : {"\"profile\":\"" + profile.to_string() + "\"", "\"notes\":[{\"id\":\"" + id + "\"",
                                std::string("\"reset\":"), std::string("\"links\":")}) {
    const std::size_t at = script.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << script;
    EXPECT_GT(at, last) << key;
    last = at;
  }

  projection->entries.clear();
  ASSERT_TRUE(std::holds_alternative<response::Done>(
      ask(**service, profile, core::notes::call::Reveal{std::nullopt}, *projection)));
  EXPECT_EQ(projection->entries, std::vector<std::string>{"reply"});
  EXPECT_TRUE(file_manager->shown.empty());
  std::lock_guard lock(jobs_mutex);
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  EXPECT_EQ(file_manager->shown, std::vector<std::string>{data / ("notes/" + profile.to_string() + "/Notes")});
}

}  // namespace notes_host_test
