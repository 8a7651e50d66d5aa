// The browser frame's asynchronous commands in a real host: futures on an io_context the test polls with the manual
// clock, a shell whose mailbox the test reads and answers, real picture files in a scratch folder and a chooser that
// answers what the test queued.

#include "nomvel/desktop/chrome_futures.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/store/hub/profile_avatar_photo.hpp"

namespace chrome_futures_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using admission_stand_ins::count_lines_starting;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// A ULID of 26 characters in upper case. The identifier cases below derive bad lengths from it:
// dropping the first character gives 25, adding one gives 27.
constexpr std::string_view kItem = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// The first member tells whether the invoke resolved or was rejected, so kNull and kRejectNull
// carry the same JSON and still compare as different answers.
const InvokeAnswer kNull{true, "null"};
const InvokeAnswer kRejectNull{false, "null"};
const InvokeAnswer kFalse{true, "false"};

// Instantiates the body with ManualTimer, so its wait for the shell's reply and its time limit
// advance with the fixture's clock instead of real time.
asio::awaitable<CommandAnswer> manual_profiles_get(const CommandCall& call) {
  return run_profiles_get<ManualTimer>(call);
}
asio::awaitable<CommandAnswer> manual_page_source(const CommandCall& call) {
  return run_page_source<ManualTimer>(call);
}
// The shell waits on the manual clock; every other body as the program runs it.
AsyncCommandBody manual_body(std::string_view name) {
  if (name == "profiles_get") return &manual_profiles_get;
  if (name == "page_source") return &manual_page_source;
  // Commands without a manual variant get the program's own body, so a blocking job among them
  // runs in real time and needs answered() rather than settle().
  return command_future_body(name);
}

// Each pixel has alpha 255, so the picture has no transparency. Green is the pixel index cut to 8
// bits: pixel 255 gets 255 and pixel 256 starts again at 0, which keeps the picture from being one
// flat colour.
std::string opaque_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    rgba.insert(rgba.end(), {200, static_cast<std::uint8_t>(i), 40, 255});
  }
  return image::encode_png_rgba(rgba, width, height).value();
}

// Binary mode keeps the bytes unchanged. The stream is a temporary that closes at the end of the
// statement, so the file is complete before a pick reads it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test drives one command through the recording host and plays the shell itself: invoke()
// starts the body, take_request() removes what it sent, the test replies or keeps the message, and
// settle() lets the body notice. Nothing moves the manual clock unless the test does.
class ChromeFutures : public ::testing::Test {
 protected:
  ChromeFutures() {
    // The clock source is a static pointer, so it must be set before a body creates a manual
    // timer, and it is cleared again in the destructor.
    ManualAsioClock::source = &clock;
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(coordinator);
  }
  ~ChromeFutures() override {
    // Closing the mailbox first and then advancing one poll interval gives bodies still waiting
    // for the shell a chance to end while the clock and io_context exist. The clock source is
    // cleared last because settle() still works with manual timers.
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    settle();
    future_invokes::release_blocking_jobs(io);
    ManualAsioClock::source = nullptr;
  }
  void run_ready() {
    // An io_context that ran out of work stays stopped, and poll() would then return at once
    // without running anything; restart() makes it usable again. poll() does not wait, so a job
    // still running on another thread is not covered here.
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  void settle() {
    // A waiting body looks for its reply once per poll interval of the manual clock. A reply that
    // was just sent, or a sender that was just dropped, is therefore not seen until the clock
    // moves by that interval.
    clock.advance(app::kChannelPollInterval);
    run_ready();
  }
  // Starts the invoke and runs what is ready; the refusal lines it wrote.
  std::size_t invoke(std::string_view label, std::string_view command, const std::string& body = "{}") {
    ::testing::internal::CaptureStderr();
    // The ready handlers run while stderr is still captured, so a refusal written by the body
    // before its first wait is counted along with anything written by the invoke itself.
    host.invoke(label, command, json_body(body));
    run_ready();
    return count_lines_starting(::testing::internal::GetCapturedStderr(), "security: blocked " + std::string(command));
  }
  // Runs the io_context until the invoke is answered: a blocking job resumes the body through it.
  std::optional<InvokeAnswer> answered(std::string_view label, std::string_view command,
                                       const std::string& body = "{}") {
    // Remembering the count separates a new answer from older ones, since host.last() alone could
    // return the result of an earlier invoke.
    const std::size_t before = host.answers().size();
    invoke(label, command, body);
    // Each round waits at most 10 ms of real time, so the loop gives up after about 100 s. If
    // invoke() already produced the answer, the loop does not run. The manual clock stays where it
    // is throughout.
    for (int i = 0; i < 10'000 && host.answers().size() == before; ++i) {
      io.restart();
      io.run_one_for(10ms);
    }
    return host.answers().size() > before ? host.last() : std::nullopt;
  }
  // The request the shell received from window `window`: its inner message.
  app::ShellMessage take_request(std::uint8_t kind, std::uint64_t window = 1) {
    return shell.take_window_request(kind, window);
  }
  std::optional<InvokeAnswer> last() const { return host.last(); }

  // Members are destroyed in reverse order, so the clock and the io_context outlive the host,
  // whose handler spawns work on io.
  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  // The handler captures the fixture and picks the body for each invoke by command name, so the
  // manual variants are used without changing the program's own table.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, manual_body(invoke.command));
  }};
};

TEST_F(ChromeFutures, TheProgramRunsTheseBodies) {
  for (const std::string_view name : {"profiles_get", "profile_avatar_pick", "sidebar_resize", "swipe_region",
                                      "page_source"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(chrome_future_body(name), nullptr);
    EXPECT_EQ(command_future_body(name), chrome_future_body(name));
  }
  // A name outside the chrome commands must yield nullptr, so that a lookup can tell it has no
  // body here.
  EXPECT_EQ(chrome_future_body("profiles_create"), nullptr);
  EXPECT_EQ(shell_reply_limit("profiles_get"), kProfilesReplyLimit);
  EXPECT_EQ(kProfilesReplyLimit, 8s);
  EXPECT_EQ(shell_reply_limit("page_source"), 8s);
}

// ---- profiles_get -------------------------------------------------------------------------------------------------

TEST_F(ChromeFutures, ProfilesGetAnswersTheShellsViewOfTheInvokingWindow) {
  invoke("browser-2", "profiles_get");
  // The request must carry window 2, matching the label browser-2; with the default window 1 the
  // test would not show that the invoking window is passed on.
  app::ShellMessage request = take_request(61, 2);
  auto sender = request.detach<base::ReplySender<app::ShellBytes>>(*app::shell_reply_at(61));
  ASSERT_TRUE(sender);
  // The sender is still alive and unused, so the body must keep waiting instead of answering
  // early.
  EXPECT_FALSE(last());
  ipc::ProfilesView view;
  view.current = std::string(kItem);
  view.private_tabs = 3;
  const std::string text = json::write(view);
  static_cast<void>(sender->send(app::ShellBytes(text.begin(), text.end())));
  settle();
  // The answer must equal the JSON the shell wrote, character for character.
  EXPECT_EQ(last(), (InvokeAnswer{true, text}));
}

TEST_F(ChromeFutures, ProfilesGetAnswersNullWhenNoViewComes) {
  struct Case {
    std::string_view name;
    std::string_view label;
    bool shutdown;
    bool sent;
    std::optional<std::string> reply;  // none: the shell drops the reply object
  };
  const Case cases[] = {
      {"dropped reply", "main", false, true, std::nullopt},
      {"empty reply", "main", false, true, ""},
      {"unreadable reply", "main", false, true, "{\"current\":"},
      {"shutdown begun", "main", true, false, std::nullopt},
      {"panel", "panel", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored in each round, not just for the shutdown case, because the cases share one fixture
    // and the flag would otherwise carry over into the next one.
    coordinator->shutdown_begun.store(c.shutdown);
    const std::size_t before = host.answers().size();
    invoke(c.label, "profiles_get");
    if (c.sent) {
      app::ShellMessage request = take_request(61);
      // The sender belongs to this block. With no reply in the case it is destroyed unused at the
      // closing brace, which is what the body sees as a dropped reply.
      auto sender = request.detach<base::ReplySender<app::ShellBytes>>(*app::shell_reply_at(61));
      ASSERT_TRUE(sender);
      if (c.reply) static_cast<void>(sender->send(app::ShellBytes(c.reply->begin(), c.reply->end())));
    }
    // For the shutdown and panel cases, where no request was taken, this shows that the shell was
    // not asked at all.
    EXPECT_EQ(shell.queued(), 0u);
    settle();
    ASSERT_EQ(host.answers().size(), before + 1);
    EXPECT_EQ(last(), kNull);
  }
}

TEST_F(ChromeFutures, AShellThatNeverAnswersHoldsNoBlockingThreadAndEndsAtTheLimit) {
  // More waits than the blocking pool has threads: each waits on the runtime's timer, so the pool still serves.
  std::vector<app::ShellMessage> kept;
  // The taken messages are kept alive because they hold the reply objects. Destroying one would
  // count as a dropped reply and answer null long before the limit.
  for (std::size_t i = 0; i < kBlockingPoolThreads + 2; ++i) {
    invoke("main", "profiles_get");
    kept.push_back(take_request(61));
  }
  std::optional<BlockingJobResult<int>> job;
  // The job can complete only if a pool thread is free, so getting 42 back while every wait is
  // pending shows that the waits occupy none of them.
  asio::co_spawn(io, run_blocking_job([] { return 42; }),
                 [&job](std::exception_ptr, BlockingJobResult<int> result) { job = result; });
  for (int i = 0; i < 10'000 && !job; ++i) {
    io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_EQ(job, BlockingJobResult<int>(42));
  EXPECT_TRUE(host.answers().empty());

  // Stops one poll interval short of the 8 s limit, where no invoke may be answered yet. The
  // settle() below adds the last interval, reaches exactly 8 s and must end every wait with null.
  clock.advance(kProfilesReplyLimit - app::kChannelPollInterval);
  run_ready();
  EXPECT_TRUE(host.answers().empty());
  settle();
  ASSERT_EQ(host.answers().size(), kBlockingPoolThreads + 2);
  for (const InvokeAnswer& answer : host.answers()) EXPECT_EQ(answer, kNull);
}

// ---- page_source --------------------------------------------------------------------------------------------------

TEST_F(ChromeFutures, PageSourceAsksTheShellForTheItemInEitherCase) {
  struct Case {
    std::string_view name;
    std::string id;
    app::PageSourceReply reply;
    InvokeAnswer answer;
  };
  // The flag is the engine's mark for a shortened source: 0 becomes "truncated":false in the
  // answer and 1 becomes true. A null record stands for a tab that no longer exists.
  const auto record = [](std::string url, std::string source, std::uint8_t flag) {
    return std::make_shared<const app::PageSourceRecord>(
        app::PageSourceRecord{std::move(url), std::move(source), flag});
  };
  const Case cases[] = {
      {"upper case", std::string(kItem), record("https://example.org/a", "<p>a</p>", 0),
       InvokeAnswer{true, R"({"url":"https://example.org/a","text":"<p>a</p>","truncated":false})"}},
      {"lower case, cut by the engine", "01hzx3k5q8m4n7p2r9s6t1v0wy", record("https://example.org/", "<html>", 1),
       InvokeAnswer{true, R"({"url":"https://example.org/","text":"<html>","truncated":true})"}},
      {"closed tab", std::string(kItem), nullptr, kNull},
  };
  // Parsed once from the upper case text and compared in each case, so the lower case identifier
  // must reach the shell as the same value.
  const auto item = core::parse_canonical_ulid(kItem).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", "page_source", R"({"id":")" + c.id + "\"}");
    app::ShellMessage request = take_request(app::kPageSourceKind);
    // The 128-bit identifier travels as two 64-bit words, the high half first and the low half 8
    // bytes after it.
    EXPECT_EQ(request.word(app::kPageSourceItemAt), item.hi);
    EXPECT_EQ(request.word(app::kPageSourceItemAt + 8), item.lo);
    auto reply = request.detach<app::ShellReply<app::PageSourceReply>>(app::kPageSourceReplyAt);
    ASSERT_TRUE(reply);
    static_cast<void>(reply->sender.send(c.reply));
    settle();
    EXPECT_EQ(last(), c.answer);
  }
}

// In the panel and shutdown cases the identifier is valid, so the label or the flag alone decides.
// The bad letter case replaces the final Y with U, which the ULID alphabet leaves out, while the
// length stays at 26.
TEST_F(ChromeFutures, PageSourceAnswersNullWithoutAskingForABadIdentifierOrAfterShutdownBegan) {
  struct Case {
    std::string_view name;
    std::string id;
    std::string_view label;
    bool shutdown;
  };
  const Case cases[] = {
      {"25 characters", std::string(kItem.substr(1)), "main", false},
      {"27 characters", std::string(kItem) + "0", "main", false},
      {"65 characters", std::string(65, '0'), "main", false},
      {"a letter without a value", "01HZX3K5Q8M4N7P2R9S6T1V0WU", "main", false},
      {"panel", std::string(kItem), "panel", false},
      {"shutdown begun", std::string(kItem), "main", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->shutdown_begun.store(c.shutdown);
    const std::size_t before = host.answers().size();
    invoke(c.label, "page_source", R"({"id":")" + c.id + "\"}");
    EXPECT_EQ(shell.queued(), 0u);
    // The answer is there without moving the clock, so these calls are settled before any wait
    // begins.
    ASSERT_EQ(host.answers().size(), before + 1);
    EXPECT_EQ(last(), kNull);
  }
}

TEST_F(ChromeFutures, PageSourceGivesUpAfterEightSeconds) {
  invoke("main", "page_source", R"({"id":")" + std::string(kItem) + "\"}");
  // Holding the message keeps its reply object alive, so the null at the end comes from the time
  // limit and not from a dropped reply.
  app::ShellMessage kept = take_request(app::kPageSourceKind);
  clock.advance(8s - app::kChannelPollInterval);
  run_ready();
  EXPECT_FALSE(last());
  settle();
  EXPECT_EQ(last(), kNull);
}

// ---- sidebar_resize and swipe_region ------------------------------------------------------------------------------

TEST_F(ChromeFutures, SidebarAndSwipeChangeNothingAndAnswerFalse) {
  struct Case {
    std::string_view name;
    std::string_view label;
    std::string_view command;
    std::string body;
    InvokeAnswer answer;
    std::size_t refusal_lines;
  };
  // The rows also fix the order of the checks. From the panel, revision 0 or 1.5 answers false
  // with no refusal line, while revision 4 writes one, so the revision is judged before the
  // caller. A missing width is the one row that rejects the invoke instead of answering false.
  const Case cases[] = {
      {"valid resize", "main", "sidebar_resize", R"({"width":200,"enabled":true,"revision":4})", kFalse, 0},
      {"width out of range", "main", "sidebar_resize", R"({"width":461,"enabled":true,"revision":4})", kFalse, 0},
      {"revision 0 from the panel", "panel", "sidebar_resize", R"({"width":200,"enabled":true,"revision":0})",
       kFalse, 0},
      {"fractional revision from the panel", "panel", "sidebar_resize",
       R"({"width":200,"enabled":true,"revision":1.5})", kFalse, 0},
      {"valid resize from the panel", "panel", "sidebar_resize", R"({"width":200,"enabled":true,"revision":4})",
       kFalse, 1},
      {"missing width", "main", "sidebar_resize", R"({"enabled":true,"revision":4})",
       InvokeAnswer{false,
                    "\"invalid args `width` for command `sidebar_resize`: command sidebar_resize missing required key "
                    "width\""},
       0},
      {"null region", "main", "swipe_region", R"({"region":null})", kFalse, 0},
      {"missing region", "main", "swipe_region", "{}", kFalse, 0},
      {"a region", "main", "swipe_region", R"({"region":{"x":1,"y":2,"width":30,"height":40}})", kFalse, 0},
      {"a region from the panel", "panel", "swipe_region", R"({"region":{"x":1,"y":2,"width":30,"height":40}})",
       kFalse, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host.answers().size();
    // invoke() returns the number of refusal lines, so the row's answer and its logging are
    // checked from the same call.
    EXPECT_EQ(invoke(c.label, c.command, c.body), c.refusal_lines);
    ASSERT_EQ(host.answers().size(), before + 1);
    EXPECT_EQ(last(), c.answer);
    EXPECT_EQ(shell.queued(), 0u);
  }
}

// ---- profile_avatar_pick ------------------------------------------------------------------------------------------

class AvatarPick : public ChromeFutures {
 protected:
  // The chooser is registered under its interface type. Its default initializer has already run
  // when this body starts, and the base class has built the host.
  AvatarPick() { host.state().manage(std::shared_ptr<platform::host::BlockingFileChooser>(chooser)); }
  // The answer to a pick of `path` from the main window.
  std::optional<InvokeAnswer> pick(std::optional<std::string> path) {
    // The path must be queued before the invoke, because the chooser takes its result when the
    // command shows it. An empty optional stands for a cancelled dialog.
    chooser->queue(std::move(path));
    return answered("main", "profile_avatar_pick");
  }
  // Reads the token straight after the fixed prefix, taking as many characters as a ULID has. A
  // rejected invoke or another kind, such as "unsupported" or "cancelled", gives nullopt.
  static std::optional<std::string> token_of(const std::optional<InvokeAnswer>& answer) {
    if (!answer || !answer->ok) return std::nullopt;
    const std::string prefix = R"({"kind":"picked","token":")";
    if (!answer->json.starts_with(prefix)) return std::nullopt;
    return answer->json.substr(prefix.size(), core::kUlidTextLength);
  }

  platform::ScratchDirectory folder;
  std::shared_ptr<platform::host::ScriptedFileChooser> chooser =
      std::make_shared<platform::host::ScriptedFileChooser>();
};

// An unusable file is an ordinary result, so the invoke resolves with this kind; rejection is kept
// for a chooser that failed or is absent.
const InvokeAnswer kUnsupported{true, R"({"kind":"unsupported"})"};

TEST_F(AvatarPick, AnOpaquePictureBecomesASquareJpegThatTheTokenNames) {
  // The sides differ so that the square shape is really tested: 300 × 200 must come out as 200 ×
  // 200, the length of the shorter side.
  write_file(folder / "wide.png", opaque_png(300, 200));
  const auto answer = pick(folder / "wide.png");
  const auto token = token_of(answer);
  ASSERT_TRUE(token) << (answer ? answer->json : "no answer");
  EXPECT_TRUE(core::parse_canonical_ulid(*token));

  const auto requests = chooser->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Choose a Photo");
  EXPECT_EQ(requests[0].kind, platform::host::FileDialogRequest::Kind::Open);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0],
            (platform::host::FileFilter{"Images", {"png", "jpg", "jpeg", "webp", "gif"}}));

  // The answer carries just the token; the picture stays in the pending slot and is looked up by
  // it.
  const app::ProfilePhoto picture = pending_avatar_pick().find_picked_avatar(*token);
  ASSERT_TRUE(picture);
  EXPECT_LE(picture->size(), store::kAvatarPhotoOutputMaxBytes);
  // The view borrows the picture's bytes, so picture must stay in scope until decoding is done.
  const std::string_view bytes(reinterpret_cast<const char*>(picture->data()), picture->size());
  // Decoding explicitly as JPEG shows that the PNG was encoded anew and not stored as it came.
  const auto size = image::decode_image(image::ImageFormat::Jpeg, bytes);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 200u);
  EXPECT_EQ(size->height, 200u);

  // A second pick, through a "file:" address this time, takes the slot: the first token names nothing.
  write_file(folder / "square.png", opaque_png(64, 64));
  const auto second = token_of(pick("file://" + (folder / "square.png")));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
  EXPECT_FALSE(pending_avatar_pick().find_picked_avatar(*token));
  EXPECT_TRUE(pending_avatar_pick().find_picked_avatar(*second));
}

TEST_F(AvatarPick, WhatIsNotAUsablePictureFileIsUnsupportedAndKeepsTheSlot) {
  // Fills the slot with a good pick first, so the end of the test can show that the failed picks
  // left it alone.
  write_file(folder / "seed.png", opaque_png(8, 8));
  const auto kept = token_of(pick(folder / "seed.png"));
  ASSERT_TRUE(kept);

  // A 2 × 1 bitmap under a picture's name.
  std::string bmp("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0", 38);
  // The 38 bytes above plus these 16 make 54, and the resize pads to 70 with zeros. The explicit
  // length given to the constructor matters, since a plain C string would end at the first zero
  // byte.
  bmp += std::string(16, '\0');
  bmp.resize(70, '\0');
  write_file(folder / "bitmap.png", bmp);
  write_file(folder / "target.png", opaque_png(32, 32));
  // The link points to a valid picture, so its refusal can only come from its being a symbolic
  // link.
  std::filesystem::create_symlink(folder / "target.png", folder / "link.png");
  std::filesystem::create_directory(folder / "folder.png");
  // The first 60 bytes keep the start of a real PNG, so the file looks right at first and fails
  // because the rest is cut off.
  write_file(folder / "broken.png", opaque_png(32, 32).substr(0, 60));
  write_file(folder / "empty.png", "");

  for (const std::string& path : {folder / "bitmap.png", folder / "link.png", folder / "folder.png",
                                  folder / "broken.png", folder / "empty.png", folder / "missing.png",
                                  std::string("https://example.org/a.png"), std::string("relative.png")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(pick(path), kUnsupported);
  }
  EXPECT_TRUE(pending_avatar_pick().find_picked_avatar(*kept));
}

TEST_F(AvatarPick, TheSizeCheckAdmitsExactly32MiB) {
  // A picture followed by padding: the decoder stops at its end, so only the size decides.
  std::string bytes = opaque_png(16, 16);
  // Pads the picture to exactly the input limit, which must still be read. The single byte added
  // below makes it one too large, so the pair catches a comparison that is off by one.
  bytes.resize(store::kAvatarPhotoInputMaxBytes, '\0');
  write_file(folder / "exact.png", bytes);
  bytes.push_back('\0');
  write_file(folder / "over.png", bytes);
  // Calls the reader directly to test the limit apart from the dialog; the last check then sends
  // the oversized file through the whole command.
  EXPECT_TRUE(read_avatar_picture(platform::real_file_system(), folder / "exact.png"));
  EXPECT_FALSE(read_avatar_picture(platform::real_file_system(), folder / "over.png"));
  EXPECT_EQ(pick(folder / "over.png"), kUnsupported);
}

TEST_F(AvatarPick, CancelRefusalAndAMissingChooser) {
  chooser->queue(std::optional<std::string>());
  EXPECT_EQ(answered("main", "profile_avatar_pick"), (InvokeAnswer{true, R"({"kind":"cancelled"})"}));

  // A chooser that could not be shown: the blocking job failed.
  EXPECT_EQ(answered("main", "profile_avatar_pick"), kRejectNull);

  // The panel is refused, with its line, and no chooser is shown.
  const std::size_t shown = chooser->requests().size();
  // Queues a usable answer on purpose: if the chooser were shown despite the refusal, it would
  // have something to return and the request count would rise above the one saved before.
  chooser->queue(folder / "never.png");
  EXPECT_EQ(invoke("panel", "profile_avatar_pick"), 1u);
  EXPECT_EQ(last(), (InvokeAnswer{true, R"({"kind":"unavailable"})"}));
  // From here even the main window gets "unavailable", and the unchanged request count below
  // covers both this call and the panel's.
  coordinator->shutdown_begun.store(true);
  EXPECT_EQ(answered("main", "profile_avatar_pick"), (InvokeAnswer{true, R"({"kind":"unavailable"})"}));
  EXPECT_EQ(chooser->requests().size(), shown);
}

// Uses the base fixture, which registers no chooser, so the command finds none in the host state
// and the invoke is rejected with null instead of answering "unavailable".
TEST_F(ChromeFutures, AvatarPickWithoutAChooserIsRejected) {
  EXPECT_EQ(answered("main", "profile_avatar_pick"), kRejectNull);
}

}  // namespace chrome_futures_test
