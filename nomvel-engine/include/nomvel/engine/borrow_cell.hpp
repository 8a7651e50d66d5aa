#pragma once
// The engine's cells use the base library's borrow flag; the web-view host layer below the engine shares it.

#include "nomvel/base/borrow_cell.hpp"

namespace nomvel::engine {

using base::BorrowCell;

}  // namespace nomvel::engine
