// The public image fetch against the loopback stand-in through a client of the test's, as the media commands hand
// theirs in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/public_image.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "provider_transport/provider_answers.hpp"

namespace public_image_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::http::testing::BodyFraming;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using Failure = PublicImageFailure;

constexpr std::uint64_t kLimit = 4096;

Script image(std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Script script;
  script.headers = std::move(headers);
  script.body = {BodyPiece(std::move(body))};
  return script;
}
Script png(std::string body) { return image({{"content-type", "image/png"}}, std::move(body)); }

nomvel::http::ClientOptions image_client_options() {
  nomvel::http::ClientOptions options;
  options.user_agent = "image-test";
  options.schemes = nomvel::http::AllowedSchemes::HttpAndHttps;
  return options;
}

struct ImageRig {
  std::unique_ptr<nomvel::http::HttpClient> client =
      nomvel::http::HttpClient::create(nomvel::http::process_http_executor(), image_client_options());

  std::expected<PublicImage, Failure> fetch(const StandInServer& server, std::uint64_t limit = kLimit) {
    nomvel::http::Request request;
    request.url = server.url("/picture");
    request.headers = {{"accept", "*/*"}};
    // A read that waits for bytes never sent fails the case instead of holding it.
    request.request_limit = std::chrono::seconds(20);
    return provider_answers::run_on_http_thread(fetch_public_image(*client, std::move(request), limit));
  }
};

TEST(PublicImageFetch, AcceptsTheFourRasterTypesOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {{{"content-type", "IMAGE/PNG; x=y"}}, "image/png"},
      {{{"content-type", " image/jpeg "}}, "image/jpeg"},
      {{{"content-type", "image/webp;charset=binary"}}, "image/webp"},
      {{{"content-type", "image/gif"}}, "image/gif"},
      {{}, std::nullopt},
      {{{"content-type", "image/png\x01"}}, std::nullopt},
      {{{"content-type", "image/p\xC3\xA9ng"}}, std::nullopt},
      {{{"content-type", "image/svg+xml"}}, std::nullopt},
      {{{"content-type", "image/pngx"}}, std::nullopt},
      {{{"content-type", "text/html"}}, std::nullopt},
      {{{"content-type", "image/"}}, std::nullopt},
      {{{"content-type", "image/png"}, {"content-type", "image/png"}}, std::nullopt},
  };
  ImageRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].second);
    StandInServer server(std::vector<Script>{image(c.headers, "\x89PNG")});
    const auto fetched = rig.fetch(server);
    if (c.type) {
      ASSERT_TRUE(fetched);
      EXPECT_EQ(fetched->content_type, *c.type);
      EXPECT_EQ(fetched->bytes, "\x89PNG");
    } else {
      EXPECT_EQ(fetched, std::unexpected(Failure::NotAnImage));
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].values("accept"), std::vector<std::string>{std::string(kPublicImageAccept)});
  }
}

TEST(PublicImageFetch, TheLimitHoldsForTheAnnouncedAndTheStreamedSize) {
  ImageRig rig;
  const std::string whole(kLimit, 'i');
  {
    StandInServer server(std::vector<Script>{png(whole)});
    const auto fetched = rig.fetch(server);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->bytes, whole);
  }
  {
    // No length: the body runs on, and the frame that crosses the limit ends the read before the rest arrives.
    Script streamed = png("");
    streamed.framing = BodyFraming::Chunked;
    streamed.body = {BodyPiece(whole), BodyPiece("x"), BodyPiece(std::string(1 << 20, 'y'))};
    streamed.stall_after = kLimit + 1;
    StandInServer server(std::vector<Script>{streamed});
    EXPECT_EQ(rig.fetch(server), std::unexpected(Failure::TooLarge));
  }
  {
    // The announced length is refused before a byte of the body is read: the server never writes it.
    Script announced = png("");
    announced.framing = BodyFraming::AsScripted;
    announced.headers.emplace_back("content-length", std::to_string(kLimit + 1));
    announced.stall_after = 0;
    StandInServer server(std::vector<Script>{announced});
    EXPECT_EQ(rig.fetch(server), std::unexpected(Failure::TooLarge));
  }
  {
    StandInServer server(std::vector<Script>{png("")});
    EXPECT_EQ(rig.fetch(server), std::unexpected(Failure::NotAnImage));
  }
}

TEST(PublicImageFetch, AnythingButAWhole200IsNotFetched) {
  ImageRig rig;
  Script not_modified = png("");
  not_modified.status = 304;
  Script missing = png("gone");
  missing.status = 404;
  Script cut = png(std::string(1000, 'c'));
  cut.cut_after = 100;
  Script dropped;
  dropped.close_before_head = true;
  for (const Script& script : {not_modified, missing, cut, dropped}) {
    SCOPED_TRACE(script.status);
    StandInServer server(std::vector<Script>{script});
    EXPECT_EQ(rig.fetch(server), std::unexpected(Failure::NotFetched));
  }
}

}  // namespace public_image_test
