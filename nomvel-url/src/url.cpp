// The Url value: URL serialization into one buffer, the way back to a record for relative parsing, origins and the
// scheme setter.

#include <string>

#include "internal.hpp"

namespace nomvel::url {
namespace detail {

Url UrlBuilder::build(const Record& r) {
  Url url;
  std::string& out = url.href_;
  auto here = [&] { return static_cast<std::uint32_t>(out.size()); };
  // 1. The scheme.
  out = r.scheme;
  url.scheme_end_ = here();
  out += ':';
  url.host_kind_ = r.host.kind;
  if (r.host.kind != HostKind::None) {
    // 2. The authority.
    out += "//";
    url.username_begin_ = here();
    out += r.username;
    url.username_end_ = url.password_begin_ = url.password_end_ = here();
    if (!r.password.empty()) {
      out += ':';
      url.password_begin_ = here();
      out += r.password;
      url.password_end_ = here();
    }
    if (!r.username.empty() || !r.password.empty()) out += '@';
    url.host_begin_ = here();
    out += r.host.text;
    url.host_end_ = here();
    if (r.port) {
      out += ':';
      out += std::to_string(*r.port);
      url.port_ = *r.port;
      url.has_port_ = true;
    }
  } else {
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = url.host_begin_ =
        url.host_end_ = here();
    // 3. Without a host, a path that begins with an empty segment would read back as an authority.
    if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) out += "/.";
  }
  // 4. The path.
  url.path_begin_ = here();
  url.opaque_path_ = r.opaque_path;
  if (r.opaque_path) {
    out += r.opaque;
  } else {
    for (const auto& segment : r.path) {
      out += '/';
      out += segment;
    }
  }
  url.path_end_ = here();
  // 5-6. Query and fragment.
  if (r.query) {
    out += '?';
    url.query_begin_ = here();
    out += *r.query;
  }
  if (r.fragment) {
    out += '#';
    url.fragment_begin_ = here();
    out += *r.fragment;
  }
  return url;
}

Record UrlBuilder::record_of(const Url& url) {
  Record r;
  r.scheme = url.scheme();
  r.username = url.username();
  r.password = url.password();
  r.host = Host{url.host_kind(), std::string(url.host())};
  r.port = url.port();
  r.opaque_path = url.has_opaque_path();
  const auto path = url.path();
  if (r.opaque_path) {
    r.opaque = path;
  } else if (!path.empty()) {
    // A hierarchical path is "/" before every segment, and segments never hold "/".
    std::size_t start = 1;
    for (;;) {
      const auto slash = path.find('/', start);
      r.path.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (auto q = url.query()) r.query = std::string(*q);
  if (auto f = url.fragment()) r.fragment = std::string(*f);
  return r;
}

}  // namespace detail

std::optional<std::string_view> Url::query() const {
  if (!query_begin_) return std::nullopt;
  return slice(query_begin_, fragment_begin_ ? fragment_begin_ - 1 : href_size());
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_begin_) return std::nullopt;
  return slice(fragment_begin_, href_size());
}

bool Url::is_special() const { return detail::is_special_scheme(scheme()); }

namespace {

bool has_tuple_origin_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// A blob URL has the origin of the http(s) URL its path names.
std::optional<Url> blob_origin_url(const Url& url) {
  auto inner = parse(url.path());
  if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner;
  return std::nullopt;
}

}  // namespace

bool Url::has_opaque_origin() const {
  if (scheme() == "blob") return !blob_origin_url(*this).has_value();
  return !has_tuple_origin_scheme(scheme());
}

std::string Url::origin() const {
  if (scheme() == "blob") {
    auto inner = blob_origin_url(*this);
    return inner ? inner->origin() : "null";
  }
  if (!has_tuple_origin_scheme(scheme())) return "null";
  std::string out(scheme());
  out += "://";
  out += host();
  if (has_port_) {
    out += ':';
    out += std::to_string(port_);
  }
  return out;
}

std::optional<Url> Url::with_scheme(std::string_view scheme) const {
  // The basic URL parser from the scheme start state with a state override, on the value followed by ":".
  std::string buffer;
  for (char c : scheme) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool valid = buffer.empty() ? detail::is_ascii_alpha(c)
                                      : (detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '+' ||
                                         c == '-' || c == '.');
    if (!valid) return std::nullopt;
    buffer += detail::to_ascii_lower(c);
  }
  if (buffer.empty()) return std::nullopt;
  // Scheme state, on ":": the changes the setter refuses.
  if (is_special() != detail::is_special_scheme(buffer)) return std::nullopt;
  if ((!username().empty() || !password().empty() || has_port_) && buffer == "file") return std::nullopt;
  if (this->scheme() == "file" && host_kind_ == HostKind::Empty) return std::nullopt;
  auto record = detail::UrlBuilder::record_of(*this);
  record.scheme = std::move(buffer);
  if (record.port && detail::default_port(record.scheme) == record.port) record.port.reset();
  return detail::UrlBuilder::build(record);
}

std::string form_urlencode(std::string_view text) {
  const std::string value = detail::to_well_formed_utf8(text);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == ' ') out += '+';
    else detail::percent_encode(static_cast<unsigned char>(c), detail::kFormUrlencodedSet, out);
  }
  return out;
}

}  // namespace nomvel::url
