/*
 * Asks the Chrome Web Store for packages and update checks and reads what comes back. An
 * ExtensionStore builds the address from its configuration, and both requests go through one
 * blocking fetch, which filters redirects and stops at a size bound. It returns the body as plain
 * text and judges nothing in it. The caller passes an update answer to read_update_answer, which
 * walks the tags with a small forgiving scanner, and then uses the version comparison and the hash
 * check on what it finds.
 */
#include "nomvel/desktop/extension_store.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "nomvel/base/utf8.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

// These characters end names and unquoted values in a tag. The vertical tab isn't among them;
// store_unicode_space adds it and the longer characters.
bool store_xml_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The length of the Unicode white-space character that starts `text`, or 0: the ASCII ones and those U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 in UTF-8.
std::size_t store_unicode_space(std::string_view text) {
  if (text.empty()) return 0;
  // char may be signed, and then a byte such as 0xC2 would be negative and match none of the
  // values below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (store_xml_space(text[0]) || text[0] == '\v') return 1;
  if (text.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view store_trim_unicode(std::string_view text) {
  while (const std::size_t n = store_unicode_space(text)) text.remove_prefix(n);
  // Trailing: step back over the longest white-space character that ends the text.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // Tries one byte, then two, then three, and accepts a length only when one white-space
    // character fills it. For a final U+00A0 the lone byte A0 matches nothing, and then C2 A0
    // matches with two.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (store_unicode_space(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// A numeric reference's digits (after "&#" or "&#x"): a "+" may lead; any other character, an empty run, a
// surrogate or a value past U+10FFFF is no reference.
std::optional<std::uint32_t> store_reference_value(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // This can't overflow: the value is at most 0x10FFFF before the step, so even times 16 plus 15
    // it fits well within 32 bits.
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return value;
}

// Decodes in a single pass and never looks at its own output again: "&amp;lt;" becomes "&lt;" and
// not "<". Whatever isn't a known reference stays as it was.
std::string store_decode_xml(std::string_view value) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '&') {
      out += value[i];
      continue;
    }
    // The nearest semicolon may belong to a later reference. In "a & b &lt;" the first body is " b
    // &lt", which is no reference, so only that "&" is copied and the real one is still found
    // afterwards.
    const std::size_t semicolon = value.find(';', i + 1);
    const std::string_view body = semicolon == std::string_view::npos ? std::string_view{}
                                                                      : value.substr(i + 1, semicolon - i - 1);
    std::optional<std::uint32_t> scalar;
    if (semicolon != std::string_view::npos) {
      for (const auto& [name, character] : kNamed) {
        if (body == name) scalar = static_cast<unsigned char>(character);
      }
      if (!scalar && body.starts_with("#x")) scalar = store_reference_value(body.substr(2), 16);
      if (!scalar && body.starts_with("#X")) scalar = store_reference_value(body.substr(2), 16);
      if (!scalar && body.starts_with('#') && body.size() > 1 && body[1] != 'x' && body[1] != 'X') {
        scalar = store_reference_value(body.substr(1), 10);
      }
    }
    if (!scalar) {
      out += '&';  // not a reference: kept, and decoding goes on right after it
      continue;
    }
    base::append_utf8(out, static_cast<char32_t>(*scalar));
    // Jumps to the semicolon, and the loop's own step then moves past it.
    i = semicolon;
  }
  return out;
}

// One leading "+" is allowed; anything else that isn't wholly a number counts as 0, so "+5" gives
// 5, while "5b", an empty part and a value too large for 64 bits give 0.
std::uint64_t store_version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc{} || end != part.data() + part.size()) return 0;
  return value;
}

// The announced length of a body, when its one Content-Length field reads as a number.
std::optional<std::uint64_t> store_announced_length(const http::Response& response) {
  const auto values = response.field_values("Content-Length");
  // With no field or several there is no single length to trust, and the bound is then enforced
  // only while reading.
  if (values.size() != 1) return std::nullopt;
  std::uint64_t length = 0;
  const std::string_view text = values.front();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// The body within its bound: an announced length past it fails before anything is read; otherwise each piece is
// weighed against what is left before it is kept, so nothing past the bound is ever held.
asio::awaitable<std::expected<std::string, std::string>> read_bounded_body(http::Response& response,
                                                                           const ResponseBound& bound) {
  if (const auto announced = store_announced_length(response); announced && *announced > bound.limit) {
    co_return std::unexpected(std::string(bound.too_large));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(std::string(bound.interrupted));
    // An empty chunk marks the end of the body; a failed one, just above, discards what was read
    // so far.
    if (!*chunk) co_return body;
    // Written as a subtraction because the body never exceeds the limit, so it can't wrap, while
    // adding the sizes could. With a limit of 100 and 90 bytes held, a piece of 10 is kept and one
    // of 11 fails.
    if ((*chunk)->size() > bound.limit - body.size()) co_return std::unexpected(std::string(bound.too_large));
    body += **chunk;
  }
}

}  // namespace

std::string store_status_text(int status) { return fmt::format("The Chrome Web Store answered {}.", status); }

std::string build_package_download_url(std::string_view endpoint, std::string_view id, std::string_view version) {
  std::string out(endpoint);
  out += "?response=redirect&prodversion=";
  out += url::form_urlencode(version);
  out += "&acceptformat=crx3&x=";
  // Encoded as one value, so its "=" and "&" become %3D and %26 and stay inside the x parameter
  // instead of starting new ones.
  out += url::form_urlencode("id=" + std::string(id) + "&installsource=ondemand&uc");
  return out;
}

// Returns the next tag at or after the position and moves the position past it, so repeated calls
// walk the text. At the end, or at a tag that never closes, it returns nullopt and sets the
// position to the text's length.
std::optional<XmlTag> read_xml_tag(std::string_view text, std::size_t& position) {
  // The order matters, as the first match wins: with "<!" ahead of "<!--", a comment such as "<!--
  // a > b -->" would end at its first ">".
  static constexpr std::pair<std::string_view, std::string_view> kSkipped[] = {
      {"<!--", "-->"}, {"<?", "?>"}, {"<!", ">"}};
  for (;;) {
    const std::size_t open = text.find('<', position);
    if (open == std::string_view::npos) {
      position = text.size();
      return std::nullopt;
    }
    const std::string_view rest = text.substr(open);
    bool skipped = false;
    for (const auto& [opener, closer] : kSkipped) {
      if (!rest.starts_with(opener)) continue;
      // Searched from the "<" itself: "<!-->" is already a whole comment.
      const std::size_t close = text.find(closer, open);
      position = close == std::string_view::npos ? text.size() : close + closer.size();
      skipped = true;
      break;
    }
    if (skipped) continue;
    std::size_t close = std::string_view::npos;
    char quote = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
      const char c = text[i];
      // Inside quotes only the matching quote counts, so a ">" in an attribute value doesn't close
      // the tag.
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) {
      position = text.size();
      return std::nullopt;
    }
    position = close + 1;
    XmlTag tag;
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (inner.starts_with('/')) {
      tag.is_end = true;
      inner.remove_prefix(1);
    }
    std::string_view trimmed = inner;
    while (!trimmed.empty() && store_unicode_space(trimmed.substr(trimmed.size() - 1)) == 1) trimmed.remove_suffix(1);
    // White space after the slash is tolerated. For "<app a="1"/>" the slash is cut off here,
    // which leaves the name "app" and the attributes " a="1"".
    if (trimmed.ends_with('/')) {
      tag.self_closing = true;
      inner = trimmed.substr(0, trimmed.size() - 1);
    }
    std::size_t name_end = 0;
    while (name_end < inner.size() && !store_xml_space(inner[name_end])) ++name_end;
    tag.name = inner.substr(0, name_end);
    tag.attributes = inner.substr(name_end);
    return tag;
  }
}

// Goes through the attributes in order and returns the first whose whole name matches exactly,
// with its references decoded. A prefixed name such as "x:status" is not "status".
std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view name) {
  std::string_view rest = attributes;
  const auto skip_space = [&] {
    while (!rest.empty() && store_xml_space(rest.front())) rest.remove_prefix(1);
  };
  for (;;) {
    while (const std::size_t n = store_unicode_space(rest)) rest.remove_prefix(n);
    if (rest.empty()) return std::nullopt;
    std::size_t name_end = 0;
    while (name_end < rest.size() && !store_xml_space(rest[name_end]) && rest[name_end] != '=') ++name_end;
    const std::string_view found = rest.substr(0, name_end);
    rest.remove_prefix(name_end);
    skip_space();
    if (!rest.starts_with('=')) continue;  // no value: never a match
    rest.remove_prefix(1);
    skip_space();
    std::string_view value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const std::size_t end = rest.find(rest.front(), 1);
      // Without its closing quote the value has no known end, so the search stops here and
      // attributes after it aren't guessed at.
      if (end == std::string_view::npos) return std::nullopt;
      value = rest.substr(1, end - 1);
      rest.remove_prefix(end + 1);
    } else {
      std::size_t end = 0;
      while (end < rest.size() && !store_xml_space(rest[end])) ++end;
      value = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    if (found == name) return store_decode_xml(value);
  }
}

// Gives one answer for each app tag with a valid extension id, in document order and with repeats
// kept. It is lenient about structure: an app left open ends at the next app tag or at the end of
// the text.
std::vector<UpdateAnswer> read_update_answer(std::string_view text) {
  struct CurrentApp {
    std::string_view attributes;
    std::optional<std::string_view> check;
  };
  std::vector<UpdateAnswer> answers;
  std::optional<CurrentApp> app;
  const auto finish = [&](const CurrentApp& done) {
    auto id = xml_attribute(done.attributes, "appid");
    if (!id || !core::parse_extension_id(*id)) return;
    UpdateAnswer answer;
    answer.id = std::move(*id);
    std::optional<std::string> status;
    if (done.check) {
      status = xml_attribute(*done.check, "status");
      answer.version = xml_attribute(*done.check, "version");
      answer.hash_sha256 = xml_attribute(*done.check, "hash_sha256");
    }
    // The status of the updatecheck tag comes first and that of the app tag only fills in: an app
    // with "ok" whose updatecheck says "noupdate" gives "noupdate". With neither, the status is
    // empty.
    if (!status) status = xml_attribute(done.attributes, "status");
    answer.status = status.value_or("");
    answers.push_back(std::move(answer));
  };
  std::size_t position = 0;
  while (const auto tag = read_xml_tag(text, position)) {
    if (tag->name == "app") {
      // An app still open is finished by any app tag, opening or closing. The reset then keeps it
      // from being finished a second time after the loop.
      if (app) finish(*app);
      app.reset();
      if (tag->is_end) continue;
      if (tag->self_closing) {
        finish(CurrentApp{tag->attributes, std::nullopt});
      } else {
        app = CurrentApp{tag->attributes, std::nullopt};
      }
    } else if (tag->name == "updatecheck" && !tag->is_end && app && !app->check) {
      app->check = tag->attributes;
    }
  }
  if (app) finish(*app);
  return answers;
}

std::strong_ordering compare_extension_versions(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view text) {
    std::array<std::uint64_t, 4> out{};
    text = store_trim_unicode(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t dot = text.find('.');
      out[i] = store_version_part(text.substr(0, dot));
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
    }
    return out;
  };
  return parts(a) <=> parts(b);
}

// The published hash may have white space around it and upper-case digits. Anything that isn't 64
// characters long after trimming is a mismatch, an empty one included.
bool package_matches_hash(std::string_view package, std::string_view published) {
  std::string wanted(store_trim_unicode(published));
  if (wanted.size() != 64) return false;
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return wanted == core::work::sha256_hex(package);
}

StoreConfiguration default_store_configuration() {
  return {"https://clients2.google.com/service/update2/crx", {"google.com", "googleusercontent.com", "gvt1.com"}};
}

// Decides on one redirect: too many addresses visited, an unreadable address, or a host that is an
// IP address and not a domain name ends the download.
bool store_redirect_allowed(const StoreConfiguration& store, std::size_t visited, std::string_view next) {
  if (visited >= kMaxStoreAddressesVisited) return false;
  const auto target = url::parse(next);
  if (!target || target->host_kind() != url::HostKind::Domain) return false;
  const std::string_view host = target->host();
  for (const std::string& domain : store.download_domains) {
    if (host == domain) return true;
    // The character before the match must be a dot. In "dl.google.com" position 13 - 10 - 1 = 2
    // holds one, while in "notgoogle.com" it holds "t", so that host is refused.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::unique_ptr<http::HttpClient> build_store_http_client() {
  http::ClientOptions options;
  options.connect_limit = std::chrono::seconds(10);
  options.request_limit = std::chrono::seconds(90);
  // Applies to the client as a whole, since store_redirect_allowed looks only at the host and not
  // at the scheme.
  options.schemes = http::AllowedSchemes::HttpsOnly;
  return http::HttpClient::create(http::process_http_executor(), std::move(options));
}

ExtensionStore::ExtensionStore(StoreConfiguration configuration, StoreClientMaker maker)
    : configuration_(std::move(configuration)), maker_(std::move(maker)) {}

// Blocks until the whole exchange has ended, so it mustn't run on a thread the HTTP executor needs
// to make progress. The error is a text; an exception thrown in the exchange comes out of get().
std::expected<std::string, std::string> ExtensionStore::fetch(std::string target, const ResponseBound& bound) const {
  std::unique_ptr<http::HttpClient> client = maker_ ? maker_() : nullptr;
  if (!client) return std::unexpected(std::string(kDownloadsUnavailableText));
  // Captures nothing: a coroutine doesn't keep its lambda's captures alive, so the request and the
  // limits are passed by value. The client can be a reference because fetch waits and owns it
  // until the end.
  auto exchange = [](http::HttpClient& through, http::Request request,
                     ResponseBound limits) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto response = co_await through.send(std::move(request));
    if (!response) co_return std::unexpected(std::string(kStoreUnreachableText));
    if (response->status() < 200 || response->status() > 299) {
      co_return std::unexpected(store_status_text(response->status()));
    }
    co_return co_await read_bounded_body(*response, limits);
  };
  http::Request request;
  request.url = std::move(target);
  // Holds its own copy of the configuration, so the check doesn't depend on this object.
  request.redirects = [store = configuration_](std::span<const std::string> visited, std::string_view next) {
    return store_redirect_allowed(store, visited.size(), next);
  };
  return asio::co_spawn(http::process_http_executor(), exchange(*client, std::move(request), bound),
                        asio::use_future)
      .get();
}

// Returns the package bytes as received. Comparing them with a published hash is up to the caller,
// through package_matches_hash.
std::expected<std::string, std::string> ExtensionStore::download_package(std::string_view id) const {
  return fetch(build_package_download_url(configuration_.update_endpoint, id, kUpdateCheckBrowserVersion),
               kPackageDownloadBound);
}

std::expected<std::string, std::string> ExtensionStore::check_updates(
    std::span<const ExtensionUpdateProbe> probes) const {
  return fetch(build_extension_update_check_url(configuration_.update_endpoint, kUpdateCheckBrowserVersion, probes),
               kUpdateCheckBound);
}

}  // namespace nomvel::desktop
