// The connection commands in the shell-call rig, over a real connection store in a temporary folder and the sealed
// credential file: the test scripts the MCP server's answers and the browser sign-in, and moves the manual clock.
#include "nomvel/desktop/work_connections.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/credentials/sealed_file_store.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/mcp/sign_in.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel_test_paths.hpp"
#include "shell_call_rig.hpp"

namespace {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
namespace conn = ipc::work::connections;
namespace wc = app::work_connections;
using Outcome = conn::WorkServerOutcomeV1;

// Profiles are process-wide in the store, which is set once: each case takes a profile of its own.
std::string fresh_profile() {
  // Three digits close the 23-character stem to 26 characters. Counting starts at 100, so the
  // first profile ends in "V100" and the length holds for 900 cases.
  static int next = 0;
  std::string profile = "01HZX3K5Q8M4N7P2R9S6T1V";
  const std::string digits = std::to_string(100 + next++);
  return profile + digits;
}

// The one data folder of the process's connection store.
const std::string& connections_data_folder() {
  // Made on the first call and kept until the process ends, because the store that is set under it
  // outlives the single test.
  static const platform::ScratchDirectory folder;
  return folder.path();
}

conn::WorkServerV1 http_server(std::string id, std::string url, conn::WorkServerAuthV1 auth) {
  return conn::WorkServerV1{std::move(id), "Docs", conn::transport::Http{std::move(url), auth}, true};
}
conn::WorkServerV1 stdio_server(std::string id) {
  // The one variable carries no value here. Its value has to come as a draft secret named
  // "env.TOKEN", the name that the draft table below accepts for it.
  conn::transport::Stdio stdio{"/bin/sh", {"-c", "true"}, {{"TOKEN", true, {}}}};
  return conn::WorkServerV1{std::move(id), "Local", std::move(stdio), true};
}
// The third member stays empty for each draft made here, so two drafts differ only in their server
// and their secrets.
conn::WorkServerDraftV1 draft_of(conn::WorkServerV1 server, std::vector<conn::WorkServerSecretV1> secrets = {}) {
  return conn::WorkServerDraftV1{std::move(server), std::move(secrets), std::nullopt};
}

// A successful check: a server name and a tool list, with no failure kind set.
wc::McpCheckResult listed(std::vector<std::string> names) {
  wc::McpCheckResult out;
  out.server_name = "Docs server";
  // The list is set before the loop, so a listing of no tools still counts as a list and not as a
  // missing one.
  out.tools.emplace();
  for (auto& name : names) out.tools->push_back(wc::McpToolRecord{std::move(name), std::nullopt, "", "null", {}, {}});
  return out;
}
// The opposite of `listed`: no server name and no tools, only the kind of failure.
wc::McpCheckResult failing(wc::McpConnectFailureKind kind) { return {std::nullopt, std::nullopt, kind}; }

// The scripted MCP server: answers in order (a ready listing once the script is used up), every launch recorded;
// while `held` it answers nothing until released.
class ScriptedConnector final : public wc::McpConnector {
 public:
  asio::awaitable<wc::McpCheckResult> connect_mcp_server(wc::McpLaunch launch) override {
    // The launch is recorded before anything can throw or wait, so `launches` counts attempts,
    // including those that fail or are still held.
    launches.push_back(std::move(launch));
    if (throws) throw std::runtime_error("the client failed");
    // Clearing `held` is not enough to go on: the coroutine looks again only when its 10 ms timer
    // fires, so a test must also move the manual clock, as the lock test does.
    while (held) {
      ManualTimer wait(co_await asio::this_coro::executor, 10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    // Because of this default, a test that scripts one failure gets a ready listing on the next
    // connection, which is how a preview turns ready after its sign-in.
    if (answers.empty()) co_return listed({"search"});
    auto next = std::move(answers.front());
    answers.pop_front();
    co_return next;
  }
  // The connections view only checks servers; it never keeps one open.
  asio::awaitable<std::expected<wc::McpOpenedClient, wc::McpConnectFailureKind>> open_mcp_client(wc::McpLaunch) override {
    co_return std::unexpected(wc::McpConnectFailureKind::Unreachable);
  }
  std::deque<wc::McpCheckResult> answers;
  std::vector<wc::McpLaunch> launches;
  bool held = false;
  bool throws = false;
};

// A secret store whose every call throws, as a failing blocking job does.
class ThrowingSecrets final : public wc::ServerSecretStore {
 public:
  std::expected<std::string, wc::SecretReadFailure> read_server_secret(std::string_view, std::string_view,
                                                                       std::string_view) override {
    // Thrown instead of returned: SecretReadFailure and false are the store's ordinary refusals,
    // and an exception has to be caught by whoever runs the blocking job.
    throw std::runtime_error("the secret store failed");
  }
  bool write_server_secret(std::string_view, std::string_view, std::string_view, std::string_view) override {
    throw std::runtime_error("the secret store failed");
  }
  bool delete_server_secret(std::string_view, std::string_view, std::string_view) override {
    throw std::runtime_error("the secret store failed");
  }
  bool delete_server_secrets(std::string_view, std::string_view) override {
    throw std::runtime_error("the secret store failed");
  }
};

// Supplies the commands with their surroundings and keeps a record of what they did. The flags are
// read at the moment of use, so a test can switch a failure on for one command and off for the
// next within the same rig.
class TestConnectionServices final : public ConnectionServices {
 public:
  // Members are initialised in the order of their declaration: the scratch folder exists before
  // the sealed store opens on its path, and the store before the secrets that use it.
  explicit TestConnectionServices(platform::ManualClock& clock)
      : clock_(clock), credentials_(std::make_shared<platform::credentials::SealedFileStore>(sealed_.path())),
        secrets_(credentials_, clock) {}

  std::optional<std::string> data_folder() override { return connections_data_folder(); }
  wc::ServerSecretStore& secrets() override {
    // The throwing store wins when both failure flags are set. The rig's own `held_secret` also
    // reads through here, so it sees the same failures as the commands.
    if (throwing_secrets) return throwing_secrets_;
    return failing_secrets ? failing_secrets_ : secrets_;
  }
  wc::McpConnector& connector() override { return program_client ? *program_connector_ : connector_; }
  bool sign_in_available() const override { return true; }
  // Signs in with the next scripted outcome; with none left it waits until cancelled.
  asio::awaitable<std::optional<ConnectionSignInOutcome>> authorize_mcp_server(ConnectionSignInTarget target) override {
    // Counted and noted before the script is looked at, so a sign-in that never ends is still
    // visible to the test as started.
    ++sign_ins_started;
    sign_in_urls.push_back(target.url);
    // A scripted outcome is returned without waiting, so such a sign-in ends in the same pump that
    // began it.
    if (!sign_in_outcomes.empty()) {
      const auto next = sign_in_outcomes.front();
      sign_in_outcomes.pop_front();
      co_return next;
    }
    // 24 hours lies far past the 300 s that a sign-in is given, so in these tests the wait ends by
    // cancellation and not by its own time.
    ManualTimer forever(co_await asio::this_coro::executor, 24h);
    // The tuple form hands the cancellation back as an error code. A plain use_awaitable would
    // throw at this point and the count below would not be reached.
    const auto [error] = co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) ++sign_ins_cancelled;
    // A cancelled sign-in does not answer by this code: 0 stands for a failed sign-in in the table
    // further down, while the commands answer Cancelled. The caller decides by what ended the
    // wait.
    co_return ConnectionSignInOutcome{false, 0};
  }
  asio::awaitable<bool> sleep_for(std::chrono::seconds wait) override {
    // Returns at once, without a timer, and false is what a caller also gets from a sleep that was
    // cancelled midway.
    if (sleeps_cancelled) co_return false;
    ManualTimer timer(co_await asio::this_coro::executor, wait);
    const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // True only when the time ran out, which is what lets an expiry act; a cancelled sleep gives
    // false.
    co_return !error;
  }
  platform::Clock& clock() override { return clock_; }
  asio::thread_pool& blocking_pool() override { return pool_; }
  // Kept as the exact JSON text and in order of arrival, so tests can compare whole events and see
  // which came first.
  void emit_sign_in_event(std::string detail) override { events.push_back(std::move(detail)); }

  platform::credentials::CredentialStore& credentials() { return *credentials_; }
  ScriptedConnector& scripted() { return connector_; }
  const std::string& sealed_folder() const { return sealed_.path(); }

  std::deque<ConnectionSignInOutcome> sign_in_outcomes;
  int sign_ins_started = 0;
  std::vector<std::string> sign_in_urls;
  int sign_ins_cancelled = 0;
  std::vector<std::string> events;
  bool failing_secrets = false;
  bool throwing_secrets = false;
  // Every sleep ends as cancelled before its time, as when its task is cancelled.
  bool sleeps_cancelled = false;
  // Servers are reached through the program's own MCP client instead of the script.
  bool program_client = false;

 private:
  platform::ManualClock& clock_;
  // Declared before the store built on its path, so it is also destroyed after that store.
  platform::ScratchDirectory sealed_;
  std::shared_ptr<platform::credentials::SealedFileStore> credentials_;
  CredentialServerSecrets secrets_;
  // The lambda runs during construction, so the store is already failing when `failing_secrets_`
  // is built on it.
  std::shared_ptr<platform::credentials::FakeCredentialStore> broken_ = [] {
    auto store = std::make_shared<platform::credentials::FakeCredentialStore>();
    // A single failure would not do, since the secrets read a failed store a second time. The
    // large count keeps every attempt of a test failing.
    store->fail_next(platform::credentials::CredentialStoreError::Platform, 1'000'000);
    return store;
  }();
  CredentialServerSecrets failing_secrets_{broken_};
  ThrowingSecrets throwing_secrets_;
  ScriptedConnector connector_;
  std::unique_ptr<wc::McpConnector> program_connector_ = make_program_mcp_connector();
  // One thread, so blocking jobs run one at a time in the order given. As the last member it is
  // destroyed first, and a thread pool joins its thread on destruction, so no job is left using
  // the stores above.
  asio::thread_pool pool_{1};
};

// The rig takes a single body, so this one picks the command's own body by name at each call. That
// is what allows different commands to share one rig, its lock and its previews.
asio::awaitable<CommandAnswer> any_connection_body(const CommandCall& call) {
  return work_connection_body(call.command.name)(call);
}

// One rig, in which the six commands can be invoked one after the other or side by side.
struct ConnectionRig : shell_call_rig::ShellCallRig {
  // The base is built first: `services` takes its clock, and the members are ready before the
  // constructor's body hands them to the host.
  ConnectionRig() : ShellCallRig("work_connections", &any_connection_body) {
    host.state().manage(std::shared_ptr<ConnectionServices>(services));
  }
  ~ConnectionRig() {
    // The commands still waiting end with the rig's loop.
    connection_sign_ins().cancel_connection(profile, "docs");
    // A blocking job still running posts back into this rig's loop: it ends, and its completion runs, first.
    pump();
    // join() returns once the pool has run its jobs, but their completions are only posted to the
    // loop by then, so the pump after it is needed to run them. The pool takes no work afterwards.
    services->blocking_pool().join();
    pump();
  }

  void send(std::string_view command, const std::string& rest, std::string_view label = "main",
            std::optional<std::string> expected = std::nullopt) {
    // `rest` is pasted in as raw JSON and has to bring its own leading comma: with
    // R"(,"id":"docs")" the body becomes {"expectedProfile":"...","id":"docs"}. Nothing is
    // escaped, so ids and profiles must not contain quotes.
    const std::string body = R"({"expectedProfile":")" + expected.value_or(profile) + "\"" + rest + "}";
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, platform::host::json_body(body));
    // Whatever the invocation itself writes to stderr is dropped, to keep expected refusals out of
    // the test log. Output from the pump that follows is not captured.
    static_cast<void>(::testing::internal::GetCapturedStderr());
    // Most commands have answered by the time this returns. One that is held, waits for the lock
    // or waits in a sign-in has not, and tests use an empty answer list to show that.
    pump();
  }
  void preview(const conn::WorkServerDraftV1& draft) {
    send("work_preview_connection", R"(,"draft":)" + json::write(draft));
  }
  void save(const conn::WorkServerDraftV1& draft) { send("work_save_connection", R"(,"draft":)" + json::write(draft)); }
  // For the commands that act on a saved server: they send only its id, where preview and save
  // send a whole draft.
  void by_id(std::string_view command, std::string_view id, std::string_view label = "main") {
    send(command, R"(,"id":")" + std::string(id) + "\"", label);
  }
  // Runs the loop until `count` answers came, or nothing moved for a while: the blocking pool's jobs come back here.
  void pump(std::size_t count = 0) {
    // With no count it stops after 40 rounds in a row that ran nothing, about 40 ms of quiet. With
    // a count, quiet does not end it: it goes on until that many answers exist. Both stop at 4,000
    // rounds, so a missing answer fails the test after some seconds and does not hang it.
    for (int idle = 0, spins = 0; spins < 4'000 && (count == 0 ? idle < 40 : host.answers().size() < count); ++spins) {
      // An io_context that runs out of work is marked stopped, and poll() would then return 0 for
      // good, even after the pool has posted new work.
      io.restart();
      idle = io.poll() == 0 ? idle + 1 : 0;
      // Real time, not the manual clock: it gives the pool's thread a chance to finish its job and
      // post back.
      std::this_thread::sleep_for(1ms);
    }
  }
  // Moves the manual clock by `by` in steps the timers notice.
  void move_clock(std::chrono::seconds by) {
    // One advance by the whole amount, then a pump in which the handlers of due timers run. A
    // timer begun in that pump counts from the new time, so tests that look at a limit move to 299
    // s and then by 1 s.
    clock.advance(by);
    pump();
  }
  // Answers are numbered from 0 in the order they arrived, which is not always the order of
  // sending. Reading does not remove one, so a test may read the same index twice.
  template <class T>
  T answer(std::size_t at) {
    // A loaded machine can hold a blocking job past the idle pump: the answer read is waited for, within its bound.
    pump(at + 1);
    // An EXPECT, since a function that returns a value cannot use ASSERT. The next line therefore
    // has to stop the read past the end, and the default T lets the caller's own checks fail in
    // turn.
    EXPECT_GT(host.answers().size(), at);
    if (host.answers().size() <= at) return T{};
    // `ok` says only that the command produced an answer. A refusal such as Invalid or NotFound is
    // a normal answer with its `error` set and passes here.
    EXPECT_TRUE(host.answers()[at].ok) << host.answers()[at].json;
    auto read = json::read<T>(host.answers()[at].json, json::persisted);
    EXPECT_TRUE(read) << host.answers()[at].json;
    return read ? std::move(*read) : T{};
  }
  conn::WorkServerCheckV1 check(std::size_t at) { return answer<conn::WorkServerCheckV1>(at); }
  conn::WorkConnectionsResponseV1 view(std::size_t at) { return answer<conn::WorkConnectionsResponseV1>(at); }
  // The process's connection store, set up under the test's data folder by whichever test comes first.
  wc::ConnectionStore& store() {
    auto handle = connection_store_handle(*services);
    EXPECT_TRUE(handle);
    // value() throws when there is no handle, so the test ends here and does not go on with a null
    // store.
    return *handle.value();
  }
  // Reads the file directly and not through a command, to show what really was stored. A file that
  // cannot be read gives an empty list as well.
  std::vector<conn::WorkServerV1> stored() {
    auto read = wc::read_connection_file(store(), profile);
    return read ? *read : std::vector<conn::WorkServerV1>{};
  }
  std::optional<std::string> held_secret(std::string_view server, std::string_view account) {
    // An absent secret and a failed read both come back as no value, so it suits checks for a
    // value that should be there.
    auto read = services->secrets().read_server_secret(profile, server, account);
    return read ? std::optional(*read) : std::nullopt;
  }
  // The request id of the sign-in whose "started" event came last.
  std::string started_request() {
    // Searched from the newest event backwards, because several sign-ins may have started in one
    // rig and "finished" events lie between them. Empty when none has started.
    for (auto it = services->events.rbegin(); it != services->events.rend(); ++it) {
      const auto detail = nlohmann::json::parse(*it);
      if (detail["phase"] == "started") return detail["request_id"];
    }
    return {};
  }

  // Drawn anew for each rig, so the servers stored by an earlier test, or an earlier case of the
  // same test, are not seen.
  std::string profile = fresh_profile();
  std::shared_ptr<TestConnectionServices> services = std::make_shared<TestConnectionServices>(clock);
};

// Shared by most command tests and never changed. A test that needs a variant copies it first,
// since a save is accepted only when it matches the draft that was previewed.
const conn::WorkServerDraftV1 kDocsDraft =
    draft_of(http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::Bearer), {{"bearer", "t-1"}});

// ---- Draft secrets ----

TEST(ConnectionDraftSecrets, EachRuleOfTheDraftAndItsSecrets) {
  const auto bearer = http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::Bearer);
  const auto oauth = http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::OAuth);
  const auto open = http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::None);
  auto many = stdio_server("local");
  // A reference into `many` itself, so clearing and refilling it changes the server that the first
  // two cases use. The TOKEN variable has to go first, or 32 more would make 33.
  auto& env = std::get<conn::transport::Stdio>(many.transport).env;
  env.clear();
  // A server has at most 32 variables, so 32 is the most secrets a valid draft can name; past 40 the count alone
  // refuses.
  std::vector<conn::WorkServerSecretV1> each;
  // Builds V0 to V31 together with the secrets env.V0 to env.V31, so each secret names a variable
  // the server really has.
  for (int i = 0; i < 32; ++i) {
    env.push_back({"V" + std::to_string(i), true, std::nullopt});
    each.push_back({"env.V" + std::to_string(i), "x"});
  }
  std::vector<conn::WorkServerSecretV1> forty_one = each;
  // 32 + 9 = 41, one past the limit. The nine extra ones repeat V0 to V8, as the server has no
  // further variables to name.
  for (int i = 0; i < 9; ++i) forty_one.push_back(each[i]);
  struct Case {
    std::string_view name;
    conn::WorkServerDraftV1 draft;
    bool passes;
  };
  // Besides the limits, the table fixes which name goes with which transport: "bearer" or "oauth"
  // after the authentication, "env." plus the variable for a local server. The last cases carry no
  // wrong secret at all, so there the refusal has to come from the draft itself.
  const Case cases[] = {
      {"one secret per variable", draft_of(many, each), true},
      {"41 secrets", draft_of(many, forty_one), false},
      {"a value of 8,192 bytes", draft_of(bearer, {{"bearer", std::string(8192, 'a')}}), true},
      {"a value of 8,193 bytes", draft_of(bearer, {{"bearer", std::string(8193, 'a')}}), false},
      {"an empty value", draft_of(bearer, {{"bearer", ""}}), false},
      {"bearer takes bearer", draft_of(bearer, {{"bearer", "t"}}), true},
      {"bearer refuses oauth", draft_of(bearer, {{"oauth", "t"}}), false},
      {"oauth takes oauth", draft_of(oauth, {{"oauth", "t"}}), true},
      {"oauth refuses bearer", draft_of(oauth, {{"bearer", "t"}}), false},
      {"no authentication takes no secret", draft_of(open, {{"bearer", "t"}}), false},
      {"no authentication without secrets", draft_of(open), true},
      {"a local server takes its variable", draft_of(stdio_server("local"), {{"env.TOKEN", "t"}}), true},
      {"a local server refuses a bare name", draft_of(stdio_server("local"), {{"TOKEN", "t"}}), false},
      {"a local server refuses another variable", draft_of(stdio_server("local"), {{"env.OTHER", "t"}}), false},
      {"a local server refuses bearer", draft_of(stdio_server("local"), {{"bearer", "t"}}), false},
      {"one name twice", draft_of(bearer, {{"bearer", "a"}, {"bearer", "b"}}), false},
      {"an invalid draft", draft_of(http_server("-x", "https://docs.example/mcp", conn::WorkServerAuthV1::None)),
       false},
      {"an invalid draft with the secret its transport names",
       draft_of(http_server("-x", "https://docs.example/mcp", conn::WorkServerAuthV1::Bearer), {{"bearer", "t"}}),
       false},
      {"a plain http address", draft_of(http_server("docs", "http://docs.example/mcp", conn::WorkServerAuthV1::None)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_server_draft_secrets(c.draft), c.passes);
  }
}

// ---- Secrets in the credential store ----

TEST(CredentialServerSecrets, ValuesOfEverySizeComeBackWholeAndNeverStandInTheClear) {
  platform::ScratchDirectory folder;
  auto sealed = std::make_shared<platform::credentials::SealedFileStore>(folder.path());
  CredentialServerSecrets secrets(sealed);
  // All four sizes are written under the same name, so each round also replaces a shorter value by
  // a longer one, and leftovers of the old one would show.
  for (const std::size_t size : {1u, 2'560u, 2'561u, 65'536u}) {
    SCOPED_TRACE(size);
    std::string value(size, 'k');
    // Different first and last bytes make a lost start or a cut end visible, which a run of equal
    // letters would hide. At size 1 both are the same byte, and it ends up as 'Z'.
    value.front() = 'Q';
    value.back() = 'Z';
    ASSERT_TRUE(secrets.write_server_secret("p1", "docs", "bearer", value));
    EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer"), value);
  }
  // One byte past the largest size accepted above. The refusal has to come before the old value is
  // touched, which the next line checks.
  EXPECT_FALSE(secrets.write_server_secret("p1", "docs", "bearer", std::string(65'537, 'k')));
  EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer")->size(), 65'536u) << "a refused write keeps the old";

  // A second secret of the same server and one of another server, so the removal below has
  // something to find and something to leave alone.
  ASSERT_TRUE(secrets.write_server_secret("p1", "docs", "env.TOKEN", "needle-secret-value"));
  ASSERT_TRUE(secrets.write_server_secret("p1", "other", "bearer", "kept"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The file is read as raw bytes, so the text would be found anywhere in it, whatever the
    // file's own layout.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find("needle-secret-value"), std::string::npos) << entry.path();
  }
  // A removal finds every secret of the server, and only of that server.
  ASSERT_TRUE(secrets.delete_server_secrets("p1", "docs"));
  // NotFound and not Failed: after a removal the store works and simply holds nothing, a
  // difference that callers rely on.
  EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer").error(), wc::SecretReadFailure::NotFound);
  EXPECT_EQ(secrets.read_server_secret("p1", "docs", "env.TOKEN").error(), wc::SecretReadFailure::NotFound);
  EXPECT_EQ(secrets.read_server_secret("p1", "other", "bearer"), "kept");

  // A store that fails is never taken for an empty one; a failure in passing is read through once, 40 ms later.
  platform::ManualClock clock;
  // Nothing in this test advances the clock, so the pause before the second attempt has to pass
  // without help.
  auto broken = std::make_shared<platform::credentials::FakeCredentialStore>(clock);
  CredentialServerSecrets failing(broken, clock);
  ASSERT_TRUE(failing.write_server_secret("p1", "docs", "bearer", "t"));
  // One failure: the first attempt fails and the second finds "t".
  broken->fail_next(platform::credentials::CredentialStoreError::Platform);
  EXPECT_EQ(failing.read_server_secret("p1", "docs", "bearer"), "t");
  // Two failures use up both attempts. The value is still in the store, so the answer must be
  // Failed: NotFound would wrongly say that there is no secret.
  broken->fail_next(platform::credentials::CredentialStoreError::Platform, 2);
  EXPECT_EQ(failing.read_server_secret("p1", "docs", "bearer").error(), wc::SecretReadFailure::Failed);
}

// What a build before the Keychain kept: pieces under a text manifest ("generation:length") beside an index.
void plant_legacy_secret(platform::credentials::FakeCredentialStore& store, std::string_view account,
                         const std::string& value, std::size_t dropped_bytes = 0) {
  const std::string prefix = conn::connection_secret_prefix("p1", "docs", account);
  const std::string generation = "0123456789abcdef";
  // The names of the pieces follow from the full length of the value, even when bytes are dropped
  // below, so the number of pieces stays that of a complete secret.
  const auto pieces = conn::connection_piece_entries(prefix, generation, value.size());
  ASSERT_TRUE(pieces);
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    std::string piece = value.substr(i * conn::kMaxSecretPieceBytes, conn::kMaxSecretPieceBytes);
    // Only the last piece is shortened. With 3,000 bytes and one dropped, the pieces add up to
    // 2,999 while the manifest still says 3,000.
    if (i + 1 == pieces->size()) piece.resize(piece.size() - dropped_bytes);
    ASSERT_TRUE(platform::credentials::credential_write(store, (*pieces)[i], piece));
  }
  // For the tests' value this reads "0123456789abcdef:3000". The length is what lets a reader
  // notice a piece that was cut.
  ASSERT_TRUE(platform::credentials::credential_write(store, conn::connection_manifest_entry(prefix),
                                                      generation + ":" + std::to_string(value.size())));
  // The index lists the accounts, one to a line. Without it, a removal of the whole server would
  // have no list of what was kept under it.
  ASSERT_TRUE(platform::credentials::credential_write(store, conn::connection_entry_base("p1", "docs") + "/index",
                                                      std::string(account) + "\n"));
}

TEST(CredentialServerSecrets, SecretsAnOlderBuildKeptStillReadAndTheNextSaveKeepsThemInTheKeychainsForm) {
  const std::string value(3000, 'L');
  {
    SCOPED_TRACE("read, then replaced");
    auto store = std::make_shared<platform::credentials::FakeCredentialStore>();
    plant_legacy_secret(*store, "bearer", value);
    CredentialServerSecrets secrets(store);
    // Read before anything is written, so the value can only have come from the old pieces.
    EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer"), value);
    ASSERT_TRUE(secrets.write_server_secret("p1", "docs", "bearer", "fresh"));
    EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer"), "fresh");
    // Read with the MCP client's own function and not through `secrets`, which would accept both
    // forms and could not tell them apart.
    EXPECT_EQ(mcp::load_connection_secret(*store, "p1", "docs", "bearer")->view(), "fresh") << "the Keychain's form";
    const std::string base = conn::connection_secret_prefix("p1", "docs", "bearer");
    // The generation is searched for in the names of the entries that are left, so one piece
    // forgotten by the replacement would be enough to fail.
    for (const auto& target : store->targets()) {
      EXPECT_EQ(target.find("0123456789abcdef"), std::string::npos) << "no legacy piece stays: " << target;
    }
  }
  {
    SCOPED_TRACE("removed with its index");
    auto store = std::make_shared<platform::credentials::FakeCredentialStore>();
    plant_legacy_secret(*store, "env.TOKEN", value);
    CredentialServerSecrets secrets(store);
    // Nothing was saved in the newer form, so this removal has to find the secret from the old
    // entries alone. An empty store afterwards means that pieces, manifest and index are all gone.
    ASSERT_TRUE(secrets.delete_server_secrets("p1", "docs"));
    EXPECT_TRUE(store->targets().empty());
  }
  {
    SCOPED_TRACE("cut short");
    auto store = std::make_shared<platform::credentials::FakeCredentialStore>();
    plant_legacy_secret(*store, "bearer", value, 1);
    CredentialServerSecrets secrets(store);
    // The cut value must come back neither shortened nor as NotFound: a caller would then use a
    // wrong token or believe that there was none.
    EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer").error(), wc::SecretReadFailure::Failed);
  }
}

TEST(CredentialServerSecrets, AConnectionSecretHoldingTheLockTurnsAProviderKeyReadAwayAfterFourSeconds) {
  // In this mode a sleeping thread stays blocked until the clock is moved, so the test decides
  // exactly which wait ends first.
  platform::ManualClock clock(platform::ManualClock::Sleeps::wait_for_time);
  auto store = std::make_shared<platform::credentials::FakeCredentialStore>(clock);
  CredentialServerSecrets secrets(store, clock);
  ASSERT_TRUE(secrets.write_server_secret("p1", "docs", "bearer", "t"));
  agentic::provider_transport::ProviderKeyStore keys(store, clock);
  // Applies to the next call on the store, which has to be the holder's read. It then sleeps for 5
  // s on the manual clock while it has the lock.
  store->slow_next(5s);
  std::thread holder([&] { EXPECT_EQ(secrets.read_server_secret("p1", "docs", "bearer"), "t"); });
  // The holder must be asleep inside its slow call before the reader starts. Otherwise the reader
  // could get there first and be the slow one.
  ASSERT_TRUE(clock.await_waiters(1));
  std::optional<agentic::provider_transport::ProviderKeyError> failure;
  std::thread reader([&] {
    const auto loaded = keys.load_provider_key(agentic::provider_transport::ProviderKind::OpenAi);
    if (!loaded) failure = loaded.error();
  });
  // The second waiter is the reader, now waiting for its turn. Moving the clock earlier would let
  // its 4 s start too late to run out.
  ASSERT_TRUE(clock.await_waiters(2));
  // At 4 s the reader gives up, while the holder still has 1 s of its 5 s to go, so the lock is
  // certainly taken when the reader answers.
  clock.advance(4s);
  // Joined before `failure` is read, since the thread writes it.
  reader.join();
  EXPECT_EQ(failure, agentic::provider_transport::ProviderKeyError::StoreBusy);
  // 4 + 1 = 5 s: the slow call ends and the holder still gets its value, so the impatient reader
  // did it no harm.
  clock.advance(1s);
  holder.join();
}

// ---- The preview table ----

TEST(ConnectionPreviewTable, ThirtyTwoYoungEntriesAndTheirAge) {
  platform::ManualClock clock;
  ConnectionPreviewTable table;
  const auto at = clock.now();
  // Entry s0 is made at 0 s, s1 at 1 s and so on up to s31 at 31 s, which gives each a known age
  // and fills the table.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(table.record("p", "s" + std::to_string(i), {}, at + std::chrono::seconds(i)));
  }
  // At 299 s even the oldest entry, s0, is only 299 s old, so none makes room.
  EXPECT_FALSE(table.record("p", "new", {}, at + 299s)) << "32 younger than 300 s";
  // The same server uses its own place again, so a full table does not refuse it. From here on s5
  // counts from 299 s and not from 5 s.
  EXPECT_TRUE(table.record("p", "s5", {}, at + 299s)) << "a newer preview of a server takes its place";
  EXPECT_TRUE(table.record("p", "new", {}, at + 300s)) << "the entry made at 0 is 300 s old";
  // s0 left and "new" came in, so the count is unchanged.
  EXPECT_EQ(table.size(), 32u);
  // Made at 1 s, it is exactly 300 s old at 301 s, and an age of 300 s already counts as too old.
  EXPECT_FALSE(table.find("p", "s1", at + 301s));
  EXPECT_TRUE(table.find("p", "s5", at + 301s));
  // This is what the timer of an older preview does: it fires for a server whose entry has been
  // renewed in the meantime. At 300 s the renewed s5 is 1 s old and has to stay.
  table.expire("p", "s5", at + 300s);
  EXPECT_TRUE(table.find("p", "s5", at + 301s)) << "renewed at 299 s, it is not yet 300 s old";
  // 599 - 299 = 300 s, so now the entry is due.
  table.expire("p", "s5", at + 599s);
  // Asked with an early time, at which an entry still present would not count as old. Finding
  // nothing therefore shows that it was removed.
  EXPECT_FALSE(table.find("p", "s5", at + 1s));
}

// ---- The commands ----

TEST(WorkConnectionCommands, AdmissionAndProfileComeFirstForEveryCommand) {
  struct Case {
    std::string_view name;
    std::string_view label;
    bool shutdown;
    bool lower_case;
    WorkFailureV1 error;
  };
  // The pairs fix the order of the checks. The panel gets Unavailable even during shutdown, so the
  // window is judged first; a browser window is admitted and only then meets the shutdown.
  const Case cases[] = {
      {"the panel", "panel", false, false, WorkFailureV1::Unavailable},
      {"the panel during shutdown", "panel", true, false, WorkFailureV1::Unavailable},
      {"a browser window during shutdown", "browser-2", true, false, WorkFailureV1::Shutdown},
      {"a profile in lower case", "main", false, true, WorkFailureV1::Invalid},
  };
  // Split by the type of the answer: these three return the connections view, the other three
  // return the check of one server.
  const std::string_view views[] = {"work_connections", "work_save_connection", "work_remove_connection"};
  const std::string_view checks[] = {"work_preview_connection", "work_check_connection", "work_sign_in_connection"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRig t;
    t.set_up(c.shutdown ? ConnectionRig::Before::ShutdownBegun : ConnectionRig::Before::Nothing);
    std::string expected = t.profile;
    // Digits stay as they are, so only the letters differ from the rig's own profile.
    if (c.lower_case) std::ranges::transform(expected, expected.begin(), [](char ch) { return std::tolower(ch); });
    const auto rest = [](std::string_view command) {
      // Gives each command the fields it needs, so that a refusal comes from admission or the
      // profile and not from a body that does not parse. The commands left over at the end take an
      // id.
      if (command == "work_connections") return std::string();
      if (command.find("save") != std::string_view::npos || command.find("preview") != std::string_view::npos) {
        return R"(,"draft":)" + json::write(kDocsDraft);
      }
      return std::string(R"(,"id":"docs")");
    };
    for (const auto command : views) {
      t.send(command, rest(command), c.label, expected);
      const auto view = t.view(t.host.answers().size() - 1);
      EXPECT_EQ(view.error, c.error) << command;
      // The answer names the profile exactly as it was sent, even one refused for its case.
      EXPECT_EQ(view.profile, expected);
      EXPECT_TRUE(view.clis.empty() && view.servers.empty());
    }
    for (const auto command : checks) {
      t.send(command, rest(command), c.label, expected);
      const auto check = t.check(t.host.answers().size() - 1);
      EXPECT_EQ(check.error, c.error) << command;
      EXPECT_EQ(check.outcome, Outcome::Failed);
      // The id is filled in even on a refusal, whether it came as a field of its own or inside a
      // draft.
      EXPECT_EQ(check.id, "docs");
    }
    // No launch was recorded, so each refusal came before a server was contacted.
    EXPECT_TRUE(t.services->scripted().launches.empty());
  }
}

TEST(WorkConnectionCommands, APreviewedDraftIsStoredWithItsSecretsAndOnlyThen) {
  ConnectionRig t;
  // Never previewed: refused, nothing stored.
  t.save(kDocsDraft);
  EXPECT_EQ(t.view(0).error, WorkFailureV1::Invalid);
  EXPECT_TRUE(t.stored().empty());

  t.preview(kDocsDraft);
  const auto tried = t.check(1);
  EXPECT_EQ(tried.outcome, Outcome::Ready);
  EXPECT_EQ(tried.error, std::nullopt);
  EXPECT_EQ(tried.server_name, "Docs server");
  EXPECT_EQ(tried.tools, (std::vector<conn::WorkServerToolV1>{{"search", std::nullopt, true}}));
  // Still one launch, so the refused save before it did not connect.
  ASSERT_EQ(t.services->scripted().launches.size(), 1u);
  const auto& launch = std::get<wc::McpHttpLaunch>(t.services->scripted().launches[0]);
  EXPECT_EQ(std::get<wc::McpBearerToken>(launch.auth).token, "t-1");

  // Changed after its preview: refused.
  auto changed = kDocsDraft;
  // The server row is the same and only the secret's value differs, so the comparison with the
  // preview has to cover the secrets too.
  changed.secrets[0].value = "t-2";
  t.save(changed);
  EXPECT_EQ(t.view(2).error, WorkFailureV1::Invalid);
  EXPECT_TRUE(t.stored().empty());

  // The original draft still matches, which also shows that the refused save in between did not
  // use up the preview.
  t.save(kDocsDraft);
  const auto saved = t.view(3);
  EXPECT_EQ(saved.error, std::nullopt);
  // The answer to a change carries only the server rows; the tool rows are for the listing.
  EXPECT_TRUE(saved.clis.empty());
  ASSERT_EQ(saved.servers.size(), 1u);
  EXPECT_EQ(saved.servers[0].server, kDocsDraft.server);
  EXPECT_EQ(saved.servers[0].secrets, std::vector<std::string>{"bearer"});
  EXPECT_EQ(t.held_secret("docs", "bearer"), "t-1");
  // These tools come from the preview's check. The save did not connect again, so it took them
  // over from there.
  const auto tools = wc::read_server_tools(t.store(), t.profile);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].tools.at(0).name, "search");
  EXPECT_FALSE(connection_previews(*t.services).find(t.profile, "docs", t.clock.now())) << "the save consumed it";

  // Unchanged and without new secrets it needs no preview; the secret held stays.
  auto unchanged = kDocsDraft;
  unchanged.secrets.clear();
  t.save(unchanged);
  EXPECT_EQ(t.view(4).error, std::nullopt);
  EXPECT_EQ(t.held_secret("docs", "bearer"), "t-1");

  // The listing: the four command-line tools first, the server rows after.
  t.send("work_connections", "");
  const auto listing = t.view(5);
  ASSERT_EQ(listing.clis.size(), 4u);
  EXPECT_EQ(listing.clis[0].id, "gh");
  EXPECT_EQ(listing.servers.size(), 1u);
}

TEST(WorkConnectionCommands, APreviewOlderThanItsTimeOrAnInvalidDraftStoresNothing) {
  ConnectionRig t;
  t.preview(draft_of(http_server("-x", "https://docs.example/mcp", conn::WorkServerAuthV1::None)));
  EXPECT_EQ(t.check(0).outcome, Outcome::Failed);
  EXPECT_EQ(t.check(0).error, WorkFailureV1::Invalid);
  EXPECT_TRUE(t.services->scripted().launches.empty()) << "no session opened";

  t.preview(kDocsDraft);
  EXPECT_EQ(t.check(1).outcome, Outcome::Ready);
  // The ready preview's timer removes its entry at 300 s.
  t.move_clock(299s);
  // At 299 s both the timer and the age check must still leave the entry alone.
  EXPECT_TRUE(connection_previews(*t.services).find(t.profile, "docs", t.clock.now()));
  t.move_clock(1s);
  EXPECT_EQ(connection_previews(*t.services).size(), 0u);
  t.save(kDocsDraft);
  EXPECT_EQ(t.view(2).error, WorkFailureV1::Invalid);
  EXPECT_TRUE(t.stored().empty());

  // A newer preview outlives the older one's timer.
  t.preview(kDocsDraft);
  t.move_clock(200s);
  t.preview(kDocsDraft);
  t.move_clock(100s);
  EXPECT_TRUE(connection_previews(*t.services).find(t.profile, "docs", t.clock.now()));
  t.move_clock(200s);
  EXPECT_FALSE(connection_previews(*t.services).find(t.profile, "docs", t.clock.now()));
}

TEST(WorkConnectionCommands, AHeldSecretGoesOnlyToTheTransportItWasGivenFor) {
  ConnectionRig t;
  t.preview(kDocsDraft);
  t.save(kDocsDraft);
  ASSERT_EQ(t.view(1).error, std::nullopt);

  // The same server without new secrets is tried with the one held.
  auto again = kDocsDraft;
  again.secrets.clear();
  // The draft names no secret, so the token has to come from the store; the second launch shows
  // "t-1".
  t.preview(again);
  // Moved to another address, the held token stays behind.
  auto moved = again;
  // Only the address changes, while the id stays. A lookup by id alone would send the token to the
  // new host.
  std::get<conn::transport::Http>(moved.server.transport).url = "https://elsewhere.example/mcp";
  t.preview(moved);
  // A reference to the live list, so the size checked again at the end includes whatever came
  // later.
  const auto& launches = t.services->scripted().launches;
  ASSERT_EQ(launches.size(), 2u) << "the moved draft has no token to connect with";
  EXPECT_EQ(std::get<wc::McpBearerToken>(std::get<wc::McpHttpLaunch>(launches[1]).auth).token, "t-1");
  EXPECT_EQ(t.check(3).outcome, Outcome::SignIn) << "a missing secret asks for one";

  // A secret read that fails answers "unavailable".
  t.services->failing_secrets = true;
  t.preview(again);
  EXPECT_EQ(t.check(4).error, WorkFailureV1::Unavailable);
  // Unchanged: when the secret cannot be read, the server is not tried without it.
  EXPECT_EQ(launches.size(), 2u);
}

TEST(WorkConnectionCommands, APreviewSignsInWhenTheServerAsksAndOnlyThen) {
  const auto oauth = draft_of(http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::OAuth));
  struct Case {
    std::string_view name;
    std::optional<ConnectionSignInOutcome> signed_in;  // none: it waits
    std::string_view ends;                              // "cancel", "deadline" or ""
    Outcome outcome;
    std::size_t launches;
  };
  // Signed in, a preview connects a second time, hence two launches. Code 4 answers SignIn here
  // but Failed in the sign-in command, because a preview still reports that the server wants a
  // sign-in.
  const Case cases[] = {
      {"signed in", ConnectionSignInOutcome{true, 0}, "", Outcome::Ready, 2},
      {"another result", ConnectionSignInOutcome{false, 4}, "", Outcome::SignIn, 1},
      {"cancelled through the registry", std::nullopt, "cancel", Outcome::Cancelled, 1},
      {"300 s without an end", std::nullopt, "deadline", Outcome::Cancelled, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRig t;
    // Only the first connection is refused. The script is then used up, so a second one gets the
    // default ready listing.
    t.services->scripted().answers = {failing(wc::McpConnectFailureKind::SignInNeeded)};
    if (c.signed_in) t.services->sign_in_outcomes = {*c.signed_in};
    t.preview(oauth);
    if (c.ends == "cancel") {
      EXPECT_TRUE(t.host.answers().empty());
      // The request id comes from the event, as the window would learn it.
      EXPECT_TRUE(connection_sign_ins().cancel(t.profile, "docs", t.started_request()));
      t.pump(1);
    } else if (c.ends == "deadline") {
      // 299 s must change nothing and the next second must end it, so the limit is exactly 300 s.
      t.move_clock(299s);
      EXPECT_TRUE(t.host.answers().empty());
      t.move_clock(1s);
      t.pump(1);
    }
    EXPECT_EQ(t.check(0).outcome, c.outcome);
    EXPECT_EQ(t.check(0).error, std::nullopt);
    EXPECT_EQ(t.services->scripted().launches.size(), c.launches);
    EXPECT_EQ(t.services->sign_ins_started, 1);
    EXPECT_EQ(t.services->sign_in_urls, std::vector<std::string>{"https://docs.example/mcp"});
    // The preview must not only stop waiting: the sign-in itself has to be cancelled, or it would
    // go on in the background.
    if (!c.signed_in) EXPECT_EQ(t.services->sign_ins_cancelled, 1) << "the sign-in was told it lost";
    // One "started" and one "finished", however the sign-in ended.
    ASSERT_EQ(t.services->events.size(), 2u);
    EXPECT_FALSE(connection_sign_ins().holds(t.profile, "docs", t.started_request()));
  }
}

TEST(WorkConnectionCommands, SignInAnswersByTheResultAndRefusesServersWithoutOAuth) {
  ConnectionRig t;
  const auto oauth = http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::OAuth);
  const auto bearer = http_server("token", "https://token.example/mcp", conn::WorkServerAuthV1::Bearer);
  for (const auto& server : {oauth, bearer, stdio_server("local")}) {
    // Saved straight into the store, since going through the commands would need a preview of each
    // server first.
    ASSERT_TRUE(wc::save_connection(t.store(), t.profile, server, std::nullopt, {}, t.services->secrets()));
  }
  // The index of the next answer. Each command adds exactly one, so each read moves it on.
  std::size_t at = 0;
  for (const std::string_view id : {"token", "local"}) {
    t.by_id("work_sign_in_connection", id);
    EXPECT_EQ(t.check(at++).error, WorkFailureV1::Invalid) << id;
  }
  t.by_id("work_sign_in_connection", "gone");
  EXPECT_EQ(t.check(at++).error, WorkFailureV1::NotFound);
  EXPECT_EQ(t.services->sign_ins_started, 0) << "no sign-in begun";

  const std::pair<std::uint8_t, Outcome> results[] = {
      {1, Outcome::Cancelled}, {3, Outcome::Cancelled}, {2, Outcome::SignIn}, {0, Outcome::Failed},
      {4, Outcome::Failed},    {5, Outcome::Failed},    {6, Outcome::Failed}, {10, Outcome::Failed},
  };
  for (const auto& [code, outcome] : results) {
    SCOPED_TRACE(static_cast<int>(code));
    // Assigned anew for each round, so one sign-in uses one outcome and nothing is left over for
    // the next.
    t.services->sign_in_outcomes = {ConnectionSignInOutcome{false, code}};
    t.by_id("work_sign_in_connection", "docs");
    const auto answered = t.check(at++);
    EXPECT_EQ(answered.outcome, outcome);
    EXPECT_EQ(answered.error, std::nullopt);
    // Without a successful sign-in no check follows, so there is no server name to report.
    EXPECT_EQ(answered.server_name, std::nullopt);
  }
  // The MCP client's own ends, as the commands answer them.
  const std::pair<mcp::SignInOutcome, Outcome> ends[] = {
      {mcp::SignInOutcome::TimedOut, Outcome::Cancelled},  {mcp::SignInOutcome::Declined, Outcome::Cancelled},
      {mcp::SignInOutcome::ExchangeFailed, Outcome::SignIn}, {mcp::SignInOutcome::SetupFailed, Outcome::Failed},
      {mcp::SignInOutcome::NotStarted, Outcome::Failed},
  };
  for (const auto& [end, outcome] : ends) {
    SCOPED_TRACE(static_cast<int>(end));
    // Goes through both mappings, from the client's end to the code and from the code to the
    // answer, so a change in either one shows here.
    t.services->sign_in_outcomes = {connection_sign_in_outcome(end)};
    t.by_id("work_sign_in_connection", "docs");
    EXPECT_EQ(t.check(at++).outcome, outcome);
  }
  EXPECT_EQ(connection_sign_in_outcome(mcp::SignInOutcome::SignedIn), (ConnectionSignInOutcome{true, 0}));
  // Signed in, the server is checked and its listing recorded.
  t.services->sign_in_outcomes = {ConnectionSignInOutcome{true, 0}};
  t.services->scripted().answers = {listed({"read", "write"})};
  t.by_id("work_sign_in_connection", "docs");
  const auto checked = t.check(at++);
  EXPECT_EQ(checked.outcome, Outcome::Ready);
  EXPECT_EQ(checked.tools.size(), 2u);
  // The launch names the profile and the server whose credential to use; the token itself is not
  // in it.
  EXPECT_EQ(std::get<wc::OAuthCredentialHandle>(
                std::get<wc::McpHttpLaunch>(t.services->scripted().launches.back()).auth),
            (wc::OAuthCredentialHandle{t.profile, "docs"}));

  t.services->scripted().answers = {failing(wc::McpConnectFailureKind::Timeout)};
  t.by_id("work_check_connection", "docs");
  EXPECT_EQ(t.check(at).outcome, Outcome::Timeout);
  // The command did its work and learned that the server timed out. `error` is kept for commands
  // that could not be carried out.
  EXPECT_EQ(t.check(at++).error, std::nullopt) << "an unreachable server is no failure";
  t.by_id("work_check_connection", "gone");
  EXPECT_EQ(t.check(at++).error, WorkFailureV1::NotFound);
}

// The program's own client: a saved local server is started and its check lists the server's tools; so is a remote
// one over HTTP with its bearer token, and a token the server refuses asks for a sign-in.
TEST(WorkConnectionCommands, ASavedLocalServerIsCheckedThroughTheProgramsClient) {
  ConnectionRig t;
  t.services->program_client = true;
  // A real program is started with these arguments, and the title and the two tools expected below
  // are what it makes of them.
  conn::transport::Stdio stdio{NOMVEL_MCP_TEST_SERVER, {"--tools", "2", "--title", "Local Test"}, {}};
  const auto draft = draft_of(conn::WorkServerV1{"local", "Local", std::move(stdio), true});
  t.preview(draft);
  EXPECT_EQ(t.check(0).outcome, Outcome::Ready);
  t.save(draft);
  EXPECT_EQ(t.view(1).error, std::nullopt);
  t.by_id("work_check_connection", "local");
  const auto checked = t.check(2);
  EXPECT_EQ(checked.outcome, Outcome::Ready);
  EXPECT_EQ(checked.error, std::nullopt);
  EXPECT_EQ(checked.server_name, "Local Test");
  EXPECT_EQ(checked.tools, (std::vector<conn::WorkServerToolV1>{{"tool-0", "Tool 0", true},
                                                                {"tool-1", "Annotated 1", true}}));
  const auto tools = wc::read_server_tools(t.store(), t.profile);
  ASSERT_EQ(tools.size(), 1u);
  // The saved listing keeps the details of each tool, such as whether it only reads.
  ASSERT_EQ(tools[0].tools.size(), 2u);
  EXPECT_EQ(tools[0].tools[1].read_only, true);

  // A remote server on the loopback stand-in, reached with the draft's bearer token.
  http::testing::StandInServer remote([](const http::testing::SeenRequest& seen) {
    http::testing::Script script;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // is no object and so falls into the 202 branch.
    const nlohmann::json message = nlohmann::json::parse(seen.body, nullptr, false);
    // Checked before the message is looked at, so a wrong token gets 401 on the very first
    // request. The whole list is compared, so a missing or repeated header is refused too.
    if (seen.values("authorization") != std::vector<std::string>{"Bearer t-1"}) {
      script.status = 401;
    } else if (!message.is_object() || !message.contains("id")) {
      // A JSON-RPC message without an id is a notification and expects no reply, only that it was
      // accepted.
      script.status = 202;
    } else {
      using njson = nlohmann::json;
      // Only two results are told apart: "initialize" gets the handshake, and any other request
      // gets the tool list.
      const njson result = message.value("method", "") == "initialize"
                               ? njson{{"protocolVersion", "2025-11-25"}, {"capabilities", njson::object()},
                                       {"serverInfo", {{"name", "remote"}, {"title", "Remote Test"}}}}
                               : njson{{"tools", njson::array({{{"name", "search"}}})}};
      script.headers = {{"content-type", "application/json"}};
      // The request's own id goes back with the result, since that is how the client matches an
      // answer to its request.
      script.body.emplace_back(nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
    }
    return script;
  });
  t.preview(draft_of(http_server("docs", remote.url("/mcp"), conn::WorkServerAuthV1::Bearer), {{"bearer", "t-1"}}));
  // The answer comes over a real socket, and the loop may look idle in the meantime. Waiting for
  // the fourth answer does not end early as an idle pump could.
  t.pump(4);
  const auto reached = t.check(3);
  EXPECT_EQ(reached.outcome, Outcome::Ready);
  EXPECT_EQ(reached.server_name, "Remote Test");
  EXPECT_EQ(reached.tools, (std::vector<conn::WorkServerToolV1>{{"search", std::nullopt, true}}));
  t.preview(draft_of(http_server("docs", remote.url("/mcp"), conn::WorkServerAuthV1::Bearer), {{"bearer", "wrong"}}));
  t.pump(5);
  EXPECT_EQ(t.check(4).outcome, Outcome::SignIn);
}

TEST(WorkConnectionCommands, TheLockSerialisesChangesButNeverTheListing) {
  ConnectionRig t;
  t.services->scripted().held = true;
  // This preview takes the lock and then waits inside the connector, so everything sent next meets
  // a lock that is taken.
  t.preview(kDocsDraft);
  auto other = kDocsDraft;
  other.server.id = "wiki";
  t.preview(other);
  EXPECT_EQ(t.services->scripted().launches.size(), 1u) << "the second preview waits for the lock";
  t.send("work_connections", "");
  // The listing was sent last and is answer 0, ahead of both previews.
  ASSERT_EQ(t.host.answers().size(), 1u) << "the listing does not wait";
  EXPECT_EQ(t.view(0).error, std::nullopt);
  t.services->scripted().held = false;
  // The connector looks at `held` again only when its 10 ms timer fires, so the clock has to move.
  t.move_clock(1s);
  t.pump(3);
  EXPECT_EQ(t.services->scripted().launches.size(), 2u);
  // The previews finish in the order in which they asked for the lock.
  EXPECT_EQ(t.check(1).id, "docs");
  EXPECT_EQ(t.check(2).id, "wiki");

  // After a refused draft and a failed secret read the lock is free again.
  t.preview(draft_of(http_server("-x", "https://docs.example/mcp", conn::WorkServerAuthV1::None)));
  t.services->failing_secrets = true;
  t.by_id("work_check_connection", "docs");
  t.services->failing_secrets = false;
  // A client that throws ends its command without an answer of its own; the lock still goes back.
  t.services->scripted().throws = true;
  t.preview(kDocsDraft);
  // The exception reaches the host as a failed call, not as an answer with an `error`.
  EXPECT_FALSE(t.host.answers().at(5).ok);
  t.services->scripted().throws = false;
  // If the lock had not been given back, this preview would wait and the count below would stay at
  // six.
  t.preview(kDocsDraft);
  EXPECT_EQ(t.host.answers().size(), 7u);
  EXPECT_EQ(t.check(6).outcome, Outcome::Ready);

  // With 32 young previews of other servers a new one finds no room, and its tools are not kept.
  for (int i = 0; i < 31; ++i) {
    connection_previews(*t.services).record(t.profile, "s" + std::to_string(i), {}, t.clock.now());
  }
  auto more = kDocsDraft;
  more.server.id = "more";
  t.preview(more);
  EXPECT_EQ(t.check(7).error, WorkFailureV1::Unavailable);
  EXPECT_FALSE(connection_previews(*t.services).find(t.profile, "more", t.clock.now()));
}

// A removal ends a sign-in of its server before it waits for the lock that sign-in holds.
TEST(WorkConnectionCommands, ARemovalCancelsTheSignInOfItsServerBeforeWaitingForTheLock) {
  ConnectionRig t;
  const auto oauth = http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::OAuth);
  ASSERT_TRUE(wc::save_connection(t.store(), t.profile, oauth, std::nullopt, {}, t.services->secrets()));
  // Put in place so that the removal has a preview to clear as well; the end of this part checks
  // that it is gone.
  connection_previews(*t.services).record(t.profile, "docs", {}, t.clock.now());
  // No scripted result: the sign-in waits, holding the lock, until it is cancelled.
  t.by_id("work_sign_in_connection", "docs");
  // No answer yet and one sign-in started: the command is waiting with the lock in its hands.
  ASSERT_TRUE(t.host.answers().empty());
  ASSERT_EQ(t.services->sign_ins_started, 1);

  // The clock does not move in this part. If the removal waited for the lock first, the sign-in
  // would not reach its 300 s and neither command would answer.
  t.by_id("work_remove_connection", "docs");
  // The sign-in answers first, because the removal gets the lock only when the sign-in has let go
  // of it.
  const auto signed_in = t.check(0);
  EXPECT_EQ(signed_in.outcome, Outcome::Cancelled);
  EXPECT_EQ(signed_in.error, std::nullopt);
  EXPECT_EQ(t.services->sign_ins_cancelled, 1);
  const auto removed = t.view(1);
  EXPECT_EQ(removed.error, std::nullopt);
  EXPECT_TRUE(removed.servers.empty());
  EXPECT_TRUE(t.stored().empty());
  EXPECT_FALSE(connection_previews(*t.services).find(t.profile, "docs", t.clock.now()));

  // A blocking job that fails answers "unavailable" and gives the lock back to the next command.
  ASSERT_TRUE(wc::save_connection(t.store(), t.profile, oauth, std::nullopt, {}, t.services->secrets()));
  t.services->throwing_secrets = true;
  t.by_id("work_remove_connection", "docs");
  EXPECT_EQ(t.view(2).error, WorkFailureV1::Unavailable);
  t.services->throwing_secrets = false;
  // Needs the same lock, so its answer shows that the failed removal did not keep it.
  t.preview(kDocsDraft);
  EXPECT_EQ(t.check(3).outcome, Outcome::Ready);
}

// ---- The connections view ----

asio::awaitable<void> run_view(ConnectionServices& services, std::string profile, bool with_tools,
                               std::optional<conn::WorkConnectionsResponseV1>& out) {
  // `out` is written only when the view is complete, so an empty one means that it is still being
  // built. `services` and `out` are references and have to outlive the coroutine.
  out = co_await build_work_connections_view(services, std::move(profile), with_tools);
}

TEST(WorkConnectionsView, ToolRowsOnlyWhenAskedAndEachFailedReadAnswersUnavailable) {
  ConnectionRig t;
  const auto view = [&](bool with_tools) {
    std::optional<conn::WorkConnectionsResponseV1> out;
    asio::co_spawn(t.io, run_view(*t.services, t.profile, with_tools, out), asio::detached);
    // The view waits for blocking jobs, and one of them may outlast a single pump, so pumping is
    // repeated up to 100 times.
    for (int spins = 0; spins < 100 && !out; ++spins) t.pump();
    EXPECT_TRUE(out);
    return out.value_or(conn::WorkConnectionsResponseV1{});
  };
  const auto bearer = http_server("docs", "https://docs.example/mcp", conn::WorkServerAuthV1::Bearer);
  ASSERT_TRUE(wc::save_connection(t.store(), t.profile, bearer, std::nullopt, wc::NewSecrets{{"bearer", "t-1"}},
                                  t.services->secrets()));

  const auto with_tools = view(true);
  EXPECT_EQ(with_tools.error, std::nullopt);
  EXPECT_EQ(with_tools.profile, t.profile);
  std::vector<std::string> tools;
  for (const auto& row : with_tools.clis) tools.push_back(row.id);
  EXPECT_EQ(tools, (std::vector<std::string>{"gh", "git", "codex", "claude"}));
  ASSERT_EQ(with_tools.servers.size(), 1u);
  EXPECT_EQ(with_tools.servers[0].server, bearer);
  // The row gives the names of the secrets held and not their values.
  EXPECT_EQ(with_tools.servers[0].secrets, std::vector<std::string>{"bearer"});
  EXPECT_FALSE(with_tools.servers[0].signed_in);

  const auto without = view(false);
  EXPECT_TRUE(without.clis.empty());
  // Leaving out the tool rows must not change the server rows.
  EXPECT_EQ(without.servers, with_tools.servers);
  // The command asks for the tool rows and answers the same view.
  t.send("work_connections", "");
  EXPECT_EQ(t.view(0).clis.size(), 4u);
  EXPECT_EQ(t.view(0).servers, with_tools.servers);

  // The rows' task fails: "unavailable", and no rows half-built.
  t.services->throwing_secrets = true;
  const auto rows_failed = view(true);
  t.services->throwing_secrets = false;
  EXPECT_EQ(rows_failed.error, WorkFailureV1::Unavailable);
  // The tool rows do not depend on the secrets, yet they are left out too: a view is given whole
  // or not at all.
  EXPECT_TRUE(rows_failed.clis.empty() && rows_failed.servers.empty());

  // A connection file that does not read: "unavailable" before any probe.
  {
    // Cuts the profile's file off in the middle of its JSON. The block closes the stream, so the
    // text is on disk before the view reads it.
    std::ofstream file(t.store().root() + "/profile-" + t.profile + ".json", std::ios::trunc);
    file << "{\"version\":1,\"servers\":";
  }
  const auto unread = view(true);
  EXPECT_EQ(unread.error, WorkFailureV1::Unavailable);
  EXPECT_EQ(unread.profile, t.profile);
  EXPECT_TRUE(unread.clis.empty() && unread.servers.empty());
}

// ---- The expiry of a preview ----

TEST(WorkConnectionCommands, APreviewGoesWhenItsOwnThreeHundredSecondsHavePassed) {
  ConnectionRig t;
  auto& previews = connection_previews(*t.services);
  // Made at 0: still there at 299 s, gone at 300 s.
  t.preview(kDocsDraft);
  ASSERT_EQ(t.check(0).outcome, Outcome::Ready);
  t.move_clock(299s);
  // size() counts the entries without regard to the time, so it shows that the timer removed one
  // and not merely that the entry is too old.
  EXPECT_EQ(previews.size(), 1u);
  t.move_clock(1s);
  EXPECT_EQ(previews.size(), 0u);

  // Made at 300 s and renewed at 400 s: the first expiry at 600 s leaves the renewed entry, its own at 700 s drops it.
  t.preview(kDocsDraft);
  ASSERT_EQ(t.check(1).outcome, Outcome::Ready);
  t.move_clock(100s);
  t.preview(kDocsDraft);
  ASSERT_EQ(t.check(2).outcome, Outcome::Ready);
  t.move_clock(200s);
  EXPECT_EQ(previews.size(), 1u);
  EXPECT_TRUE(previews.find(t.profile, "docs", t.clock.now())) << "renewed 200 s ago";
  t.move_clock(99s);
  EXPECT_EQ(previews.size(), 1u);
  t.move_clock(1s);
  EXPECT_EQ(previews.size(), 0u);

  // An expiry whose sleep is cancelled removes nothing, however old its entry grows.
  t.services->sleeps_cancelled = true;
  t.preview(kDocsDraft);
  ASSERT_EQ(t.check(3).outcome, Outcome::Ready);
  t.move_clock(600s);
  EXPECT_EQ(previews.size(), 1u);
}

// ---- Sign-in ----

using SignInEnd = std::optional<std::optional<ConnectionSignInOutcome>>;

// The outer optional stays empty while the sign-in runs; the inner one is what it returned. Two
// levels keep "not finished" apart from "finished without an outcome".
asio::awaitable<void> run_sign_in(ConnectionServices& services, std::string profile, std::string server,
                                  SignInEnd& out) {
  out = co_await authorize_mcp_connection(services, std::move(profile), std::move(server), "https://docs.example/mcp");
}

std::string sign_in_event(std::string_view phase, std::string_view profile, std::string_view server,
                          std::string_view request) {
  // Compared as text, so the order of the fields and the lack of spaces count as well as the
  // values.
  return R"({"version":1,"phase":")" + std::string(phase) + R"(","profile":")" + std::string(profile) + R"(","id":")" +
         std::string(server) + R"(","request_id":")" + std::string(request) + R"("})";
}

TEST(ConnectionSignIn, EachSignInIsAnnouncedAndTheNewerOfOneServerWins) {
  ConnectionRig t;
  SignInEnd first, other, second;
  const auto begin = [&](std::string server, SignInEnd& out) {
    asio::co_spawn(t.io, run_sign_in(*t.services, t.profile, std::move(server), out), asio::detached);
    // Runs the new sign-in up to its wait, so its "started" event is there to be read on the next
    // line.
    t.pump();
    return t.started_request();
  };
  const std::string r1 = begin("docs", first);
  const std::string r2 = begin("wiki", other);
  // Ids are compared with one another and not with fixed numbers, since the counter may have moved
  // on before this test.
  EXPECT_EQ(r2, std::to_string(std::stoull(r1) + 1)) << "one counter, in decimal";
  EXPECT_EQ(r1, std::to_string(std::stoull(r1))) << "no sign, no leading zero";
  EXPECT_EQ(t.services->events, (std::vector{sign_in_event("started", t.profile, "docs", r1),
                                             sign_in_event("started", t.profile, "wiki", r2)}));

  // A newer sign-in of the server cancels the first, which still announces its own end; the other server's stays.
  const std::string r3 = begin("docs", second);
  EXPECT_EQ(r3, std::to_string(std::stoull(r2) + 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional(ConnectionSignInOutcome{false, kSignInCancelled}));
  EXPECT_FALSE(second);
  EXPECT_FALSE(other);
  EXPECT_EQ(t.services->events.size(), 4u);
  // The new sign-in is announced before the old one reports its end. A listener must therefore go
  // by the request id, or the late "finished" would seem to end the new one.
  EXPECT_EQ(t.services->events.at(2), sign_in_event("started", t.profile, "docs", r3));
  EXPECT_EQ(t.services->events.at(3), sign_in_event("finished", t.profile, "docs", r1));
  EXPECT_TRUE(connection_sign_ins().holds(t.profile, "docs", r3));
  EXPECT_FALSE(connection_sign_ins().holds(t.profile, "docs", r1));
  EXPECT_TRUE(connection_sign_ins().holds(t.profile, "wiki", r2));

  // The person's cancel, as the cancel command sends it, ends the newer one.
  EXPECT_TRUE(connection_sign_ins().cancel(t.profile, "docs", r3));
  t.pump();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::optional(ConnectionSignInOutcome{false, kSignInCancelled}));
  EXPECT_EQ(t.services->events.at(4), sign_in_event("finished", t.profile, "docs", r3));
  EXPECT_FALSE(connection_sign_ins().holds(t.profile, "docs", r3));

  // One never completed ends at its 300 s.
  t.move_clock(299s);
  EXPECT_FALSE(other);
  t.move_clock(1s);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::optional(ConnectionSignInOutcome{false, kSignInTimedOut}));
  EXPECT_EQ(t.services->events.back(), sign_in_event("finished", t.profile, "wiki", r2));
  EXPECT_EQ(t.services->events.size(), 6u);
  EXPECT_FALSE(connection_sign_ins().holds(t.profile, "wiki", r2));
  // The first and the second of "docs", and then "wiki" at its deadline.
  EXPECT_EQ(t.services->sign_ins_cancelled, 3) << "each lost sign-in was told so";

  // A finished sign-in's outcome is passed on unchanged.
  t.services->sign_in_outcomes = {ConnectionSignInOutcome{false, 5}};
  SignInEnd scripted;
  const std::string r4 = begin("docs", scripted);
  ASSERT_TRUE(scripted);
  // Code 5 must not be turned into one of the two codes for cancelled or timed out, which are for
  // sign-ins that did not finish by themselves.
  EXPECT_EQ(*scripted, std::optional(ConnectionSignInOutcome{false, 5}));
  EXPECT_EQ(t.services->events.back(), sign_in_event("finished", t.profile, "docs", r4));
}

TEST(ConnectionSignIn, ADroppedSignInStillEndsOnlyItsOwnEntryAndAnnouncesItsEnd) {
  ConnectionRig t;
  SignInEnd dropped;
  std::string request;
  {
    // A loop of its own, so that leaving the block destroys the waiting coroutine without resuming
    // it, as happens when its task is dropped.
    asio::io_context loop;
    asio::co_spawn(loop, run_sign_in(*t.services, t.profile, "docs", dropped), asio::detached);
    loop.poll();
    request = t.started_request();
    ASSERT_FALSE(request.empty());
    // A newer sign-in takes the key; the first's loop never runs again and goes with its task.
    static_cast<void>(connection_sign_ins().put(t.profile, "docs", "newer"));
  }
  // The coroutine never got past its wait, so nothing was assigned. The event checked next must
  // therefore come from clean-up that runs as its frame is destroyed.
  EXPECT_FALSE(dropped);
  EXPECT_EQ(t.services->events.back(), sign_in_event("finished", t.profile, "docs", request));
  // The clean-up has to compare request ids: removing by profile and server alone would take away
  // the newer sign-in's entry.
  EXPECT_TRUE(connection_sign_ins().holds(t.profile, "docs", "newer"));
  connection_sign_ins().end(t.profile, "docs", "newer");

  // Dropped while it is still the key's own sign-in: its entry goes.
  {
    asio::io_context loop;
    asio::co_spawn(loop, run_sign_in(*t.services, t.profile, "docs", dropped), asio::detached);
    loop.poll();
    request = t.started_request();
  }
  EXPECT_EQ(t.services->events.back(), sign_in_event("finished", t.profile, "docs", request));
  EXPECT_FALSE(connection_sign_ins().holds(t.profile, "docs", request));
}

// The store handle's first callers in a process whose store is still unset; 0 when it behaved.
int store_handle_first_callers() {
  // Offers only the data folder. Whatever setting up the store has no need of aborts, which would
  // end the child process with a signal and fail the test.
  struct Folder final : ConnectionServices {
    std::optional<std::string> data_folder() override {
      ++asked;
      return folder;
    }
    wc::ServerSecretStore& secrets() override { std::abort(); }
    wc::McpConnector& connector() override { std::abort(); }
    bool sign_in_available() const override { return false; }
    asio::awaitable<std::optional<ConnectionSignInOutcome>> authorize_mcp_server(ConnectionSignInTarget) override {
      co_return std::nullopt;
    }
    asio::awaitable<bool> sleep_for(std::chrono::seconds) override { co_return false; }
    platform::Clock& clock() override { return platform::real_clock(); }
    asio::thread_pool& blocking_pool() override { std::abort(); }
    void emit_sign_in_event(std::string) override {}
    std::optional<std::string> folder;
    // Atomic because the eight callers may ask for the folder at the same time.
    std::atomic<int> asked{0};
  } services;
  // The folder is still empty here. The refusal must not be remembered, or the calls below would
  // fail once the folder is known.
  const bool unresolved = connection_store_handle(services) == std::unexpected(WorkFailureV1::Unavailable);
  services.folder = connections_data_folder();
  // Sized before the threads start, so no slot moves while they write, and each thread writes only
  // its own.
  std::vector<std::expected<wc::ConnectionStore*, WorkFailureV1>> got(8);
  std::vector<std::thread> callers;
  for (auto& slot : got) callers.emplace_back([&] { slot = connection_store_handle(services); });
  for (auto& caller : callers) caller.join();
  bool one = true;
  // Each caller must get the very pointer that is set for the whole process. A second store made
  // in a race would show as a different one.
  for (const auto& slot : got) one = one && slot && *slot == wc::connection_store();
  const bool at_folder = wc::connection_store()->root() == connections_data_folder() + "/connections";
  return unresolved && one && at_folder ? 0 : 1;
}

// A process whose store is still unset: the first callers, side by side, set it once under the data folder.
TEST(ConnectionStoreHandle, IsSetOnceUnderTheDataFolderByConcurrentFirstCallers) {
  // This style runs the test program afresh in the child process and goes straight to this test,
  // so the store is unset there even when earlier tests have set it in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit passes the result on at once, without running the destructors of static objects.
  EXPECT_EXIT(std::_Exit(store_handle_first_callers()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
