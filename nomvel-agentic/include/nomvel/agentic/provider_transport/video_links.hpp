#pragma once
// Links to videos on the video site, and the site's oEmbed answer that names a video by its title and author. Link
// descriptions on a Work canvas use these to show a video as what it is rather than as its address; anything
// unexpected answers nothing and the link keeps its plain description.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nomvel::agentic::provider_transport {

inline constexpr std::string_view kVideoSiteDomain = "youtube.com";
inline constexpr std::string_view kVideoSiteShortDomain = "youtu.be";
inline constexpr std::string_view kVideoSiteWatchHost = "www.youtube.com";
inline constexpr std::string_view kVideoOembedEndpoint = "https://www.youtube.com/oembed";
inline constexpr std::size_t kVideoIdChars = 11;
inline constexpr std::size_t kOembedBodyMaxBytes = 65'536;
inline constexpr std::size_t kOembedTitleMaxChars = 200;
inline constexpr std::size_t kOembedAuthorMaxChars = 100;

struct VideoOembedRecord {
  std::string title;        // 1 to 200 characters, one line
  std::string author_name;  // 1 to 100 characters, one line
  friend bool operator==(const VideoOembedRecord&, const VideoOembedRecord&) = default;
};

// Exactly 11 ASCII letters, digits, "-" or "_".
bool is_video_id(std::string_view text);

// The id of a watch, shorts or short-domain link (http or https, "www." or "m." hosts), or none.
std::optional<std::string> video_id_from_url(std::string_view url);

// The oEmbed request address of a video: "url" (its watch page) then "format"="json", form-encoded.
std::optional<std::string> video_oembed_lookup(std::string_view video_id);

// A string member made one line: control, zero-width, direction and bidirectional characters become spaces, runs
// of white space one space, cut to `max_chars` characters; none when nothing remains.
std::optional<std::string> read_oembed_text_field(const nlohmann::json& value, std::string_view name,
                                                  std::size_t max_chars);

// The record of a body of at most 65,536 bytes holding both a title and an author; none otherwise.
std::optional<VideoOembedRecord> parse_video_oembed(std::string_view body);

}  // namespace nomvel::agentic::provider_transport
