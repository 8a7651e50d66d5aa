// media_admit_remote and link_describe through the program's command road: the test plays the shell (the media
// store's admission), a canvas that can be made to change under the command, and, on the loopback TLS stand-in,
// the image host and the video site, reached under their public names.

#include "nomvel/desktop/media_admit.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/json/json.hpp"
#include "shell_call_rig.hpp"

namespace media_admit_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace res = core::resources;
namespace env = core::work::environment;
namespace cwi = core::work::ids;
using http::testing::BodyFraming;
using http::testing::BodyPiece;
using http::testing::Script;
using http::testing::SeenRequest;
using http::testing::StandInServer;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using Refusal = res::ResourceError;

// The identifiers differ in their last letter, so a mix-up shows in a failing comparison. Those
// handed to id_of have to be canonical ULID text, upper case included.
constexpr std::string_view kProfile = "01J0000000000000000000000A";
constexpr std::string_view kEnvironment = "01J0000000000000000000000E";
constexpr std::string_view kSubject = "01J0000000000000000000000S";
constexpr std::string_view kStored = "01J0000000000000000000000M";
constexpr std::string_view kPlaced = "01J0000000000000000000000P";
// The certificates are made for these names and the client's routing is given the same list, so a
// new host in a test address has to be added here first.
const std::vector<std::string> kHosts = {"img.example", "cdn.example", "www.youtube.com"};

template <class Id>
Id id_of(std::string_view text) {
  // The parse result is dereferenced unchecked, so this helper is for constants known to parse;
  // text that fails to parse would be undefined behaviour, not a test failure.
  return Id(*core::parse_canonical_ulid(text));
}

// A canvas whose next `conflicts` edits find it changed, as if someone else edited it just before.
class ChangingCanvas final : public MediaCanvas {
 public:
  asio::awaitable<Canvas> read_canvas_environment(const CommandCall&, core::ids::ProfileId,
                                                  cwi::WorkEnvironmentId) override {
    ++reads;
    if (read_error) co_return std::unexpected(*read_error);
    co_return canvas;
  }
  asio::awaitable<Canvas> edit_canvas_environment(const CommandCall&, core::ids::ProfileId, cwi::WorkEnvironmentId,
                                                  core::work::WorkRevision expected,
                                                  env::WorkEnvironmentEdit edit) override {
    // The revision moves before the comparison, so a caller that has just read the canvas is
    // already stale. With conflicts at 2, the first two edits end in Conflict and a third one,
    // made with a freshly read revision, goes through.
    if (conflicts > 0) {
      --conflicts;
      canvas.revision = *canvas.revision.next();
    }
    // The check comes before any change, so a refused edit leaves elements, relations and
    // `applied` untouched. That is why the tests can count successful edits by the size of
    // `applied`.
    if (expected != canvas.revision) co_return std::unexpected(Refusal::Conflict);
    // With drop_added set, the edit is still recorded and the revision still moves, but the
    // returned canvas lacks the element. The command then cannot find what it placed and must
    // answer outcome_unknown.
    if (const auto* add = std::get_if<env::edit::Add>(&edit); add && !drop_added) {
      // The new element gets a fixed id instead of a generated one, so the expected answer can
      // name it in advance.
      canvas.elements.push_back({id_of<cwi::WorkElementId>(kPlaced), add->reference, add->area});
    }
    if (const auto* relate = std::get_if<env::edit::Relate>(&edit)) {
      canvas.relations.push_back({cwi::WorkRelationId::generate(), relate->from, relate->to, relate->relation,
                                  env::origin::User{}});
    }
    // The move has to come after the two branches above, because `add` and `relate` point into
    // `edit`.
    applied.push_back(std::move(edit));
    // A successful edit moves the revision too, so a following edit must carry the revision of the
    // canvas returned here. Adding an element and then relating it depends on that.
    canvas.revision = *canvas.revision.next();
    co_return canvas;
  }

  env::WorkEnvironmentSnapshot canvas;
  std::optional<Refusal> read_error;
  int conflicts = 0;
  bool drop_added = false;
  int reads = 0;
  std::vector<env::WorkEnvironmentEdit> applied;
};

env::WorkEnvironmentElement element(std::string_view id, env::WorkEnvironmentReference reference) {
  return {id_of<cwi::WorkElementId>(id), std::move(reference), std::nullopt};
}

// The script has no body and no content type, which leaves the status as the sole reason for a
// failed fetch.
Script status_of(int status, std::string reason) {
  Script script;
  script.status = status;
  script.reason = std::move(reason);
  return script;
}

Script answer_of(std::string type, std::string body, BodyFraming framing = BodyFraming::ContentLength) {
  Script script;
  // An empty type leaves the header out altogether, which is different from sending it with an
  // empty value.
  if (!type.empty()) script.headers = {{"content-type", std::move(type)}};
  script.body = {BodyPiece(std::move(body))};
  script.framing = framing;
  return script;
}

// The answer is chosen by the request target alone, so the same path gives the same answer under
// each routed host. For example, "/png/2048" takes "2048" from position 5 and yields 2048 bytes.
// Those bytes are the letter p, so the declared type is what makes them an image.
Script public_hosts(const SeenRequest& seen) {
  const std::string& target = seen.target;
  if (target.starts_with("/png/")) return answer_of("image/png", std::string(std::stoul(target.substr(5)), 'p'));
  if (target == "/page") return answer_of("text/html", "<p>no</p>");
  if (target == "/svg") return answer_of("image/svg+xml", "<svg/>");
  if (target == "/streamed-over") {
    // One byte past the limit, sent chunked so that no length is declared ahead. The client has to
    // notice the excess while it reads the body.
    return answer_of("image/png", std::string(kAdmittedImageMaxBytes + 1, 'p'), BodyFraming::Chunked);
  }
  if (target.starts_with("/oembed?")) return answer_of("application/json", R"({"title":"Talk","author_name":"Ann"})");
  return status_of(404, "Not Found");
}

struct MediaCommands : shell_call_rig::ShellCallRig {
  static asio::awaitable<CommandAnswer> admit_body(const CommandCall& call) {
    return run_media_admit_remote<ManualTimer>(call);
  }
  static asio::awaitable<CommandAnswer> describe_body(const CommandCall& call) {
    return run_link_describe<ManualTimer>(call);
  }

  // This is static because it runs in the initializer of the base class, before the fixture's own
  // members exist. Just media_import takes its body from media_command_body; the other two
  // commands use the wrappers above, which fix the timer type to ManualTimer.
  static AsyncCommandBody body_of(std::string_view command) {
    if (command == "link_describe") return &describe_body;
    return command == "media_import" ? media_command_body(command) : &admit_body;
  }
  explicit MediaCommands(std::string_view command) : ShellCallRig(command, body_of(command)) {
    // The default canvas holds a single link element under kSubject, which suits both commands.
    // Tests that need another subject replace the list before they invoke.
    canvas->canvas.elements = {
        element(kSubject, env::reference::Link{"https://www.youtube.com/watch?v=dQw4w9WgXcQ", ""})};
    // The host and the fixture share one canvas, so a test can set conflicts or contents after
    // construction and the command sees them.
    host.state().manage(std::shared_ptr<MediaCanvas>(canvas));
    // The callback reads `server` and `certificates` through `this`, so it must not run after the
    // fixture is gone.
    host.state().manage(std::make_shared<PublicClientRouting>(PublicClientRouting{[this](http::HttpClient& client) {
      http::testing::route_to_stand_in(client, server, kHosts, certificates.ca_pem, true);
    }}));
    // The task runs at once on the calling thread, and the comma expression then reports true, as
    // though it had been accepted for the main thread.
    host.state().manage(std::make_shared<MainThreadRunner>(
        MainThreadRunner{[](std::move_only_function<void()> task) { return task(), true; }}));
    // The window label is put in front of the script, so a test can check by the prefix "main "
    // which window was told. The lock is there because scripts may be recorded from another thread
    // than the test's.
    const auto record_script = [this](std::string_view label, std::string script) {
      std::lock_guard lock(mutex);
      scripts.push_back(std::string(label) + " " + script);
      return true;
    };
    host.state().manage(std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{record_script}));
    // The sink is installed through a free function and captures `this`, so it could outlast the
    // fixture. The destructor replaces it with an empty one before the members it writes to are
    // destroyed.
    base::install_work_diagnostic_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~MediaCommands() { base::install_work_diagnostic_sink({}); }

  // The values are pasted into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  std::string admit_body_json(std::string_view url, std::string_view subject = kSubject) const {
    return R"({"expectedProfile":")" + std::string(kProfile) + R"(","environment":")" + std::string(kEnvironment) +
           R"(","element":")" + std::string(subject) + R"(","url":")" + std::string(url) + R"("})";
  }
  std::string describe_body_json() const {
    return R"({"expectedProfile":")" + std::string(kProfile) + R"(","environment":")" + std::string(kEnvironment) +
           R"(","element":")" + std::string(kSubject) + R"("})";
  }
  // Settles until `done`, at most twenty seconds of real time: the fetches run on the HTTP client's thread.
  template <class Done>
  bool settle_until(Done done) {
    // The steady clock keeps the deadline independent of changes to the system time. The short
    // sleep in each round gives the other threads time to get on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The condition is asked once more after the loop, so a result that arrived in the last round
    // still counts.
    return done();
  }
  // If the time runs out, this returns an empty list, and the caller's comparison fails instead of
  // the test hanging.
  std::vector<InvokeAnswer> answers() {
    settle_until([&] { return !host.answers().empty(); });
    return host.answers();
  }
  // The media admission the command sent, answered with `reply` (none: dropped unanswered).
  res::MediaImportRequest store(std::optional<res::ResourceResponse> reply) {
    // The wait comes first because the fetch finishes on another thread, and the store's message
    // is queued some real time after the invoke.
    EXPECT_TRUE(settle_until([&] { return shell.queued() > 0; }));
    app::ShellMessage message = take_call(20);
    const auto* request = message.attached<res::MediaImportRequest>(8);
    // The request is copied out while the message still owns it, since the message may be moved
    // away and destroyed below. A missing attachment gives an empty request, which the callers
    // that look at its bytes or id then report.
    res::MediaImportRequest seen = request ? *request : res::MediaImportRequest{};
    if (reply) {
      if (auto* handle = message.attached<app::ResourceCallReply>(24)) {
        (*handle)(res::ResourceReply{std::string(kProfile), std::move(*reply)});
      }
    } else {
      // Moving the message into a local destroys it at the end of this block with its reply handle
      // uncalled. The command sees a request that was lost, and answers outcome_unknown.
      app::ShellMessage dropped = std::move(message);
    }
    return seen;
  }
  std::vector<std::string> logged() {
    // The sink appends under the same lock, and the caller gets a copy that later lines cannot
    // change while it is being read.
    std::lock_guard lock(mutex);
    return lines;
  }

  // The certificates must stay declared before the server, because members are initialized in that
  // order and the server is built from them.
  http::testing::TestCertificates certificates = *http::testing::make_test_certificates(kHosts);
  StandInServer server{public_hosts, certificates};
  std::shared_ptr<ChangingCanvas> canvas = std::make_shared<ChangingCanvas>();
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::string> lines;
};

res::ResourceRecord stored_media() {
  res::ResourceRecord record;
  record.id = std::string(kStored);
  record.revision = "1";
  return record;
}
// The store's answer for bytes it already held, and its answer for bytes it stored now and made a record of.
res::ResourceResponse stored_record() { return res::response::Record{stored_media()}; }
// This shape wraps the same record as stored_record but arrives as Applied, so a command that
// understood just Record would fail on media stored for the first time.
res::ResourceResponse created_record() { return res::response::Applied{"media-import-x", "1", stored_media()}; }

std::string refused(std::string_view kind) { return R"({"kind":"refused","error":")" + std::string(kind) + R"("})"; }

// The line's fields without the elapsed time, which the run decides.
std::string without_elapsed(const std::string& line) { return line.substr(0, line.find(" elapsed_ms=")); }

TEST(MediaAdmitRemote, RefusedBeforeTheFetchWithNothingSent) {
  struct Case {
    std::string name;
    std::string url;
    std::string subject;
    std::string answer;
    std::string line;  // empty: nothing logged
  };
  // fetch=None with bytes=0 says that no fetch was tried, in contrast to the failed fetches of the
  // next test, which name their cause.
  const std::string invalid = "work: phase=media_admit outcome=refused error=Some(Invalid) fetch=None bytes=0";
  // The last two subjects fail at different points. The lower-case one is not a canonical id and
  // is refused as invalid, while the absent one is well formed but stands on no element, and so
  // gives not_found.
  const Case cases[] = {
      {"http", "http://img.example/png/4", std::string(kSubject), refused("invalid"), invalid},
      {"loopback name", "https://localhost:{port}/a.png", std::string(kSubject), refused("invalid"), invalid},
      {"loopback address", "https://127.0.0.1:{port}/a.png", std::string(kSubject), refused("invalid"), invalid},
      {"lower-case subject", "https://img.example/png/4", "01j0000000000000000000000s", refused("invalid"), invalid},
      {"absent subject", "https://img.example/png/4", "01J000000000000000000000ZZ", refused("not_found"),
       "work: phase=media_admit outcome=refused error=Some(NotFound) fetch=None bytes=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCommands t("media_admit_remote");
    std::string url = c.url;
    // The port is known only once this case's server is running. Filling it in makes the loopback
    // addresses point at a live listener, so zero requests shows a refusal and not a dead port.
    if (const auto at = url.find("{port}"); at != std::string::npos) {
      url.replace(at, 6, std::to_string(t.server.port()));
    }
    t.invoke("main", t.admit_body_json(url, c.subject));
    // The inner parentheses are needed: the preprocessor does not treat braces as grouping, and
    // would split the macro's arguments at the comma.
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, c.answer})});
    ASSERT_EQ(t.logged().size(), 1u);
    EXPECT_EQ(without_elapsed(t.logged()[0]), c.line);
    EXPECT_EQ(t.server.requests().size(), 0u);
    EXPECT_EQ(t.shell.queued(), 0u);
  }
  // A canvas element that takes no illustration.
  MediaCommands t("media_admit_remote");
  // The id matches this time, so the refusal comes from the kind of reference the element holds
  // and not from the lookup.
  t.canvas->canvas.elements = {element(kSubject, env::reference::Folder{"/x", "x"})};
  t.invoke("main", t.admit_body_json("https://img.example/png/4"));
  EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, refused("invalid")})});
  // A page outside the browser windows: refused at the opening, with no line.
  MediaCommands panel("media_admit_remote");
  panel.invoke("panel", panel.admit_body_json("https://img.example/png/4"));
  EXPECT_EQ(panel.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, refused("unavailable")})});
  EXPECT_TRUE(panel.logged().empty());
}

TEST(MediaAdmitRemote, FetchFailuresAreRefusalsAndNothingIsStored) {
  struct Case {
    std::string path;
    std::string answer;
    std::string fetch;
  };
  // The page, the SVG and the missing file share one answer, and just the log line keeps their
  // causes apart. The oversized stream is the one failure the caller can tell, as capacity. The
  // SVG shows that an image/ type alone is not enough.
  const Case cases[] = {
      {"/streamed-over", refused("capacity"), "Some(TooLarge)"},
      {"/page", refused("unavailable"), "Some(NotAnImage)"},
      {"/svg", refused("unavailable"), "Some(NotAnImage)"},
      {"/missing", refused("unavailable"), "Some(Unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MediaCommands t("media_admit_remote");
    t.invoke("main", t.admit_body_json("https://img.example" + c.path));
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, c.answer})});
    ASSERT_EQ(t.logged().size(), 1u);
    // The space after bytes=0 closes the number, so the match cannot succeed on a longer count
    // that merely starts with zero.
    EXPECT_NE(t.logged()[0].find(" fetch=" + c.fetch + " bytes=0 "), std::string::npos) << t.logged()[0];
    EXPECT_EQ(t.shell.queued(), 0u);
  }
}

TEST(MediaAdmitRemote, StoredThenPlacedBesideTheSubject) {
  struct Case {
    std::string name;
    int conflicts;
    bool placed_before;  // the media element and its relation already stand
    std::string answer;
    std::size_t edits;
  };
  const std::string admitted = R"({"kind":"admitted","element":")" + std::string(kPlaced) + R"("})";
  // A fresh placement takes two edits, one to add the element and one to relate it. Two conflicts
  // are still overcome by the third attempt, whereas three use up the attempts and leave nothing
  // applied. When element and relation already stand, the command reports the existing element and
  // edits nothing.
  const Case cases[] = {
      {"first attempt", 0, false, admitted, 2},
      {"two conflicts", 2, false, admitted, 2},
      {"three conflicts", 3, false, refused("conflict"), 0},
      {"already there", 0, true, admitted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCommands t("media_admit_remote");
    t.canvas->conflicts = c.conflicts;
    if (c.placed_before) {
      // The standing element refers to the id the store is about to return, which is how the
      // command can recognize it as the same media.
      t.canvas->canvas.elements.push_back(
          element(kPlaced, env::reference::Resource{id_of<core::ids::ResourceId>(kStored)}));
      // The relation runs from the media element to the subject with the kind Uses. Turned round,
      // it would not stand for the placement this case assumes.
      t.canvas->canvas.relations.push_back({cwi::WorkRelationId::generate(), id_of<cwi::WorkElementId>(kPlaced),
                                            id_of<cwi::WorkElementId>(kSubject), env::WorkRelationKind::Uses,
                                            env::origin::User{}});
    }
    t.invoke("main", t.admit_body_json("https://img.example/png/2048"));
    const res::MediaImportRequest sent = t.store(stored_record());
    EXPECT_TRUE(sent.request_id.starts_with("media-admit-"));
    // "media-admit-" is 12 characters long, so the text from position 12 on is the generated part
    // and must be a canonical id.
    EXPECT_TRUE(core::is_canonical_id_text(sent.request_id.substr(12))) << sent.request_id;
    EXPECT_EQ(sent.bytes.size(), 2048u);
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, c.answer})});
    EXPECT_EQ(t.canvas->applied.size(), c.edits);
    // The change is announced in the conflict case too: the media is in the store by then, even
    // though it found no place on the canvas.
    ASSERT_EQ(t.scripts.size(), 1u);
    EXPECT_TRUE(t.scripts[0].starts_with("main ")) << t.scripts[0];
    EXPECT_NE(t.scripts[0].find("nomvel:resource-changed"), std::string::npos);
    EXPECT_NE(t.scripts[0].find(std::string(kStored)), std::string::npos);
    ASSERT_EQ(t.logged().size(), 1u);
    // The byte count stays 2048 and fetch stays None in the conflict case, since the fetch itself
    // succeeded and the error belongs to the placement.
    EXPECT_EQ(without_elapsed(t.logged()[0]), "work: phase=media_admit outcome=" +
                                                  std::string(c.answer == admitted ? "admitted error=None"
                                                                                   : "refused error=Some(Conflict)") +
                                                  " fetch=None bytes=2048");
  }
}

TEST(MediaAdmitRemote, StoreAnswersMapToOutcomes) {
  struct Case {
    std::string name;
    std::optional<res::ResourceResponse> reply;
    bool drop_added;
    InvokeAnswer answer;
  };
  // A refusal is a successful answer with kind refused, while a reply of an unexpected shape fails
  // the command with a plain message. The unanswered call becomes outcome_unknown because the
  // store may or may not have kept the bytes.
  const Case cases[] = {
      {"refused", res::response::Error{Refusal::Capacity}, false, {true, refused("capacity")}},
      {"unanswered", std::nullopt, false, {true, refused("outcome_unknown")}},
      {"not a record", res::response::Acknowledged{}, false, {false, "\"media: the store answered without a record\""}},
      {"element missing after the edit", stored_record(), true, {true, refused("outcome_unknown")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCommands t("media_admit_remote");
    t.canvas->drop_added = c.drop_added;
    t.invoke("main", t.admit_body_json("https://img.example/png/4"));
    t.store(c.reply);
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{c.answer});
  }
}

TEST(MediaAdmitRemote, PreferredAddressIsFetchedFirst) {
  MediaCommands t("media_admit_remote");
  // The rewrite ignores its input and names an address that answers 404, so the command can
  // succeed only by falling back to the address it was given.
  const auto rewrite = [](std::string_view) { return std::optional<std::string>("https://cdn.example/missing"); };
  t.host.state().manage(std::make_shared<PreferredImageAddress>(PreferredImageAddress{rewrite}));
  t.invoke("main", t.admit_body_json("https://img.example/png/4"));
  // Four bytes can have come from "/png/4" alone, which shows that the fallback supplied what was
  // stored.
  EXPECT_EQ(t.store(stored_record()).bytes.size(), 4u);
  t.answers();
  std::vector<std::string> targets;
  for (const SeenRequest& seen : t.server.requests()) targets.push_back(seen.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/missing", "/png/4"}));
}

TEST(LinkDescribe, NamesAVideoLinkByTitleAndAuthor) {
  struct Case {
    std::string name;
    env::WorkEnvironmentReference reference;
    bool described;
  };
  // The short link carries an extra path segment after the video id and must still be recognized.
  // The example.com link has the same path and query as the video link, so the host is what
  // decides against it.
  const Case cases[] = {
      {"a video link", env::reference::Link{"https://www.youtube.com/watch?v=dQw4w9WgXcQ", ""}, true},
      {"a short link", env::reference::Link{"https://youtu.be/dQw4w9WgXcQ/extra", ""}, true},
      {"another site", env::reference::Link{"https://example.com/watch?v=dQw4w9WgXcQ", ""}, false},
      {"not a link", env::reference::Folder{"/x", "x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCommands t("link_describe");
    t.canvas->canvas.elements = {element(kSubject, c.reference)};
    t.invoke("main", t.describe_body_json());
    EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, c.described ? "true" : "false"})});
    // A link that is not a video must be turned down without any request, so the count is part of
    // the rule and not just of the happy path.
    EXPECT_EQ(t.server.requests().size(), c.described ? 1u : 0u);
    if (!c.described) continue;
    EXPECT_EQ(t.server.requests()[0].values("accept"), std::vector<std::string>{"application/json"});
    ASSERT_EQ(t.canvas->applied.size(), 1u);
    const auto* named = std::get_if<env::edit::NameLink>(&t.canvas->applied[0]);
    ASSERT_NE(named, nullptr);
    // Title and author are joined by a line break: the site's "Talk" and "Ann" become one title of
    // two lines.
    EXPECT_EQ(named->title, "Talk\nAnn");
    EXPECT_EQ(named->element, id_of<cwi::WorkElementId>(kSubject));
  }
  // An edit that does not apply answers false.
  MediaCommands t("link_describe");
  // One conflict is enough here. Unlike the admission, which tries three times, this command gives
  // up on the first refused edit and leaves the link unnamed.
  t.canvas->conflicts = 1;
  t.invoke("main", t.describe_body_json());
  EXPECT_EQ(t.answers(), std::vector<InvokeAnswer>{(InvokeAnswer{true, "false"})});
}

TEST(WorkStoreCanvas, WorkRepliesBecomeTheCanvasOrAResourceError) {
  using ipc::work::WorkFailureV1;
  namespace reply = ipc::work::work_reply;
  env::WorkEnvironmentSnapshot canvas;
  canvas.elements = {element(kSubject, env::reference::Link{"https://a.example/", ""})};
  env::reply::Applied applied;
  applied.snapshot = canvas;
  struct Case {
    std::string name;
    ipc::work::WorkReplyV1 reply;
    MediaCanvas::Canvas canvas;
  };
  // Both a plain snapshot and an applied edit yield the canvas they carry. A missing profile and a
  // shutdown fall together as Unavailable, and a reply of a kind that was not asked for becomes
  // OutcomeUnknown, since it tells nothing about the canvas.
  const Case cases[] = {
      {"read", reply::Environment{env::reply::Snapshot{canvas}}, canvas},
      {"edited", reply::Environment{applied}, canvas},
      {"changed meanwhile", reply::Error{WorkFailureV1::Conflict}, std::unexpected(Refusal::Conflict)},
      {"no such canvas", reply::Error{WorkFailureV1::NotFound}, std::unexpected(Refusal::NotFound)},
      {"profile gone", reply::Error{WorkFailureV1::ProfileUnavailable}, std::unexpected(Refusal::Unavailable)},
      {"closing", reply::Error{WorkFailureV1::Shutdown}, std::unexpected(Refusal::Unavailable)},
      {"review", reply::Error{WorkFailureV1::ReviewRequired}, std::unexpected(Refusal::Invalid)},
      {"another reply", reply::Environment{env::reply::Page{}}, std::unexpected(Refusal::OutcomeUnknown)},
  };
  for (const Case& c : cases) EXPECT_EQ(canvas_of_work_reply(c.reply), c.canvas) << c.name;
}

// The file dialog, answering what the case says.
class ScriptedChooser final : public platform::host::BlockingFileChooser {
 public:
  explicit ScriptedChooser(std::expected<std::optional<std::string>, std::string> answer)
      : answer_(std::move(answer)) {}
  // The result has two layers: the outer error means the dialog failed, and an empty inner value
  // means it was closed without a choice.
  std::expected<std::optional<std::string>, std::string> choose_and_wait(platform::host::FileDialogRequest) override {
    return answer_;
  }

 private:
  std::expected<std::optional<std::string>, std::string> answer_;
};

TEST(MediaImport, PickedFileReadBoundedStoredAndAnnounced) {
  platform::ScratchDirectory scratch;
  // ftruncate sets the length without writing data, so files of this size are made quickly, and
  // read back as zeros.
  const auto sized = [&](std::string name, off_t size) {
    const std::string path = (std::filesystem::path(scratch.path()) / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  // 32 × 1,048,576 is 33,554,432 bytes, the largest file accepted; the second file is one byte
  // longer and must be refused.
  const std::string whole = sized("whole.bin", 33'554'432);
  const std::string over = sized("over.bin", 33'554'433);
  struct Case {
    std::string name;
    std::optional<std::string> picked;  // none: the dialog was closed
    // An empty outer value means that store() is not called, and an empty inner one that the
    // message is taken and dropped. The "no reply" case therefore spells out the inner type,
    // because a bare nullopt would empty the outer layer.
    std::optional<std::optional<res::ResourceResponse>> reply;  // none: nothing reaches the shell
    InvokeAnswer answer;
  };
  const std::string imported_prefix = R"({"kind":"imported","record":{"id":")" + std::string(kStored) + R"(")";
  const Case cases[] = {
      {"the limit", whole, stored_record(), {true, imported_prefix}},
      {"stored for the first time", whole, created_record(), {true, imported_prefix}},
      {"past the limit", over, std::nullopt, {true, refused("capacity")}},
      {"a directory", scratch.path(), std::nullopt, {true, refused("invalid")}},
      {"closed", std::nullopt, std::nullopt, {true, R"({"kind":"cancelled"})"}},
      {"refused by the store", whole, res::response::Error{Refusal::Capacity}, {true, refused("capacity")}},
      {"not a record", whole, res::response::Acknowledged{}, {false, "\"media: the store answered without a record\""}},
      {"no reply", whole, std::optional<res::ResourceResponse>(), {true, refused("outcome_unknown")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaCommands t("media_import");
    t.host.state().manage(
        std::shared_ptr<platform::host::BlockingFileChooser>(std::make_shared<ScriptedChooser>(c.picked)));
    t.invoke("main", R"({"expectedProfile":")" + std::string(kProfile) + R"("})");
    // Cases that end before the store skip this step, as store() would wait its full twenty
    // seconds for a message that does not come.
    if (c.reply) {
      const res::MediaImportRequest sent = t.store(*c.reply);
      EXPECT_TRUE(sent.request_id.starts_with("media-import-"));
      EXPECT_TRUE(core::is_canonical_id_text(sent.request_id.substr(13))) << sent.request_id;
      EXPECT_EQ(sent.bytes.size(), 33'554'432u);
      // The store is given the last component of the path, not the folder the file was picked
      // from.
      EXPECT_EQ(sent.name, "whole.bin");
    }
    const auto answers = t.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ok, c.answer.ok);
    // The record's other members are the store's; the case names its start.
    EXPECT_TRUE(answers[0].json.starts_with(c.answer.json)) << answers[0].json;
    // The expected announcement follows from the answer received: an import tells the window once,
    // and a refusal, a cancel or an error tells it nothing.
    const bool announced = answers[0].json.starts_with(imported_prefix);
    ASSERT_EQ(t.scripts.size(), announced ? 1u : 0u);
    if (announced) {
      EXPECT_TRUE(t.scripts[0].starts_with("main ")) << t.scripts[0];
      EXPECT_NE(t.scripts[0].find("nomvel:resource-changed"), std::string::npos);
    }
    // For the cases that skipped store(), this is the proof that no request reached the shell.
    EXPECT_EQ(t.shell.queued(), 0u);
  }
}

}  // namespace media_admit_test
