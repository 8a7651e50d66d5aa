// The public image resolver: its process-wide bound of four lookups, the answers it lets through, a wait given up
// while its lookup still runs, and image clients fetching through it from the loopback stand-in.

#include "nomvel/agentic/policy/public_image_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/http/testing/stand_in_server.hpp"
#include "policy/public_image_resolver_testing.hpp"

namespace nomvel::agentic {
namespace public_image_resolver_test {

using namespace std::chrono_literals;

// The awaiting side: an io_context on a thread of its own, as a runtime worker would be.
struct AwaitingSide {
  // Declaration order matters here: io and its work guard exist before the thread starts, because
  // the thread's first act is io.run().
  asio::io_context io;
  // Without outstanding work run() would return at once, and coroutines spawned later would never
  // be resumed.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // Dropping the guard lets run() return once the spawned coroutines are finished, so the join
  // waits for any lookup still being awaited.
  ~AwaitingSide() {
    work.reset();
    thread.join();
  }
  // The resolver is taken by reference, so callers keep it alive until the future is ready;
  // temporaries do so by calling get() in the same expression.
  std::future<ResolverAnswer> resolve(const PublicImageResolver& resolver, std::string host) {
    return asio::co_spawn(io, resolver.resolve(std::move(host)), asio::use_future);
  }
};

// Lookups that wait until the test opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t waiting = 0;
  // Counts the caller as waiting before it blocks, so wait_for_waiting can tell that a lookup has
  // really begun. After release() callers pass straight through, since open is never reset.
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool wait_for_waiting(std::size_t count) {
    std::unique_lock lock(mutex);
    // The timeout turns a lookup that never starts into a failed assertion instead of a hung test.
    return changed.wait_for(lock, 30s, [&] { return waiting >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Polls the process-wide count, which offers nothing to wait on, and gives up after 30 s. Tests
// end by waiting for zero because a slot left over would count against the next test's four.
bool in_flight_reaches(std::uint64_t count) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (public_image_resolver_state().in_flight.load() != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

PublicAddresses addresses(std::initializer_list<const char*> texts) {
  PublicAddresses out;
  for (const char* text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

BlockingLookup answering(PublicAddresses answer) {
  // The answer is captured by copy, so the lookup can outlive the argument it was made from and
  // can run more than once.
  return [answer](const std::string&, std::size_t limit) -> std::expected<PublicAddresses, ResolverFailure> {
    // Honours the caller's limit as a system lookup would: with limit 2 and three addresses, the
    // first two are kept in order.
    PublicAddresses kept(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(std::min(limit, answer.size())));
    return kept;
  };
}

TEST(PublicImageResolver, AFifthConcurrentLookupFailsAtOnceAndOneAfterAFreedSlotSucceeds) {
  Gate gate;
  const auto held = PublicImageResolverTesting::with_lookup([&](const std::string&, std::size_t) {
    gate.pass();
    return std::expected<PublicAddresses, ResolverFailure>(addresses({"8.8.8.8"}));
  });
  // Declared after the gate, so it is destroyed first and its thread is joined while the gate
  // still exists.
  AwaitingSide side;
  std::vector<std::future<ResolverAnswer>> four;
  // The same name is asked four times, yet four lookups enter the gate: equal names do not share a
  // slot.
  for (int i = 0; i < 4; ++i) four.push_back(side.resolve(held, "pictures.example"));
  ASSERT_TRUE(gate.wait_for_waiting(4));
  EXPECT_EQ(public_image_resolver_state().in_flight.load(), 4u);

  // The gate is still shut, so this get() returns only if the fifth is refused outright; a
  // resolver that queued it would block here.
  const auto fifth = side.resolve(held, "pictures.example").get();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), (ResolverFailure{std::errc::operation_would_block, std::string(kResolverCapacityText)}));

  // Has to come before the four get() calls, which would otherwise wait for lookups nobody lets
  // go.
  gate.release();
  for (auto& answer : four) EXPECT_EQ(answer.get(), addresses({"8.8.8.8"}));
  // The next lookup shows that the freed slots are usable again, so the test first waits until
  // none is taken.
  ASSERT_TRUE(in_flight_reaches(0));
  const auto quick = PublicImageResolverTesting::with_lookup(answering(addresses({"2606:4700::1"})));
  EXPECT_EQ(side.resolve(quick, "pictures.example").get(), addresses({"2606:4700::1"}));
  EXPECT_EQ(public_image_resolver_state().in_flight.load(), 0u);
}

TEST(PublicImageResolver, OnlyPublicAnswersOfAtMostThirtyTwoAddressesComeBack) {
  PublicAddresses thirty_two;
  for (int i = 1; i <= 33; ++i) thirty_two.push_back(asio::ip::make_address("8.8.8." + std::to_string(i)));
  const PublicAddresses thirty_three = thirty_two;
  thirty_two.pop_back();
  const ResolverFailure refused{std::errc::permission_denied, std::string(kNonPublicImageAddressText)};
  const ResolverFailure nothing{std::errc::no_such_file_or_directory, std::string(kNoPublicImageAddressText)};
  const struct {
    const char* name;
    BlockingLookup lookup;
    ResolverAnswer answer;
  } cases[] = {
      {"all public, in order", answering(addresses({"8.8.4.4", "2606:4700::1", "1.1.1.1"})),
       addresses({"8.8.4.4", "2606:4700::1", "1.1.1.1"})},
      {"one private among public", answering(addresses({"8.8.8.8", "10.0.0.1"})), std::unexpected(refused)},
      {"a mapped address", answering(addresses({"::ffff:8.8.8.8"})), std::unexpected(refused)},
      {"32 public", answering(thirty_two), thirty_two},
      {"33 public", answering(thirty_three), std::unexpected(refused)},
      {"nothing", answering({}), std::unexpected(nothing)},
      {"the system's failure passed on",
       [](const std::string&, std::size_t) -> std::expected<PublicAddresses, ResolverFailure> {
         // A failure reported by the lookup comes back with its code and text unchanged, unlike
         // the thrown one in the next case.
         return std::unexpected(ResolverFailure{std::errc::io_error, "Temporary failure in name resolution"});
       },
       std::unexpected(ResolverFailure{std::errc::io_error, "Temporary failure in name resolution"})},
      {"a lookup that ends without an answer",
       [](const std::string&, std::size_t) -> std::expected<PublicAddresses, ResolverFailure> {
         // An exception must not escape the lookup's thread; the awaiting side sees io_error with
         // the same text as a wait that was given up.
         throw std::runtime_error("lookup broke");
       },
       std::unexpected(ResolverFailure{std::errc::io_error, std::string(kResolverDidNotReturnText)})},
  };
  AwaitingSide side;
  for (const auto& c : cases) {
    EXPECT_EQ(side.resolve(PublicImageResolverTesting::with_lookup(c.lookup), "pictures.example").get(), c.answer)
        << c.name;
    // Checked for refusals and the throw too, because a slot lost on one of those paths would
    // lower the bound for the rest of the process.
    EXPECT_TRUE(in_flight_reaches(0)) << c.name;
  }
}

// The system's resolver, asked for the one name every machine answers: its loopback addresses are never public.
TEST(PublicImageResolver, TheSystemLookupOfLocalhostIsRefused) {
  // Asks for one address more than the maximum, the way an answer that is too long can be told
  // from one that just fits.
  const auto found = system_address_lookup("localhost", kMaxPublicImageAddresses + 1);
  ASSERT_TRUE(found);
  // Needed before the loopback check, because all_of is true for an empty list.
  ASSERT_FALSE(found->empty());
  EXPECT_TRUE(std::ranges::all_of(*found, [](const asio::ip::address& a) { return a.is_loopback(); }));
  AwaitingSide side;
  const auto answer = side.resolve(new_public_image_resolver(), "localhost").get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, kNonPublicImageAddressText);
  EXPECT_TRUE(in_flight_reaches(0));
}

TEST(PublicImageResolver, AWaitGivenUpFreesItsSlotOnceTheLookupEnds) {
  Gate gate;
  // The lookup blocks in the gate and ignores cancellation, so the wait and the lookup can end at
  // different times.
  const auto held = PublicImageResolverTesting::with_lookup([&](const std::string&, std::size_t) {
    gate.pass();
    return std::expected<PublicAddresses, ResolverFailure>(addresses({"8.8.8.8"}));
  });
  AwaitingSide side;
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(side.io, held.resolve("pictures.example"),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Cancelling before this point could stop the coroutine before its lookup had taken a slot, and
  // the test would then prove nothing.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
  // coroutine rather than from the test's own thread.
  asio::post(side.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Returns while the gate is still shut, which shows that the wait does not depend on the
  // lookup's end.
  const auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, kResolverDidNotReturnText);
  // The lookup still runs, holding its slot, until it ends.
  EXPECT_EQ(public_image_resolver_state().in_flight.load(), 1u);
  // The lookup refers to the gate on this stack, so the wait for zero after the release also keeps
  // the gate alive until the lookup is done.
  gate.release();
  EXPECT_TRUE(in_flight_reaches(0));
}

// ---- Image clients over the stand-in -------------------------------------------------------------------------------

constexpr const char* kPictureHost = "pictures.example";

struct ImageClientRig {
  // Declared before the server, whose initializer uses it, and made for the picture host so that
  // the client's check of the name can succeed.
  http::testing::TestCertificates certificates = *http::testing::make_test_certificates({kPictureHost});
  // Gives the same short reply whatever is asked. The hex escape ends at P, which is no hex digit,
  // so the literal holds four characters.
  http::testing::StandInServer server{[](const http::testing::SeenRequest&) {
                                        http::testing::Script script;
                                        script.headers = {{"content-type", "image/png"}};
                                        script.body = {http::testing::BodyPiece("\x89PNG")};
                                        return script;
                                      },
                                      certificates};

  // A client with the image clients' settings over a resolver whose lookup answers the loopback address; the
  // routing lets the stand-in's address through the connect check, so only the resolver can refuse. Routed, the
  // name's port 443 goes to the stand-in; unrouted, only the resolver's pinned answer leads the name there.
  std::unique_ptr<http::HttpClient> client(bool resolver_exempts_stand_in, bool routed = true) const {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    const auto resolver = PublicImageResolverTesting::with_lookup(
        answering({loopback}), resolver_exempts_stand_in ? std::optional(loopback) : std::nullopt);
    auto made = http::HttpClient::create(http::process_http_executor(), build_image_client(resolver));
    http::testing::route_to_stand_in(*made, server,
                                     routed ? std::vector<std::string>{kPictureHost} : std::vector<std::string>{},
                                     certificates.ca_pem, true, true);
    return made;
  }

  // Runs one request on the process executor and blocks until it is finished, which is why the
  // coroutine may hold the client by reference. Call it from a thread outside that executor, or
  // the wait could hold up the work it waits for.
  std::expected<int, http::Failure> fetch(http::HttpClient& client, std::string address = std::string("https://") +
                                                                                          kPictureHost +
                                                                                          "/a.png") const {
    return asio::co_spawn(
               http::process_http_executor(),
               [&client, address]() -> asio::awaitable<std::expected<int, http::Failure>> {
                 http::Request request;
                 request.url = address;
                 auto sent = co_await client.send(std::move(request));
                 if (!sent) co_return std::unexpected(sent.error());
                 // The body is read before the status is returned, so a reply that breaks off or
                 // exceeds 1'024 bytes counts as a failure even if its status was 200.
                 auto body = co_await http::read_body_within(*sent, 1'024);
                 if (!body) co_return std::unexpected(body.error().failure);
                 co_return sent->status();
               },
               asio::use_future)
        .get();
  }
};

TEST(PublicImageClients, ANameResolvingToLoopbackIsRefusedBeforeAnyConnection) {
  ImageClientRig rig;
  const auto client = rig.client(false);
  EXPECT_EQ(rig.fetch(*client), std::unexpected(http::Failure{http::FailureKind::AddressRefused}));
  EXPECT_EQ(rig.server.connections_opened(), 0u);
  EXPECT_TRUE(in_flight_reaches(0));
}

// Nothing routes the name: the connection goes where the resolver's answer was pinned, or nowhere.
TEST(PublicImageClients, EachFetchConnectsAnewToThePinnedAddressWithTheAgentsUserAgent) {
  ImageClientRig rig;
  const auto client = rig.client(true, false);
  const std::string address =
      std::string("https://") + kPictureHost + ":" + std::to_string(rig.server.port()) + "/a.png";
  EXPECT_EQ(rig.fetch(*client, address), 200);
  EXPECT_EQ(rig.fetch(*client, address), 200);
  const auto seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen)
    EXPECT_EQ(request.values("user-agent"), std::vector<std::string>{std::string(kImageClientUserAgent)});
  // A connection kept open and reused would give 1 here although two requests were seen.
  EXPECT_EQ(rig.server.connections_opened(), 2u);
}

}  // namespace public_image_resolver_test
}  // namespace nomvel::agentic
