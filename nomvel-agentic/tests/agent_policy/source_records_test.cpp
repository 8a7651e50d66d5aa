// Source records: merging by source, the builders' refusals, the call check against the run's and the grant's
// lists and scope, the count of what is in play, and the fixed digest form laid beside bytes written out by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"
#include "agent_policy/source_digest.hpp"
#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "observation/digest_recording.hpp"

namespace nomvel::agentic::agent_policy {
namespace source_records_test {

using namespace ledger_fixture;

// Merging goes field by field and does not pick a winner: the result takes its sensitivity,
// capture flag and time from the second record here, while its references come from both.
TEST(SourceRecordMerge, TheSameSourceKeepsTheStricterAndEarlierOfBoth) {
  SourceRecordSet set;
  SourceRecord public_capture = record({2, 5});
  public_capture.captured = true;
  public_capture.captured_at_ms = 2000;
  merge_source_record(set, public_capture);
  SourceRecord sensitive = record({1, 5, 9});
  sensitive.sensitivity = kSensitiveSource;
  sensitive.captured_at_ms = 1000;
  merge_source_record(set, sensitive);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].sensitivity, kSensitiveSource);
  // One side that was not captured is enough to make the merged record not captured, even though
  // the first record was.
  EXPECT_FALSE(set[0].captured);
  EXPECT_EQ(set[0].captured_at_ms, 1000u);
  // {2, 5} and {1, 5, 9} join into one ascending list in which the shared 5 stands once.
  EXPECT_EQ(set[0].references, (std::vector<std::uint16_t>{1, 2, 5, 9}));

  // Two absent keys are one source; a key, another address or another locator is another.
  SourceRecord keyed = record({1});
  keyed.source_key = 3;
  SourceRecord elsewhere = record({1}, "https://shop.example.com/other");
  SourceRecord relocated = record({1});
  relocated.locator.words[1] = 1;
  // Each of the three differs from the first record in one part of what makes a source, and from
  // the other two as well, so none of them merges: 1 + 3 = 4.
  for (const SourceRecord& other : {keyed, elsewhere, relocated}) merge_source_record(set, other);
  EXPECT_EQ(set.size(), 4u);
}

// Adding puts 5 between 3 and 8, ignores the second 8 and puts 1 in front. Removing reports
// whether the reference was there: the second removal of 3 finds nothing, answers
// DiffBaselineMissing and leaves the list as it was.
TEST(SourceRecordMerge, ReferenceSetsStaySorted) {
  std::vector<std::uint16_t> references{3, 8};
  add_reference(references, 5);
  add_reference(references, 8);
  add_reference(references, 1);
  EXPECT_EQ(references, (std::vector<std::uint16_t>{1, 3, 5, 8}));
  EXPECT_EQ(remove_reference(references, 3), PolicyRefusal::Admitted);
  EXPECT_EQ(remove_reference(references, 3), PolicyRefusal::DiffBaselineMissing);
  EXPECT_EQ(references, (std::vector<std::uint16_t>{1, 5, 8}));
}

TEST(SourceBuilders, ObservationItemsGiveOneRecordPerSource) {
  ObservationSources observation{
      .identity = page_identity(), .ack_digest = {0x22}, .locator = {{4, 5}}, .observed_at_ms = 1'400'000};
  // No items is a success with an empty set, not a refusal. A read without items is treated
  // differently further down.
  EXPECT_EQ(observation_sources(observation, request()), SourceRecordSet{});

  // The first two items share page and URL and so fold into one record: {4, 2} and {2, 7} give {2,
  // 4, 7}. The third has another URL and stays apart, which makes two records out of three items.
  observation.items = {
      {.identity = page_identity(), .url = parsed(kPageUrl), .nodes = {{.reference = 4}, {.reference = 2}}},
      {.identity = page_identity(),
       .url = parsed(kPageUrl),
       .nodes = {{.reference = 2}, {.reference = 7, .sensitive = true}}},
      {.identity = page_identity(),
       .url = parsed(kSiteRoot),
       .nodes = {{.reference = 9, .sensitive = true, .holds_value = true}}},
  };
  auto built = observation_sources(observation, request());
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 2u);
  // Without a source key an empty sensitive node does not make its item sensitive.
  EXPECT_EQ((*built)[0].references, (std::vector<std::uint16_t>{2, 4, 7}));
  EXPECT_EQ((*built)[0].sensitivity, kPublicSource);
  EXPECT_EQ((*built)[0].captured_at_ms, 1'400'000u);
  EXPECT_EQ((*built)[0].ack_digest, observation.ack_digest);
  // This node holds a value, so its item is sensitive even without a source key.
  EXPECT_EQ((*built)[1].sensitivity, kSensitiveSource);

  SourceRequest keyed = request();
  // The same items with a key in the request: now the sensitive node 7, which holds no value, does
  // make the first record sensitive.
  keyed.source_key = 6;
  EXPECT_EQ((*observation_sources(observation, keyed))[0].sensitivity, kSensitiveSource);

  // One item from another page refuses the whole observation; the items that do fit are not
  // returned on their own.
  observation.items[1].identity = page_identity(2);
  EXPECT_EQ(observation_sources(observation, request()), std::unexpected(PolicyRefusal::IdentityMismatch));
  // Moving the observation to that page too does not help: it now agrees with the second item, but
  // no longer with the other two.
  observation.identity = page_identity(2);
  EXPECT_EQ(observation_sources(observation, request()), std::unexpected(PolicyRefusal::IdentityMismatch));

  ReadSources read{.identity = page_identity(), .observed_at_ms = 5};
  // The read has no items yet, and that alone is refused here, where an empty observation gave an
  // empty set.
  EXPECT_EQ(read_sources(read, request(), {}), std::unexpected(PolicyRefusal::IdentityMismatch));
  read.items = {{.identity = page_identity(), .url = parsed(kPageUrl)}};
  auto from_read = read_sources(read, request(), {0x33});
  ASSERT_TRUE(from_read);
  // What is read counts as sensitive although the item sets no such flag, and the record carries
  // no references because a read item names no nodes.
  EXPECT_EQ((*from_read)[0].sensitivity, kSensitiveSource);
  EXPECT_TRUE((*from_read)[0].references.empty());
}

SourceRecord baseline(std::vector<std::uint16_t> references, std::string_view url = kPageUrl) {
  SourceRecord held = record(std::move(references), url);
  // The digest is the one captured_page() carries, so these baselines belong to the observation
  // being captured. Change both together.
  held.ack_digest = {0x44};
  return held;
}

CaptureObservation captured_page() {
  return {.identity = page_identity(),
          .ack_digest = {0x44},
          .still_current = true,
          .captures = {{.kind = 1, .node_identity = page_identity(), .node_url = parsed(kPageUrl), .reference = 3}}};
}

TEST(SourceBuilders, CapturesNeedExactlyOneBaselineAtTheirAddress) {
  const LookSources look{.identity = page_identity(), .reference = 3, .observed_at_ms = 1'450'000};
  const std::vector<SourceRecord> one{baseline({3, 4})};
  auto captured = capture_sources(captured_page(), request(), look, one);
  ASSERT_TRUE(captured);
  // The baseline comes back whole: reference 4 stays in the record although just reference 3 was
  // captured.
  EXPECT_EQ(*captured, one);

  const struct {
    const char* name;
    std::vector<SourceRecord> baselines;
    PolicyRefusal expected;
  } refused[] = {
      {"none", {}, PolicyRefusal::ReadBaselineMissing},
      {"two matching one capture", {baseline({3}), baseline({3, 4}, kSiteRoot)}, PolicyRefusal::ReadBaselineMissing},
      {"one at another address", {baseline({3}, kSiteRoot)}, PolicyRefusal::ReadBaselineMissing},
  };
  // Both builders must give the same answer to each row, so the baseline rule has to stay the same
  // in the two of them.
  for (const auto& row : refused) {
    EXPECT_EQ(capture_sources(captured_page(), request(), look, row.baselines), std::unexpected(row.expected))
        << row.name;
    EXPECT_EQ(single_page_sources(captured_page(), request(), look, row.baselines), std::unexpected(row.expected))
        << row.name;
  }
  CaptureObservation stale = captured_page();
  // The baseline still fits; the observation being out of date is enough to refuse.
  stale.still_current = false;
  EXPECT_EQ(capture_sources(stale, request(), look, one), std::unexpected(PolicyRefusal::IdentityMismatch));

  auto single = single_page_sources(captured_page(), request(), look, one);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  // Unlike capture_sources, this builder narrows the record to the one reference, {3} out of {3,
  // 4}, and stamps it with the time of the look.
  EXPECT_EQ((*single)[0].references, (std::vector<std::uint16_t>{3}));
  EXPECT_EQ((*single)[0].captured_at_ms, 1'450'000u);
  CaptureObservation forbidden = captured_page();
  // A forbidden capture is reported as IdentityMismatch here, not as Sensitivity, which callers
  // that branch on the refusal must expect.
  forbidden.captures[0].sensitivity = kForbiddenSource;
  EXPECT_EQ(single_page_sources(forbidden, request(), look, one), std::unexpected(PolicyRefusal::IdentityMismatch));
}

TEST(SourceBuilders, ComparisonsMoveReferencesAndRefuseWhatTheyCannotAccountFor) {
  // The entry says that reference 4 is now 6. Applied to the baseline {3, 4} this gives {3, 6}:
  // the moved reference is replaced and the untouched one is carried over.
  ComparisonEntry changed{.identity = page_identity(),
                          .url = parsed(kPageUrl),
                          .value_changed = true,
                          .sensitivity = kForbiddenSource,
                          .moved_reference = std::pair<std::uint16_t, std::uint16_t>{4, 6}};
  ComparisonSources comparison{.locator = {{1, 2}}, .entries = {changed}};
  const std::vector<SourceRecord> baselines{baseline({3, 4})};
  auto compared = comparison_sources(comparison, request(), baselines);
  ASSERT_TRUE(compared);
  ASSERT_EQ(compared->size(), 1u);
  EXPECT_EQ((*compared)[0].references, (std::vector<std::uint16_t>{3, 6}));
  // The entry is marked forbidden, yet the record comes out as sensitive.
  EXPECT_EQ((*compared)[0].sensitivity, kSensitiveSource);
  EXPECT_EQ((*compared)[0].captured_at_ms, 1'500'000u);

  // A comparison with no entries and one whose sole entry compared nothing are the same case, even
  // with usable baselines at hand.
  EXPECT_EQ(comparison_sources({}, request(), baselines), std::unexpected(PolicyRefusal::EmptyDiff));
  ComparisonSources nothing{
      .entries = {{.identity = page_identity(), .url = parsed(kPageUrl), .nothing_compared = true}}};
  EXPECT_EQ(comparison_sources(nothing, request(), baselines), std::unexpected(PolicyRefusal::EmptyDiff));
  // The baseline holds 3 and 4, so there is no 5 to move away from. The edits from here on pile
  // up: each one keeps the earlier faults and adds another.
  comparison.entries[0].moved_reference = std::pair<std::uint16_t, std::uint16_t>{5, 6};
  EXPECT_EQ(comparison_sources(comparison, request(), baselines), std::unexpected(PolicyRefusal::DiffBaselineMissing));
  comparison.entries[0].url = parsed(kSiteRoot);
  EXPECT_EQ(comparison_sources(comparison, request(), baselines), std::unexpected(PolicyRefusal::DiffBaselineMissing));
  // The unknown address and the unheld reference are still in place, so this answer also shows
  // that identity is checked before baselines.
  comparison.entries[0].identity = page_identity(3);
  EXPECT_EQ(comparison_sources(comparison, request(), baselines), std::unexpected(PolicyRefusal::IdentityMismatch));
}

// The steps run identity, effect, source scope, sensitivity. Rows whose name ends in "too" carry a
// second, later fault and expect the refusal of the earlier step; swapping two steps in the check
// breaks them.
TEST(CallSources, ChecksRunInStepOrder) {
  const RunLedgerConfig run = config();
  const ContextGrant& first = run.grants[0];
  const ObservationIdentity other_page = page_identity(9);
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each gets all four
    // inputs and spoils those it needs.
    void (*spoil)(RunLedgerConfig&, ContextGrant&, ObservationIdentity&, std::vector<SourceRecord>&);
    PolicyRefusal expected;
  } rows[] = {
      {"clean", [](RunLedgerConfig&, ContextGrant&, ObservationIdentity&, std::vector<SourceRecord>&) {},
       PolicyRefusal::Admitted},
      {"another observation",
       [](RunLedgerConfig&, ContextGrant&, ObservationIdentity& o, std::vector<SourceRecord>&) { o.counters[4] = 0; },
       PolicyRefusal::IdentityMismatch},
      {"another owner, reading refused too",
       [](RunLedgerConfig& r, ContextGrant&, ObservationIdentity&, std::vector<SourceRecord>&) {
         r.owner_id = id_of(0x70);
         r.permitted_effects = 0;
       },
       PolicyRefusal::IdentityMismatch},
      {"grant without reading, profile outside too",
       [](RunLedgerConfig& r, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         g.flags = 2;
         r.allowed_profiles = {};
       },
       PolicyRefusal::EffectOutsideScope},
      {"profile outside the grant, sensitivity too",
       [](RunLedgerConfig&, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>& records) {
         g.ids = {};
         records[0].sensitivity = kForbiddenSource;
       },
       PolicyRefusal::SourceOutsideScope},
      {"source key outside the run",
       [](RunLedgerConfig& r, ContextGrant&, ObservationIdentity&, std::vector<SourceRecord>&) {
         // The request carries no source key, and a list that names just key 1 does not cover a
         // call without one.
         r.allowed_sources = {SourceKey{1}};
       },
       PolicyRefusal::SourceOutsideScope},
      {"a record of an earlier page",
       [](RunLedgerConfig&, ContextGrant&, ObservationIdentity&, std::vector<SourceRecord>& records) {
         // No navigation chain is passed in this loop, so a record from page 9 has nothing to
         // account for it. The same kind of record is admitted after the loop, where the chain
         // includes that page.
         records[0].identity = page_identity(9);
       },
       PolicyRefusal::SourceOutsideScope},
      {"a record under another key",
       [](RunLedgerConfig&, ContextGrant&, ObservationIdentity&, std::vector<SourceRecord>& records) {
         records[0].source_key = 2;
       },
       PolicyRefusal::SourceOutsideScope},
      {"a URL in one list only",
       [](RunLedgerConfig&, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         // The run's list still holds the URL. Both lists must have it, so dropping it from the
         // grant's is enough to refuse.
         g.addresses = {parsed(kSiteRoot)};
       },
       PolicyRefusal::SourceOutsideScope},
      {"a kind 0 scope with the URL in both lists",
       [](RunLedgerConfig&, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         g.scope = scope_at(0, kSiteRoot, {kSiteRoot});
       },
       PolicyRefusal::Admitted},
      {"a kind 1 scope with the URL in both lists, admitting nothing itself",
       [](RunLedgerConfig&, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         // For a kind 1 scope the two lists decide: a scope that names some other address does not
         // take away what they admit. The next row shows the reverse, that such a scope cannot
         // stand in for a missing entry in the grant's list.
         g.scope = scope_at(1, kSiteRoot, {"https://other.example/"});
       },
       PolicyRefusal::Admitted},
      {"a pattern scope lists the URL but the grant does not",
       [](RunLedgerConfig&, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         g.addresses = {};
         g.scope = scope_at(1, kSiteRoot, {kPageUrl});
       },
       PolicyRefusal::SourceOutsideScope},
      {"a same-site scope admits an unlisted URL on its site",
       [](RunLedgerConfig& r, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         // Both lists are emptied, which leaves the scope as the one thing that can admit the URL.
         // The row after it does the same with another site and is refused.
         r.allowed_urls = {};
         g.addresses = {};
         g.scope = scope_at(3, "https://www.example.com/");
       },
       PolicyRefusal::Admitted},
      {"a same-site scope does not admit another site",
       [](RunLedgerConfig& r, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>&) {
         r.allowed_urls = {};
         g.addresses = {};
         g.scope = scope_at(3, "https://www.example.org/");
       },
       PolicyRefusal::SourceOutsideScope},
      {"sensitivity 2 with both ceilings 2",
       [](RunLedgerConfig& r, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>& records) {
         // Raising both ceilings to the record's own level does not admit it: a forbidden source
         // is refused whatever the ceilings say.
         r.sensitivity_ceiling = g.level = 2;
         records[0].sensitivity = kForbiddenSource;
       },
       PolicyRefusal::Sensitivity},
      {"sensitive above the grant's ceiling",
       [](RunLedgerConfig&, ContextGrant& g, ObservationIdentity&, std::vector<SourceRecord>& records) {
         g.level = 0;
         records[0].sensitivity = kSensitiveSource;
       },
       PolicyRefusal::Sensitivity},
  };
  for (const auto& row : rows) {
    // The inputs are built anew for each row, since spoil edits them in place and a change would
    // otherwise leak into the next row.
    RunLedgerConfig with = run;
    ContextGrant grant = first;
    ObservationIdentity observation = page_identity();
    std::vector<SourceRecord> records{record({1, 2})};
    row.spoil(with, grant, observation, records);
    EXPECT_EQ(check_call_sources(with, grant, observation, request(), records, {}), row.expected) << row.name;
  }

  // A record of a page the navigation chain passed through is the call's own.
  std::vector<SourceRecord> earlier{record({1})};
  earlier[0].identity = other_page;
  EXPECT_EQ(check_call_sources(run, first, page_identity(), request(), earlier, std::span(&other_page, 1)),
            PolicyRefusal::Admitted);
  EXPECT_TRUE(is_known_source(run, first, std::nullopt));
  // The run knows calls without a key, but a key has to be listed to be known, so an unlisted one
  // is not waved through.
  EXPECT_FALSE(is_known_source(run, first, SourceKey{1}));
}

TEST(SourcesInPlayCount, MergesEverySetAndRefusesAnOverflowingTotal) {
  const SourceRecordSet run_records{record({1, 2})};
  const std::vector<SourceRecordSet> pending{{record({2, 3})}, {record({1}, kSiteRoot)}};
  const SourceRecordSet next{record({4}), record({5}, "https://shop.example.com/cart")};
  // The page's sets merge across all three arguments: {1, 2}, {2, 3} and {4} become {1, 2, 3, 4}.
  // With {1} at the site root and {5} at the cart that is 3 records and 4 + 1 + 1 = 6 references;
  // counting without merging would give 5 records and 7 references.
  EXPECT_EQ(count_sources_in_play(run_records, pending, next), (SourcesInPlay{.records = 3, .references = 6}));

  std::vector<std::uint16_t> many(40'000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i);
  // The two addresses keep the records apart, so their references add up to 80'000. Under one
  // address they would merge back into 40'000, because both lists are equal.
  const SourceRecordSet heavy{record(many), record(many, kSiteRoot)};
  EXPECT_EQ(count_sources_in_play(heavy, {}, {}), std::unexpected(PolicyRefusal::TaintReferenceLimit));
}

TEST(SourceEncodings, MatchTheirBytesWrittenOutByHand) {
  // Three ids of 16 bytes, one single byte and five counters of 8 bytes with the high byte first,
  // 89 bytes in all. The strings are written out and not computed, so that a change in the encoder
  // cannot change the expectation with it.
  const std::string identity = unhex(
      "00000000000000000000000000000001 000000000000000000000000000000a0 000000000000000000000000000000b0 01 "
      "0000000000000001 0000000000000002 0000000000000003 0000000000000004 0000000000000005");
  EXPECT_EQ(digest_recording::recorded_bytes([](auto& out) { write_observation_identity(out, page_identity()); }),
            identity);

  SourceRecord unkeyed = record({9, 3});
  // The references are put in ascending order first, as merged records keep them; the expected
  // bytes below list 3 before 9.
  std::sort(unkeyed.references.begin(), unkeyed.references.end());
  unkeyed.url = parsed("https://a.example/");
  unkeyed.locator = {{6, 7}};
  unkeyed.ack_digest.fill(0x11);
  unkeyed.sensitivity = kSensitiveSource;
  unkeyed.captured = true;
  unkeyed.captured_at_ms = 1000;
  SourceRecord keyed = unkeyed;
  // The upper half is 0x0A and the lower 0x0102. Different halves show their order in the bytes:
  // the upper word is written first.
  keyed.source_key = (static_cast<unsigned __int128>(0x0A) << 64) | 0x0102;
  keyed.captured = false;
  keyed.sensitivity = kPublicSource;

  const std::string tail_after_key = unhex("0000000000000012") + "https://a.example/";
  // The lone 00 stands for the absent key. After the address come 02 02 for sensitive and
  // captured, the time 1000 as 0x3e8, the number of references in 8 bytes and each reference in 2.
  const std::string unkeyed_bytes = identity + unhex("0000000000000006 0000000000000007") + std::string(32, '\x11') +
                                    unhex("00") + tail_after_key +
                                    unhex("02 02 00000000000003e8 0000000000000002 0003 0009");
  // A present key is announced by 01 and followed by its 16 bytes, so keyed and unkeyed records
  // cannot share an encoding. Public and not captured are written as 01 01, not as zeros.
  const std::string keyed_bytes = identity + unhex("0000000000000006 0000000000000007") + std::string(32, '\x11') +
                                  unhex("01 000000000000000a 0000000000000102") + tail_after_key +
                                  unhex("01 01 00000000000003e8 0000000000000002 0003 0009");
  EXPECT_EQ(digest_recording::recorded_bytes([&](auto& out) { write_source_record(out, unkeyed); }), unkeyed_bytes);
  EXPECT_EQ(digest_recording::recorded_bytes([&](auto& out) { write_source_record(out, keyed); }), keyed_bytes);
  const std::vector<SourceRecord> both{unkeyed, keyed};
  // A list starts with its count in 8 bytes, and the records follow in the order given with
  // nothing between them.
  EXPECT_EQ(digest_recording::recorded_bytes([&](auto& out) { write_source_records(out, both); }),
            unhex("0000000000000002") + unkeyed_bytes + keyed_bytes);
}

}  // namespace source_records_test
}  // namespace nomvel::agentic::agent_policy
