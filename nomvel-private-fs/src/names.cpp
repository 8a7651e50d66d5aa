// Names in the private namespace: application folders, QA session identifiers and the rules for file names.

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "nomvel/core/utf8.hpp"
#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs {

namespace {

constexpr bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes outside a-z come back unchanged, so the bytes of a multi-byte UTF-8 character must match
// exactly in the comparison below.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

// A letter or number in the Unicode sense (Alphabetic, or general category Nd, Nl or No), not a combining mark,
// and not one of the Hangul fillers, which are letters that show nothing.
bool is_allowed_non_ascii(char32_t c) {
  if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0) return false;
  const auto category = u_charType(static_cast<UChar32>(c));
  // Many combining vowel signs count as Alphabetic, so the general test below would accept them.
  // An "e" followed by U+0301 is refused here, while the single character U+00E9 passes.
  if (category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK) {
    return false;
  }
  return core::utf8::is_alphanumeric(c);
}

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }
// back() needs a non-empty name; check_component_name rules out an empty one before each call.
bool has_trailing(std::string_view name) { return name.back() == ' ' || name.back() == '.'; }

std::optional<std::string> to_nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                      status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::string_view app_folder_name(StorageAppKind kind) {
  static constexpr std::array<std::string_view, kStorageAppKindCount> kFolders = {
      "app.nomvel",
      "app.nomvel.dev",
      "app.nomvel.review-qa",
      "app.nomvel.webext-qa",
      "app.nomvel.files-integration-qa",
      "app.nomvel.performance",
      "app.nomvel.protection-qa",
      "app.nomvel.work-integration",
      "app.nomvel.work-navigation-probe",
      "app.nomvel.work-rendering-probe",
  };
  // The enumerator's value is the index, so the folders must stay in enumerator order. A value out
  // of range gives an empty name, which open_namespace refuses.
  const auto index = static_cast<std::size_t>(kind);
  return index < kFolders.size() ? kFolders[index] : std::string_view();
}

// Letters, digits and hyphens alone leave no way to write a separator or a dot, so the text stays
// within one folder name when open_namespace appends it to the session prefix.
std::expected<QaSessionId, PrivateFsError> validate_qa_session_id(std::string_view text) {
  if (text.empty() || text.size() > kQaSessionIdMaxChars) return std::unexpected(PrivateFsError::Unsafe);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alphanumeric(c) || c == '-'; })) {
    return std::unexpected(PrivateFsError::Unsafe);
  }
  return QaSessionId(std::string(text));
}

std::expected<StorageIdentity, PrivateFsError> parse_storage_identity(std::string_view identifier,
                                                                      std::optional<std::string_view> session) {
  // Searching through app_folder_name keeps one table for both directions. The match is exact,
  // including case.
  for (std::size_t i = 0; i < kStorageAppKindCount; ++i) {
    const auto kind = static_cast<StorageAppKind>(i);
    if (app_folder_name(kind) != identifier) continue;
    if (!session) return StorageIdentity{kind, std::nullopt};
    // Only this kind has session folders; a session given with another known identifier is an
    // error, not ignored.
    if (kind != StorageAppKind::WebextQa) return std::unexpected(PrivateFsError::Unsafe);
    auto checked = validate_qa_session_id(*session);
    if (!checked) return std::unexpected(checked.error());
    return StorageIdentity{kind, std::move(*checked)};
  }
  return std::unexpected(PrivateFsError::Unsafe);
}

bool is_forbidden_name_byte(unsigned char byte) {
  // Bytes from 0x80 up pass, so the parts of a UTF-8 character are not mistaken for control
  // characters.
  if (byte < 0x20 || byte == 0x7F) return true;
  constexpr std::string_view kForbidden = "\"#%*/:<>?\\|";
  return kForbidden.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool has_forbidden_name_byte(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return is_forbidden_name_byte(static_cast<unsigned char>(c)); });
}

// An empty path gives an empty list, not an error. Runs of separators count as one: "a//b/./c\d"
// gives a, b, c, d.
std::expected<std::vector<std::string>, PrivateFsError> relative_path_components(std::string_view path) {
  // Split here rather than through std::filesystem, which on Linux splits at "/" only: a "\" left inside a name
  // would act as a separator wherever the stored path is read as a path again.
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  std::vector<std::string> components;
  if (path.empty()) return components;
  if (is_separator(path.front())) return std::unexpected(PrivateFsError::Unsafe);
  for (std::size_t pos = 0; pos < path.size();) {
    if (is_separator(path[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(pos, end - pos);
    // A leading separator was refused above, so the first component is the one that starts at 0.
    const bool first = pos == 0;
    pos = end;
    // Refuses a drive prefix with or without a separator after it: both "C:/x" and "C:x" stop
    // here.
    if (first && component.size() >= 2 && core::utf8::is_ascii_letter(component[0]) && component[1] == ':') {
      return std::unexpected(PrivateFsError::Unsafe);
    }
    // "./a" is refused, but "a/./b" gives a, b.
    if (component == ".") {
      if (first) return std::unexpected(PrivateFsError::Unsafe);
      continue;
    }
    // A step up is refused wherever it stands, never resolved against the component before it.
    if (component == ".." || !core::utf8::is_valid(component)) return std::unexpected(PrivateFsError::Unsafe);
    components.emplace_back(component);
  }
  return components;
}

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts: "nul.tar.gz" is reserved through "nul", while
  // "console" is not.
  const std::string_view stem = name.substr(0, name.find('.'));
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ignoring_ascii_case(stem, device)) return true;
  }
  // "com1.txt" has the stem "com1" and is reserved; "COM10" is five characters long and passes.
  if (stem.size() != 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  return (equals_ignoring_ascii_case(prefix, "COM") || equals_ignoring_ascii_case(prefix, "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The order of the checks decides which refusal the caller sees. Success returns the name as
// given; the normalized form serves only for checking.
std::expected<std::string, ComponentNameRefusal> check_component_name(std::string_view name) {
  using enum ComponentNameRefusal;
  if (name.empty()) return std::unexpected(Empty);
  if (name.size() > kComponentNameMaxBytes) return std::unexpected(TooLong);
  bool ascii = true;
  for (std::size_t pos = 0; pos < name.size();) {
    if (static_cast<unsigned char>(name[pos]) < 0x80) {
      ++pos;
      continue;
    }
    ascii = false;
    // The loop relies on this call to move pos past the character; a sequence that cannot be
    // decoded is a bad character.
    const auto c = core::utf8::next(name, pos);
    if (!c || !is_allowed_non_ascii(*c)) return std::unexpected(BadCharacter);
  }
  // Must come before the trailing check, which would also catch "." and ".." and report them as
  // Trailing.
  if (is_dot_name(name)) return std::unexpected(DotName);
  if (has_forbidden_name_byte(name)) return std::unexpected(ForbiddenCharacter);
  if (has_trailing(name)) return std::unexpected(Trailing);
  if (is_reserved_device_name(name)) return std::unexpected(Reserved);
  // NFKC leaves ASCII unchanged, so a second pass would find nothing new.
  if (ascii) return std::string(name);

  // Compatibility forms can spell a forbidden or reserved name in other characters (full-width letters, a
  // full-width solidus); the normalized name must pass the same rules.
  const auto normalized = to_nfkc(name);
  if (!normalized) return std::unexpected(BadCharacter);
  // Normalizing can lengthen a name: U+FDFA grows from 3 bytes to 33.
  if (normalized->size() > kComponentNameMaxBytes) return std::unexpected(TooLong);
  if (is_dot_name(*normalized)) return std::unexpected(DotName);
  // The empty test comes first because front() here and back() below need a character. U+037A is a
  // letter that normalizes to a space and a mark, which is how a leading space can appear.
  if (normalized->empty() || has_forbidden_name_byte(*normalized) || normalized->front() == ' ') {
    return std::unexpected(BadCharacter);
  }
  if (has_trailing(*normalized)) return std::unexpected(Trailing);
  // "COM" followed by a superscript one passes the first check, since its stem is five bytes long,
  // then normalizes to "COM1" and is refused here.
  if (is_reserved_device_name(*normalized)) return std::unexpected(Reserved);
  return std::string(name);
}

}  // namespace nomvel::private_fs
