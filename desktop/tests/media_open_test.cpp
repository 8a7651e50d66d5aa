// media_open through the program's command road: the record is asked of the shell by its id, and only a media
// record's own blob goes to the desktop's opener (a recording program here), never a path from the front-end.

#include "nomvel/desktop/media_open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_call_rig.hpp"

namespace media_open_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace res = core::resources;
namespace fs = std::filesystem;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;

constexpr std::string_view kProfile = "01J0000000000000000000000A";
constexpr std::string_view kRecord = "01J0000000000000000000000R";

// The command body is handed over as a plain function, which cannot capture a fixture, so the rig
// is found through the static `current`. It must be set whenever the command runs.
asio::awaitable<CommandAnswer> manual_media_open(const CommandCall& call) {
  return run_media_open<ManualTimer>(call, *shell_call_rig::ShellCallRig::current);
}

// This reveal reports failure for each path, so an answer of true in these tests does not rest on
// the file manager.
class NoReveal final : public FileManagerReveal {
 public:
  bool show_selected(const fs::path&) override { return false; }
};

struct MediaOpens : shell_call_rig::ShellCallRig {
  // The opener is a shell one-liner. After `-c` and the script, sh takes the next word as $0, here
  // the output file, and what the opener appends arrives as "$@". The member `scratch` is usable
  // here because members are initialized before the constructor's body runs.
  MediaOpens() : ShellCallRig("media_open", &manual_media_open) {
    host.state().manage(std::make_shared<MediaFolder>(MediaFolder{scratch / "media"}));
    host.state().manage(std::shared_ptr<FileManagerReveal>(std::make_shared<NoReveal>()));
    // Each argument the opener was given, one per line.
    host.state().manage(std::make_shared<platform::DesktopOpener>(platform::DesktopOpener::Programs{
        {"/bin/sh", "-c", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"", scratch / "opened"}}));
  }
  std::string body(std::string_view id) {
    return R"({"expectedProfile":")" + std::string(kProfile) + R"(","id":")" + std::string(id) + R"("})";
  }
  // Settles until the command answered, at most ten seconds of the pool's real time.
  std::vector<InvokeAnswer> answers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host.answers().empty() && std::chrono::steady_clock::now() < until) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the deadline the list may still be empty, in which case the caller's comparison fails
    // instead of waiting forever.
    return host.answers();
  }
  // The blob of `digest` in the profile's folder, as storage keeps it.
  fs::path stored(std::string_view digest) {
    const fs::path path = scratch / ("media/" + std::string(kProfile) + "/" + std::string(digest));
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the blob is complete on disk
    // before its path is returned.
    std::ofstream(path) << "blob";
    return path;
  }
  platform::ScratchDirectory scratch;
};

res::ResourceRecord record_of(res::ResourceContent content) {
  res::ResourceRecord record;
  record.id = std::string(kRecord);
  record.draft.content = std::move(content);
  return record;
}

TEST(MediaOpen, OpensTheBlobOfAMediaRecordOnly) {
  const std::string digest(64, 'f');
  const InvokeAnswer opened{true, "true"};
  const InvokeAnswer refused{true, "false"};
  struct Case {
    std::string name;
    std::optional<res::ResourceResponse> response;  // none: the shell drops the call unanswered
    InvokeAnswer answer;
  };
  res::content::Media media;
  media.asset.digest = digest;
  res::ResourceRecord trashed = record_of(media);
  // This copy differs from the first record in the flag alone, so its refusal can have no other
  // cause.
  trashed.trashed = true;
  const Case cases[] = {
      {"a media record", res::response::Record{record_of(media)}, opened},
      {"a trashed one", res::response::Record{trashed}, refused},
      {"a note", res::response::Record{record_of(res::content::Note{})}, refused},
      {"not found", res::response::Error{res::ResourceError::NotFound}, refused},
      {"no answer", std::nullopt, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaOpens t;
    // The blob is put in place for the refused cases as well, which ties their refusal to the
    // record or the missing answer and not to an absent file.
    t.stored(digest);
    t.invoke("main", t.body(kRecord));
    app::ShellMessage message = t.take_call(app::shell_kind::kResourceCall);
    const auto* call = message.attached<res::ResourceCall>(app::kCommandTextAt);
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(std::holds_alternative<res::call::Get>(*call));
    // The command passes on the id it was given and leaves it to the returned record to name the
    // digest.
    EXPECT_EQ(std::get<res::call::Get>(*call).id, kRecord);
    if (c.response) {
      t.answer<app::ResourceCallReply>(message, res::ResourceReply{std::string(kProfile), *c.response});
    } else {
      // Destroying the message with its reply unsent stands for a shell that goes away; the
      // command must then answer false instead of waiting.
      app::ShellMessage dropped = std::move(message);
    }
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{c.answer});
    if (c.answer != opened) continue;
    std::string lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The opener's program runs as a process of its own and may still be writing when the command
    // has answered. The redirection creates the file before any text is in it, so the loop waits
    // for a closing line break.
    while (std::chrono::steady_clock::now() < until) {
      // A new stream is needed in each round: inserting from a file that is missing or empty sets
      // the fail bit, which would block later reads into the same stream.
      std::stringstream text;
      text << std::ifstream(t.scratch / "opened").rdbuf();
      lines = text.str();
      if (!lines.empty() && lines.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Comparing the whole text also shows that the opener received exactly one argument, the
    // blob's path.
    EXPECT_EQ(lines, t.scratch / ("media/" + std::string(kProfile) + "/" + digest) + "\n");
  }
  // A page outside the browser windows reaches nothing.
  MediaOpens t;
  t.invoke("panel", t.body(kRecord));
  EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{refused});
  EXPECT_EQ(t.shell.queued(), 0u);
}

TEST(MediaOpen, OnlyAStoredRegularFileUnderTheLowerCaseDigestOpens) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string name;
    std::string id;
    std::string digest;                       // the record's
    std::function<void(MediaOpens&)> arrange;  // what stands at the blob's path
    bool opened;
  };
  // This gives the path without creating anything, so a case can put a directory or a link where
  // the blob would be.
  const auto blob = [&](MediaOpens& t) {
    return fs::path(t.scratch / ("media/" + std::string(kProfile) + "/" + lower));
  };
  // An upper-case digest opens the blob stored under lower case, so the digest is lowered before
  // the path is built. The symbolic link is refused although its target is a regular file, so the
  // check must look at the entry itself and not follow it.
  const Case cases[] = {
      {"upper-case digest", std::string(kRecord), upper, [&](MediaOpens& t) { t.stored(lower); }, true},
      {"removed", std::string(kRecord), lower, [&](MediaOpens& t) { fs::remove(t.stored(lower)); }, false},
      {"a directory", std::string(kRecord), lower, [&](MediaOpens& t) { fs::create_directories(blob(t)); }, false},
      {"a link to a file", std::string(kRecord), lower,
       [&](MediaOpens& t) {
         const fs::path target = t.scratch / "elsewhere";
         std::ofstream(target) << "x";
         fs::create_directories(blob(t).parent_path());
         fs::create_symlink(target, blob(t));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaOpens t;
    // The file system has to be arranged before the invoke, as the command may look at the path as
    // soon as the record arrives.
    c.arrange(t);
    t.invoke("main", t.body(c.id));
    app::ShellMessage message = t.take_call(app::shell_kind::kResourceCall);
    res::content::Media media;
    media.asset.digest = c.digest;
    t.answer<app::ResourceCallReply>(message, res::ResourceReply{std::string(kProfile),
                                                                 res::response::Record{record_of(media)}});
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, c.opened ? "true" : "false"})});
  }
  // A record id in lower case never reaches the shell.
  MediaOpens t;
  t.invoke("main", t.body("01j0000000000000000000000r"));
  EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, "false"})});
  EXPECT_EQ(t.shell.queued(), 0u);
}

}  // namespace media_open_test
