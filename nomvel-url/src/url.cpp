// The Url value: components, origins and the scheme setter.

#include <algorithm>
#include <string>

#include "internal.hpp"

namespace nomvel::url {
namespace detail {

std::optional<Url> Parser::with_scheme(const Url& url, std::string_view scheme) {
  // The basic URL parser from the scheme start state with a state override, on the value followed by ":".
  std::string buffer;
  for (char c : scheme) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool valid = buffer.empty() ? is_ascii_alpha(c)
                                      : (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.');
    if (!valid) return std::nullopt;
    buffer += to_ascii_lower(c);
  }
  if (buffer.empty()) return std::nullopt;
  // Scheme state, on ":": the changes the setter refuses.
  if (url.is_special() != is_special_scheme(buffer)) return std::nullopt;
  if ((!url.username().empty() || !url.password().empty() || url.has_port_) && buffer == "file") return std::nullopt;
  if (url.scheme() == "file" && url.host_kind_ == HostKind::Empty) return std::nullopt;
  // The new scheme before the rest of the serialization, less a port that is now the default one.
  const bool drop_port = url.has_port_ && default_port(buffer) == url.port_;
  const std::uint32_t port_end = drop_port ? url.path_begin_ : url.host_end_;
  Url changed = url;
  changed.href_ = buffer;
  changed.href_.append(url.href_, url.scheme_end_, url.host_end_ - url.scheme_end_);
  changed.href_.append(url.href_, port_end);
  const auto shift = [&](std::uint32_t& offset, std::int64_t by) {
    offset = static_cast<std::uint32_t>(offset + by);
  };
  const std::int64_t delta = static_cast<std::int64_t>(buffer.size()) - url.scheme_end_;
  for (std::uint32_t* offset : {&changed.scheme_end_, &changed.username_begin_, &changed.username_end_,
                                &changed.password_begin_, &changed.password_end_, &changed.host_begin_,
                                &changed.host_end_})
    shift(*offset, delta);
  const std::int64_t tail = delta - (port_end - url.host_end_);
  shift(changed.path_begin_, tail);
  shift(changed.path_end_, tail);
  if (changed.query_begin_) shift(changed.query_begin_, tail);
  if (changed.fragment_begin_) shift(changed.fragment_begin_, tail);
  if (drop_port) {
    changed.has_port_ = false;
    changed.port_ = 0;
  }
  return changed;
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

std::optional<Url> Url::with_scheme(std::string_view scheme) const { return detail::Parser::with_scheme(*this, scheme); }

std::string form_urlencode(std::string_view text) {
  const std::string value = detail::to_well_formed_utf8(text);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == ' ') out += '+';
    else if (detail::kFormUrlencodedSet[static_cast<unsigned char>(c)]) detail::percent_encode_byte(static_cast<unsigned char>(c), out);
    else out += c;
  }
  return out;
}

// URL Standard, application/x-www-form-urlencoded parsing, steps 1 to 4.
std::vector<FormPair> parse_form_urlencoded(std::string_view input) {
  std::vector<FormPair> output;
  // 1. Split the input on "&".
  std::size_t begin = 0;
  while (begin <= input.size()) {
    const std::size_t end = std::min(input.find('&', begin), input.size());
    const std::string_view sequence = input.substr(begin, end - begin);
    begin = end + 1;
    // 3.1. Skip an empty sequence.
    if (sequence.empty()) continue;
    // 3.2-3.3. The name up to the first "=", the value after it (empty without one).
    const std::size_t equals = sequence.find('=');
    std::string name(sequence.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1));
    // 3.4. "+" becomes a space.
    std::ranges::replace(name, '+', ' ');
    std::ranges::replace(value, '+', ' ');
    // 3.5-3.6. Percent-decode, then UTF-8 decode without BOM or failure.
    output.push_back(FormPair{detail::to_well_formed_utf8(detail::percent_decode(name)),
                              detail::to_well_formed_utf8(detail::percent_decode(value))});
  }
  return output;
}

}  // namespace nomvel::url
