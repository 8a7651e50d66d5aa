// The basic URL parser of the URL Standard (without state overrides: the scheme setter is handled apart).
//
// The machine walks the input's UTF-8 bytes instead of its code points. Every decision of the standard is taken on
// an ASCII code point, and every non-ASCII code point is either copied or percent-encoded byte by byte, so the two
// walks give the same result.
//
// The parser writes the serialization straight into the Url's one buffer, in order, and records the component
// offsets as it goes: a path segment is written in place and a dot segment removed by cutting the buffer back, a
// base URL's components are copied from its serialization. A typical parse allocates only that buffer.

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal.hpp"

namespace nomvel::url {
namespace detail {
namespace {

constexpr int kEof = -1;

// Where a path segment's run of plain bytes stops: bytes to encode and the segment ends.
inline constexpr ByteSet kPathStop = kPathSet.plus("/");
inline constexpr ByteSet kSpecialPathStop = kPathStop.plus("\\");
inline constexpr ByteSet kOpaquePathStop = kC0ControlSet.plus("?# ");
// Where the authority ends.
inline constexpr ByteSet kAuthorityEnd = ByteSet{}.plus("/?#");
inline constexpr ByteSet kSpecialAuthorityEnd = kAuthorityEnd.plus("\\");
inline constexpr ByteSet kFileHostEnd = kSpecialAuthorityEnd;

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// A serialized path whose first segment is a normalized Windows drive letter ("/C:" or "/C:/...").
bool starts_with_drive_segment(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

bool is_percent_2e(std::string_view s) { return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e'; }
bool is_single_dot_segment(std::string_view s) { return s == "." || is_percent_2e(s); }
bool is_double_dot_segment(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && is_percent_2e(s.substr(1))) || (is_percent_2e(s.substr(0, 3)) && s[3] == '.');
    case 6: return is_percent_2e(s.substr(0, 3)) && is_percent_2e(s.substr(3));
    default: return false;
  }
}

// Leading and trailing C0 controls and spaces are stripped, tabs and newlines removed and ill-formed UTF-8
// repaired; only input that needs the last two is copied, into `scratch`.
std::string_view preprocess(std::string_view input, std::string& scratch) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  // Branch-free reductions, so the compiler can test many bytes at once.
  unsigned char all_bits = 0;
  unsigned char tab_or_newline = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    all_bits |= c;
    tab_or_newline |= static_cast<unsigned char>((c == '\t') | (c == '\n') | (c == '\r'));
  }
  const bool non_ascii = (all_bits & 0x80) != 0;
  if (tab_or_newline) {
    scratch.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') scratch += c;
    }
    input = scratch;
  }
  if (non_ascii && !is_well_formed_utf8(input)) {
    scratch = to_well_formed_utf8(input);
    input = scratch;
  }
  return input;
}

}  // namespace

// One run of the machine over preprocessed input. Each state is a member function that consumes what it reads and
// names the next state; the "decrease pointer" of the standard is a state that does not advance.
class Machine {
 public:
  Machine(std::string_view in, const Url* base, Url& url, std::string& out)
      : in_(in), base_(base), url_(url), out_(out) {}

  bool run();

 private:
  enum class State : std::uint8_t {
    SchemeStart, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, File, FileSlash, FileHost, PathStart, Path,
    OpaquePath, Query, Fragment, Done, Failure,
  };

  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::uint32_t here() const { return static_cast<std::uint32_t>(out_.size()); }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  State scheme_start();
  State after_scheme();
  State no_scheme();
  State relative();
  State relative_slash();
  State authority();
  State file();
  State file_slash();
  State file_host();
  State path_start();
  State path();
  State opaque_path();
  State query();
  State fragment();

  // The scheme (as written to the buffer) and what follows from it.
  void set_scheme_flags() {
    const auto scheme = url_.scheme();
    special_ = is_special_scheme(scheme);
    file_ = scheme == "file";
  }
  // Writes the base's scheme; the buffer then matches the base's serialization up to its ":".
  void copy_base_scheme() {
    out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
    url_.scheme_end_ = base_->scheme_end_;
    set_scheme_flags();
  }
  // The base's credentials, host and port, copied from its serialization after a copied scheme.
  void copy_base_authority() {
    url_.host_kind_ = base_->host_kind_;
    if (base_->host_kind_ == HostKind::None) return;
    out_.append(base_->href_, base_->scheme_end_ + 1, base_->path_begin_ - base_->scheme_end_ - 1);
    url_.username_begin_ = base_->username_begin_;
    url_.username_end_ = base_->username_end_;
    url_.password_begin_ = base_->password_begin_;
    url_.password_end_ = base_->password_end_;
    url_.host_begin_ = base_->host_begin_;
    url_.host_end_ = base_->host_end_;
    url_.port_ = base_->port_;
    url_.has_port_ = base_->has_port_;
  }
  void copy_base_path() {
    begin_path();
    out_.append(base_->path());
  }
  void copy_base_query() {
    if (!base_->query_begin_) return;
    end_path();
    out_ += '?';
    url_.query_begin_ = here();
    out_.append(*base_->query());
  }
  // An empty host after "//", as file URLs have.
  void write_empty_host() {
    out_ += "//";
    url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ = url_.host_begin_ =
        url_.host_end_ = here();
    url_.host_kind_ = HostKind::Empty;
  }
  // The base's host after "//" (file URLs carry no credentials or port).
  void write_base_file_host() {
    write_empty_host();
    out_.append(base_->host());
    url_.host_end_ = here();
    url_.host_kind_ = base_->host_kind_;
  }
  // Everything written so far is scheme and authority; the path starts here.
  void begin_path() {
    if (path_begun_) return;
    path_begun_ = true;
    if (url_.host_kind_ == HostKind::None) {
      url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ = url_.host_begin_ =
          url_.host_end_ = here();
    }
    url_.path_begin_ = here();
  }
  void end_path() {
    begin_path();
    if (path_ended_) return;
    path_ended_ = true;
    url_.path_end_ = here();
  }
  std::string_view written_path() const { return std::string_view(out_).substr(url_.path_begin_); }
  // Removes the path's last segment; a file URL's lone drive letter stays.
  void shorten_path() {
    const auto path = written_path();
    if (file_ && path.size() == 3 && starts_with_drive_segment(path)) return;
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) out_.resize(url_.path_begin_ + slash);
  }
  State start_query() {
    end_path();
    out_ += '?';
    url_.query_begin_ = here();
    return State::Query;
  }
  State start_fragment() {
    end_path();
    out_ += '#';
    url_.fragment_begin_ = here();
    return State::Fragment;
  }

  std::string_view in_;
  std::size_t p_ = 0;
  const Url* base_;
  Url& url_;
  std::string& out_;
  bool special_ = false;
  bool file_ = false;
  bool path_begun_ = false;
  bool path_ended_ = false;
};

bool Machine::run() {
  State state = State::SchemeStart;
  for (;;) {
    switch (state) {
      case State::SchemeStart: state = scheme_start(); break;
      case State::NoScheme: state = no_scheme(); break;
      case State::SpecialRelativeOrAuthority:
        if (at(p_) == '/' && at(p_ + 1) == '/') {
          p_ += 2;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          state = State::Relative;
        }
        break;
      case State::PathOrAuthority:
        if (at(p_) == '/') {
          ++p_;
          state = State::Authority;
        } else {
          state = State::Path;
        }
        break;
      case State::Relative: state = relative(); break;
      case State::RelativeSlash: state = relative_slash(); break;
      case State::SpecialAuthoritySlashes:
        if (at(p_) == '/' && at(p_ + 1) == '/') p_ += 2;
        state = State::SpecialAuthorityIgnoreSlashes;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        while (at(p_) == '/' || at(p_) == '\\') ++p_;
        state = State::Authority;
        break;
      case State::Authority: state = authority(); break;
      case State::File: state = file(); break;
      case State::FileSlash: state = file_slash(); break;
      case State::FileHost: state = file_host(); break;
      case State::PathStart: state = path_start(); break;
      case State::Path: state = path(); break;
      case State::OpaquePath: state = opaque_path(); break;
      case State::Query: state = query(); break;
      case State::Fragment: state = fragment(); break;
      case State::Done: {
        end_path();
        // Without a host, a path that begins with an empty segment would read back as an authority.
        if (url_.host_kind_ == HostKind::None && !url_.opaque_path_ && written_path().starts_with("//")) {
          out_.insert(url_.path_begin_, "/.");
          url_.path_begin_ += 2;
          url_.path_end_ += 2;
          if (url_.query_begin_) url_.query_begin_ += 2;
          if (url_.fragment_begin_) url_.fragment_begin_ += 2;
        }
        return true;
      }
      case State::Failure: return false;
    }
  }
}

Machine::State Machine::scheme_start() {
  if (!is_ascii_alpha(at(0))) return State::NoScheme;
  std::size_t end = 1;
  for (int c = at(end); is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; c = at(end)) ++end;
  // No ":" after the scheme's code points: no scheme after all.
  if (at(end) != ':') return State::NoScheme;
  out_.append(in_, 0, end);
  for (char& c : out_) c = to_ascii_lower(c);
  url_.scheme_end_ = here();
  out_ += ':';
  p_ = end + 1;
  return after_scheme();
}

Machine::State Machine::after_scheme() {
  set_scheme_flags();
  if (file_) return State::File;
  if (special_ && base_ && base_->scheme() == url_.scheme()) return State::SpecialRelativeOrAuthority;
  if (special_) return State::SpecialAuthoritySlashes;
  if (at(p_) == '/') {
    ++p_;
    return State::PathOrAuthority;
  }
  url_.opaque_path_ = true;
  return State::OpaquePath;
}

Machine::State Machine::no_scheme() {
  const int c = at(0);
  if (!base_ || (base_->opaque_path_ && c != '#')) return State::Failure;
  if (base_->opaque_path_) {
    // The base without its fragment, then the input's fragment.
    out_.assign(base_->href_without_fragment());
    url_.scheme_end_ = base_->scheme_end_;
    url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ = url_.host_begin_ =
        url_.host_end_ = url_.path_begin_ = base_->path_begin_;
    url_.path_end_ = base_->path_end_;
    url_.query_begin_ = base_->query_begin_;
    url_.opaque_path_ = true;
    path_begun_ = path_ended_ = true;
    set_scheme_flags();
    p_ = 1;
    return start_fragment();
  }
  p_ = 0;
  return base_->scheme() == "file" ? State::File : State::Relative;
}

Machine::State Machine::relative() {
  copy_base_scheme();
  const int c = at(p_);
  if (is_slash(c)) {
    ++p_;
    return State::RelativeSlash;
  }
  copy_base_authority();
  copy_base_path();
  switch (c) {
    case '?': ++p_; return start_query();
    case '#': copy_base_query(); ++p_; return start_fragment();
    case kEof: copy_base_query(); return State::Done;
    default: shorten_path(); return State::Path;
  }
}

Machine::State Machine::relative_slash() {
  const int c = at(p_);
  if (special_ && (c == '/' || c == '\\')) {
    ++p_;
    return State::SpecialAuthorityIgnoreSlashes;
  }
  if (c == '/') {
    ++p_;
    return State::Authority;
  }
  copy_base_authority();
  return State::Path;
}

// The authority state, the host state and the port state in one: the authority runs to the first end code point,
// its credentials to the last "@" in it, the host to the first ":" outside brackets.
Machine::State Machine::authority() {
  const ByteSet& ends = special_ ? kSpecialAuthorityEnd : kAuthorityEnd;
  std::size_t end = p_;
  while (end < in_.size() && !ends[static_cast<unsigned char>(in_[end])]) ++end;
  std::string_view authority = in_.substr(p_, end - p_);
  p_ = end;
  out_ += "//";
  url_.username_begin_ = here();
  if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
    // Credentials: the user name up to the first ":", the password after it; "@" before the last is encoded.
    if (at_sign + 1 == authority.size()) return State::Failure;
    const auto credentials = authority.substr(0, at_sign);
    const auto colon = credentials.find(':');
    percent_encode(credentials.substr(0, colon), kUserinfoSet, out_);
    url_.username_end_ = url_.password_begin_ = url_.password_end_ = here();
    if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
      out_ += ':';
      url_.password_begin_ = here();
      percent_encode(credentials.substr(colon + 1), kUserinfoSet, out_);
      url_.password_end_ = here();
    }
    if (url_.username_end_ != url_.username_begin_ || url_.password_end_ != url_.password_begin_) out_ += '@';
    authority.remove_prefix(at_sign + 1);
  } else {
    url_.username_end_ = url_.password_begin_ = url_.password_end_ = here();
  }
  // The host ends at a ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const auto host = authority.substr(0, colon);
  if (host.empty() && (special_ || colon != std::string_view::npos)) return State::Failure;
  url_.host_begin_ = here();
  const auto kind = append_host(host, !special_, out_);
  if (!kind) return State::Failure;
  url_.host_kind_ = *kind;
  url_.host_end_ = here();
  if (colon != std::string_view::npos && colon + 1 < authority.size()) {
    std::uint32_t port = 0;
    for (char d : authority.substr(colon + 1)) {
      if (!is_ascii_digit(d)) return State::Failure;
      port = port * 10 + static_cast<std::uint32_t>(d - '0');
      if (port > 65535) return State::Failure;
    }
    if (default_port(url_.scheme()) != port) {
      out_ += ':';
      append_decimal(port, out_);
      url_.port_ = static_cast<std::uint16_t>(port);
      url_.has_port_ = true;
    }
  }
  return State::PathStart;
}

Machine::State Machine::file() {
  out_.assign("file:");
  url_.scheme_end_ = 4;
  set_scheme_flags();
  const int c = at(p_);
  if (c == '/' || c == '\\') {
    ++p_;
    return State::FileSlash;
  }
  if (!base_ || base_->scheme() != "file") {
    write_empty_host();
    return State::Path;
  }
  write_base_file_host();
  copy_base_path();
  switch (c) {
    case '?': ++p_; return start_query();
    case '#': copy_base_query(); ++p_; return start_fragment();
    case kEof: copy_base_query(); return State::Done;
    default:
      if (starts_with_windows_drive_letter(in_.substr(p_))) out_.resize(url_.path_begin_);
      else shorten_path();
      return State::Path;
  }
}

Machine::State Machine::file_slash() {
  const int c = at(p_);
  if (c == '/' || c == '\\') {
    ++p_;
    return State::FileHost;
  }
  if (!base_ || base_->scheme() != "file") {
    write_empty_host();
    return State::Path;
  }
  write_base_file_host();
  begin_path();
  const auto base_path = base_->path();
  if (!starts_with_windows_drive_letter(in_.substr(p_)) && starts_with_drive_segment(base_path))
    out_.append(base_path.substr(0, 3));
  return State::Path;
}

Machine::State Machine::file_host() {
  std::size_t end = p_;
  while (end < in_.size() && !kFileHostEnd[static_cast<unsigned char>(in_[end])]) ++end;
  const auto host = in_.substr(p_, end - p_);
  write_empty_host();
  // The drive letter quirk: no host, and the letter is read again as the first path segment.
  if (is_windows_drive_letter(host)) return State::Path;
  p_ = end;
  if (host.empty()) return State::PathStart;
  const auto kind = append_host(host, false, out_);
  if (!kind) return State::Failure;
  url_.host_kind_ = *kind;
  url_.host_end_ = here();
  if (std::string_view(out_).substr(url_.host_begin_) == "localhost") {
    out_.resize(url_.host_begin_);
    url_.host_end_ = url_.host_begin_;
    url_.host_kind_ = HostKind::Empty;
  }
  return State::PathStart;
}

Machine::State Machine::path_start() {
  const int c = at(p_);
  if (special_) {
    if (c == '/' || c == '\\') ++p_;
    return State::Path;
  }
  switch (c) {
    case '?': ++p_; return start_query();
    case '#': ++p_; return start_fragment();
    case kEof: return State::Done;
    case '/': ++p_; return State::Path;
    default: return State::Path;
  }
}

// One segment after another, each written after its "/" and judged once it ends.
Machine::State Machine::path() {
  begin_path();
  const ByteSet& stop = special_ ? kSpecialPathStop : kPathStop;
  const std::size_t n = in_.size();
  for (;;) {
    out_ += '/';
    const std::uint32_t segment_begin = here();
    int c;
    for (;;) {
      std::size_t run = p_;
      while (run < n && !stop[static_cast<unsigned char>(in_[run])]) ++run;
      out_.append(in_, p_, run - p_);
      p_ = run;
      c = at(p_);
      if (c == kEof || is_slash(c) || c == '?' || c == '#') break;
      percent_encode_byte(static_cast<unsigned char>(c), out_);
      ++p_;
    }
    const bool slash = is_slash(c);
    const auto segment = std::string_view(out_).substr(segment_begin);
    if (is_double_dot_segment(segment)) {
      out_.resize(segment_begin - 1);
      shorten_path();
      if (!slash) out_ += '/';
    } else if (is_single_dot_segment(segment)) {
      out_.resize(segment_begin - 1);
      if (!slash) out_ += '/';
    } else if (file_ && segment_begin - 1 == url_.path_begin_ && is_windows_drive_letter(segment)) {
      out_[segment_begin + 1] = ':';
    }
    if (!slash) break;
    ++p_;
  }
  const int c = at(p_);
  ++p_;
  if (c == '?') return start_query();
  if (c == '#') return start_fragment();
  return State::Done;
}

Machine::State Machine::opaque_path() {
  begin_path();
  const std::size_t n = in_.size();
  for (;;) {
    std::size_t run = p_;
    while (run < n && !kOpaquePathStop[static_cast<unsigned char>(in_[run])]) ++run;
    out_.append(in_, p_, run - p_);
    p_ = run;
    const int c = at(p_++);
    if (c == kEof) return State::Done;
    if (c == '?') return start_query();
    if (c == '#') return start_fragment();
    if (c == ' ') {
      // A space right before the query or fragment is encoded, so the serialization does not end in a space
      // once they are removed.
      const int next = at(p_);
      out_ += (next == '?' || next == '#') ? "%20" : " ";
    } else {
      percent_encode_byte(static_cast<unsigned char>(c), out_);
    }
  }
}

Machine::State Machine::query() {
  const auto end = std::min(in_.find('#', p_), in_.size());
  percent_encode(in_.substr(p_, end - p_), special_ ? kSpecialQuerySet : kQuerySet, out_);
  p_ = end + 1;
  return end < in_.size() ? start_fragment() : State::Done;
}

Machine::State Machine::fragment() {
  if (p_ < in_.size()) percent_encode(in_.substr(p_), kFragmentSet, out_);
  p_ = in_.size();
  return State::Done;
}

std::optional<Url> Parser::parse(std::string_view input, const Url* base) {
  if (input.size() > kMaxInputBytes) return std::nullopt;
  std::string scratch;
  input = preprocess(input, scratch);
  Url url;
  // Most serializations are about as long as their input; a relative one may copy most of its base.
  url.href_.reserve(input.size() + 16 + (base ? base->href_.size() : 0));
  if (!Machine(input, base, url, url.href_).run()) return std::nullopt;
  return url;
}

}  // namespace detail

std::optional<Url> parse(std::string_view input, const Url* base) { return detail::Parser::parse(input, base); }

}  // namespace nomvel::url
