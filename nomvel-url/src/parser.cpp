// The basic URL parser of the URL Standard (without state overrides: setters are handled in url.cpp).
//
// The machine walks the input's UTF-8 bytes instead of its code points. Every decision of the standard is taken on
// an ASCII code point, and every non-ASCII code point is either copied into a buffer or percent-encoded byte by byte,
// so the two walks give the same result.

#include <cstdint>
#include <string>

#include "internal.hpp"

namespace nomvel::url {
namespace detail {
namespace {

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

// Shorten a URL's path: a lone normalized drive letter of a file URL stays.
void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Strips leading and trailing C0 controls and spaces, removes tabs and newlines, and repairs ill-formed UTF-8.
std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  for (char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return to_well_formed_utf8(out);
  }
  return out;
}

std::optional<Record> run(std::string_view input, const Record* base) {
  const std::string in = preprocess(input);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // Whether url.scheme is special, kept in step with every assignment of the scheme.
  bool is_special = false;
  auto set_scheme = [&](std::string scheme) {
    url.scheme = std::move(scheme);
    is_special = is_special_scheme(url.scheme);
  };
  auto start_query = [&] {
    url.query = "";
    state = State::Query;
  };
  auto start_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };
  auto copy_authority_of_base = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(pointer)]) : kEof;
    // The text after c.
    auto remaining = [&]() -> std::string_view {
      return pointer + 1 < n ? std::string_view(in).substr(static_cast<std::size_t>(pointer + 1)) : std::string_view();
    };
    // The text from c on.
    auto rest = [&]() -> std::string_view {
      return pointer < n ? std::string_view(in).substr(static_cast<std::size_t>(pointer)) : std::string_view();
    };

    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += to_ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (is_special && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (is_special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // No scheme after all: start over from the first code point.
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          set_scheme(base->scheme);
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          start_fragment();
        } else if (base->scheme != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        set_scheme(base->scheme);
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (is_special && c == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority_of_base();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (is_special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_of_base();
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) ++pointer;
        else --pointer;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // 1. Everything so far was credentials; a second "@" belongs to them.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(static_cast<unsigned char>(b), kUserinfoSet, password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
          // 2. The end of the authority: back up and parse the buffer as host.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !is_special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
          --pointer;
          if (is_special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !is_special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        set_scheme("file");
        url.host = Host{HostKind::Empty, {}};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest())) shorten_path(url);
            else url.path.clear();
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter quirk: the buffer is kept and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = Host{HostKind::Empty, {}};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !is_special);
            if (!host) return std::nullopt;
            if (host->text == "localhost") host = Host{HostKind::Empty, {}};
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (is_special) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (is_special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (is_special && c == '\\');
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot_segment(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot_segment(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          percent_encode(static_cast<unsigned char>(c), kPathSet, buffer);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so the serialization does not end in a space
          // once they are removed.
          const auto next = remaining();
          url.opaque += (next.starts_with('?') || next.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(static_cast<unsigned char>(c), kC0ControlSet, url.opaque);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          percent_encode(buffer, is_special ? kSpecialQuerySet : kQuerySet, *url.query);
          buffer.clear();
          if (c == '#') {
            start_fragment();
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(static_cast<unsigned char>(c), kFragmentSet, *url.fragment);
        break;
    }
    if (pointer >= n) break;
  }
  return url;
}

}  // namespace
}  // namespace detail

std::optional<Url> parse(std::string_view input, const Url* base) {
  if (input.size() > kMaxInputBytes) return std::nullopt;
  std::optional<detail::Record> base_record;
  if (base) base_record = detail::UrlBuilder::record_of(*base);
  auto record = detail::run(input, base_record ? &*base_record : nullptr);
  if (!record) return std::nullopt;
  return detail::UrlBuilder::build(*record);
}

}  // namespace nomvel::url
