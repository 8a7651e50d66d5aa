// The two heavy paths of Work media: an avatar photo of 8,000 × 8,000 pixels shrunk to 256 (the decoder holds the
// whole picture, the filter reads every pixel), and a record picture stored beside 256 others (the insert's counts
// sum every stored picture's length).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_work_fakes.hpp"
#include "jpeg_sample.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/profile_avatar_photo.hpp"
#include "nomvel/store/hub/work_record_media.hpp"
#include "nomvel/store/migrations.hpp"

namespace work_media_bench {

using namespace nomvel::store;
using nomvel::core::ids::ProfileId;

// The JPEG is made once, before the timed loop. At three bytes a pixel the picture unpacks to
// 192,000,000 bytes, while input_bytes reports only the compressed size.
void BM_NormalizeEightThousandSquareJpeg(benchmark::State& state) {
  int y = 0;
  const std::string jpeg = test_support::encode_jpeg(8'000, 8'000, 3, 85, [&](std::vector<unsigned char>& row) {
    // Dividing by 3 gives the three bytes of a pixel the same value, so the picture is a grey ramp
    // that shifts by one each row. In row 2, byte 7 belongs to pixel 2 and becomes 4; in row 1,
    // pixel 255 reaches 256 and wraps to 0.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>((i / 3 + y) & 0xFF);
    ++y;
  });
  for (auto _ : state) {
    auto photo = normalize_profile_avatar_photo(jpeg);
    if (!photo) state.SkipWithError("the photo was refused");
    benchmark::DoNotOptimize(photo);
  }
  state.counters["input_bytes"] = static_cast<double>(jpeg.size());
}
// The count is fixed at three, so the library does not choose one from the measured time.
BENCHMARK(BM_NormalizeEightThousandSquareJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

// A sealer without state or key: the seal is the plain SHA-256 of the record's value, which lets
// the benchmark compute the expected one itself.
class Sealer final : public ArchivedSourceSealer {
 public:
  std::optional<std::array<std::uint8_t, 32>> seal_archived_source(const DecodedAgentArtifact& artifact,
                                                                   std::uint16_t index) const override {
    // Looks for the record by its own index field, not by its place in the list; the first match
    // wins, and an index that no record carries gives nullopt.
    for (const auto& record : artifact.records) {
      if (record.index == index) return nomvel::core::work::sha256_digest(record.value);
    }
    return std::nullopt;
  }
};

void BM_StoreRecordPictureBesideTwoHundredFiftySix(benchmark::State& state) {
  auto registry = Connection::open_in_memory();
  if (!registry || !apply_migration_list(*registry, work_migration_list())) {
    return state.SkipWithError("no Work database");
  }
  StoreHubState hub(std::move(*registry));
  const ProfileId profile(nomvel::core::Ulid{1, 5});
  const auto run = agent_work_fakes::record(1, 6, 1);
  const auto result = agent_work_fakes::artifact(1, profile, 0x41, {{0, "", "", {}, 1, "the source"}});
  // The span does not own its bytes, so they have to outlive the execute call. A temporary passed
  // to it does, since it lives until the end of the full expression.
  const auto span = [](const auto& bytes) { return Param(std::span<const std::uint8_t>(bytes)); };
  // Both rows use run_key(1), which ties the artifact to its run; the run goes in first.
  if (!hub.registry.execute("INSERT INTO agent_work_runs(run_key, record, terminal) VALUES (?1, ?2, 1)",
                            {span(agent_work_fakes::run_key(1)), span(run)}) ||
      !hub.registry.execute("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            {span(agent_work_fakes::run_key(1)), Param(profile.to_string()), span(result.artifact_id),
                             span(result.digest), Param(result.body)})) {
    return state.SkipWithError("cannot store the extraction");
  }
  // 256 pictures of 60 KiB under other profiles: the table's sum reads every one of them.
  if (!hub.registry.execute_script("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 255) "
                                   "INSERT INTO work_record_media SELECT printf('%026d', n / 128), printf('W%025d', "
                                   "0), printf('E%025d', 0), printf('A%025d', 0), printf('S%025d', n / 10), n, "
                                   "X'41414141414141414141414141414141', X'7B7D', zeroblob(61440) FROM k")) {
    return state.SkipWithError("cannot store the pictures");
  }
  const std::vector<std::uint8_t> rgba(32 * 24 * 4, 90);
  const std::string png = *nomvel::image::encode_png_rgba(rgba, 32, 24);
  nomvel::core::work::WorkRecordMediaRefV1 ref;
  ref.profile = profile;
  // Built from the same 0x41 that artifact() was given, so the reference names the extraction
  // stored above.
  ref.extraction = nomvel::core::work::ids::WorkArtifactId(nomvel::core::Ulid{0x4141414141414141, 0x4141414141414141});
  // The hex form of the digest that Sealer returns for the record holding this text; the two texts
  // have to stay equal.
  ref.source = nomvel::core::hex_lower(nomvel::core::work::sha256_digest("the source"));
  // Taken over the encoded PNG, not the pixels; the width and height below likewise repeat what
  // was encoded.
  ref.digest = nomvel::core::work::sha256_hex(png);
  ref.width = 32;
  ref.height = 24;
  const agent_work_fakes::FakeJournal journal;
  const agent_work_fakes::FakeCodec codec;
  const Sealer sealer;
  const RecordMediaProvenance provenance{journal, codec, sealer};
  std::uint64_t step = 0;
  for (auto _ : state) {
    // A new step for every iteration, starting at 1, so no reference is used twice.
    ref.step = nomvel::core::work::ids::WorkStepId(nomvel::core::Ulid{9, ++step});
    auto stored = store_work_record_media(hub, provenance, profile, ref, png);
    if (!stored) state.SkipWithError("the picture was refused");
    // The stored picture is deleted off the clock, bringing the table back to the 256 others.
    // Otherwise each iteration would sum one picture more than the last.
    state.PauseTiming();
    (void)hub.registry.execute("DELETE FROM work_record_media WHERE profile_id = ?1", {Param(profile.to_string())});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreRecordPictureBesideTwoHundredFiftySix)->Unit(benchmark::kMicrosecond);

}  // namespace work_media_bench
