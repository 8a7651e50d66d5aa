#pragma once
// The small text rules of what a run found on pages: prices with their currency, ratings out of ten, record
// queries, facts as the lead reads them, and the clipping every found name and subtitle goes through. Each is pure
// and total: text the page gave that reads as nothing answers nothing, never a failure.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead {

// Blanks collapsed to one; a text over `limit` characters is cut to `limit` − 1, back to its last blank when that
// blank lies in the last third, stripped of trailing ",", ";", ":", "-" and blanks, and ended with "…".
std::string clean_clip_text(std::string_view text, std::size_t limit);

// The currency code and the amount a price text shows; either may be missing.
struct PriceReading {
  std::optional<std::string> currency;
  // The amount as written, from its first digit, with "," and "." as separators.
  std::optional<std::string> amount_text;
  std::optional<double> amount;
  friend bool operator==(const PriceReading&, const PriceReading&) = default;
};
PriceReading detect_price_currency(std::string_view price);
// The currency recognised most often among the price texts (absent ones skipped); of two as common, the one seen
// first.
std::optional<std::string> most_common_currency(std::span<const std::optional<std::string>> prices);

struct RatingOutOfTen {
  double value = 0;
  double max = 10;
  friend bool operator==(const RatingOutOfTen&, const RatingOutOfTen&) = default;
};
// "8.6/10", "8,6 / 10", "9 of 10"; a value above its maximum reads as nothing.
std::optional<RatingOutOfTen> parse_rating_out_of_ten(std::string_view rating);

// The query's terms, split at blanks and lower-cased.
std::vector<std::string> parse_record_query(std::string_view text);
// True without terms; else when at least half of the terms occur in the lower-cased name and address.
bool record_matches_query(std::string_view name, std::optional<std::string_view> address,
                          std::span<const std::string> terms);

inline constexpr std::size_t kFactLabelChars = 20;
inline constexpr std::size_t kFactValueChars = 120;
// {"label": the label with "_" as blanks and its first letter upper-cased, "value", "kind": "text"}.
nlohmann::json fact_value(std::string_view label, std::string_view value);

// The address parses and its path is empty or "/".
bool is_site_root_address(std::string_view address);

}  // namespace nomvel::app::work_lead
