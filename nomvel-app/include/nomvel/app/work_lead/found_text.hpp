#pragma once
// The small text rules of what a run found on pages: prices with their currency, ratings out of ten, record
// queries, facts as the lead reads them, and the clipping every found name and subtitle goes through. Each is pure
// and total: text the page gave that reads as nothing answers nothing, never a failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::core::work::collection {
struct WorkBrowseCollection;
}  // namespace nomvel::core::work::collection

namespace nomvel::app::work_lead {

// The text lower-cased with only its letters, digits and white space, each run of white space one blank: other
// characters go without parting words, so "ok,continue" is the one word "okcontinue".
std::string lower_plain_words(std::string_view text);

// White space made single blanks; a text over `limit` characters is cut to `limit` − 1, back to its last blank when
// that blank lies at or beyond two thirds of the cut's bytes, stripped of trailing ",", ";", ":", "-" and blanks, and
// ended with "…".
std::string clip_words_with_ellipsis(std::string_view text, std::size_t limit);

// The currency code and the amount a price text shows; either may be missing.
struct PriceReading {
  std::optional<std::string> currency;
  // The amount in decimal: "." before the decimals, no thousands separators, no leading zeros but one before ".".
  std::optional<std::string> amount_text;
  std::optional<double> amount;
  friend bool operator==(const PriceReading&, const PriceReading&) = default;
};
// "1.299 zł" is 1299 PLN, "$1.299" 1.299 USD. A "$" straight after a letter is some other dollar ("C$", "HK$"): it
// names no currency, while "US$" stays USD.
PriceReading detect_price_currency(std::string_view price);
// The currency the price texts show most often (absent ones skipped); of two as common, the one seen later.
std::optional<std::string> majority_currency(std::span<const std::optional<std::string>> prices);

// A rating and its scale: 5, or 10 when the text says "/10" or "of 10" or the number is above 5.
struct RatingOutOfTen {
  double value = 0;
  double max = 10;
  friend bool operator==(const RatingOutOfTen&, const RatingOutOfTen&) = default;
};
// Nothing without a number, for a count of ratings ("120 reviews") and for a number above its scale.
std::optional<RatingOutOfTen> parse_rating_out_of_ten(std::string_view rating);

// The request's words of three or more letters and digits, lower-cased, without the shopping words and repeats.
std::vector<std::string> significant_words(std::string_view request);
// True without words; else when at least half of them occur in the record's texts and, when some words are model
// numbers (four or more digits), one of those does.
bool record_matches_request(std::string_view title, std::string_view other, std::span<const std::string> words);

inline constexpr std::size_t kFactLabelChars = 20;
inline constexpr std::size_t kFactValueChars = 120;
// {"label": the label with "_" as blanks, trimmed, its first letter upper-cased, "value", "kind": "text"}.
nlohmann::json fact_entry(std::string_view label, std::string_view value);

// The address parses, its path is empty or "/" and it has no query.
bool is_home_address(std::optional<std::string_view> address);

// Price kinds of a cell, by its lower-cased name.
enum class PriceKind : std::uint8_t { PerNight = 0, Price = 1, Total = 2 };
std::optional<PriceKind> price_field_kind(std::string_view lower_name);

// The kind of things found, whose words title them: "Offers", "Stays", "Flights", "Results".
enum class FoundFacetKind : std::uint8_t { Product = 0, Stay = 1, Flight = 2, Place = 3 };
std::string_view records_kind_word(FoundFacetKind kind);
// From the part's typed search (an object of place, checkin, from, to, query and the like) when it says, else the
// request's words, else whether any record has a price.
FoundFacetKind records_kind(const nlohmann::json* search, std::string_view request, bool any_priced);
inline constexpr std::size_t kRecordsTitleMaxBytes = 60;
// "Stays on <site>", or the fallback without a site; clipped to 60 bytes.
std::string records_title(FoundFacetKind kind, std::optional<std::string_view> site, std::string_view fallback);
bool asks_for_cheapest(std::string_view request);

inline constexpr std::string_view kRecordsRequestShapePrefix = "records does not match its shape: ";
// A checked records request: nothing for a missing or null value, else the request with its columns keyed and
// clamped, or the message the lead gets back.
std::expected<std::optional<::nomvel::core::work::collection::WorkBrowseCollection>, std::string> parse_records_request(
    const nlohmann::json* value);

}  // namespace nomvel::app::work_lead
