// The OAuth credential record's forms, the preview slot and the credential store over a slot that can fail.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "mcp_test_support.hpp"
#include "nomvel/mcp/oauth.hpp"

namespace nomvel::mcp {
namespace {

using mcp_test_support::run_task;

std::string written(const McpServerCredentials& record) {
  const auto text = write_mcp_server_credentials(record);
  return text ? text->str() : "<none>";
}

TEST(OAuthRecord, ReadsAndWritesBackInTheOneCompactForm) {
  struct Case {
    std::string_view text;
    std::string_view back;  // empty: no record
  };
  // The second row is the positional form: the array's places stand for client_id, token_response,
  // granted_scopes, token_received_at and issuer in that order, and it is written back as an
  // object. Unknown members (extra, zz) are dropped. A repeated member refuses the text, at the
  // top level and inside token_response alike, so neither value silently wins. A missing
  // client_id, a value of the wrong type or a negative time refuses it as well.
  const Case cases[] = {
      {R"({"client_id":"c1"})",
       R"({"client_id":"c1","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      {R"(["c1",null,["a"],7,"https://as"])",
       R"({"client_id":"c1","token_response":null,"granted_scopes":["a"],"token_received_at":7,"issuer":"https://as"})"},
      // Known token types are lower-cased, an absent expiry stays absent, the scope is a list kept as one text.
      {R"({"client_id":"c","token_response":{"access_token":"A","token_type":"Bearer","scope":"x  y","extra":1},"zz":2})",
       R"({"client_id":"c","token_response":{"access_token":"A","token_type":"bearer","scope":"x y"},"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      {R"({"client_id":"c","token_response":{"access_token":"A","token_type":"DPoP","expires_in":60,"refresh_token":"R"}})",
       R"({"client_id":"c","token_response":{"access_token":"A","token_type":"dpop","expires_in":60,"refresh_token":"R"},"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      {R"({"client_id":"c\u0001\"q"})",
       R"({"client_id":"c\u0001\"q","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      {R"({"client_id":"c1","client_id":"c2"})", ""},
      {R"({"client_id":"c","token_response":{"access_token":"A","access_token":"B","token_type":"bearer"}})", ""},
      {R"({"token_response":null})", ""},
      {R"({"client_id":7})", ""},
      {R"({"client_id":"c","token_received_at":-1})", ""},
      {R"({"client_id":"c","granted_scopes":[1]})", ""},
      {R"({"client_id":"c","token_response":{"token_type":"bearer"}})", ""},
      {"not json", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto record = read_mcp_server_credentials(c.text);
    // An empty expected text stands for a refusal, so this one comparison covers accepted and
    // refused rows. It also guards the dereference below it.
    ASSERT_EQ(record.has_value(), !c.back.empty());
    if (record) EXPECT_EQ(written(*record), c.back);
  }
  // The byte 0xFF occurs in no valid UTF-8 text, so this client id cannot be put into JSON. The
  // writer has to report that as a missing result.
  McpServerCredentials broken;
  broken.client_id = "\xff";
  EXPECT_FALSE(write_mcp_server_credentials(broken));
}

// A token endpoint may answer with anything up to the bound the client reads: nesting as deep as that allows is
// refused, or dropped with the unknown member that holds it, and the record's copy is still wiped on the way out.
TEST(OAuthRecord, NestingAsDeepAsTheAnswerBoundIsReadWithoutRecursion) {
  // Half the bound opens arrays and half closes them, which gives 32,768 balanced levels in
  // exactly 65,536 bytes. The brackets match, so unbalanced text is not what gets them refused.
  constexpr std::size_t kAnswerBytes = 65'536;
  const std::string arrays = std::string(kAnswerBytes / 2, '[') + std::string(kAnswerBytes / 2, ']');
  EXPECT_FALSE(read_oauth_token_response(arrays));
  EXPECT_FALSE(read_mcp_server_credentials(arrays));
  // The 64 bytes set aside leave room for the members around the nest: (65,536 - 64) / 2 is 32,736
  // levels, and the 47 bytes of token members bring the whole text to 65,519, still under the
  // bound.
  const std::size_t depth = (kAnswerBytes - 64) / 2;
  const std::string deep =
      R"({"access_token":"A","token_type":"bearer","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto token = read_oauth_token_response(deep);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token.view(), "A");
  const auto record = read_mcp_server_credentials(R"({"client_id":"c","zz":)" + std::string(depth, '[') +
                                                  std::string(depth, ']') + "}");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->client_id, "c");
}

TEST(OAuthRecord, ExpiryAndPortableClientIds) {
  McpServerCredentials record = *read_mcp_server_credentials(
      R"({"client_id":"c","token_response":{"access_token":"A","token_type":"bearer","expires_in":3600},"token_received_at":1000})");
  struct Life {
    std::int64_t now;
    std::uint64_t left;
  };
  // Received at 1000 with 3600 seconds to live, the token ends at 4600, so 30 seconds are left at
  // 4570 and 29 at 4571. Past the end the result stays at 0, which matters because it is unsigned.
  // A clock reading from before the receipt (10) gives the full 3600 and no more.
  for (const Life& c : {Life{1000, 3600}, Life{4570, 30}, Life{4571, 29}, Life{9000, 0}, Life{10, 3600}}) {
    EXPECT_EQ(token_remaining_life(record, c.now), c.left) << c.now;
  }
  // Without an expiry the answer is "unknown", which callers must keep apart from 0, the answer
  // for an expired token.
  record.token_response->expires_in.reset();
  EXPECT_EQ(token_remaining_life(record, 99'999), std::nullopt);

  struct Id {
    std::string_view id;
    bool portable;
  };
  // An https address needs a path beyond the bare "/" to count as portable; plain http and an
  // ordinary identifier do not.
  for (const Id& c : {Id{"https://app.example/client.json", true}, Id{"https://app.example/", false},
                      Id{"https://app.example", false}, Id{"http://app.example/client.json", false}, Id{"c1", false}}) {
    EXPECT_EQ(is_portable_client_id(c.id), c.portable) << c.id;
  }
}

TEST(OAuthRecord, PreviewSlotKeepsOneTextAndGoesQuietWhenPoisoned) {
  PreviewOAuthSlot slot;
  EXPECT_EQ(slot.read().error(), KeychainError::NotFound);
  ASSERT_TRUE(slot.write("one"));
  ASSERT_TRUE(slot.write("two"));
  auto copy = slot.read();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->view(), "two");
  ASSERT_TRUE(slot.remove());
  EXPECT_FALSE(slot.read());
  ASSERT_TRUE(slot.write("three"));
  // The exception leaves while the callback holds the slot's state, which poisons it. From then on
  // reads and writes report an error value and do not throw, and the "three" written before is no
  // longer handed out.
  EXPECT_THROW(static_cast<void>(slot.state().with([](auto&) -> int { throw std::runtime_error("poison"); })),
               std::runtime_error);
  EXPECT_FALSE(slot.read());
  EXPECT_FALSE(slot.write("four"));
  EXPECT_FALSE(slot.read());
}

// A slot whose operations fail on demand, or end by an exception as a broken worker would.
class ScriptedSlot final : public OAuthSecretSlot {
 public:
  std::optional<std::string> text;
  bool fail_write = false;
  bool fail_remove = false;
  bool throw_read = false;
  std::expected<platform::SecretText, KeychainError> read() override {
    // Tested ahead of the text, so the exception is raised even while the slot is empty.
    if (throw_read) throw std::runtime_error("worker");
    if (!text) return std::unexpected(KeychainError::NotFound);
    return platform::SecretText(*text);
  }
  std::expected<void, KeychainError> write(std::string_view value) override {
    // The refusal returns before the text is touched, so a failed write leaves the earlier text in
    // place.
    if (fail_write) return std::unexpected(KeychainError::Failed);
    text = std::string(value);
    return {};
  }
  std::expected<void, KeychainError> remove() override {
    if (fail_remove) return std::unexpected(KeychainError::Failed);
    text.reset();
    return {};
  }
};

TEST(OAuthStore, LoadSaveAndClearOverTheSlot) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto slot = std::make_shared<ScriptedSlot>();
  OAuthCredentialStore store(slot, pool.get_executor());

  // No text and a damaged text are both "no record"; the damaged text stays for the next save to replace.
  auto none = run_task(io, store.load());
  // The result has two layers: the outer one says whether the slot could be read, the inner one
  // whether it held a record. An empty slot is a success without a record.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  slot->text = "{broken";
  auto damaged = run_task(io, store.load());
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(*damaged);
  EXPECT_EQ(slot->text, "{broken");

  McpServerCredentials record;
  record.client_id = "c1";
  // This save goes over the damaged text, and the load after it shows that the text was replaced.
  ASSERT_TRUE(run_task(io, store.save(record)));
  auto loaded = run_task(io, store.load());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->client_id, "c1");

  slot->fail_write = true;
  auto failed = run_task(io, store.save(record));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "store");

  // The first clear meets a slot that refuses and must still finish without an exception. The
  // second, with the refusal lifted, has to leave the slot empty.
  slot->fail_remove = true;
  run_task(io, store.clear());
  slot->fail_remove = false;
  run_task(io, store.clear());
  EXPECT_FALSE(slot->text);

  // The slot is empty by now, so without the exception this load would succeed with no record. The
  // "store" error therefore comes from the exception being caught and turned into a value.
  slot->throw_read = true;
  auto broken = run_task(io, store.load());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "store");
}

TEST(OAuthStore, TheRefreshLockAdmitsOneHolderAtATime) {
  asio::io_context io;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto hold = [&]() -> asio::awaitable<void> {
    // The guard lives until the coroutine ends, so the 20 ms wait below happens with the lock held
    // and gives any second holder time to get in and be counted.
    auto guard = co_await OAuthCredentialStore::lock();
    most = std::max(most.load(), ++inside);
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
    // Counted down while the guard is still held. After its release the next holder could already
    // have counted itself in, and the peak would read 2 with a working lock.
    --inside;
  };
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, hold(), [&](std::exception_ptr) { ++finished; });
  }
  // A second thread's holder contends with the three on the loop.
  std::thread other([&] {
    asio::io_context own;
    asio::co_spawn(own, hold(), asio::detached);
    own.run();
  });
  // Returns once the three coroutines have ended. The join after it makes sure the fourth is done
  // too before the counters are read and before the lambda and counters it refers to go out of
  // scope.
  io.run();
  other.join();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace nomvel::mcp
