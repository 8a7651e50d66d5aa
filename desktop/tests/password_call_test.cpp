// The command passwords_call in a real host, with the shell's own lease decisions over real shell tables and a real
// vault thread on a real folder: who is refused before the vault, what the vault answers, and that an answer for a
// profile that stopped being in front while the vault worked is never handed out.

#include "nomvel/desktop/password_call.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/desktop/password_vault.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace password_call_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;

// Canonical text of 26 characters. The two ids differ only in the last character, so a test that
// expects one and gets the other fails on identity, not on form.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kOtherProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";

// The call is spliced in as raw JSON and the profile is quoted without escaping, so call must
// itself be a complete JSON value. body(R"({"kind":"status"})") yields
// {"expectedProfile":"01HZX3K5Q8M4N7P2R9S6T1V0WY","call":{"kind":"status"}}.
std::string body(std::string_view call, std::string_view profile = kProfile) {
  return R"({"expectedProfile":")" + std::string(profile) + R"(","call":)" + std::string(call) + "}";
}
// A refusal is a successful invoke (first field true) whose response has the kind refused. The
// flag named decides the profile member: null when the call was turned away before a profile was
// leased, kProfile when the refusal came after that.
InvokeAnswer refused(std::string_view error, bool named = false) {
  const std::string profile = named ? "\"" + std::string(kProfile) + "\"" : "null";
  return InvokeAnswer{true, R"({"profile":)" + profile + R"(,"response":{"kind":"refused","error":")" +
                                std::string(error) + "\"}}"};
}
// The response is inserted as raw JSON, and the text must match the command's answer exactly,
// member order included.
InvokeAnswer named(std::string_view response) {
  return InvokeAnswer{true, R"({"profile":")" + std::string(kProfile) + R"(","response":)" + std::string(response) +
                                "}"};
}

// The command is handed to the host as a plain function pointer and can capture nothing, so it
// finds the clock here. PasswordCalls sets and clears this pointer, which means one fixture at a
// time: a second one alive would take over the first one's clock.
platform::ManualClock* test_clock = nullptr;
asio::awaitable<CommandAnswer> manual_passwords_call(const CommandCall& call) {
  return run_passwords_call<ManualTimer>(call, *test_clock);
}

// The parse result is dereferenced unchecked, so the text must be a canonical id. Malformed ids
// belong in a call's body, not here.
core::ids::ProfileId profile_id(std::string_view text) { return core::ids::ProfileId(*core::parse_canonical_ulid(text)); }

// The command on an io_context the test polls and the manual clock; the shell's tables hold the profile in the
// focused window (and a private one); the vault thread runs on a folder of its own.
struct PasswordCalls {
  // Pass false to leave the vault service out, either to test its absence or to manage a service
  // built on a channel the test controls.
  explicit PasswordCalls(bool with_vault = true) {
    ManualAsioClock::source = &clock;
    test_clock = &clock;
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    host.state().manage(coordinator);
    host.state().manage(std::shared_ptr<platform::host::BlockingFileChooser>(chooser));
    if (with_vault) {
      // A failed start is recorded as a test failure and then skipped, so the empty result is
      // never dereferenced.
      auto service = vault::start_password_vault_service(folder.string(), {}, {vault::KdfParams{64, 1, 1}, nullptr});
      EXPECT_TRUE(service);
      if (service) host.state().manage(*service);
    }
    // Both profiles are in the tables from the start, so a refusal for kOtherProfile comes from
    // its being private or not in front, not from its being unknown.
    EXPECT_TRUE(core::profiles_insert(shell_state.tables.profiles, core::ProfileRecord{profile_id(kProfile), "A"}));
    EXPECT_TRUE(core::profiles_insert(shell_state.tables.profiles, core::ProfileRecord{profile_id(kOtherProfile), "P",
                                                                                       core::ProfileKind::Incognito}));
    focus(kProfile);
  }
  ~PasswordCalls() {
    // Closing the mailbox first and then turning the loop lets calls that still wait wind down
    // while the clock and its pointers are valid. Clearing the pointers before these turns would
    // leave timers without a time source.
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    for (int i = 0; i < 100; ++i) settle();
    ManualAsioClock::source = nullptr;
    test_clock = nullptr;
    // With an error code the removal reports a filesystem error through its argument instead of
    // throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // There is one window, number 1, so putting a profile in it takes the former one out of front.
  // The record is changed in place and keeps its other fields, such as active_item. Leases are not
  // touched: a test that wants them withdrawn must call revoke_stale_password_leases itself.
  void focus(std::string_view profile) {
    auto& window = shell_state.tables.windows.records[1];
    window.profile = profile_id(profile);
    window.number = 1;
    shell_state.tables.windows.order = {1};
    shell_state.tables.focused_window = 1;
  }
  // The shell's turn: every lease request waiting in its mailbox is answered as the shell answers it.
  void shell_turn() {
    // Receives only while something is queued, and drains the mailbox, so several waiting requests
    // are answered in one turn. A message of another kind fails the test.
    while (shell.queued() > 0) {
      app::ShellMessage message = app::recv_shell_message(*shell.state);
      EXPECT_EQ(message.kind(), app::kPasswordLeaseRequest);
      app::answer_password_lease_message(shell_state, leases, message);
    }
  }
  // The clock moves before the handlers run, so a timer that falls due in this step fires in the
  // same step. No real time passes and no lease is answered here.
  void settle() {
    clock.advance(app::kChannelPollInterval);
    future_invokes::run_ready(io);
  }
  // Runs the call until it answers; the vault thread is real, so each turn also lets it run. The lines the call
  // logged are kept off the test's output, or handed to `log`.
  InvokeAnswer call(const std::string& text, std::string* log = nullptr) {
    // Answers of an earlier call would end the waiting loop at once and be returned as this call's
    // answer.
    host.clear();
    ::testing::internal::CaptureStderr();
    host.invoke("main", "passwords_call", platform::host::json_body(text));
    // Starts the call before the first turn, so that its lease request can already be in the
    // mailbox when the shell looks.
    future_invokes::run_ready(io);
    // Bounded, so a call that never answers fails the count below instead of hanging the test. The
    // sleep gives at least two real seconds over 2,000 turns.
    for (int turn = 0; turn < 2'000 && host.answers().empty(); ++turn) {
      shell_turn();
      settle();
      std::this_thread::sleep_for(1ms);
    }
    // The capture ends here whether or not an answer came, since a second capture cannot begin
    // while one is open. The text is appended to log, so one string can collect several calls.
    std::string logged = ::testing::internal::GetCapturedStderr();
    if (log) *log += logged;
    EXPECT_EQ(host.answers().size(), 1u);
    return host.answers().empty() ? InvokeAnswer{} : host.answers().back();
  }

  // Members are destroyed in reverse order: the clock is declared before the loop and the host so
  // that it outlives whatever they still hold.
  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  app::ShellState shell_state;
  app::HeldPasswordLeases leases;
  // The process id keeps parallel test processes apart. Fixtures within one process share this
  // path one after another and rely on the destructor to empty it.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("password-call-" + std::to_string(::getpid()));
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<platform::host::ScriptedFileChooser> chooser =
      std::make_shared<platform::host::ScriptedFileChooser>();
  // The handler captures this, so the fixture must stay where it was built. Declared last, the
  // host goes first and cannot start a call on a destroyed loop.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, &manual_passwords_call);
  }};
};

TEST(PasswordsCall, CallsRefusedBeforeTheVaultNameNoProfile) {
  // A case changes the fixture through focused, arrange and with_vault. The defaults describe an
  // ordinary caller with a running vault, so a row states just what differs.
  struct Case {
    const char* name;
    std::string body;
    std::string_view focused;
    InvokeAnswer answer;
    std::function<void(PasswordCalls&)> arrange = [](PasswordCalls&) {};
    bool with_vault = true;
  };
  const std::string status = body(R"({"kind":"status"})");
  const Case cases[] = {
      {"a profile in lower case", body(R"({"kind":"status"})", "01hzx3k5q8m4n7p2r9s6t1v0wy"), kProfile,
       refused("invalid")},
      {"a profile of 25 characters", body(R"({"kind":"status"})", kProfile.substr(1)), kProfile, refused("invalid")},
      {"a profile not in front", body(R"({"kind":"status"})", kOtherProfile), kProfile, refused("unavailable")},
      {"a private profile", body(R"({"kind":"status"})", kOtherProfile), kOtherProfile, refused("private_profile")},
      {"a private profile's tab", body(R"({"kind":"matches","item_id":"01HZX3K5Q8M4N7P2R9S6T1V0WX"})", kOtherProfile),
       kOtherProfile, refused("private_profile")},
      {"a caller that is no browser window", status, kProfile, refused("unavailable"),
       [](PasswordCalls& t) {
         t.policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, true);
       }},
      {"shutdown begun", status, kProfile, refused("unavailable"),
       [](PasswordCalls& t) { t.coordinator->shutdown_begun.store(true); }},
      {"no vault service", status, kProfile, refused("unavailable"), [](PasswordCalls&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, because shutdown_begun or a replaced window policy would
    // otherwise carry over to the next.
    PasswordCalls t(c.with_vault);
    t.focus(c.focused);
    c.arrange(t);
    EXPECT_EQ(t.call(c.body), c.answer);
  }
}

TEST(PasswordsCall, ANinthCallWithEightWaitingIsBusyAtOnce) {
  PasswordCalls t(false);
  // A vault thread that takes nothing: its queue stays as full as it was left.
  auto ends = base::make_channel<vault::VaultRequest>(vault::kVaultRequestQueueCapacity);
  // The service gets the sending end while the receiver stays alive in ends. That keeps the queue
  // open and full; with its receiver gone it could refuse as closed instead.
  auto service = std::make_shared<vault::PasswordService>(ends.sender, std::make_shared<std::atomic<bool>>(false),
                                                          vault::MainThreadHandle{});
  // Fills each slot, so the call made next is the one too many.
  for (std::size_t i = 0; i < vault::kVaultRequestQueueCapacity; ++i) ASSERT_TRUE(service->send(vault::vault_request::Wake{}));
  t.host.state().manage(service);
  // Unlike the refusals before the vault, this one names the profile: the lease was granted before
  // the full queue turned the job away.
  EXPECT_EQ(t.call(body(R"({"kind":"status"})")), refused("busy", true));
}

TEST(PasswordsCall, AVaultThatHoldsItsAnswerPast30SecondsIsUnavailable) {
  PasswordCalls t(false);
  auto ends = base::make_channel<vault::VaultRequest>(vault::kVaultRequestQueueCapacity);
  t.host.state().manage(std::make_shared<vault::PasswordService>(
      ends.sender, std::make_shared<std::atomic<bool>>(false), vault::MainThreadHandle{}));
  future_invokes::invoke_quietly(t.host, t.io, "main", "passwords_call", body(R"({"kind":"status"})"));
  // The job reaches the queue and is held there, its reply still open.
  std::optional<vault::VaultRequest> held;
  // The test plays the vault thread here, so no real sleep is needed: each round grants a waiting
  // lease, moves the clock and looks for the job.
  for (int turn = 0; turn < 100 && !held; ++turn) {
    t.shell_turn();
    t.settle();
    if (auto job = ends.receiver.try_recv()) held = std::move(*job);
  }
  ASSERT_TRUE(held);
  // Measured from when the job was picked up. The second taken off leaves room for clock time
  // spent before that and for the last step overshooting: with a limit of 30 seconds, silence is
  // required for about 29.
  const auto until = t.clock.now() + kPasswordVaultLimit - 1s;
  while (t.clock.now() < until && t.host.answers().empty()) t.settle();
  EXPECT_TRUE(t.host.answers().empty()) << "answered before its 30 seconds";
  // Past the margin the answer has to come within a bounded number of steps, or the comparison
  // below fails on an empty list.
  for (int turn = 0; turn < 1'000 && t.host.answers().empty(); ++turn) t.settle();
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{refused("unavailable", true)});
}

// A UI loop that takes the engine's closures and never runs them: the page it would ask never answers.
struct SilentUiLoop final : engine::MainLoopDispatcher {
  // Returning true tells the engine that the closure was accepted, and keeping it rather than
  // destroying it leaves the read pending. The call can then end only by its time limit.
  bool run_on_main_loop(engine::MainLoopClosure closure) override {
    held.push_back(std::move(closure));
    return true;
  }
  std::vector<engine::MainLoopClosure> held;
};

// A page that holds its answer to the vault's read past its 5 seconds leaves the call "unavailable", and the vault
// is never asked.
TEST(PasswordsCall, APageThatHoldsItsAnswerPast5SecondsIsUnavailable) {
  PasswordCalls t;
  constexpr std::string_view kItem = "01HZX3K5Q8M4N7P2R9S6T1V0WX";
  const core::ids::ItemId item(*core::parse_canonical_ulid(kItem));
  // Makes the tab the active one of the focused window. Without this the call would be refused as
  // stale_page and never reach the page.
  t.shell_state.tables.windows.records[1].active_item = item;
  auto loop = std::make_shared<SilentUiLoop>();
  engine::EnginePortParts parts;
  parts.dispatcher = loop;
  parts.registry = engine::new_view_registry();
  parts.sink = engine::new_caller_sink();
  {
    // The registry's state is changed under its mutex, and the block releases the lock before the
    // port is built over the same registry.
    std::lock_guard lock(parts.registry->mutex);
    // The view is registered under the tab's id together with the profile, so the page read finds
    // a view that belongs to the profile in front.
    ASSERT_TRUE(engine::register_view(parts.registry->state, engine::key_of(item.value()),
                                      engine::key_of(profile_id(kProfile).value()))
                    .has_value());
  }
  const auto port = std::make_shared<engine::EnginePort>(std::move(parts));
  t.host.state().manage(std::make_shared<PasswordPageEngine>(PasswordPageEngine{port}));
  // Opens the vault first, so the refusal at the end cannot be put down to a vault that is absent
  // or locked.
  EXPECT_EQ(t.call(body(R"({"kind":"create","master_password":"twelve chars"})")),
            named(R"({"kind":"snapshot","view":{"state":"unlocked","entries":[]}})"));

  // The answer to create is still recorded, and the checks for an empty list below would see it as
  // the answer to the page call.
  t.host.clear();
  future_invokes::invoke_quietly(t.host, t.io, "main", "passwords_call",
                                 body(R"({"kind":"matches","item_id":")" + std::string(kItem) + R"("})"));
  for (int turn = 0; turn < 1'000 && loop->held.empty(); ++turn) {
    t.shell_turn();
    t.settle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(loop->held.size(), 1u) << "the page read reached the UI loop";
  // The same margin as for the vault's limit: with 5 seconds, no answer may appear for about 4
  // after the read reached the UI loop.
  const auto until = t.clock.now() + kPasswordPageLimit - 1s;
  while (t.clock.now() < until && t.host.answers().empty()) t.settle();
  EXPECT_TRUE(t.host.answers().empty()) << "answered before its 5 seconds";
  for (int turn = 0; turn < 1'000 && t.host.answers().empty(); ++turn) t.settle();
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{refused("unavailable", true)});
}

TEST(PasswordsCall, PageAndFillCodesAndTheLoginsAPageMayReceive) {
  namespace r = ipc::desktop::passwords::password_response;
  using enum PasswordProblem;
  // Codes 1 to 4 have problems of their own. Zero and the values from 5 up that are tried here
  // fall back to Unavailable, so an unknown code still gives a refusal.
  const std::pair<std::uint8_t, PasswordProblem> page_codes[] = {
      {0, Unavailable}, {1, StalePage}, {2, NoField}, {3, Unsupported}, {4, Invalid}, {5, Unavailable}, {255, Unavailable}};
  // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& [code, problem] : page_codes) EXPECT_EQ(page_failure_problem(code), problem) << int(code);
  EXPECT_TRUE(std::holds_alternative<r::Filled>(fill_outcome_response(engine::kFillFilled)));
  for (const std::uint8_t code : {0, 6, 255}) {
    const auto response = fill_outcome_response(code);
    ASSERT_TRUE(std::holds_alternative<r::Refused>(response)) << int(code);
    EXPECT_EQ(std::get<r::Refused>(response).error, Unavailable) << int(code);
  }
  // A known failure code means the same for a fill as for a page read: 2 is NoField in both.
  EXPECT_EQ(std::get<r::Refused>(fill_outcome_response(2)).error, NoField);

  // One character over the limit. Together with the row of texts exactly at the limit it pins the
  // bound as inclusive.
  const std::string long_text(kPasswordFillTextLimit + 1, 'a');
  struct Case {
    const char* name;
    std::string origin;
    std::string username;
    std::string password;
    bool sound;
  };
  const Case cases[] = {
      {"a canonical https origin", "https://a.example", "ada", "pw", true},
      {"texts at the bound", "https://a.example", std::string(kPasswordFillTextLimit, 'u'),
       std::string(kPasswordFillTextLimit, 'p'), true},
      {"an http origin", "http://a.example", "ada", "pw", false},
      {"an origin with a path", "https://a.example/in", "ada", "pw", false},
      {"an origin in capitals", "https://A.example", "ada", "pw", false},
      {"an empty password", "https://a.example", "ada", "", false},
      {"a long username", "https://a.example", long_text, "pw", false},
      {"a long password", "https://a.example", "ada", long_text, false},
      {"a long origin", "https://" + long_text + ".example", "ada", "pw", false},
  };
  for (const auto& c : cases) {
    // The last three fields are the same in each row, so the verdict depends on origin, username
    // and password alone.
    const vault::worker_answer::Fill login{c.origin, c.username, vault::SecretText(c.password), "t", "i", {}};
    EXPECT_EQ(fill_login_is_sound(login), c.sound) << c.name;
  }
}

TEST(PasswordsCall, TheVaultAnswersForTheProfileInFrontUntilItStopsBeingInFront) {
  PasswordCalls t;
  EXPECT_EQ(t.call(body(R"({"kind":"status"})")), named(R"({"kind":"snapshot","view":{"state":"absent"}})"));
  EXPECT_EQ(t.call(body(R"({"kind":"create","master_password":"twelve chars"})")),
            named(R"({"kind":"snapshot","view":{"state":"unlocked","entries":[]}})"));
  EXPECT_TRUE(std::filesystem::is_regular_file(t.folder / "passwords" / (std::string(kProfile) + ".vault")));
  const auto saved = t.call(body(R"({"kind":"save","origin":"https://a.example/in","username":"ada",)"
                                 R"("password":"pw","note":""})"));
  EXPECT_NE(saved.json.find(R"("origin":"https://a.example","username":"ada")"), std::string::npos) << saved.json;
  EXPECT_EQ(saved.json.find("pw"), std::string::npos) << "no listing carries a password";
  const auto id_at = saved.json.find(R"("id":")");
  ASSERT_NE(id_at, std::string::npos) << saved.json;
  // The marker "id":" is 6 characters long, so the id starts at id_at + 6 and runs to the next
  // quote. With the marker at 10 and the closing quote at 18, the length is 18 - 10 - 6 = 2.
  const std::string id = saved.json.substr(id_at + 6, saved.json.find('"', id_at + 6) - id_at - 6);
  EXPECT_EQ(t.call(body(R"({"kind":"reveal","entry_id":")" + id + R"("})")),
            named(R"({"kind":"revealed","password":"pw","note":""})"));
  // A tab call for a tab that is not in front never reaches the page or the vault; one with a malformed tab neither.
  EXPECT_EQ(t.call(body(R"({"kind":"offer","item_id":"01HZX3K5Q8M4N7P2R9S6T1V0WX","offer":1})")),
            refused("stale_page", true));
  // The profile is named in both tab refusals, since the lease was already granted when the tab
  // was examined.
  EXPECT_EQ(t.call(body(R"({"kind":"save_offer","item_id":"nope","offer":1})")), refused("invalid", true));

  // The profile leaves the front while its call waits for the vault: the answer is dropped.
  t.host.clear();
  future_invokes::invoke_quietly(t.host, t.io, "main", "passwords_call", body(R"({"kind":"status"})"));
  // Grants the lease while the profile is still in front. Moving the focus before this turn would
  // test a refused lease, not a withdrawn one.
  t.shell_turn();
  t.focus(kOtherProfile);
  // The revocation must run while the other profile is in front. The focus then returns, so the
  // tables look as they did before, and only the withdrawn lease can explain the dropped answer.
  app::revoke_stale_password_leases(t.shell_state, t.leases);
  t.focus(kProfile);
  // No shell turn in this loop: a new lease cannot be granted to rescue the call.
  for (int turn = 0; turn < 2'000 && t.host.answers().empty(); ++turn) {
    t.settle();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(t.host.answers(), std::vector<InvokeAnswer>{refused("unavailable")});
  // A dropped answer harms neither the vault nor later calls: a new lease is given and the lock
  // goes through.
  EXPECT_EQ(t.call(body(R"({"kind":"lock"})")), named(R"({"kind":"snapshot","view":{"state":"locked"}})"));
}

// A call's body and its refusal stay between the page and the vault: neither reaches a log line, and the refusal
// names a text's length, never the text.
TEST(PasswordsCall, NoBodyOrRefusalOfTheVaultsCallsReachesTheLog) {
  PasswordCalls t;
  std::string log;
  const auto created = t.call(body(R"({"kind":"create","master_password":"twelve chars and a secret"})"), &log);
  // The offer is text where a u32 is expected, so the call fails while its arguments are read.
  // This local hides the helper refused for the rest of the test, which is why the expected answer
  // is spelled out below.
  const auto refused = t.call(body(R"({"kind":"save_offer","item_id":"t","offer":"hunter2 is the secret"})"), &log);
  const auto wrong = t.call(body(R"({"kind":"unlock","master_password":"a secret that is wrong"})"), &log);
  EXPECT_EQ(created, named(R"({"kind":"snapshot","view":{"state":"unlocked","entries":[]}})"));
  // The first field is false here: arguments that cannot be read fail the invoke itself, whereas a
  // refusal is a successful answer. The sent text "hunter2 is the secret" has 21 bytes, and that
  // count is all the message reveals of it.
  EXPECT_EQ(refused, (InvokeAnswer{false,
                                   "\"invalid args `call` for command `passwords_call`: invalid type: string "
                                   "(21 bytes), expected u32\""}));
  EXPECT_TRUE(wrong.ok) << wrong.json;
  // Looks for the opening words of the longer texts, so a log line that cut a secret short would
  // still be caught.
  for (const char* secret : {"twelve chars", "hunter2", "a secret that is wrong"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in: " << log;
  }
}

TEST(PasswordsCall, AnImportReadsTheCsvFileThePersonChoseIntoTheOpenVault) {
  PasswordCalls t;
  ASSERT_EQ(t.call(body(R"({"kind":"create","master_password":"twelve chars"})")),
            named(R"({"kind":"snapshot","view":{"state":"unlocked","entries":[]}})"));
  const auto csv = t.folder / "logins.csv";
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the import opens it.
  std::ofstream(csv) << "url,username,password\nhttps://a.example/in,ada,pw-1\nhttps://b.example,bob,pw-2\n";
  // A directory with the right extension, for the row that shows a matching name is not enough.
  std::filesystem::create_directory(t.folder / "folder.csv");
  const std::string import = body(R"({"kind":"import_csv"})");

  // One queued choice serves one dialog, so each import that should get a file needs its own
  // entry.
  t.chooser->queue(csv.string());
  const auto imported = t.call(import);
  EXPECT_NE(imported.json.find(R"("added":2,"duplicates":0,"skipped":0)"), std::string::npos) << imported.json;
  EXPECT_NE(imported.json.find(R"("origin":"https://b.example","username":"bob")"), std::string::npos);
  // Both passwords start with pw-, so one search covers the two.
  EXPECT_EQ(imported.json.find("pw-"), std::string::npos) << "no listing carries a password";
  ASSERT_EQ(t.chooser->requests().size(), 1u);
  EXPECT_EQ(t.chooser->requests()[0].filters,
            (std::vector<platform::host::FileFilter>{{std::string(kPasswordCsvFilterName), {"csv"}}}));

  struct Case {
    const char* name;
    // Two levels of absence: an outer none queues nothing and the dialog fails, while an inner
    // empty path is queued and stands for a dialog that was closed.
    std::optional<platform::host::ScriptedFileChooser::Answer> chosen;  // none: nothing queued, the chooser fails
    InvokeAnswer answer;
  };
  const Case cases[] = {
      {"the person closed the dialog", std::optional<std::string>(), named(R"({"kind":"cancelled"})")},
      {"no dialog could be shown", std::nullopt, refused("unavailable", true)},
      {"a location that is no local file", std::optional<std::string>("https://a.example/logins.csv"),
       refused("unsupported", true)},
      {"a folder", std::optional<std::string>((t.folder / "folder.csv").string()), refused("invalid", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chosen) t.chooser->queue(*c.chosen);
    EXPECT_EQ(t.call(import), c.answer);
  }
  // The same file again adds nothing: its sign-ins are in the vault already.
  t.chooser->queue(csv.string());
  const auto again = t.call(import);
  EXPECT_NE(again.json.find(R"("added":0,"duplicates":2,"skipped":0)"), std::string::npos) << again.json;
  EXPECT_EQ(t.call(body(R"({"kind":"lock"})")), named(R"({"kind":"snapshot","view":{"state":"locked"}})"));
  // A good file is queued although the vault is locked, so the refusal cannot come from a chooser
  // with nothing to give.
  t.chooser->queue(csv.string());
  EXPECT_EQ(t.call(import), refused("locked", true));
}

TEST(PasswordsCall, ACsvFileIsReadWholeUpToTheLimitAndOnlyWhenItIsAPlainFile) {
  const auto folder = std::filesystem::temp_directory_path() / ("password-csv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "folder");
  // Writes size bytes of x and returns the path. The stream is a temporary, so the file is
  // complete when the path is handed back.
  const auto write = [&](const char* name, std::size_t size) {
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');
    return (folder / name).string();
  };
  const auto full = write("full.csv", vault::kVaultCsvLimit);
  // One byte past the limit must be refused as a whole with Limit, not cut down to the part that
  // fits.
  const auto over = write("over.csv", vault::kVaultCsvLimit + 1);
  const auto empty = write("empty.csv", 0);
  // The link leads to a file that is accepted under its own name, so its refusal is due to the
  // link and not to the contents.
  std::filesystem::create_symlink(folder / "full.csv", folder / "link.csv");
  struct Case {
    std::string path;
    std::expected<std::size_t, PasswordProblem> read;
  };
  const Case cases[] = {
      {full, vault::kVaultCsvLimit},
      {empty, 0},
      {over, std::unexpected(PasswordProblem::Limit)},
      {(folder / "folder").string(), std::unexpected(PasswordProblem::Invalid)},
      {(folder / "link.csv").string(), std::unexpected(PasswordProblem::Invalid)},
      {(folder / "gone.csv").string(), std::unexpected(PasswordProblem::Storage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = read_password_csv(platform::real_file_system(), c.path);
    // Stops the test on a mismatch, because the branches below read the value or the error of both
    // results and each must hold the one that is read.
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(read->size(), *c.read);
      // Size and contents are not enough: the text must also have been allocated from the vault's
      // wiping memory, since the file holds passwords in the clear.
      EXPECT_EQ(read->get_allocator().resource(), vault::wiping_memory());
      EXPECT_EQ(read->find_first_not_of('x'), std::string::npos);
    } else {
      EXPECT_EQ(read.error(), c.read.error());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Set-up's start of the vault in a real application: the shell takes the vault's port as its focus listener, whose
// stop ends the thread; a shell that hands the port back fails set-up with a broken pipe and keeps no service.
TEST(PasswordVaultSetUp, TheShellTakesThePortOrSetUpFails) {
  const auto folder = std::filesystem::temp_directory_path() / ("password-set-up-" + std::to_string(::getpid()));
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  // Each half of the test needs an application of its own, or the service kept by the first start
  // would still be found after the second.
  const auto application = [&] {
    auto made = platform::host::Builder().build(platform::host::BuildContext{
        loop, nullptr, std::make_shared<platform::host::RecordingDialogService>(), "app.nomvel", std::nullopt, {}, {}});
    EXPECT_TRUE(made);
    return std::move(std::get<std::unique_ptr<platform::host::Application>>(*made));
  };

  auto app = application();
  admission_stand_ins::Shell shell;
  ASSERT_TRUE(start_password_vault(*app, (folder / "taken").string(), shell.owner));
  const auto service = app->state().try_state<vault::PasswordService>();
  ASSERT_NE(service, nullptr);
  // The port is handed over as a message, so it waits in the mailbox until the test receives it in
  // the shell's place.
  ASSERT_EQ(shell.queued(), 1u);
  app::ShellMessage handover = app::recv_shell_message(*shell.state);
  EXPECT_EQ(handover.kind(), app::shell_kind::kFocusListener);
  auto listener = handover.detach<std::shared_ptr<app::WorkResourceObserver>>(8);
  // Checks both layers, the detached value and the pointer inside it, before the listener is
  // called.
  ASSERT_TRUE(listener && *listener);
  (*listener)->focus_released();
  (*listener)->shell_stopped();
  // The thread is gone once its queue refuses as closed.
  bool closed = false;
  // The thread ends on its own time, so the queue is probed for up to 3,000 rounds of 1 ms. A send
  // that succeeds or finds the queue full does not count, only Closed.
  for (int i = 0; i < 3'000 && !closed; ++i) {
    auto sent = service->send(vault::vault_request::Wake{});
    closed = !sent && sent.error().error == base::ChannelError::Closed;
    if (!closed) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closed);

  auto refusing = application();
  admission_stand_ins::Shell gone;
  // The mailbox is closed before the start, so the handover has nowhere to go and the start must
  // report it.
  static_cast<void>(app::close_shell_mailbox(*gone.state));
  const auto failed = start_password_vault(*refusing, (folder / "refused").string(), gone.owner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "password vault: " + platform::FsError::from_errno(EPIPE).message);
  // The service must not stay in the application's state after a failed start, where commands
  // could still look it up.
  EXPECT_EQ(refusing->state().try_state<vault::PasswordService>(), nullptr);

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace password_call_test
