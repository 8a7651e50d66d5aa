// One left-to-right pass over the bytes; the first violation ends it. The only state is the bracket stack (one byte
// per open container, so the depth limit is also the memory bound), its height, the token count and the position.
#include "nomvel/store/bounded_json.hpp"

#include <array>

namespace nomvel::store {

namespace {

constexpr bool is_skipped_white_space(unsigned char byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

// Where a bare scalar ends (the delimiter itself is not part of it).
constexpr bool ends_scalar(unsigned char byte) {
  switch (byte) {
    case '"':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return is_skipped_white_space(byte);
  }
}

}  // namespace

std::string_view bounded_json_error_text(BoundedJsonError error) {
  switch (error) {
    case BoundedJsonError::StructureExceedsLimit:
      return "JSON structure exceeds allocation limit";
    case BoundedJsonError::InvalidStructure:
      return "invalid or excessive JSON structure";
    case BoundedJsonError::MismatchedStructure:
      return "mismatched JSON structure";
    case BoundedJsonError::UnterminatedStructure:
      return "unterminated JSON structure";
    case BoundedJsonError::UnterminatedString:
      return "unterminated JSON string";
    case BoundedJsonError::ControlByteInString:
      return "JSON string contains an unescaped control byte";
    case BoundedJsonError::StringEndsInEscape:
      return "JSON string ends in an escape";
    case BoundedJsonError::StringExceedsLimit:
      return "JSON string exceeds allocation limit";
    case BoundedJsonError::ScalarExceedsLimit:
      return "JSON scalar exceeds allocation limit";
  }
  return "invalid or excessive JSON structure";
}

std::expected<void, BoundedJsonError> check_bounded_json(std::string_view text, std::size_t string_limit) {
  std::array<char, kBoundedJsonMaxDepth> open{};
  std::size_t depth = 0;
  // Every token fails the scan as soon as the count passes the limit, so the count stops one above it and never
  // wraps, whatever the text's length.
  std::uint32_t tokens = 0;
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (is_skipped_white_space(byte)) {
      ++at;
      continue;
    }
    switch (byte) {
      case ',':
      case ':':
        if (++tokens > kBoundedJsonMaxStructureTokens) return std::unexpected(BoundedJsonError::StructureExceedsLimit);
        ++at;
        continue;
      case '{':
      case '[':
        if (++tokens > kBoundedJsonMaxStructureTokens || depth == kBoundedJsonMaxDepth)
          return std::unexpected(BoundedJsonError::StructureExceedsLimit);
        open[depth++] = static_cast<char>(byte);
        ++at;
        continue;
      case '}':
      case ']': {
        if (++tokens > kBoundedJsonMaxStructureTokens || depth == 0)
          return std::unexpected(BoundedJsonError::InvalidStructure);
        const char opener = open[--depth];
        if ((opener == '{') != (byte == '}')) return std::unexpected(BoundedJsonError::MismatchedStructure);
        ++at;
        continue;
      }
      case '"': {
        ++at;
        std::size_t length = 0;
        for (;;) {
          if (at >= size) return std::unexpected(BoundedJsonError::UnterminatedString);
          const auto inner = static_cast<unsigned char>(text[at]);
          if (inner == '"') break;
          if (inner < 0x20) return std::unexpected(BoundedJsonError::ControlByteInString);
          // An escape takes the next byte along unseen: what it means is the parser's to judge, its length is ours.
          std::size_t step = 1;
          if (inner == '\\') {
            if (at + 1 >= size) return std::unexpected(BoundedJsonError::StringEndsInEscape);
            step = 2;
          }
          length += step;
          at += step;
          if (length > string_limit) return std::unexpected(BoundedJsonError::StringExceedsLimit);
        }
        ++at;  // the closing quotation mark
        continue;
      }
      default: {
        const std::size_t start = at;
        while (at < size && !ends_scalar(static_cast<unsigned char>(text[at]))) {
          ++at;
          if (at - start > kBoundedJsonMaxScalarBytes) return std::unexpected(BoundedJsonError::ScalarExceedsLimit);
        }
        continue;
      }
    }
  }
  if (depth != 0) return std::unexpected(BoundedJsonError::UnterminatedStructure);
  return {};
}

}  // namespace nomvel::store
