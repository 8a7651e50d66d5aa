/*
 * Drives one WorkDiscovery through its life: construction, accepting a discovered record, binding
 * a page, reading it and sealing. Fakes stand in for the lease, schema reader, discovery source
 * and page port, so a test can make one collaborator refuse or see what it was asked. Most tests
 * are tables that start from a valid setup and change one detail per row. Binding and acceptance
 * are independent steps, but sealing needs both and compares the bound document with the accepted
 * record. The last test checks which interface rows go to the port and what is answered without
 * one.
 */
#include "nomvel/agent_controller/work_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fills the three parts with different bytes, so key_of(10) holds 10s, 11s and 12s. Mixing up two
// parts therefore gives an unequal key instead of passing unnoticed.
DiscoveryKey key_of(std::uint8_t seed) {
  DiscoveryKey key;
  key.a.fill(seed);
  key.b.fill(static_cast<std::uint8_t>(seed + 1));
  key.c.fill(static_cast<std::uint8_t>(seed + 2));
  key.kind = 4;
  return key;
}

const DiscoveryKey kWork = key_of(10);
// The second value is written in binary because the page identity check looks at shared bits in
// it, not just at equality. The other values differ from one another, so comparing the wrong
// positions would show.
constexpr std::array<std::uint64_t, 4> kPage{7, 0b0101, 30, 40};
constexpr std::uint64_t kDocumentValue = 77;

// Keeps the kinds it was asked for, so a test can tell whether construction reached the schema
// lookup at all. Resetting the schema makes the lookup answer nothing.
struct FakeExtractor final : ExtractionSchemaReader {
  std::optional<ExtractionSchemaRecord> schema = ExtractionSchemaRecord{9, "discovery"};
  std::vector<std::uint8_t> kinds;
  std::optional<ExtractionSchemaRecord> read_extraction_schema(std::uint8_t kind) override {
    kinds.push_back(kind);
    return schema;
  }
};

// The two flags let a test refuse a document at binding or a port answer at reading, separately.
// The state value starts at 1, which does not permit reading a document of kind 2.
struct FakeLease final : TaskPageLease {
  bool documents = true;
  bool readings = true;
  std::uint8_t value = 1;
  bool accepts_document(const DiscoveryDocument&) override { return documents; }
  bool accepts_reading(const PageReadAnswer&) override { return readings; }
  std::uint8_t state() override { return value; }
};

// The answer must be set before the source is used, because calling an empty std::function throws.
// The call count shows whether a record was turned away before the source was asked.
struct FakeSource final : DiscoverySource {
  std::function<ControllerResult<DiscoveryConfirmation>(const DiscoveredWork&)> answer;
  int calls = 0;
  ControllerResult<DiscoveryConfirmation> confirm_discovered_work(const DiscoveredWork& record) override {
    ++calls;
    return answer(record);
  }
};

// Answers every forwarded operation with a value of its own number, and records which it was asked.
struct RecordingPagePort final : AgentContextPagePort {
  struct Call {
    int operation = 0;
    PagePortArgs args;
  };
  std::vector<Call> calls;
  // Operations 21 and 25 answer with these two fields instead of a number derived from the
  // operation. The default read has no frames and no text, and the default confirmation lets a
  // seal succeed.
  ControllerResult<PageReadAnswer> read = PageReadAnswer{};
  std::uint8_t confirm = kPageConfirmed;

  // Word answers are 1000 plus the operation number and byte answers 100 plus it, so operation 8
  // gives 1008 and operation 19 gives 119. A call forwarded to the wrong operation shows up in the
  // answer as well as in the recorded calls.
  std::uint64_t word(int op, const PagePortArgs& args) {
    calls.push_back({op, args});
    return 1000 + static_cast<std::uint64_t>(op);
  }
  std::uint8_t byte(int op, const PagePortArgs& args) {
    calls.push_back({op, args});
    return static_cast<std::uint8_t>(100 + op);
  }
  std::uint64_t operation_1(const PagePortArgs& a) override { return word(1, a); }
  PagePortRecord operation_2(const PagePortArgs& a) override {
    calls.push_back({2, a});
    return std::vector<std::uint8_t>{2, 2};
  }
  std::uint64_t operation_3(const PagePortArgs& a) override { return word(3, a); }
  std::uint64_t operation_4(const PagePortArgs& a) override { return word(4, a); }
  std::uint64_t operation_5(const PagePortArgs& a) override { return word(5, a); }
  void operation_6(const PagePortArgs& a) override { calls.push_back({6, a}); }
  std::uint8_t operation_7(const PagePortArgs& a) override { return byte(7, a); }
  ControllerResult<std::uint64_t> operation_8(const PagePortArgs& a) override { return word(8, a); }
  std::uint8_t operation_9(const PagePortArgs& a) override { return byte(9, a); }
  std::uint64_t operation_10(const PagePortArgs& a) override { return word(10, a); }
  std::uint64_t operation_11(const PagePortArgs& a) override { return word(11, a); }
  std::uint64_t operation_12(const PagePortArgs& a) override { return word(12, a); }
  std::uint64_t operation_13(const PagePortArgs& a) override { return word(13, a); }
  std::uint64_t operation_14(const PagePortArgs& a) override { return word(14, a); }
  std::uint64_t operation_15(const PagePortArgs& a) override { return word(15, a); }
  std::uint64_t operation_16(const PagePortArgs& a) override { return word(16, a); }
  std::vector<std::uint64_t> operation_17(const PagePortArgs& a) override { return {word(17, a)}; }
  std::uint8_t operation_18(const PagePortArgs& a) override { return byte(18, a); }
  std::uint8_t operation_19(const PagePortArgs& a) override { return byte(19, a); }
  std::uint64_t operation_20(const PagePortArgs& a) override { return word(20, a); }
  // This operation takes a page state instead of arguments, so its page key is recorded in the
  // arguments' first field with an empty list. That keeps one call type for the whole port.
  ControllerResult<PageReadAnswer> operation_21(const DiscoveryPageState& page) override {
    calls.push_back({21, {page.page_key, {}}});
    return read;
  }
  // Uses word just to record the call and drops its number. The refusal it returns lets the
  // interface test see that a port's own fault is passed on, not replaced by Contract.
  ControllerResult<std::uint64_t> operation_22(const PagePortArgs& a) override {
    word(22, a);
    return std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure));
  }
  void operation_23(const PagePortArgs& a) override { calls.push_back({23, a}); }
  void operation_24(const PagePortArgs& a) override { calls.push_back({24, a}); }
  std::uint8_t operation_25(const DiscoveryPageState& page) override {
    calls.push_back({25, {page.page_key, {}}});
    return confirm;
  }
};

DiscoverySpecification specification() {
  return DiscoverySpecification{.work = kWork, .identity_words = {1, 2}, .values = {kDocumentValue, 5}};
}

DiscoveredWork record_0() {
  return DiscoveredWork{
      .key = kWork, .base_x = 100, .generation_1 = 1, .value = 50, .generation_2 = 20, .base_y = 200, .further = 9};
}

// The document takes the record's two bases, its value and both generations, but neither the key
// nor the further value. Sealing compares these fields, so a record that moves on a generation no
// longer fits a page bound before it.
DiscoveryDocument document_of(const DiscoveredWork& record) {
  return DiscoveryDocument{record.base_x, record.generation_1, record.value, record.generation_2, record.base_y};
}

DiscoveryFrame ready_frame(std::uint64_t identity) { return DiscoveryFrame{kDiscoveryFrameReady, 1, 1, identity}; }

// Describes a complete page with a document and two ready frames. Its defaults agree with
// page_state and with the record it is given, so a test that needs a mismatch has to introduce it
// itself.
DiscoveryObservation observation_of(const DiscoveredWork& record, std::uint64_t page_key = 5) {
  return DiscoveryObservation{kWork, 1, 1, {ready_frame(1), ready_frame(2)}, document_of(record), page_key};
}

// Uses the same default page key and the same frames as observation_of, and the document value
// from the specification. After a successful bind with key 5, page_state() therefore counts as the
// bound page.
DiscoveryPageState page_state(std::uint64_t page_key = 5) {
  return DiscoveryPageState{page_key, kDocumentValue, {1, 60}, {ready_frame(1), ready_frame(2)}, false};
}

// An answer that failed with a different fault kind gives false here, so a test using this also
// proves the kind of refusal.
bool is_contract(const auto& result) { return !result && result.error().is(FaultKind::Contract); }

// The discovery made here works with the fixture's lease, extractor and clock, so a test can
// change them after construction and see the effect. They are members, and so outlive a discovery
// held in a test body. The wall clock starts at 1000 ms, the acceptance time the tables expect
// when no source is attached.
class WorkDiscoveryTest : public ::testing::Test {
 protected:
  WorkDiscoveryTest() { clock.set_wall_now(platform::Clock::wall_time_point{1000ms}); }

  WorkDiscovery make(DiscoveryExpectation expected = {kPage, {}}) {
    auto made = new_work_discovery(expected, specification(), lease, extractor, clock);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  platform::ManualClock clock;
  FakeExtractor extractor;
  std::shared_ptr<FakeLease> lease = std::make_shared<FakeLease>();
};

TEST_F(WorkDiscoveryTest, ConstructionRefusesAMarkerAMissingLeaseAndAnExtractorWithoutSchema) {
  DiscoveryExpectation marked{kPage, {}};
  // One changed element of the marker is enough to refuse construction, even though the page, the
  // specification and the lease are valid.
  marked.marker[15] = 1;
  EXPECT_TRUE(is_contract(new_work_discovery(marked, specification(), lease, extractor, clock)));
  EXPECT_TRUE(read_fault_site().starts_with("nomvel-agent-controller/src/work_discovery.cpp:"));
  EXPECT_TRUE(extractor.kinds.empty());
  EXPECT_TRUE(is_contract(new_work_discovery({kPage, {}}, specification(), nullptr, extractor, clock)));

  // With a valid marker and a lease present, the missing schema is now what refuses. The single
  // recorded kind also proves that neither earlier refusal reached the extractor.
  extractor.schema.reset();
  EXPECT_TRUE(is_contract(new_work_discovery({kPage, {}}, specification(), lease, extractor, clock)));
  EXPECT_EQ(extractor.kinds, std::vector<std::uint8_t>{kDiscoverySchemaKind});
}

TEST_F(WorkDiscoveryTest, ANewDiscoveryHoldsNothingAndAReplacedPortIsDropped) {
  WorkDiscovery discovery = make();
  EXPECT_FALSE(discovery.binding());
  EXPECT_FALSE(discovery.discovered());
  EXPECT_FALSE(discovery.has_discovery_source());
  EXPECT_FALSE(discovery.has_page_port());
  EXPECT_FALSE(discovery.sealed());
  EXPECT_EQ(discovery.expected_work(), kWork);
  EXPECT_EQ(discovery.extraction_schema(), (ExtractionSchemaRecord{9, "discovery"}));

  auto first = std::make_shared<RecordingPagePort>();
  // The first port is moved into the discovery, leaving the discovery as its sole owner. The weak
  // pointer can therefore expire only if attaching the second port releases the first.
  std::weak_ptr<RecordingPagePort> watch = first;
  discovery.attach_page_port(std::move(first));
  discovery.attach_page_port(std::make_shared<RecordingPagePort>());
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(discovery.has_page_port());
}

// Each case starts from record_0 accepted at clock 10 and wall time 1000 ms, then moves the wall clock to 2000 ms.
TEST_F(WorkDiscoveryTest, AcceptanceStepsGenerationsByOneAndOrdersRepeatsByTheWorkClock) {
  struct Case {
    const char* name;
    std::function<void(DiscoveredWork&)> change;
    std::uint64_t clock;
    std::optional<AcceptedDiscovery> expected;  // none: Contract
  };
  const DiscoveredWork first = record_0();
  auto stepped = [](DiscoveredWork& r) {
    ++r.generation_1;
    ++r.generation_2;
  };
  DiscoveredWork next = first;
  stepped(next);
  // Without a source, an unchanged record is ordered by the work clock. At 10 again it returns the
  // stored answer, still stamped 1000 ms; at 11 it is stamped anew with 2000 ms; at 9 it is
  // refused. A new record must raise both generations by exactly one, from 1 and 20 to 2 and 21,
  // with the bases and the key unchanged. The clock does not order such a step, so 3 after 10 is
  // accepted.
  const std::vector<Case> cases = {
      {"same record, same clock: the first answer", [](DiscoveredWork&) {}, 10, AcceptedDiscovery{first, 0, 1000, 10}},
      {"same record, older clock", [](DiscoveredWork&) {}, 9, std::nullopt},
      {"same record, newer clock", [](DiscoveredWork&) {}, 11, AcceptedDiscovery{first, 0, 2000, 11}},
      {"both generations one higher", stepped, 3, AcceptedDiscovery{next, 0, 2000, 3}},
      {"both two higher",
       [](DiscoveredWork& r) {
         r.generation_1 += 2;
         r.generation_2 += 2;
       },
       11, std::nullopt},
      {"only the first higher", [](DiscoveredWork& r) { ++r.generation_1; }, 11, std::nullopt},
      {"only the second higher", [](DiscoveredWork& r) { ++r.generation_2; }, 11, std::nullopt},
      {"another X", [&](DiscoveredWork& r) { stepped(r), ++r.base_x; }, 11, std::nullopt},
      {"another Y", [&](DiscoveredWork& r) { stepped(r), ++r.base_y; }, 11, std::nullopt},
      {"another value, generations kept", [](DiscoveredWork& r) { ++r.value; }, 11, std::nullopt},
      {"another part A", [](DiscoveredWork& r) { r.key.a[0] ^= 1; }, 10, std::nullopt},
      {"another part B", [](DiscoveredWork& r) { r.key.b[3] ^= 1; }, 10, std::nullopt},
      {"another part C", [](DiscoveredWork& r) { r.key.c[15] ^= 1; }, 10, std::nullopt},
      {"another kind", [](DiscoveredWork& r) { ++r.key.kind; }, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left the wall clock at 2000 ms. Without this reset the first acceptance would
    // be stamped 2000, and the rows that expect the old stamp could not be told from those that
    // expect a new one.
    clock.set_wall_now(platform::Clock::wall_time_point{1000ms});
    WorkDiscovery discovery = make();
    ASSERT_TRUE(discovery.accept_discovered_work(first, 10).has_value());
    clock.set_wall_now(platform::Clock::wall_time_point{2000ms});
    DiscoveredWork record = first;
    c.change(record);
    const auto answer = discovery.accept_discovered_work(record, c.clock);
    if (c.expected) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, *c.expected);
      EXPECT_EQ(discovery.discovered(), c.expected);
    } else {
      EXPECT_TRUE(is_contract(answer));
      // A refused record must not disturb the accepted one: the first record, its 1000 ms stamp
      // and its clock value 10 are all still there.
      EXPECT_EQ(discovery.discovered(), (AcceptedDiscovery{first, 0, 1000, 10}));
    }
  }
}

TEST_F(WorkDiscoveryTest, AGenerationAtItsLargestValueCannotAdvance) {
  for (const bool first_at_max : {true, false}) {
    WorkDiscovery discovery = make();
    DiscoveredWork record = record_0();
    (first_at_max ? record.generation_1 : record.generation_2) = kMax;
    // The largest value is itself acceptable as a first record. What must fail is the step after
    // it.
    ASSERT_TRUE(discovery.accept_discovered_work(record, 1).has_value());
    ++record.generation_1;  // the one at its largest value wraps to 0
    ++record.generation_2;
    // The increment is unsigned, so one generation goes from its maximum to 0 while the other goes
    // normally, for example from 20 to 21. A check that compared the new value with the old one
    // plus one in wrapping arithmetic would accept this, so the limit has to be checked apart.
    EXPECT_TRUE(is_contract(discovery.accept_discovered_work(record, 2)));
  }
  // The key is compared with the expected work even when no record has been accepted yet, and the
  // refusal leaves nothing stored.
  WorkDiscovery discovery = make();
  DiscoveredWork other = record_0();
  other.key.kind = 9;
  EXPECT_TRUE(is_contract(discovery.accept_discovered_work(other, 1)));
  EXPECT_FALSE(discovery.discovered());
}

TEST_F(WorkDiscoveryTest, ASourceConfirmsEveryAcceptanceAndItsPageIdentityMustMatch) {
  struct Case {
    const char* name;
    std::array<std::uint64_t, 4> expected_page;
    std::array<std::uint64_t, 4> found;
    std::function<void(DiscoveredWork&)> change;
    bool refused_by_source = false;
    bool accepted = false;
  };
  const auto same = [](DiscoveredWork&) {};
  // When the expected page has a first value, as kPage has, the found first, third and fourth
  // values must equal it. When the first value is 0 on both sides, the second decides how strict
  // the match is. 0b0101 and 0b1010 share no bit, so {1, 1} against {2, 2} passes; 0b0101 and
  // 0b0100 share a bit, so the third and fourth values must then be equal. The returned record
  // must also repeat the key, base, generation and value sent, while a changed further value is
  // accepted.
  const std::vector<Case> cases = {
      {"first value differs", kPage, {8, 0, 30, 40}, same, false, false},
      {"equal identity", kPage, kPage, same, false, true},
      {"no first value, second shares no bit", {0, 0b0101, 1, 1}, {0, 0b1010, 2, 2}, same, false, true},
      {"no first value, second shares a bit, rest differ", {0, 0b0101, 1, 1}, {0, 0b0100, 2, 2}, same, false, false},
      {"no first value, second shares a bit, rest equal", {0, 0b0101, 1, 1}, {0, 0b0100, 1, 1}, same, false, true},
      {"third differs", kPage, {7, 0b0101, 31, 40}, same, false, false},
      {"fourth differs", kPage, {7, 0b0101, 30, 41}, same, false, false},
      {"answer of another work", kPage, kPage, [](DiscoveredWork& r) { r.key.a[1] ^= 1; }, false, false},
      {"answer with another base", kPage, kPage, [](DiscoveredWork& r) { ++r.base_y; }, false, false},
      {"answer with another generation", kPage, kPage, [](DiscoveredWork& r) { ++r.generation_2; }, false, false},
      {"answer with another value", kPage, kPage, [](DiscoveredWork& r) { ++r.value; }, false, false},
      {"answer with another further value", kPage, kPage, [](DiscoveredWork& r) { ++r.further; }, false, true},
      {"source refuses", kPage, kPage, same, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDiscovery discovery = make({c.expected_page, {}});
    auto source = std::make_shared<FakeSource>();
    // Builds the reply from the record the discovery sent, then applies the row's change to that
    // copy. The request stays valid, so a refusal is due to the reply or to the source itself.
    source->answer = [&](const DiscoveredWork& record) -> ControllerResult<DiscoveryConfirmation> {
      if (c.refused_by_source) return std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox));
      DiscoveredWork answered = record;
      c.change(answered);
      return DiscoveryConfirmation{answered, c.found, 6, 5555, 42};
    };
    discovery.attach_discovery_source(source);
    const auto answer = discovery.accept_discovered_work(record_0(), 10);
    if (c.accepted) {
      ASSERT_TRUE(answer.has_value());
      // The tag, time and clock value are those of the confirmation. They replace the local wall
      // time of 1000 ms and the clock value 10 passed to the call.
      EXPECT_EQ(answer->tag, 6);
      EXPECT_EQ(answer->accepted_ms, 5555);
      EXPECT_EQ(answer->clock_value, 42u);
      EXPECT_EQ(discovery.discovered(), *answer);
    } else {
      ASSERT_FALSE(answer.has_value());
      // A fault raised by the source reaches the caller with its own kind, whereas a reply that
      // does not match becomes Contract. In both cases no record is stored.
      EXPECT_EQ(answer.error().kind, c.refused_by_source ? FaultKind::Mailbox : FaultKind::Contract);
      EXPECT_FALSE(discovery.discovered());
    }
  }
}

TEST_F(WorkDiscoveryTest, WithASourceTheSameRecordIsConfirmedAgainWhateverTheClock) {
  WorkDiscovery discovery = make();
  auto source = std::make_shared<FakeSource>();
  source->answer = [](const DiscoveredWork& record) -> ControllerResult<DiscoveryConfirmation> {
    return DiscoveryConfirmation{record, kPage, 1, 10, 1};
  };
  discovery.attach_discovery_source(source);
  ASSERT_TRUE(discovery.accept_discovered_work(record_0(), 10).has_value());
  // Passes 3 after 10 for an unchanged record. Without a source a lower clock is refused, but here
  // the source is asked again and its confirmation decides, hence two calls.
  ASSERT_TRUE(discovery.accept_discovered_work(record_0(), 3).has_value());
  EXPECT_EQ(source->calls, 2);
  DiscoveredWork skipped = record_0();
  skipped.generation_1 += 2;
  skipped.generation_2 += 2;
  // The rule that generations rise by one is applied before the source is consulted. A jump of two
  // is refused and the call count stays at 2.
  EXPECT_TRUE(is_contract(discovery.accept_discovered_work(skipped, 11)));
  EXPECT_EQ(source->calls, 2);
}

TEST_F(WorkDiscoveryTest, BindingNeedsTheExpectedCompleteDocumentWithReadyFramesAndTheLease) {
  struct Case {
    const char* name;
    std::function<void(DiscoveryObservation&, FakeLease&)> change;
    bool binds;
  };
  // Completeness and the two frame flags must be exactly 1, so a value of 2 is refused even though
  // it is nonzero. An empty frame list passes because there is no frame that fails the check. No
  // record is accepted in this test, which shows that binding does not depend on one.
  const std::vector<Case> cases = {
      {"as expected", [](DiscoveryObservation&, FakeLease&) {}, true},
      {"no frames at all", [](DiscoveryObservation& o, FakeLease&) { o.frames.clear(); }, true},
      {"another work", [](DiscoveryObservation& o, FakeLease&) { o.key.kind = 0; }, false},
      {"incomplete", [](DiscoveryObservation& o, FakeLease&) { o.complete = 0; }, false},
      {"completeness not 1", [](DiscoveryObservation& o, FakeLease&) { o.complete = 2; }, false},
      {"without a document", [](DiscoveryObservation& o, FakeLease&) { o.has_document = 0; }, false},
      {"a frame in state 1", [](DiscoveryObservation& o, FakeLease&) { o.frames[1].state = 1; }, false},
      {"a frame's first flag clear", [](DiscoveryObservation& o, FakeLease&) { o.frames[0].first_flag = 0; }, false},
      {"a frame's second flag 2", [](DiscoveryObservation& o, FakeLease&) { o.frames[1].second_flag = 2; }, false},
      {"the lease refuses", [](DiscoveryObservation&, FakeLease& l) { l.documents = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the fixture's lease and one of them makes it refuse documents. Setting the
    // flag again keeps the first bind below working whatever the order of the rows.
    lease->documents = true;
    WorkDiscovery discovery = make();
    // Binds page key 4 first and then tries key 5. The different keys let the checks below tell a
    // new binding from an old one that survived.
    ASSERT_TRUE(discovery.bind_page(observation_of(record_0(), 4)).has_value());
    DiscoveryObservation observation = observation_of(record_0(), 5);
    c.change(observation, *lease);
    const auto bound = discovery.bind_page(observation);
    EXPECT_EQ(bound.has_value(), c.binds);
    EXPECT_EQ(discovery.is_bound_page(page_state(5)), c.binds);
    // A failed bind leaves the task unbound, not on its earlier page.
    EXPECT_FALSE(discovery.is_bound_page(page_state(4)));
    if (c.binds) {
      EXPECT_EQ(discovery.binding(), (DiscoveryBinding{kWork, document_of(record_0()), 5}));
    } else {
      EXPECT_TRUE(is_contract(bound));
      EXPECT_FALSE(discovery.binding());
    }
  }
}

TEST_F(WorkDiscoveryTest, ReadingTheBoundPageChecksTheReadingThePageStateAndThePortsAnswer) {
  const DiscoveryBinding bound{kWork, document_of(record_0()), 5};
  // Agrees with the binding, with page_state(5) and with the port's good answer in every compared
  // part. Each row spoils one of these agreements, apart from the two that are expected to read.
  const DiscoveryReading reading{bound,      std::vector{ready_frame(1), ready_frame(2)}, 5, kDocumentValue, {1, 60},
                                 "page text"};
  const PageReadAnswer good{{ready_frame(1), ready_frame(2)}, 1, "page text"};
  struct Case {
    const char* name;
    std::function<void(WorkDiscovery&, DiscoveryPageState&, DiscoveryReading&, RecordingPagePort&)> change;
    bool reads;
    bool port_asked;
  };
  using W = WorkDiscovery;
  using S = DiscoveryPageState;
  using R = DiscoveryReading;
  using P = RecordingPagePort;
  // The rows follow the order of the checks. The reading and the page state are compared with the
  // binding first, and a mismatch there must not reach the port. Then the port answers, and its
  // frames, document kind and text are compared with the reading before the lease has its say. An
  // unbound task can still be read if the reading is unbound too. The longer text ends in a zero
  // byte, which a comparison stopping at zero would miss.
  const std::vector<Case> cases = {
      {"as expected", [](W&, S&, R&, P&) {}, true, true},
      {"both unbound",
       [](W& w, S&, R& r, P&) {
         w.bind_page({});  // fails and unbinds
         r.page.reset();
       },
       true, true},
      {"reading without frames", [](W&, S&, R& r, P&) { r.frames.reset(); }, false, false},
      {"reading unbound, task bound", [](W&, S&, R& r, P&) { r.page.reset(); }, false, false},
      {"reading of another page key", [](W&, S&, R& r, P&) { r.page->page_key = 6; }, false, false},
      {"reading of another document", [](W&, S&, R& r, P&) { ++r.page->document.value; }, false, false},
      {"page state of another page key", [](W&, S& s, R&, P&) { s.page_key = 6; }, false, false},
      {"page state of another document value", [](W&, S& s, R&, P&) { ++s.document_value; }, false, false},
      {"page state of another document", [](W&, S& s, R&, P&) { ++s.document.identity; }, false, false},
      {"document kind 2, lease state 1", [](W&, S& s, R& r, P&) { s.document.kind = r.document.kind = 2; }, false,
       false},
      {"port refuses",
       [](W&, S&, R&, P& p) { p.read = std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure)); }, false,
       true},
      {"answer frame not ready", [](W&, S&, R&, P& p) { p.read->frames[0].first_flag = 0; }, false, true},
      {"answer of other frames", [](W&, S&, R&, P& p) { p.read->frames.pop_back(); }, false, true},
      {"answer of another document kind", [](W&, S&, R&, P& p) { p.read->document_kind = 0; }, false, true},
      {"answer text differs by a byte", [](W&, S&, R&, P& p) { p.read->text = "page texT"; }, false, true},
      {"answer text longer", [](W&, S&, R&, P& p) { p.read->text += '\0'; }, false, true},
      {"lease refuses the answer", [&](W&, S&, R&, P&) { lease->readings = false; }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lease->readings = true;
    WorkDiscovery discovery = make();
    ASSERT_TRUE(discovery.bind_page(observation_of(record_0(), 5)).has_value());
    auto port = std::make_shared<RecordingPagePort>();
    port->read = good;
    discovery.attach_page_port(port);
    DiscoveryPageState page = page_state(5);
    DiscoveryReading read = reading;
    c.change(discovery, page, read, *port);
    const auto answer = discovery.read_bound_page(page, read);
    EXPECT_EQ(answer.has_value(), c.reads);
    if (c.reads) EXPECT_EQ(*answer, good);
    // The port's own refusal is passed through as Backpressure, so that row is kept out of the
    // Contract check. Building a std::string makes the comparison look at the characters and not
    // at the pointers.
    if (!c.reads && c.name != std::string("port refuses")) EXPECT_TRUE(is_contract(answer));
    if (c.name == std::string("port refuses")) EXPECT_TRUE(answer.error().is(FaultKind::Backpressure));
    EXPECT_EQ(!port->calls.empty(), c.port_asked);
  }

  // A lease in state 3 reads documents of any kind; without a port nothing is read.
  lease->readings = true;
  WorkDiscovery discovery = make();
  ASSERT_TRUE(discovery.bind_page(observation_of(record_0(), 5)).has_value());
  DiscoveryPageState page = page_state(5);
  DiscoveryReading read = reading;
  page.document.kind = read.document.kind = 2;
  EXPECT_TRUE(is_contract(discovery.read_bound_page(page, read)));
  auto port = std::make_shared<RecordingPagePort>();
  // The answer must carry kind 2 as well, because its document kind is compared with the
  // reading's. The good answer used above has kind 1 and would be refused here.
  port->read = PageReadAnswer{{ready_frame(1), ready_frame(2)}, 2, "page text"};
  discovery.attach_page_port(port);
  lease->value = kLeaseReadsAnyDocument;
  EXPECT_TRUE(discovery.read_bound_page(page, read).has_value());
}

TEST_F(WorkDiscoveryTest, SealingNeedsTheBoundPageItsRecordThePortsConfirmationAndTheDocumentValue) {
  struct Case {
    const char* name;
    std::function<void(WorkDiscovery&, DiscoveryPageState&, RecordingPagePort*&)> change;
    bool seals;
  };
  std::set<std::string> sites;  // where each refusal was raised
  using W = WorkDiscovery;
  using S = DiscoveryPageState;
  using P = RecordingPagePort*;
  // Without a port there is nobody to confirm, and the seal still succeeds. That row also clears
  // the pointer, so the loop does not expect a recorded call. The row with other values accepts
  // generations 2 and 21 while the bound document still holds 1 and 20, so record and document
  // disagree. The row without a record changes nothing itself; the loop recognises its name and
  // skips the acceptance.
  const std::vector<Case> cases = {
      {"as expected", [](W&, S&, P&) {}, true},
      {"without a port", [](W& w, S&, P& p) { w.attach_page_port(nullptr), p = nullptr; }, true},
      {"unbound", [](W& w, S&, P&) { w.bind_page({}); }, false},
      {"another page key", [](W&, S& s, P&) { s.page_key = 6; }, false},
      {"no discovered record", [](W&, S&, P&) {}, false},
      {"record of other values",
       [](W& w, S&, P&) {
         DiscoveredWork next = record_0();
         ++next.generation_1, ++next.generation_2;
         ASSERT_TRUE(w.accept_discovered_work(next, 2).has_value());
       },
       false},
      {"port does not confirm", [](W&, S&, P& p) { p->confirm = 0; }, false},
      {"another document value", [](W&, S& s, P&) { ++s.document_value; }, false},
      {"a pending change", [](W&, S& s, P&) { s.pending_change = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDiscovery discovery = make();
    auto port = std::make_shared<RecordingPagePort>();
    RecordingPagePort* seen = port.get();
    discovery.attach_page_port(port);
    ASSERT_TRUE(discovery.bind_page(observation_of(record_0(), 5)).has_value());
    if (c.name != std::string("no discovered record")) {
      ASSERT_TRUE(discovery.accept_discovered_work(record_0(), 1).has_value());
    }
    DiscoveryPageState page = page_state(5);
    c.change(discovery, page, seen);
    const auto sealed = discovery.seal_discovery(page);
    EXPECT_EQ(sealed.has_value(), c.seals);
    // The sealed flag must follow the result, so a refused attempt leaves the discovery open.
    EXPECT_EQ(discovery.sealed(), c.seals);
    if (!c.seals) EXPECT_TRUE(is_contract(sealed));
    // Read after the failed seal, because the unbound row has already raised a fault of its own
    // while unbinding. Rows refused at the same place add one entry to the set.
    if (!c.seals) sites.insert(read_fault_site());
    if (c.seals && seen != nullptr) {
      // A successful seal asks the port once, for the confirmation, and performs no other port
      // operation.
      ASSERT_EQ(seen->calls.size(), 1u);
      EXPECT_EQ(seen->calls[0].operation, 25);
    }
  }
  // The page's own checks (document value, pending change) raise at a site of their own.
  EXPECT_GE(sites.size(), 5u);
}

TEST_F(WorkDiscoveryTest, ASealedDiscoveryRefusesBindingReadingAndASecondSeal) {
  WorkDiscovery discovery = make();
  discovery.attach_page_port(std::make_shared<RecordingPagePort>());
  ASSERT_TRUE(discovery.bind_page(observation_of(record_0(), 5)).has_value());
  ASSERT_TRUE(discovery.accept_discovered_work(record_0(), 1).has_value());
  ASSERT_TRUE(discovery.seal_discovery(page_state(5)).has_value());

  EXPECT_TRUE(is_contract(discovery.seal_discovery(page_state(5))));
  // Takes the binding while the discovery still has one. The bind attempt further down clears it,
  // so the order of these steps matters.
  const DiscoveryReading reading{discovery.binding(), std::vector<DiscoveryFrame>{}, 5, kDocumentValue, {1, 60}, ""};
  EXPECT_TRUE(is_contract(discovery.read_bound_page(page_state(5), reading)));
  EXPECT_TRUE(is_contract(discovery.bind_page(observation_of(record_0(), 5))));
  // Being sealed does not protect the binding: a refused bind removes it here just as it does
  // before sealing.
  EXPECT_FALSE(discovery.binding());
  EXPECT_TRUE(is_contract(discovery.unsupported_discovery_operation()));
}

// The interface's rows as text, so that one table holds answers of every type.
template <class T>
std::string text_of(const T& value) {
  // The bool test has to come before the integral one, because bool is an integral type and would
  // otherwise be printed as 1 or 0. The branches that do not apply are discarded at compile time,
  // so value->size() need not compile for plain numbers.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // Promotes a byte to int, so an answer of 107 is printed as those digits and not as a
    // character.
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, PagePortRecord>) {
    return value ? "record " + std::to_string(value->size()) : "empty";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
    std::string out = "list";
    for (const auto v : value) out += " " + std::to_string(v);
    return out;
  } else {
    // What is left is a ControllerResult, shown as its number or as the text of its fault. This is
    // how one column can hold both 1008 and Contract.
    return value ? std::to_string(*value) : fault_text(value.error());
  }
}

TEST_F(WorkDiscoveryTest, TheInterfaceForwardsItsRowsToThePortOrAnswersTheirFixedValues) {
  const PagePortArgs args{31, {1, 2, 3}};
  const DiscoveryPageState page = page_state(8);
  using Call = std::function<std::string(WorkPageInterface&)>;
  // Wraps operations that return nothing so they fit the table. The call is captured by copy,
  // since the parameter is gone by the time the returned function runs. For these rows the
  // recorded port call is the real evidence of forwarding.
  auto done = [](auto call) -> Call {
    return [call](WorkPageInterface& i) {
      call(i);
      return std::string("done");
    };
  };
  struct Row {
    int row;
    int port_operation;  // 0: the discovery answers itself
    Call call;
    std::string without_port;
    std::string with_port;  // for forwarded rows, the recording port's answer
  };
  // The row number belongs to the interface and the second number to the port, and the two differ:
  // interface row 14 goes to port operation 8, which answers 1008. Without a port that row is a
  // Contract fault, while others fall back to a fixed value such as 0, 7 or an empty list. Row 12
  // needs no port call although its answer depends on whether one is attached.
  const std::vector<Row> rows = {
      {1, 0, [](WorkPageInterface& i) { return i.operation_1() ? std::string("ok") : "fault"; }, "ok", "ok"},
      {2, 0, [](WorkPageInterface& i) { return text_of(i.operation_2()); }, "false", "false"},
      {3, 0, [](WorkPageInterface& i) { return text_of(i.operation_3()); }, "false", "false"},
      {4, 0, [&](WorkPageInterface& i) { return text_of(i.lease() == lease); }, "true", "true"},
      {5, 0, [](WorkPageInterface& i) { return text_of(i.operation_5()); }, "true", "true"},
      {6, 0, [](WorkPageInterface& i) { return text_of(i.operation_6()); }, "true", "true"},
      {7, 0, [](WorkPageInterface& i) { return text_of(i.operation_7()); }, "true", "true"},
      {8, 0, [](WorkPageInterface& i) { return text_of(i.operation_8()); }, "true", "true"},
      {9, 0, [](WorkPageInterface& i) { return text_of(i.operation_9()); }, "true", "true"},
      {10, 0, [](WorkPageInterface& i) { return text_of(i.operation_10()); }, "true", "true"},
      {11, 0, [](WorkPageInterface& i) { return text_of(i.operation_11()); }, "false", "false"},
      {12, 0, [](WorkPageInterface& i) { return text_of(i.has_page_port()); }, "false", "true"},
      {13, 1, [&](WorkPageInterface& i) { return text_of(i.operation_13(args)); }, "0", "1001"},
      {14, 8, [&](WorkPageInterface& i) { return text_of(i.operation_14(args)); }, "Contract", "1008"},
      {15, 19, [&](WorkPageInterface& i) { return text_of(i.operation_15(args)); }, "7", "119"},
      {16, 22, [&](WorkPageInterface& i) { return text_of(i.operation_16(args)); }, "Contract", "Backpressure"},
      {17, 23, done([&](WorkPageInterface& i) { i.operation_17(args); }), "done", "done"},
      {18, 24, done([&](WorkPageInterface& i) { i.operation_18(args); }), "done", "done"},
      {19, 25, [&](WorkPageInterface& i) { return text_of(i.operation_19(page)); }, "1", "1"},
      {20, 0, [](WorkPageInterface& i) { return i.extraction_schema().text; }, "discovery", "discovery"},
      {21, 0, [&](WorkPageInterface& i) { return text_of(i.is_bound_page(page)); }, "false", "false"},
      {22, 0, [&](WorkPageInterface& i) { return fault_text(result_fault(i.seal_discovery(page))); }, "Some(Contract)",
       "Some(Contract)"},
      {23, 0, [](WorkPageInterface& i) { return i.bind_page(observation_of(record_0(), 8)) ? "bound" : "refused"; },
       "bound", "bound"},
      {24, 0, [](WorkPageInterface& i) { return fault_text(result_fault(i.unsupported_discovery_operation())); },
       "Some(Contract)", "Some(Contract)"},
      {25, 21,
       [&](WorkPageInterface& i) {
         // An unbound page without frames, which the recording port's empty answer matches.
         const DiscoveryPageState frameless{8, kDocumentValue, {0, 60}, {}, false};
         // Nothing has been bound, so the reading leaves its page empty to match. Its frame list
         // is present but empty, which differs from a missing list: that would be refused before
         // the port is asked.
         const DiscoveryReading unbound{std::nullopt, std::vector<DiscoveryFrame>{}, 8, kDocumentValue, {0, 60}, ""};
         return fault_text(result_fault(i.read_bound_page(frameless, unbound)));
       },
       "Some(Contract)", "None"},
      {43, 0, [](WorkPageInterface& i) { return text_of(i.accept_discovered_work(record_0(), 4)->clock_value); }, "4",
       "4"},
      {26, 2, [&](WorkPageInterface& i) { return text_of(i.operation_26(args)); }, "empty", "record 2"},
      {27, 3, [&](WorkPageInterface& i) { return text_of(i.operation_27(args)); }, "0", "1003"},
      {28, 4, [&](WorkPageInterface& i) { return text_of(i.operation_28(args)); }, "0", "1004"},
      {29, 5, [&](WorkPageInterface& i) { return text_of(i.operation_29(args)); }, "0", "1005"},
      {30, 6, done([&](WorkPageInterface& i) { i.operation_30(args); }), "done", "done"},
      {31, 7, [&](WorkPageInterface& i) { return text_of(i.operation_31(args)); }, "5", "107"},
      {32, 9, [&](WorkPageInterface& i) { return text_of(i.operation_32(args)); }, "7", "109"},
      {33, 10, [&](WorkPageInterface& i) { return text_of(i.operation_33(args)); }, "0", "1010"},
      {34, 11, [&](WorkPageInterface& i) { return text_of(i.operation_34(args)); }, "0", "1011"},
      {35, 12, [&](WorkPageInterface& i) { return text_of(i.operation_35(args)); }, "0", "1012"},
      {36, 13, [&](WorkPageInterface& i) { return text_of(i.operation_36(args)); }, "0", "1013"},
      {37, 14, [&](WorkPageInterface& i) { return text_of(i.operation_37(args)); }, "0", "1014"},
      {38, 15, [&](WorkPageInterface& i) { return text_of(i.operation_38(args)); }, "0", "1015"},
      {39, 16, [&](WorkPageInterface& i) { return text_of(i.operation_39(args)); }, "0", "1016"},
      {40, 17, [&](WorkPageInterface& i) { return text_of(i.operation_40(args)); }, "list", "list 1017"},
      {41, 18, [&](WorkPageInterface& i) { return text_of(i.operation_41(args)); }, "1", "118"},
      {42, 20, [&](WorkPageInterface& i) { return text_of(i.operation_42(args)); }, "0", "1020"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    // New discoveries are made for both halves of a row, because some rows bind a page or accept a
    // record and would otherwise affect the rows after them.
    WorkDiscovery bare = make();
    EXPECT_EQ(r.call(bare), r.without_port);

    WorkDiscovery discovery = make();
    auto port = std::make_shared<RecordingPagePort>();
    discovery.attach_page_port(port);
    EXPECT_EQ(r.call(discovery), r.with_port);
    if (r.port_operation == 0) {
      // A row answered by the discovery itself must leave the port untouched even though one is
      // attached, and then there is no call to inspect.
      EXPECT_TRUE(port->calls.empty());
      continue;
    }
    ASSERT_EQ(port->calls.size(), 1u);
    EXPECT_EQ(port->calls[0].operation, r.port_operation);
    // Rows 19 and 25 hand over a page state, which the recording port notes as its key 8 with an
    // empty list. The other forwarded rows must pass their arguments through unchanged.
    const PagePortArgs passed = r.row == 19 || r.row == 25 ? PagePortArgs{8, {}} : args;
    EXPECT_EQ(port->calls[0].args, passed);
  }

  // Rows 7 to 10 follow the lease's state value.
  lease->value = 0;
  WorkDiscovery discovery = make();
  // The four answers are joined with "or", so a single true one fails the check. The table above
  // saw them all true with the lease at state 1.
  EXPECT_FALSE(discovery.operation_7() || discovery.operation_8() || discovery.operation_9() ||
               discovery.operation_10());
}

}  // namespace
}  // namespace nomvel::agent_controller
