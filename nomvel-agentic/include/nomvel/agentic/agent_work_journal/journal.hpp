#pragma once
// The bounded journal a Work's page resources keep their entries in. The journal reads three things of an entry,
// its kind byte, its kept flag and its 32-byte identity; the rest of the record is its owner's. An entry is lasting
// when its kind is 1 to 5 or its kept flag is set, transient otherwise. Lasting entries stop at 1,024 (a further
// one is refused); transient ones are never refused but keep at most 256, the oldest giving way.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nomvel::agentic::agent_work_journal {

using JournalEntryId = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxLastingJournalEntries = 1'024;
inline constexpr std::size_t kMaxTransientJournalEntries = 256;

// What the journal reads of an entry.
struct JournalEntryFacts {
  std::uint8_t kind = 0;
  bool kept = false;
  JournalEntryId identity{};
};

constexpr bool journal_entry_lasting(const JournalEntryFacts& facts) {
  return (facts.kind >= 1 && facts.kind <= 5) || facts.kept;
}

// The resource layer reports a refused append as its capacity failure.
enum class JournalAppend : std::uint8_t { accepted, refused };

// An entry whose identity is present replaces it in place; otherwise it goes at the end, unless it is lasting and
// 1,024 lasting entries are kept. Then, with more than 256 transient entries, the oldest transient entry of another
// identity goes (one at most): a replacement can turn a lasting entry into the one transient entry too many.
// `facts_of` reads an entry's `JournalEntryFacts`.
template <class Entry, class FactsOf>
JournalAppend append_journal_entry(std::vector<Entry>& journal, const Entry& entry, FactsOf facts_of) {
  const JournalEntryFacts added = facts_of(entry);
  const auto lasting = [&](const Entry& e) { return journal_entry_lasting(facts_of(e)); };
  const auto same =
      std::ranges::find_if(journal, [&](const Entry& e) { return facts_of(e).identity == added.identity; });
  if (same != journal.end()) {
    *same = entry;
  } else {
    if (journal_entry_lasting(added) &&
        static_cast<std::size_t>(std::ranges::count_if(journal, lasting)) >= kMaxLastingJournalEntries) {
      return JournalAppend::refused;
    }
    journal.push_back(entry);
  }
  const auto transient = journal.size() - static_cast<std::size_t>(std::ranges::count_if(journal, lasting));
  if (transient > kMaxTransientJournalEntries) {
    const auto oldest = std::ranges::find_if(
        journal, [&](const Entry& e) { return !lasting(e) && facts_of(e).identity != added.identity; });
    if (oldest != journal.end()) journal.erase(oldest);
  }
  return JournalAppend::accepted;
}

}  // namespace nomvel::agentic::agent_work_journal
