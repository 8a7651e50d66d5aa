// The run context admission over the run's store road on the manual clock: the canvas and the Works are read from a
// real, migrated profile database; the shell's resource and tab answers are scripted, as is the signed-in provider.
// Attached files are read from a real media folder through the real document reader.

#include "nomvel/app/work_context/admission.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "handle_support.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/work_environments.hpp"
#include "nomvel/store/hub/work_requests.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "nomvel/store/migrations.hpp"
#include "support/drawn_pdf.hpp"

namespace nomvel::app::work_context {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
using work_runtime::RunStoreHeard;
namespace st = core::work::store;
namespace cx = core::work::context;
namespace env = core::work::environment;
namespace res = core::resources;
using Admitted = ContextResult<AdmittedContext>;

const core::ids::ProfileId kContextProfile(core::Ulid{23, 1});
const core::ids::ProfileId kOtherProfile(core::Ulid{23, 2});
const core::ids::SpaceId kSpace(core::Ulid{23, 3});
const core::work::ids::WorkRuntimeSessionId kSession(core::Ulid{23, 4});
const core::work::ids::WorkId kObjectiveWork(core::Ulid{23, 5});

constexpr std::string_view kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n-----END PRIVATE KEY-----";

class ContextRequester final : public WorkStoreRequester {
 public:
  explicit ContextRequester(base::ReplySender<RunStoreHeard> sender) : sender(std::move(sender)) {}
  void refuse(std::uint8_t code) override { sender.send({code, std::nullopt, std::nullopt}); }
  void observed(core::ids::ProfileId, const st::WorkStoreRequest&, std::shared_ptr<const WorkObservation>) override {}
  base::ReplySender<RunStoreHeard> sender;
};

class ContextAnswers final : public work_runtime::RunStoreAnswerPort {
 public:
  std::unique_ptr<WorkStoreRequester> requester(core::ids::ProfileId,
                                                base::ReplySender<RunStoreHeard> sender) override {
    return std::make_unique<ContextRequester>(std::move(sender));
  }
  core::work::ids::WorkRuntimeSessionId session() const override { return kSession; }
};

// Answers with the bytes it was given, at once.
class AdmissionHints final : public SignedInHintProvider {
 public:
  explicit AdmissionHints(platform::Clock& clock, std::vector<std::uint8_t> answer) : clock(clock), answer(answer) {}
  base::ReplyReceiver<std::vector<std::uint8_t>> request_signed_in(core::ids::ProfileId,
                                                                   std::vector<std::string> sites) override {
    asked = std::move(sites);
    auto [sender, receiver] = base::make_reply<std::vector<std::uint8_t>>(clock);
    sender.send(answer);
    return std::move(receiver);
  }
  platform::Clock& clock;
  std::vector<std::uint8_t> answer;
  std::vector<std::string> asked;
};

res::ResourceReply context_record_reply(core::ids::ProfileId profile, std::string id, std::string revision,
                                        std::string title, res::ResourceContent content, bool trashed = false) {
  res::ResourceRecord record;
  record.id = std::move(id);
  record.revision = std::move(revision);
  record.trashed = trashed;
  record.draft.title = std::move(title);
  record.draft.content = std::move(content);
  return res::ResourceReply{profile.to_string(), res::response::Record{std::move(record)}};
}

res::content::Task context_task_content(bool completed) {
  res::content::Task task;
  task.completed = completed;
  task.status = completed ? res::TaskStatus::Done : res::TaskStatus::Open;
  return task;
}

res::content::Note context_note_content(std::string text) {
  res::DocumentNode paragraph;
  paragraph.type = "paragraph";
  res::DocumentNode leaf;
  leaf.type = "text";
  leaf.text = std::move(text);
  paragraph.content.push_back(std::move(leaf));
  res::content::Note note;
  note.document.document.type = "doc";
  note.document.document.content.push_back(std::move(paragraph));
  return note;
}

std::string context_tabs_json(const std::vector<std::pair<core::ids::ItemId, std::string>>& tabs) {
  std::vector<OpenTabRecord> records;
  for (const auto& [tab, address] : tabs) records.push_back({tab, "Page " + address, address});
  return active_space_tabs_json(records);
}

ShellBytes context_bytes_of(std::string_view text) { return ShellBytes(text.begin(), text.end()); }

struct ContextRig {
  ContextRig() {
    manual_asio_timer::ManualAsioClock::source = &shell.clock;
    EXPECT_TRUE(store::apply_migration_list(db, store::profile_migration_list()).has_value());
    auto created = environment_call(
        env::call::Command{core::work::ids::WorkCommandId::generate(), env::intent::Create{kSpace, "Trip"}});
    canvas = std::get<env::reply::Applied>(created.reply).snapshot;
  }
  ~ContextRig() {
    manual_asio_timer::ManualAsioClock::source = nullptr;
    static_cast<void>(work_runtime::set_provider_slot<SignedInHintProvider>(signed_in_hint_provider_slot(), nullptr));
    static_cast<void>(work_runtime::set_provider_slot<work_context_media::ContextMediaStore>(
        work_context_media::context_media_store_slot(), nullptr));
  }

  store::WorkEnvironmentOutcome environment_call(const env::WorkEnvironmentCall& call) {
    auto outcome = store::apply_work_environment_call(db, kContextProfile, call, {true, true, true});
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : store::WorkEnvironmentOutcome{};
  }
  // Places the reference on the canvas; its element.
  core::work::ids::WorkElementId place(env::WorkEnvironmentReference reference) {
    const auto before = canvas.elements.size();
    edit(env::edit::Add{std::move(reference), std::nullopt});
    return canvas.elements.size() > before ? canvas.elements.back().id : core::work::ids::WorkElementId{};
  }
  void edit(env::WorkEnvironmentEdit change) {
    auto outcome = environment_call(env::call::Command{core::work::ids::WorkCommandId::generate(),
                                                       env::intent::Edit{canvas.id, canvas.revision, change}});
    if (auto* applied = std::get_if<env::reply::Applied>(&outcome.reply)) canvas = applied->snapshot;
  }
  core::work::ids::WorkElementId place_resource(core::ids::ResourceId id, res::ResourceReply reply) {
    resources[id.to_string()] = std::move(reply);
    return place(env::reference::Resource{id});
  }
  void create_work(std::string objective) {
    store::WorkRunCaller caller{kContextProfile, kSession, 0, shell.clock};
    const st::WorkStoreRequest create(st::WorkModelOrigin::RunLoop,
                                      st::request::CreateWork{kObjectiveWork, std::move(objective)});
    EXPECT_TRUE(store::apply_work_authoring_command(db, caller, create).has_value());
  }
  cx::WorkContextSelectionV1 selection(std::vector<cx::WorkContextSelectionItem> items, bool tabs = false,
                                       bool blocks = false) {
    return cx::WorkContextSelectionV1{canvas.id, std::move(items), tabs, blocks};
  }

  void turn() {
    io.restart();
    io.poll();
  }
  void serve_work(ShellMessage& message) {
    const auto* command = message.attached<std::shared_ptr<PreparedWorkCommand>>(8);
    ASSERT_NE(command, nullptr);
    auto payload = std::dynamic_pointer_cast<WorkStoreEnvelope>(*command)->take();
    ASSERT_TRUE(payload.has_value());
    auto& requester = static_cast<ContextRequester&>(*payload->requester);
    if (const auto* read = std::get_if<st::request::Environment>(&payload->request.kind())) {
      ++environment_reads;
      if (refuse_environment_reads > 0) {
        --refuse_environment_reads;
        requester.sender.send({refusal, std::nullopt, std::nullopt});
        return;
      }
      auto outcome = store::apply_work_environment_call(db, kContextProfile, read->call, {});
      ASSERT_TRUE(outcome.has_value());
      requester.sender.send({std::nullopt, kContextProfile, st::reply::Environment{std::move(outcome->reply)}});
      return;
    }
    store::WorkRunCaller caller{kContextProfile, kSession, 0, shell.clock};
    auto served = store::apply_work_authoring_command(db, caller, payload->request);
    ASSERT_TRUE(served.has_value());
    auto* projection = std::get_if<core::work::runtime::WorkRuntimeProjection>(&served->value);
    ASSERT_NE(projection, nullptr);
    if (work_read_as) projection->work.id = *work_read_as;
    requester.sender.send({std::nullopt, kContextProfile, st::reply::Projection{std::move(*projection)}});
  }
  // Answers every queued message; an unscripted resource or tab answer is dropped unanswered.
  void serve() {
    while (test_support::queued(*shell.state) > 0) {
      ShellMessage message = recv_shell_message(*shell.state);
      switch (message.kind()) {
        case kShellWorkCommand:
          serve_work(message);
          break;
        case 19: {
          ++resource_reads;
          const auto call = message.detach<res::ResourceCall>(8);
          auto reply = message.detach<ResourceCallReply>(24);
          ASSERT_TRUE(call && reply);
          const auto found = resources.find(std::get<res::call::Get>(*call).id);
          if (found != resources.end()) (*reply)(found->second);
          break;
        }
        case kTabsByItemKind:
          if (auto sender = message.detach<base::ReplySender<ShellBytes>>(48); sender && item_tabs) {
            sender->send(context_bytes_of(*item_tabs));
          }
          break;
        case kActiveSpaceTabsKind:
          ++window_reads;
          if (auto sender = message.detach<base::ReplySender<ShellBytes>>(32); sender && window_tabs) {
            sender->send(context_bytes_of(*window_tabs));
          }
          break;
        default:
          ADD_FAILURE() << "unexpected shell message " << int(message.kind());
      }
    }
  }
  template <class Result>
  Result drive(asio::awaitable<Result> call) {
    std::optional<Result> landed;
    asio::co_spawn(io, std::move(call), [&](std::exception_ptr, Result result) { landed = std::move(result); });
    for (auto waited = 0ms; !landed && waited <= 60s; waited += 10ms) {
      turn();
      serve();
      turn();
      if (!landed) shell.clock.advance(10ms);
    }
    EXPECT_TRUE(landed.has_value());
    return landed ? std::move(*landed) : Result(std::unexpected(WorkFailureV1::Shutdown));
  }
  Admitted admit(cx::WorkContextSelectionV1 selection,
                 cx::WorkContextPurpose purpose = cx::WorkContextPurpose::Planning,
                 std::optional<core::work::WorkRevision> expected = std::nullopt) {
    return drive(admit_work_context<ManualTimer>(services, kContextProfile, std::move(selection), purpose, expected));
  }

  test_support::ShellFixture shell;
  asio::io_context io;
  work_runtime::RunStoreServices services{shell.owner, std::make_shared<ContextAnswers>(), &shell.clock};
  store::Connection db = *store::Connection::open_in_memory();
  env::WorkEnvironmentSnapshot canvas;
  std::map<std::string, res::ResourceReply> resources;
  std::optional<std::string> item_tabs;
  std::optional<std::string> window_tabs;
  std::optional<core::work::ids::WorkId> work_read_as;
  int refuse_environment_reads = 0;
  std::uint8_t refusal = 8;
  int environment_reads = 0;
  int resource_reads = 0;
  int window_reads = 0;
};

std::optional<WorkFailureV1> context_failure_of(const Admitted& admitted) {
  return admitted ? std::nullopt : std::optional(admitted.error());
}

std::string context_link_address(int i) { return "https://site" + std::to_string(i) + ".example/"; }

TEST(WorkContextAdmission, TheSelectionDecidesWhatIsResolvedAndWhetherTabsAreListed) {
  const core::ids::ItemId open_tab(core::Ulid{23, 40});
  struct Case {
    const char* name;
    int links;
    bool tabs;
    bool unknown_kind;
    std::optional<WorkFailureV1> failure;
    std::size_t items;
    std::size_t tabs_listed;
  };
  const Case cases[] = {
      {"17 items", 17, false, false, WorkFailureV1::Invalid, 0, 0},
      {"16 items", 16, false, false, std::nullopt, 16, 0},
      {"no items and neither flag", 0, false, false, WorkFailureV1::Invalid, 0, 0},
      {"only the consent flag", 0, true, false, std::nullopt, 0, 2},
      {"items without consent while tabs are open", 2, false, false, std::nullopt, 2, 0},
      {"an element of a kind that carries no context", 1, false, true, WorkFailureV1::Invalid, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRig rig;
    rig.window_tabs =
        context_tabs_json({{open_tab, "https://mail.example/inbox"}, {open_tab, "https://docs.example/a"}});
    std::vector<cx::WorkContextSelectionItem> items;
    for (int i = 0; i < c.links; ++i) {
      const auto element = rig.place(env::reference::Link{context_link_address(i), "Site " + std::to_string(i)});
      items.push_back({element, core::work::sha256_hex(context_link_address(i))});
    }
    if (c.unknown_kind) {
      items.push_back({rig.place(env::reference::Folder{"/home/person/trip", "trip"}), "folder"});
    }
    const Admitted admitted = rig.admit(rig.selection(std::move(items), c.tabs));
    EXPECT_EQ(context_failure_of(admitted), c.failure);
    if (c.failure == WorkFailureV1::Invalid && !c.unknown_kind) EXPECT_EQ(rig.environment_reads, 0);
    if (!admitted) continue;
    EXPECT_EQ(admitted->disclosure.items.size(), c.items);
    EXPECT_EQ(admitted->disclosure.tabs.size(), c.tabs_listed);
    EXPECT_EQ(rig.window_reads, c.tabs ? 1 : 0);
    EXPECT_EQ(admitted->disclosure.environment_revision, rig.canvas.revision);
  }
}

TEST(WorkContextAdmission, AStaleSelectionIsRefusedRatherThanUpdated) {
  const core::ids::ResourceId task(core::Ulid{23, 10});
  const core::ids::ItemId tab(core::Ulid{23, 11});
  enum class Stale : std::uint8_t {
    Revision,
    Task,
    TabAddress,
    Removed,
    OtherProfile,
    NoResourceAnswer,
    NoTabAnswer,
    NoWindowAnswer,
    OtherWork
  };
  struct Case {
    const char* name;
    Stale stale;
    WorkFailureV1 failure;
  };
  const Case cases[] = {
      {"another environment revision", Stale::Revision, WorkFailureV1::NotFound},
      {"a task completed since it was selected", Stale::Task, WorkFailureV1::Conflict},
      {"a tab whose address changed", Stale::TabAddress, WorkFailureV1::Conflict},
      {"a removed resource", Stale::Removed, WorkFailureV1::NotFound},
      {"a resource of another profile", Stale::OtherProfile, WorkFailureV1::ProfileUnavailable},
      {"no shell answer for a resource", Stale::NoResourceAnswer, WorkFailureV1::Unavailable},
      {"no shell answer for a tab", Stale::NoTabAnswer, WorkFailureV1::Unavailable},
      {"no shell answer for the window's tabs", Stale::NoWindowAnswer, WorkFailureV1::Unavailable},
      {"a Work read answering another Work", Stale::OtherWork, WorkFailureV1::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRig rig;
    std::vector<cx::WorkContextSelectionItem> items;
    bool consent = false;
    std::optional<core::work::WorkRevision> expected;
    switch (c.stale) {
      case Stale::Revision:
        items.push_back({rig.place(env::reference::Link{context_link_address(1), "Site"}),
                         core::work::sha256_hex(context_link_address(1))});
        expected = core::work::WorkRevision::from_value(rig.canvas.revision.value() + 1);
        break;
      case Stale::Task:
      case Stale::Removed:
      case Stale::OtherProfile:
      case Stale::NoResourceAnswer: {
        const bool removed = c.stale == Stale::Removed;
        const auto profile = c.stale == Stale::OtherProfile ? kOtherProfile : kContextProfile;
        const auto element = rig.place_resource(
            task, context_record_reply(profile, task.to_string(), c.stale == Stale::Task ? "2" : "1", "Book the train",
                                       context_task_content(c.stale == Stale::Task), removed));
        if (c.stale == Stale::NoResourceAnswer) rig.resources.clear();
        items.push_back({element, "1"});
        break;
      }
      case Stale::TabAddress:
      case Stale::NoTabAnswer:
        items.push_back({rig.place(env::reference::Browser{tab}), core::work::sha256_hex("https://a.example/1")});
        if (c.stale == Stale::TabAddress) rig.item_tabs = context_tabs_json({{tab, "https://a.example/2"}});
        break;
      case Stale::NoWindowAnswer:
        consent = true;
        break;
      case Stale::OtherWork:
        rig.create_work("Plan the trip");
        items.push_back({rig.place(env::reference::Objective{kObjectiveWork}), "1"});
        rig.work_read_as = core::work::ids::WorkId(core::Ulid{23, 99});
        break;
    }
    EXPECT_EQ(context_failure_of(
                  rig.admit(rig.selection(std::move(items), consent), cx::WorkContextPurpose::Planning, expected)),
              c.failure);
  }
}

TEST(WorkContextAdmission, EachElementKindIsResolvedIntoItsText) {
  ContextRig rig;
  const core::ids::ResourceId note(core::Ulid{23, 20});
  const core::ids::ResourceId task(core::Ulid{23, 21});
  const core::ids::ResourceId file(core::Ulid{23, 22});
  const core::ids::ItemId tab(core::Ulid{23, 23});
  res::content::Media media;
  media.asset.name = "plan.pdf";
  media.asset.mime = "application/pdf";
  media.asset.bytes = 1234;
  rig.create_work("Plan the trip");
  rig.item_tabs = context_tabs_json({{tab, "https://a.example/1"}});
  const std::vector<cx::WorkContextSelectionItem> items = {
      {rig.place_resource(note, context_record_reply(kContextProfile, note.to_string(), "3", "Packing",
                                                     context_note_content("Socks"))),
       "3"},
      {rig.place_resource(
           task, context_record_reply(kContextProfile, task.to_string(), "4", "Book", context_task_content(false))),
       "4"},
      {rig.place_resource(file, context_record_reply(kContextProfile, file.to_string(), "5", "Plan", media)), "5"},
      {rig.place(env::reference::Objective{kObjectiveWork}), "1"},
      {rig.place(env::reference::Browser{tab}), core::work::sha256_hex("https://a.example/1")},
  };
  const Admitted admitted = rig.admit(rig.selection(items));
  ASSERT_TRUE(admitted.has_value()) << int(admitted.error());
  std::vector<std::pair<cx::WorkContextItemKind, std::string>> texts;
  for (const auto& item : admitted->items) texts.emplace_back(item.kind, item.text);
  EXPECT_EQ(texts, (std::vector<std::pair<cx::WorkContextItemKind, std::string>>{
                       {cx::WorkContextItemKind::Note, "Socks"},
                       {cx::WorkContextItemKind::Task, "Book\nopen"},
                       {cx::WorkContextItemKind::Object, "plan.pdf (application/pdf, 1234 bytes)"},
                       {cx::WorkContextItemKind::Objective, "Plan the trip"},
                       {cx::WorkContextItemKind::Tab, "Page https://a.example/1\nhttps://a.example/1"},
                   }));
  EXPECT_EQ(admitted->disclosure.items[0].digest, core::work::sha256_hex("Socks"));
  EXPECT_EQ(admitted->disclosure.items[4].visibility, cx::WorkContextVisibility::Private);
}

// The profile's media folder as the program keeps it. Its reads and extractions run on the rig's own loop, between
// two turns of the manual clock, so the real reader's time never counts against the admission's 8 s.
class FolderMedia final : public work_context_media::ContextMediaStore {
 public:
  FolderMedia(std::string folder, asio::any_io_executor pool) : folder(std::move(folder)), pool(std::move(pool)) {}
  std::optional<std::string> read_stored_media(core::ids::ProfileId profile, std::string_view digest,
                                               std::size_t limit) override {
    ++reads;
    return store::read_record_media(folder, profile, digest, limit);
  }
  asio::any_io_executor blocking_pool() override { return pool; }
  std::string folder;
  asio::any_io_executor pool;
  int reads = 0;
};

TEST(WorkContextAdmission, AnAttachedFileReachesTheModelAsItsStoredText) {
  const std::string pdf = drawn_pdf_support::drawn_pdf({"Hello pages", "Second one"});
  const std::string text = "Socks\tand shoes\r\n";
  const std::string binary = std::string("PK\x03\x04\0\x1b", 6);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  const auto asset_of = [](const std::string& bytes, std::string_view name) {
    auto asset = store::analyse_record_media(bytes, name, std::nullopt);
    EXPECT_TRUE(asset.has_value());
    return asset ? *asset : res::MediaAssetV1{};
  };
  const auto long_header = [](std::string_view name, std::size_t size) {
    return std::string(name) + " (application/octet-stream, " + std::to_string(size) + " bytes, 1 pages)\n";
  };
  enum class Stored : std::uint8_t { Same, Missing, Other };
  struct Case {
    const char* name;
    std::string bytes;
    Stored stored;
    bool store;
    std::string expected;
    int reads;
  };
  const std::string pdf_header = "plan.pdf (application/pdf, " + std::to_string(pdf.size()) + " bytes";
  const Case cases[] = {
      {"a document", pdf, Stored::Same, true, pdf_header + ", 2 pages)\nHello pages\n\f\nSecond one\n\f\n", 1},
      {"a text file", text, Stored::Same, true, long_header("notes.txt", text.size()) + text, 1},
      {"a file that is not text", binary, Stored::Same, true, long_header("notes.txt", binary.size()) + "no text layer",
       1},
      {"nothing stored under its digest", pdf, Stored::Missing, true, pdf_header + ")\nno text layer", 1},
      {"other bytes stored under its digest", pdf, Stored::Other, true, pdf_header + ")\nno text layer", 1},
      {"no media store in the session", pdf, Stored::Same, false, pdf_header + ")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRig rig;
    platform::ScratchDirectory scratch;
    auto media = std::make_shared<FolderMedia>(scratch / "media", rig.io.get_executor());
    if (c.store) {
      work_runtime::set_provider_slot<work_context_media::ContextMediaStore>(
          work_context_media::context_media_store_slot(), media);
    }
    res::content::Media content;
    content.asset = asset_of(c.bytes, c.bytes == pdf ? "plan.pdf" : "notes.txt");
    if (c.stored != Stored::Missing) {
      // Other bytes of the same size: only the digest tells them apart.
      std::string stored = c.bytes;
      if (c.stored == Stored::Other) stored.back() ^= 1;
      ASSERT_TRUE(store::write_record_media(media->folder, kContextProfile, content.asset.digest, stored).has_value());
    }
    const core::ids::ResourceId file(core::Ulid{23, 60});
    const auto element = rig.place_resource(
        file, context_record_reply(kContextProfile, file.to_string(), "1", "Attached", std::move(content)));
    const Admitted admitted = rig.admit(rig.selection({{element, "1"}}));
    ASSERT_TRUE(admitted.has_value()) << int(admitted.error());
    ASSERT_EQ(admitted->items.size(), 1u);
    EXPECT_EQ(admitted->items[0].text, c.expected);
    EXPECT_EQ(media->reads, c.reads);
  }

  // A picture's header says all there is to say: nothing is read.
  ContextRig rig;
  platform::ScratchDirectory scratch;
  auto media = std::make_shared<FolderMedia>(scratch / "media", rig.io.get_executor());
  work_runtime::set_provider_slot<work_context_media::ContextMediaStore>(work_context_media::context_media_store_slot(),
                                                                         media);
  res::content::Media picture;
  picture.asset.kind = res::MediaKind::Image;
  picture.asset.name = "view.png";
  picture.asset.mime = "image/png";
  picture.asset.bytes = static_cast<std::uint32_t>(png.size());
  picture.asset.digest = core::work::sha256_hex(png);
  ASSERT_TRUE(store::write_record_media(media->folder, kContextProfile, picture.asset.digest, png).has_value());
  const core::ids::ResourceId file(core::Ulid{23, 61});
  const auto element =
      rig.place_resource(file, context_record_reply(kContextProfile, file.to_string(), "1", "View", picture));
  const Admitted admitted = rig.admit(rig.selection({{element, "1"}}));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->items[0].text, "view.png (image/png, 8 bytes)");
  EXPECT_EQ(media->reads, 0);
}

TEST(WorkContextAdmission, APrivateKeyRefusesTheWholeRequestAndDecisionsComeOnlyWithPlanning) {
  const core::ids::ResourceId note(core::Ulid{23, 30});
  {
    ContextRig rig;
    const auto element = rig.place_resource(note, context_record_reply(kContextProfile, note.to_string(), "1", "Keys",
                                                                       context_note_content(std::string(kPrivateKey))));
    EXPECT_EQ(context_failure_of(rig.admit(rig.selection({{element, "1"}}))), WorkFailureV1::Unavailable);
  }
  struct Case {
    const char* name;
    cx::WorkContextPurpose purpose;
    bool blocks;
    std::size_t decisions;
  };
  const Case cases[] = {
      {"planning", cx::WorkContextPurpose::Planning, false, 2},
      {"a public read", cx::WorkContextPurpose::PublicRead, false, 0},
      {"a request that resolves blocks", cx::WorkContextPurpose::Planning, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRig rig;
    const auto chosen = rig.place(env::reference::Link{context_link_address(1), "Chosen hotel"});
    const auto other = rig.place(env::reference::Link{context_link_address(2), "Other hotel"});
    rig.edit(env::edit::Decide{chosen, "Book this one"});
    rig.edit(env::edit::Decide{other, "Not this one"});
    const Admitted admitted = rig.admit(
        rig.selection({{chosen, core::work::sha256_hex(context_link_address(1))}}, false, c.blocks), c.purpose);
    ASSERT_TRUE(admitted.has_value()) << int(admitted.error());
    std::vector<std::string> decisions;
    for (const auto& item : admitted->disclosure.items) {
      if (item.kind != cx::WorkContextItemKind::Decision) continue;
      EXPECT_TRUE(item.implicit);
      EXPECT_EQ(item.visibility, cx::WorkContextVisibility::Private);
      decisions.push_back(item.title);
    }
    EXPECT_EQ(decisions.size(), c.decisions);
    if (c.decisions == 2) EXPECT_EQ(decisions, (std::vector<std::string>{"Chosen hotel", "Other hotel"}));
  }
}

TEST(WorkContextAdmission, AListedTabIsSignedInOnlyWhenItsHintIsOne) {
  ContextRig rig;
  const core::ids::ItemId tab(core::Ulid{23, 50});
  rig.window_tabs = context_tabs_json(
      {{tab, "https://mail.example/"}, {tab, "https://news.example/"}, {tab, "https://docs.example/"}});
  auto hints = std::make_shared<AdmissionHints>(rig.shell.clock, std::vector<std::uint8_t>{1, 0, 2});
  work_runtime::set_provider_slot<SignedInHintProvider>(signed_in_hint_provider_slot(), hints);
  const Admitted admitted = rig.admit(rig.selection({}, true));
  ASSERT_TRUE(admitted.has_value());
  std::vector<bool> signed_in;
  for (const auto& listed : admitted->disclosure.tabs) signed_in.push_back(listed.signed_in);
  EXPECT_EQ(signed_in, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(hints->asked, (std::vector<std::string>{"mail.example", "news.example", "docs.example"}));
}

TEST(WorkContextPreview, ARefusalAskingForReviewRunsTheAdmissionOnceMore) {
  struct Case {
    const char* name;
    std::uint8_t refusal;
    std::optional<WorkFailureV1> failure;
    int reads;
  };
  const Case cases[] = {
      {"review required", 8, std::nullopt, 2},
      {"unavailable", 5, WorkFailureV1::Unavailable, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRig rig;
    rig.refuse_environment_reads = 1;
    rig.refusal = c.refusal;
    const auto element = rig.place(env::reference::Link{context_link_address(1), "Site"});
    const Admitted previewed = rig.drive(preview_work_context<ManualTimer>(
        rig.services, kContextProfile, rig.selection({{element, core::work::sha256_hex(context_link_address(1))}}),
        cx::WorkContextPurpose::PublicRead));
    EXPECT_EQ(context_failure_of(previewed), c.failure);
    EXPECT_EQ(rig.environment_reads, c.reads);
  }
}

}  // namespace
}  // namespace nomvel::app::work_context
