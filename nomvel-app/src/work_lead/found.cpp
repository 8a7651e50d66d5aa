// The found facet. Dedupe compares each record with the kept ones pairwise: a part's pages give at most a few
// hundred records, and the first-seen order must survive.

#include "nomvel/app/work_lead/found.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <variant>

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

namespace {

std::optional<std::string> found_cell_text(const part_results::CellValue& value) {
  return std::visit(
      [](const auto& cell) -> std::optional<std::string> {
        using C = std::decay_t<decltype(cell)>;
        if constexpr (std::is_same_v<C, std::string>) {
          return std::string(u8::trim_white_space(cell));
        } else if constexpr (std::is_same_v<C, part_results::Money>) {
          return cell.unit.empty() ? cell.amount : cell.amount + " " + cell.unit;
        } else if constexpr (std::is_same_v<C, std::int64_t>) {
          return std::to_string(cell);
        } else if constexpr (std::is_same_v<C, bool>) {
          return std::string(cell ? "yes" : "no");
        } else {
          return std::nullopt;
        }
      },
      value);
}

bool found_name_has(std::string_view name, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

struct FoundPrice {
  std::string name;
  std::string value;
  PriceKind kind;
};

void found_take_cell(FoundRecord& record, std::vector<FoundPrice>& prices, const std::string& name, std::string value) {
  const std::string lower = u8::ascii_lower(name);
  if (const std::optional<PriceKind> kind = price_field_kind(lower)) {
    prices.push_back({name, std::move(value), *kind});
  } else if (found_name_has(lower, {"rating", "stars", "score", "review", "ocena"})) {
    if (!record.rating) record.rating = std::move(value);
  } else if (found_name_has(lower, {"url", "link"})) {
    if (!record.link) record.link = std::move(value);
  } else if (found_name_has(lower, {"image", "photo", "picture", "img"})) {
    if (value.starts_with("https://") &&
        std::ranges::find(record.image_candidates, value) == record.image_candidates.end()) {
      record.image_candidates.push_back(std::move(value));
    }
  } else {
    record.facts.push_back({name, std::move(value)});
  }
}

}  // namespace

std::vector<FoundRecord> found_records_from_rows(const PartRunResults& results, const cw::ids::WorkPartId& part) {
  std::vector<FoundRecord> records;
  for (const part_results::Step& step : results.steps) {
    if (step.part != part || step.status != 1 || !step.read_address) continue;
    for (const auto& read_id : step.reads) {
      const auto read =
          std::ranges::find_if(results.reads, [&](const part_results::Read& r) { return r.id == read_id; });
      if (read == results.reads.end() || !read->rows) continue;
      const part_results::NativeRows& rows = *read->rows;
      for (std::size_t r = 0; r < rows.heads.size() && r < rows.cells.size(); ++r) {
        const part_results::RowHead& head = rows.heads[r];
        FoundRecord record;
        record.name = std::string(u8::trim_white_space(head.title));
        record.address = head.address;
        record.subtitle = head.subtitle;
        for (const std::string& image : head.images) {
          if (std::ranges::find(record.image_candidates, image) == record.image_candidates.end()) {
            record.image_candidates.push_back(image);
          }
        }
        record.step_address = step.read_address;
        std::vector<FoundPrice> prices;
        for (std::size_t c = 0; c < rows.columns.size() && c < rows.cells[r].size(); ++c) {
          std::optional<std::string> value = found_cell_text(rows.cells[r][c]);
          if (!value || value->empty()) continue;
          found_take_cell(record, prices, rows.columns[c], std::move(*value));
        }
        // By kind, keeping the columns' order within one kind.
        std::vector<FoundPrice> sorted;
        for (const PriceKind kind : {PriceKind::PerNight, PriceKind::Price, PriceKind::Total}) {
          for (FoundPrice& price : prices) {
            if (price.kind == kind) sorted.push_back(std::move(price));
          }
        }
        prices = std::move(sorted);
        if (!prices.empty()) {
          record.price = prices.front().value;
          record.price_kind = prices.front().kind;
          std::vector<FoundRecordFact> others;
          for (std::size_t p = 1; p < prices.size(); ++p) others.push_back({prices[p].name, prices[p].value});
          record.facts.insert(record.facts.begin(), others.begin(), others.end());
        }
        if (!record.source && !read->pages.empty()) record.source = read->pages.front();
        if (!record.name.empty()) records.push_back(std::move(record));
      }
    }
  }
  return records;
}

}  // namespace nomvel::app::work_lead
