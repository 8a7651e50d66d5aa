#pragma once
// The signatures of the typed commands whose arguments and answers are records of the front-end contract, and the
// one list that joins them with the core's own signatures in the order the command collector builds them.
//
// A signature is described by the operation of its shape: the number of host values the command receives first,
// the types of its JSON arguments and the type of its answer. The collector supplies everything else (the name,
// the asynchronous flag, every parameter name with the host values' among them, the documentation, the deprecation
// and whether the command declares a result at all), so commands of one shape share one operation. The table is
// plain constant data: each row a position, a name, its parameter names and its shape.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::ipc::signatures {

using core::work::commands::CommandSignature;

// The type of one JSON argument or of one side of an answer.
struct ShapeType {
  enum class Wrap : std::uint8_t { Plain, Nullable, List };
  // Registers what the type names and answers its description; null for a type named by `path` alone.
  json::TypeRef (*describe)(json::Registry&) = nullptr;
  // A record of a layer whose declarations have not landed here: named by its registry path, never entered.
  std::string_view path;
  Wrap wrap = Wrap::Plain;

  // Nothing at all: the failure side of an answer that cannot fail.
  constexpr bool none() const { return describe == nullptr && path.empty(); }
  // A nullable record crosses boxed; a nullable text or number is a plain optional value.
  json::TypeRef describe_in(json::Registry& registry) const;
  friend constexpr bool operator==(const ShapeType&, const ShapeType&) = default;
};

// An answer: a plain value, or a fallible one with a success and a failure type.
struct ShapeResult {
  ShapeType success;
  ShapeType failure;                                         // none(): not fallible
  constexpr ShapeResult(ShapeType plain) : success(plain) {}  // NOLINT: a plain answer is written as its type
  constexpr ShapeResult(ShapeType ok, ShapeType error) : success(ok), failure(error) {}
  friend constexpr bool operator==(const ShapeResult&, const ShapeResult&) = default;
};

inline constexpr std::size_t kMaxJsonArguments = 8;

// A signature shape and its description operation.
class SignatureShape {
 public:
  constexpr SignatureShape(std::uint8_t hosts, std::initializer_list<ShapeType> arguments, ShapeResult result)
      : hosts_(hosts), count_(static_cast<std::uint8_t>(arguments.size())), result_(result) {
    std::size_t i = 0;
    for (const ShapeType& a : arguments) arguments_[i++] = a;
  }

  // Walks the declared parameters (the host values, then the JSON arguments) with `parameters`: a host value takes
  // the next name and contributes nothing; a JSON argument takes the next name and contributes its type. A list
  // that runs out cuts the arguments short; names beyond the last parameter are ignored. Argument types register
  // in order, then the answer's (success before failure) unless the command declares no result.
  CommandSignature describe(bool asynchronous, std::string_view name, json::Registry& registry,
                            std::span<const std::string_view> parameters, std::string_view doc,
                            std::optional<std::string_view> deprecation, bool declares_no_result) const;

  constexpr std::size_t hosts() const { return hosts_; }
  constexpr std::span<const ShapeType> arguments() const { return {arguments_.data(), count_}; }
  constexpr const ShapeResult& result() const { return result_; }
  friend constexpr bool operator==(const SignatureShape&, const SignatureShape&) = default;

 private:
  std::uint8_t hosts_;
  std::uint8_t count_;
  std::array<ShapeType, kMaxJsonArguments> arguments_{};
  ShapeResult result_;
};

// One command of the collector's list that this layer describes.
struct CommandRow {
  std::uint8_t position;  // 1 to 249: its place in the collector's order
  std::string_view name;
  bool asynchronous;
  std::string_view arguments;  // the JSON arguments' declared names, in order, separated by single spaces
  SignatureShape shape;
  std::string_view doc = {};  // one line per comment line, each with its leading space, joined by LF
  bool declares_no_result = false;
};

// The 231 rows, grouped by area.
std::span<const CommandRow> contract_command_rows();

// Where the core's own signatures stand in the collector's order, in the order the core lists them.
struct CommandPosition {
  std::uint8_t position;
  std::string_view name;
};
std::span<const CommandPosition> core_command_positions();

// Every parameter name of a row as the collector hands it over: the host values, then the JSON arguments.
std::vector<std::string_view> parameter_names(const CommandRow& row);

// The row's signature through its shape's operation.
CommandSignature describe_row(const CommandRow& row, json::Registry& registry);

// The core's 18 signatures and the 231 of the rows, in the collector's order, each named type registered once.
std::vector<CommandSignature> collect_command_signatures(json::Registry& registry);

// The distinct shapes of the rows, in the order of first use: one description operation each.
std::vector<const SignatureShape*> description_operations();

}  // namespace nomvel::ipc::signatures
