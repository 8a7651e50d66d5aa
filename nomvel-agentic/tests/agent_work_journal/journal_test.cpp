// The bounded Work journal over a small entry of kind, kept flag, identity and a payload byte that tells a
// replacement from the entry it replaced.

#include "nomvel/agentic/agent_work_journal/journal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace nomvel::agentic::agent_work_journal;

struct Entry {
  std::uint8_t kind = 0;
  bool kept = false;
  std::uint16_t id = 0;
  std::uint8_t payload = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

JournalEntryFacts facts(const Entry& e) {
  JournalEntryFacts f{e.kind, e.kept, {}};
  f.identity[30] = static_cast<std::uint8_t>(e.id >> 8);
  f.identity[31] = static_cast<std::uint8_t>(e.id);
  return f;
}

JournalAppend append(std::vector<Entry>& journal, const Entry& e) { return append_journal_entry(journal, e, facts); }

Entry lasting(std::uint16_t id, std::uint8_t payload = 0) { return {1, false, id, payload}; }
Entry transient(std::uint16_t id, std::uint8_t payload = 0) { return {6, false, id, payload}; }

// `lasting_count` lasting entries (ids from 10,000) followed by `transient_count` transient ones (ids from 1).
std::vector<Entry> journal_of(std::size_t lasting_count, std::size_t transient_count) {
  std::vector<Entry> j;
  for (std::size_t i = 0; i < lasting_count; ++i) j.push_back(lasting(static_cast<std::uint16_t>(10'000 + i)));
  for (std::size_t i = 0; i < transient_count; ++i) j.push_back(transient(static_cast<std::uint16_t>(1 + i)));
  return j;
}

TEST(WorkJournal, AnEntryIsLastingByKindOneToFiveOrItsKeptFlag) {
  struct Case {
    std::uint8_t kind;
    bool kept;
    bool lasting;
  };
  for (const Case c : {Case{0, false, false}, Case{1, false, true}, Case{5, false, true}, Case{6, false, false},
                       Case{255, false, false}, Case{0, true, true}, Case{12, true, true}}) {
    EXPECT_EQ(journal_entry_lasting({c.kind, c.kept, {}}), c.lasting) << int(c.kind) << " kept " << c.kept;
  }
}

TEST(WorkJournal, APresentIdentityIsReplacedInPlace) {
  auto journal = std::vector<Entry>{transient(1), lasting(2), transient(3)};
  EXPECT_EQ(append(journal, {7, true, 2, 9}), JournalAppend::accepted);
  EXPECT_EQ(journal, (std::vector<Entry>{transient(1), {7, true, 2, 9}, transient(3)}));

  // A full lasting side does not stop a replacement of a lasting entry.
  journal = journal_of(kMaxLastingJournalEntries, 0);
  EXPECT_EQ(append(journal, lasting(10'005, 4)), JournalAppend::accepted);
  ASSERT_EQ(journal.size(), kMaxLastingJournalEntries);
  EXPECT_EQ(journal[5], lasting(10'005, 4));
}

TEST(WorkJournal, LastingEntriesStopAtTheLimitWhileTransientOnesAreTaken) {
  auto journal = journal_of(kMaxLastingJournalEntries, 0);
  const auto before = journal;
  EXPECT_EQ(append(journal, lasting(1)), JournalAppend::refused);
  EXPECT_EQ(append(journal, {9, true, 2}), JournalAppend::refused);  // kept makes it lasting
  EXPECT_EQ(journal, before);
  EXPECT_EQ(append(journal, transient(3)), JournalAppend::accepted);
  EXPECT_EQ(journal.size(), kMaxLastingJournalEntries + 1);
  EXPECT_EQ(journal.back(), transient(3));

  journal = journal_of(kMaxLastingJournalEntries - 1, 0);
  EXPECT_EQ(append(journal, lasting(1)), JournalAppend::accepted);
}

TEST(WorkJournal, TheTransientEntryTooManyPushesOutTheOldestOtherTransientOne) {
  // Lasting entries first and between, so that the oldest entry of all is never the one that goes.
  auto journal = std::vector<Entry>{lasting(500)};
  for (std::uint16_t i = 1; i <= kMaxTransientJournalEntries; ++i) {
    journal.push_back(transient(i));
    if (i == 1) journal.push_back(lasting(501));
  }
  EXPECT_EQ(append(journal, transient(900)), JournalAppend::accepted);
  ASSERT_EQ(journal.size(), kMaxTransientJournalEntries + 2);
  EXPECT_EQ(journal[0], lasting(500));
  EXPECT_EQ(journal[1], lasting(501));
  EXPECT_EQ(journal[2], transient(2));  // transient 1 went
  EXPECT_EQ(journal.back(), transient(900));

  // Exactly 256 transient entries stay as they are.
  journal = journal_of(0, kMaxTransientJournalEntries - 1);
  EXPECT_EQ(append(journal, transient(900)), JournalAppend::accepted);
  EXPECT_EQ(journal.size(), kMaxTransientJournalEntries);
  EXPECT_EQ(journal.front(), transient(1));
}

TEST(WorkJournal, AReplacementThatMakesTheTransientEntryTooManyPushesOutAnother) {
  // The lasting entry that turns transient stands first (it is then the oldest transient entry itself, and still
  // stays) or last; either way transient 1 goes and the replacement keeps its place.
  for (const bool first : {true, false}) {
    auto journal = journal_of(0, kMaxTransientJournalEntries);
    journal.insert(first ? journal.begin() : journal.end(), lasting(700));
    EXPECT_EQ(append(journal, transient(700, 7)), JournalAppend::accepted);
    ASSERT_EQ(journal.size(), kMaxTransientJournalEntries) << first;
    EXPECT_EQ(first ? journal.front() : journal.back(), transient(700, 7)) << first;
    EXPECT_EQ(journal[first ? 1 : 0], transient(2)) << first;
  }
}

}  // namespace
