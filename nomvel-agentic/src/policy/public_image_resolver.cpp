#include "nomvel/agentic/policy/public_image_resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "nomvel/agentic/policy/image_policy.hpp"

namespace nomvel::agentic {

namespace {

using ResolveChannel = asio::experimental::concurrent_channel<void(asio::error_code, ResolverAnswer)>;

ResolverFailure resolver_failure(std::errc kind, std::string_view text) { return {kind, std::string(text)}; }

// As many threads as lookups may be in flight, so a lookup never waits for a thread.
asio::thread_pool& resolver_pool() {
  static auto* const pool = new asio::thread_pool(kPublicImageResolverCapacity);
  return *pool;
}

bool resolver_address_public(const asio::ip::address& address) { return is_public_connect_address(address); }

// Where a lookup's answer goes. The channel belongs to the waiting coroutine's frame and is destroyed there, on the
// waiting side's thread: the lookup thread reaches it only under the lock, and the waiting side unhooks it under the
// same lock before the frame lets it go. Had the lookup thread shared ownership, the channel's last reference could
// be dropped on that thread after the waiting side's io_context was gone, reaching into its destroyed service.
struct ResolveMailbox {
  std::mutex lock;
  ResolveChannel* channel = nullptr;
};

// Unhooks the channel when the waiting frame ends, however it ends (answered, or destroyed with its io_context).
struct ResolveMailboxHook {
  std::shared_ptr<ResolveMailbox> mailbox;
  ResolveMailboxHook(std::shared_ptr<ResolveMailbox> to, ResolveChannel& channel) : mailbox(std::move(to)) {
    mailbox->channel = &channel;
  }
  ResolveMailboxHook(const ResolveMailboxHook&) = delete;
  ResolveMailboxHook& operator=(const ResolveMailboxHook&) = delete;
  ~ResolveMailboxHook() {
    const std::lock_guard held(mailbox->lock);
    mailbox->channel = nullptr;
  }
};

// Answers the waiting resolution exactly once: with the lookup's answer, or "did not return" when the task is
// destroyed without one (it threw, or the pool dropped it).
struct ResolveReply {
  std::shared_ptr<ResolveMailbox> mailbox;
  bool sent = false;
  ResolveReply(std::shared_ptr<ResolveMailbox> to) : mailbox(std::move(to)) {}
  ResolveReply(ResolveReply&& other) noexcept
      : mailbox(std::move(other.mailbox)), sent(std::exchange(other.sent, true)) {}
  ResolveReply& operator=(ResolveReply&&) = delete;
  void send(ResolverAnswer answer) {
    sent = true;
    // The receive completes by a post to the waiting side's executor, never inline here, so the waiting side cannot
    // reach its unhooking (and this lock) from inside this call.
    const std::lock_guard held(mailbox->lock);
    if (mailbox->channel != nullptr) mailbox->channel->try_send(asio::error_code{}, std::move(answer));
  }
  ~ResolveReply() {
    if (!sent && mailbox) send(std::unexpected(resolver_failure(std::errc::io_error, kResolverDidNotReturnText)));
  }
};

}  // namespace

PublicImageResolverState& public_image_resolver_state() {
  static auto* const state = new PublicImageResolverState();
  return *state;
}

std::expected<ResolverSlot, ResolverFailure> take_resolver_slot(PublicImageResolverState& state) {
  std::uint64_t seen = state.in_flight.load(std::memory_order_acquire);
  while (seen < state.capacity) {
    if (state.in_flight.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return ResolverSlot(state);
    }
  }
  return std::unexpected(resolver_failure(std::errc::operation_would_block, kResolverCapacityText));
}

std::expected<PublicAddresses, ResolverFailure> system_address_lookup(const std::string& host, std::size_t limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host.c_str(), "0", &hints, &found); failed != 0) {
    const std::errc kind = failed == EAI_NONAME ? std::errc::no_such_file_or_directory : std::errc::io_error;
    return std::unexpected(resolver_failure(kind, ::gai_strerror(failed)));
  }
  PublicAddresses out;
  for (const addrinfo* entry = found; entry != nullptr && out.size() < limit; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ai_addr, sizeof v4);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ai_addr, sizeof v6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes, v6.sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

ResolverAnswer lookup_public_addresses(const std::string& host, ResolverSlot slot, const BlockingLookup& lookup,
                                       const std::optional<asio::ip::address>& exempt) {
  const ResolverSlot held = std::move(slot);
  // One more than may be kept, so that a 33rd address is seen and refused.
  auto found = lookup(host, kMaxPublicImageAddresses + 1);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty())
    return std::unexpected(resolver_failure(std::errc::no_such_file_or_directory, kNoPublicImageAddressText));
  if (found->size() > kMaxPublicImageAddresses || !std::ranges::all_of(*found, [&](const asio::ip::address& address) {
        return resolver_address_public(address) || (exempt && address == *exempt);
      })) {
    return std::unexpected(resolver_failure(std::errc::permission_denied, kNonPublicImageAddressText));
  }
  return std::move(*found);
}

asio::awaitable<ResolverAnswer> PublicImageResolver::resolve(std::string host) const {
  auto slot = take_resolver_slot(public_image_resolver_state());
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  ResolveChannel channel(co_await asio::this_coro::executor, 1);
  const auto mailbox = std::make_shared<ResolveMailbox>();
  const ResolveMailboxHook hook(mailbox, channel);
  asio::post(resolver_pool(),
             [reply = ResolveReply(mailbox), host = std::move(host), slot = std::move(*slot),
              lookup = lookup_ ? lookup_ : BlockingLookup(system_address_lookup), exempt = exempt_]() mutable {
               try {
                 reply.send(lookup_public_addresses(host, std::move(slot), lookup, exempt));
               } catch (...) {
                 // The reply's end answers "did not return".
               }
             });
  auto [error, answer] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(resolver_failure(std::errc::io_error, kResolverDidNotReturnText));
  co_return std::move(answer);
}

http::NameResolver PublicImageResolver::name_resolver() const {
  return [resolver = *this](const std::string& host) -> asio::awaitable<std::optional<PublicAddresses>> {
    auto answer = co_await resolver.resolve(host);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  };
}

PublicImageResolver new_public_image_resolver() { return PublicImageResolver(); }

http::ClientOptions build_image_client(const PublicImageResolver& resolver) {
  http::ClientOptions options;
  options.user_agent = std::string(kImageClientUserAgent);
  options.connect_limit = kImageConnectLimit;
  options.request_limit = kImageRequestLimit;
  options.idle_connection_limit = std::chrono::seconds(0);
  options.schemes = http::AllowedSchemes::HttpsOnly;
  options.connect_address_check = is_public_connect_address;
  options.name_resolver = resolver.name_resolver();
  return options;
}

}  // namespace nomvel::agentic
