// The public image fetches and the video description fetch against the loopback TLS stand-in, the clients routed to
// it under public host names: what is refused is refused before anything is sent, and every answer is bounded.

#include "nomvel/desktop/public_media.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <vector>

#include "nomvel/http/testing/stand_in_server.hpp"

namespace public_media_test {

using namespace nomvel;
using namespace nomvel::desktop;
using http::testing::BodyFraming;
using http::testing::BodyPiece;
using http::testing::Script;
using http::testing::SeenRequest;
using http::testing::StandInServer;
using core::resources::ResourceError;

// Runs the image and video description fetches against a local TLS server whose reply is chosen
// from the request target. PublicHost owns the certificates and the server, and its route() yields
// the set-up that sends a client there for the names in this list. Each fetch blocks the test
// thread until it is done, so the server's request log can be read straight afterwards. The tests
// compare the outcome, and mostly also how far that log has grown. The list feeds both the
// certificates and the routing, so a host that a test means to reach has to be in it.
const std::vector<std::string> kHosts = {"img.example", "cdn.example", "www.youtube.com"};

// Spawns the coroutine on the HTTP executor and waits on its future; an exception thrown in the
// task is rethrown by get(). Call it from the test thread only: on a thread that runs this
// executor it could block the work it waits for.
template <class T>
T run_fetch(asio::awaitable<T> task) {
  return asio::co_spawn(http::process_http_executor(), std::move(task), asio::use_future).get();
}

Script status_of(int status, std::string reason) {
  Script script;
  script.status = status;
  script.reason = std::move(reason);
  return script;
}

// An empty type leaves the content-type header out altogether. The status stays at Script's
// default.
Script answer_of(std::string type, std::string body) {
  Script script;
  if (!type.empty()) script.headers = {{"content-type", std::move(type)}};
  script.body = {BodyPiece(std::move(body))};
  return script;
}
Script redirect_to(std::string location) {
  Script script;
  script.status = 302;
  script.reason = "Found";
  script.headers = {{"location", std::move(location)}};
  return script;
}

// The image host: "/png/<n>" is n bytes of PNG, "/hop/<k>" redirects k more times before the PNG, and a few
// fixed answers.
Script image_host(const SeenRequest& seen) {
  const std::string& target = seen.target;
  // The five characters "/png/" are cut off and the rest is the size, so "/png/4" answers "pppp".
  // The body is no real PNG; only the header says what it is.
  if (target.starts_with("/png/")) return answer_of("image/png", std::string(std::stoul(target.substr(5)), 'p'));
  if (target.starts_with("/hop/")) {
    // "/hop/1" leads to "/hop/0" and then to "/png/4": two redirects, three requests. "/hop/2"
    // needs one redirect more to reach the image.
    const int left = std::stoi(target.substr(5));
    return redirect_to(left == 0 ? "https://cdn.example/png/4" : "https://cdn.example/hop/" + std::to_string(left - 1));
  }
  if (target == "/to-http") return redirect_to("http://cdn.example/png/4");
  if (target == "/page") return answer_of("text/html", "<p>no</p>");
  if (target == "/svg") return answer_of("image/svg+xml", "<svg/>");
  if (target == "/missing") return status_of(404, "Not Found");
  if (target == "/announced") {
    Script big = answer_of("image/png", "");
    // The header announces one byte over the limit while the body is empty, so a TooLarge outcome
    // can only come from the announced length.
    big.headers.emplace_back("content-length", std::to_string(kAdmittedImageMaxBytes + 1));
    big.framing = BodyFraming::AsScripted;
    return big;
  }
  // A target no branch knows gets a 500, so a mistyped address shows up as a failed fetch.
  return status_of(500, "Unexpected");
}

struct PublicHost {
  explicit PublicHost(std::function<Script(const SeenRequest&)> answer)
      : certificates(*http::testing::make_test_certificates(kHosts)), server(std::move(answer), certificates) {}
  // Routes a client here; with `exempt`, the stand-in's loopback address passes the connect check.
  PublicClientSetUp route(bool exempt = true) const {
    // The set-up holds a pointer to this host, so the host must outlive every client set-up made
    // from it.
    return [this, exempt](http::HttpClient& client) {
      http::testing::route_to_stand_in(client, server, kHosts, certificates.ca_pem, exempt);
    };
  }
  // Declared before the server because members are initialised in this order and the server is
  // built from the certificates.
  http::testing::TestCertificates certificates;
  StandInServer server;
};

// Folds a fetch into one comparable string: the failure's name, or type and size, such as
// "image/png 4".
std::string outcome_of(const PublicImageFetch& fetched) {
  if (!fetched) return std::string(public_fetch_failure_name(fetched.error()));
  return fetched->content_type + " " + std::to_string(fetched->bytes.size());
}

TEST(PublicAssetFetch, AddressRulesThenTheHalfMegabyteLimit) {
  PublicHost host(image_host);
  struct Case {
    std::string address;
    std::string outcome;
    std::size_t requests;
  };
  // The loopback addresses carry the server's real port, so they would reach a listening server if
  // the address rule let them through; their zero request count then means something.
  const std::string port = ":" + std::to_string(host.server.port());
  const Case cases[] = {
      {"http://img.example/png/4", "InvalidUrl", 0},
      {"https://user@img.example/png/4", "InvalidUrl", 0},
      {"https://img.example/png/4?access_token=abc", "InvalidUrl", 0},
      {"https://localhost" + port + "/png/4", "InvalidUrl", 0},
      {"https://127.0.0.1" + port + "/png/4", "InvalidUrl", 0},
      {"not a url", "InvalidUrl", 0},
      {"https://img.example/png/524288", "image/png 524288", 1},
      {"https://img.example/png/524289", "TooLarge", 1},
      {"https://img.example/page", "NotAnImage", 1},
      {"https://img.example/svg", "NotAnImage", 1},
      {"https://img.example/missing", "Unavailable", 1},
      // Two redirects are followed; the third is answered as it came, which is no image.
      {"https://img.example/hop/1", "image/png 4", 3},
      {"https://img.example/hop/2", "Unavailable", 3},
      {"https://img.example/to-http", "Unavailable", 1},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(outcome_of(run_fetch(fetch_public_asset(c.address, host.route()))), c.outcome);
    // The log runs on through all cases, so only its growth counts. The 524288 case takes it from
    // 0 to 1, and the 524289 case from 1 to 2.
    EXPECT_EQ(host.server.requests().size() - seen, c.requests);
    seen = host.server.requests().size();
  }
}

// Without the exemption the name still leads to the loopback server, but the connect check
// applies. Zero connections shows that the refusal comes before any handshake, not merely before a
// request.
TEST(PublicAssetFetch, ALoopbackAnswerForAPublicNameIsNeverConnected) {
  PublicHost host(image_host);
  EXPECT_EQ(outcome_of(run_fetch(fetch_public_asset("https://img.example/png/4", host.route(false)))), "Unavailable");
  EXPECT_EQ(host.server.connections_opened(), 0u);
}

// The recorded targets prove the order. A preferred address that answers 404 costs one request
// before the given one is tried, and one that cannot be parsed costs none.
TEST(AdmittedImageFetch, PreferredAddressFirstThenTheGivenOne) {
  PublicHost host(image_host);
  struct Case {
    std::string address;
    std::optional<std::string> preferred;
    std::string outcome;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"https://img.example/png/4", "https://cdn.example/png/8", "image/png 8", {"/png/8"}},
      {"https://img.example/png/4", "https://cdn.example/missing", "image/png 4", {"/missing", "/png/4"}},
      {"https://img.example/png/4", "::not parsed", "image/png 4", {"/png/4"}},
      {"https://img.example/png/4", std::nullopt, "image/png 4", {"/png/4"}},
      {"https://img.example/announced", std::nullopt, "TooLarge", {"/announced"}},
      {"https://img.example/page", std::nullopt, "NotAnImage", {"/page"}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto client = make_media_client(host.route());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(outcome_of(run_fetch(fetch_admitted_image(*client, c.address, c.preferred))), c.outcome);
    const auto requests = host.server.requests();
    std::vector<std::string> targets;
    // Entries from index seen onward belong to this case; the earlier ones are left from the cases
    // before it.
    for (std::size_t i = seen; i < requests.size(); ++i) targets.push_back(requests[i].target);
    EXPECT_EQ(targets, c.targets);
    seen = requests.size();
  }
}

TEST(VideoOembedFetch, OnlyASmallJsonAnswerNamesTheVideo) {
  // In this raw string \n is a JSON escape. Both it and the double space must come out as one
  // space in the fields checked below.
  const std::string record = R"({"title":"A  talk","author_name":"Some\nOne"})";
  // Captures the record by reference, so the record is declared before the host and outlives the
  // server.
  PublicHost host([&](const SeenRequest& seen) {
    if (seen.target.starts_with("/oembed?")) return answer_of("application/json", record);
    if (seen.target == "/missing") return status_of(404, "Not Found");
    if (seen.target == "/declared") {
      Script big = answer_of("application/json", "");
      big.headers.emplace_back("content-length", "65537");
      big.framing = BodyFraming::AsScripted;
      return big;
    }
    std::string padded = record;
    // Trailing spaces are valid JSON whitespace, so both bodies parse alike and differ only in
    // size: 65,536 bytes is accepted, 65,537 is not.
    padded.resize(seen.target == "/full" ? 65'536 : 65'537, ' ');
    Script chunked = answer_of("application/json", padded);
    // Chunked framing announces no length, so the limit has to be kept while the body is read.
    // "/declared" covers the announced case.
    chunked.framing = BodyFraming::Chunked;
    return chunked;
  });
  const auto client = make_link_client(kLinkDescribeLimit, host.route());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->options().connect_limit, kLinkDescribeLimit);
  EXPECT_EQ(client->options().request_limit, kLinkDescribeLimit);
  const auto address = agentic::provider_transport::video_oembed_lookup("dQw4w9WgXcQ");
  ASSERT_TRUE(address);
  const auto found = run_fetch(fetch_video_oembed(*client, *address));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "A talk");
  EXPECT_EQ(found->author_name, "Some One");
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].values("accept"), std::vector<std::string>{"application/json"});
  // The request target must equal the looked-up address with its scheme and host cut off.
  EXPECT_EQ(requests[0].target, std::string(*address).substr(std::string_view("https://www.youtube.com").size()));

  EXPECT_TRUE(run_fetch(fetch_video_oembed(*client, "https://www.youtube.com/full")));
  // "/over" has no branch of its own in the server; it falls through to the padding and gets the
  // body that is one byte too long.
  for (const char* target : {"/missing", "/declared", "/over"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(run_fetch(fetch_video_oembed(*client, "https://www.youtube.com" + std::string(target))), std::nullopt);
  }
}

// An absent optional prints as None and a present one as Some(name). Error and fetch failure are
// separate fields, so a line can carry both, as Capacity with TooLarge does.
TEST(MediaAdmitLog, NamesTheOutcomeTheErrorAndTheFetchFailure) {
  using std::chrono::milliseconds;
  EXPECT_EQ(media_admit_log_line(MediaAdmitOutcome::Refused, ResourceError::Invalid, std::nullopt, 0, milliseconds(3)),
            "work: phase=media_admit outcome=refused error=Some(Invalid) fetch=None bytes=0 elapsed_ms=3");
  EXPECT_EQ(media_admit_log_line(MediaAdmitOutcome::Refused, ResourceError::Capacity, PublicFetchFailure::TooLarge, 0,
                                 milliseconds(12)),
            "work: phase=media_admit outcome=refused error=Some(Capacity) fetch=Some(TooLarge) bytes=0 elapsed_ms=12");
  EXPECT_EQ(media_admit_log_line(MediaAdmitOutcome::Admitted, std::nullopt, std::nullopt, 2048, milliseconds(40)),
            "work: phase=media_admit outcome=admitted error=None fetch=None bytes=2048 elapsed_ms=40");
  EXPECT_EQ(media_admit_log_line(MediaAdmitOutcome::Unknown, ResourceError::OutcomeUnknown, std::nullopt, 5,
                                 milliseconds(0)),
            "work: phase=media_admit outcome=unknown error=Some(OutcomeUnknown) fetch=None bytes=5 elapsed_ms=0");
}

}  // namespace public_media_test
