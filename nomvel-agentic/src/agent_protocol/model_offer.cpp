/*
 * Builds immutable priced offers for a model and checks what a reply reports about itself against
 * them. pricing_schedule_identity validates the terms, sorts the accepted ids and seals everything
 * under a digest; route_accepts_reported_model relies on that sorted order for its search.
 * compute_response_identity runs that check first and then hashes the route and reported ids into
 * an identity of its own. The two digests start with different tag constants.
 */
#include "nomvel/agentic/agent_protocol/model_offer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agent_protocol/sha256.hpp"
#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

bool is_model_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The length goes in ahead of the text so that neighbouring fields cannot run together: "ab" then
// "c" hashes differently from "a" then "bc". Only the low byte of the size is written, so the
// prefix is exact up to 255 bytes.
void length_prefixed(Sha256& hash, std::string_view text) {
  hash.byte(static_cast<std::uint8_t>(text.size() & 0xff));
  hash.bytes(text);
}

}  // namespace

// These words are compared with the tier a reply reports, so changing one changes which replies
// are accepted. A value outside the enum gives an empty view.
std::string_view service_tier_word(ServiceTier tier) {
  switch (tier) {
    case ServiceTier::Default:
      return "default";
    case ServiceTier::Standard:
      return "standard";
    case ServiceTier::ModelReported:
      return "model-reported";
  }
  return {};
}

// A colon is an allowed byte, so an id such as "a:b" passes. A slash is not, which means "://"
// would fail the byte test too.
bool is_model_id_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxModelIdBytes && text.find("://") == std::string_view::npos &&
         std::ranges::all_of(text, is_model_id_byte);
}

std::optional<std::string> validate_model_id_text(std::string text) {
  if (!is_model_id_text(text)) return std::nullopt;
  return text;
}

// An excessive length ends the process, since reading that many bytes could run past the inline
// storage. Bytes that are not valid UTF-8 give an empty string instead.
std::string inline_model_id_text(const InlineModelId& id) {
  if (id.length > kMaxModelIdBytes) {
    std::fputs("inline model id longer than 96 bytes\n", stderr);
    std::abort();
  }
  const std::string_view text(id.bytes.data(), id.length);
  return core::utf8::is_valid(text) ? std::string(text) : std::string();
}

std::expected<std::shared_ptr<const ModelOffer>, PricingRefused> pricing_schedule_identity(
    WireFamily family, std::string model_id, std::vector<std::string> accepted_model_ids, ServiceTier tier,
    std::uint8_t reasoning, std::string owner_text, OfferWindow window, OfferPrices prices) {
  const bool messages = family == WireFamily::Messages;
  if (family != WireFamily::Responses && !messages) return std::unexpected(PricingRefused{});
  if (tier != ServiceTier::Default && tier != ServiceTier::Standard && tier != ServiceTier::ModelReported) {
    return std::unexpected(PricingRefused{});
  }
  // Messages goes with the Standard tier and no other, and takes no reasoning value; Responses is
  // left with Default or ModelReported. At least one accepted id is required.
  if ((messages && reasoning != 0) || (tier == ServiceTier::Standard) != messages || accepted_model_ids.empty() ||
      accepted_model_ids.size() > kMaxAcceptedModelIds) {
    return std::unexpected(PricingRefused{});
  }
  // Sorting puts duplicates side by side for adjacent_find, makes the digest independent of the
  // caller's order, and is the precondition of the binary search in route_accepts_reported_model.
  std::ranges::sort(accepted_model_ids);
  if (std::ranges::adjacent_find(accepted_model_ids) != accepted_model_ids.end()) {
    return std::unexpected(PricingRefused{});
  }

  Sha256 hash;
  // The order and width of the fields written from here on define the digest. same_model_route
  // compares offers by it, so any change here gives the same terms a new identity.
  hash.tag(kPricingScheduleDigestTag);
  hash.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(family) + 1));
  hash.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(tier) + 1));
  hash.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(tier) + 1));
  hash.byte(static_cast<std::uint8_t>(reasoning + 1));
  length_prefixed(hash, model_id);
  hash.byte(static_cast<std::uint8_t>(accepted_model_ids.size()));
  for (const std::string& id : accepted_model_ids) length_prefixed(hash, id);
  // The owner text carries no length, so a zero byte on each side marks it off from the ids before
  // it and the numbers after it.
  hash.byte(0);
  hash.bytes(owner_text);
  hash.byte(0);
  for (const std::uint64_t value : {window.revision, window.minimum_input_tokens, window.maximum_input_tokens,
                                    prices.input, prices.cached_input, prices.cache_write, prices.output}) {
    hash.big_endian(value);
  }

  // The strings are moved only now, because the hash above still had to read them.
  auto offer = std::make_shared<ModelOffer>();
  offer->model_id = std::move(model_id);
  offer->accepted_model_ids = std::move(accepted_model_ids);
  offer->owner_text = std::move(owner_text);
  offer->window = window;
  offer->prices = prices;
  offer->identity_digest = hash.finish();
  offer->wire_family = family;
  offer->service_tier = tier;
  offer->reasoning = reasoning;
  return std::shared_ptr<const ModelOffer>(std::move(offer));
}

bool route_accepts_reported_model(const ModelOffer& offer, std::string_view reported_model_id,
                                  std::string_view reported_tier, std::optional<std::string_view> geography) {
  if (reported_tier != service_tier_word(offer.service_tier)) return false;
  // A Standard offer needs the geography "global", and a missing one counts as a mismatch. The
  // other tiers need it to be absent, so even "global" is refused there.
  if (offer.service_tier == ServiceTier::Standard ? geography != "global" : geography.has_value()) return false;
  const auto& ids = offer.accepted_model_ids;
  const auto found = std::ranges::lower_bound(ids, reported_model_id, {}, [](const std::string& id) {
    return std::string_view(id);
  });
  // lower_bound yields the first id not less than the reported one, so equality must still be
  // checked: with "a" and "c" accepted, a search for "b" lands on "c".
  return found != ids.end() && *found == reported_model_id;
}

std::expected<ResponseIdentity, StreamFault> compute_response_identity(const ModelOffer& offer,
                                                                       std::string_view reported_model_id,
                                                                       std::string_view reported_tier,
                                                                       std::optional<std::string_view> geography) {
  // The reported id must be well formed and accepted by the offer. The offer's own id is checked
  // for length alone, as it is hashed with a one-byte length below.
  if (!is_model_id_text(reported_model_id) ||
      !route_accepts_reported_model(offer, reported_model_id, reported_tier, geography) ||
      offer.model_id.size() > kMaxModelIdBytes) {
    return std::unexpected(StreamFault::Event);
  }
  Sha256 hash;
  hash.tag(kResponseIdentityDigestTag);
  hash.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(offer.wire_family) + 1));
  hash.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(offer.service_tier) + 1));
  hash.byte(static_cast<std::uint8_t>(offer.reasoning + 1));
  length_prefixed(hash, offer.model_id);
  length_prefixed(hash, reported_model_id);
  return ResponseIdentity{.wire_family = offer.wire_family,
                          .service_tier = offer.service_tier,
                          .reasoning = offer.reasoning,
                          .route_model_id = offer.model_id,
                          .reported_model_id = std::string(reported_model_id),
                          .digest = hash.finish()};
}

}  // namespace nomvel::agentic::agent_protocol
