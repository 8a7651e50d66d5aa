// The found facet. Dedupe compares each record with the kept ones pairwise: a part's pages give at most a few
// hundred records, and the first-seen order must survive.

#include "nomvel/app/work_lead/found.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>

#include "nomvel/app/work_lead/found_text.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;

bool found_is_repeat(const FoundRecord& earlier, const FoundRecord& record) {
  if (!u8::ascii_iequals(earlier.name, record.name)) return false;
  if (earlier.price == record.price) return true;
  return record.address && earlier.address == record.address && !is_home_address(*record.address);
}

bool found_shows_something(const FoundRecord* record) {
  return record->price || record->rating || !record->image_candidates.empty();
}

std::optional<nlohmann::json> found_price_object(std::string_view price) {
  const PriceReading reading = detect_price_currency(price);
  nlohmann::json object = nlohmann::json::object();
  if (u8::count_chars(price).value_or(price.size()) <= kFoundPriceDisplayChars) {
    object["display"] = std::string(price);
  } else if (reading.amount_text) {
    object["display"] = reading.currency ? *reading.amount_text + " " + *reading.currency : *reading.amount_text;
  } else {
    return std::nullopt;
  }
  if (reading.amount && reading.currency) {
    object["amount"] = *reading.amount;
    object["currency"] = *reading.currency;
  }
  return object;
}

}  // namespace

std::string_view found_facet_name(FoundFacetKind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"product", "stay", "flight", "place"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<double> record_price_in_currency(const std::optional<std::string>& currency, const FoundRecord& record) {
  if (!record.price) return std::nullopt;
  const PriceReading reading = detect_price_currency(*record.price);
  if (!reading.amount) return std::nullopt;
  if (currency && reading.currency != currency) return std::nullopt;
  return reading.amount;
}

nlohmann::json found_record_items(std::span<const FoundRecord* const> kept,
                                  std::span<const std::string> shared_addresses, WorkRunHandle& run,
                                  std::vector<std::string>& source_keys) {
  nlohmann::json items = nlohmann::json::array();
  for (const FoundRecord* record : kept) {
    nlohmann::json item = nlohmann::json::object();
    const std::string name = clip_words_with_ellipsis(record->name, kFoundNameChars);
    item["name"] = name;
    if (record->subtitle) {
      std::string subtitle = clip_words_with_ellipsis(*record->subtitle, kFoundSubtitleChars);
      if (!subtitle.empty() && !u8::ascii_iequals(subtitle, name)) item["subtitle"] = std::move(subtitle);
    }
    if (record->address && !is_home_address(*record->address) &&
        std::find(shared_addresses.begin(), shared_addresses.end(), *record->address) == shared_addresses.end()) {
      item["url"] = *record->address;
    }
    if (!record->image_candidates.empty()) {
      const std::size_t shown = std::min(record->image_candidates.size(), kFoundImagesMax);
      item["image_candidates"] =
          std::vector<std::string>(record->image_candidates.begin(), record->image_candidates.begin() + shown);
    }
    if (record->price) {
      if (auto price = found_price_object(*record->price)) item["price"] = std::move(*price);
    }
    nlohmann::json facts = nlohmann::json::array();
    if (record->rating) {
      if (const auto rating = parse_rating_out_of_ten(*record->rating)) {
        item["rating"] = {{"value", rating->value}, {"max", rating->max}};
      } else {
        facts.push_back(fact_entry("Rating", *record->rating));
      }
    }
    for (const FoundRecordFact& fact : record->facts) {
      if (facts.size() >= kFoundFactsMax) break;
      facts.push_back(fact_entry(fact.label, fact.value));
    }
    if (!facts.empty()) item["facts"] = std::move(facts);
    if (record->source) {
      std::string key = mint_source_key(run, record->source->read_id, record->source->item, record->source->address);
      if (std::find(source_keys.begin(), source_keys.end(), key) == source_keys.end()) source_keys.push_back(key);
      item["source"] = std::move(key);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<FoundFacet> build_found_facet(std::span<const FoundRecord> records, FoundFacetKind kind,
                                            std::optional<std::string_view> query, bool sort_by_price,
                                            WorkRunHandle& run) {
  const std::vector<std::string> terms = query ? significant_words(*query) : std::vector<std::string>{};
  std::vector<const FoundRecord*> kept;
  // The hash of each kept name with ASCII letters lower-cased: most pairs differ there, without a text comparison.
  std::vector<std::size_t> kept_names;
  for (const FoundRecord& record : records) {
    if (kind == FoundFacetKind::Product && !record_matches_request(record.name, record.address.value_or(""), terms))
      continue;
    const std::size_t name = std::hash<std::string>{}(u8::ascii_lower(record.name));
    bool repeat = false;
    for (std::size_t i = 0; i < kept.size() && !repeat; ++i) {
      repeat = kept_names[i] == name && found_is_repeat(*kept[i], record);
    }
    if (repeat) continue;
    kept.push_back(&record);
    kept_names.push_back(name);
  }
  std::vector<std::string> shared;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::optional<std::string>& address = kept[i]->address;
    if (!address || std::find(shared.begin(), shared.end(), *address) != shared.end()) continue;
    const bool again = std::any_of(kept.begin() + static_cast<std::ptrdiff_t>(i) + 1, kept.end(),
                                   [&](const FoundRecord* later) { return later->address == address; });
    if (again) shared.push_back(*address);
  }
  if (sort_by_price) {
    std::vector<std::optional<std::string>> prices;
    prices.reserve(kept.size());
    for (const FoundRecord* record : kept) prices.push_back(record->price);
    const std::optional<std::string> currency = majority_currency(prices);
    // Priced records by amount, then the others in their found order: the found position breaks every tie.
    struct SortKey {
      bool unpriced;
      double amount;
      std::size_t position;
      const FoundRecord* record;
    };
    std::vector<SortKey> keys;
    keys.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::optional<double> amount = record_price_in_currency(currency, *kept[i]);
      keys.push_back({!amount, amount.value_or(0), i, kept[i]});
    }
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
      if (a.unpriced != b.unpriced) return !a.unpriced;
      if (!a.unpriced && a.amount != b.amount) return a.amount < b.amount;
      return a.position < b.position;
    });
    for (std::size_t i = 0; i < keys.size(); ++i) kept[i] = keys[i].record;
  }
  if (kind == FoundFacetKind::Place && std::none_of(kept.begin(), kept.end(), found_shows_something)) {
    return std::nullopt;
  }
  if (kept.size() > kFoundItemsMax) kept.resize(kFoundItemsMax);
  if (kept.empty()) return std::nullopt;
  FoundFacet facet;
  nlohmann::json object{{"facet", found_facet_name(kind)},
                        {"items", found_record_items(kept, shared, run, facet.source_keys)}};
  facet.json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return facet;
}

}  // namespace nomvel::app::work_lead
