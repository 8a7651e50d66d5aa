#pragma once
// Where a run's context comes from, as a short list of labelled counts shown when the run starts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nomvel::app::work_lead {

inline constexpr std::size_t kContextFolderLabelBytes = 40;

// Group codes of the summary's entries.
inline constexpr std::uint8_t kContextGroupNotes = 3;
inline constexpr std::uint8_t kContextGroupTabs = 4;
inline constexpr std::uint8_t kContextGroupFolders = 5;
inline constexpr std::uint8_t kContextGroupFromWork = 7;

struct ContextSourceChip {
  std::string label;
  std::optional<std::string> detail;
  // False when the count does not fit in 16 bits.
  bool count_present = false;
  std::uint16_t count = 0;
  std::uint8_t group = 0;
  friend bool operator==(const ContextSourceChip&, const ContextSourceChip&) = default;
};

// `item_kinds` holds the source kind (0 to 8) of each of the run's context items. Notes, things from this Work, open
// tabs and granted folders, in that order; a group with nothing in it gives no entry.
std::vector<ContextSourceChip> summarize_context_sources(std::span<const std::uint8_t> item_kinds,
                                                         std::uint64_t open_tabs,
                                                         std::span<const std::string> granted_folders);

}  // namespace nomvel::app::work_lead
