#pragma once
#include <string_view>

namespace nomvel::store {

// The version of the SQLite library the store is linked with (the bundled amalgamation, not the system's).
std::string_view linked_sqlite_version();

}  // namespace nomvel::store
