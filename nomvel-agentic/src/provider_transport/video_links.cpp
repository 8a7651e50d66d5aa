/*
 * Recognises links to one video site and handles the oEmbed lookup of a video's title and author.
 * video_id_from_url takes the id out of a link, video_oembed_lookup turns an id into the address
 * to fetch, and parse_video_oembed reads the body of the answer. The first two accept an id only
 * if is_video_id does. Nothing is fetched here, and input that does not fit gives an empty
 * optional, not an error.
 */
#include "nomvel/agentic/provider_transport/video_links.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

bool video_link_char(char c) { return core::utf8::is_ascii_alnum(c) || c == '-' || c == '_'; }

// Characters a page could use to hide or reorder text in a title, shown as a gap instead.
bool video_link_hidden_char(char32_t c) {
  // Besides control characters these are Unicode's zero-width characters and direction marks, the
  // embeddings and overrides, and the isolates.
  return core::utf8::is_control(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The non-empty "/"-separated segments of a path, the first two only.
struct VideoLinkSegments {
  std::string_view first;
  std::string_view second;
};
// Empty segments are skipped, so "//watch/" gives "watch" and an empty second. Both views point
// into `path`, which must outlive them.
VideoLinkSegments video_link_segments(std::string_view path) {
  VideoLinkSegments segments;
  std::size_t taken = 0;
  for (std::size_t at = 0; at <= path.size() && taken < 2;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    // The counter picks the slot: the first non-empty segment goes to `first`, the next to
    // `second`, and the loop then stops.
    if (end > at) (taken++ == 0 ? segments.first : segments.second) = path.substr(at, end - at);
    at = end + 1;
  }
  return segments;
}

// The first "v" of the query, percent-decoded; none without one.
std::optional<std::string> video_link_v_parameter(std::string_view query) {
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    // The first "v" settles it, even when it is empty or has no "=": a later "v" is not looked at.
    // The name is compared before decoding, so a percent-encoded "v" does not match.
    if (pair.substr(0, equals) == "v") {
      return url::percent_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_video_id(std::string_view text) {
  return text.size() == kVideoIdChars && std::ranges::all_of(text, video_link_char);
}

std::optional<std::string> video_id_from_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || parsed->host().empty()) {
    return std::nullopt;
  }
  const std::string lowered = core::utf8::ascii_lower(parsed->host());
  std::string_view host = lowered;
  if (host.size() > 3 && host.starts_with("www.")) {
    host.remove_prefix(4);
  } else if (host.starts_with("m.")) {
    host.remove_prefix(2);
  }
  const std::string_view path = parsed->path();
  if (!path.starts_with('/')) return std::nullopt;
  const VideoLinkSegments segments = video_link_segments(path);
  std::optional<std::string> candidate;
  if (host == kVideoSiteDomain) {
    if (segments.first == "watch") {
      candidate = video_link_v_parameter(parsed->query().value_or(""));
    } else if (segments.first == "shorts") {
      // With no second segment the candidate is an empty string; like the others it is left to the
      // check at the end.
      candidate = std::string(segments.second);
    }
  } else if (host == kVideoSiteShortDomain) {
    candidate = std::string(segments.first);
  }
  // Checked after percent-decoding, since a decoded "v" may hold any character.
  if (!candidate || !is_video_id(*candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> video_oembed_lookup(std::string_view video_id) {
  if (!is_video_id(video_id)) return std::nullopt;
  // The id needs no escaping here, as is_video_id lets through only ASCII letters, digits, "-" and
  // "_".
  const std::string watch = "https://" + std::string(kVideoSiteWatchHost) + "/watch?v=" + std::string(video_id);
  // The watch address is encoded as a whole, so its own "?" and "=" stay inside the one "url"
  // value.
  return std::string(kVideoOembedEndpoint) + "?url=" + url::form_urlencode(watch) + "&format=json";
}

std::optional<std::string> read_oembed_text_field(const nlohmann::json& value, std::string_view name,
                                                  std::size_t max_chars) {
  if (!value.is_object()) return std::nullopt;
  const auto member = value.find(std::string(name));
  if (member == value.end() || !member->is_string()) return std::nullopt;
  const std::string& raw = member->get_ref<const std::string&>();
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  // max_chars counts code points, not bytes. Reading stops once it is reached, so text past the
  // cap is not even checked for valid UTF-8.
  for (std::size_t at = 0; at < raw.size() && chars < max_chars;) {
    const std::size_t begin = at;
    const auto c = core::utf8::next(raw, at);
    if (!c) return std::nullopt;
    // A run of hidden characters and white space becomes one space, written only when a visible
    // character follows: "  A \t B " gives "A B", 3 characters. Gaps at either end leave nothing.
    if (video_link_hidden_char(*c) || core::utf8::is_white_space(*c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      out.push_back(' ');
      ++chars;
      if (chars == max_chars) break;
    }
    gap = false;
    out.append(raw, begin, at - begin);
    ++chars;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<VideoOembedRecord> parse_video_oembed(std::string_view body) {
  if (body.size() > kOembedBodyMaxBytes) return std::nullopt;
  // Parsing with exceptions off turns malformed JSON into a discarded value, tested next.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto title = read_oembed_text_field(value, "title", kOembedTitleMaxChars);
  // Title and author are both needed; one alone gives no record.
  if (!title) return std::nullopt;
  auto author = read_oembed_text_field(value, "author_name", kOembedAuthorMaxChars);
  if (!author) return std::nullopt;
  return VideoOembedRecord{std::move(*title), std::move(*author)};
}

}  // namespace nomvel::agentic::provider_transport
