#pragma once
// Money as the native side reads it from page texts: a canonical decimal amount beside a separate three-letter code,
// the normalisation of the amounts pages display in every national convention, the money mentions of a text, the
// currency a symbol or code stands for, and whether a page text really shows a given amount in a given currency.
// All are pure text functions; none allocates more than its input.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::agentic::observation {

// A canonical amount: 1 to 18 integer digits without a leading zero ("0" itself excepted), then optionally "." and
// 1 to 6 fraction digits; so at most 24 bytes.
inline constexpr std::size_t kMaxMoneyAmountBytes = 24;
inline constexpr std::size_t kMaxMoneyIntegerDigits = 18;
inline constexpr std::size_t kMaxMoneyFractionDigits = 6;
// A displayed amount longer than this is not compared at all.
inline constexpr std::size_t kMaxComparedMoneyTextBytes = 40;

// The markers of a money mention, searched in this order: symbols first, then the case-sensitive codes.
struct MoneyMarkerLists {
  std::array<std::string_view, 4> symbols;
  std::array<std::string_view, 12> codes;
};
inline constexpr MoneyMarkerLists MONEY_MARKERS{
    {"$", "\xE2\x82\xAC", "\xC2\xA3", "z\xC5\x82"},
    {"USD", "EUR", "GBP", "PLN", "CHF", "CAD", "AUD", "JPY", "SEK", "NOK", "DKK", "CZK"}};

// A currency symbol and the codes it may stand for, in preference order.
struct CurrencySymbolRow {
  std::string_view symbol;
  std::array<std::string_view, 7> candidates;
  std::size_t candidate_count;
  std::span<const std::string_view> codes() const { return {candidates.data(), candidate_count}; }
};
inline constexpr std::array<CurrencySymbolRow, 22> CURRENCY_SYMBOLS{{
    {"US$", {"USD"}, 1},
    {"CA$", {"CAD"}, 1},
    {"AU$", {"AUD"}, 1},
    {"NZ$", {"NZD"}, 1},
    {"HK$", {"HKD"}, 1},
    {"R$", {"BRL"}, 1},
    {"C$", {"CAD"}, 1},
    {"A$", {"AUD"}, 1},
    {"$", {"USD", "CAD", "AUD", "NZD", "MXN", "SGD", "HKD"}, 7},
    {"\xE2\x82\xAC", {"EUR"}, 1},
    {"\xC2\xA3", {"GBP"}, 1},
    {"z\xC5\x82", {"PLN"}, 1},
    {"zl", {"PLN"}, 1},
    {"\xC2\xA5", {"JPY", "CNY"}, 2},
    {"\xE2\x82\xB9", {"INR"}, 1},
    {"\xE2\x82\xA9", {"KRW"}, 1},
    {"\xE2\x82\xBA", {"TRY"}, 1},
    {"\xE2\x82\xBD", {"RUB"}, 1},
    {"K\xC4\x8D", {"CZK"}, 1},
    {"kr", {"SEK", "NOK", "DKK"}, 3},
    {"Fr.", {"CHF"}, 1},
    {"Ft", {"HUF"}, 1},
}};

// Exactly three ASCII capitals.
bool is_currency_code(std::string_view text);

bool is_canonical_money_amount(std::string_view text);
// Leading integer zeros and trailing fraction zeros removed; the integer alone when no fraction remains.
std::string canonical_money_amount(std::string_view decimal);
// A displayed amount ("1.234,56", "1'234.50", "1 500") in canonical form; none when its separators are ambiguous
// or its groups irregular.
std::optional<std::string> normalise_money_amount(std::string_view text);
bool money_text_equals_amount(std::string_view text, std::string_view amount);

// Each number of the text with a marker directly before or after it (one space-like character between them at most),
// as slices of the text, in order.
std::vector<std::string_view> find_money_spans(std::string_view text);
std::optional<std::string_view> single_money_span(std::string_view text);
bool starts_with_money_marker(std::string_view text, std::string_view marker);
bool ends_with_money_marker(std::string_view text, std::string_view marker);

// The currency of a trimmed text: a permitted code it contains, a code it is, else the leftmost symbol's candidate
// (the one permitted candidate when exactly one is).
std::optional<std::string> resolve_currency(std::string_view text, std::span<const std::string> permitted);

bool money_attested_in_text(std::string_view page_text, std::string_view amount, std::string_view code);
bool marker_attests_amount(std::string_view page_text, std::string_view amount, std::string_view marker);

}  // namespace nomvel::agentic::observation
