/*
 * Reads the comment header at the top of a script into a UserscriptMetadata, and derives from it
 * the list of things a user may need to know about the script. parse_userscript_metadata cuts the
 * text into lines, checks their shape and limits, and passes each key and value to one
 * BlockReader. That reader gathers entries until its finish step checks for required keys and
 * compiles the patterns. The first problem ends the parse with an error, and no partial metadata
 * is returned. userscript_capabilities then works from finished metadata alone, without the source
 * text.
 */
#include "nomvel/core/userscripts/metadata.hpp"

#include <algorithm>

#include "control_text.hpp"

namespace nomvel::core::userscripts {
namespace {

using E = UserscriptMetadataError;

// For functions returning an expected. The BlockReader checks return the bare error in an optional
// instead, where an empty optional means success.
template <class T>
std::unexpected<UserscriptMetadataError> metadata_failure(T alternative) {
  return std::unexpected(UserscriptMetadataError{std::move(alternative)});
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Upper case is allowed here, but BlockReader compares keys exactly, so "@Name" is recorded as an
// unknown key and does not set the name.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
         c == '_';
}

// Lines end at "\n", dropping one "\r" before it; a last line without "\n" counts when it is not empty.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // A blank line comes back as an empty view, distinct from the nullopt at the end: "a\n\nb" gives
  // "a", "", "b", then nullopt. The views borrow from the text given to the constructor.
  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      // Without a "\n" after it, a trailing "\r" stays part of the line, so an end marker followed
      // by a lone "\r" does not match.
      const auto line = text_.substr(pos_);
      pos_ = text_.size();
      return line;
    }
    auto line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Collects the entries of one header. Call take for each entry in line order, then finish once;
// finish needs an rvalue because it moves the members out.
class BlockReader {
 public:
  // One `@key value` line; `line` is its number.
  std::optional<UserscriptMetadataError> take(std::uint32_t line, std::string_view key, std::string_view value) {
    if (key == "name") return take_single(line, key, value, kMaxNameBytes, name_);
    if (key == "namespace") return take_single(line, key, value, kMaxNamespaceBytes, out_.namespace_);
    if (key == "version") return take_single(line, key, value, kMaxVersionBytes, out_.version);
    if (key == "description") return take_single(line, key, value, kMaxDescriptionBytes, out_.description);
    if (key == "run-at") {
      // Any accepted value fills run_at, unknown ones included, so its presence is enough to spot
      // a repeat.
      if (out_.run_at) return E{E::DuplicateKey{line, std::string(key)}};
      // No limit of its own: the caller's limit on line length already bounds the value.
      if (auto error = check_value(line, key, value, SIZE_MAX)) return error;
      out_.run_at = run_at_of(std::string(value));
      return std::nullopt;
    }
    if (key == "match") return take_pattern(line, key, value, matches_);
    if (key == "exclude-match") return take_pattern(line, key, value, excludes_);
    if (key == "noframes") {
      if (!value.empty()) return E{E::UnexpectedValue{line, std::string(key)}};
      // The flag doubles as the mark that the key was seen, which needs it to start as true. A
      // repeat that carries a value is reported as UnexpectedValue, since that test comes first.
      if (!out_.runs_in_frames) return E{E::DuplicateKey{line, std::string(key)}};
      out_.runs_in_frames = false;
      return std::nullopt;
    }
    if (key == "grant") return take_grant(line, key, value);
    // Unknown keys are kept, not refused, and may repeat or lack a value; userscript_capabilities
    // lists them later. The narrowing cast relies on kMaxHeaderLines fitting in 16 bits.
    out_.unknown_keys.push_back(UnknownKey{std::string(key), static_cast<std::uint16_t>(line)});
    return std::nullopt;
  }

  std::expected<UserscriptMetadata, UserscriptMetadataError> finish() && {
    if (!name_) return metadata_failure(E::MissingName{});
    if (matches_.empty()) return metadata_failure(E::MissingMatch{});
    // These views borrow from the member strings, which must stay untouched until the compile call
    // has returned.
    const std::vector<std::string_view> matches(matches_.begin(), matches_.end());
    const std::vector<std::string_view> excludes(excludes_.begin(), excludes_.end());
    auto grant = compile_injection_grant(matches, excludes, false, false);
    if (!grant) return metadata_failure(E::InvalidGrant{std::move(grant.error())});
    out_.name = std::move(*name_);
    out_.grant = std::move(*grant);
    // The explicit move is needed because a returned member, unlike a local variable, would be
    // copied.
    return std::move(out_);
  }

 private:
  // Matching is exact and case-sensitive. Other text is kept as written so that it can be shown as
  // an unknown value.
  static UserscriptRunAt run_at_of(std::string text) {
    using K = UserscriptRunAt::Kind;
    if (text == "document-start") return {K::DocumentStart, {}};
    if (text == "document-end") return {K::DocumentEnd, {}};
    if (text == "document-idle") return {K::DocumentIdle, {}};
    return {K::Other, std::move(text)};
  }

  // A key that may appear once: a repeat is refused before its value is looked at.
  static std::optional<UserscriptMetadataError> take_single(std::uint32_t line, std::string_view key,
                                                            std::string_view value, std::size_t limit,
                                                            std::optional<std::string>& slot) {
    if (slot) return E{E::DuplicateKey{line, std::string(key)}};
    if (auto error = check_value(line, key, value, limit)) return error;
    slot = std::string(value);
    return std::nullopt;
  }

  // Repeated patterns are accepted, and only presence and length are checked here. Syntax is
  // judged in finish, where the line number is no longer at hand.
  static std::optional<UserscriptMetadataError> take_pattern(std::uint32_t line, std::string_view key,
                                                             std::string_view value, std::vector<std::string>& list) {
    if (auto error = check_value(line, key, value, kMaxPatternValueBytes)) return error;
    list.emplace_back(value);
    return std::nullopt;
  }

  std::optional<UserscriptMetadataError> take_grant(std::uint32_t line, std::string_view key, std::string_view value) {
    if (auto error = check_value(line, key, value, kMaxGrantBytes)) return error;
    std::optional<std::string> grant;
    // An empty optional stands for "none", which keeps it apart from named grants in the same
    // list.
    if (value != "none") grant = std::string(value);
    auto& grants = out_.grants;
    if (std::find(grants.begin(), grants.end(), grant) != grants.end()) return E{E::DuplicateGrant{line}};
    const bool has_none = std::find(grants.begin(), grants.end(), std::nullopt) != grants.end();
    // The list holds either a single "none" or named grants. "none" after "x" fails because the
    // list is not empty, "x" after "none" because has_none is set; a second "none" was already
    // refused as a duplicate above.
    if (grant ? has_none : !grants.empty()) return E{E::ConflictingGrant{line}};
    if (grants.size() == kMaxGrants) return E{E::TooManyGrants{}};
    grants.push_back(std::move(grant));
    return std::nullopt;
  }

  // Expects a value already trimmed of blanks, so one made of spaces alone counts as missing.
  // Lengths are in bytes.
  static std::optional<UserscriptMetadataError> check_value(std::uint32_t line, std::string_view key,
                                                            std::string_view value, std::size_t limit) {
    if (value.empty()) return E{E::MissingValue{line, std::string(key)}};
    if (value.size() > limit) return E{E::ValueTooLong{line, value.size(), limit, std::string(key)}};
    return std::nullopt;
  }

  UserscriptMetadata out_;
  // Held outside out_ so that finish can tell a missing name from one that was given.
  std::optional<std::string> name_;
  std::vector<std::string> matches_;
  std::vector<std::string> excludes_;
};

}  // namespace

std::expected<UserscriptMetadata, UserscriptMetadataError> parse_userscript_metadata(std::string_view source) {
  if (source.empty()) return metadata_failure(E::EmptySource{});
  if (source.size() > kUserscriptMaxSourceBytes) return metadata_failure(E::SourceTooLarge{source.size()});
  if (source.find('\0') != std::string_view::npos) return metadata_failure(E::EmbeddedNul{});
  // Removed after the size check, so the mark counts towards the limit. A source holding nothing
  // else ends in MissingHeader, not EmptySource.
  if (source.starts_with(kByteOrderMark)) source.remove_prefix(kByteOrderMark.size());

  Lines lines(source);
  // The marker must be the entire first line, without extra blanks. An absent line compares
  // unequal too.
  if (lines.next() != kHeaderLine) return metadata_failure(E::MissingHeader{});
  // Each line is charged one extra byte for its "\n"; a dropped "\r" is not counted.
  std::uint64_t header_bytes = kHeaderLine.size() + 1;

  BlockReader block;
  std::size_t entries = 0;
  for (std::uint32_t n = 2;; ++n) {
    const auto line = lines.next();
    if (!line) return metadata_failure(E::UnterminatedHeader{});
    if (n > kMaxHeaderLines) return metadata_failure(E::TooManyLines{n});
    if (line->size() > kMaxLineBytes) return metadata_failure(E::LineTooLong{n, line->size()});
    header_bytes += line->size() + 1;
    if (header_bytes > kMaxHeaderBytes) return metadata_failure(E::HeaderTooLarge{header_bytes});
    // Tested after the limits, so the end marker itself counts towards lines and bytes.
    if (*line == kEndLine) break;

    // An empty line inside the header is malformed, while a bare "//" is skipped below.
    if (!line->starts_with("//")) return metadata_failure(E::MalformedLine{n});
    auto rest = trim_blanks(line->substr(2));
    if (rest.empty()) continue;
    if (rest.front() != '@') return metadata_failure(E::MalformedLine{n});
    rest.remove_prefix(1);
    // Without a blank the search gives npos, which min turns into the full length. "name  My
    // Script" splits at 4 into "name" and "My Script"; "noframes" splits at 8 and leaves an empty
    // value.
    const auto key_end = std::min(rest.find_first_of(" \t"), rest.size());
    const auto key = rest.substr(0, key_end);
    // A blank right after "@" gives an empty key, so "// @ name" is refused here.
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) return metadata_failure(E::InvalidKey{n});
    if (key.size() > kMaxKeyBytes) return metadata_failure(E::KeyTooLong{n});
    const auto value = trim_blanks(rest.substr(key_end));
    if (detail::has_control_or_malformed(value)) return metadata_failure(E::ControlCharacter{n});
    // Unknown keys count as entries, bare "//" lines do not.
    if (entries == kMaxEntries) return metadata_failure(E::TooManyEntries{});
    if (auto error = block.take(n, key, value)) return std::unexpected(std::move(*error));
    ++entries;
  }
  return std::move(block).finish();
}

UserscriptCapabilities userscript_capabilities(const UserscriptMetadata& metadata) {
  using K = UserscriptCapability::Kind;
  UserscriptCapabilities out;
  auto& list = out.list;
  // Must stay the first element: the standard_only test at the end skips exactly one.
  list.push_back({K::RunsInPages, {}});
  for (const auto& unknown : metadata.unknown_keys) list.push_back({K::UnknownKey, unknown.key});
  if (metadata.run_at) {
    if (metadata.run_at->kind == UserscriptRunAt::Kind::Other) list.push_back({K::UnknownRunAt, metadata.run_at->other});
    if (metadata.run_at->kind == UserscriptRunAt::Kind::DocumentIdle) list.push_back({K::RunAtIdle, {}});
  }
  for (const auto& grant : metadata.grants) list.push_back(grant ? UserscriptCapability{K::Grant, *grant}
                                                                 : UserscriptCapability{K::GrantNone, {}});
  if (metadata.grant.option_a || metadata.grant.option_b) list.push_back({K::GrantOptions, {}});

  const auto& matches = metadata.grant.matches;
  const auto is_file = [](const SharedMatchPattern& p) {
    return p->parsed() && p->parsed()->scheme == SchemePattern::File;
  };
  const bool reaches_files = std::any_of(matches.begin(), matches.end(), [&](const SharedMatchPattern& p) {
    // A pattern for all URLs reaches files as well, even though it does not name the file scheme
    // alone.
    return p->is_all_urls() || is_file(p);
  });
  if (reaches_files) list.push_back({K::FileAccess, {}});
  // all_of is true for an empty list, hence the separate test. A script limited to files gets both
  // FileAccess and FileOnly.
  if (!matches.empty() && std::all_of(matches.begin(), matches.end(), is_file)) list.push_back({K::FileOnly, {}});

  // Beyond the first element only FileAccess is tolerated. A list with just RunsInPages gives
  // true, while an explicit "none" grant adds GrantNone and gives false.
  out.standard_only = std::all_of(list.begin() + 1, list.end(),
                                  [](const UserscriptCapability& c) { return c.kind == K::FileAccess; });
  return out;
}

}  // namespace nomvel::core::userscripts
