#pragma once
// Cites in the reply stream. The model names passages by reference ("[a12]", "[a12, a14]"); while the reply streams
// each valid reference becomes a numbered mark "⟦n⟧" and the cite is registered with the page's own words, never
// the model's. Text that is not a reference is written as the model wrote it, and nothing here fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kMaxReplyCites = 32;
inline constexpr std::size_t kCiteQuoteBytes = 256;
// A bracket still open past this many bytes is not a reference.
inline constexpr std::size_t kPendingBracketBytes = 64;

// A page as a reply read it, as far as cites go. The passages are the readout's: a passage without an excerpt has no
// text to cite.
struct CitePage {
  std::string tab;
  std::string host;
  std::uint64_t generation = 0;
  std::map<std::uint16_t, ReadoutPassage> passages;
};

// One registered cite: as the panel shows it, and what jumping back to the passage needs.
struct CiteEntry {
  ipc::page_assist::PageAssistCiteV1 cite;
  PageRef ref;
  std::uint64_t generation = 0;
  // The passage text trimmed and cut to 256 bytes at a space.
  std::string quote;
  friend bool operator==(const CiteEntry&, const CiteEntry&) = default;
};

// One reply's cites, in order of first citation; `n` is the position from 1.
struct CiteRegistry {
  std::vector<CiteEntry> entries;
};

// The number of the cite of passage `ref.passage` of the reply's page `page` (the page at letter index `ref.page`,
// null when the reply read none there): the existing entry's, or a new one's. None past 32 entries, for a passage
// that is missing, has no text, collapses to nothing or whose quote holds a control character.
std::optional<std::uint8_t> register_cite(CiteRegistry& registry, PageRef ref, const CitePage* page);

// The lookup the stream rules call for each reference of a closed bracket.
using CiteLookup = std::function<std::optional<std::uint8_t>(PageRef ref)>;

// The text to append to the reply for one streamed piece. `pending` is the bracket opened but not closed yet
// (empty: none); it carries across pieces and is never longer than 64 bytes. Model-typed "⟦" and "⟧" are dropped.
std::string apply_cite_marks(std::string_view piece, std::string& pending, const CiteLookup& lookup);

}  // namespace nomvel::page_assist
