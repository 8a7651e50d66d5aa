#pragma once
// A std::variant whose copy, move, comparison and destruction are compiled once, in the library that owns the
// union, instead of inline in every file that copies, moves or drops a value of it. Each of those visits every
// alternative, so for a union of many large records a file that merely passed along a record holding one
// instantiated them all again.
//
// The owner names the union `using X = base::OutOfLineVariant<std::variant<...>>;` and, in one of its sources that
// includes "nomvel/base/out_of_line_variant_members.hpp", instantiates it once:
// `template class nomvel::base::OutOfLineVariant<X::Union>;` (at file scope); the union's header declares the same
// line `extern`, or a file that sees the members' definitions for another union would compile this one's again.
// std::visit, std::get, std::get_if, std::holds_alternative, std::variant_size and std::variant_alternative take it
// as they take the variant itself.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace nomvel::base {

template <class Variant>
class OutOfLineVariant : public Variant {
 public:
  // The std::variant it extends.
  using Union = Variant;
  using Variant::Variant;
  using Variant::operator=;

  OutOfLineVariant() noexcept(std::is_nothrow_default_constructible_v<Variant>);
  OutOfLineVariant(const OutOfLineVariant&);
  OutOfLineVariant(OutOfLineVariant&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  OutOfLineVariant& operator=(const OutOfLineVariant&);
  OutOfLineVariant& operator=(OutOfLineVariant&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~OutOfLineVariant();

  bool operator==(const OutOfLineVariant& other) const;
};

// The same for a union of which some alternative can only be moved: it is neither copied nor compared, since an
// explicit instantiation would compile those members too.
template <class Variant>
class OutOfLineMoveOnlyVariant : public Variant {
 public:
  using Union = Variant;
  using Variant::Variant;
  using Variant::operator=;

  OutOfLineMoveOnlyVariant() noexcept(std::is_nothrow_default_constructible_v<Variant>);
  OutOfLineMoveOnlyVariant(const OutOfLineMoveOnlyVariant&) = delete;
  OutOfLineMoveOnlyVariant(OutOfLineMoveOnlyVariant&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  OutOfLineMoveOnlyVariant& operator=(const OutOfLineMoveOnlyVariant&) = delete;
  OutOfLineMoveOnlyVariant& operator=(OutOfLineMoveOnlyVariant&&) noexcept(
      std::is_nothrow_move_assignable_v<Variant>);
  ~OutOfLineMoveOnlyVariant();
};

}  // namespace nomvel::base

template <class Variant>
struct std::variant_size<nomvel::base::OutOfLineVariant<Variant>> : std::variant_size<Variant> {};
template <std::size_t I, class Variant>
struct std::variant_alternative<I, nomvel::base::OutOfLineVariant<Variant>> : std::variant_alternative<I, Variant> {};
template <class Variant>
struct std::variant_size<nomvel::base::OutOfLineMoveOnlyVariant<Variant>> : std::variant_size<Variant> {};
template <std::size_t I, class Variant>
struct std::variant_alternative<I, nomvel::base::OutOfLineMoveOnlyVariant<Variant>>
    : std::variant_alternative<I, Variant> {};
