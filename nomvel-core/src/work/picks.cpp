/*
 * Checks a picks object field by field and reports the first fault it meets. check_object_fields
 * tests the item count, looks for a second recommended pick, then gives each item to check_pick,
 * which calls check_price and check_route for the parts that are present. One WorkObjectValidation
 * passes through them all and takes the refusals and text sizes. NOMVEL_WORK_CHECK leaves the
 * function on a refusal, so kAccepted is reached only when each earlier check has passed.
 */
#include "nomvel/core/work/picks.hpp"

#include "nomvel/core/work/links.hpp"
#include "work/object_fields.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {
// These numbers go with a fault to name its field. Some fields share one: record_media and
// image_candidates both use kPickImages, and when and duration both use kWhen, so only the path
// string tells them apart.
constexpr std::uint8_t kPickItems = 56;
constexpr std::uint8_t kName = 57;
constexpr std::uint8_t kSubtitle = 58;
constexpr std::uint8_t kPickImages = 59;
constexpr std::uint8_t kLogoHost = 60;
constexpr std::uint8_t kUrl = 61;
constexpr std::uint8_t kPrice = 62;
constexpr std::uint8_t kFacts = 63;
constexpr std::uint8_t kRating = 64;
constexpr std::uint8_t kWhy = 65;
constexpr std::uint8_t kTags = 66;
constexpr std::uint8_t kRecommended = 67;
constexpr std::uint8_t kRoute = 68;
constexpr std::uint8_t kWhen = 69;

constexpr std::uint32_t kNameChars = 200;
constexpr std::uint32_t kSubtitleChars = 80;
constexpr std::uint32_t kMaxPickImageCandidates = 3;
constexpr std::uint32_t kPriceChars = 64;
constexpr std::uint32_t kMaxPickFacts = 4;
constexpr std::uint32_t kFactLabelChars = 20;
constexpr std::uint32_t kFactValueChars = 120;
constexpr std::uint32_t kWhyChars = 160;
constexpr std::uint32_t kMaxTags = 3;
constexpr std::uint32_t kTagChars = 16;
constexpr std::uint32_t kRoutePlaceChars = 40;
constexpr std::uint32_t kRouteTimeChars = 24;
constexpr std::uint32_t kDurationChars = 16;
constexpr std::uint32_t kCarrierChars = 40;
constexpr std::uint8_t kMaxStops = 5;
constexpr std::uint32_t kWhenChars = 40;

// The display text is the only required part of a price, and the one that the plain text form of a
// pick uses. Amount, currency and was are tested independently, so an amount may come without a
// currency.
WorkCheck check_price(const WorkPriceV1& price, FieldIndexes at, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(price.display, kPriceChars, "items[].price.display", kPrice, at));
  if (price.amount && !is_plain_number(*price.amount)) return v.refuse_field("items[].price.amount", kPrice, at);
  if (price.currency && !is_currency_code(*price.currency)) {
    return v.refuse_field("items[].price.currency", kPrice, at);
  }
  return v.check_optional_object_text(price.was, kPriceChars, "items[].price.was", kPrice, at);
}

// The scale must be 5 or 10, and the value must read as a number from 0 up to that scale, both
// ends included. A value of 7 is refused with max 5 and accepted with max 10; text that is not a
// number is refused too.
bool rating_is_valid(const WorkRatingV1& rating) {
  if (rating.max != 5 && rating.max != 10) return false;
  const auto value = read_plain_number(rating.value);
  return value && *value >= 0 && *value <= rating.max;
}

// A route needs both its ends, while times, duration, carrier and carrier_host may be absent.
// Faults in it share kRoute and differ by path.
WorkCheck check_route(const WorkRouteV1& route, FieldIndexes at, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(route.from, kRoutePlaceChars, "items[].route.from", kRoute, at));
  NOMVEL_WORK_CHECK(v.check_object_text(route.to, kRoutePlaceChars, "items[].route.to", kRoute, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(route.depart, kRouteTimeChars, "items[].route.depart", kRoute, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(route.arrive, kRouteTimeChars, "items[].route.arrive", kRoute, at));
  NOMVEL_WORK_CHECK(
      v.check_optional_object_text(route.duration, kDurationChars, "items[].route.duration", kRoute, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(route.carrier, kCarrierChars, "items[].route.carrier", kRoute, at));
  // The limit is inclusive: 5 stops pass and 6 are refused.
  if (route.stops > kMaxStops) return v.refuse_field("items[].route.stops", kRoute, at);
  if (route.carrier_host && !is_valid_host_name(*route.carrier_host)) {
    return v.refuse_field("items[].route.carrier_host", kRoute, at);
  }
  return kAccepted;
}

WorkCheck check_pick(const WorkPickV1& pick, std::size_t i, WorkObjectValidation& v) {
  const auto at = FieldIndexes::of(i);
  NOMVEL_WORK_CHECK(v.check_object_text(pick.name, kNameChars, "items[].name", kName, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(pick.subtitle, kSubtitleChars, "items[].subtitle", kSubtitle, at));
  if (pick.record_media && !record_media_ref_is_valid(*pick.record_media)) {
    return v.refuse_field("items[].record_media", kPickImages, at);
  }

  // The count is tested before any address is read, so four candidates are refused as 4 against a
  // limit of 3, whatever they contain.
  if (pick.image_candidates.size() > kMaxPickImageCandidates) {
    return v.refuse_items("items[].image_candidates", kMaxPickImageCandidates, pick.image_candidates.size(), kPickImages, at);
  }
  for (std::size_t j = 0; j < pick.image_candidates.size(); ++j) {
    const std::string& candidate = pick.image_candidates[j];
    if (!check_work_url_text(candidate)) {
      // Two indexes are given here, the pick and then the candidate within it, to match the two
      // pairs of brackets in the path.
      return v.refuse_field("items[].image_candidates[]", kPickImages, FieldIndexes::of(i, j));
    }
    // The address does not go through check_object_text, so its byte length is handed to add_text
    // here. That call can refuse as well, which is why its result is checked.
    NOMVEL_WORK_CHECK(v.add_text(candidate.size()));
  }

  if (pick.logo_host && !is_valid_host_name(*pick.logo_host)) return v.refuse_field("items[].logo_host", kLogoHost, at);
  if (pick.url && !check_work_url_text(*pick.url)) return v.refuse_field("items[].url", kUrl, at);
  if (pick.price) NOMVEL_WORK_CHECK(check_price(*pick.price, at, v));

  // Same order as for the images: count first, then each fact. Both label and value are required,
  // so a fact cannot be half filled.
  if (pick.facts.size() > kMaxPickFacts) return v.refuse_items("items[].facts", kMaxPickFacts, pick.facts.size(), kFacts, at);
  for (std::size_t j = 0; j < pick.facts.size(); ++j) {
    const auto fact_at = FieldIndexes::of(i, j);
    NOMVEL_WORK_CHECK(
        v.check_object_text(pick.facts[j].label, kFactLabelChars, "items[].facts[].label", kFacts, fact_at));
    NOMVEL_WORK_CHECK(
        v.check_object_text(pick.facts[j].value, kFactValueChars, "items[].facts[].value", kFacts, fact_at));
  }

  if (pick.rating && !rating_is_valid(*pick.rating)) return v.refuse_field("items[].rating", kRating, at);
  NOMVEL_WORK_CHECK(v.check_optional_object_text(pick.why, kWhyChars, "items[].why", kWhy, at));

  if (pick.tags.size() > kMaxTags) return v.refuse_items("items[].tags", kMaxTags, pick.tags.size(), kTags, at);
  for (std::size_t j = 0; j < pick.tags.size(); ++j) {
    NOMVEL_WORK_CHECK(v.check_object_text(pick.tags[j], kTagChars, "items[].tags[]", kTags, FieldIndexes::of(i, j)));
  }

  if (pick.route) NOMVEL_WORK_CHECK(check_route(*pick.route, at, v));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(pick.when, kWhenChars, "items[].when", kWhen, at));
  // A pick has its own duration, separate from the one in its route; the two share the length
  // limit but report different paths and field numbers.
  NOMVEL_WORK_CHECK(v.check_optional_object_text(pick.duration, kDurationChars, "items[].duration", kWhen, at));
  return check_source_index(pick.source, "items[].source", at, v);
}
}  // namespace

// The order of the steps decides which fault is reported: a second recommended pick is refused
// before a bad name in the first item is seen.
WorkCheck check_object_fields(const WorkPicksData& data, WorkObjectValidation& v) {
  // The false takes the place where the plan and list checks pass v.allow_empty(), so an empty
  // picks list is refused whatever the validation allows.
  NOMVEL_WORK_CHECK(check_list_count(data.items.size(), kMaxPicks, false, "items", kPickItems, v));
  bool recommended = false;
  for (std::size_t i = 0; i < data.items.size(); ++i) {
    if (!data.items[i].recommended) continue;
    // At most one pick may be recommended, and none is fine. With flags no, yes, no, yes the fault
    // names index 3, the second one set.
    if (recommended) return v.refuse_field("items[].recommended", kRecommended, FieldIndexes::of(i));
    recommended = true;
  }
  for (std::size_t i = 0; i < data.items.size(); ++i) NOMVEL_WORK_CHECK(check_pick(data.items[i], i, v));
  return kAccepted;
}

}  // namespace nomvel::core::work
