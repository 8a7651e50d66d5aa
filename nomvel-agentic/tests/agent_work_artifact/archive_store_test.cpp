// Archives as the agent-work store keeps them, on a real Work database file: a completed extraction run commits its
// archive as the result body, reads it back whole with its rows as records, answers a row's value as text, and
// admits a record picture only with the seal of that row. Bodies that are not exactly what the writer writes, or
// that name another run, artifact or profile, do not open.

#include "nomvel/agentic/agent_work_artifact/archive_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::agentic::agent_work_artifact {
// Named, since the tests build in unity with the archive tests beside them.
namespace archive_store_test {

using namespace wires;
using core::ids::ProfileId;
using store::AgentWorkCode;

// The document fixture and the raw insert use this text, and profile() parses it, so all three
// name the same profile. It has to stay in canonical form, because profile() dereferences the
// parse result without testing it.
constexpr std::string_view kProfileText = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

using archive_fixtures::text_source;

// Lets a document hold two sources with different origins, which makes it visible which source a
// row's origin is taken from.
ArchivedSource text_source_at(std::uint16_t id, std::string text, std::string origin) {
  auto s = text_source(id, std::move(text));
  s.origin = std::move(origin);
  return s;
}

// The one-byte id ends up in the last byte of both the document id and the run key. Documents
// built with different ids can therefore share one database without colliding, while two built
// with the same id name the same run and artifact.
ArchivedDocument document(std::uint8_t id) {
  ArchivedDocument d;
  d.version = 2;
  d.id = {0x01, 0x8f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, id};
  d.profile = std::string(kProfileText);
  d.key = {0xA0};
  // Byte 0 is 0xA0 and the last byte is the id, with zeros between, so the key for id 9 starts
  // with A0 and ends with 09.
  d.key[31] = id;
  d.schema = 11;
  // Observation, generation and capture time repeat the values text_source gives each source, so
  // change them in both places together.
  d.observation = 5;
  d.generation = 6;
  d.captured_millis = 1'000;
  d.sources = {text_source(1, "Price 12.50 EUR"), text_source_at(2, "Blue", "https://b.example/")};
  d.fields = {ArchivedField{"title", ArchivedTextValue{"Lamp", {1}}}};
  return d;
}

// Two Rows fields of two and one rows around a text field; the second row cites only the second source.
ArchivedDocument document_with_rows(std::uint8_t id) {
  auto d = document(id);
  // Each variant sets its own version: 3 for rows, 6 for money, 8 for a page title. The version is
  // part of what the checker judges, and a title under version 3 is used further down as a refused
  // document.
  d.version = 3;
  d.fields = {
      {"items",
       ArchivedRows{{{{"name", ArchivedTextValue{"Lamp", {1}}}},
                     {{"colour", ArchivedTextValue{"Blue", {2}}}, {"name", ArchivedTextValue{"Desk lamp", {2, 1}}}}}}},
      {"title", ArchivedTextValue{"Lamps", {1}}},
      {"more", ArchivedRows{{{{"note", ArchivedTextValue{"line one\nline two", {1}}}}}}},
  };
  return d;
}

// One field with one row and one value, so the money value sits inside a row and not at the top
// level of the document.
ArchivedDocument document_with_money(std::uint8_t id) {
  auto d = document(id);
  d.version = 6;
  d.fields = {{"offers", ArchivedRows{{{{"price", ArchivedMoney{"12.50", "EUR", {1}}}}}}}};
  return d;
}

ArchivedDocument document_with_title(std::uint8_t id) {
  auto d = document_with_rows(id);
  d.version = 8;
  d.page_title = "Lamps and more";
  return d;
}

// Digest and length are taken from the JSON that was just written, so the record agrees with its
// own body. A test that changes the JSON afterwards has to recompute both. The writer's result is
// dereferenced unchecked, so the document must be one the writer can write, though not necessarily
// one the checker accepts.
ArchiveRecord record_of(const ArchivedDocument& d) {
  ArchiveRecord r;
  r.json = std::make_shared<const std::string>(*write_archived_document(d));
  r.key = d.key;
  r.caller.key = d.key;
  r.digest = core::work::sha256_digest(*r.json);
  r.id = d.id;
  r.length = r.json->size();
  return r;
}

ProfileId profile() { return *ProfileId::parse_canonical(kProfileText); }

// The failure of a result, or `ok` for a value.
template <class T, class E>
E failure_of(const std::expected<T, E>& result, E ok) {
  // Folds success and failure into one comparable value, so a single EXPECT_EQ also catches a call
  // that unexpectedly succeeds. The value passed as `ok` must not be the error the test expects.
  return result ? ok : result.error();
}

// Run records of version 1: status in byte 1, sequence in bytes 8 to 15, the run key in bytes 32 to 63. The journal's
// own record rules are another module's; this stand-in holds only what the store's successor rule reads.
class RunJournal final : public store::AgentWorkJournal {
 public:
  bool decode_run_record(const store::AgentWorkRecord& record) const override { return record[0] == 1; }
  // The target status is ignored: a run in an open status may move to any status, and one in a
  // closed status to none.
  bool permits_status_step(std::uint8_t from, std::uint8_t) const override {
    return store::agent_work_status_is_open(from);
  }
};

// The sequence field is read as big-endian, so a single byte at offset 15 is the whole number as
// long as it stays below 256. Sequence 2 leaves bytes 8 to 14 at zero and puts 2 in byte 15.
store::AgentWorkRecord run_record(const store::AgentRunKey& key, std::uint8_t status, std::uint8_t sequence) {
  store::AgentWorkRecord r{};
  r[0] = 1;
  r[1] = status;
  r[15] = sequence;
  std::copy(key.begin(), key.end(), r.begin() + 32);
  return r;
}

// Each test gets a fresh directory and database, so ids only need to be distinct within one test.
class ArchiveStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, which is why this string is mutable and
    // folder_ is assigned only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "nomvel-archive-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto connection = store::Connection::open(folder_ + "/work.sqlite");
    ASSERT_TRUE(connection);
    // The tables must exist before the connection is moved into the hub, since everything after
    // this point reaches the database through hub_.
    ASSERT_TRUE(store::apply_migration_list(*connection, store::work_migration_list()));
    hub_.emplace(std::move(*connection));
  }
  void TearDown() override {
    // Dropping the hub first releases the connection it owns, so the database file is no longer
    // held open when its folder is removed. If SetUp stopped early, the reset of an empty optional
    // does nothing.
    hub_.reset();
    std::filesystem::remove_all(folder_);
  }

  store::Connection& db() { return hub_->registry; }
  store::AgentWorkStore work() { return {db(), journal_, codec_}; }

  // Opens the run for the profile and completes it with the archive as its result.
  AgentWorkCode complete_run(const ArchiveRecord& archive) {
    // A run takes two commits: status 1 at sequence 1 with no predecessor and no artifact, then
    // status 6 at sequence 2 with the first record as its predecessor and the archive as its
    // result. The second commit names the exact bytes of the first, so both come from run_record
    // with the same key.
    const auto first = run_record(archive.key, 1, 1);
    if (auto code = store::commit_agent_work_transition(work(), {profile(), first, std::nullopt}, nullptr);
        code != AgentWorkCode::ok) {
      return code;
    }
    auto result = archive_result_artifact(archive, profile());
    if (!result) return static_cast<AgentWorkCode>(result.error());
    const auto done = run_record(archive.key, 6, 2);
    return store::commit_agent_work_transition(work(), {profile(), done, first}, &*result);
  }

  // A run row and its artifact row written as they stand, for bodies the commit would not take.
  void put_raw(const store::AgentRunKey& key, const store::AgentArtifactId& id, std::string_view body) {
    const auto record = run_record(key, 6, 1);
    // The digest is computed from the body as given, even a malformed one, so a later read gets
    // past the digest comparison and fails on the body itself.
    const auto digest = core::work::sha256_digest(body);
    // The parameter is built over a span of its argument, so what is passed here must outlive the
    // execute call; the named locals and the reference parameters do.
    const auto bytes = [](const auto& b) { return store::Param(std::span<const std::uint8_t>(b)); };
    ASSERT_TRUE(
        db().execute("INSERT INTO agent_work_runs(run_key, record, terminal, result_profile) "
                     "VALUES (?1, ?2, 1, ?3)",
                     {bytes(key), bytes(record), store::Param(std::string(kProfileText))}));
    ASSERT_TRUE(
        db().execute("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {bytes(key), store::Param(std::string(kProfileText)), bytes(id), bytes(digest),
                      store::Param(store::Bytes(body.begin(), body.end()))}));
  }

  std::string folder_;
  // Optional because the hub can only be built once SetUp has an open, migrated connection, and
  // because TearDown has to destroy it before the folder goes.
  std::optional<store::StoreHubState> hub_;
  RunJournal journal_;
  ArchivedArtifactCodec codec_;
  ArchivedRowSealer sealer_;
};

TEST_F(ArchiveStore, RoundTripsEveryDocumentThroughTheStore) {
  // The four documents go into the same database one after another, so their ids must differ; a
  // repeated id would reuse a run key that is already completed.
  const std::vector<std::pair<std::string, ArchivedDocument>> cases = {
      {"text only, no rows", document(1)},
      {"rows", document_with_rows(2)},
      {"money inside a row", document_with_money(3)},
      {"a page title", document_with_title(4)},
  };
  for (const auto& [name, d] : cases) {
    SCOPED_TRACE(name);
    // Guards the fixture: a document the checker refuses would make the later store failures
    // misleading.
    ASSERT_EQ(check_archived_document(d), std::nullopt);
    const auto archive = record_of(d);
    ASSERT_EQ(complete_run(archive), AgentWorkCode::ok);
    // The body is stored byte for byte as the writer wrote it, under its digest.
    auto statement = db().prepare("SELECT body, digest, artifact_id FROM agent_work_artifacts WHERE run_key = ?1");
    ASSERT_TRUE(statement);
    auto stored = store::query_one_row(*statement, {store::Param(std::span<const std::uint8_t>(d.key))},
                                       [](const store::Row& row) -> store::StoreResult<std::vector<store::Bytes>> {
                                         std::vector<store::Bytes> out;
                                         for (int i = 0; i < 3; ++i) out.push_back(*row.read_bytes(i));
                                         return out;
                                       });
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string((*stored)[0].begin(), (*stored)[0].end()), *archive.json);
    EXPECT_EQ((*stored)[1], store::Bytes(archive.digest.begin(), archive.digest.end()));
    EXPECT_EQ((*stored)[2], store::Bytes(d.id.begin(), d.id.end()));

    auto read = store::read_agent_work_artifacts(work(), d.key, profile());
    // Two separate conditions: the outer value says the read did not fail, the inner one that the
    // run has an artifact at all.
    ASSERT_TRUE(read && *read);
    const auto& decoded = (*read)->decoded;
    EXPECT_EQ(decoded.run_key, d.key);
    EXPECT_EQ(decoded.artifact_id, d.id);
    EXPECT_EQ(decoded.profile, profile());
    EXPECT_EQ(decoded.digest, archive.digest);
    EXPECT_EQ(decoded.records.size(), archived_row_count(d));
    // Encoding what was decoded must give back the stored bytes exactly, so the decoded form may
    // not lose or reorder anything the body holds.
    EXPECT_EQ(codec_.encode(decoded), (*stored)[0]);
    // Every row's seal over the store's form is the seal over the opened archive; past the last row there is none.
    const auto opened = open_stored_archive({d.key, d.id, d.profile, archive.digest, archive.length}, *archive.json);
    ASSERT_TRUE(opened.archive);
    // The bound is inclusive on purpose. With three rows, i runs 0 to 3 and the last pass compares
    // two missing seals; for the document without rows, the single pass at 0 does the same.
    for (std::size_t i = 0; i <= archived_row_count(d); ++i) {
      EXPECT_EQ(sealer_.seal_archived_source(decoded, static_cast<std::uint16_t>(i)),
                seal_archived_source(*opened.archive, i))
          << "row " << i;
    }
    // The same commit again is a replay; the same run with another body is a conflict.
    auto again = archive_result_artifact(archive, profile());
    ASSERT_TRUE(again);
    // Rebuilds the same two records complete_run committed. Both commits below use it unchanged,
    // so only the artifact can decide between replay and conflict.
    const store::AgentWorkTransition completing{profile(), run_record(d.key, 6, 2), run_record(d.key, 1, 1)};
    EXPECT_EQ(store::commit_agent_work_transition(work(), completing, &*again), AgentWorkCode::ok);
    auto other = d;
    // The artifact id is part of the JSON, so this one byte changes the body and its digest while
    // the run key stays the same. The altered document still converts to a valid result, which
    // leaves the conflict to the store.
    other.id[8] = 0x77;
    auto other_result = archive_result_artifact(record_of(other), profile());
    ASSERT_TRUE(other_result);
    EXPECT_EQ(store::commit_agent_work_transition(work(), completing, &*other_result), AgentWorkCode::conflict);
  }
}

TEST_F(ArchiveStore, RowsAreTheRecordsWithTheirFieldsAndText) {
  const auto d = document_with_rows(7);
  const auto archive = record_of(d);
  ASSERT_EQ(complete_run(archive), AgentWorkCode::ok);
  auto read = store::read_agent_work_artifacts(work(), d.key, profile());
  ASSERT_TRUE(read && *read);
  // Indexes run on across the Rows fields: 0 and 1 come from "items", 2 from "more", and the text
  // field between them takes no number. Row 1 cites source 2 first and carries that source's
  // origin, even though its name value also cites source 1.
  const std::vector<store::AgentArtifactRecord> expected = {
      {0,
       "items",
       "https://a.example/",
       {"name"},
       3,
       R"([{"name":"name","value":{"kind":"text","value":"Lamp","sources":[1]}}])"},
      {1,
       "items",
       "https://b.example/",
       {"colour", "name"},
       3,
       R"([{"name":"colour","value":{"kind":"text","value":"Blue","sources":[2]}},)"
       R"({"name":"name","value":{"kind":"text","value":"Desk lamp","sources":[2,1]}}])"},
      {2,
       "more",
       "https://a.example/",
       {"note"},
       3,
       R"([{"name":"note","value":{"kind":"text","value":"line one\nline two","sources":[1]}}])"},
  };
  EXPECT_EQ((*read)->decoded.records, expected);

  // The record value the Work cites, by artifact id and index, rendered as one line per field.
  const auto never_retired = [](ProfileId) -> store::AgentWorkResult<bool> { return false; };
  const std::vector<std::pair<std::uint16_t, std::string>> texts = {
      {0, "name: Lamp"}, {1, "colour: Blue\nname: Desk lamp"}, {2, "note: line one\nline two"}};
  for (const auto& [index, text] : texts) {
    auto value = store::read_agent_work_record_value(work(), profile(), d.id, index, never_retired);
    ASSERT_TRUE(value) << index;
    // The rendered text holds a real line break where the record's JSON holds an escaped one. A
    // value with a break in it, as in row 2, therefore spans two lines of the result.
    EXPECT_EQ(value->value, text);
    EXPECT_EQ(value->title, expected[index].title);
    EXPECT_EQ(value->list, expected[index].list);
    EXPECT_EQ(value->run_key, d.key);
    EXPECT_FALSE(value->cut);
  }
  // Three rows have indexes 0 to 2, so 3 is the first one past the end. It is answered as refused,
  // not as a storage failure, because the stored body is sound.
  auto past = store::read_agent_work_record_value(work(), profile(), d.id, 3, never_retired);
  EXPECT_EQ(failure_of(past, AgentWorkCode::ok), AgentWorkCode::refused);

  // Row 1's seal by hand: tag, zero byte, id, the body's digest, the index little-endian, the row's JSON.
  std::string framed("nomvel.work.archived-row.v0001");
  // The tag was built from a C string and so stops before its terminator; the separating zero has
  // to be added explicitly.
  framed.push_back('\0');
  framed.append(reinterpret_cast<const char*>(d.id.data()), 16);
  framed.append(reinterpret_cast<const char*>(archive.digest.data()), 32);
  // The length is given because the second byte is zero and would otherwise end the string early.
  // Index 1 becomes 01 00, and the frame before the row's JSON is 30 + 1 + 16 + 32 + 2 = 81 bytes.
  framed.append("\x01\x00", 2);
  framed += expected[1].value;
  EXPECT_EQ(sealer_.seal_archived_source((*read)->decoded, 1), core::work::sha256_digest(framed));
}

TEST(ArchivedRowText, EachValueKind) {
  // The count is the largest 64-bit unsigned value, which a detour through a double would round,
  // so it shows that the digits survive writing and rendering exactly.
  const std::vector<ArchivedField> row = {
      {"price", ArchivedMoney{"12.50", "EUR", {1}}},
      {"image", ArchivedImageUrl{"https://a.example/i.png", {1}}},
      {"page", ArchivedUrl{"https://a.example/p", {1}}},
      {"name", ArchivedTextValue{"Lamp", {1}}},
      {"stock", ArchivedBoolean{true, {1}}},
      {"count", ArchivedUnsigned{18446744073709551615u, {1}}},
  };
  // The record's list of field names is left empty, yet the rendered text has every name:
  // rendering takes them from the row's JSON, in the order written there.
  const store::AgentArtifactRecord record{0, "items", "", {}, kArchivedRowRecordKind, write_archived_row(row)};
  EXPECT_EQ(render_archived_row(record),
            "price: 12.50 EUR\nimage: https://a.example/i.png\npage: https://a.example/p\nname: Lamp\n"
            "stock: true\ncount: 18446744073709551615");
  // The JSON is still readable here; the kind alone makes the result empty. Broken JSON below
  // gives the same empty text, so a caller cannot tell the two apart from the result.
  auto other_kind = record;
  other_kind.kind = 1;
  EXPECT_EQ(render_archived_row(other_kind), "");
  auto unreadable = record;
  unreadable.value = "[{";
  EXPECT_EQ(render_archived_row(unreadable), "");
}

TEST_F(ArchiveStore, BodiesThatDoNotOpenAgainstTheirRow) {
  const auto d = document_with_rows(9);
  const auto text = *write_archived_document(d);
  const auto digest_of = [](std::string_view t) { return core::work::sha256_digest(t); };
  const auto bytes = [](std::string_view t) {
    return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  // Inserted just after the opening brace, where JSON ignores whitespace. The document means the
  // same, so a refusal shows that the bytes are compared with the canonical form.
  auto spaced = text;
  spaced.insert(1, " ");
  auto positional = text;
  // The inner search starts at "items", so the match is the first text kind inside a row. The 13
  // replaced characters are exactly `"kind":"text"`.
  positional.replace(positional.find(R"("kind":"text")", positional.find(R"("items")")), 13, R"("kind":4)");
  auto titled = d;
  titled.page_title = "Lamps";  // a title under version 3
  const auto titled_text = *write_archived_document(titled);

  struct Case {
    std::string name;
    std::string body;
    // Changes the row the body is opened against. The first three cases leave the row alone and
    // vary the body; the last three keep a good body and change one identity in the row.
    std::function<void(store::AgentArtifactRow&)> row;
  };
  const std::vector<Case> cases = {
      {"one extra space", spaced, [](auto&) {}},
      {"an integer kind inside a row", positional, [](auto&) {}},
      {"a document the checker refuses", titled_text, [](auto&) {}},
      {"another run key", text, [](auto& r) { r.run_key[5] ^= 1; }},
      {"another artifact id", text, [](auto& r) { r.artifact_id[3] ^= 1; }},
      {"another profile", text, [](auto& r) { r.profile = *ProfileId::parse_canonical("01HYYYYYYYYYYYYYYYYYYYYYYY"); }},
  };
  for (const auto& c : cases) {
    // The digest always fits the case's body, so none of these cases can fail on the digest, and
    // each refusal comes from the codec.
    store::AgentArtifactRow row{d.key, d.id, profile(), digest_of(c.body)};
    c.row(row);
    EXPECT_EQ(failure_of(codec_.decode(row, bytes(c.body)), std::uint8_t{0}), kArchiveBodyRefused) << c.name;
    // The same body and row through the store's own reader: the codec's specific refusal reaches
    // the caller as a plain storage failure.
    const auto read =
        store::read_agent_artifact(codec_, row.run_key, row.artifact_id, row.profile, row.digest, bytes(c.body));
    EXPECT_EQ(failure_of(read, AgentWorkCode::ok), AgentWorkCode::storage_failed) << c.name;
  }
  // The digest is the store's own check, before the codec is asked.
  auto wrong = digest_of(text);
  // Body, key, id and profile are all right here; one flipped bit in the digest is the only
  // difference.
  wrong[0] ^= 1;
  EXPECT_EQ(
      failure_of(store::read_agent_artifact(codec_, d.key, d.id, profile(), wrong, bytes(text)), AgentWorkCode::ok),
      AgentWorkCode::storage_failed);

  // Stored as it stands in the real table, a body with one extra space fails its read, and the commit of a result
  // whose body is not canonical is refused before anything is written.
  put_raw(d.key, d.id, spaced);
  auto read = store::read_agent_work_artifacts(work(), d.key, profile());
  EXPECT_EQ(failure_of(read, AgentWorkCode::ok), AgentWorkCode::storage_failed);
  auto archive = record_of(document_with_rows(10));
  auto spaced_archive = archive;
  auto spaced_json = *archive.json;
  spaced_json.insert(1, " ");
  spaced_archive.json = std::make_shared<const std::string>(spaced_json);
  // Digest and length are brought in line with the altered JSON, so the extra space is the only
  // thing left to refuse.
  spaced_archive.digest = digest_of(spaced_json);
  spaced_archive.length = spaced_json.size();
  EXPECT_EQ(failure_of(archive_result_artifact(spaced_archive, profile()), std::uint8_t{0}), kArchiveBodyRefused);
}

std::string picture() {
  // Eight by six pixels at four bytes each is 192 bytes. picture_reference states the same width
  // and height, so change the sizes in both places together.
  const std::vector<std::uint8_t> rgba(8 * 6 * 4, 90);
  return *image::encode_png_rgba(rgba, 8, 6);
}

// Builds a reference that matches the archive and the PNG in everything except, where a test wants
// it, the row index and the seal passed as source.
core::work::WorkRecordMediaRefV1 picture_reference(const ArchivedDocument& d, std::uint16_t record, std::string source,
                                                   const std::string& png) {
  namespace ids = core::work::ids;
  // Splits the 16 id bytes into two big-endian halves, so the extraction id names the stored
  // artifact. For id 12, hi is 0x018f000000000000 and lo is 12.
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | d.id[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | d.id[static_cast<std::size_t>(i)];
  core::work::WorkRecordMediaRefV1 ref;
  ref.profile = profile();
  ref.work = ids::WorkId(core::Ulid{2, 1});
  ref.execution = ids::WorkExecutionId(core::Ulid{3, 1});
  ref.attempt = ids::WorkAttemptId(core::Ulid{4, 1});
  ref.step = ids::WorkStepId(core::Ulid{5, 1});
  ref.extraction = ids::WorkArtifactId(core::Ulid{hi, lo});
  ref.record = record;
  ref.source = std::move(source);
  // Hex digest of the encoded PNG bytes, not of the pixels, so it must be taken from the same
  // string that is handed to the store.
  ref.digest = core::work::sha256_hex(png);
  ref.width = 8;
  ref.height = 6;
  ref.origin = core::work::WorkRecordMediaOriginV1::NativeCrop;
  return ref;
}

TEST_F(ArchiveStore, APictureIsAdmittedOnlyWithItsRowsSeal) {
  const auto d = document_with_rows(12);
  const auto archive = record_of(d);
  ASSERT_EQ(complete_run(archive), AgentWorkCode::ok);
  const auto opened = open_stored_archive({d.key, d.id, d.profile, archive.digest, archive.length}, *archive.json);
  ASSERT_TRUE(opened.archive);
  // The seal is dereferenced unchecked, so the row must exist. That is why the case for a row past
  // the last borrows the seal of row 2.
  const auto seal_hex = [&](std::size_t row) { return core::hex_lower(*seal_archived_source(*opened.archive, row)); };
  const store::RecordMediaProvenance provenance{journal_, codec_, sealer_};
  const std::string png = picture();

  // Turns a result into an optional refusal, where an empty optional means the picture was stored.
  const auto refused_with = [](const store::WorkStoreResult<void>& r) {
    return r ? std::optional<store::WorkStoreRefusal>() : std::optional(r.error());
  };
  struct Case {
    std::string name;
    std::uint16_t record;
    std::string source;
    std::optional<store::WorkStoreRefusal> expected;
  };
  // The first case pairs a genuine seal of row 0 with record 1, so a valid seal is not enough; it
  // has to belong to the row named. The accepted case comes last, so the refused ones run while no
  // picture has been stored yet.
  const std::vector<Case> cases = {
      {"the seal of another row", 1, seal_hex(0), store::WorkStoreRefusal::StorageFailure},
      {"a row past the last", 3, seal_hex(2), store::WorkStoreRefusal::StorageFailure},
      {"row 1 with its own seal", 1, seal_hex(1), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ref = picture_reference(d, c.record, c.source, png);
    EXPECT_EQ(refused_with(store::store_work_record_media(*hub_, provenance, profile(), ref, png)), c.expected)
        << c.name;
  }
  // The reference is built anew from the same inputs, and the bytes that come back must equal the
  // PNG that was stored.
  auto read = store::read_work_record_media(*hub_, profile(), picture_reference(d, 1, seal_hex(1), png));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), png);
}

}  // namespace archive_store_test
}  // namespace nomvel::agentic::agent_work_artifact
