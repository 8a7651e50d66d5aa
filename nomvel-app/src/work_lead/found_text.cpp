// Text rules of found records. Prices and ratings come from page text the run does not control: every reader here
// scans forward once and keeps only what it recognises.

#include "nomvel/app/work_lead/found_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;

constexpr std::string_view kFoundTextEllipsis = "\u2026";

// The whole text within `limit` characters, else `limit` − 1 of them and "…".
// Page text that does not decode is shown with replacement characters, so that counts are of characters.
std::string found_text_valid(std::string_view text) {
  return u8::is_valid(text) ? std::string(text) : u8::to_valid_lossy(text);
}

std::string found_text_clip_chars(std::string_view text, std::size_t limit) {
  std::string valid = found_text_valid(text);
  if (u8::count_chars(valid).value_or(0) <= limit) return valid;
  if (limit == 0) return {};
  return std::string(u8::first_chars(valid, limit - 1)) + std::string(kFoundTextEllipsis);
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

// "1,299.00" and "1.299,00" are 1299; a last separator followed by one or two digits is the decimal point and every
// other separator groups thousands.
std::optional<double> found_text_amount_value(std::string_view amount) {
  std::size_t decimal = std::string_view::npos;
  const std::size_t last = amount.find_last_of(",.");
  if (last != std::string_view::npos) {
    const std::size_t after = amount.size() - last - 1;
    if (after >= 1 && after <= 2) decimal = last;
  }
  std::string plain;
  for (std::size_t i = 0; i < amount.size(); ++i) {
    if (i == decimal) {
      plain.push_back('.');
    } else if (u8::is_ascii_digit(amount[i])) {
      plain.push_back(amount[i]);
    }
  }
  if (plain.empty() || plain.front() == '.') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error != std::errc{} || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

// A number at `pos`: digits with single "," or "." between them.
std::optional<std::string_view> found_text_number_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size()) {
    if (u8::is_ascii_digit(text[end])) {
      ++end;
    } else if ((text[end] == ',' || text[end] == '.') && end + 1 < text.size() && u8::is_ascii_digit(text[end + 1])) {
      ++end;
    } else {
      break;
    }
  }
  if (end == pos) return std::nullopt;
  return text.substr(pos, end - pos);
}

std::size_t found_text_skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

}  // namespace

std::string clean_clip_text(std::string_view text, std::size_t limit) {
  const std::string collapsed = found_text_collapse_blanks(found_text_valid(text));
  if (u8::count_chars(collapsed).value_or(0) <= limit) return collapsed;
  if (limit == 0) return {};
  std::string_view kept = u8::first_chars(collapsed, limit - 1);
  const std::size_t space = kept.rfind(' ');
  if (space != std::string_view::npos) {
    const std::size_t before = u8::count_chars(kept.substr(0, space)).value_or(0);
    // Only a blank in the last third: cutting further back would lose too much of the text.
    if (before * 3 >= (limit - 1) * 2) kept = kept.substr(0, space);
  }
  while (!kept.empty() && std::string_view(",;:- ").find(kept.back()) != std::string_view::npos) kept.remove_suffix(1);
  return std::string(kept) + std::string(kFoundTextEllipsis);
}

PriceReading detect_price_currency(std::string_view price) {
  PriceReading reading;
  const std::string lower = u8::ascii_lower(price);
  for (const auto& [mark, code] : kFoundTextCurrencyMarks) {
    if (lower.find(mark) != std::string::npos) {
      reading.currency = std::string(code);
      break;
    }
  }
  const std::size_t digit = price.find_first_of("0123456789");
  if (digit != std::string_view::npos) {
    if (const auto number = found_text_number_at(price, digit)) {
      reading.amount = found_text_amount_value(*number);
      if (reading.amount) reading.amount_text = std::string(*number);
    }
  }
  return reading;
}

std::optional<std::string> most_common_currency(std::span<const std::optional<std::string>> prices) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const std::optional<std::string>& price : prices) {
    if (!price) continue;
    std::optional<std::string> currency = detect_price_currency(*price).currency;
    if (!currency) continue;
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == *currency; });
    if (found == counts.end()) {
      counts.emplace_back(std::move(*currency), 1);
    } else {
      ++found->second;
    }
  }
  std::optional<std::string> best;
  std::size_t top = 0;
  for (const auto& [currency, count] : counts) {
    if (count > top) {
      top = count;
      best = currency;
    }
  }
  return best;
}

std::optional<RatingOutOfTen> parse_rating_out_of_ten(std::string_view rating) {
  const std::size_t digit = rating.find_first_of("0123456789");
  if (digit == std::string_view::npos) return std::nullopt;
  const std::optional<std::string_view> number = found_text_number_at(rating, digit);
  if (!number) return std::nullopt;
  std::size_t pos = found_text_skip_blanks(rating, digit + number->size());
  if (rating.substr(pos).starts_with("/")) {
    pos = found_text_skip_blanks(rating, pos + 1);
  } else if (rating.substr(pos).starts_with("of ")) {
    pos = found_text_skip_blanks(rating, pos + 3);
  } else {
    return std::nullopt;
  }
  if (!rating.substr(pos).starts_with("10")) return std::nullopt;
  if (pos + 2 < rating.size() && (u8::is_ascii_digit(rating[pos + 2]) || rating[pos + 2] == '.' || rating[pos + 2] == ',')) {
    return std::nullopt;
  }
  std::string plain(*number);
  std::replace(plain.begin(), plain.end(), ',', '.');
  double value = 0;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error != std::errc{} || end != plain.data() + plain.size() || value > 10) return std::nullopt;
  return RatingOutOfTen{value, 10};
}

std::vector<std::string> parse_record_query(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = text.find_first_not_of(' ', pos);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find(' ', begin);
    if (end == std::string_view::npos) end = text.size();
    terms.push_back(u8::to_lower_full(text.substr(begin, end - begin)));
    pos = end;
  }
  return terms;
}

bool record_matches_query(std::string_view name, std::optional<std::string_view> address,
                          std::span<const std::string> terms) {
  if (terms.empty()) return true;
  std::string haystack = u8::to_lower_full(name);
  if (address) {
    haystack.push_back(' ');
    haystack += u8::to_lower_full(*address);
  }
  const auto found = static_cast<std::size_t>(std::count_if(
      terms.begin(), terms.end(), [&](const std::string& term) { return haystack.find(term) != std::string::npos; }));
  return found * 2 >= terms.size();
}

nlohmann::json fact_value(std::string_view label, std::string_view value) {
  std::string shown(label);
  std::replace(shown.begin(), shown.end(), '_', ' ');
  if (!shown.empty()) {
    std::size_t pos = 0;
    const std::optional<char32_t> first = u8::next(shown, pos);
    if (first) shown = u8::to_upper_full(std::string_view(shown).substr(0, pos)) + shown.substr(pos);
  }
  return nlohmann::json{{"label", found_text_clip_chars(shown, kFactLabelChars)},
                        {"value", found_text_clip_chars(value, kFactValueChars)},
                        {"kind", "text"}};
}

bool is_site_root_address(std::string_view address) {
  const std::optional<url::Url> parsed = url::parse(address);
  return parsed && (parsed->path().empty() || parsed->path() == "/");
}

}  // namespace nomvel::app::work_lead
