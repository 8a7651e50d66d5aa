/*
 * Looks up two facts about one item in the shell's tables: the latest instant any map holds for
 * it, and the profile of the space it is placed in.
 */
#include "nomvel/app/shell/shell_tables.hpp"

namespace nomvel::app {

std::optional<MonotonicInstant> latest_item_instant(const ShellTables& shell, core::ids::ItemId item) {
  std::optional<MonotonicInstant> latest;
  for (const auto& map : shell.item_instants) {
    const auto it = map.find(item);
    if (it != map.end() && (!latest || it->second >= *latest)) latest = it->second;
  }
  return latest;
}

std::optional<core::ids::ProfileId> item_profile(const ShellTables& shell, core::ids::ItemId item) {
  const core::Item* record = core::items_get(shell.items, item);
  // An unknown item and an unlisted space both give no profile.
  if (!record) return std::nullopt;
  const core::Space* space = core::space_list_get(shell.spaces, record->placement.space());
  if (!space) return std::nullopt;
  return space->profile;
}

}  // namespace nomvel::app
