/*
 * Checks how a provider's key gets into request headers and how the two lead HTTP clients are
 * built and kept apart. The header tests apply a key to a list of fields and compare names,
 * values, order and the sensitive mark; one of them watches freed memory for copies of the key.
 * The client tests use LeadHttpClients, which holds one slot for plain HTTP and one for HTTPS,
 * builds each on first use and keeps the outcome, even a failed one. Requests go to a loopback
 * server and run on the clients' shared executor.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/secret.hpp"

namespace auth_and_clients_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::http::HeaderField;

// A comparable copy of a header field, so that a whole list can be checked with one comparison,
// order and sensitive mark included.
struct Field {
  std::string name;
  std::string value;
  bool sensitive;
  friend bool operator==(const Field&, const Field&) = default;
};

std::vector<Field> fields_of(const std::vector<HeaderField>& headers) {
  std::vector<Field> fields;
  for (const auto& field : headers) fields.push_back({field.name, field.value, field.sensitive});
  return fields;
}

TEST(AuthHeaders, RecordedFieldsInOrder) {
  struct Case {
    ProviderKind kind;
    std::vector<Field> fields;
  };
  // Only the field that carries the key is marked sensitive; the version and title fields are not.
  const Case cases[] = {
      {ProviderKind::Anthropic, {{"anthropic-version", "2023-06-01", false}, {"x-api-key", "k", true}}},
      {ProviderKind::Google, {{"x-goog-api-key", "k", true}}},
      {ProviderKind::OpenRouter, {{"authorization", "Bearer k", true}, {"x-title", "Nomvel", false}}},
      {ProviderKind::OpenAi, {{"authorization", "Bearer k", true}}},
      {ProviderKind::DeepSeek, {{"authorization", "Bearer k", true}}},
  };
  for (const auto& c : cases) {
    const auto endpoint = provider_base_url(c.kind).value();
    std::vector<HeaderField> headers;
    ASSERT_TRUE(apply_provider_auth_headers(endpoint, headers, "k")) << provider_id_text(c.kind);
    EXPECT_EQ(fields_of(headers), c.fields) << provider_id_text(c.kind);
  }
  // A compatible endpoint is parsed from a url instead of looked up by kind, and gets the bearer
  // form without a title field.
  const auto compatible = parse_compatible_endpoint("http://127.0.0.1:8080/v1").value();
  std::vector<HeaderField> headers;
  ASSERT_TRUE(apply_provider_auth_headers(compatible, headers, "k"));
  EXPECT_EQ(fields_of(headers), (std::vector<Field>{{"authorization", "Bearer k", true}}));
}

TEST(AuthHeaders, AFieldAlreadyThereIsReplacedInPlace) {
  const auto endpoint = provider_base_url(ProviderKind::OpenRouter).value();
  std::vector<HeaderField> headers = {{"Authorization", "Bearer old", true}, {"accept", "text/event-stream", false},
                                      {"X-Title", "other", false}};
  ASSERT_TRUE(apply_provider_auth_headers(endpoint, headers, "new"));
  // Names are matched without regard to case, and a replaced field keeps its place and its
  // spelling: "Authorization" stays as it was while its value changes.
  EXPECT_EQ(fields_of(headers), (std::vector<Field>{{"Authorization", "Bearer new", true},
                                                    {"accept", "text/event-stream", false},
                                                    {"X-Title", "Nomvel", false}}));
}

TEST(AuthHeaders, AKeyThatCannotBeAHeaderValueIsUnauthorized) {
  // The key with a zero byte needs its length given, as a view made from the bare literal would
  // end before that byte and hold just "k".
  const std::string_view keys[] = {"k\r\nx-evil: 1", "k\n", "k\r", std::string_view("k\0", 2), "k\x7f"};
  for (const std::string_view key : keys) {
    for (const auto kind : {ProviderKind::Anthropic, ProviderKind::Google, ProviderKind::OpenAi}) {
      const auto endpoint = provider_base_url(kind).value();
      std::vector<HeaderField> headers;
      const auto applied = apply_provider_auth_headers(endpoint, headers, key);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind, LeadModelFailureKind::Unauthorized);
      // Fields without the key, such as Anthropic's version, may have been added before the key
      // was refused, so the list need not be empty.
      for (const auto& field : headers) EXPECT_FALSE(field.sensitive) << "no key field was set";
    }
  }
}

TEST(AuthHeaders, TheFormattedTextIsWiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the spy sees freed blocks in address-sanitizer builds only";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  // The key is the very text the spy searches freed blocks for; with another key the count of
  // leaks would mean nothing.
  const std::string key(freed_secret_spy::kPassword);
  const int leaked = freed_secret_spy::leaked_while([&] {
    for (const auto kind : {ProviderKind::OpenAi, ProviderKind::Anthropic}) {
      std::vector<HeaderField> headers;
      // One or two fields are added, so room for four keeps the vector from reallocating and
      // freeing a block of old fields on the way.
      headers.reserve(4);
      ASSERT_TRUE(apply_provider_auth_headers(provider_base_url(kind).value(), headers, key));
      // The second time the key's field is there already: its old value is wiped as it is replaced.
      ASSERT_TRUE(apply_provider_auth_headers(provider_base_url(kind).value(), headers, key));
      // What the client does with a sensitive field once it has sent it.
      for (auto& field : headers) {
        if (field.sensitive) nomvel::platform::wipe_text(field.value);
      }
    }
  });
  // Shows that the spy saw blocks being freed at all; without this, zero leaks could also come
  // from a spy that was not running.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
  EXPECT_EQ(leaked, 0);
#endif
}

// On the clients' own executor: an awaiting context of the test's would be left with work the client's thread
// still finishes after the answer was taken.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  // Blocks the calling thread until the task has ended, so it must not be called from the
  // executor's own thread. An exception thrown by the task comes out of get().
  return asio::co_spawn(nomvel::http::process_http_executor(), std::move(task), asio::use_future).get();
}

// The url is taken by value because the coroutine starts after this call has returned; the client
// is a reference and must outlive the task.
asio::awaitable<std::expected<int, nomvel::http::Failure>> status_of(nomvel::http::HttpClient& client, std::string url) {
  nomvel::http::Request request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  co_return response->status();
}

TEST(LeadHttpClients, TheSlotsOptions) {
  for (const bool plain : {false, true}) {
    const auto options = lead_http_client_options(plain);
    EXPECT_EQ(options.user_agent, "Nomvel/1 (lead)");
    EXPECT_EQ(options.connect_limit, 15s);
    EXPECT_EQ(options.idle_connection_limit, 60s);
    EXPECT_EQ(options.read_gap_limit, 180s);
    EXPECT_EQ(options.request_limit, 1200s);
    // The allowed schemes are the only option that depends on the slot.
    EXPECT_EQ(options.schemes, plain ? nomvel::http::AllowedSchemes::HttpAndHttps
                                     : nomvel::http::AllowedSchemes::HttpsOnly);
  }
}

TEST(LeadHttpClients, ConcurrentFirstUseBuildsEachSlotOnce) {
  std::atomic<int> builds{0};
  LeadHttpClients clients([&](bool plain) {
    // Atomic because the two slots may be built at the same time on different threads.
    ++builds;
    std::this_thread::sleep_for(5ms);  // a slow build, so that the other threads arrive while it runs
    return lead_http_client_build(plain);
  });
  std::vector<std::future<std::pair<nomvel::http::HttpClient*, nomvel::http::HttpClient*>>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::async(std::launch::async, [&] {
      // Each of the eight threads asks for both slots, so each slot has eight users competing for
      // its first build.
      return std::pair{clients.client(true).value(), clients.client(false).value()};
    }));
  }
  std::set<nomvel::http::HttpClient*> plain, secure;
  for (auto& user : users) {
    const auto [p, s] = user.get();
    plain.insert(p);
    secure.insert(s);
  }
  // One build for each slot: get() has returned for each thread by now, so no build can still be
  // running.
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(secure.size(), 1u);
  EXPECT_NE(*plain.begin(), *secure.begin());
}

TEST(LeadHttpClients, TheHttpsSlotRefusesPlainHttpBeforeConnecting) {
  // A single default script answers each request, here with status 200.
  nomvel::http::testing::StandInServer server(std::vector<nomvel::http::testing::Script>{{}});
  LeadHttpClients clients;
  const auto refused = run_to_end(status_of(*clients.client(false).value(), server.url("/v1/chat/completions")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, nomvel::http::FailureKind::SchemeRefused);
  EXPECT_TRUE(server.requests().empty());
  // With no connection opened, the refusal came from the scheme check and not from a failed
  // exchange with the server.
  EXPECT_EQ(server.connections_opened(), 0u);

  // The same url through the plain slot is answered, so the server was reachable and the slot
  // alone made the difference.
  const auto answered = run_to_end(status_of(*clients.client(true).value(), server.url("/v1/chat/completions")));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 200);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].values("user-agent"), std::vector<std::string>{"Nomvel/1 (lead)"});
}

TEST(LeadHttpClients, AFailedBuildAnswersNetworkOnEveryUse) {
  int builds = 0;
  LeadHttpClients clients([&](bool) {
    ++builds;
    // An empty pointer stands for a client that could not be built.
    return std::unique_ptr<nomvel::http::HttpClient>();
  });
  for (int i = 0; i < 3; ++i) {
    const auto client = clients.client(false);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, LeadModelFailureKind::Network);
  }
  // The failure is remembered: three uses give three errors but just one build, so a slot that
  // failed is not tried again.
  EXPECT_EQ(builds, 1);
}

}  // namespace auth_and_clients_test
