// The program's store set-up on a real store in a fresh folder: an extraction run committed with its archive
// reads back through the Work store call as the cited row's value, which a store
// opened without the agent journal's rules cannot answer.

#include "nomvel/desktop/program_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/agentic/agent_work_artifact/archive_store.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/hub/work_call.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/store_startup.hpp"

namespace program_store_test {

using namespace nomvel;
using namespace std::chrono_literals;
namespace aw = agentic::agent_work_artifact;
namespace wires = agentic::wires;

// Builds one archive in memory, commits it to a store in a fresh folder as the two transitions of
// a run, and asks the store for one row of it. The helper cite_committed_row drives the whole
// path: open, save the session, commit, submit the call, wait for the answer, stop, delete the
// folder. The archive, the run records and the cited id all derive from the same sample, because
// key, id and profile have to agree for the row to be found. The tests change only the opener and
// the row index, so a different answer comes from one of those two.
const core::ids::ProfileId kProfile = *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0M2");

// A finished extraction of one Rows field with two rows, each citing the one source.
aw::ArchiveRecord lamp_archive() {
  aw::ArchivedSource s;
  s.fields_complete = true;
  s.observation = 5;
  s.observation_generation = 6;
  s.captured_millis = 1'000;
  s.id = 1;
  s.origin = "https://a.example/";
  s.role = "paragraph";
  s.field = 2;
  s.context = {1, 2, 3};
  s.context_generation = 1;
  s.navigation_epoch = 1;
  s.frame_generation = 1;
  s.invocation = 1;
  s.snapshot = 1;
  s.reference = 1;
  s.content = wires::ArchivedSourceText{"Lamp 12.50 EUR, desk lamp"};
  aw::ArchivedDocument d;
  d.version = 3;
  d.id = {0x01, 0x8f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  d.profile = kProfile.to_string();
  // Byte 0 is 0xA0, byte 31 is 7 and the bytes between are zero. The last test value compares
  // run_key with this key, so it must reach the run record unchanged.
  d.key = {0xA0};
  d.key[31] = 7;
  d.schema = 11;
  d.observation = 5;
  d.generation = 6;
  d.captured_millis = 1'000;
  d.sources = {s};
  // Row 0 holds "Lamp" and row 1 "Desk lamp"; the {1} after each value cites the source whose id
  // is 1, set above. Changing that id alone would leave the citations pointing at no source.
  d.fields = {{"items", wires::ArchivedRows{{{{"name", wires::ArchivedTextValue{"Lamp", {1}}}},
                                             {{"name", wires::ArchivedTextValue{"Desk lamp", {1}}}}}}}};
  aw::ArchiveRecord r;
  r.json = std::make_shared<const std::string>(aw::write_archived_document(d).value());
  r.key = d.key;
  r.caller.key = d.key;
  // Digest and length are taken from the written JSON, so both have to follow the assignment of
  // r.json.
  r.digest = core::work::sha256_digest(*r.json);
  r.id = d.id;
  r.length = r.json->size();
  return r;
}

// Lays the record out by byte offset: 1 at byte 0, the status at 1, the sequence at 15, the owner
// from 16 and the archive's key from 32, with everything else zeroed by r{}. The key is what ties
// the run to its archive. An owner longer than 16 bytes would have its tail overwritten by the
// key.
store::AgentWorkRecord run_record(const aw::ArchiveRecord& archive, const store::OwnerIncarnation& owner,
                                  std::uint8_t status, std::uint8_t sequence) {
  store::AgentWorkRecord r{};
  r[0] = 1;
  r[1] = status;
  r[15] = sequence;
  std::copy(owner.begin(), owner.end(), r.begin() + 16);
  std::copy(archive.key.begin(), archive.key.end(), r.begin() + 32);
  return r;
}

// Reads the archive's 16 id bytes big-endian into two halves, most significant byte first. For the
// sample, 01 8f 00 ... gives hi = 0x018F000000000000, and the final byte gives lo = 7.
core::work::ids::WorkArtifactId extraction_of(const aw::ArchiveRecord& archive) {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = (hi << 8) | archive.id[i];
    lo = (lo << 8) | archive.id[8 + i];
  }
  return core::work::ids::WorkArtifactId(core::Ulid{hi, lo});
}

using Opener = std::function<store::StoreResult<store::StoreClient>(const std::string&)>;

// Opens a store with `open`, names the profile in the session, commits the archive's run to completion with the
// program's rules, and asks the Work store call for row `index` of the archive.
std::optional<store::WorkCallAnswer> cite_committed_row(const Opener& open, std::uint16_t index) {
  // Process id and test name keep parallel runs apart. Calls within one test share the path, so
  // whatever an earlier call left there is removed first.
  const auto folder =
      std::filesystem::temp_directory_path() / ("nomvel-program-store-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Declared outside the block so that the port is destroyed at its end, before the folder under
  // it is deleted, while the answer survives.
  std::optional<store::WorkCallAnswer> cited;
  {
    auto opened = open(folder.string());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display_text());
    if (!opened) return std::nullopt;
    desktop::StoreClientPort port(std::move(*opened));
    core::BoundedSessionState session;
    // The run and the work call below both use kProfile, so the profile is saved and flushed
    // before either.
    session.profiles.push_back({kProfile, "Lamps", core::ProfileKind::Named});
    port.save_session_snapshot(core::bound_session(session));
    EXPECT_TRUE(port.flush_application_settings(platform::real_clock().now() + 10s));

    // A path-located store keeps agent work in the registry and claims no owner: the run is committed on the
    // actor's own thread with the program's rules, as the agent-work store commits it.
    const auto rules = desktop::program_agent_work_rules();
    const auto archive = lamp_archive();
    const store::OwnerIncarnation owner{};
    // Kept as a variable because the second transition passes these same bytes as the record that
    // came before it.
    const auto first = run_record(archive, owner, 1, 1);
    auto artifact = aw::archive_result_artifact(archive, kProfile);
    EXPECT_TRUE(artifact);
    if (!artifact) return std::nullopt;
    const auto committed =
        port.client().request<store::AgentWorkCode>(store::StoreCommandKind::list_chats, [&](store::StoreHub& hub) {
          // Both transitions go through one connection: status 1 with sequence 1 and no earlier
          // record, then status 6 with sequence 2, which also carries the artifact.
          auto code = store::with_agent_work_database(*hub.hub_state(), [&](store::Connection& c) {
            const store::AgentWorkStore work{c, *rules.journal, *rules.codec};
            const auto opened = store::commit_agent_work_transition(work, {kProfile, first, std::nullopt}, nullptr);
            // Returning here keeps the first refusal's own code, so the failure message shows it
            // and not a follow-on error from the second transition.
            if (opened != store::AgentWorkCode::ok) return opened;
            return store::commit_agent_work_transition(work, {kProfile, run_record(archive, owner, 6, 2), first},
                                                       &*artifact);
          });
          // No result from the database access becomes unavailable, and so does a failed request
          // below, so one comparison with ok covers every layer.
          return code.value_or(store::AgentWorkCode::unavailable);
        });
    EXPECT_EQ(committed.value_or(store::AgentWorkCode::unavailable), store::AgentWorkCode::ok);

    namespace req = core::work::store::request;
    auto [heard, receiver] = base::make_reply<store::WorkCallAnswer>();
    // The work id is newly generated and stored nowhere in this test; the row is named by the
    // extraction id and the index.
    const auto request = core::work::store::WorkStoreRequest(
        req::Evidence{core::work::ids::WorkId::generate(), {extraction_of(archive), index}});
    EXPECT_EQ(store::submit_work_document_command(
                  port.client(), kProfile, request,
                  [heard = std::move(heard)](store::WorkCallAnswer a) mutable { heard.send(std::move(a)); }),
              store::WorkDocumentAdmission::Accepted);
    // Accepted above only means that the call was taken; the answer arrives here. After ten
    // seconds without one, cited stays empty and the caller's assertion fails.
    if (auto got = receiver.recv_until(platform::real_clock().now() + 10s)) cited = std::move(*got);
    EXPECT_TRUE(port.stop_storage_actor(platform::real_clock().now() + 10s));
  }
  std::filesystem::remove_all(folder);
  return cited;
}

TEST(ProgramStore, ACommittedArchiveReadsBackThroughTheProgramsOwnSetUp) {
  const auto program = [](const std::string& folder) {
    return desktop::open_program_store(folder, store::WorkStorageChoice{});
  };
  struct Case {
    std::uint16_t index;
    std::string value;
  };
  // Each case opens, fills and deletes a store of its own, so no case can read what an earlier one
  // committed.
  for (const Case& c : {Case{0, "name: Lamp"}, Case{1, "name: Desk lamp"}}) {
    const auto cited = cite_committed_row(program, c.index);
    ASSERT_TRUE(cited) << c.index;
    const auto* value = std::get_if<store::work_call_answer::RecordValue>(&*cited);
    // 255 is printed when the answer is neither a record value nor a failure with a code.
    ASSERT_NE(value, nullptr) << c.index << " failed with " << int(store::work_call_failure(*cited).value_or(255));
    EXPECT_EQ(value->value.value, c.value);
    EXPECT_EQ(value->value.title, "items");
    EXPECT_EQ(value->value.detail, "https://a.example/");
    EXPECT_EQ(value->value.run_key, lamp_archive().key);
  }
  // A row the archive does not hold is refused, not read past its end.
  const auto past = cite_committed_row(program, 2);
  ASSERT_TRUE(past);
  EXPECT_TRUE(store::work_call_failure(*past).has_value());
}

// The commit still uses the program's rules, passed in by hand, so it succeeds here too. Only the
// opener differs, and the call is then answered with the unavailable failure instead of the row.
TEST(ProgramStore, AStoreOpenedWithoutTheJournalsRulesCannotReadTheArchive) {
  const auto plain = [](const std::string& folder) {
    return store::open_store_at_startup(folder, store::WorkStorageChoice{});
  };
  const auto cited = cite_committed_row(plain, 0);
  ASSERT_TRUE(cited);
  EXPECT_EQ(store::work_call_failure(*cited), store::kWorkCallUnavailable);
}

}  // namespace program_store_test
