#pragma once
// The history of a profile as CSV text, read by the store reader in pages of 200 rows. The whole text is kept in
// memory and handed to the shell, which writes the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/core/ids.hpp"

namespace nomvel::app {

class AppStorePort;

inline constexpr std::uint32_t kHistoryExportPageRows = 200;
inline constexpr std::size_t kHistoryExportMaxPages = 1'250;  // 250,000 rows

// The header line and one line per visit in the order the store gives them; nothing when a page read failed (a
// page that could not be handed over or timed out is read once more first).
std::optional<std::string> export_history_csv(AppStorePort& store, core::ids::ProfileId profile);

}  // namespace nomvel::app
