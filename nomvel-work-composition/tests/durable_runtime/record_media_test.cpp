/*
 * Drives the pictures of a page's records through their two stages, admission and settling, with
 * fakes in place of the page run, the store and the observers. Admission takes the plan once, may
 * drop candidates whose records already have a public picture address, reports its events and
 * hands the rest to the page run. Settling is a coroutine that a later tick repeats until the
 * pictures are ready; it then counts them and asks the store for one at a time. Later tests cover
 * silent observers, the rule for stopping a run, and cancellation during a store request.
 */
#include "nomvel/work_composition/durable_runtime/record_media.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"
#include "support/fake_browse_task.hpp"
#include "support/fake_durable_runtime.hpp"
#include "support/fake_record_media.hpp"

namespace nomvel::work_composition::durable_runtime {
namespace {

namespace media_event = seams::record_media_event;
using agentic::agent_protocol::BoundTarget;
using seams::MediaCandidate;
using seams::MediaIdentity;
using seams::PageRunPhase;
using seams::RecordMediaEvent;
using seams::SettledMedia;
using seams::StoredRecordMedia;
using work_composition_support::RecordingWorkLog;
using FakeHold = work_composition_support::FakeMediaHold;
using FakeOutcome = work_composition_support::FakeMediaOutcome;
using work_composition_support::FakeMediaServices;
using work_composition_support::RecordingMediaObserver;
using work_composition_support::Waiters;

// ---- Stand-ins ------------------------------------------------------------------------------------------------------

class FakePageRunMedia final : public seams::PageRunMedia {
 public:
  // Gives the plan away once; a second call finds nothing, so a plan cannot be admitted twice from
  // the same record.
  std::optional<seams::MediaPlan> take_media_plan() override { return std::exchange(plan, std::nullopt); }
  // Notes the plan and the retry flag before answering, so a test can tell a plan that was offered
  // and refused from one that was never offered.
  bool admit_media_plan(seams::MediaPlan given, bool retry) override {
    admitted.push_back(std::move(given));
    retries.push_back(retry);
    return accepts;
  }
  // Counts calls that find nothing too, which lets a test tell a step that looked and must wait
  // from one that never looked.
  std::optional<std::vector<SettledMedia>> take_settled_media() override {
    ++settled_takes;
    return std::exchange(settled, std::nullopt);
  }

  std::optional<seams::MediaPlan> plan;
  bool accepts = true;
  std::vector<seams::MediaPlan> admitted;
  std::vector<bool> retries;
  // Empty means that the pictures are not ready yet, and settling has to be tried again.
  std::optional<std::vector<SettledMedia>> settled;
  int settled_takes = 0;
};

// Fills the whole identity with one byte, so different seeds cannot collide and a picture matches
// a candidate when both use the same seed.
MediaIdentity identity_of(std::uint8_t seed) {
  MediaIdentity id{};
  id.fill(seed);
  return id;
}

// A binding that is current until the wall clock passes 2027, or one whose permits are used up.
std::shared_ptr<BoundTarget> binding(bool current) {
  auto target = std::make_shared<BoundTarget>();
  target->expiry = {.seconds = 1'800'000'000};
  // Both variants share one expiry, so the permit count alone separates a current binding from a
  // spent one.
  target->permits = current ? 1 : 0;
  return target;
}

MediaCandidate candidate(std::uint16_t record, std::uint8_t seed, bool current = true) {
  MediaCandidate c;
  c.record = record;
  c.identity = identity_of(seed);
  c.binding = binding(current);
  return c;
}

// To be stored, a picture must agree with a planned candidate in both record and identity, so
// tests pass the same two numbers here and to candidate(). The bytes are shared, which lets the
// last test watch when they are released.
SettledMedia picture(std::uint16_t record, std::uint8_t seed, std::uint8_t kind, std::string bytes = "png bytes") {
  SettledMedia p;
  p.record = record;
  p.identity = identity_of(seed);
  p.fetch_kind = kind;
  p.width = 120;
  p.height = 90;
  p.bytes = std::make_shared<const std::string>(std::move(bytes));
  return p;
}

// The collection whose "photo" field holds a public picture address, and an extraction where records 0 and 2 have
// one.
open_objective::SiteCollectionSpec photo_collection() {
  open_objective::SiteCollectionSpec spec;
  spec.image_fields = {"photo"};
  spec.limit = 8;
  return spec;
}
seams::ExtractionResult extraction_with_public_records_0_and_2() {
  using Kind = seams::ExtractedValueKind;
  const seams::ExtractedRecord with{{seams::extracted_value("photo", Kind::ImageUrl, "https://img.example.net/a.jpg")}};
  const seams::ExtractedRecord without{{seams::extracted_value("name", Kind::Text, "Lamp")}};
  seams::ExtractionResult result;
  result.outputs = {seams::extracted_output(seams::ExtractedOutputKind::Records, {with, without, with})};
  return result;
}

// Counts, kinds and names only: no address, text or byte of a record.
void expect_redacted(const std::vector<std::string>& lines) {
  // The three searched strings are what the fixtures put into records: the host of the public
  // address, the name text, and the byte with which the storing test fills its picture.
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("work: phase=")) << line;
    EXPECT_TRUE(line.ends_with("; content=redacted")) << line;
    EXPECT_EQ(line.find("example.net"), std::string::npos) << line;
    EXPECT_EQ(line.find("Lamp"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x89'), std::string::npos) << line;
  }
}

// One complete setup for each case. The observer and the log are declared before media because
// media is built with pointers to them, and members are constructed in order of declaration and
// destroyed in reverse.
struct Media {
  platform::ManualClock clock;
  FakePageRunMedia record;
  FakeMediaServices services;
  FakeOutcome outcome;
  RecordingMediaObserver observer;
  RecordingWorkLog log;
  open_objective::SiteCollectionSpec collection = photo_collection();
  seams::ExtractionResult extraction = extraction_with_public_records_0_and_2();
  asio::io_context loop;
  PageRecordMedia media{public_asset_authority(open_objective::describe_task_shape(nullptr, 1, 4, 2)),
                        RecordMediaObservers{&observer, &log}};

  void admit(seams::MediaHandOverHold* hold = nullptr, std::uint8_t resume_mode = kResumeModeUnset) {
    media.admit(MediaAdmission{.record = record,
                               .clock = clock,
                               .hold = hold,
                               .resume_mode = resume_mode,
                               .work_memory = true,
                               .collection = collection,
                               .extraction = &extraction});
  }
  // Runs one settling step to its end, or to its first wait.
  void settle(bool with_outcome = true) {
    // The handler discards an exception from the coroutine, so a failed step shows up only through
    // the expectations that follow.
    asio::co_spawn(
        loop,
        media.settle(MediaSettling{
            .record = record, .services = services, .clock = clock, .outcome = with_outcome ? &outcome : nullptr}),
        [](std::exception_ptr) {});
    // An io_context that has run out of work stays stopped and would run nothing, so it is
    // restarted before each step. poll() runs what is ready and returns without blocking, which
    // leaves a coroutine suspended if the fake store is holding its answer.
    loop.restart();
    loop.poll();
  }
};

// ---- Admission ------------------------------------------------------------------------------------------------------

TEST(RecordMediaAdmission, WithoutAPlanReportsTheAuthorityResolutionAndReadAndNothingToWaitFor) {
  struct Case {
    const char* what;
    bool hold;
    std::optional<std::uint8_t> page_status;
    std::uint8_t read;
  };
  // The read status comes from the hold and is 0 without one, so the page status 1 in the first
  // row never reaches the media. The second row shows that original_public follows the presence of
  // a hold, even when that hold has no current page.
  const Case cases[] = {
      {"no hold", false, 1, 0},
      {"a hold without a current page", true, std::nullopt, 0},
      {"a hold on a page read elsewhere", true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Media m;
    FakeHold hold(c.page_status);
    m.admit(c.hold ? &hold : nullptr);
    // The order is part of the check. There is no Source event, because that one reports the
    // counts of a plan and none was taken.
    EXPECT_EQ(m.observer.names(), (std::vector<std::string_view>{"PublicAssetAuthority", "PublicAssetResolution",
                                                                 "OriginalRead", "Admitted"}));
    EXPECT_EQ(*m.observer.find<media_event::OriginalRead>(), media_event::OriginalRead{c.read});
    EXPECT_EQ(m.observer.find<media_event::PublicAssetResolution>()->original_public, c.hold);
    const auto& admitted = *m.observer.find<media_event::Admitted>();
    EXPECT_EQ(admitted.plans, 0u);
    EXPECT_FALSE(admitted.native_started);
    EXPECT_TRUE(admitted.work_memory);
    EXPECT_EQ(m.log.lines,
              (std::vector<std::string>{"work: phase=page event=record_media_admitted plans=0 "
                                        "original_crop_permits=0 native_started=false; content=redacted"}));
    EXPECT_TRUE(m.record.admitted.empty());
    EXPECT_TRUE(m.media.settled());
    // Settled at once: no settling step reads the record or reports anything.
    m.settle();
    EXPECT_EQ(m.record.settled_takes, 0);
    EXPECT_EQ(m.observer.find<media_event::Settled>(), nullptr);
  }
}

// Starts with every condition met and then changes one at a time, so each is shown to be
// necessary. After an admission the same arguments give false, which is what keeps a repeated tick
// from admitting again.
TEST(RecordMediaAdmission, RunsOnceOnlyForATerminalRunWithACollectionALeaseAndItsOutcomeTaken) {
  Media m;
  EXPECT_TRUE(m.media.admission_due(PageRunPhase::Terminal, true, true, true));
  for (const auto phase : {PageRunPhase::Running, PageRunPhase::Closing, PageRunPhase::Uncertain}) {
    EXPECT_FALSE(m.media.admission_due(phase, true, true, true)) << seams::page_run_phase_name(phase);
  }
  EXPECT_FALSE(m.media.admission_due(PageRunPhase::Terminal, false, true, true)) << "no collection";
  EXPECT_FALSE(m.media.admission_due(PageRunPhase::Terminal, true, false, true)) << "no lease";
  EXPECT_FALSE(m.media.admission_due(PageRunPhase::Terminal, true, true, false)) << "outcome not taken";
  m.admit();
  EXPECT_FALSE(m.media.admission_due(PageRunPhase::Terminal, true, true, true)) << "already admitted";
  // Admission must also be harmless when called again without asking admission_due first: the
  // number of events may not grow.
  const std::size_t events = m.observer.events.size();
  m.admit();
  EXPECT_EQ(m.observer.events.size(), events) << "a second admission does nothing";
}

TEST(RecordMediaAdmission, WithAPlanReportsItsSourceAndPermitsAndHandsItOn) {
  Media m;
  seams::MediaPlan plan;
  // Eleven different numbers, so two counts exchanged on the way to the event or the page run
  // would be noticed.
  plan.counts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The middle candidate has a spent binding. It still counts as a plan and is handed on, but not
  // as a crop permit, hence plans=3 and original_crop_permits=2 below.
  plan.candidates = {candidate(0, 1), candidate(1, 2, false), candidate(3, 3)};
  m.record.plan = plan;
  // Read status 0 rules out a public retry. The hold itself makes original_public true, and resume
  // mode 2 makes sign_in_resumed true, so both flags of the resolution are set.
  FakeHold hold(0);
  m.admit(&hold, 2);

  EXPECT_EQ(m.observer.names(), (std::vector<std::string_view>{"Source", "PublicAssetAuthority",
                                                               "PublicAssetResolution", "OriginalRead", "Admitted"}));
  EXPECT_EQ(*m.observer.find<media_event::Source>(), plan.counts);
  // describe_task_shape(nullptr, 1, 4, 2): 3, 1, 1, 2, then nothing of a spec.
  EXPECT_EQ(*m.observer.find<media_event::PublicAssetAuthority>(),
            (media_event::PublicAssetAuthority{.isolated_public = 1, .public_policy = 1, .identified_account = 2}));
  EXPECT_EQ(*m.observer.find<media_event::PublicAssetResolution>(), (media_event::PublicAssetResolution{1, 1}));
  EXPECT_EQ(*m.observer.find<media_event::Admitted>(), (media_event::Admitted{.plans = 3,
                                                                              .original_crop_permits = 2,
                                                                              .native_started = true,
                                                                              .public_asset_retry = false,
                                                                              .work_memory = true}));
  ASSERT_EQ(m.record.admitted.size(), 1u);
  EXPECT_EQ(m.record.admitted[0].counts, plan.counts);
  EXPECT_EQ(m.record.admitted[0].candidates.size(), 3u);
  EXPECT_EQ(m.record.retries, std::vector<bool>{false});
  EXPECT_TRUE(m.media.settling());
  EXPECT_EQ(m.log.lines.back(),
            "work: phase=page event=record_media_admitted plans=3 original_crop_permits=2 native_started=true; "
            "content=redacted");
}

// Modes 0 and 2 count as resumed after a sign-in, 1 and 3 do not. All four are tried because the
// rule is not a simple threshold.
TEST(RecordMediaAdmission, SignInResumedFollowsTheResumeMode) {
  for (const std::uint8_t mode : {0, 1, 2, 3}) {
    Media m;
    m.admit(nullptr, mode);
    EXPECT_EQ(m.observer.find<media_event::PublicAssetResolution>()->sign_in_resumed, mode == 0 || mode == 2)
        << int(mode);
  }
}

TEST(RecordMediaAdmission, APublicRetryDropsTheCandidatesOfPublicRecords) {
  struct Case {
    const char* what;
    std::uint8_t read;
    std::uint8_t resume_mode;
    bool retry;
  };
  // A retry needs both read status 1 and an unset resume mode; each of the other rows breaks one
  // of these. Note that mode 0 is a real mode and not the same as unset.
  const Case cases[] = {
      {"readable in place before any resume", 1, kResumeModeUnset, true},
      {"readable in place after a resume", 1, 0, false},
      {"not readable in place", 2, kResumeModeUnset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Media m;
    // Record 2 has two candidates, and both must go in a retry because the choice is made by
    // record. Of records 0, 1, 2 and 2 only record 1 is left, since 0 and 2 have a public address
    // in the extraction.
    m.record.plan = seams::MediaPlan{{}, {candidate(0, 1), candidate(1, 2), candidate(2, 3), candidate(2, 4)}};
    FakeHold hold(c.read);
    m.admit(&hold, c.resume_mode);
    EXPECT_EQ(m.observer.find<media_event::Admitted>()->public_asset_retry, c.retry);
    ASSERT_EQ(m.record.retries, std::vector<bool>{c.retry});
    std::vector<std::uint16_t> handed;
    for (const auto& k : m.record.admitted[0].candidates) handed.push_back(k.record);
    if (c.retry) {
      EXPECT_EQ(handed, std::vector<std::uint16_t>{1});
      EXPECT_EQ(m.observer.find<media_event::Admitted>()->plans, 1u);
      // Written before the admission line. The 2 matches the number of public records, not the
      // three candidates dropped, and the 1 is the candidate left for the page run.
      EXPECT_EQ(m.log.lines.front(),
                "work: phase=record_media public_candidates=2 native_supplements=1; content=redacted");
    } else {
      EXPECT_EQ(handed, (std::vector<std::uint16_t>{0, 1, 2, 2}));
      EXPECT_EQ(m.log.lines.size(), 1u);
    }
    expect_redacted(m.log.lines);
  }
}

// Covers the two ways in which an existing plan leads to no work. Both must end settled, or the
// run would go on waiting for pictures that nobody is fetching.
TEST(RecordMediaAdmission, NothingLeftOrARefusedPlanStartsNothingAndSettles) {
  {
    SCOPED_TRACE("refused");
    Media m;
    m.record.plan = seams::MediaPlan{{}, {candidate(1, 1)}};
    m.record.accepts = false;
    m.admit();
    // The plan did reach the page run, so it is the refusal that keeps native_started false.
    EXPECT_EQ(m.record.admitted.size(), 1u);
    EXPECT_FALSE(m.observer.find<media_event::Admitted>()->native_started);
    EXPECT_TRUE(m.media.settled());
  }
  {
    SCOPED_TRACE("every candidate public");
    Media m;
    m.record.plan = seams::MediaPlan{{}, {candidate(0, 1), candidate(2, 2)}};
    // Read status 1 with no resume mode causes a public retry, and as both candidates belong to
    // public records the plan ends up empty.
    FakeHold hold(1);
    m.admit(&hold);
    EXPECT_TRUE(m.record.admitted.empty()) << "an empty plan is not handed on";
    EXPECT_TRUE(m.media.settled());
    EXPECT_EQ(m.media.candidates().size(), 0u);
  }
}

// ---- Settling -------------------------------------------------------------------------------------------------------

TEST(RecordMediaSettling, WaitsForTheRecordThenNamesEachCandidateAndSplitsTheCounts) {
  Media m;
  // Status 200 and stage 9 have no names of their own. They must still give printable words, here
  // TransportRefused and unknown, because the values are written to the log.
  auto odd = candidate(4, 9);
  odd.fetch_status = 200;
  odd.fetch_stage = 9;
  auto fetched = candidate(5, 8);
  fetched.fetch_status = static_cast<std::uint8_t>(seams::MediaFetchStatus::Fetched);
  fetched.fetch_stage = 8;
  m.record.plan = seams::MediaPlan{{}, {odd, fetched, candidate(6, 7)}};
  m.admit();
  // Removes the admission line, so the exact comparison below covers settling alone.
  m.log.lines.clear();

  m.settle();
  EXPECT_EQ(m.record.settled_takes, 1);
  EXPECT_TRUE(m.media.settling()) << "nothing settled yet: the next tick tries again";
  EXPECT_TRUE(m.log.lines.empty());

  auto cropped = picture(5, 8, seams::kNativeCrop);
  cropped.flags = seams::kCropGeometryPresent;
  cropped.geometry = {.x = -4, .y = 12, .width = 300, .height = 200};
  // The pictures arrive in the order 5, 6, 4, 4, but the log names candidates in plan order.
  // Record 6 is still logged as Pending because the status is read from its candidate and not from
  // its picture. Record 4 has two pictures, so the total is 4: one crop, one public fetch, and
  // kinds 1 and 3 counted together as native_fetch=2.
  m.record.settled =
      std::vector<SettledMedia>{cropped, picture(6, 7, seams::kPublicFetch), picture(4, 9, 1), picture(4, 9, 3)};
  // Without outcome data there is nothing to file a picture under, so storing is skipped, yet the
  // counts are reported and the media still settles.
  m.settle(/*with_outcome=*/false);
  EXPECT_TRUE(m.media.settled());
  EXPECT_EQ(m.log.lines,
            (std::vector<std::string>{
                "work: phase=record_media record=4 outcome=TransportRefused fetch_stage=unknown; content=redacted",
                "work: phase=record_media record=5 outcome=Fetched fetch_stage=raster; content=redacted",
                "work: phase=record_media record=6 outcome=Pending fetch_stage=none; content=redacted",
                "work: phase=page event=record_media_settled native_images=4 native_fetch=2 public_fetch=1 "
                "native_crop=1 stored=0; content=redacted"}));
  EXPECT_EQ(*m.observer.find<media_event::Settled>(), (media_event::Settled{4, 2, 1, 1, 0}));
  EXPECT_TRUE(m.services.requests.empty()) << "without outcome data nothing is stored";

  // The geometry line belongs to storing.
  Media n;
  // A second setup with the same cropped picture, this time settled with outcome data. The
  // negative x must survive into the line, as a crop may begin outside the origin.
  n.record.plan = seams::MediaPlan{{}, {candidate(5, 8)}};
  n.admit();
  n.record.settled = std::vector<SettledMedia>{cropped};
  n.settle();
  EXPECT_NE(std::ranges::find(n.log.lines,
                              "work: phase=page event=record_crop_geometry geometry=-4,12,300x200; content=redacted"),
            n.log.lines.end());
}

// Status 14 still has a name, while 15 reads as TransportRefused, the same word that status 200
// received above. An unnamed stage reads as unknown up to the largest 8-bit value.
TEST(RecordMediaSettling, FetchNamesCoverEveryStatusAndStage) {
  EXPECT_EQ(seams::media_fetch_status_name(0), "Pending");
  EXPECT_EQ(seams::media_fetch_status_name(14), "CropNotAuthorized");
  EXPECT_EQ(seams::media_fetch_status_name(15), "TransportRefused");
  MediaCandidate c;
  c.fetch_stage = 3;
  EXPECT_EQ(media_fetch_stage_name(c), "type");
  c.fetch_stage = 255;
  EXPECT_EQ(media_fetch_stage_name(c), "unknown");
}

// ---- Storing --------------------------------------------------------------------------------------------------------

TEST(RecordMediaStoring, EachPlannedPictureGoesToTheStoreWithItsProvenanceAndDigest) {
  Media m;
  m.record.plan = seams::MediaPlan{{}, {candidate(2, 5), candidate(7, 6)}};
  m.admit();
  // A byte above 0x7F, repeated 300 times, shows that picture data is handled as raw bytes and not
  // as text.
  const std::string bytes(300, '\x89');
  // Only one of the two planned pictures has settled, so one request is expected and the other
  // candidate causes none.
  m.record.settled = std::vector<SettledMedia>{picture(7, 6, seams::kNativeCrop, bytes)};
  m.settle();
  ASSERT_EQ(m.services.requests.size(), 1u);
  const auto& request = m.services.requests[0];
  EXPECT_EQ(request.ids, m.services.ids);
  EXPECT_EQ(request.lease, m.services.lease);
  EXPECT_EQ(request.outcome,
            (std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
  // The request carries the sealed identity supplied by the fake outcome, not the picture's own
  // identity made from seed 6.
  EXPECT_EQ(request.sealed, identity_of(0xA7));
  EXPECT_EQ(request.record, 7);
  EXPECT_EQ(request.width, 120);
  EXPECT_EQ(request.height, 90);
  EXPECT_EQ(request.fetch_kind, seams::kNativeCrop);
  EXPECT_EQ(*request.bytes, bytes);
  // The digest is taken over the exact bytes sent; SHA-256 gives 32 bytes, which are 64
  // hexadecimal digits.
  EXPECT_EQ(request.digest, core::work::sha256_hex(bytes));
  EXPECT_EQ(request.digest.size(), 64u);
  ASSERT_EQ(m.media.stored().size(), 1u);
  EXPECT_EQ(m.media.stored()[0].record, 7);
  EXPECT_EQ(m.observer.find<media_event::Settled>()->stored, 1u);
  expect_redacted(m.log.lines);
}

TEST(RecordMediaStoring, SkipsSilentlyWhatCannotBeStored) {
  struct Case {
    const char* what;
    std::function<void(Media&)> arrange;
  };
  // Each case spoils one thing in a setup that would otherwise store its picture. The first two
  // show that identity and record number must both match the plan. A deadline equal to the current
  // time already counts as passed.
  const Case cases[] = {
      {"an identity the plan does not hold", [](Media& m) { m.record.settled->at(0).identity = identity_of(99); }},
      {"another record number", [](Media& m) { m.record.settled->at(0).record = 8; }},
      {"a refused seal", [](Media& m) { m.outcome.refused = {3}; }},
      {"a stopped run", [](Media& m) { m.services.running = false; }},
      {"a passed run deadline", [](Media& m) { m.services.deadline = m.clock.now(); }},
      {"no page lease", [](Media& m) { m.services.lease = nullptr; }},
      {"no stored record in the answer", [](Media& m) { m.services.unanswered = {3}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Media m;
    m.record.plan = seams::MediaPlan{{}, {candidate(3, 4)}};
    m.admit();
    m.record.settled = std::vector<SettledMedia>{picture(3, 4, 1)};
    // Runs after admission and after the picture is in place, so a case can alter the settled
    // picture as well as the services.
    c.arrange(m);
    m.settle();
    EXPECT_TRUE(m.media.stored().empty());
    EXPECT_TRUE(m.media.settled());
    // The picture is counted as settled and fetched in every case; only stored stays 0. A picture
    // that cannot be stored therefore never blocks settling.
    EXPECT_EQ(*m.observer.find<media_event::Settled>(), (media_event::Settled{1, 1, 0, 0, 0}));
  }
}

TEST(RecordMediaStoring, StoredCountsOnlyThisSettlingsGrowthAndWaitsForEachAnswerInOrder) {
  Media m;
  m.record.plan = seams::MediaPlan{{}, {candidate(1, 1), candidate(2, 2), candidate(3, 3)}};
  m.admit();
  m.record.settled = std::vector<SettledMedia>{picture(1, 1, 0), picture(2, 2, 0), picture(3, 3, 0)};
  // The store will return no record for number 2, which must not prevent number 3 from being
  // requested.
  m.services.unanswered = {2};
  // Holds back the first answer, so the coroutine is suspended inside its first request when
  // settle() returns.
  m.services.held = true;
  m.settle();
  ASSERT_EQ(m.services.requests.size(), 1u) << "one request at a time";
  // The settled event includes the stored count, so it cannot be reported before the last answer
  // is in.
  EXPECT_EQ(m.observer.find<media_event::Settled>(), nullptr);
  m.services.release();
  m.loop.restart();
  m.loop.poll();
  // After the release all three are requested, but only records 1 and 3 are kept, so stored is 2
  // and not the number of requests.
  EXPECT_EQ(m.services.requests.size(), 3u);
  EXPECT_EQ(m.media.stored().size(), 2u);
  EXPECT_EQ(m.observer.find<media_event::Settled>()->stored, 2u);
}

// ---- Observers, stopping, dropping ----------------------------------------------------------------------------------

TEST(RecordMediaObservers, WithoutObserversNothingIsWrittenAndTheSameIsStored) {
  Media m;
  // Built with null observers. The fixture's observer and log are not connected to it, so any
  // entry in them would come from somewhere else and fail the test.
  PageRecordMedia quiet(media_event::PublicAssetAuthority{}, RecordMediaObservers{});
  m.record.plan = seams::MediaPlan{{}, {candidate(1, 1)}};
  quiet.admit(MediaAdmission{.record = m.record, .clock = m.clock, .collection = m.collection});
  m.record.settled = std::vector<SettledMedia>{picture(1, 1, 2)};
  asio::co_spawn(
      m.loop,
      quiet.settle(MediaSettling{.record = m.record, .services = m.services, .clock = m.clock, .outcome = &m.outcome}),
      [](std::exception_ptr) {});
  // run() is enough here, since nothing holds the store's answer and the loop ends once the
  // coroutine has finished.
  m.loop.run();
  EXPECT_TRUE(m.observer.events.empty());
  EXPECT_TRUE(m.log.lines.empty());
  EXPECT_EQ(quiet.stored().size(), 1u);
}

// A detail is the event name followed by name=value pairs, with flags written as words; an event
// without fields is its bare name and no trailing space.
TEST(RecordMediaObservers, TheDetailNamesTheEventAndItsFieldsOnly) {
  EXPECT_EQ(seams::record_media_event_detail(media_event::Admitted{3, 2, true, false, true}),
            "Admitted plans=3 original_crop_permits=2 native_started=true public_asset_retry=false work_memory=true");
  EXPECT_EQ(seams::record_media_event_detail(media_event::OriginalRead{1}), "OriginalRead status=1");
  EXPECT_EQ(seams::record_media_event_detail(media_event::OwnerRefused{}), "OwnerRefused");
}

TEST(RecordMediaStopping, KeepsTheRunOnlyWhileSomethingIsAwaitedAndTheAgentStillProduces) {
  struct Case {
    bool outcome;
    bool media_expected;
    bool media_settled;
    std::array<std::uint8_t, 2> production;
    bool may_stop;
  };
  // Something is awaited while the outcome is not taken, or while media is expected and not
  // settled. Only then does the production pair matter: {2, 0} and {0, 1} keep the run, while {0,
  // 0}, {1, 1} and {1, 0} let it stop. The two rows with {2, 1} await nothing, so they may stop.
  const Case cases[] = {
      {false, false, false, {2, 0}, false}, {false, false, false, {0, 1}, false}, {false, false, false, {0, 0}, true},
      {false, false, false, {1, 1}, true},  {true, true, false, {2, 0}, false},   {true, true, false, {0, 1}, false},
      {true, true, true, {2, 1}, true},     {true, false, false, {2, 1}, true},   {true, true, false, {1, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_run_may_stop(c.outcome, c.media_expected, c.media_settled, c.production), c.may_stop)
        << c.outcome << c.media_expected << c.media_settled << int(c.production[0]) << int(c.production[1]);
  }
}

TEST(RecordMediaDropping, DroppingTheRuntimeDuringAStoreRequestReleasesEverything) {
  platform::ManualClock clock;
  FakePageRunMedia record;
  FakeMediaServices services;
  FakeOutcome outcome;
  asio::io_context loop;
  asio::cancellation_signal cancel;
  // Weak pointers observe the candidate's source and the picture's bytes without keeping them
  // alive, so they can prove the release at the end.
  std::weak_ptr<const void> source;
  std::weak_ptr<const std::string> bytes;
  {
    // The block ends the local strong references, leaving the fake record as the only owner before
    // the runtime starts.
    auto planned = candidate(1, 1);
    auto held_source = std::make_shared<int>(1);
    planned.source = held_source;
    source = held_source;
    record.plan = seams::MediaPlan{{}, {planned}};
    auto settled = picture(1, 1, 0);
    bytes = settled.bytes;
    record.settled = std::vector<SettledMedia>{settled};
  }
  // Keeps the store request open, so that the cancellation arrives in the middle of it.
  services.held = true;
  const auto collection = photo_collection();
  // The runtime's own frame owns its record media, as the durable runtime does.
  auto runtime = [&]() -> asio::awaitable<void> {
    // A local of the coroutine, so it is destroyed together with the frame when the cancelled
    // runtime ends.
    PageRecordMedia media(media_event::PublicAssetAuthority{}, RecordMediaObservers{});
    media.admit(MediaAdmission{.record = record, .clock = clock, .collection = collection});
    co_await media.settle(MediaSettling{.record = record, .services = services, .clock = clock, .outcome = &outcome});
  };
  bool ended = false;
  // The lambda has a name because its coroutine reads the captures through the lambda object,
  // which must therefore outlive the coroutine. The bound slot is what carries the signal from
  // cancel into the suspended store request.
  asio::co_spawn(loop, runtime(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  loop.poll();
  ASSERT_EQ(services.pending, 1);
  cancel.emit(asio::cancellation_type::terminal);
  // Emitting the signal only requests the cancellation; the loop has to run again for the
  // coroutine to unwind and for ended to be set.
  loop.restart();
  loop.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(services.pending, 0) << "no request is left behind";
  EXPECT_EQ(services.cancelled, 1);
  // Only the fakes' own copies (the plan handed to the record, the request the store saw) still hold the candidate's
  // source and the picture; without them nothing does.
  EXPECT_FALSE(source.expired());
  record.admitted.clear();
  services.requests.clear();
  EXPECT_TRUE(source.expired());
  EXPECT_TRUE(bytes.expired());
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
