/*
 * Reports the version of the SQLite library linked at run time.
 */
#include "nomvel/store/sqlite_version.hpp"

#include <sqlite3.h>

namespace nomvel::store {

std::string_view linked_sqlite_version() { return sqlite3_libversion(); }

}  // namespace nomvel::store
