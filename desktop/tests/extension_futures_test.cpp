// The Extensions page's commands: each on an io_context the test polls with the manual clock, in a real host with a
// shell whose mailbox the test reads and answers, catalogs as real files under a temporary folder, and the retry on
// the real blocking pool.

#include "nomvel/desktop/extension_futures.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/io_context.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace extension_futures_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
namespace fs = std::filesystem;

// The two profiles differ in their last character alone, so a comparison of less than the whole id
// would take one for the other. Both have the 26 characters of a ULID; the refusal cases drop the
// first one to get a 25-character id.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kOtherProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
constexpr std::string_view kInstall = "01J0000000000000000000000A";
constexpr std::string_view kInstallB = "01J0000000000000000000000B";
constexpr std::string_view kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

// The parse result is dereferenced unchecked, so the text has to be a canonical ULID, as the
// constants above are. Malformed ids go to the commands as plain text and do not pass through
// here.
core::ids::ProfileId profile_of(std::string_view text) {
  return core::ids::ProfileId(*core::parse_canonical_ulid(text));
}
// An InvokeAnswer carries JSON text, so an expected message is turned into a quoted and escaped
// string literal before it is compared with one.
std::string text_answer(std::string_view text) { return platform::host::json_string_literal(text); }
// The ids go in as they are, neither checked nor escaped, which lets the refusal cases send
// malformed ones. They must hold no quote or backslash, or the body would stop being JSON.
std::string retry_body(std::string_view profile, std::string_view install) {
  return R"({"profileId":")" + std::string(profile) + R"(","installId":")" + std::string(install) + "\"}";
}

// The list's answer read back inside a record of its own.
struct ViewList {
  std::vector<WebExtensionView> views;
};
NOMVEL_JSON_TYPE(ViewList) {
  static const auto& decl = json::record<ViewList>("extension_futures_test", "ViewList")
                                .field("views", &ViewList::views, json::required)
                                .build();
  return decl;
}
// The answer is a bare array, so "[]" is read as {"views":[]}. An answer that does not read is
// reported as a non-fatal failure and gives an empty list, which is why callers assert the size
// before they index.
std::vector<WebExtensionView> views_of(const std::string& answer) {
  auto list = json::read<ViewList>(R"({"views":)" + answer + "}", json::persisted);
  EXPECT_TRUE(list) << answer;
  return list ? std::move(list->views) : std::vector<WebExtensionView>{};
}

// The retry's package work as a later layer will do it: records what it was asked and answers what the test says.
class RecordingExtensions : public WebExtensions {
 public:
  using WebExtensions::WebExtensions;
  // Stands in for the job at the end of the retry's body. The flag and the slot count are sampled
  // in here because the body has let go of both by the time the test looks at the answer.
  std::optional<std::string> retry_installation(const app::ShellActorHandle&, core::ids::ProfileId profile,
                                                core::Ulid install) override {
    retried.emplace_back(profile, install);
    flag_raised_during_job = settings_future_flags().web_extension_retry.raised();
    slots_during_job = extension_operations_running();
    return outcome;
  }
  // No value is a success, which the command answers with null; a text is a failure and becomes
  // the refusal's text.
  std::optional<std::string> outcome;
  std::vector<std::pair<core::ids::ProfileId, core::Ulid>> retried;
  bool flag_raised_during_job = false;
  std::uint32_t slots_during_job = 0;
};

// Gives the three commands under test their body built on ManualTimer, so that reply limits pass
// when the test moves the clock and not in real time. Another name gets the body the program's own
// lookup returns.
AsyncCommandBody manual_body(std::string_view name) {
  if (name == "web_extension_list") return &web_extension_list_body<ManualTimer>;
  if (name == "web_extension_open_options") return &web_extension_open_options_body<ManualTimer>;
  if (name == "web_extension_retry") return &web_extension_retry_body<ManualTimer>;
  return command_future_body(name);
}

class ExtensionFutures : public ::testing::Test {
 protected:
  // The clock source is set before a body can start a timer. mkdtemp writes the unique name into
  // the characters it is given, hence the mutable pattern, and canonical resolves links in the
  // temporary folder's own path.
  ExtensionFutures() {
    ManualAsioClock::source = &clock;
    std::string pattern = (fs::temp_directory_path() / "nomvel-extensions-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    extensions = std::make_shared<RecordingExtensions>(root / "webext");
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    // Managed under the base type; the fixture keeps the derived pointer to script the outcome and
    // to read what was recorded.
    host.state().manage(std::shared_ptr<WebExtensions>(extensions));
  }
  // Closing the mailbox comes first and the clock then moves one poll interval, so a body still
  // waiting for the shell can notice and end before the blocking jobs are released. The flag and
  // the slot count are reached through free functions and do not belong to the fixture: one left
  // held would carry over into the next test of the process, hence the two checks.
  ~ExtensionFutures() override {
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    clock.advance(app::kChannelPollInterval);
    run_ready();
    future_invokes::release_blocking_jobs(io);
    ManualAsioClock::source = nullptr;
    EXPECT_FALSE(settings_future_flags().web_extension_retry.raised());
    EXPECT_EQ(extension_operations_running(), 0u);
    std::error_code ignored;
    // The overload with an error code reports a failed clean-up without throwing, which a
    // destructor must not do.
    fs::remove_all(root, ignored);
  }
  void run_ready() { future_invokes::run_ready(io); }
  void invoke(std::string_view label, std::string_view command, const std::string& text = "{}") {
    future_invokes::invoke_quietly(host, io, label, command, text);
  }
  // Runs the io_context until the pending invoke is answered: a blocking job resumes the body through it.
  std::optional<InvokeAnswer> settle_until_answered(std::size_t before) {
    clock.advance(app::kChannelPollInterval);
    for (int i = 0; i < 2000 && host.answers().size() == before; ++i) {
      // An io_context that ran out of work stays stopped, and run_one_for would return at once
      // until it is restarted.
      io.restart();
      io.run_one_for(1ms);
      clock.advance(app::kChannelPollInterval);
    }
    return host.answers().size() > before ? host.last() : std::nullopt;
  }
  // The context request of window 1, answered with `reply`; then the next request (112 for the list) or none.
  void answer_context(app::ShellOutcomeReply reply) {
    app::ShellMessage request = shell.take_window_request(111);
    auto sender = request.detach<base::ReplySender<app::ShellOutcomeReply>>(*app::shell_reply_at(111));
    ASSERT_TRUE(sender);
    static_cast<void>(sender->send(std::move(reply)));
  }
  app::ShellOutcomeReply context_of(std::string_view profile) {
    return app::extension_context_reply(app::ExtensionContext{profile_of(profile), std::nullopt});
  }
  // The profile text names the file as given, so it has to be in the canonical upper-case form. A
  // second call replaces the file. The temporary stream closes at the end of its statement, so the
  // text is on disk before the next command runs.
  void write_catalog(std::string_view profile, const std::string& text) {
    fs::create_directories(root / "webext" / "profiles");
    std::ofstream(root / "webext" / "profiles" / (std::string(profile) + ".json")) << text;
  }
  std::optional<InvokeAnswer> last() const { return host.last(); }

  // Members are destroyed in reverse order, so the host, whose callback reaches io through this,
  // goes before io, and io goes before the clock.
  platform::ManualClock clock;
  asio::io_context io;
  fs::path root;
  std::shared_ptr<RecordingExtensions> extensions;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, manual_body(invoke.command));
  }};
};

// `extra` lands directly before the closing brace and so has to begin with a comma, as in
// ,"icon":"data:x". Without an "access" member in it, the entry's view reports the access as
// "all".
std::string entry(std::string_view install, std::string_view name, bool enabled, const std::string& extra = "") {
  return R"({"install":")" + std::string(install) + R"(","id":")" + std::string(kExtensionId) + R"(","name":")" +
         std::string(name) + R"(","version":"1.0","description":"d","enabled":)" + (enabled ? "true" : "false") +
         R"(,"package":"pkg-0000000000000001","compat":"c","permissions":[],"hosts":["https://*/*"])" + extra + "}";
}

// Five fields get values and the others keep their defaults, so the text also fixes how an unset
// field is written: text as "", a list as [], the unset error as null, and none left out.
TEST(WebExtensionViewRecord, ItsNineteenFieldsAreWrittenInOrderAndReadBack) {
  WebExtensionView view;
  view.profile_id = "p";
  view.icon = "data:image/png;base64,AA";
  view.warnings = {"w"};
  view.held_update = "2.0";
  view.pinned = true;
  const std::string written = json::write(view);
  EXPECT_EQ(written, R"({"profile_id":"p","install_id":"","id":"","name":"","version":"","description":"",)"
                     R"("enabled":false,"icon":"data:image/png;base64,AA","state":"","error":null,"warnings":["w"],)"
                     R"("limitations":[],"access":"","sites":[],"site_scoped":false,"has_options":false,)"
                     R"("held_update":"2.0","sideloaded":false,"pinned":true})");
  const auto read = views_of("[" + written + "]");
  ASSERT_EQ(read.size(), 1u);
  // A value lost in reading would come back as its default and change this second writing, so one
  // comparison covers the five fields that were set.
  EXPECT_EQ(json::write(read[0]), written);
}

// The fixture chooses bodies through manual_body, so the other tests would not notice a command
// missing from the program's own lookup. This one asks that lookup directly, and checks the reply
// limit given for each command.
TEST_F(ExtensionFutures, TheProgramRunsTheseBodies) {
  for (const std::string_view name : {"web_extension_list", "web_extension_open_options", "web_extension_retry"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(extension_future_body(name), nullptr);
    EXPECT_EQ(command_future_body(name), extension_future_body(name));
    EXPECT_EQ(shell_reply_limit(name), kExtensionContextReplyLimit);
  }
  EXPECT_EQ(extension_future_body("web_extension_store_button"), nullptr);
}

TEST_F(ExtensionFutures, ARetryIsRefusedWithItsTextBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string label;
    std::string body;
    std::string_view text;
  };
  // substr(1) drops the leading 0 and leaves 25 characters. The third case keeps all 26 but ends
  // in U, a letter the ULID alphabet leaves out.
  const Case cases[] = {
      {"the panel", "panel", retry_body(kProfile, kInstall), kExtensionsUnavailableText},
      {"a 25-character profile", "main", retry_body(kProfile.substr(1), kInstall), kInvalidProfileText},
      {"a letter outside the alphabet", "main", retry_body("01HZX3K5Q8M4N7P2R9S6T1V0WU", kInstall),
       kInvalidProfileText},
      {"a 25-character installation", "main", retry_body(kProfile, kInstall.substr(1)), kInvalidInstallationText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke(c.label, "web_extension_retry", c.body);
    EXPECT_EQ(last(), (InvokeAnswer{false, text_answer(c.text)}));
    EXPECT_EQ(shell.queued(), 0u);
  }
  // Once shutdown has begun a retry is refused the same way and asks nothing of the shell.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  // The coordinator stays in the host from here on and would refuse later retries too, so this
  // part has to come last in the test.
  coordinator->shutdown_begun.store(true);
  host.state().manage(coordinator);
  invoke("main", "web_extension_retry", retry_body(kProfile, kInstall));
  EXPECT_EQ(last(), (InvokeAnswer{false, text_answer(kExtensionsUnavailableText)}));
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_TRUE(extensions->retried.empty());
}

TEST_F(ExtensionFutures, ARetryRunsOnlyForTheDisplayedProfileOneAtATimeWithinTheSlots) {
  // A second retry while the first awaits the shell: refused at once, from any window.
  invoke("main", "web_extension_retry", retry_body(kProfile, kInstall));
  invoke("browser-2", "web_extension_retry", retry_body(kProfile, kInstall));
  EXPECT_EQ(last(), (InvokeAnswer{false, text_answer(kRetryRunningText)}));
  // The window shows another profile now.
  std::size_t before = host.answers().size();
  // The retry named the profile ending in WY and the shell answers with the one ending in WZ. The
  // flag has to be down again after that refusal, or the next retry in this test would be told
  // that one is running.
  answer_context(context_of(kOtherProfile));
  EXPECT_EQ(settle_until_answered(before), (InvokeAnswer{false, text_answer(kExtensionProfileChangedText)}));
  EXPECT_FALSE(settings_future_flags().web_extension_retry.raised());

  // Every operation slot held elsewhere.
  {
    // The vector owns the slots and gives them back at the end of this block; the retries further
    // down need one. The context is still answered in here because the retry asks the shell first
    // and tries for a slot afterwards.
    std::vector<ExtensionOperationSlot> held;
    for (std::uint32_t i = 0; i < kMaxExtensionOperations; ++i) held.push_back(*acquire_extension_operation_slot());
    EXPECT_EQ(acquire_extension_operation_slot().error(), kExtensionsBusyText);
    invoke("main", "web_extension_retry", retry_body(kProfile, kInstall));
    before = host.answers().size();
    answer_context(context_of(kProfile));
    EXPECT_EQ(settle_until_answered(before), (InvokeAnswer{false, text_answer(kExtensionsBusyText)}));
    EXPECT_FALSE(settings_future_flags().web_extension_retry.raised());
  }
  EXPECT_TRUE(extensions->retried.empty());

  // Lower case is accepted; the job runs holding the flag and a slot and lets go of both; its text is the answer.
  struct Outcome {
    std::optional<std::string> job;
    InvokeAnswer answer;
  };
  const Outcome outcomes[] = {
      {std::nullopt, {true, "null"}},
      {std::string(kInstalledExtensionChangedText), {false, text_answer(kInstalledExtensionChangedText)}},
  };
  for (const Outcome& o : outcomes) {
    extensions->outcome = o.job;
    std::string lower(kProfile);
    // tolower is undefined for negative values, hence the cast to unsigned char. The lower-case id
    // has to compare equal to the upper-case profile the shell answers with, and the job receives
    // the same id.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    invoke("main", "web_extension_retry", retry_body(lower, kInstallB));
    before = host.answers().size();
    answer_context(context_of(kProfile));
    EXPECT_EQ(settle_until_answered(before), o.answer);
    EXPECT_TRUE(extensions->flag_raised_during_job);
    EXPECT_EQ(extensions->slots_during_job, 1u);
    EXPECT_FALSE(settings_future_flags().web_extension_retry.raised());
    EXPECT_EQ(extension_operations_running(), 0u);
  }
  ASSERT_EQ(extensions->retried.size(), 2u);
  EXPECT_EQ(extensions->retried[0], std::make_pair(profile_of(kProfile), *core::parse_canonical_ulid(kInstallB)));

  // The shell stops taking messages before the job runs: nothing is retried.
  invoke("main", "web_extension_retry", retry_body(kProfile, kInstall));
  before = host.answers().size();
  answer_context(context_of(kProfile));
  // The order matters: the context's reply is already sent when the mailbox closes, so the profile
  // check has what it needs and the closed mailbox is what stops the retry. The count below stays
  // at the two jobs from the loop.
  static_cast<void>(app::close_shell_mailbox(*shell.state));
  EXPECT_EQ(settle_until_answered(before), (InvokeAnswer{false, text_answer(kBrowserUnavailableText)}));
  EXPECT_EQ(extensions->retried.size(), 2u);
}

TEST_F(ExtensionFutures, TheContextsFailuresAreTheRetrysAndTheOptionsPagesTexts) {
  struct Case {
    const char* name;
    std::optional<app::ShellOutcomeReply> reply;  // none: the shell drops the request
    std::string_view text;
  };
  // A plain error reply and the NotInThisWindow failure end in the same text, while a Message is
  // passed on word for word.
  const Case cases[] = {
      {"dropped", std::nullopt, kBrowserUnavailableText},
      {"refused by the shell", app::ShellOutcomeReply{app::ShellOutcomeReply::kError, {}}, kNotInThisWindowText},
      {"no profile for extensions", app::extension_context_refusal({app::ExtensionContextFailure::NotInThisWindow, {}}),
       kNotInThisWindowText},
      {"no response", app::extension_context_refusal({app::ExtensionContextFailure::NoResponse, {}}),
       kBrowserDidNotRespondText},
      {"a message", app::extension_context_refusal({app::ExtensionContextFailure::Message, "Engine says no."}),
       "Engine says no."},
  };
  for (const std::string_view command : {"web_extension_retry", "web_extension_open_options"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      const std::string body = command == "web_extension_retry" ? retry_body(kProfile, kInstall)
                                                                : R"({"id":")" + std::string(kExtensionId) + "\"}";
      invoke("main", command, body);
      const std::size_t before = host.answers().size();
      if (c.reply) {
        answer_context(*c.reply);
      } else {
        // The message goes out of scope with its reply object still inside, which ends the body's
        // wait without a reply.
        app::ShellMessage dropped = shell.take_window_request(111);
      }
      EXPECT_EQ(settle_until_answered(before), (InvokeAnswer{false, text_answer(c.text)}));
      EXPECT_EQ(shell.queued(), 0u);
    }
  }
  EXPECT_TRUE(extensions->retried.empty());
}

TEST_F(ExtensionFutures, TheOptionsPageIsAskedForInTheContextsProfile) {
  invoke("main", "web_extension_open_options", R"({"id":"not-an-extension-id"})");
  const std::size_t before = host.answers().size();
  answer_context(context_of(kProfile));
  EXPECT_EQ(settle_until_answered(before), (InvokeAnswer{true, "null"}));
  // The answer came before this message was taken from the queue, so the command does not wait for
  // the page to open. The id is not checked on the way: the shell gets the text as it was sent.
  app::ShellMessage options = shell.take_window_request(app::shell_kind::kExtensionOptions);
  EXPECT_EQ(core::Ulid(options.word(8), options.word(16)), profile_of(kProfile).value());
  ASSERT_NE(options.attached<std::string>(24), nullptr);
  EXPECT_EQ(*options.attached<std::string>(24), "not-an-extension-id");

  invoke("panel", "web_extension_open_options", R"({"id":"x"})");
  EXPECT_EQ(last(), (InvokeAnswer{false, text_answer(kExtensionsUnavailableText)}));
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(ExtensionFutures, TheListHasOneViewPerCatalogEntryInCatalogOrder) {
  invoke("panel", "web_extension_list");
  EXPECT_EQ(last(), (InvokeAnswer{false, text_answer(kExtensionsUnavailableText)}));
  EXPECT_EQ(shell.queued(), 0u);

  // Plays the shell's side of one listing: the context request is answered, one poll interval lets
  // the body read that reply and post request 112, and the run statuses are answered in turn.
  // Passing no statuses drops that second request, and the list is still expected to succeed.
  const auto list = [&](std::optional<app::ShellListReply> statuses) {
    invoke("main", "web_extension_list");
    const std::size_t before = host.answers().size();
    answer_context(context_of(kProfile));
    clock.advance(app::kChannelPollInterval);
    run_ready();
    app::ShellMessage request = shell.take_window_request(112);
    EXPECT_EQ(core::Ulid(request.word(16), request.word(24)), profile_of(kProfile).value());
    auto sender = request.detach<base::ReplySender<app::ShellListReply>>(*app::shell_reply_at(112));
    if (statuses && sender) static_cast<void>(sender->send(std::move(*statuses)));
    // Destroying the sender unsent is what tells the body that no statuses will come; after a send
    // there is nothing left for it to do.
    sender.reset();
    const auto answer = settle_until_answered(before);
    EXPECT_TRUE(answer && answer->ok);
    return answer ? views_of(answer->json) : std::vector<WebExtensionView>{};
  };

  EXPECT_TRUE(list(app::ShellListReply{}).empty());  // no catalog file

  // First has no access member, Second is limited to one site, and Third carries a member named
  // "future" that must not spoil the reading.
  write_catalog(kProfile,
                R"({"extensions":[)" + entry(kInstall, "First", true) + "," +
                    entry(kInstallB, "Second", false, R"(,"access":{"mode":"sites","sites":["a.test"]})") + "," +
                    entry("01J0000000000000000000000C", "Third", true, R"(,"icon":"data:x","future":1)") + "]}");
  const app::ShellListReply statuses{
      app::extension_run_status_entry({*core::parse_canonical_ulid(kInstall), app::ExtensionRunState::Failed, "Boom."}),
      {1, 2, 3}};  // an entry that does not read is passed over
  auto views = list(statuses);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].name, "First");
  EXPECT_EQ(views[0].profile_id, kProfile);
  EXPECT_EQ(views[0].install_id, kInstall);
  EXPECT_EQ(views[0].state, "failed");
  EXPECT_EQ(views[0].error, "Boom.");
  EXPECT_EQ(views[0].access, "all");
  EXPECT_TRUE(views[0].site_scoped);
  EXPECT_EQ(views[1].name, "Second");
  EXPECT_EQ(views[1].state, "off");
  EXPECT_EQ(views[1].access, "sites");
  EXPECT_EQ(views[1].sites, std::vector<std::string>{"a.test"});
  EXPECT_EQ(views[2].name, "Third");
  EXPECT_EQ(views[2].state, "starting");  // enabled, never reported, before the start-up load ended
  EXPECT_EQ(views[2].icon, "data:x");
  // No prepared package on disk yet: nothing is said of its manifest.
  EXPECT_TRUE(views[0].warnings.empty());
  EXPECT_FALSE(views[0].has_options);

  // The prepared manifest that the entries' package folder holds gives their warnings and options page.
  const fs::path package = root / "webext" / "packages" / std::string(kExtensionId) / "pkg-0000000000000001";
  fs::create_directories(package);
  std::ofstream(package / "manifest.json")
      << R"({"manifest_version":3,"name":"N","version":"1.0","permissions":["tabs"],)"
         R"("host_permissions":["https://*/*"],"options_ui":{"page":"options.html"}})";
  views = list(app::ShellListReply{});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].warnings, (std::vector<std::string>{"Read and change all your data on all websites"}));
  EXPECT_TRUE(views[0].has_options);
  // The closing brace is missing, so the manifest is not JSON. The warnings and the options page
  // go, but the three views stay.
  std::ofstream(package / "manifest.json", std::ios::trunc) << R"({"options_page":"o.html")";
  views = list(app::ShellListReply{});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_TRUE(views[0].warnings.empty());
  EXPECT_FALSE(views[0].has_options);

  // The live records cannot be had: the views are built without them, and after the start-up load an extension
  // the engine never reported has failed.
  extensions->mark_initial_load_done();
  views = list(std::nullopt);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].state, "failed");
  EXPECT_EQ(views[0].error, kExtensionNeverStartedText);
  EXPECT_EQ(views[1].state, "off");

  // One record without "enabled": the whole catalog reads as empty.
  write_catalog(kProfile, R"({"extensions":[)" + entry(kInstall, "First", true) + R"(,{"install":"x"}]})");
  EXPECT_TRUE(list(app::ShellListReply{}).empty());
}

TEST_F(ExtensionFutures, AShellThatNeverAnswersEndsEachWaitAtItsLimit) {
  struct Case {
    std::string_view command;
    std::string body;
    InvokeAnswer timed_out;
  };
  // At the limit the list gives up with an empty success, while the other two commands answer a
  // refusal.
  const Case cases[] = {
      {"web_extension_list", "{}", {true, "[]"}},
      {"web_extension_retry", retry_body(kProfile, kInstall), {false, text_answer(kBrowserUnavailableText)}},
      {"web_extension_open_options", R"({"id":"x"})", {false, text_answer(kBrowserUnavailableText)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    invoke("main", c.command, c.body);
    app::ShellMessage kept = shell.take_window_request(111);  // held with its reply object, never answered
    const std::size_t before = host.answers().size();
    // Stops 10 ms short of the limit to show that the wait is not cut early, then moves the last
    // 10 ms. run_ready is used because settle_until_answered moves the clock by itself and would
    // blur that edge.
    clock.advance(kExtensionContextReplyLimit - 10ms);
    run_ready();
    EXPECT_EQ(host.answers().size(), before);
    clock.advance(10ms);
    run_ready();
    EXPECT_EQ(last(), c.timed_out);
    EXPECT_FALSE(settings_future_flags().web_extension_retry.raised());
  }
}

}  // namespace extension_futures_test
