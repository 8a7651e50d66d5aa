/*
 * Gives GoogleTest printers for error types that wrap a variant. It finds PrintTo through the
 * namespace of the printed type, so each overload has to stay in that type's namespace.
 */
#pragma once
// Readable failure output for the variant-shaped refusals: the alternative's position in its fixed order.

#include <ostream>

#include "nomvel/core/injection.hpp"
#include "nomvel/core/userscripts/catalog.hpp"

namespace nomvel::core {
inline void PrintTo(const MatchPatternError& e, std::ostream* os) { *os << "MatchPatternError#" << e.value.index(); }
inline void PrintTo(const InjectionGrantError& e, std::ostream* os) {
  *os << "InjectionGrantError#" << e.value.index();
  // A pattern error also tells where it arose: the list as its enum number, and the position
  // within that list counted from zero.
  if (const auto* p = std::get_if<InjectionGrantError::Pattern>(&e.value))
    *os << "(MatchPatternError#" << p->error.value.index() << ", list " << int(p->list) << ", index " << p->index
        << ")";
}
}  // namespace nomvel::core

namespace nomvel::core::userscripts {
inline void PrintTo(const UserscriptMetadataError& e, std::ostream* os) {
  *os << "UserscriptMetadataError#" << e.value.index();
}
inline void PrintTo(const UserscriptError& e, std::ostream* os) {
  *os << "UserscriptError#" << e.value.index();
  if (const auto* m = std::get_if<UserscriptError::Metadata>(&e.value)) *os << "(metadata#" << m->error.value.index() << ")";
}
}  // namespace nomvel::core::userscripts
