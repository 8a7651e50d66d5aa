// The user-resource commands on a real store folder (registry, profile database, media folder): the media import's
// request ids, refusals and reuse of earlier fetches, the note listing and deletion, and the request operations
// through a running storage actor, their admission and their answers when the actor cannot serve them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "actor_fixture.hpp"
#include "hub_fixture.hpp"
#include "jpeg_sample.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/hub/resources.hpp"
#include "nomvel/store/media/record_media.hpp"
#include "nomvel/store/resource_requests.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace user_resources_test {

using namespace std::chrono_literals;
namespace resources = core::resources;
using resources::ResourceError;
using resources::ResourceResponse;

// Calls the hub functions directly on one registered profile and checks the answer of a call
// together with the rows it leaves in the database. The hub is made on first use and shared by the
// later calls of the same test. The second fixture keeps that set-up but gives a separate hub to a
// storage actor, so its tests reach the store only through the client and its callbacks. There a
// gate parks the actor while commands pile up, and it must be released before a flush or a stop
// can finish.
std::string request_id(char fill, std::size_t length = 20) { return std::string(length, fill); }

// The side alone tells two pictures apart, so the tests use sides 2, 3 and 4 wherever they need
// different bytes.
std::string gray_jpeg(int side) {
  return test_support::encode_jpeg(side, side, 1, 90, [](std::vector<unsigned char>& row) {
    std::fill(row.begin(), row.end(), 128);
  });
}

MediaImportRequest fetched(std::string id, std::string bytes, std::string url) {
  MediaImportRequest request;
  request.request_id = std::move(id);
  request.bytes = std::move(bytes);
  request.name = "picture.jpg";
  // The digest is taken over the very bytes being sent. The url is copied here because it is moved
  // into the origin below; moving it at this point would leave that origin without its address.
  auto analysed = analyse_record_media(request.bytes, request.name, resources::origin::Fetched{url, "2026-01-02"});
  // A fatal assertion cannot be used in a function that returns a value, so a failed analysis is
  // recorded and the request goes on with an empty digest.
  EXPECT_TRUE(analysed.has_value());
  request.origin = MediaImportOrigin{std::move(url), analysed ? analysed->digest : "", "2026-01-02"};
  return request;
}

// Gives nullopt for every answer that is not an error, so comparing with `std::nullopt` reads as
// "was accepted".
std::optional<ResourceError> error_of(const ResourceResponse& answer) {
  if (const auto* e = std::get_if<resources::response::Error>(&answer)) return e->error;
  return std::nullopt;
}

// The stored record an import answered: a new one (`Applied`) or an earlier one (`Record`).
std::string id_of(const ResourceResponse& answer) {
  // Both kinds of success count, so a caller cannot tell from the id alone whether a row was added
  // and has to count rows too. Any other answer fails the test and gives an empty id.
  if (const auto* a = std::get_if<resources::response::Applied>(&answer)) return a->record.id;
  if (const auto* r = std::get_if<resources::response::Record>(&answer)) return r->record.id;
  ADD_FAILURE() << json::write(answer);
  return "";
}

resources::ResourceCall create_task(std::string id, std::string title) {
  resources::ResourceDraft draft;
  draft.title = std::move(title);
  draft.content = resources::content::Task{};
  return resources::call::Mutate{{1, std::move(id), resources::intent::Create{std::move(draft)}}};
}

class UserResources : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_profile(profile_.to_string(), 0);
  }

  // The state keeps a bare pointer to the fixture's clock, so the clock must outlive every hub
  // made here, including one handed to an actor. Without media the folder setting stays as
  // `open_hub` left it.
  std::unique_ptr<OpenStoreHub> make_hub(bool with_media = true) {
    StoreHubState state = open_hub();
    if (with_media) state.media_dir = (dir_ / "media").string();
    state.clock = &clock_;
    return std::make_unique<OpenStoreHub>(std::move(state));
  }
  // Made on first call, so a test that never asks for it opens no hub, and state set through
  // `hub_state()` stays in force for the rest of the test.
  OpenStoreHub& hub() {
    if (!hub_) hub_ = make_hub();
    return *hub_;
  }
  // The condition is pasted into the SQL as it stands; the default `1` is true for every row. The
  // connection is dereferenced without a check, so call this only while the hub lets the profile
  // be written.
  std::int64_t rows(std::string_view where = "1") {
    Connection& db = **hub().check_profile_storage_writable(profile_);
    return count(db, "SELECT count(*) FROM user_resources WHERE " + std::string(where));
  }
  static std::int64_t count(Connection& db, const std::string& sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement);
    // A query that gives no value becomes -1, which no real count can equal.
    return query_one_row(*statement, {}, [](const Row& r) { return r.read_i64(0); }).value_or(-1);
  }
  // Notes are written by the notes editor, never through a resource request: a row and a receipt by SQL here.
  void note(const std::string& id, const std::string& title) {
    resources::ResourceDraft draft;
    draft.title = title;
    resources::content::Note content;
    content.document.document.type = "doc";
    draft.content = content;
    Connection& db = **hub().check_profile_storage_writable(profile_);
    // The title goes both into its column and into the JSON body, which the store's own writer
    // produces so that the listing can read it back. Row and receipt both carry revision 1.
    auto row = db.execute(
        "INSERT INTO user_resources (id, kind, revision, title, pinned, trashed, created_at, updated_at, body, "
        "search_text) VALUES (?1, 'note', 1, ?2, 0, 0, 0, 0, ?3, '')",
        {Param(id), Param(title), Param(resources::write_resource_draft_json(draft))});
    ASSERT_TRUE(row.has_value()) << row.error().display_text();
    // The receipt is tied to the note by `resource_id`, the column the deletion test counts on.
    // Its request id is derived from the note id, so two notes never share one.
    auto receipt = db.execute(
        "INSERT INTO user_resource_receipts (request_id, digest, retained, resource_id, revision) "
        "VALUES (?1, zeroblob(32), 1, ?2, 1)",
        {Param("receipt-of-" + id), Param(id)});
    ASSERT_TRUE(receipt.has_value()) << receipt.error().display_text();
  }

  // Declared before `hub_` and therefore destroyed after it, which keeps the hub's clock pointer
  // valid to the end.
  platform::ManualClock clock_;
  const core::ids::ProfileId profile_ = core::ids::ProfileId::generate();
  std::unique_ptr<OpenStoreHub> hub_;
};

TEST_F(UserResources, MediaRequestIdsOutsideTheirFormAreRefusedAndStoreNothing) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // Lengths 15 and 129 are refused, while 18 and 128 pass. The two ids ending in 0001 are equally
  // long and differ only in underscore against hyphen, so there the character decides and not the
  // length.
  const Case cases[] = {
      {request_id('a', 15), false}, {request_id('a', 129), false}, {"media_request_0001", false},
      {"media-request-0001", true},  {request_id('B', 128), true},
  };
  MediaImportRequest request;
  request.bytes = "plain text bytes";
  request.name = "notes.txt";
  for (const auto& c : cases) {
    request.request_id = c.id;
    const auto answer = run_import_media_resource(hub(), profile_, request);
    EXPECT_EQ(error_of(answer), c.accepted ? std::nullopt : std::optional(ResourceError::Invalid)) << c.id;
  }
  // Both accepted requests carried the same bytes and still made two rows: without an origin,
  // equal content is not folded into an earlier import.
  EXPECT_EQ(rows("kind='media'"), 2);
}

TEST_F(UserResources, TheSameFetchedMediaAnswersTheFirstResource) {
  const std::string small = gray_jpeg(2);
  const auto first = run_import_media_resource(hub(), profile_, fetched(request_id('a'), small, "https://a.test/x"));
  const std::string first_id = id_of(first);
  // `id_of` gives an empty string on failure, and two failed imports would then compare equal
  // below.
  ASSERT_FALSE(first_id.empty());
  // Same bytes from elsewhere, and other bytes from the same address: both are the first import again.
  const auto same_bytes = run_import_media_resource(hub(), profile_, fetched(request_id('b'), small, "https://b.test"));
  const auto same_url =
      run_import_media_resource(hub(), profile_, fetched(request_id('c'), gray_jpeg(3), "https://a.test/x"));
  EXPECT_EQ(id_of(same_bytes), first_id);
  EXPECT_EQ(id_of(same_url), first_id);
  EXPECT_EQ(rows("kind='media'"), 1);
  // Neither the bytes nor the address has been seen before, so this one must add a row; it shows
  // that the reuse above is not simply answering the first resource every time.
  const auto other = run_import_media_resource(hub(), profile_, fetched(request_id('d'), gray_jpeg(4), "https://c.test"));
  EXPECT_NE(id_of(other), first_id);
  EXPECT_EQ(rows("kind='media'"), 2);
}

TEST_F(UserResources, MediaImportRefusalsCarryTheirCodes) {
  MediaImportRequest empty;
  empty.request_id = request_id('e');
  EXPECT_EQ(error_of(run_import_media_resource(hub(), profile_, empty)), ResourceError::Invalid);
  MediaImportRequest large = fetched(request_id('f'), gray_jpeg(2), "https://a.test");
  // One byte more than 32 MiB (33,554,432). The origin still holds the digest of the small
  // picture, yet the answer is about size.
  large.bytes.resize(33'554'433, '\0');
  EXPECT_EQ(error_of(run_import_media_resource(hub(), profile_, large)), ResourceError::Capacity);
  // The same request was `Invalid` for the registered profile, so an unknown profile is answered
  // before the content is judged.
  EXPECT_EQ(error_of(run_import_media_resource(hub(), core::ids::ProfileId::generate(), empty)),
            ResourceError::Unavailable);
  auto no_media = make_hub(false);
  MediaImportRequest text;
  text.request_id = request_id('g');
  text.bytes = "x";
  EXPECT_EQ(error_of(run_import_media_resource(*no_media, profile_, text)), ResourceError::Unavailable);
  EXPECT_EQ(rows(), 0);
}

TEST_F(UserResources, AProfileThePendingSessionRegistersIsServedAfterItsCommit) {
  const auto later = core::ids::ProfileId::generate();
  // The profile enters the registry only when the hub runs this callback. The listing has to run
  // it before looking the profile up, or the answer would be nullopt instead of an empty list.
  hub().set_pending_session_commit([&] {
    hub().hub_state()->profile_registry.insert(later);
    return true;
  });
  EXPECT_EQ(run_list_note_resources(hub(), later), NoteResources(std::vector<resources::ResourceRecord>{}));
}

TEST_F(UserResources, NotesAreListedInIdOrderAndDeletedWithTheirReceiptsOnly) {
  EXPECT_EQ(run_list_note_resources(hub(), profile_), NoteResources(std::vector<resources::ResourceRecord>{}));
  const std::string a = "01J9ZQ0000000000000000NOT1";
  const std::string b = "01J9ZQ0000000000000000NOT2";
  // Stored in reverse, so a listing in insertion order would fail the checks below.
  note(b, "B");
  note(a, "A");
  MediaImportRequest media;
  media.request_id = request_id('m');
  media.bytes = "plain";
  media.name = "m.txt";
  const std::string m = id_of(run_import_media_resource(hub(), profile_, media));

  auto listed = run_list_note_resources(hub(), profile_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, a);
  EXPECT_EQ((*listed)[1].draft.title, "B");

  // The media id is no note: it keeps its row and its receipt, so a repeat of its import is recognised.
  const std::vector<std::string> ids{a, m, "missing"};
  // Ids that match no note do not turn the deletion into a failure.
  EXPECT_TRUE(run_delete_note_resources(hub(), profile_, ids));
  Connection& db = **hub().check_profile_storage_writable(profile_);
  EXPECT_EQ(rows("kind='note'"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM user_resource_receipts WHERE resource_id='" + a + "'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM user_resource_receipts WHERE resource_id='" + m + "'"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM user_resource_receipts WHERE resource_id='" + b + "'"), 1);
  // The same request id and bytes lead back to the first resource, which relies on the receipt
  // counted above.
  EXPECT_EQ(id_of(run_import_media_resource(hub(), profile_, media)), m);
}

TEST_F(UserResources, RefusedProfilesGetTheFailureAnswersAndNothingIsLogged) {
  ::testing::internal::CaptureStderr();
  const auto stranger = core::ids::ProfileId::generate();
  // The hub is first opened here, inside the capture, so opening it must be as silent as the
  // refusals.
  EXPECT_EQ(run_list_note_resources(hub(), stranger), std::nullopt);
  // There is nothing to delete, yet the answer is false: the profile is checked even for an empty
  // list.
  EXPECT_FALSE(run_delete_note_resources(hub(), stranger, std::vector<std::string>{}));
  EXPECT_EQ(error_of(run_resource_request(hub(), stranger, create_task(request_id('z'), "Z"))),
            ResourceError::Unavailable);
  EXPECT_EQ(error_of(run_import_media_resource(hub(), profile_, {"short", "bytes", std::nullopt, "a", "", false})),
            ResourceError::Invalid);
  // From here on the registered profile is refused as well, because the whole hub is in recovery.
  hub().hub_state()->recovery_reason = "damaged";
  EXPECT_EQ(run_list_note_resources(hub(), profile_), std::nullopt);
  EXPECT_FALSE(run_delete_note_resources(hub(), profile_, std::vector<std::string>{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- Through the storage actor ----

class UserResourceRequests : public UserResources {
 protected:
  // The actor takes ownership of its hub, so it gets a fresh one and not the fixture's shared
  // `hub_`.
  void start() {
    auto started = start_storage_actor(make_hub(), clock_);
    ASSERT_TRUE(started) << started.error().display_text();
    client_.emplace(std::move(*started));
  }
  void TearDown() override {
    // A test that ends early may leave the actor parked in the gate, and the stop below could not
    // complete. A test that has already stopped the actor passes here too, since a repeated stop
    // must again report `stopped`.
    gate_.release();
    if (client_) EXPECT_EQ(client_->stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
    client_.reset();
    UserResources::TearDown();
  }
  test_support::Gate gate_;
  std::optional<StoreClient> client_;
};

TEST_F(UserResourceRequests, AFifthResourceCommandIsRefusedAtOnceAndEachCallbackRunsOnce) {
  start();
  ASSERT_TRUE(client_->send(StoreCommandKind::list_chats, gate_.hold()));
  ASSERT_TRUE(gate_.await_entered());
  // Atomic because these callbacks run on the actor's thread.
  std::atomic<int> answered{0};
  std::atomic<int> calls{0};
  // The actor is parked, so all four stay outstanding. The ids differ (a to d, each repeated 20
  // times), so none is a repeat of another.
  for (int i = 0; i < 4; ++i) {
    submit_resource_call(*client_, profile_, create_task(request_id(static_cast<char>('a' + i)), "N"),
                         [&](ResourceResponse answer) {
                           ++calls;
                           if (!error_of(answer)) ++answered;
                         });
  }
  std::optional<ResourceError> fifth;
  // An import counts against the same limit as the resource calls. The refusal reaches the
  // callback before this function returns, which is why a plain local can be read straight away.
  import_media_resource(*client_, profile_, fetched(request_id('q'), gray_jpeg(2), "https://a.test"),
                        [&](ResourceResponse answer) { fifth = error_of(answer); });
  EXPECT_EQ(fifth, ResourceError::Capacity);
  std::optional<ResourceError> invalid;
  // Answered `Invalid` although the limit is still used up, so the form of the id is judged before
  // capacity.
  submit_resource_call(*client_, profile_, resources::call::Acknowledge{"short"},
                       [&](ResourceResponse answer) { invalid = error_of(answer); });
  EXPECT_EQ(invalid, ResourceError::Invalid);
  gate_.release();
  std::optional<NoteResources> notes;
  ASSERT_TRUE(read_note_resources(*client_, profile_, [&](NoteResources listed) { notes = std::move(listed); }));
  ASSERT_TRUE(client_->flush_store_until(clock_.now() + 10s));
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(answered.load(), 4);
  // The outer optional says that the callback ran, the inner one that the profile was served; only
  // then is there a list to look at.
  ASSERT_TRUE(notes && *notes);
  EXPECT_TRUE((*notes)->empty()) << "tasks are no notes";
}

TEST_F(UserResourceRequests, AfterTheStopEveryOperationAnswersAtOnce) {
  start();
  ASSERT_EQ(client_->stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
  std::vector<std::string> answers;
  submit_resource_call(*client_, profile_, create_task(request_id('a'), "N"),
                       [&](ResourceResponse answer) { answers.push_back(json::write(answer)); });
  import_media_resource(*client_, profile_, fetched(request_id('b'), gray_jpeg(2), "https://a.test"),
                        [&](ResourceResponse answer) { answers.push_back(json::write(answer)); });
  // The false return does not replace the callback: it still runs, with nullopt. The answers are
  // collected without a lock because each arrives during its own call, in calling order.
  EXPECT_FALSE(read_note_resources(*client_, profile_, [&](NoteResources listed) {
    answers.push_back(listed ? "list" : "none");
  }));
  EXPECT_FALSE(delete_note_resources(*client_, profile_, {"x"}, [&](bool done) {
    answers.push_back(done ? "true" : "false");
  }));
  const std::string unavailable = json::write(ResourceResponse(resources::response::Error{ResourceError::Unavailable}));
  EXPECT_EQ(answers, (std::vector<std::string>{unavailable, unavailable, "none", "false"}));
}

}  // namespace user_resources_test
}  // namespace nomvel::store
