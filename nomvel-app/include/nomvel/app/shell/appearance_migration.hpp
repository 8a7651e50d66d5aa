#pragma once
// Older forms of the appearance settings (a named text size, the named accents, the "sky" new-tab background,
// search shortcuts in a non-canonical text) rewritten into their current forms at every start-up. The rewrites are
// computed here and written by start-up, in order; values already current give none, so a start-up after a finished
// migration writes nothing.

#include <string>
#include <utility>
#include <vector>

namespace nomvel::app {

class AppStorePort;

// (key, new value) pairs in the order they must be written. Reads only; a read that fails counts as absent.
std::vector<std::pair<std::string, std::string>> appearance_setting_rewrites(AppStorePort& settings);

// Writes the rewrites in order and stops at the first refused write: later pairs wait for the next start-up, which
// computes them again. How many pairs were written.
std::size_t migrate_appearance_settings(AppStorePort& settings);

}  // namespace nomvel::app
