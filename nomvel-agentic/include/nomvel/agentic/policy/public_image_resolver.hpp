#pragma once
// The name resolver of every client that fetches what a page or a model named (images, link descriptions, favicons):
// a host's addresses are looked up here, each must be public, and the client then connects to those addresses only,
// so a name cannot pass the check with one address and be connected with another. Lookups block, so they run on a
// small pool of their own, and at most four run at once in the whole process: a page naming many hosts cannot tie up
// the system's resolver.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "nomvel/http/client.hpp"

namespace nomvel::agentic {

inline constexpr std::uint64_t kPublicImageResolverCapacity = 4;
inline constexpr std::size_t kMaxPublicImageAddresses = 32;
inline constexpr std::string_view kResolverCapacityText = "public image resolver capacity";
inline constexpr std::string_view kNonPublicImageAddressText = "non-public image address or resolution limit";
inline constexpr std::string_view kNoPublicImageAddressText = "no public image address";
inline constexpr std::string_view kResolverDidNotReturnText = "public image resolver did not return";

// Why a name gave no addresses: the kind (would block, permission denied, not found, or the system resolver's own
// failure) and its text.
struct ResolverFailure {
  std::errc kind = std::errc::io_error;
  std::string text;
  friend bool operator==(const ResolverFailure&, const ResolverFailure&) = default;
};

using PublicAddresses = std::vector<asio::ip::address>;
using ResolverAnswer = std::expected<PublicAddresses, ResolverFailure>;

// Lookups in flight across the process, against the capacity.
struct PublicImageResolverState {
  std::atomic<std::uint64_t> in_flight{0};
  std::uint64_t capacity = kPublicImageResolverCapacity;
};
// Created at first use, never destroyed.
PublicImageResolverState& public_image_resolver_state();

// One lookup's place in the state: released when the slot goes, wherever that is.
class ResolverSlot {
 public:
  explicit ResolverSlot(PublicImageResolverState& state) : state_(&state) {}
  ResolverSlot(ResolverSlot&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ResolverSlot& operator=(ResolverSlot&&) = delete;
  ~ResolverSlot() {
    if (state_ != nullptr) state_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  PublicImageResolverState* state_;
};

// A slot while fewer than the capacity are in flight (compare-and-swap); else "public image resolver capacity".
std::expected<ResolverSlot, ResolverFailure> take_resolver_slot(PublicImageResolverState& state);

// The system's resolver, or a test's: up to `limit` addresses of `host`, in its order.
using BlockingLookup =
    std::function<std::expected<PublicAddresses, ResolverFailure>(const std::string& host, std::size_t limit)>;
// getaddrinfo with port 0; its failure is passed on with its own text.
std::expected<PublicAddresses, ResolverFailure> system_address_lookup(const std::string& host, std::size_t limit);

// Blocking. Every address must be public and at most 32 may come back: a private one or a 33rd fails the whole
// lookup (permission denied), none at all is "no public image address" (not found). The slot is released before
// the answer returns. `exempt` is let through the public test (a test's stand-in; none in the program).
ResolverAnswer lookup_public_addresses(const std::string& host, ResolverSlot slot, const BlockingLookup& lookup,
                                       const std::optional<asio::ip::address>& exempt = std::nullopt);

struct PublicImageResolverTesting;

// A handle on the process's one resolver state. Copies are the same resolver.
class PublicImageResolver {
 public:
  // Takes a slot (failing at once at the capacity), looks the name up on the resolver's pool and awaits it. A
  // blocking task that ends without an answer fails "public image resolver did not return". Cancelling the wait
  // answers the same at once; the lookup then still ends on the pool and frees its slot there.
  asio::awaitable<ResolverAnswer> resolve(std::string host) const;
  // The resolver in the form the HTTP client takes.
  http::NameResolver name_resolver() const;

 private:
  friend PublicImageResolver new_public_image_resolver();
  friend struct PublicImageResolverTesting;
  PublicImageResolver() = default;
  BlockingLookup lookup_;
  std::optional<asio::ip::address> exempt_;
};

PublicImageResolver new_public_image_resolver();

// The image clients' settings: the agent's user agent, 8 s to connect and 20 s for the whole request, https only,
// no idle connection kept (each fetch resolves and checks its host again), names resolved by `resolver` and every
// address it answered checked once more before its connection opens. Redirects are the request's to ask for
// (`follow_image_redirect`), or none.
inline constexpr std::string_view kImageClientUserAgent = "Nomvel-Agent-Browser/0.1";
inline constexpr std::chrono::seconds kImageConnectLimit{8};
inline constexpr std::chrono::seconds kImageRequestLimit{20};
http::ClientOptions build_image_client(const PublicImageResolver& resolver);

}  // namespace nomvel::agentic
