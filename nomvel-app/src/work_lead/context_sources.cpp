/*
 * Boils item kinds, open tabs and granted folders down to labelled, counted chips in a fixed
 * order: notes, this work, tabs, folders. A group whose count is zero gets no chip, so empty input
 * gives an empty list.
 */
#include "nomvel/app/work_lead/context_sources.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

void add_context_chip(std::vector<ContextSourceChip>& chips, std::string label, std::uint64_t count,
                      std::uint8_t group) {
  if (count == 0) return;
  // A count above 65535 does not fit the 16-bit field: 70000 is stored as 0 with the flag false,
  // rather than wrapping to 4464.
  const bool fits = count <= std::numeric_limits<std::uint16_t>::max();
  chips.push_back({std::move(label), std::nullopt, fits, fits ? static_cast<std::uint16_t>(count) : std::uint16_t{0},
                   group});
}

std::uint64_t count_context_kinds(std::span<const std::uint8_t> kinds, std::initializer_list<std::uint8_t> group) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(kinds, [&](std::uint8_t kind) { return std::ranges::find(group, kind) != group.end(); }));
}

}  // namespace

std::vector<ContextSourceChip> summarize_context_sources(std::span<const std::uint8_t> item_kinds,
                                                         std::uint64_t open_tabs,
                                                         std::span<const std::string> granted_folders) {
  std::vector<ContextSourceChip> chips;
  add_context_chip(chips, "Notes", count_context_kinds(item_kinds, {0, 1}), kContextGroupNotes);
  add_context_chip(chips, "From this work", count_context_kinds(item_kinds, {2, 4, 5, 6, 7, 8}),
                   kContextGroupFromWork);
  // The larger of the two counts, not their sum, so a tab seen both ways is not counted twice: 2
  // items of kind 3 and 5 open tabs give 5.
  add_context_chip(chips, "Open tabs", std::max(count_context_kinds(item_kinds, {3}), open_tabs), kContextGroupTabs);
  // A single folder is shown by its own clipped name; no folders takes the other branch, where the
  // zero count drops the chip.
  if (granted_folders.size() == 1) {
    add_context_chip(chips,
                     core::utf8::clip_with_ellipsis(folder_display_name(granted_folders.front()),
                                                    kContextFolderLabelBytes),
                     1, kContextGroupFolders);
  } else {
    add_context_chip(chips, "Folders", granted_folders.size(), kContextGroupFolders);
  }
  return chips;
}

}  // namespace nomvel::app::work_lead
