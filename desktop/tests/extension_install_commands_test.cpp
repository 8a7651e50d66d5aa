// The extension install and management commands against the real manager: packages are real folders under a
// temporary root, staged, reviewed, installed into real catalogs and handed to a shell whose mailbox the test reads
// and answers, on an io_context the test drives with the manual clock and the real blocking pool. The manager is
// subclassed only to inject what this build cannot produce (a store download, a registration or job that fails).

#include <gtest/gtest.h>
#include <zip.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "crx_test_support.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/extension_futures.hpp"
#include "nomvel/webext/crx.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace extension_install_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
namespace fs = std::filesystem;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kOtherProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
constexpr std::string_view kTab = "01J0000000000000000000000A";
// 32 letters from a to p, the form of a Chrome extension id. Tests change one letter of it to get
// an id that is malformed or another extension's.
constexpr std::string_view kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

// What a store download stood for before the store was reached: a package folder.
ExtensionPackageSource folder_source(std::filesystem::path folder) {
  ExtensionPackageSource source;
  source.path = std::move(folder);
  return source;
}

// Dereferences the parse result unchecked, so it takes canonical ULIDs alone; malformed profiles
// are put into the request bodies as text.
core::ids::ProfileId profile_of(std::string_view text) {
  return core::ids::ProfileId(*core::parse_canonical_ulid(text));
}
std::string text_answer(std::string_view text) { return platform::host::json_string_literal(text); }
InvokeAnswer refused(std::string_view text) { return InvokeAnswer{false, text_answer(text)}; }
// What a command without a result answers on success. A closed file chooser and a cancel that
// withdraws nothing answer the same.
const InvokeAnswer kNull{true, "null"};

// `extra` goes in directly before the closing brace and has to begin with a comma. The name and
// version are not escaped or checked, so a test can ask for a version such as 1.0b and see it
// refused.
std::string manifest(std::string_view name, std::string_view version, std::string_view extra = "") {
  return R"({"manifest_version": 3, "name": ")" + std::string(name) + R"(", "version": ")" + std::string(version) +
         R"(", "description": "Keeps notes")" + std::string(extra) + "}";
}

// What this build cannot make for itself, scripted; every other operation is the real manager's.
class ScriptedExtensions : public WebExtensions {
 public:
  using WebExtensions::WebExtensions;
  // The call is recorded before it is answered, so `downloads` also holds those that fail. Without
  // a scripted result the real manager answers.
  std::expected<ExtensionPackageSource, std::string> download_store_package(std::string_view id,
                                                                            core::ids::ProfileId profile) override {
    downloads.emplace_back(std::string(id), profile);
    if (download) return *download;
    return WebExtensions::download_store_package(id, profile);
  }
  std::expected<ExtensionRegistration, std::string> register_pending_installation(
      const PendingExtensionReview& review) override {
    if (registration_failure) return std::unexpected(*registration_failure);
    return WebExtensions::register_pending_installation(review);
  }
  // The slot count is taken first, while the confirm command holds its slot. A scripted throw
  // comes before the real install, so nothing has been moved or written when it happens.
  std::optional<std::string> install_reviewed_package(const app::ShellActorHandle& shell,
                                                      const PendingExtensionReview& review,
                                                      const ExtensionRegistration& registration) override {
    slots_during_install = extension_operations_running();
    if (install_throws) throw std::runtime_error("the disk went away");
    return WebExtensions::install_reviewed_package(shell, review, registration);
  }
  // The real removal runs before the scripted throw, so the staged files are gone even when the
  // caller sees a failure.
  void discard_staged_package(const PendingExtensionReview& review) override {
    WebExtensions::discard_staged_package(review);
    ++discards;
    if (discard_throws) throw std::runtime_error("busy");
  }
  // The change is recorded before the throw and before the manager judges it, so `changes` holds
  // what the command handed on, whether or not it was carried out.
  std::optional<std::string> apply_extension_change(const app::ShellActorHandle& shell, core::ids::ProfileId profile,
                                                    const std::string& id, const ExtensionChange& change) override {
    changes.push_back(change);
    slots_during_change = extension_operations_running();
    if (change_throws) throw std::runtime_error("catalog gone");
    return WebExtensions::apply_extension_change(shell, profile, id, change);
  }
  // Recorded ahead of the manager's own checks, so an answer the manager refuses is in `answered`
  // too.
  std::optional<std::string> answer_extension_access(const app::ShellActorHandle& shell,
                                                     const ipc::WebExtensionAccessRequestView& request,
                                                     bool allowed) override {
    answered.push_back(request);
    return WebExtensions::answer_extension_access(shell, request, allowed);
  }

  // Three cases: no value leaves the download to the real manager, an error is a download that
  // failed with that text, and a source is a package that arrived.
  std::optional<std::expected<ExtensionPackageSource, std::string>> download;
  std::optional<std::string> registration_failure;
  bool install_throws = false;
  bool discard_throws = false;
  bool change_throws = false;
  std::vector<std::pair<std::string, core::ids::ProfileId>> downloads;
  std::vector<ExtensionChange> changes;
  std::vector<ipc::WebExtensionAccessRequestView> answered;
  std::uint32_t slots_during_install = 0;
  std::uint32_t slots_during_change = 0;
  int discards = 0;
};

// The person's chooser: answers what the test says and records what it was asked.
class ScriptedChooser final : public platform::host::BlockingFileChooser {
 public:
  // Returns the same scripted answer until the test changes it, and keeps the requests in the
  // order they came.
  std::expected<std::optional<std::string>, std::string> choose_and_wait(
      platform::host::FileDialogRequest request) override {
    asked.push_back(std::move(request));
    return answer;
  }
  // An empty optional is a chooser closed without a choice, the starting value here; a path is a
  // choice; an error is a chooser that could not be shown.
  std::expected<std::optional<std::string>, std::string> answer = std::optional<std::string>();
  std::vector<platform::host::FileDialogRequest> asked;
};

// The commands listed here wait on timers that follow the manual clock. The cancel and the access
// answer are not in the table and run the body the program's lookup returns; in these tests
// neither asks the shell for a context.
AsyncCommandBody manual_body(std::string_view name) {
  struct Row {
    std::string_view name;
    AsyncCommandBody body;
  };
  static constexpr Row kRows[] = {
      {"web_extension_prepare", &web_extension_prepare_body<ManualTimer>},
      {"web_extension_prepare_file", &web_extension_prepare_file_body<ManualTimer>},
      {"web_extension_choose_file", &web_extension_choose_file_body<ManualTimer>},
      {"web_extension_review_update", &web_extension_review_update_body<ManualTimer>},
      {"web_extension_confirm", &web_extension_confirm_body<ManualTimer>},
      {"web_extension_set_enabled", &web_extension_set_enabled_body<ManualTimer>},
      {"web_extension_set_pinned", &web_extension_set_pinned_body<ManualTimer>},
      {"web_extension_set_access", &web_extension_set_access_body<ManualTimer>},
      {"web_extension_uninstall", &web_extension_uninstall_body<ManualTimer>},
  };
  for (const Row& row : kRows) {
    if (row.name == name) return row.body;
  }
  return command_future_body(name);
}

// `patterns` is the inside of a JSON array, quotes and commas included, and an empty text gives
// []. The warnings and permissions are fixed, so a stored request has to hold "w" and "tabs" to
// match this one.
std::string access_request_json(std::string_view request, std::string_view patterns) {
  return R"({"profile_id":")" + std::string(kProfile) + R"(","request":")" + std::string(request) +
         R"(","extension_id":")" + std::string(kExtensionId) + R"(","warnings":["w"],"permissions":["tabs"],)" +
         R"("patterns":[)" + std::string(patterns) + "]}";
}

class ExtensionInstall : public ::testing::Test {
 protected:
  ExtensionInstall() {
    // The crypto library sets itself up on the thread that first uses it and keeps that thread's state for good:
    // here, not on a pool thread the leak checker would blame.
    static_cast<void>(core::work::sha256_digest(""));
    // Set before a body can start a timer, and cleared in the destructor after the last run of the
    // context.
    ManualAsioClock::source = &clock;
    std::string pattern = (fs::temp_directory_path() / "nomvel-extension-install-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    extensions = std::make_shared<ScriptedExtensions>(root / "webext");
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<WebExtensions>(extensions));
    // The chooser is managed under its interface, while the fixture's own pointer sets its answer
    // and reads its requests.
    host.state().manage(std::shared_ptr<platform::host::BlockingFileChooser>(chooser));
  }
  // With the mailbox closed and one poll interval passed, waiting bodies can end. The context then
  // runs for up to ten seconds, returning sooner when it has no work left, so that jobs on the
  // blocking pool can finish. The slot count has to be zero after that, since it is not the
  // fixture's own and would carry over to the next test.
  ~ExtensionInstall() override {
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    clock.advance(app::kChannelPollInterval);
    future_invokes::run_ready(io);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    ManualAsioClock::source = nullptr;
    EXPECT_EQ(extension_operations_running(), 0u);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void invoke(std::string_view label, std::string_view command, const std::string& text) {
    // Counted before the command starts, so a refusal given during the invoke itself already
    // counts as this command's answer.
    before_ = host.answers().size();
    future_invokes::invoke_quietly(host, io, label, command, text);
  }
  // Runs the context until `done` holds, each turn a little of the manual clock: a blocking job resumes the body
  // through it. The bound is real time, not a number of turns: a package prepared on a loaded machine's pool takes
  // longer than a fixed count of one-millisecond turns.
  template <class Done>
  bool run_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // Needed on every turn: once the context has run out of work, run_one_for returns at once
      // until it is restarted.
      io.restart();
      io.run_one_for(1ms);
      clock.advance(app::kChannelPollInterval);
    }
    // Asked once more, so a condition that became true on the last turn still counts.
    return done();
  }
  // Waits for an answer to the latest invoke. When none comes the result is empty, so an older
  // command's answer cannot be taken for this one's.
  std::optional<InvokeAnswer> answer() {
    run_until([&] { return host.answers().size() > before_; });
    return host.answers().size() > before_ ? host.last() : std::nullopt;
  }
  bool answered() const { return host.answers().size() > before_; }
  // The next context request (message 111 from window 1), answered with `reply`; none: dropped unanswered.
  void answer_context(std::optional<app::ShellOutcomeReply> reply, std::optional<core::Ulid>* tab = nullptr) {
    // An answer ends the wait as well. A command that refuses without asking the browser then
    // fails at the next line at once and does not use up the full minute.
    ASSERT_TRUE(run_until([&] { return shell.queued() > 0 || answered(); }));
    // Exactly one message may be queued, so the manager's own messages from an earlier step have
    // to be taken out first, as install() does.
    ASSERT_EQ(shell.queued(), 1u) << "no context request";
    app::ShellMessage request = shell.take_window_request(app::kExtensionContextRequestKind);
    // A flag word says whether a tab was named at all; its id follows as two 64-bit words, eight
    // bytes apart. Without the flag the caller gets an empty optional.
    if (tab != nullptr) {
      *tab = request.word(app::kExtensionContextTabFlagAt) != 0
                 ? std::optional(core::Ulid{request.word(app::kExtensionContextTabAt),
                                            request.word(app::kExtensionContextTabAt + 8)})
                 : std::nullopt;
    }
    auto sender = request.detach<base::ReplySender<app::ShellOutcomeReply>>(*app::shell_reply_at(111));
    ASSERT_TRUE(sender);
    // Without a reply the sender is destroyed at the end of this function, which the waiting
    // command sees as a dropped request.
    if (reply) static_cast<void>(sender->send(std::move(*reply)));
  }
  static app::ShellOutcomeReply context_of(std::string_view profile, std::optional<std::string> page = std::nullopt) {
    return app::extension_context_reply(app::ExtensionContext{profile_of(profile), std::move(page)});
  }
  // The kinds of the manager's messages the shell was sent since the last look.
  std::vector<std::uint8_t> take_manager_messages() {
    std::vector<std::uint8_t> kinds;
    while (shell.queued() > 0) kinds.push_back(app::recv_shell_message(*shell.state).kind());
    return kinds;
  }
  // Writing the same name again replaces the manifest in the same folder. The folder lies beside
  // the manager's own root, so staging has to copy from it.
  fs::path write_package(std::string_view name, const std::string& manifest_text) {
    const fs::path folder = root / "sources" / std::string(name);
    fs::create_directories(folder / "scripts");
    std::ofstream(folder / "manifest.json") << manifest_text;
    std::ofstream(folder / "scripts" / "background.js") << "self.addEventListener('install', () => {});";
    return folder;
  }
  // A zip of the given entries in the sources folder (or, with `raw`, a file of those bytes under the name).
  fs::path zip_of(std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries,
                  std::optional<std::string> raw = std::nullopt) {
    const fs::path path = root / "sources" / std::string(name);
    fs::create_directories(path.parent_path());
    if (raw) {
      std::ofstream(path) << *raw;
      return path;
    }
    int error = 0;
    // ZIP_EXCL makes the open fail if the file is already there, so a name can be used once in a
    // test.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [entry, content] : entries) {
      // The last argument tells libzip not to take over the buffer. It reads the content when the
      // archive is closed, so `entries` has to stay alive until zip_close below, which it does as
      // the caller's argument.
      zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
      EXPECT_GE(zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return path;
  }
  std::string path_body(const fs::path& folder) const { return R"({"path":")" + folder.string() + "\"}"; }
  // Prepares the folder through the command, both context requests answered for `profile`; the review answered.
  std::optional<WebExtensionReview> prepare_folder(const fs::path& folder, std::string_view profile = kProfile) {
    invoke("main", "web_extension_prepare_file", path_body(folder));
    answer_context(context_of(profile));
    answer_context(context_of(profile));
    const auto answered = answer();
    EXPECT_TRUE(answered && answered->ok) << (answered ? answered->json : "no answer");
    if (!answered || !answered->ok) return std::nullopt;
    auto review = json::read<WebExtensionReview>(answered->json, json::persisted);
    EXPECT_TRUE(review);
    return review ? std::optional(std::move(*review)) : std::nullopt;
  }
  std::string confirm_body(const WebExtensionReview& review) const {
    return R"({"id":")" + review.id + R"(","reviewId":")" + review.review_id + "\"}";
  }
  // Counts the entries directly under the staging folder. A folder that does not exist yet sets
  // the error and counts as zero. A finished review accounts for two entries: the staged copy and
  // the original kept beside it.
  std::size_t staged_reviews() const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(root / "webext" / "staging", error); !error && it != fs::directory_iterator();
         ++it) {
      ++count;
    }
    return count;
  }
  // Installs the folder for kProfile through prepare and confirm; the installed review.
  WebExtensionReview install(const fs::path& folder) {
    auto review = prepare_folder(folder);
    EXPECT_TRUE(review);
    if (!review) return {};
    invoke("main", "web_extension_confirm", confirm_body(*review));
    answer_context(context_of(kProfile));
    EXPECT_EQ(answer(), kNull);
    take_manager_messages();
    return *review;
  }

  // The host is declared after io and the clock and so is destroyed before them; its callback
  // reaches io through this.
  platform::ManualClock clock;
  asio::io_context io;
  fs::path root;
  std::shared_ptr<ScriptedExtensions> extensions;
  std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, manual_body(invoke.command));
  }};
  std::size_t before_ = 0;
};

struct GateCase {
  std::string_view command;
  std::string body;
  // True for the commands that shutdown stops: those that prepare or confirm a package. The others
  // go on to ask the shell or the manager.
  bool install;
};
// The bodies are well formed, so a refusal comes from the gate and not from reading the arguments.
// The path and the access request name nothing that exists, which is enough because the gate
// answers first. The cancel is left out since it answers null even from the panel.
std::vector<GateCase> gate_cases() {
  const std::string id = std::string(kExtensionId);
  return {
      {"web_extension_prepare", R"({"tabId":")" + std::string(kTab) + "\"}", true},
      {"web_extension_prepare_file", R"({"path":"/nowhere"})", true},
      {"web_extension_choose_file", R"({"folder":false})", true},
      {"web_extension_review_update", R"({"id":")" + id + "\"}", true},
      {"web_extension_confirm", R"({"id":")" + id + R"(","reviewId":"r"})", true},
      {"web_extension_set_enabled", R"({"id":")" + id + R"(","enabled":true})", false},
      {"web_extension_set_pinned", R"({"id":")" + id + R"(","pinned":true})", false},
      {"web_extension_set_access", R"({"id":")" + id + R"(","mode":"all","sites":[]})", false},
      {"web_extension_uninstall", R"({"id":")" + id + "\"}", false},
      {"web_extension_answer_access", R"({"request":)" + access_request_json("5", "") + R"(,"allowed":true})",
       false},
  };
}

TEST_F(ExtensionInstall, TheGateRefusesThePanelAndShutdownStopsOnlyTheInstallCommands) {
  for (const std::string_view name : {"web_extension_prepare", "web_extension_confirm", "web_extension_cancel",
                                      "web_extension_set_access", "web_extension_answer_access"}) {
    EXPECT_EQ(command_future_body(name), extension_future_body(name)) << name;
    EXPECT_NE(extension_future_body(name), nullptr) << name;
  }
  // A review pending from the main window, which the panel's cancel must leave alone.
  const auto review = prepare_folder(write_package("notes", manifest("Notes", "1.0")));
  ASSERT_TRUE(review);
  for (const GateCase& c : gate_cases()) {
    SCOPED_TRACE(c.command);
    invoke("panel", c.command, c.body);
    EXPECT_EQ(answer(), refused(kExtensionsUnavailableText));
    EXPECT_EQ(shell.queued(), 0u);
  }
  invoke("panel", "web_extension_cancel", R"({"reviewId":")" + review->review_id + "\"}");
  EXPECT_EQ(answer(), kNull);
  // The null answer alone does not show whether the cancel took effect, so the pending review is
  // looked up in the manager.
  EXPECT_EQ(extensions->pending_review_id(), review->review_id);

  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  coordinator->shutdown_begun.store(true);
  host.state().manage(coordinator);
  for (const GateCase& c : gate_cases()) {
    SCOPED_TRACE(c.command);
    invoke("main", c.command, c.body);
    if (c.install) {
      EXPECT_EQ(answer(), refused(kExtensionsUnavailableText));
      EXPECT_EQ(shell.queued(), 0u);
      continue;
    }
    // The management commands go on: each asks the shell (or, for an answer, the manager) as usual.
    if (c.command == "web_extension_answer_access") {
      // The request was not noted with the manager, so this text shows that the command passed the
      // gate and reached it.
      EXPECT_EQ(answer(), refused("the access request is not pending"));
      continue;
    }
    // Dropping the request keeps the change from being made; the refusal that follows is the
    // browser's and not the gate's.
    answer_context(std::nullopt);
    EXPECT_EQ(answer(), refused(kBrowserUnavailableText));
  }
  EXPECT_EQ(extensions->pending_review_id(), review->review_id);
}

TEST_F(ExtensionInstall, PreparingFromATabChecksTheTabItsAddressAndTheDownload) {
  // Refused before the browser is asked.
  for (const std::string& tab : {std::string(kTab.substr(1)), std::string("01J000000000000000000000UA")}) {
    invoke("main", "web_extension_prepare", R"({"tabId":")" + tab + "\"}");
    EXPECT_EQ(answer(), refused(kInvalidTabText)) << tab;
    EXPECT_EQ(shell.queued(), 0u);
  }
  struct Case {
    const char* name;
    std::optional<std::string> page;
    std::optional<std::expected<ExtensionPackageSource, std::string>> download;
    InvokeAnswer expected;
  };
  const std::string store = "https://chromewebstore.google.com/detail/notes/" + std::string(kExtensionId);
  // The second address ends in a well-formed extension id but is on another host, so the id alone
  // does not make it a store page. The first two cases stop at the address; the last two reach the
  // download.
  const Case cases[] = {
      {"a tab without an address", std::nullopt, std::nullopt, refused(kOpenStorePageText)},
      {"no store page", "https://example.com/detail/" + std::string(kExtensionId), std::nullopt,
       refused(kNotExtensionPageText)},
      {"a store that answers 404", store, std::unexpected(std::string("The Chrome Web Store answered 404.")),
       refused("The Chrome Web Store answered 404.")},
      {"this build's own download", store, std::nullopt, refused(kDownloadsUnavailableText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    extensions->download = c.download;
    invoke("main", "web_extension_prepare", R"({"tabId":")" + std::string(kTab) + "\"}");
    std::optional<core::Ulid> asked;
    answer_context(context_of(kProfile, c.page), &asked);
    // The tab from the request has to arrive in the context request, since the shell answers with
    // that tab's page.
    EXPECT_EQ(asked, core::parse_canonical_ulid(kTab));
    EXPECT_EQ(answer(), c.expected);
  }
  // The two cases with a store address and no others got this far, and the id was taken from the
  // address's last part.
  ASSERT_EQ(extensions->downloads.size(), 2u);
  EXPECT_EQ(extensions->downloads[0], std::make_pair(std::string(kExtensionId), profile_of(kProfile)));

  // A package downloaded: its review is the manager's pending one, answered unchanged, and not from a file.
  extensions->download = folder_source(write_package("store", manifest("Store Notes", "2.0")));
  invoke("main", "web_extension_prepare", R"({"tabId":")" + std::string(kTab) + "\"}");
  answer_context(context_of(kProfile, store));
  answer_context(context_of(kProfile));
  const auto answered = answer();
  ASSERT_TRUE(answered && answered->ok);
  const auto review = json::read<WebExtensionReview>(answered->json, json::persisted);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->name, "Store Notes");
  EXPECT_FALSE(review->from_file);
  EXPECT_EQ(extensions->pending_review_id(), review->review_id);
  // Writing the parsed review again gives the answer's exact text, so no member was dropped in
  // reading it.
  EXPECT_EQ(json::write(*review), answered->json);
}

TEST_F(ExtensionInstall, APackageIsCheckedInItsStagedCopyBeforeAnyReview) {
  const fs::path link_package = write_package("linked", manifest("Linked", "1.0"));
  // The link serves two cases: chosen as the file itself, and found inside a package folder. They
  // end in different texts because the first is refused on opening and the second while the staged
  // copy is made.
  fs::create_symlink("/etc/passwd", link_package / "scripts" / "passwd");
  const fs::path crx = root / "sources" / "notes.crx";
  std::ofstream(crx) << "Cr24";
  // A pipe nobody writes to would hold a blocking read for good; a file one byte over the limit is refused whole.
  const fs::path pipe = root / "sources" / "dropped.crx";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path oversized = root / "sources" / "huge.zip";
  std::ofstream(oversized).close();
  // Resizing gives the file its length without writing the content. The limit is 268,435,456
  // bytes, so this is the first size over it.
  fs::resize_file(oversized, webext::kCrxMaxBytes + 1);
  struct Case {
    const char* name;
    fs::path path;
    std::string text;
  };
  // The "no manifest" case picks the scripts folder inside a package, which holds a script and no
  // manifest. The manifest cases change one thing at a time, so the text that comes back names the
  // check that refused.
  const Case cases[] = {
      {"a missing folder", root / "sources" / "missing", std::string(kFileUnreadableText)},
      {"a relative path", "sources/notes", std::string(kFileUnreadableText)},
      {"a CRX cut short", crx, std::string(kPackageNotSignedText)},
      {"a pipe", pipe, std::string(kFileUnreadableText)},
      {"a link to a package file", link_package / "scripts" / "passwd", std::string(kFileUnreadableText)},
      {"268,435,457 bytes", oversized, std::string(kExtensionTooLargeText)},
      {"a zip with a parent step", zip_of("unsafe.zip", {{"../manifest.json", manifest("Up", "1")}}),
       unpack_refusal_text(R"(unsafe entry path "../manifest.json")")},
      {"a file that is no zip", zip_of("text.zip", {}, "just text"),
       unpack_refusal_text("invalid ZIP archive: Not a zip archive")},
      {"a link inside", link_package, unpack_refusal_text("it holds a link")},
      {"no manifest", write_package("empty", "") / "scripts",
       manifest_refusal_text("there is no readable manifest.json")},
      {"no JSON", write_package("text", "name: x"), manifest_refusal_text("it is not a JSON object")},
      {"manifest version 1", write_package("old", R"({"manifest_version": 1, "name": "Old", "version": "1"})"),
       manifest_refusal_text("its manifest_version is not 2 or 3")},
      {"manifest version 2", write_package("mv2", R"({"manifest_version": 2, "name": "Two", "version": "1"})"),
       "The extension can't be prepared (Windows currently supports Manifest V3 extensions.)."},
      {"a version with letters", write_package("beta", manifest("Beta", "1.0b")), std::string(kNoValidVersionText)},
      {"a version of five parts", write_package("five", manifest("Five", "1.2.3.4.5")),
       std::string(kNoValidVersionText)},
      {"no name", write_package("nameless", R"({"manifest_version": 3, "name": "", "version": "1"})"),
       manifest_refusal_text("it has no usable name")},
      {"a key that is no base64", write_package("keyed", manifest("Keyed", "1", R"(, "key": "%%%")")),
       manifest_refusal_text("its key is not base64")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", "web_extension_prepare_file", path_body(c.path));
    // One context is answered here, not two: a package that fails its checks ends the command
    // before the second request.
    answer_context(context_of(kProfile));
    EXPECT_EQ(answer(), refused(c.text));
    // The refusal has to clear away what was staged, including a half-made copy, or repeated
    // attempts would fill the folder.
    EXPECT_EQ(staged_reviews(), 0u);
  }
  EXPECT_EQ(extensions->pending_review_id(), std::nullopt);

  // A good package: named by its key, its access read from both manifest forms, and staged once.
  const std::string key = "bm9tdmVsLXRlc3Qta2V5";  // "nomvel-test-key"
  // The broad access sits in the content script's matches, while the permissions list names one
  // site and "tabs". The single warning below shows that both places were read and that the widest
  // access covers the rest.
  const auto review = prepare_folder(write_package(
      "good", manifest("Notes", "1.2.3", R"(, "key": ")" + key + R"(", "permissions": ["tabs", "https://a.test/*"],)" +
                                             R"( "content_scripts": [{"matches": ["<all_urls>"]}])")));
  ASSERT_TRUE(review);
  EXPECT_EQ(review->id.size(), 32u);
  EXPECT_TRUE(core::parse_extension_id(review->id));
  EXPECT_EQ(review->name, "Notes");
  EXPECT_EQ(review->version, "1.2.3");
  EXPECT_EQ(review->description, "Keeps notes");
  // Every site's access says all there is about the browsing history too.
  EXPECT_EQ(review->warnings, (std::vector<std::string>{"Read and change all your data on all websites"}));
  EXPECT_TRUE(review->from_file);
  EXPECT_FALSE(review->update);
  EXPECT_EQ(staged_reviews(), 2u);  // its staged copy and, beside it, the original kept for later preparations
  // The same key names the same extension wherever its folder is.
  const auto again =
      prepare_folder(write_package("good-copy", manifest("Notes", "1.2.3", R"(, "key": ")" + key + "\"")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, review->id);
  EXPECT_EQ(staged_reviews(), 2u);  // the review before was replaced and both its folders removed

  // A zip is unpacked into the staged copy and reviewed from there, as a folder is.
  const std::string zipped_manifest = manifest("Zipped", "2.0", R"(, "key": ")" + key + R"(")");
  const auto zipped = prepare_folder(
      zip_of("notes.zip", {{"manifest.json", zipped_manifest}, {"scripts/background.js", "self;"}}));
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->id, review->id);
  EXPECT_EQ(zipped->name, "Zipped");
  EXPECT_TRUE(zipped->from_file);
}

TEST_F(ExtensionInstall, WithEightExtensionsRunningElsewhereTheReviewSaysTheNextOneWaits) {
  // Eight enabled, prepared extensions in another profile's catalog.
  std::string listed;
  // Changing the first letter gives the ids a to h, and the installations get A to H in the same
  // way. Both stay valid for eight; the next letter, I, would not be in the ULID alphabet.
  for (int i = 0; i < static_cast<int>(kMaxRunningExtensions); ++i) {
    std::string id(kExtensionId);
    id[0] = static_cast<char>('a' + i);
    const std::string install = "01J00000000000000000000" + std::string(1, static_cast<char>('A' + i)) + "00";
    // The package folder named in the entry is made as well, since the set built from the catalog
    // is of prepared packages.
    fs::create_directories(root / "webext" / "packages" / id / "pkg-1");
    if (!listed.empty()) listed += ",";
    listed += R"({"install":")" + install + R"(","id":")" + id + R"(","name":"n","version":"1","description":"",)" +
              R"("enabled":true,"package":"pkg-1","compat":"","permissions":[],"hosts":[]})";
  }
  fs::create_directories(root / "webext" / "profiles");
  std::ofstream(extensions->catalog_path(profile_of(kOtherProfile))) << R"({"extensions":[)" << listed << "]}";
  // Checks the premise: if one entry were passed over, the review below would rightly carry no
  // limitation.
  ASSERT_EQ(extensions->profile_extension_sets().at(0).extensions.size(), kMaxRunningExtensions);

  // Prepared for kProfile while the eight belong to kOtherProfile, so the limit counts extensions
  // across profiles.
  const auto review = prepare_folder(write_package("ninth", manifest("Ninth", "1.0")));
  ASSERT_TRUE(review);
  EXPECT_EQ(review->limitations, std::vector<std::string>{std::string(kRunLimitLimitation)});

  // What the engine cannot do for it comes first.
  const auto limited = prepare_folder(
      write_package("tenth", manifest("Tenth", "1.0", R"(, "permissions": ["nativeMessaging"], "side_panel": {})")));
  // The run limit has to stay last, after the two things the engine lacks.
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->limitations, (std::vector<std::string>{"Can't show its side panel",
                                                            "Can't talk to apps on your computer (native messaging)",
                                                            std::string(kRunLimitLimitation)}));
}

TEST_F(ExtensionInstall, TheChooserAsksForAFolderOrAPackageAndAClosedOneKeepsTheReview) {
  const fs::path folder = write_package("notes", manifest("Notes", "1.0"));
  const auto first = prepare_folder(folder);
  ASSERT_TRUE(first);

  // The chooser starts out closed without a choice. That ends the command with null before the
  // browser is asked, as the empty queue below confirms.
  invoke("main", "web_extension_choose_file", R"({"folder":false})");
  EXPECT_EQ(answer(), kNull);  // closed without a choice
  invoke("main", "web_extension_choose_file", R"({"folder":true})");
  EXPECT_EQ(answer(), kNull);
  // Choosing a package asks for a file with the crx and zip filter; choosing a folder asks with no
  // filter at all.
  ASSERT_EQ(chooser->asked.size(), 2u);
  EXPECT_EQ(chooser->asked[0].kind, platform::host::FileDialogRequest::Kind::Open);
  EXPECT_EQ(chooser->asked[0].filters,
            (std::vector<platform::host::FileFilter>{{"Chrome extension", {"crx", "zip"}}}));
  EXPECT_EQ(chooser->asked[1].kind, platform::host::FileDialogRequest::Kind::Folder);
  EXPECT_TRUE(chooser->asked[1].filters.empty());
  EXPECT_EQ(extensions->pending_review_id(), first->review_id);
  EXPECT_EQ(shell.queued(), 0u);

  // The chooser's own error text is not passed on; the command answers a fixed one.
  chooser->answer = std::unexpected(std::string("no display"));
  invoke("main", "web_extension_choose_file", R"({"folder":true})");
  EXPECT_EQ(answer(), refused(kFileNotChosenText));

  chooser->answer = std::optional<std::string>(folder.string());
  invoke("main", "web_extension_choose_file", R"({"folder":true})");
  // From here the command goes the same way as a path given directly: one context before the
  // package is staged and one after.
  answer_context(context_of(kProfile));
  answer_context(context_of(kProfile));
  const auto chosen = answer();
  ASSERT_TRUE(chosen && chosen->ok) << (chosen ? chosen->json : "");
  const auto review = json::read<WebExtensionReview>(chosen->json, json::persisted);
  ASSERT_TRUE(review);
  // The manifest has no key, so the id comes from the folder; the review id is new for each
  // preparation.
  EXPECT_EQ(review->id, first->id);  // the same folder is the same extension
  EXPECT_NE(review->review_id, first->review_id);
  EXPECT_TRUE(review->from_file);
  EXPECT_EQ(extensions->pending_review_id(), review->review_id);
}

TEST_F(ExtensionInstall, AnUpdateReviewAsksTheBrowserFirstAndNeedsAnExtensionId) {
  // The fourth letter, d, becomes D. The id is refused although the context was answered, so the
  // browser is asked before the id is looked at.
  std::string upper(kExtensionId);
  upper[3] = 'D';
  invoke("main", "web_extension_review_update", R"({"id":")" + upper + "\"}");
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), refused(kNotInstalledText));

  invoke("main", "web_extension_review_update", R"({"id":")" + std::string(kExtensionId) + "\"}");
  answer_context(app::extension_context_refusal({app::ExtensionContextFailure::Message, "Engine says no."}));
  EXPECT_EQ(answer(), refused("Engine says no."));
  // Neither the malformed id nor the browser's failure may reach the store.
  EXPECT_TRUE(extensions->downloads.empty());

  // A newer version of an installed extension is reviewed as its update.
  const fs::path folder = write_package("notes", manifest("Notes", "1.0"));
  // The same folder gives the same id, so rewriting its manifest to 1.1 makes a newer version of
  // the installed extension and not a second one.
  const WebExtensionReview installed = install(folder);
  std::ofstream(folder / "manifest.json") << manifest("Notes", "1.1");
  extensions->download = folder_source(folder);
  invoke("main", "web_extension_review_update", R"({"id":")" + installed.id + "\"}");
  answer_context(context_of(kProfile));
  answer_context(context_of(kProfile));
  const auto answered = answer();
  ASSERT_TRUE(answered && answered->ok);
  const auto update = json::read<WebExtensionReview>(answered->json, json::persisted);
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->update);
  EXPECT_EQ(update->version, "1.1");
  EXPECT_EQ(extensions->downloads.back(), std::make_pair(installed.id, profile_of(kProfile)));

  // Confirmed, the update takes the entry's place with the person's switch kept, and the old package goes.
  const auto before = extensions->load_catalog(profile_of(kProfile));
  ASSERT_EQ(before.size(), 1u);
  invoke("main", "web_extension_confirm", confirm_body(*update));
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), kNull);
  const auto after = extensions->load_catalog(profile_of(kProfile));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].version, "1.1");
  EXPECT_EQ(after[0].enabled, before[0].enabled);
  // The update goes into a package folder of its own and the old one is removed, so a path taken
  // before the update no longer leads anywhere.
  EXPECT_NE(after[0].package, before[0].package);
  const fs::path packages = root / "webext" / "packages" / installed.id;
  EXPECT_FALSE(fs::exists(packages / before[0].package));
  EXPECT_TRUE(fs::is_directory(packages / after[0].package));
}

TEST_F(ExtensionInstall, AConfirmedReviewIsInstalledIntoTheCatalogAndHandedToTheShellOnce) {
  const fs::path folder = write_package("notes", manifest("Notes", "1.0"));
  const auto review = prepare_folder(folder);
  ASSERT_TRUE(review);

  // The right review with another extension's id: refused, and the review stays.
  invoke("main", "web_extension_confirm", R"({"id":")" + std::string(kExtensionId) + R"(","reviewId":")" +
                                              review->review_id + "\"}");
  EXPECT_EQ(answer(), refused(kNothingToInstallText));
  EXPECT_EQ(extensions->pending_review_id(), review->review_id);

  invoke("main", "web_extension_confirm", confirm_body(*review));
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), kNull);
  EXPECT_EQ(extensions->slots_during_install, 1u);
  // One message and no more: the profile's new set is handed over once. Reading it also empties
  // the queue for what follows.
  EXPECT_EQ(take_manager_messages(), std::vector<std::uint8_t>{app::kSetProfileExtensionsKind});
  const auto catalog = extensions->load_catalog(profile_of(kProfile));
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].id, review->id);
  EXPECT_EQ(catalog[0].name, "Notes");
  EXPECT_TRUE(catalog[0].enabled);
  EXPECT_TRUE(catalog[0].sideloaded);
  const fs::path installed = root / "webext" / "packages" / review->id / catalog[0].package;
  EXPECT_TRUE(fs::is_regular_file(installed / "scripts" / "background.js"));
  // Both staging entries are gone, the staged copy and the kept original.
  EXPECT_EQ(staged_reviews(), 0u);
  // Prepared when it was staged: the host page and the marker of the key it was prepared for.
  EXPECT_TRUE(fs::is_regular_file(installed / "nomvel-windows-host" / "host.html"));
  std::ifstream marker(installed / "nomvel-windows-prepared.txt");
  // The marker in the package and the compat text in the catalog have to be the same, and both
  // equal the key for access to all sites, the access a new install starts with.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), catalog[0].compat);
  EXPECT_EQ(catalog[0].compat, extension_compat_key(ExtensionAccess{ExtensionAccessAll{}}));
  // What the shell starts it by: the installed folder.
  const auto sets = extensions->profile_extension_sets();
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].extensions.size(), 1u);
  EXPECT_EQ(sets[0].extensions[0].extension_id, review->id);
  EXPECT_EQ(sets[0].extensions[0].package_path, installed.string());

  // Twice with one review: nothing is left to install.
  invoke("main", "web_extension_confirm", confirm_body(*review));
  EXPECT_EQ(answer(), refused(kNothingToInstallText));

  // The same version again is refused at its review.
  invoke("main", "web_extension_prepare_file", path_body(folder));
  answer_context(context_of(kProfile));
  // Version 1.0 is already in the catalog, so the preparation ends after a single context.
  EXPECT_EQ(answer(), refused(kAlreadyInstalledText));
}

TEST_F(ExtensionInstall, AConfirmationRefusedAfterItsClaimLeavesNoReviewAndNoStagedFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> registration_failure;
    bool install_throws;
    std::optional<app::ShellOutcomeReply> context;  // none: the registration fails before the browser is asked
    std::string_view text;
  };
  // The first case has no context because the registration is made before the browser is asked.
  // The other three get past it and fail later: on the profile, on the browser's answer, and in
  // the job itself.
  const Case cases[] = {
      {"a registration that fails", std::string(kTooManyPendingInstallationsText), false, std::nullopt,
       kTooManyPendingInstallationsText},
      {"another extension profile", std::nullopt, false, context_of(kOtherProfile), kInstallProfileChangedText},
      {"the browser's own failure", std::nullopt, false,
       app::extension_context_refusal({app::ExtensionContextFailure::NotInThisWindow, {}}), kNotInThisWindowText},
      {"a job that throws", std::nullopt, true, context_of(kProfile), kExtensionStateUnavailableText},
  };
  const fs::path folder = write_package("notes", manifest("Notes", "1.0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder can be prepared again on each turn because none of the earlier ones installed it;
    // an installed 1.0 would be refused at its review.
    const auto review = prepare_folder(folder);
    ASSERT_TRUE(review);
    // Both scripted failures are set anew on each turn, so the one from the turn before does not
    // linger.
    extensions->registration_failure = c.registration_failure;
    extensions->install_throws = c.install_throws;
    invoke("main", "web_extension_confirm", confirm_body(*review));
    if (c.context) answer_context(*c.context);
    EXPECT_EQ(answer(), refused(c.text));
    EXPECT_EQ(extensions->pending_review_id(), std::nullopt);
    EXPECT_EQ(extension_operations_running(), 0u);
    // Waited for and not read at once, as the removal may finish after the answer. The review is
    // gone either way, so the person has to prepare the package again.
    EXPECT_TRUE(run_until([&] { return staged_reviews() == 0; }));
    EXPECT_EQ(shell.queued(), 0u);
  }
  EXPECT_TRUE(extensions->load_catalog(profile_of(kProfile)).empty());
}

TEST_F(ExtensionInstall, ACancelWithdrawsOnlyItsOwnReviewAndAlwaysAnswersNull) {
  const auto review = prepare_folder(write_package("notes", manifest("Notes", "1.0")));
  ASSERT_TRUE(review);
  invoke("main", "web_extension_cancel", R"({"reviewId":"not-it"})");
  EXPECT_EQ(answer(), kNull);
  EXPECT_EQ(extensions->pending_review_id(), review->review_id);
  // A cancel for a review that is not pending must not reach the removal at all.
  EXPECT_EQ(extensions->discards, 0);

  // The override removes the files and then throws, so this shows that the failure does not reach
  // the answer and that the review is withdrawn all the same.
  extensions->discard_throws = true;
  invoke("main", "web_extension_cancel", R"({"reviewId":")" + review->review_id + "\"}");
  EXPECT_EQ(answer(), kNull);
  EXPECT_EQ(extensions->pending_review_id(), std::nullopt);
  EXPECT_EQ(extensions->discards, 1);
  EXPECT_EQ(staged_reviews(), 0u);
}

TEST_F(ExtensionInstall, AChangeReachesTheCatalogAsTheCommandHandsItOn) {
  const WebExtensionReview installed = install(write_package("notes", manifest("Notes", "1.0")));
  const std::string id = installed.id;
  // `sites` is the inside of a JSON array, quotes included, so a case can repeat an entry or leave
  // the list empty.
  const auto access = [&](std::string_view mode, std::string_view sites) {
    return R"({"id":")" + id + R"(","mode":")" + std::string(mode) + R"(","sites":[)" + std::string(sites) + "]}";
  };
  // Refused before the browser is asked.
  invoke("main", "web_extension_set_access", access("click", ""));
  EXPECT_EQ(answer(), refused(kUnknownSiteAccessText));
  EXPECT_EQ(shell.queued(), 0u);

  struct Case {
    const char* name;
    std::string_view command;
    std::string body;
    ExtensionChange change;
  };
  const Case cases[] = {
      {"sites sorted without repeats", "web_extension_set_access", access("sites", R"("b.test","a.test","b.test")"),
       {ExtensionChangeKind::SetAccess, false, std::vector<std::string>{"a.test", "b.test"}}},
      {"typed sites reduced to their hosts", "web_extension_set_access",
       access("sites", R"("HTTPS://Ex.COM:8080/p","ex.com","_")"),
       {ExtensionChangeKind::SetAccess, false, std::vector<std::string>{"ex.com"}}},
      {"every site, its list ignored", "web_extension_set_access", access("all", R"("a.test")"),
       {ExtensionChangeKind::SetAccess, false, std::nullopt}},
      {"off", "web_extension_set_enabled", R"({"id":")" + id + R"(","enabled":false})",
       {ExtensionChangeKind::SetEnabled, false, std::nullopt}},
      {"pinned", "web_extension_set_pinned", R"({"id":")" + id + R"(","pinned":true})",
       {ExtensionChangeKind::SetPinned, true, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", c.command, c.body);
    answer_context(context_of(kProfile));
    EXPECT_EQ(answer(), kNull);
    ASSERT_FALSE(extensions->changes.empty());
    EXPECT_EQ(extensions->changes.back(), c.change);
    EXPECT_EQ(extensions->slots_during_change, 1u);
    // A pin is the chrome's alone: the engine is told nothing.
    const auto told = c.change.kind == ExtensionChangeKind::SetPinned
                          ? std::vector<std::uint8_t>{}
                          : std::vector<std::uint8_t>{app::kSetProfileExtensionsKind};
    // Reading the messages also clears the queue, which the next case's context request needs.
    EXPECT_EQ(take_manager_messages(), told);
    if (c.change.sites) {
      EXPECT_EQ(extensions->load_catalog(profile_of(kProfile)).at(0).access,
                ExtensionAccess(ExtensionAccessSites{*c.change.sites}));
    }
  }
  // The state the last three cases leave behind: switched off, pinned, and with access to all
  // sites again after the two site lists.
  auto catalog = extensions->load_catalog(profile_of(kProfile));
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_FALSE(catalog[0].enabled);
  EXPECT_TRUE(catalog[0].pinned);
  EXPECT_EQ(catalog[0].access, ExtensionAccess(ExtensionAccessAll{}));
  // Off, it is no longer in the set the shell runs.
  EXPECT_TRUE(extensions->profile_extension_sets().at(0).extensions.empty());

  // A browser that never answers: the change is not made.
  const std::size_t changes = extensions->changes.size();
  invoke("main", "web_extension_set_pinned", R"({"id":")" + id + R"(","pinned":false})");
  ASSERT_TRUE(run_until([&] { return shell.queued() > 0; }));
  // Kept alive on purpose: destroying the message would end the wait as a dropped request, and the
  // limit would not be what is tested.
  app::ShellMessage kept = shell.take_window_request(app::kExtensionContextRequestKind);
  clock.advance(kExtensionContextReplyLimit);
  EXPECT_EQ(answer(), refused(kBrowserDidNotRespondText));
  // The command gave up before it handed a change on, so both the record and the stored pin are as
  // before.
  EXPECT_EQ(extensions->changes.size(), changes);
  EXPECT_TRUE(extensions->load_catalog(profile_of(kProfile))[0].pinned);

  // The manager's own failures pass through: an extension not installed, a catalog that does not read.
  invoke("main", "web_extension_uninstall", R"({"id":")" + std::string(kExtensionId) + "\"}");
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), refused(kNotInstalledText));

  // Uninstalled: out of the catalog, its data erased by the shell, its package gone.
  invoke("main", "web_extension_uninstall", R"({"id":")" + id + "\"}");
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), kNull);
  // The order matters: the removal, which has the data erased, is sent before the set without the
  // extension.
  EXPECT_EQ(take_manager_messages(),
            (std::vector<std::uint8_t>{app::kExtensionRemovedKind, app::kSetProfileExtensionsKind}));
  EXPECT_TRUE(extensions->load_catalog(profile_of(kProfile)).empty());
  EXPECT_FALSE(fs::exists(root / "webext" / "packages" / id));

  // A catalog that does not read is never saved over: the change is refused and the profile alone is logged.
  std::vector<std::string> lines;
  // Set this late so that the lines hold what this one change logs.
  extensions->set_log([&](std::string_view line) { lines.emplace_back(line); });
  std::ofstream(extensions->catalog_path(profile_of(kProfile))) << "{not json";
  invoke("main", "web_extension_set_enabled", R"({"id":")" + id + R"(","enabled":true})");
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), refused(kRegistryUnavailableText));
  std::ifstream stored(extensions->catalog_path(profile_of(kProfile)));
  // The broken text is still there byte for byte. Treating it as an empty catalog and saving would
  // have lost whatever the person had installed.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "{not json");
  EXPECT_EQ(lines, std::vector<std::string>{"extensions: catalog of profile " + profile_of(kProfile).to_string() +
                                            " unreadable"});
}

TEST_F(ExtensionInstall, EightHeldSlotsRefuseTheNinthOperationAndEveryPathGivesItsSlotBack) {
  const WebExtensionReview installed = install(write_package("notes", manifest("Notes", "1.0")));
  const std::string pin = R"({"id":")" + installed.id + R"(","pinned":true})";
  const std::string answer_body = R"({"request":)" + access_request_json("1", R"("https://a.test/*")") +
                                  R"(,"allowed":true})";
  {
    std::vector<ExtensionOperationSlot> held;
    // Takes every slot there is; the vector gives them back at the end of this block.
    for (std::uint32_t i = 0; i < kMaxExtensionOperations; ++i) held.push_back(*acquire_extension_operation_slot());
    // The access answer does not ask the browser, so it is refused straight away, and the manager
    // is not called. The pin below asks for the context first and meets the full slots afterwards.
    invoke("main", "web_extension_answer_access", answer_body);
    EXPECT_EQ(answer(), refused(kExtensionsBusyText));
    invoke("main", "web_extension_set_pinned", pin);
    answer_context(context_of(kProfile));
    EXPECT_EQ(answer(), refused(kExtensionsBusyText));
    // Preparing a package works with no slot free, so slots limit the operations that change an
    // installation, not the reviews.
    const auto review = prepare_folder(write_package("other", manifest("Other", "1.0")));
    ASSERT_TRUE(review);
    invoke("main", "web_extension_confirm", confirm_body(*review));
    EXPECT_EQ(answer(), refused(kExtensionsBusyText));
    EXPECT_EQ(extensions->pending_review_id(), review->review_id);  // a refused claim takes nothing
  }
  EXPECT_TRUE(extensions->answered.empty());
  EXPECT_EQ(extension_operations_running(), 0u);

  // A change whose job throws gives its slot back and answers the state as unavailable.
  extensions->change_throws = true;
  invoke("main", "web_extension_set_pinned", pin);
  // The throw happens in the job, after the slot was taken, which is the path where a slot could
  // be left behind.
  answer_context(context_of(kProfile));
  EXPECT_EQ(answer(), refused(kExtensionStateUnavailableText));
  EXPECT_EQ(extension_operations_running(), 0u);
}

TEST_F(ExtensionInstall, AnAccessAnswerStandsOnlyForTheRequestAsStoredAndIsHandedOnUnchanged) {
  ipc::WebExtensionAccessRequestView stored;
  stored.profile_id = std::string(kProfile);
  stored.request = "1";
  stored.extension_id = std::string(kExtensionId);
  stored.warnings = {"w"};
  stored.permissions = {"tabs"};
  stored.patterns = {"https://b.test/*", "https://a.test/*"};
  extensions->note_access_request(stored);
  struct Case {
    const char* name;
    std::string request;
    InvokeAnswer expected;
  };
  // The cases run in order and depend on it. The first three must leave the stored request
  // pending, so that the fourth can be accepted; accepting uses it up, so the fifth finds nothing.
  // The patterns are compared in their stored order, so the same two the other way round do not
  // match.
  const Case cases[] = {
      {"a widened grant", access_request_json("1", R"("<all_urls>")"),
       refused("the access request does not match the pending request")},
      {"re-sorted patterns", access_request_json("1", R"("https://a.test/*","https://b.test/*")"),
       refused("the access request does not match the pending request")},
      {"another request", access_request_json("2", R"("https://b.test/*","https://a.test/*")"),
       refused("the access request is not pending")},
      {"the stored one", access_request_json("1", R"("https://b.test/*","https://a.test/*")"), kNull},
      {"the stored one again", access_request_json("1", R"("https://b.test/*","https://a.test/*")"),
       refused("the access request is not pending")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invoke("main", "web_extension_answer_access", R"({"request":)" + c.request + R"(,"allowed":false})");
    EXPECT_EQ(answer(), c.expected);
  }
  ASSERT_EQ(extensions->answered.size(), 5u);
  // Index 1 is the re-sorted case and index 3 the accepted one: the command passes on what it was
  // sent and leaves the comparison to the manager.
  EXPECT_EQ(extensions->answered[1].patterns, (std::vector<std::string>{"https://a.test/*", "https://b.test/*"}));
  EXPECT_EQ(extensions->answered[3], stored);

  // Requests nobody answers are kept up to their bound: the oldest is let go of first.
  for (std::size_t i = 0; i <= kMaxPendingAccessRequests; ++i) {
    stored.request = std::to_string(100 + i);
    extensions->note_access_request(stored);
  }
  for (const auto& [number, expected] : {std::pair{100, refused("the access request is not pending")},
                                         std::pair{101, kNull}}) {
    stored.request = std::to_string(number);
    invoke("main", "web_extension_answer_access", R"({"request":)" + json::write(stored) + R"(,"allowed":false})");
    EXPECT_EQ(answer(), expected) << number;
  }
}

TEST_F(ExtensionInstall, AnAccessAnswerChecksItsFormBeforeItLooksForTheRequest) {
  ipc::WebExtensionAccessRequestView stored;
  stored.profile_id = std::string(kProfile);
  // Stored with its sign, so that the accepted case at the end matches the text as well as passing
  // the number check.
  stored.request = "+17";
  stored.extension_id = std::string(kExtensionId);
  struct Case {
    const char* name;
    std::string profile;
    std::string request;
    InvokeAnswer expected;
  };
  // A number needs at least one digit, so "+" fails while "+17" passes. 21 nines are more than 64
  // bits hold, whose largest value has 20 digits. The 26 characters of a ULID carry 130 bits, so
  // the first may be at most 7: an 8 sets a bit beyond 128, and without that bit it would read as
  // the 0 the stored profile begins with.
  const Case cases[] = {
      {"a lone sign", std::string(kProfile), "+", refused(kInvalidRequestText)},
      {"a negative number", std::string(kProfile), "-5", refused(kInvalidRequestText)},
      {"a trailing letter", std::string(kProfile), "1x", refused(kInvalidRequestText)},
      {"beyond 64 bits", std::string(kProfile), std::string(21, '9'), refused(kInvalidRequestText)},
      {"a short profile", std::string(kProfile.substr(1)), "+17", refused(kInvalidProfileText)},
      {"a profile not in the alphabet", "01HZX3K5Q8M4N7P2R9S6T1V0W!", "+17", refused(kInvalidProfileText)},
      // Its bits past 128 dropped, it would name the stored profile and reach that profile's catalog file.
      {"a profile past 128 bits", "8" + std::string(kProfile.substr(1)), "+17", refused(kInvalidProfileText)},
      {"a signed number", std::string(kProfile), "+17", kNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noted again on each turn, so the request is there to be found and a refusal can come from
    // the form alone.
    extensions->note_access_request(stored);
    ipc::WebExtensionAccessRequestView echoed = stored;
    echoed.profile_id = c.profile;
    echoed.request = c.request;
    invoke("main", "web_extension_answer_access", R"({"request":)" + json::write(echoed) + R"(,"allowed":false})");
    EXPECT_EQ(answer(), c.expected);
  }
}

TEST_F(ExtensionInstall, AnAllowedRequestRecordsTheStoredAccessAndNativeMessagingOnlyForAVerifiedPublisher) {
  const WebExtensionReview installed = install(write_package("notes", manifest("Notes", "1.0")));
  const fs::path catalog_file = extensions->catalog_path(profile_of(kProfile));
  // Rewrites the entry in the catalog file before each case, because installing a folder does not
  // give a verified publisher and an earlier grant would stay in the lists.
  const auto reset_entry = [&](bool verified) {
    auto entries = extensions->load_catalog(profile_of(kProfile));
    ASSERT_EQ(entries.size(), 1u);
    entries[0].publisher_verified = verified;
    entries[0].native_messaging_granted = false;
    entries[0].permissions = {"storage"};
    entries[0].hosts = {"https://a.test/*"};
    std::ofstream(catalog_file, std::ios::trunc) << json::write(ExtensionCatalog{entries});
  };
  struct Case {
    const char* name;
    bool verified;
    std::vector<std::string> permissions;
    std::vector<std::string> patterns;
    bool granted;
    std::vector<std::string> expected_permissions;
    std::vector<std::string> expected_hosts;
  };
  // In the first case the permission is recorded although the native messaging grant is withheld.
  // In the second, "storage" is already there and is not added twice. In the third, a.test is kept
  // once and b.test is added after it.
  const Case cases[] = {
      {"a sideloaded package asks for native messaging", false, {"nativeMessaging"}, {}, false,
       {"storage", "nativeMessaging"}, {"https://a.test/*"}},
      {"a verified publisher asks for native messaging", true, {"nativeMessaging", "storage"}, {}, true,
       {"storage", "nativeMessaging"}, {"https://a.test/*"}},
      {"a pattern already granted adds nothing", true, {}, {"https://a.test/*", "https://b.test/*"}, false,
       {"storage"}, {"https://a.test/*", "https://b.test/*"}},
  };
  std::uint64_t number = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_entry(c.verified);
    ipc::WebExtensionAccessRequestView request;
    request.profile_id = std::string(kProfile);
    // Counts up from 41, so no case reuses the number of a request that was already answered.
    request.request = std::to_string(++number);
    request.extension_id = installed.id;
    request.permissions = c.permissions;
    request.patterns = c.patterns;
    extensions->note_access_request(request);
    invoke("main", "web_extension_answer_access", R"({"request":)" + json::write(request) + R"(,"allowed":true})");
    EXPECT_EQ(answer(), kNull);
    const auto entries = extensions->load_catalog(profile_of(kProfile));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].native_messaging_granted, c.granted);
    EXPECT_EQ(entries[0].permissions, c.expected_permissions);
    EXPECT_EQ(entries[0].hosts, c.expected_hosts);
  }

  // A grant that cannot be saved answers the save's failure and is used up; a refusal writes nothing.
  reset_entry(true);
  // A folder stands where the save wants its temporary file, so the save cannot write it and the
  // catalog stays as reset_entry left it.
  fs::create_directory(catalog_file.string() + ".tmp");
  ipc::WebExtensionAccessRequestView request;
  request.profile_id = std::string(kProfile);
  request.request = "90";
  request.extension_id = installed.id;
  request.patterns = {"https://c.test/*"};
  extensions->note_access_request(request);
  const std::string body = R"({"request":)" + json::write(request) + R"(,"allowed":true})";
  invoke("main", "web_extension_answer_access", body);
  EXPECT_EQ(answer(), refused(kCatalogUnavailableText));
  invoke("main", "web_extension_answer_access", body);
  // The failed save has already used the request up, so the same answer cannot be tried again.
  EXPECT_EQ(answer(), refused("the access request is not pending"));
  // Saving is possible again from here, so the unchanged hosts below come from the refusal and not
  // from a blocked write.
  fs::remove(catalog_file.string() + ".tmp");
  request.request = "91";
  extensions->note_access_request(request);
  invoke("main", "web_extension_answer_access", R"({"request":)" + json::write(request) + R"(,"allowed":false})");
  EXPECT_EQ(answer(), kNull);
  EXPECT_EQ(extensions->load_catalog(profile_of(kProfile)).at(0).hosts, std::vector<std::string>{"https://a.test/*"});
}

TEST_F(ExtensionInstall, SixtyFourLiveLeasesRefuseTheNextInstallationAndALeaseLetGoOfInstallsNothing) {
  // Registering looks at the target's extension id and profile; no staged package is needed for a
  // lease.
  PendingExtensionReview target;
  target.review.id = std::string(kExtensionId);
  target.profile = profile_of(kProfile);
  // The root has to exist, since a lease is refused without it, as the end of this test shows.
  fs::create_directories(root / "webext");
  std::vector<ExtensionRegistration> held;
  for (std::size_t i = 0; i < core::extensions::kMaxPendingInstallations; ++i) {
    auto lease = extensions->register_pending_installation(target);
    ASSERT_TRUE(lease) << i;
    // The leases count for as long as they are held, so the vector is what keeps the table full.
    held.push_back(std::move(*lease));
  }
  const auto review = prepare_folder(write_package("notes", manifest("Notes", "1.0")));
  ASSERT_TRUE(review);
  invoke("main", "web_extension_confirm", confirm_body(*review));
  // Refused without a context request: the registration comes before the browser is asked. The
  // claim was already made, so the staged files and the slot have to be given back as well.
  EXPECT_EQ(answer(), refused(kTooManyPendingInstallationsText));
  EXPECT_EQ(staged_reviews(), 0u);
  EXPECT_EQ(extension_operations_running(), 0u);

  // Letting go of one lease makes room for one more. The new lease is a temporary and is released
  // at the end of its statement.
  held.pop_back();
  EXPECT_TRUE(extensions->register_pending_installation(target));
  held.clear();

  // A lease whose profile went away in the meantime: the staged package is not moved and no catalog is written.
  auto staged = extensions->stage_package_review(folder_source(write_package("other", manifest("Other", "1.0"))),
                                                 profile_of(kProfile));
  ASSERT_TRUE(staged);
  auto lease = extensions->register_pending_installation(*staged);
  ASSERT_TRUE(lease);
  // Marks the lease dead by hand, as if its profile had been removed between registration and
  // install. The install is then called directly, without the command.
  lease->lease->live = false;
  EXPECT_EQ(extensions->install_reviewed_package(shell.owner.registered_copy(), *staged, *lease),
            std::string(kExtensionProfileRemovedText));
  EXPECT_FALSE(fs::exists(extensions->catalog_path(profile_of(kProfile))));
  // The staged copy is cleaned up by the refused install itself, with no separate discard.
  EXPECT_FALSE(fs::exists(staged->staging));

  // The root itself gone: nothing is leased.
  fs::remove_all(root / "webext");
  const auto gone = extensions->register_pending_installation(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kExtensionProfileRemovedText);
}

TEST_F(ExtensionInstall, TheReviewCarriesTheIconOfAtLeastFortyEightPixelsOrTheLargest) {
  struct Case {
    const char* name;
    std::string icons;  // the manifest's "icons" value
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::pair<std::string, std::string>> expected;  // media type, file content
  };
  // 600,000 bytes, more than an icon may have; the review then comes without an icon and is not
  // refused.
  const std::string big(600'000, 'b');
  // Of 16, 32 and 128 the last is the one that reaches 48 pixels; of 32 and 16 neither does, so
  // the larger is used. A leading slash in a path means the package's root, and "icons" may also
  // be a single path. The media type follows the ending in lower case: i.JPG is not taken for a
  // JPEG and gets image/png.
  const Case cases[] = {
      {"three sizes", R"({"16":"i16.png","32":"i32.png","128":"i128.png"})",
       {{"i16.png", "sixteen"}, {"i32.png", "thirty-two"}, {"i128.png", "one-twenty-eight"}},
       std::pair{"image/png", "one-twenty-eight"}},
      {"only small sizes", R"({"32":"i32.png","16":"i16.png"})", {{"i16.png", "sixteen"}, {"i32.png", "thirty-two"}},
       std::pair{"image/png", "thirty-two"}},
      {"a file too large", R"({"128":"big.png"})", {{"big.png", big}}, std::nullopt},
      {"an svg", R"({"48":"/icons/i.svg"})", {{"icons/i.svg", "<svg/>"}}, std::pair{"image/svg+xml", "<svg/>"}},
      {"a jpeg", R"("i.jpeg")", {{"i.jpeg", "jpeg"}}, std::pair{"image/jpeg", "jpeg"}},
      {"a jpg", R"({"64":"i.jpg"})", {{"i.jpg", "jpg"}}, std::pair{"image/jpeg", "jpg"}},
      {"an upper-case ending", R"({"64":"i.JPG"})", {{"i.JPG", "upper"}}, std::pair{"image/png", "upper"}},
      {"a path out of the package", R"({"64":"../../../sources/outside.png"})", {}, std::nullopt},
      {"a missing file", R"({"64":"gone.png"})", {}, std::nullopt},
  };
  std::ofstream(root / "sources" / "outside.png") << "outside";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(++n);
    // The folder and the name carry the case's number, so an icon from one package cannot turn up
    // in the next.
    const fs::path folder = write_package("icons" + number, manifest("Icons " + number, "1.0", R"(, "icons": )" + c.icons));
    for (const auto& [name, content] : c.files) {
      fs::create_directories((folder / name).parent_path());
      // Binary, so the bytes on disk are the ones the expected data URL is built from.
      std::ofstream(folder / name, std::ios::binary) << content;
    }
    const auto review = prepare_folder(folder);
    ASSERT_TRUE(review);
    if (!c.expected) {
      EXPECT_FALSE(review->icon);
      continue;
    }
    EXPECT_EQ(review->icon, "data:" + c.expected->first + ";base64," + platform::cdp::base64_of(c.expected->second));
  }
}

TEST_F(ExtensionInstall, AnUnsignedFileCannotTakeTheIdentityOfAStoreInstall) {
  // The same key goes into the installed package and the zip, which gives both the same id. The
  // zip's version is higher, so a refusal cannot be about the version.
  const std::string key = platform::cdp::base64_of("a key the store signed with");
  const std::string manifest_text = manifest("Notes", "2.0", R"(, "key": ")" + key + "\"");
  const fs::path zip = zip_of("notes.zip", {{"manifest.json", manifest_text}});
  const WebExtensionReview first = install(write_package("notes", manifest("Notes", "1.0", R"(, "key": ")" + key +
                                                                                            "\"")));
  struct Case {
    const char* name;
    bool sideloaded;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"the store's install", false, kStoreInstallHoldsIdentityText},
      {"a file's install", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = extensions->load_catalog(profile_of(kProfile));
    ASSERT_EQ(entries.size(), 1u);
    // The install came from a folder, so the catalog is rewritten to set where it is said to come
    // from. The zip and the id stay the same in both cases, and this one field decides the
    // outcome.
    entries[0].sideloaded = c.sideloaded;
    std::ofstream(extensions->catalog_path(profile_of(kProfile)), std::ios::trunc)
        << json::write(ExtensionCatalog{entries});
    invoke("main", "web_extension_prepare_file", path_body(zip));
    answer_context(context_of(kProfile));
    if (c.refusal) {
      EXPECT_EQ(answer(), refused(*c.refusal));
      // The identity is checked before the review is made, so the refusal comes after one context
      // and leaves nothing staged.
      EXPECT_EQ(staged_reviews(), 0u);
      continue;
    }
    answer_context(context_of(kProfile));
    const auto answered = answer();
    ASSERT_TRUE(answered && answered->ok);
    const auto review = json::read<WebExtensionReview>(answered->json, json::persisted);
    ASSERT_TRUE(review);
    EXPECT_EQ(review->id, first.id);
    // Over an install from a file, the unsigned zip counts as an update of the same extension.
    EXPECT_TRUE(review->update);
  }
}

TEST_F(ExtensionInstall, ASignedPackageIsAVerifiedPublisherWhoseGrantOnlyASignedUpdateKeeps) {
  namespace cts = crx_test_support;
  const cts::Key key = cts::rsa_key();
  const cts::Bytes der = cts::public_der(key.get());
  // The package's id is derived from the public key, and the text form of it is what the catalog
  // and the requests use.
  const cts::Bytes crx_id = cts::crx_id_of(der);
  const std::string id = cts::id_text(crx_id);
  // Packs a one-file archive and signs it with the one key, so two versions differ in content but
  // keep the same id.
  const auto signed_package = [&](std::string_view version) {
    const cts::Bytes archive = cts::make_zip(root, {{"manifest.json", manifest("Store", version)}});
    const cts::Bytes bytes = cts::crx({{key.get(), 2}}, crx_id, archive);
    return std::string(bytes.begin(), bytes.end());
  };
  // Takes the three steps of a preparation and a confirmation directly on the manager: stage,
  // register, install. No value is a success, and otherwise the text is that of the step that
  // failed. The lease is held until the install has returned.
  const auto install_source = [&](const ExtensionPackageSource& source) -> std::optional<std::string> {
    auto staged = extensions->stage_package_review(source, profile_of(kProfile));
    if (!staged) return staged.error();
    auto lease = extensions->register_pending_installation(*staged);
    if (!lease) return lease.error();
    return extensions->install_reviewed_package(shell.owner.registered_copy(), *staged, *lease);
  };
  // Reads the catalog from disk on each call, so a check sees the state after the latest step. It
  // also expects one entry, so an install that added a second instead of replacing the first would
  // show.
  const auto entry = [&] {
    const auto entries = extensions->load_catalog(profile_of(kProfile));
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? ExtensionCatalogEntry{} : entries[0];
  };

  // The store's download, signed as the identifier asked for.
  ExtensionPackageSource download;
  download.downloaded = signed_package("1.0");
  // The id the download was asked for; the package is signed with the key that gives it.
  download.signed_as = id;
  ASSERT_EQ(install_source(download), std::nullopt);
  EXPECT_EQ(entry().id, id);
  EXPECT_TRUE(entry().publisher_verified);
  EXPECT_FALSE(entry().sideloaded);
  take_manager_messages();

  // Granted native messaging at run time.
  ipc::WebExtensionAccessRequestView request;
  request.profile_id = std::string(kProfile);
  request.request = "7";
  request.extension_id = id;
  request.permissions = {"nativeMessaging"};
  extensions->note_access_request(request);
  invoke("main", "web_extension_answer_access", R"({"request":)" + json::write(request) + R"(,"allowed":true})");
  EXPECT_EQ(answer(), kNull);
  // The grant is given here because the publisher is verified; the cases below follow what becomes
  // of it.
  EXPECT_TRUE(entry().native_messaging_granted);

  struct Case {
    const char* name;
    std::string file;  // bytes of the chosen file
    std::optional<std::string_view> refusal;
    bool granted;
  };
  // The manifest's key is the base64 of the same public key, which is how an unsigned archive
  // comes to claim the signed package's id.
  const std::string key_text = platform::cdp::base64_of(std::string_view(reinterpret_cast<const char*>(der.data()),
                                                                         der.size()));
  const cts::Bytes unsigned_zip =
      cts::make_zip(root, {{"manifest.json", manifest("Store", "3.0", R"(, "key": ")" + key_text + "\"")}});
  // The cases build on one another. The unsigned zip is refused while the entry is the store's,
  // and the grant stays. The signed 2.0 file keeps the grant but turns the entry into one from a
  // file. The same zip is then accepted as 3.0, and the grant is gone.
  const Case cases[] = {
      {"an unsigned zip under the same key", std::string(unsigned_zip.begin(), unsigned_zip.end()),
       kStoreInstallHoldsIdentityText, true},
      {"a signed file of the next version", signed_package("2.0"), std::nullopt, true},
      // Installed from a file now, it may be replaced by an unsigned one, which is granted nothing it was.
      {"then the unsigned zip", std::string(unsigned_zip.begin(), unsigned_zip.end()), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / "sources" / "chosen.bin";
    fs::create_directories(file.parent_path());
    // Truncating matters, since the three cases use one file name and a shorter package must not
    // keep the tail of a longer one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    ExtensionPackageSource chosen;
    chosen.path = file;
    chosen.from_file = true;
    const auto outcome = install_source(chosen);
    EXPECT_EQ(outcome, c.refusal ? std::optional<std::string>(*c.refusal) : std::nullopt);
    EXPECT_EQ(entry().native_messaging_granted, c.granted);
    EXPECT_EQ(staged_reviews(), 0u);
  }
  EXPECT_EQ(entry().version, "3.0");
  // The last package was unsigned, so the verified mark goes together with the grant, although the
  // id is the same.
  EXPECT_FALSE(entry().publisher_verified);
}

}  // namespace extension_install_commands_test
