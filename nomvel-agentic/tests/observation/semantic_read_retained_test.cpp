#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/agentic/observation/semantic_read/retained.hpp"
#include "observation/observation_builder.hpp"

namespace semantic_read_retained_test {

using namespace nomvel::agentic::observation;
using namespace observation_testing;

const ReadSourceTag kRetainedSource = std::make_shared<const ReadSource>(ReadSource{41, 0});

// The shop page as the look of command `invocation` shows it; the paragraph's text tells looks apart.
std::vector<NodeRow> shop_rows(const std::string& note = "Free shipping") {
  return {{.role = SemanticRole::Document, .name = "Shop"},
          {.role = SemanticRole::Heading, .parent = 0, .name = "Red shoe", .heading_level = 1},
          {.role = SemanticRole::Paragraph, .parent = 0, .text = note},
          {.role = SemanticRole::Button, .parent = 0, .name = "Buy", .operations = kOpClick},
          {.role = SemanticRole::Textbox,
           .parent = 0,
           .name = "Card",
           .value = RedactedValue{},
           .sensitivity = Sensitivity::Secret}};
}

SemanticObservation shop_look(std::uint64_t step, const std::vector<NodeRow>& rows = shop_rows()) {
  return single_frame_observation(rows, initial_request(7 + 2 * step, 8 + step));
}

struct Look {
  SemanticObservation observation;
  ObservationAck ack;
};
Look look_at(std::uint64_t step, const std::vector<NodeRow>& rows = shop_rows()) {
  auto observation = shop_look(step, rows);
  const auto ack = observation_ack_digest(observation);
  return {std::move(observation), ack};
}

ReadSettings retained_settings(std::optional<std::vector<std::uint16_t>> refs = std::nullopt,
                               std::uint16_t fragments = 64, std::uint32_t bytes = 8'192) {
  return ReadSettings{.private_read = false,
                      .byte_budget = bytes,
                      .fragment_budget = fragments,
                      .role_mask = kAllRolesMask,
                      .fragment_flags = 0,
                      .list_mode = false,
                      .ref_filter = std::move(refs),
                      .page_address = std::nullopt,
                      .screenshot = false,
                      .source_tag = kRetainedSource};
}

BoundedRead read_of(const Look& look, ReadSettings settings = retained_settings()) {
  auto read = read_observation_fragment(look.observation, AcknowledgedReadBasis{look.ack}, std::move(settings));
  EXPECT_TRUE(read) << "refused " << int(read.error());
  return read ? std::move(*read) : BoundedRead{};
}

std::string fragment_text(const ReadFragment& fragment) {
  if (const auto* whole = std::get_if<WholeText>(&fragment.content)) return whole->text;
  if (const auto* as_read = std::get_if<TextAsRead>(&fragment.content)) return as_read->bytes;
  return "?";
}
std::vector<std::string> texts_of(const std::vector<ReadFragment>& fragments) {
  std::vector<std::string> texts;
  for (const auto& fragment : fragments) texts.push_back(fragment_text(fragment));
  return texts;
}
std::vector<std::string> entry_texts(const RetainedReadStore& store, std::size_t entry) {
  return texts_of(store.entries.at(entry).fragments);
}

std::string digest_bytes(const ActionDigest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

TEST(RetainedReads, FilingRefusesWhatDoesNotFitAndLeavesTheStoreAlone) {
  RetainedReadStore store;
  const Look first = look_at(0);
  ASSERT_EQ(retain_read(store, read_of(first), first.ack), kRetainedDone);
  ASSERT_EQ(store.entries.size(), 1u);
  const auto kept = entry_texts(store, 0);
  EXPECT_EQ(kept, (std::vector<std::string>{"Shop", "Red shoe", "Free shipping", "Buy"}));

  const Look second = look_at(1, shop_rows("Ships tomorrow"));
  const BoundedRead fresh = read_of(second);
  auto sensitive_rows = shop_rows("Ships tomorrow");
  sensitive_rows[3].sensitivity = Sensitivity::Sensitive;
  const Look sensitive = look_at(1, sensitive_rows);
  auto private_settings = retained_settings();
  private_settings.private_read = true;

  struct Case {
    const char* what;
    BoundedRead read;
    ObservationAck ack;
  };
  std::vector<Case> cases = {
      {"the acknowledgement of another look", fresh, first.ack},
      {"a read holding one private fragment", read_of(sensitive, private_settings), sensitive.ack},
  };
  auto other_context = fresh;
  other_context.context.counters[0] += 1;
  other_context.ack.key = other_context.context;
  cases.push_back({"another page context", other_context, other_context.ack});
  auto other_roles = fresh;
  other_roles.role_mask = 1u << static_cast<unsigned>(SemanticRole::Heading);
  cases.push_back({"another role mask", other_roles, second.ack});
  auto other_flags = fresh;
  other_flags.fragment_flags = kReadLinkDestinations;
  cases.push_back({"other fragment flags", other_flags, second.ack});
  auto other_budget = fresh;
  other_budget.fragment_budget = 65;
  cases.push_back({"another fragment budget", other_budget, second.ack});
  auto carrying = fresh;
  carrying.retained.push_back(first.ack);
  cases.push_back({"a read carrying earlier looks", carrying, second.ack});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(retain_read(store, c.read, c.ack), kRetainedRefused);
    ASSERT_EQ(store.entries.size(), 1u);
    EXPECT_EQ(store.entries[0].ack, first.ack);
    EXPECT_EQ(entry_texts(store, 0), kept);
    EXPECT_EQ(store.read_flags, kReadSecret) << "the first read's flags alone";
  }

  EXPECT_EQ(retain_read(store, read_of(first), first.ack), kRetainedDone) << "a look filed already";
  EXPECT_EQ(store.entries.size(), 1u);

  ASSERT_EQ(bind_retained_store(store, second.ack), kRetainedDone);
  EXPECT_EQ(retain_read(store, fresh, second.ack), kRetainedDone) << "the bound look is what the model holds";
  EXPECT_TRUE(store.entries.empty());
}

TEST(RetainedReads, AReadWithoutFragmentsLeavesOnlyPendingCounters) {
  RetainedReadStore store;
  const Look locked = look_at(0, {{.role = SemanticRole::Document},
                                  {.role = SemanticRole::Textbox,
                                   .parent = 0,
                                   .name = "Card",
                                   .value = RedactedValue{},
                                   .sensitivity = Sensitivity::Secret}});
  const BoundedRead empty = read_of(locked);
  ASSERT_TRUE(empty.fragments.empty());
  EXPECT_EQ(retain_read(store, empty, locked.ack), kRetainedDone);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(store.counters, RetainedCounters{});
  ASSERT_TRUE(store.pending);
  EXPECT_EQ(store.pending->secret_nodes, 1);
  EXPECT_EQ(store.pending->redacted_values, 1);
  EXPECT_EQ(store.pending->withheld, empty.counters.withheld);

  // The next filing takes the pending counters in.
  const Look next = look_at(1);
  ASSERT_EQ(retain_read(store, read_of(next), next.ack), kRetainedDone);
  EXPECT_FALSE(store.pending);
  EXPECT_EQ(store.counters.secret_nodes, 1);
  EXPECT_EQ(store.entries.size(), 1u);
}

TEST(RetainedReads, ASharedFragmentStaysInTheLighterEntry) {
  // The heading "Red shoe" is read by both: once in a whole-page read, once in a scoped read of the heading alone.
  const Look whole_look = look_at(0);
  const Look heading_look = look_at(1, shop_rows("Ships tomorrow"));
  const BoundedRead whole = read_of(whole_look);
  const BoundedRead heading = read_of(heading_look, retained_settings(std::vector<std::uint16_t>{2}));
  ASSERT_TRUE(heading.scoped);
  ASSERT_EQ(texts_of(heading.fragments), (std::vector<std::string>{"Red shoe"}));
  const Look again_look = look_at(2);
  const BoundedRead whole_again = read_of(again_look);

  struct Filing {
    const BoundedRead* read;
    const Look* look;
  };
  struct Case {
    const char* what;
    std::vector<Filing> filings;
    std::vector<std::vector<std::string>> entries;
    std::vector<const Look*> looks;  // whose entries stay, in order
  };
  const std::vector<Case> cases = {
      {"the scoped read filed after the whole one",
       {{&whole, &whole_look}, {&heading, &heading_look}},
       {{"Shop", "Free shipping", "Buy"}, {"Red shoe"}},
       {&whole_look, &heading_look}},
      {"the scoped read filed first",
       {{&heading, &heading_look}, {&whole, &whole_look}},
       {{"Red shoe"}, {"Shop", "Free shipping", "Buy"}},
       {&heading_look, &whole_look}},
      {"equal weights: the held entry gives way and, emptied, leaves",
       {{&whole, &whole_look}, {&whole_again, &again_look}},
       {{"Shop", "Red shoe", "Free shipping", "Buy"}},
       {&again_look}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RetainedReadStore store;
    for (const auto& filing : c.filings) ASSERT_EQ(retain_read(store, *filing.read, filing.look->ack), kRetainedDone);
    ASSERT_EQ(store.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(entry_texts(store, i), c.entries[i]);
      EXPECT_EQ(store.entries[i].ack, c.looks[i]->ack);
      EXPECT_EQ(store.entries[i].counters.fragments, c.entries[i].size()) << "counters follow the fragments";
    }
  }
  EXPECT_LT(retained_entry_weight(RetainedEntry{.scoped = true, .fragments = std::vector<ReadFragment>(200)}),
            retained_entry_weight(RetainedEntry{.scoped = false, .fragments = std::vector<ReadFragment>(1)}));
  EXPECT_EQ(retained_entry_weight(
                RetainedEntry{.counters = {.bytes_read = 4'097}, .fragments = std::vector<ReadFragment>(17)}),
            (RetainedWeight{.unscoped = 1, .size = 2}));
}

TEST(RetainedReads, TheNinthReadPushesOutTheFirstEvenWithinBudget) {
  RetainedReadStore store;
  std::vector<ObservationAck> acks;
  std::uint16_t first_withheld = 0;
  for (std::uint64_t step = 0; step < 9; ++step) {
    const Look look = look_at(step, shop_rows("Step " + std::to_string(step)));
    acks.push_back(look.ack);
    const BoundedRead read = read_of(look, retained_settings(std::vector<std::uint16_t>{3}));
    if (step == 0) first_withheld = read.counters.withheld;
    ASSERT_EQ(retain_read(store, read, look.ack), kRetainedDone);
  }
  ASSERT_EQ(store.entries.size(), kMaxRetainedEntries);
  EXPECT_EQ(store.entries.front().ack, acks[1]);
  EXPECT_EQ(store.entries.back().ack, acks[8]);
  EXPECT_EQ(store.read_flags & (kReadItemLimit | kReadByteLimit), kReadItemLimit);
  EXPECT_EQ(store.counters.withheld, first_withheld + 1) << "the pushed-out fragment counts as withheld";
}

TEST(RetainedReads, OverABudgetTheHeaviestEntryLosesItsLastRankedFragment) {
  struct Case {
    const char* what;
    std::uint16_t fragment_budget;
    std::uint32_t byte_budget;
    std::uint8_t flag;
  };
  // The whole read holds "Shop", "Red shoe", "Free shipping", "Buy" (28 bytes); the scoped one "Ships soon" (10).
  const std::vector<Case> cases = {
      {"the fragment budget", 4, 8'192, kReadItemLimit},
      {"the byte budget", 64, 35, kReadByteLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Look whole_look = look_at(0);
    BoundedRead whole = read_of(whole_look, retained_settings(std::nullopt, c.fragment_budget, c.byte_budget));
    ASSERT_EQ(whole.fragments.size(), 4u);
    // "Shop" carries the largest (region, value) key; "Red shoe" shares its region class but not its value class.
    whole.fragments[0].region_class = 2;
    whole.fragments[0].value_class = 1;
    whole.fragments[1].region_class = 2;
    whole.fragments[1].value_class = 0;
    const Look note_look = look_at(1, shop_rows("Ships soon"));
    const BoundedRead note =
        read_of(note_look, retained_settings(std::vector<std::uint16_t>{3}, c.fragment_budget, c.byte_budget));

    RetainedReadStore store;
    ASSERT_EQ(retain_read(store, whole, whole_look.ack), kRetainedDone);
    ASSERT_EQ(retain_read(store, note, note_look.ack), kRetainedDone);
    ASSERT_EQ(store.entries.size(), 2u);
    EXPECT_EQ(entry_texts(store, 0), (std::vector<std::string>{"Red shoe", "Free shipping", "Buy"}));
    EXPECT_EQ(entry_texts(store, 1), (std::vector<std::string>{"Ships soon"}));
    EXPECT_EQ(store.entries[0].counters.withheld, whole.counters.withheld + 1);
    EXPECT_EQ(store.entries[0].counters.bytes_read, whole.counters.bytes_read - 4);
    EXPECT_EQ(store.read_flags & (kReadItemLimit | kReadByteLimit), c.flag);
  }
}

TEST(RetainedReads, MergingCarriesTheHistoryBehindTheFreshRead) {
  const Look first = look_at(0, shop_rows("First note"));
  const Look second = look_at(1, shop_rows("Second note"));
  const Look now = look_at(2);
  RetainedReadStore store;
  ASSERT_EQ(retain_read(store, read_of(first, retained_settings(std::vector<std::uint16_t>{2, 3})), first.ack),
            kRetainedDone);
  ASSERT_EQ(retain_read(store, read_of(second, retained_settings(std::vector<std::uint16_t>{3})), second.ack),
            kRetainedDone);
  const BoundedRead fresh = read_of(now);

  const auto merged = merge_retained_reads(store, fresh);
  ASSERT_TRUE(merged);
  // The fresh read keeps its refs, "Red shoe" among them; the first look's copy of it is not repeated, and the
  // entries join from the last filed to the first.
  EXPECT_EQ(texts_of(merged->fragments),
            (std::vector<std::string>{"Shop", "Red shoe", "Free shipping", "Buy", "Second note", "First note"}));
  for (std::size_t i = 0; i < merged->fragments.size(); ++i) EXPECT_EQ(merged->fragments[i].ref, i + 1);
  EXPECT_EQ(merged->fragments[1].source_frame.observation_invocation, now.ack.invocation);
  EXPECT_EQ(merged->fragments[4].source_frame.observation_invocation, second.ack.invocation);
  EXPECT_EQ(merged->fragments[5].source_frame.observation_invocation, first.ack.invocation);
  EXPECT_EQ(merged->retained, (std::vector<ObservationAck>{second.ack, first.ack}));
  EXPECT_EQ(merged->counters.fragments, 6);
  EXPECT_EQ(merged->counters.bytes_read, fresh.counters.bytes_read + 11 + 10);

  const ActionDigest guard = read_guard_digest(merged->ack, merged->source_tag, merged->fragments, merged->read_flags,
                                               merged->counters, merged->role_mask, merged->fragment_flags);
  std::string bytes(kRetainedReadDigestTag);
  ASSERT_EQ(bytes.size(), 23u);
  bytes += '\0';
  bytes += digest_bytes(guard) + digest_bytes(second.ack.digest) + digest_bytes(first.ack.digest);
  EXPECT_EQ(merged->digest, agent_protocol_testing::sha256(bytes));
}

TEST(RetainedReads, TheHistoryMayUseAtMostHalfOfEachBudget) {
  // A history of 300 retained fragments against a fragment budget of 256: the fresh part keeps 256 - min(128, 300).
  const Look earlier = look_at(0);
  const BoundedRead scoped = read_of(earlier, retained_settings(std::vector<std::uint16_t>{2}));
  RetainedEntry history{.ack = earlier.ack, .scoped = true, .source_tag = kRetainedSource};
  for (std::uint64_t i = 0; i < 300; ++i) {
    ReadFragment fragment = scoped.fragments.at(0);
    fragment.runtime_key = 10'000 + i;
    history.fragments.push_back(fragment);
    history.counters.bytes_read += fragment_size(fragment);
  }
  history.counters.fragments = 300;
  RetainedReadStore store{.bound_context = earlier.ack.key,
                          .role_mask = kAllRolesMask,
                          .budgets = RetainedBudgets{.bytes = 1'000'000, .fragments = 256},
                          .fragment_flags = 0};
  store.entries.push_back(history);

  std::vector<NodeRow> rows = {{.role = SemanticRole::Document}};
  for (int i = 0; i < 200; ++i)
    rows.push_back({.role = SemanticRole::Paragraph, .parent = 0, .text = "p" + std::to_string(i)});
  const Look now = look_at(1, rows);
  const BoundedRead fresh = read_of(now, retained_settings(std::nullopt, 256, 1'000'000));
  ASSERT_EQ(fresh.fragments.size(), 200u);

  const auto merged = merge_retained_reads(store, fresh);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->fragments.size(), 256u);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(fragment_text(merged->fragments[i]), "p" + std::to_string(i));
  EXPECT_EQ(fragment_text(merged->fragments[128]), "Red shoe");
  EXPECT_EQ(merged->read_flags & kReadItemLimit, kReadItemLimit);
  EXPECT_EQ(merged->counters.withheld, fresh.counters.withheld + 72 + 172)
      << "72 fresh fragments trimmed, 172 retained ones past the full budget";
}

TEST(RetainedReads, MergingRefusesReadsItCannotCarryHistoryInto) {
  const Look first = look_at(0);
  RetainedReadStore store;
  ASSERT_EQ(retain_read(store, read_of(first), first.ack), kRetainedDone);
  const Look now = look_at(1);
  const BoundedRead fresh = read_of(now);
  ASSERT_TRUE(merge_retained_reads(store, fresh));

  auto target = read_target_subtree(now.observation, now.ack, 2, false, 8'192, 64, kRetainedSource);
  ASSERT_TRUE(target);
  target->fragment_flags = fresh.fragment_flags;  // only its target ref sets it apart
  auto chained = fresh;
  chained.basis = ChainedReadBasis{.previous = first.ack, .anchor_ref = 2};
  auto carrying = fresh;
  carrying.retained.push_back(first.ack);
  auto other_context = fresh;
  other_context.context.counters[4] += 1;
  auto other_roles = fresh;
  other_roles.role_mask = 1;
  for (const auto& refused : {*target, chained, carrying, other_context, other_roles}) {
    const auto merged = merge_retained_reads(store, refused);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), kRetainedRefused);
  }
}

TEST(RetainedReads, BindingRekeyingAndResetting) {
  const Look first = look_at(0);
  RetainedReadStore store;
  ASSERT_EQ(retain_read(store, read_of(first), first.ack), kRetainedDone);
  store.pending = RetainedCounters{.withheld = 2};
  store.counters.secret_nodes = 1;

  auto elsewhere = first.ack;
  elsewhere.key.ids[0][0] ^= 1;
  EXPECT_EQ(bind_retained_store(store, elsewhere), kRetainedRefused);
  EXPECT_EQ(store.entries.size(), 1u);

  const Look next = look_at(1);
  ASSERT_EQ(bind_retained_store(store, next.ack), kRetainedDone);
  EXPECT_EQ(store.bound_ack, next.ack);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_FALSE(store.pending);
  EXPECT_EQ(store.counters, RetainedCounters{});
  EXPECT_EQ(store.read_flags, 0);
  EXPECT_EQ(store.role_mask, kAllRolesMask);
  EXPECT_EQ(store.budgets, (RetainedBudgets{.bytes = 8'192, .fragments = 64}));
  EXPECT_EQ(store.fragment_flags, 0);

  ASSERT_EQ(retain_read(store, read_of(look_at(2)), look_at(2).ack), kRetainedDone);
  const PageContextKey bound = *store.bound_context;
  PageContextKey followed = bound;
  followed.counters[1] += 1;
  followed.counters[3] += 1;
  struct Case {
    const char* what;
    RetainedNavigation navigation;
    std::uint8_t code;
  };
  PageContextKey one_counter = bound;
  one_counter.counters[1] += 1;
  PageContextKey two_higher = followed;
  two_higher.counters[3] += 1;
  PageContextKey other_kind = followed;
  other_kind.kind = 2;
  PageContextKey not_bound = bound;
  not_bound.counters[0] += 1;
  const std::vector<Case> cases = {
      {"another state", {10, bound, followed}, kRetainedRefused},
      {"another previous context", {11, not_bound, followed}, kRetainedRefused},
      {"one counter higher", {11, bound, one_counter}, kRetainedRefused},
      {"a counter two higher", {11, bound, two_higher}, kRetainedRefused},
      {"another kind", {11, bound, other_kind}, kRetainedRefused},
      {"the committed navigation", {11, bound, followed}, kRetainedDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rekey_retained_store(store, c.navigation), c.code);
    EXPECT_EQ(*store.bound_context, c.code == kRetainedDone ? followed : bound);
    EXPECT_EQ(store.entries.size(), 1u);
  }

  reset_retained_store(store);
  EXPECT_FALSE(store.bound_context);
  EXPECT_FALSE(store.bound_ack);
  EXPECT_FALSE(store.budgets);
  EXPECT_FALSE(store.role_mask);
  EXPECT_TRUE(store.entries.empty());
}

}  // namespace semantic_read_retained_test
