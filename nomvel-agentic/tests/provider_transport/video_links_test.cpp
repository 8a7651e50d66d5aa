// Video link recognition and the oEmbed record, as link descriptions on a canvas read them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/video_links.hpp"

namespace video_links_test {

using namespace nomvel::agentic::provider_transport;

// Each row gives an address and the id expected from it, or nullopt where no id may be taken. The
// url is streamed on failure because the rows share one assertion.
TEST(VideoLinks, IdsComeOnlyFromTheSitesWatchShortsAndShortLinks) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://YOUTUBE.com/watch?feature=x&v=dQw4w9WgXcQ&v=zzzzzzzzzzz", "dQw4w9WgXcQ"},
      {"https://youtube.com/watch?v=dQw4w9WgXc%2D", "dQw4w9WgXc-"},
      {"http://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgX.Q", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgX=Q", std::nullopt},
      {"https://www.youtube.com/watch?list=abc", std::nullopt},
      {"https://www.youtube.com/shorts/abcdefghijk/", "abcdefghijk"},
      {"https://www.youtube.com/shorts//abcdefghijk", "abcdefghijk"},
      {"https://www.youtube.com/shorts/", std::nullopt},
      {"https://www.youtube.com/embed/abcdefghijk", std::nullopt},
      {"https://youtu.be/abcdefghijk/extra", "abcdefghijk"},
      {"https://youtu.be/abcdefghijk?t=3", "abcdefghijk"},
      {"https://www.youtu.be/abcdefghijk", "abcdefghijk"},
      {"https://www.m.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"ftp://youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(video_id_from_url(c.url), c.id) << c.url;
}

TEST(VideoLinks, OembedAddressCarriesTheWatchPageThenTheFormat) {
  EXPECT_EQ(video_oembed_lookup("dQw4w9WgXcQ"),
            "https://www.youtube.com/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ&format=json");
  // Ten characters, one too few, so no address is built.
  EXPECT_EQ(video_oembed_lookup("dQw4w9WgXc"), std::nullopt);
  // The length is right here; the "&" alone refuses it, since it could otherwise add a query
  // parameter of its own.
  EXPECT_EQ(video_oembed_lookup("dQw4w9WgX&Q"), std::nullopt);
}

TEST(VideoLinks, TextFieldsBecomeOneBoundedLine) {
  struct Case {
    nlohmann::json value;
    std::size_t limit;
    std::optional<std::string> text;
  };
  // Runs of whitespace, control and invisible formatting characters collapse to one space, and the
  // ends are trimmed. The limit counts characters, not bytes: limit 2 keeps two "é", four bytes in
  // UTF-8. The cut comes after the trimming, so "abc def" at 4 keeps its trailing space. A
  // non-string, a missing key and a non-object all give nullopt.
  const Case cases[] = {
      {{{"t", "  A\n\tsong \u200B\u202Eby\u2066 \u0085me  "}}, 100, "A song by me"},
      {{{"t", " \u200B \u200F\u2069 "}}, 100, std::nullopt},
      {{{"t", "abc def"}}, 4, "abc "},
      {{{"t", "\u00e9\u00e9\u00e9"}}, 2, "\u00e9\u00e9"},
      {{{"t", 3}}, 100, std::nullopt},
      {{{"u", "x"}}, 100, std::nullopt},
      {nlohmann::json::array({"t"}), 100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_oembed_text_field(c.value, "t", c.limit), c.text) << c.value.dump();
}

TEST(VideoLinks, RecordNeedsBothFieldsInABoundedBody) {
  const std::string long_title(250, 'x');
  const auto cut = parse_video_oembed(nlohmann::json{{"title", long_title}, {"author_name", "A\r\nB"}}.dump());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->title, std::string(200, 'x'));
  EXPECT_EQ(cut->author_name, "A B");
  // A title that cleans to nothing counts as missing, so the whole record is refused.
  EXPECT_EQ(parse_video_oembed(nlohmann::json{{"title", " \u200B "}, {"author_name", "A"}}.dump()), std::nullopt);
  EXPECT_EQ(parse_video_oembed(nlohmann::json{{"title", "T"}}.dump()), std::nullopt);
  EXPECT_EQ(parse_video_oembed("{\"title\": \"T\""), std::nullopt);

  // The same record padded to the limit parses; one byte more is never read.
  std::string body = R"({"title":"T","author_name":"A"})";
  // Trailing spaces are legal JSON whitespace, so only the size of the body differs between the
  // two reads.
  body.resize(kOembedBodyMaxBytes, ' ');
  EXPECT_EQ(parse_video_oembed(body), (VideoOembedRecord{"T", "A"}));
  body.push_back(' ');
  EXPECT_EQ(parse_video_oembed(body), std::nullopt);
}

}  // namespace video_links_test
