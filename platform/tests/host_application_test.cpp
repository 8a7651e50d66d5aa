/*
 * Drives the application host and its single-instance guard, the application on a manual clock and
 * loop, the guard with real locks, sockets and forked processes. A Builder collects plugins,
 * schemes, state and callbacks, and its build() gives an error, an Application or the news that a
 * running instance took the launch. In the guard tests the first acquire in a folder holds the
 * lock and listens; later ones hand their LaunchMessage over, and the holder collects it with
 * take_ready(). The last tests check that message's wire form byte by byte, and the startup ID it
 * carries.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/host/single_instance.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::platform::host {
namespace host_application_test {

namespace fs = std::filesystem;

// State for the builder to manage, which is looked up by its type; the value shows that the very
// object handed in comes back.
struct Counter {
  int value = 0;
};

struct HostFixture : ::testing::Test {
  ManualClock clock;
  // Keeps a reference to the clock, so the clock must stay declared before it.
  ManualLoop loop{clock};
  std::shared_ptr<RecordingDialogService> dialogs = std::make_shared<RecordingDialogService>();

  // The nullopt is the place of the runtime folder, which only the second-launch test fills in.
  BuildContext context() { return BuildContext{loop, nullptr, dialogs, "app.nomvel.test", std::nullopt, {}, {}}; }
  // Gives null when the build failed, since a non-void function cannot use ASSERT; callers check
  // the pointer themselves. The error text is read only when the expectation fails, so it is never
  // taken from a good outcome. std::get throws if the launch was forwarded, which these builders
  // do not ask for.
  std::unique_ptr<Application> built(Builder& builder) {
    auto outcome = builder.build(context());
    EXPECT_TRUE(outcome) << outcome.error();
    if (!outcome) return nullptr;
    return std::move(std::get<std::unique_ptr<Application>>(*outcome));
  }
};

TEST_F(HostFixture, TheBuilderRefusesARepeatedPluginSchemeOrStateType) {
  struct RepeatCase {
    const char* what;
    void (*add)(Builder&);
    const char* error;
  };
  static constexpr RepeatCase kCases[] = {
      {"plugin", [](Builder& b) { b.plugin(Plugin{"updater", {}}).plugin(Plugin{"updater", {}}); },
       "plugin updater is already registered"},
      {"scheme",
       [](Builder& b) {
         b.register_asynchronous_uri_scheme_protocol("nomvel-media", {})
             .register_asynchronous_uri_scheme_protocol("nomvel-media", {});
       },
       "URI scheme nomvel-media is already registered"},
      {"state",
       [](Builder& b) { b.manage(std::make_shared<Counter>()).manage(std::make_shared<Counter>()); },
       "state of one type is managed twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Builder builder;
    c.add(builder);
    // The chained calls report nothing themselves; a repeat shows only here, as the error of
    // build().
    const auto outcome = builder.build(context());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
}

TEST_F(HostFixture, SetUpRunsFirstOnTheLoopAndTheHandlerSeesTheExit) {
  std::vector<std::string> seen;
  Builder builder;
  // The second field decides on navigation by window label; this one ignores the address and
  // admits only "main". An empty one, as in the next plugin, has no say.
  builder.plugin(Plugin{"ui-navigation-lock", [](std::string_view label, std::string_view) { return label == "main"; }})
      .plugin(Plugin{"dialog", {}})
      .register_asynchronous_uri_scheme_protocol("nomvel-preview", {})
      .manage(std::make_shared<Counter>(Counter{5}))
      .setup([&](Application& app) -> std::expected<void, std::string> {
        seen.push_back("set-up " + std::to_string(app.state().try_state<Counter>()->value));
        // The named capture binds to the Application itself. `seen` belongs to the test and
        // outlives the run, so holding it by reference is fine.
        app.post_to_main_thread([&, &app = app] {
          seen.push_back("posted");
          app.request_exit(3);
        });
        return {};
      });
  auto app = built(builder);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->plugin_names(), (std::vector<std::string>{"ui-navigation-lock", "dialog"}));
  EXPECT_EQ(app->scheme_names(), std::vector<std::string>{"nomvel-preview"});
  EXPECT_TRUE(app->admit_navigation("main", "http://nomvel-app.localhost/"));
  // A single plugin's refusal is enough to stop the navigation.
  EXPECT_FALSE(app->admit_navigation("panel", "http://nomvel-app.localhost/"));
  // The code given to request_exit travels the whole way: 3 reaches the handler with the request,
  // again with the exit, and is then what run() returns.
  EXPECT_EQ(app->run([&](Application&, const RunEvent& event) {
    seen.push_back((event.kind == RunEventKind::ExitRequested ? "exit requested " : "exit ") +
                   std::to_string(event.code));
  }),
            3);
  EXPECT_EQ(seen, (std::vector<std::string>{"set-up 5", "posted", "exit requested 3", "exit 3"}));
}

TEST_F(HostFixture, AFailedSetUpEndsTheLoopWithOne) {
  Builder builder;
  builder.setup([](Application&) -> std::expected<void, std::string> { return std::unexpected("no"); });
  auto app = built(builder);
  ASSERT_TRUE(app);
  // Run with no handler at all: the failed set-up must end the loop with 1 without needing one.
  EXPECT_EQ(app->run({}), 1);
}

TEST_F(HostFixture, ASecondInstanceInTheSameProcessStandsInForASecondLaunch) {
  const fs::path runtime = fs::temp_directory_path() / ("nomvel-second-instance-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left. The mode of the new folder
  // would depend on the umask, hence the explicit 0700 after it.
  fs::remove_all(runtime);
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> handed;
  Builder first_builder;
  // Arguments, folder and startup ID are flattened into one list, so a single comparison checks
  // contents and order over several launches.
  first_builder.single_instance(
      [&handed](Application&, std::vector<std::string> arguments, std::string folder, std::string startup_id) {
        for (auto& argument : arguments) handed.push_back(std::move(argument));
        handed.push_back("in " + folder);
        handed.push_back("startup " + startup_id);
      });
  BuildContext first_context{loop, nullptr, dialogs, "app.nomvel", runtime.string(), {"nomvel"}, "/"};
  auto first = first_builder.build(first_context);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Application>>(*first));
  // A reference to the pointer inside `first`, so the reset at the end really destroys the
  // application that holds the lock.
  auto& app = std::get<std::unique_ptr<Application>>(*first);

  Builder second_builder;
  // The launch must surface in the callback of the running instance and never in that of the
  // builder that handed it over.
  second_builder.single_instance(
      [](Application&, std::vector<std::string>, std::string, std::string) { ADD_FAILURE(); });
  // Both instances share this thread and the first one's loop is not running, so the hand-over
  // must finish without waiting for the first to answer.
  auto second = second_builder.build(BuildContext{loop,
                                                  nullptr,
                                                  dialogs,
                                                  "app.nomvel",
                                                  runtime.string(),
                                                  {"nomvel", "https://example.org/"},
                                                  "/srv",
                                                  "panel-7_TIME4242"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<ForwardedToRunningInstance>(*second));
  // A launch without a startup ID, as every launch was before they carried one.
  Builder third_builder;
  third_builder.single_instance(
      [](Application&, std::vector<std::string>, std::string, std::string) { ADD_FAILURE(); });
  ASSERT_TRUE(
      third_builder.build(BuildContext{loop, nullptr, dialogs, "app.nomvel", runtime.string(), {"nomvel"}, "/"}));
  // Collects the waiting launches by hand, since the loop never runs here. Both come out of this
  // one call, in the order they were made.
  app->take_second_launches();
  EXPECT_EQ(handed, (std::vector<std::string>{"nomvel", "https://example.org/", "in /srv", "startup panel-7_TIME4242",
                                              "nomvel", "in /", "startup "}));
  // The application goes before its runtime folder is deleted from under it.
  app.reset();
  fs::remove_all(runtime);
}

// ---- The single-instance guard -------------------------------------------------------------------------------------

struct SingleInstance : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // Named by process id, so test processes running side by side never meet in one folder and
    // take each other's lock.
    root = fs::temp_directory_path() / ("nomvel-single-instance-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root); }
};

// Waits up to ten seconds; a timeout and an error of poll() both read as false.
bool wait_readable(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 10'000) == 1;
}

TEST_F(SingleInstance, ALaterLaunchInAnotherProcessHandsOverItsArguments) {
  const auto folder = single_instance_folder(root.string(), "app.nomvel");
  ASSERT_TRUE(folder) << folder.error();
  auto first = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel"}, "/"});
  // Two answers in one: the outer check is that acquire did not fail, the inner that a guard came
  // back, which makes this the running instance. A null guard means the launch was handed over.
  ASSERT_TRUE(first && *first);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The empty last argument must survive the trip. The child leaves by _exit so that neither the
    // test framework's exit code nor the destructor of the guard it inherited from the parent runs
    // in it.
    auto later = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel", "https://example.org/", ""}, "/srv"});
    ::_exit(later && !*later ? 0 : 1);
  }
  int status = 0;
  // With the child gone its message has been sent, so take_ready() below needs no wait.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((*first)->take_ready(),
            (std::vector<LaunchMessage>{LaunchMessage{{"nomvel", "https://example.org/", ""}, "/srv"}}));
  EXPECT_TRUE((*first)->take_ready().empty());  // nothing else waits
}

// A connection that sends nothing (or sends slowly) never holds the running instance up: the launches behind it
// arrive at once, and it goes when its second is up.
TEST_F(SingleInstance, ASilentConnectionHoldsNothingUpAndGoesWhenItsTimeIsUp) {
  const auto folder = single_instance_folder(root.string(), "app.nomvel");
  ASSERT_TRUE(folder) << folder.error();
  auto first = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel"}, "/"});
  ASSERT_TRUE(first && *first);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = *folder + "/instance.sock";
  // The extra byte copies the terminating NUL. The path has to fit the small fixed array in
  // sockaddr_un, so the folders must stay short.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Half a message, then nothing more.
  const std::string half = encode_launch_message(LaunchMessage{{"nomvel", "https://slow.example/"}, "/"});
  ASSERT_EQ(::write(silent, half.data(), half.size() / 2), static_cast<ssize_t>(half.size() / 2));
  // One fixed instant is passed to the calls below, so the time limit does not depend on how fast
  // the test runs.
  const auto taken = std::chrono::steady_clock::now();
  EXPECT_TRUE((*first)->take_ready(taken).empty());
  // The half message is kept as pending and is neither delivered nor dropped yet.
  EXPECT_EQ((*first)->pending_fds().size(), 1u);

  auto later = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel", "https://example.org/"}, "/srv"});
  ASSERT_TRUE(later && !*later);
  // Still the same instant: the later launch arrives while no time at all has passed for the
  // silent one.
  EXPECT_EQ((*first)->take_ready(taken),
            (std::vector<LaunchMessage>{LaunchMessage{{"nomvel", "https://example.org/"}, "/srv"}}));
  // There is a deadline only while a connection is pending. The test passes that deadline back as
  // the current time below and so needs no sleep.
  ASSERT_TRUE((*first)->next_give_up());
  EXPECT_EQ((*first)->pending_fds().size(), 1u);

  // Its second is up: it is dropped, and the peer sees the connection closed.
  EXPECT_TRUE((*first)->take_ready(*(*first)->next_give_up()).empty());
  EXPECT_TRUE((*first)->pending_fds().empty());
  EXPECT_FALSE((*first)->next_give_up());
  char byte = 0;
  // A read of 0 is the end of the stream: the guard closed its side and did not merely forget the
  // connection.
  EXPECT_EQ(::read(silent, &byte, 1), 0);
  ::close(silent);
}

TEST_F(SingleInstance, TheSocketOfAKilledFirstProcessIsReplaced) {
  const auto folder = single_instance_folder(root.string(), "app.nomvel");
  ASSERT_TRUE(folder) << folder.error();
  // The first process takes the lock and listens, then dies without cleaning up.
  int ready[2];
  // Through this pipe the child reports that it holds the lock and listens. Killing it earlier
  // could leave no socket behind and the test would show nothing.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    auto guard = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel"}, "/"});
    const char byte = guard && *guard ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. The parent closed its own write end first, so a child that
  // dies early gives end of file here and not a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  // SIGKILL cannot be caught, so no destructor runs: the kernel frees the lock but the socket file
  // stays.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // Makes sure the stale socket is really there before the next launch has to deal with it.
  ASSERT_TRUE(fs::exists(*folder + "/instance.sock"));

  // The next launch is the running instance now, and a later one reaches it through the new socket.
  auto next = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel"}, "/"});
  ASSERT_TRUE(next) << next.error();
  // A guard came back, so the free lock decided who is running and the leftover socket did not.
  ASSERT_TRUE(*next);
  const pid_t later = ::fork();
  ASSERT_GE(later, 0);
  if (later == 0) {
    auto forwarded = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel", "--new-window"}, "/home"});
    ::_exit(forwarded && !*forwarded ? 0 : 1);
  }
  // Exit status 0 means the child connected through the new socket and got no guard of its own.
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((*next)->take_ready(), (std::vector<LaunchMessage>{LaunchMessage{{"nomvel", "--new-window"}, "/home"}}));
}

// The launcher's hand-over, before anything is loaded: only a lock that an instance holds takes the launch. Without
// one nothing is made and the lock is left free, for the program that then starts to take.
TEST_F(SingleInstance, TheLauncherHandsALaunchOverOnlyWhileAnInstanceHoldsTheLock) {
  const LaunchMessage launch{{"nomvel", "https://example.org/"}, "/srv", "panel-1_TIME77"};
  const fs::path folder = single_instance_folder_path(root.string(), "app.nomvel");
  // A runtime path that is not absolute is turned down.
  EXPECT_FALSE(hand_over_to_running_instance("relative", "app.nomvel", launch));
  EXPECT_FALSE(hand_over_to_running_instance(root.string(), "app.nomvel", launch));  // no folder
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(single_instance_folder(root.string(), "app.nomvel"));
  EXPECT_FALSE(hand_over_to_running_instance(root.string(), "app.nomvel", launch));  // no lock
  // Looking for a holder must not create the lock file.
  EXPECT_FALSE(fs::exists(folder / "instance.lock"));
  {
    // The guard is destroyed at the end of this block, which leaves the folder in the state after
    // a normal exit: used, with no one holding the lock.
    auto gone = SingleInstanceGuard::acquire(folder.string(), LaunchMessage{{"nomvel"}, "/"});
    ASSERT_TRUE(gone && *gone);
  }
  EXPECT_FALSE(hand_over_to_running_instance(root.string(), "app.nomvel", launch));  // a lock nobody holds
  auto running = SingleInstanceGuard::acquire(folder.string(), LaunchMessage{{"nomvel"}, "/"});
  ASSERT_TRUE(running) << running.error();
  // Had the attempt above kept the lock it tried, this launch would get no guard.
  ASSERT_TRUE(*running);  // the launcher left the lock free

  ::chmod(folder.c_str(), 0750);
  // An instance is running by now, so the mode of the folder is the only reason left to refuse.
  EXPECT_FALSE(hand_over_to_running_instance(root.string(), "app.nomvel", launch));  // a folder others may enter
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(hand_over_to_running_instance(root.string(), "app.nomvel", launch));
  ASSERT_TRUE(wait_readable((*running)->listen_fd()));
  // The comparison covers the whole message, so the startup ID must arrive along with the
  // arguments and the folder.
  EXPECT_EQ((*running)->take_ready(), std::vector<LaunchMessage>{launch});
}

TEST_F(SingleInstance, APeerOfAnotherUserIsNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const auto folder = single_instance_folder(root.string(), "app.nomvel");
  ASSERT_TRUE(folder);
  auto first = SingleInstanceGuard::acquire(*folder, LaunchMessage{{"nomvel"}, "/"});
  ASSERT_TRUE(first && *first);
  // Open the way to the socket for everyone, so that only the peer check stands between the stranger and the
  // running instance.
  ::chmod(root.c_str(), 0711);
  ::chmod(folder->c_str(), 0711);
  ::chmod((*folder + "/instance.sock").c_str(), 0777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because once the user is changed the process may no longer change its
    // group. The exit codes 2 and 3 tell a failed change of user from a failed connect.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = *folder + "/instance.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    // A complete and valid message, so nothing but the sender can be the reason it is ignored.
    const std::string wire = encode_launch_message(LaunchMessage{{"nomvel", "evil"}, "/"});
    (void)!::write(s, wire.data(), wire.size());
    ::shutdown(s, SHUT_WR);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves the stranger got through to the socket; otherwise the empty result below would say
  // nothing about the check of the peer.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(wait_readable((*first)->listen_fd()));
  EXPECT_TRUE((*first)->take_ready().empty());
  // The connection is dropped at once and is not kept as pending until its time is up.
  EXPECT_TRUE((*first)->pending_fds().empty());
}

TEST_F(SingleInstance, TheFolderMustBePrivateAndTheMessageBounded) {
  const auto shared = root / "shared";
  // Made ahead with mode 0755, so that the call finds an existing folder and has to judge it
  // rather than create one.
  fs::create_directories(shared / "app.nomvel");
  ::chmod((shared / "app.nomvel").c_str(), 0755);
  const auto refused = single_instance_folder(shared.string(), "app.nomvel");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a private folder of this user"), std::string::npos);
  // The link leads to `root`, which is private and belongs to this user, so it is refused for
  // being a link and nothing else.
  fs::create_directory_symlink(root, shared / "linked");
  EXPECT_FALSE(single_instance_folder(shared.string(), "linked"));

  // Of 300 arguments only the first kLaunchMessageMaxArguments arrive; the message is shortened
  // and not rejected.
  LaunchMessage many{std::vector<std::string>(300, "x"), "/"};
  const auto decoded = decode_launch_message(encode_launch_message(many));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->arguments.size(), kLaunchMessageMaxArguments);
  // The first argument is too large for the message. "b" would fit but goes too, because sending
  // it alone would make it look like the first argument.
  LaunchMessage huge{{std::string(70'000, 'a'), "b"}, "/"};
  const auto wire = encode_launch_message(huge);
  EXPECT_LE(wire.size(), kLaunchMessageMaxBytes);
  ASSERT_TRUE(decode_launch_message(wire));
  EXPECT_TRUE(decode_launch_message(wire)->arguments.empty());  // what does not fit is left out, in order
  struct WireCase {
    const char* what;
    std::string wire;
  };
  // A message is a four-byte count, low byte first, then each text as a four-byte length and its
  // bytes; the last text is the folder. So a count of 0 lacks even the folder, and the third row
  // announces 9 bytes where 2 follow. The last row has one byte more than its text, too few for
  // the length of a startup ID.
  const WireCase malformed[] = {
      {"empty", ""},
      {"no texts", std::string("\0\0\0\0", 4)},
      {"length past the end", std::string("\1\0\0\0\x09\0\0\0ab", 10)},
      {"trailing bytes", std::string("\1\0\0\0\1\0\0\0/x", 10)},
  };
  for (const auto& c : malformed) EXPECT_FALSE(decode_launch_message(c.wire)) << c.what;
}

// The startup ID rides after the texts: a wire without it is the launch as it always was, one with a trailer that is
// not exactly one valid ID is refused whole, and a launch too long to hand over whole still hands over its ID.
TEST(LaunchMessageWire, TheStartupIdFollowsTheTextsAndIsOptional) {
  const LaunchMessage with_id{{"nomvel", "https://example.org/"}, "/srv", "host-12-nomvel-3_TIME81234"};
  EXPECT_EQ(decode_launch_message(encode_launch_message(with_id)), with_id);
  // The form of a launch without one, byte for byte: one text "/".
  const std::string without(std::string("\1\0\0\0\1\0\0\0/", 9));
  // Four bytes for the count 1, four for the length 1 and the "/" itself make 9 bytes; an absent
  // ID adds nothing.
  EXPECT_EQ(encode_launch_message(LaunchMessage{{}, "/"}), without);
  EXPECT_EQ(decode_launch_message(without), (LaunchMessage{{}, "/", ""}));
  // An ID that is not a valid one is not sent.
  EXPECT_EQ(encode_launch_message(LaunchMessage{{}, "/", "line\nbreak"}), without);

  struct WireCase {
    const char* what;
    std::string trailer;
  };
  // Each trailer is put after the valid 9-byte message, so only the trailer can cause the refusal.
  // It is a four-byte length and then exactly that many bytes: 5 announced with 3 present fails,
  // and so does 2 with 3 present. The length in the last row is written out as 513 and must be
  // kept equal to kStartupIdMaxBytes + 1, or the row would fail for a wrong length and not for its
  // size.
  const WireCase refused[] = {
      {"a length alone", std::string("\0\0\0\0", 4)},
      {"shorter than its length", std::string("\5\0\0\0abc", 7)},
      {"longer than its length", std::string("\2\0\0\0abc", 7)},
      {"a control byte", std::string("\3\0\0\0a\tb", 7)},
      {"a byte past ASCII", std::string("\2\0\0\0\xc3\xa9", 6)},
      {"too long", std::string("\x01\x02\0\0", 4) + std::string(kStartupIdMaxBytes + 1, 'a')},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_launch_message(without + c.trailer)) << c.what;

  // Either argument fits alone but not both, so the second is left out. Room for the longest ID
  // must be set aside before the arguments are added, or the ID would be lost.
  const LaunchMessage huge{
      {std::string(40'000, 'a'), std::string(40'000, 'b')}, "/", std::string(kStartupIdMaxBytes, 'i')};
  const auto wire = encode_launch_message(huge);
  EXPECT_LE(wire.size(), kLaunchMessageMaxBytes);
  const auto decoded = decode_launch_message(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->arguments, std::vector<std::string>{huge.arguments[0]});
  EXPECT_EQ(decoded->startup_id, huge.startup_id);
}

TEST(StartupNotification, TheLaunchIdItsTimeAndItsRemoval) {
  const std::string longest(kStartupIdMaxBytes, 'x');
  // One byte over the limit, to test both sides of it.
  const std::string too_long = longest + "x";
  struct IdCase {
    std::optional<std::string_view> desktop_startup_id;
    std::optional<std::string_view> activation_token;
    std::string expected;
  };
  // The first value wins if it is valid, otherwise the second is tried, and with neither the
  // result is empty. Unset, empty, a control byte and too great a length all count as not valid,
  // while spaces, quotes and backslashes are accepted.
  const IdCase ids[] = {
      {"launcher-1_TIME5", "token-2", "launcher-1_TIME5"},
      {std::nullopt, "token-2", "token-2"},
      {"", "token-2", "token-2"},
      {"bad\x01", "token-2", "token-2"},
      {too_long, std::nullopt, ""},
      {longest, std::nullopt, longest},
      {R"(with space "and" \)", std::nullopt, R"(with space "and" \)"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(launch_startup_id(c.desktop_startup_id, c.activation_token), c.expected)
        << c.desktop_startup_id.value_or("(unset)");
  }

  struct TimeCase {
    std::string_view id;
    std::uint32_t time;
  };
  // The time is what follows the last "_TIME", and it must be decimal digits to the very end; 0
  // stands for no time. 4294967295 is the largest 32-bit value, and one more gives 0 by refusal
  // and not by wrapping round, as the other bad rows show. Leading zeros do not make it octal:
  // 00012 is 12.
  const TimeCase times[] = {
      {"host-42-nomvel-7_TIME1234567", 1234567},
      {"a_TIME1_TIME99", 99},  // the last suffix
      {"_TIME4294967295", 4294967295u},
      {"_TIME4294967296", 0},  // past 32 bits
      {"_TIME00012", 12},
      {"launch_TIME", 0},
      {"launch_TIME12x", 0},
      {"launch_TIME-3", 0},
      {"launch_TIME+3", 0},
      {"launch_TIME 3", 0},
      {"launch_time3", 0},
      {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", 0},
      {"", 0},
  };
  for (const auto& c : times) EXPECT_EQ(startup_id_timestamp(c.id), c.time) << c.id;

  EXPECT_EQ(startup_remove_message("host-42_TIME7"), R"(remove: ID="host-42_TIME7")");
  // Inside the quoted ID each quote and backslash gets a backslash in front, so a quote in the ID
  // cannot end the value early.
  EXPECT_EQ(startup_remove_message(R"(a "b" \c)"), R"(remove: ID="a \"b\" \\c")");
}

}  // namespace host_application_test
}  // namespace nomvel::platform::host
