/*
 * Defaults each special member outside its class, so that it does just what the std::variant base
 * does, yet is emitted where a union is explicitly instantiated; equality alone has a written
 * body.
 */
#pragma once
// The members of OutOfLineVariant, for the one source of the owning library that instantiates a union; no other
// file includes this, or the members would be compiled inline there again.

#include "nomvel/base/out_of_line_variant.hpp"

namespace nomvel::base {

// Defaulting after the first declaration makes these members user-provided, hence never trivial,
// even when every alternative is. Each noexcept must match the one in the class.
template <class Variant>
OutOfLineVariant<Variant>::OutOfLineVariant() noexcept(std::is_nothrow_default_constructible_v<Variant>) = default;
template <class Variant>
OutOfLineVariant<Variant>::OutOfLineVariant(const OutOfLineVariant&) = default;
template <class Variant>
OutOfLineVariant<Variant>::OutOfLineVariant(OutOfLineVariant&&) noexcept(
    std::is_nothrow_move_constructible_v<Variant>) = default;
template <class Variant>
OutOfLineVariant<Variant>& OutOfLineVariant<Variant>::operator=(const OutOfLineVariant&) = default;
template <class Variant>
OutOfLineVariant<Variant>& OutOfLineVariant<Variant>::operator=(OutOfLineVariant&&) noexcept(
    std::is_nothrow_move_assignable_v<Variant>) = default;
template <class Variant>
OutOfLineVariant<Variant>::~OutOfLineVariant() = default;

template <class Variant>
bool OutOfLineVariant<Variant>::operator==(const OutOfLineVariant& other) const {
  // The casts pick std::variant's own comparison; without them this operator would call itself
  // without end. Values holding different alternatives are unequal, and two valueless ones are
  // equal.
  return static_cast<const Variant&>(*this) == static_cast<const Variant&>(other);
}

template <class Variant>
OutOfLineMoveOnlyVariant<Variant>::OutOfLineMoveOnlyVariant() noexcept(
    std::is_nothrow_default_constructible_v<Variant>) = default;
// The source keeps its alternative, now holding a moved-from value; it does not become valueless.
template <class Variant>
OutOfLineMoveOnlyVariant<Variant>::OutOfLineMoveOnlyVariant(OutOfLineMoveOnlyVariant&&) noexcept(
    std::is_nothrow_move_constructible_v<Variant>) = default;
template <class Variant>
OutOfLineMoveOnlyVariant<Variant>& OutOfLineMoveOnlyVariant<Variant>::operator=(OutOfLineMoveOnlyVariant&&) noexcept(
    std::is_nothrow_move_assignable_v<Variant>) = default;
template <class Variant>
OutOfLineMoveOnlyVariant<Variant>::~OutOfLineMoveOnlyVariant() = default;

}  // namespace nomvel::base
