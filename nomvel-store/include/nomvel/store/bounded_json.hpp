#pragma once
// The scan every JSON text read back from a database column passes before a parser sees it. It does not judge the
// grammar (that is the parser's job); it proves, in one pass and without allocating, that parsing the text cannot
// build more than a bounded structure: at most 144 containers open at once, at most 100,000 structure tokens
// ("{", "}", "[", "]", ",", ":"), bare scalars of at most 256 bytes, strings within the caller's limit, and brackets
// that balance and match. A text that fails is never parsed; its caller turns the failure into its own record error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace nomvel::store {

inline constexpr std::size_t kBoundedJsonMaxDepth = 144;
inline constexpr std::uint32_t kBoundedJsonMaxStructureTokens = 100'000;
inline constexpr std::size_t kBoundedJsonMaxScalarBytes = 256;
// The string limits the store's readers pass: most records, and the Work execution rows.
inline constexpr std::size_t kRecordJsonStringLimit = 16'384;
inline constexpr std::size_t kWorkExecutionJsonStringLimit = 65'536;

// The first violation found; each has one fixed text and no position.
enum class BoundedJsonError : std::uint8_t {
  StructureExceedsLimit,  // "JSON structure exceeds allocation limit"
  InvalidStructure,       // "invalid or excessive JSON structure"
  MismatchedStructure,    // "mismatched JSON structure"
  UnterminatedStructure,  // "unterminated JSON structure"
  UnterminatedString,     // "unterminated JSON string"
  ControlByteInString,    // "JSON string contains an unescaped control byte"
  StringEndsInEscape,     // "JSON string ends in an escape"
  StringExceedsLimit,     // "JSON string exceeds allocation limit"
  ScalarExceedsLimit,     // "JSON scalar exceeds allocation limit"
};

std::string_view bounded_json_error_text(BoundedJsonError error);

// `string_limit` is the largest raw length, in bytes, of one string between its quotation marks (an escape counts
// its own bytes: "\n" two, "\u0041" six). An empty text passes; the parser refuses it afterwards.
std::expected<void, BoundedJsonError> check_bounded_json(std::string_view text, std::size_t string_limit);

}  // namespace nomvel::store
