// Text rules of found records. Prices and ratings come from page text the run does not control: every reader here
// scans forward once and keeps only what it recognises.

#include "nomvel/app/work_lead/found_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;
namespace collection = ::nomvel::core::work::collection;

constexpr std::string_view kFoundTextEllipsis = "\u2026";

// The whole text within `limit` characters, else `limit` − 1 of them and "…".
// Page text that does not decode is shown with replacement characters, so that counts are of characters.
std::string found_text_valid(std::string_view text) {
  return u8::is_valid(text) ? std::string(text) : u8::to_valid_lossy(text);
}

std::string found_text_collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = u8::next(text, pos);
    if (c && u8::is_white_space(*c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.append(text.substr(at, pos - at));
  }
  return out;
}

// In the order they are looked for: the first the lower-cased text contains decides.
// Matched against the text with its ASCII letters lower-cased; the two non-ASCII capitals that a mark can carry are
// listed as their own marks, so no full case mapping runs per price.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kFoundTextCurrencyMarks{{
    {"z\u0142", "PLN"},
    {"z\u0141", "PLN"},
    {"pln", "PLN"},
    {"\u20ac", "EUR"},
    {"eur", "EUR"},
    {"\u00a3", "GBP"},
    {"gbp", "GBP"},
    {"chf", "CHF"},
    {"k\u010d", "CZK"},
    {"k\u010c", "CZK"},
    {"czk", "CZK"},
    {"usd", "USD"},
    {"us$", "USD"},
    {"$", "USD"},
}};

// The amount as the price shows it from its first digit: digits, "," and "." with blanks among them skipped.
std::string found_text_amount_run(std::string_view price, std::size_t digit) {
  std::string run;
  std::size_t pos = digit;
  while (pos < price.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = u8::next(price, pos);
    if (!c) break;
    if (*c == U' ' || *c == U'\u00a0' || *c == U'\u202f') continue;
    if (!(*c == U',' || *c == U'.' || (*c >= U'0' && *c <= U'9'))) {
      pos = at;
      break;
    }
    run.push_back(static_cast<char>(*c));
  }
  while (!run.empty() && (run.back() == '.' || run.back() == ',')) run.pop_back();
  return run;
}

// A separator followed by exactly three digits at the end groups thousands; of both kinds the last is the decimal
// point. A lone "." before three digits of a dollar price is its decimal point.
std::optional<std::string> found_text_decimal_amount(std::string_view run, bool usd) {
  const std::size_t last_dot = run.rfind('.');
  const std::size_t last_comma = run.rfind(',');
  const bool dots = last_dot != std::string_view::npos;
  const bool commas = last_comma != std::string_view::npos;
  const auto three_at_end = [&](std::size_t at) { return run.size() - at - 1 == 3; };
  char decimal = 0;
  if (dots && commas) {
    decimal = last_dot > last_comma ? '.' : ',';
  } else if (commas) {
    decimal = three_at_end(last_comma) ? 0 : ',';
  } else if (dots) {
    const bool only = run.find('.') == last_dot;
    decimal = three_at_end(last_dot) && !(only && usd) ? 0 : '.';
  }
  std::string plain;
  const std::size_t decimal_at = decimal == 0 ? std::string_view::npos : run.rfind(decimal);
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (i == decimal_at) {
      plain.push_back('.');
    } else if (u8::is_ascii_digit(run[i])) {
      plain.push_back(run[i]);
    }
  }
  const std::size_t first = plain.find_first_not_of('0');
  plain = first == std::string::npos ? std::string() : plain.substr(first);
  if (plain.empty() || plain.front() == '.') plain.insert(plain.begin(), '0');
  return plain;
}

std::optional<double> found_text_number(std::string_view plain) {
  double value = 0;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error != std::errc{} || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

// Whether the lower-cased text names the mark; a "$" straight after a letter is another country's dollar.
bool found_text_has_mark(std::string_view lower, std::string_view mark) {
  for (std::size_t at = lower.find(mark); at != std::string_view::npos; at = lower.find(mark, at + 1)) {
    if (mark != "$" || at == 0 || !u8::is_ascii_letter(lower[at - 1])) return true;
  }
  return false;
}

bool found_text_contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 24> kFoundTextStopWords = {
    "new",  "the",  "and",  "for", "with", "set",   "buy",  "best", "cheap", "cheapest", "price",  "lowest",
    "nowy", "nowa", "nowe", "neu", "cena", "preis", "used", "sale", "shop",  "store",    "online", "deal"};

}  // namespace

std::string lower_plain_words(std::string_view text) {
  const std::string lower = u8::to_lower_full(text);
  std::string out;
  std::size_t pos = 0;
  bool blank = false;
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = u8::next(lower, pos);
    if (!c) {
      pos = at + 1;
      continue;
    }
    if (u8::is_white_space(*c)) {
      blank = true;
    } else if (u8::is_alphanumeric(*c)) {
      if (blank && !out.empty()) out.push_back(' ');
      blank = false;
      out.append(lower, at, pos - at);
    }
  }
  return out;
}

std::string clip_words_with_ellipsis(std::string_view text, std::size_t limit) {
  const std::string collapsed = found_text_collapse_blanks(found_text_valid(text));
  if (u8::count_chars(collapsed).value_or(0) <= limit) return collapsed;
  if (limit == 0) return {};
  std::string_view kept = u8::first_chars(collapsed, limit - 1);
  const std::size_t space = kept.rfind(' ');
  // Only a blank in the last third: cutting further back would lose too much of the text.
  if (space != std::string_view::npos && space * 3 >= kept.size() * 2) kept = kept.substr(0, space);
  while (!kept.empty() && std::string_view(",;:- ").find(kept.back()) != std::string_view::npos) kept.remove_suffix(1);
  return std::string(kept) + std::string(kFoundTextEllipsis);
}

PriceReading detect_price_currency(std::string_view price) {
  PriceReading reading;
  const std::string lower = u8::ascii_lower(price);
  for (const auto& [mark, code] : kFoundTextCurrencyMarks) {
    if (found_text_has_mark(lower, mark)) {
      reading.currency = std::string(code);
      break;
    }
  }
  const std::size_t digit = price.find_first_of("0123456789");
  if (digit == std::string_view::npos) return reading;
  const std::optional<std::string> amount =
      found_text_decimal_amount(found_text_amount_run(price, digit), reading.currency == "USD");
  const std::optional<double> value = amount ? found_text_number(*amount) : std::nullopt;
  if (value && *value > 0) {
    reading.amount_text = *amount;
    reading.amount = value;
  }
  return reading;
}

std::optional<std::string> majority_currency(std::span<const std::optional<std::string>> prices) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const std::optional<std::string>& price : prices) {
    if (!price) continue;
    std::optional<std::string> currency = detect_price_currency(*price).currency;
    if (!currency) continue;
    auto found = std::ranges::find_if(counts, [&](const auto& entry) { return entry.first == *currency; });
    if (found == counts.end()) {
      counts.emplace_back(std::move(*currency), 1);
    } else {
      ++found->second;
    }
  }
  std::optional<std::string> best;
  std::size_t top = 0;
  for (const auto& [currency, count] : counts) {
    if (count >= top) {
      top = count;
      best = currency;
    }
  }
  return best;
}

std::optional<RatingOutOfTen> parse_rating_out_of_ten(std::string_view rating) {
  const std::string lower = u8::ascii_lower(rating);
  const std::size_t digit = lower.find_first_of("0123456789");
  if (digit == std::string::npos) return std::nullopt;
  std::size_t end = digit;
  while (end < lower.size() && (u8::is_ascii_digit(lower[end]) || lower[end] == ',' || lower[end] == '.')) ++end;
  std::string number = lower.substr(digit, end - digit);
  while (!number.empty() && (number.back() == '.' || number.back() == ',')) number.pop_back();
  std::ranges::replace(number, ',', '.');
  const std::optional<double> value = found_text_number(number);
  if (!value) return std::nullopt;
  const std::string_view after = u8::trim_white_space(std::string_view(lower).substr(end));
  for (const std::string_view count : {"rating", "review", "opini", "bewertung"}) {
    if (after.starts_with(count)) return std::nullopt;
  }
  const double scale = found_text_contains_any(lower, {"/10", "of 10"}) || *value > 5 ? 10 : 5;
  if (*value > scale) return std::nullopt;
  return RatingOutOfTen{*value, scale};
}

std::vector<std::string> significant_words(std::string_view request) {
  std::vector<std::string> words;
  const std::string plain = lower_plain_words(request);
  std::size_t pos = 0;
  while (pos < plain.size()) {
    std::size_t end = plain.find(' ', pos);
    if (end == std::string::npos) end = plain.size();
    std::string word = plain.substr(pos, end - pos);
    pos = end + 1;
    if (u8::count_chars(word).value_or(0) < 3) continue;
    if (std::ranges::find(kFoundTextStopWords, word) != kFoundTextStopWords.end()) continue;
    if (std::ranges::find(words, word) == words.end()) words.push_back(std::move(word));
  }
  return words;
}

bool record_matches_request(std::string_view title, std::string_view other, std::span<const std::string> words) {
  if (words.empty()) return true;
  const std::string text = lower_plain_words(std::string(title) + " " + std::string(other));
  std::size_t found = 0;
  bool numbered = false;
  bool number_found = false;
  for (const std::string& word : words) {
    const bool holds = text.find(word) != std::string::npos;
    found += holds ? 1 : 0;
    if (std::ranges::count_if(word, [](char c) { return u8::is_ascii_digit(c); }) >= 4) {
      numbered = true;
      number_found = number_found || holds;
    }
  }
  return found * 2 >= words.size() && (!numbered || number_found);
}

nlohmann::json fact_entry(std::string_view label, std::string_view value) {
  std::string shown(label);
  std::ranges::replace(shown, '_', ' ');
  shown = std::string(u8::trim_white_space(shown));
  if (!shown.empty()) {
    std::size_t pos = 0;
    const std::optional<char32_t> first = u8::next(shown, pos);
    if (first) shown = u8::to_upper_full(std::string_view(shown).substr(0, pos)) + shown.substr(pos);
  }
  return nlohmann::json{{"label", clip_words_with_ellipsis(shown, kFactLabelChars)},
                        {"value", clip_words_with_ellipsis(value, kFactValueChars)},
                        {"kind", "text"}};
}

bool is_home_address(std::optional<std::string_view> address) {
  if (!address) return false;
  const std::optional<url::Url> parsed = url::parse(*address);
  return parsed && (parsed->path().empty() || parsed->path() == "/") && !parsed->query().has_value();
}

std::optional<PriceKind> price_field_kind(std::string_view name) {
  if (found_text_contains_any(name, {"night", "per_day", "daily"})) return PriceKind::PerNight;
  if (found_text_contains_any(name, {"price", "cost", "fare", "rate", "cena", "preis", "prix"}) &&
      name.find("rating") == std::string_view::npos) {
    return PriceKind::Price;
  }
  if (found_text_contains_any(name, {"total", "amount", "eur", "usd", "pln", "gbp"})) return PriceKind::Total;
  return std::nullopt;
}

std::string_view records_kind_word(FoundFacetKind kind) {
  static constexpr std::array<std::string_view, 4> kWords = {"Offers", "Stays", "Flights", "Results"};
  return kWords[static_cast<std::size_t>(kind)];
}

FoundFacetKind records_kind(const nlohmann::json* search, std::string_view request, bool any_priced) {
  if (search != nullptr && search->is_object()) {
    const auto given = [&](const char* key) {
      const auto member = search->find(key);
      return member != search->end() && !member->is_null();
    };
    if (given("from") && given("to")) return FoundFacetKind::Flight;
    if (given("place") && given("checkin")) return FoundFacetKind::Stay;
    if (given("query")) return FoundFacetKind::Product;
  }
  const std::string lower = u8::to_lower_full(request);
  if (found_text_contains_any(lower, {"flight", "fare", "airline"})) return FoundFacetKind::Flight;
  if (found_text_contains_any(lower,
                              {"hotel", "stay", "apartment", "airbnb", "booking.com", "room", "hostel", "home"})) {
    return FoundFacetKind::Stay;
  }
  return any_priced ? FoundFacetKind::Product : FoundFacetKind::Place;
}

std::string records_title(FoundFacetKind kind, std::optional<std::string_view> site, std::string_view fallback) {
  const std::string title =
      site ? std::string(records_kind_word(kind)) + " on " + std::string(*site) : std::string(fallback);
  return u8::clip_with_ellipsis(title, kRecordsTitleMaxBytes);
}

bool asks_for_cheapest(std::string_view request) {
  return found_text_contains_any(u8::to_lower_full(request),
                                 {"cheap", "lowest price", "best price", "least expensive", "najta\u0144", "najtan",
                                  "g\u00fcnstig", "billigst", "le moins cher", "m\u00e1s barato"});
}

std::expected<std::optional<collection::WorkBrowseCollection>, std::string> parse_records_request(
    const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  nlohmann::json request = *value;
  if (request.is_object()) {
    if (!request.contains("title") || !request["title"].is_string()) request["title"] = "Records";
    const auto max_items = request.find("max_items");
    if (max_items == request.end() || !max_items->is_number_integer()) request["max_items"] = 12;
  }
  auto read = ::nomvel::json::read<collection::WorkBrowseCollection>(request.dump(), ::nomvel::json::work_conventions);
  if (!read) return std::unexpected(std::string(kRecordsRequestShapePrefix) + read.error().to_string());
  collection::WorkBrowseCollection checked = std::move(*read);
  std::vector<collection::WorkBrowseColumn> kept;
  std::size_t images = 0;
  for (collection::WorkBrowseColumn& column : checked.columns) {
    std::string key;
    for (const char c : u8::trim_white_space(column.name))
      key.push_back(u8::is_ascii_alnum(c) ? u8::ascii_lower(c) : '_');
    const std::size_t first = key.find_first_not_of('_');
    key = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of('_') - first + 1);
    if (key.empty() || !u8::is_ascii_letter(key.front()) || key == "title" || key == "name") continue;
    if (std::ranges::any_of(kept, [&](const collection::WorkBrowseColumn& k) { return k.name == key; })) continue;
    const bool image = std::holds_alternative<collection::browse_value::ImageUrl>(column.value);
    if (image && images >= 3) continue;
    images += image ? 1 : 0;
    column.name = std::move(key);
    kept.push_back(std::move(column));
  }
  if (kept.size() > collection::kBrowseColumnsMax) kept.resize(collection::kBrowseColumnsMax);
  checked.columns = std::move(kept);
  const std::size_t cap = std::max<std::size_t>(
      1,
      std::min<std::size_t>(collection::kBrowseItemsMax, collection::kBrowseCellsMax / (checked.columns.size() + 1)));
  checked.max_items = static_cast<std::uint8_t>(std::clamp<std::size_t>(checked.max_items, 1, cap));
  if (collection::browse_collection_refusal(checked)) {
    return std::unexpected(std::string(collection::kBrowseCollectionRefusal));
  }
  return checked;
}

}  // namespace nomvel::app::work_lead
