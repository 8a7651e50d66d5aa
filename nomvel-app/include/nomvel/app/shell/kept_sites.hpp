#pragma once
// Importing from another browser: where an import goes (the focused window's profile and space), and the import of
// kept sites (the sites the other browser keeps at the top of its sidebar), which the shell applies to its own items
// as Favorites of the space.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/event_records.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class ShellModel;

// Command `import_start` (shell message 39): the reply owned at 24. Message 40: the record owned at 8, the reply at
// 24, the profile at 32-47 and the space at 48-63.
inline constexpr std::uint8_t kImportTargetKind = 39;
inline constexpr std::uint8_t kApplyImportKind = 40;
inline constexpr std::size_t kImportSpaceAt = 48;
// At most this many kept sites of one import are looked at.
inline constexpr std::size_t kKeptSitesMax = 64;
// Fresh identifiers tried for one new tab.
inline constexpr int kKeptSiteInsertTries = 8;


struct ImportTarget {
  core::ids::ProfileId profile;
  core::ids::SpaceId space;
  friend bool operator==(const ImportTarget&, const ImportTarget&) = default;
};
using ImportTargetReply = std::move_only_function<void(std::optional<ImportTarget>)>;

std::optional<ImportTarget> import_target(const ShellState& state);
// Kept sites become Favorites of the space: the first 64 entries are looked at, and an entry whose address is not a
// public web address, or that the space's Favorites already hold, is skipped and not counted. Bookmarks and history
// go to storage as an import job of the store reader (at most 8 wait), whose result answers later.
void apply_imported_data(ShellState& state, ShellModel& model, core::ids::ProfileId profile, core::ids::SpaceId space,
                         const BrowserImportRecord& record, ImportReply reply);

ShellMessage import_target_message(ImportTargetReply reply);
ShellMessage apply_import_message(core::ids::ProfileId profile, core::ids::SpaceId space, BrowserImportRecord record,
                                  ImportReply reply);
// Messages 39 and 40; false for any other message.
bool take_import_message(ShellState& state, ShellModel& model, ShellMessage& message);

}  // namespace nomvel::app
