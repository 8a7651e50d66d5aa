#include "nomvel/app/work/address_cleaning.hpp"

#include <algorithm>

namespace nomvel::app {

std::vector<url::FormPair> query_pairs_without_utm_source(std::string_view query) {
  auto pairs = url::parse_form_urlencoded(query);
  std::erase_if(pairs, [](const url::FormPair& pair) { return pair.name == kUtmSourceKey; });
  return pairs;
}

std::string clean_address(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed) return std::string(address);
  const auto query = parsed->query();
  if (!query) return std::string(parsed->href());

  const auto pairs = query_pairs_without_utm_source(*query);
  const std::string_view before_query = parsed->href().substr(0, parsed->href_without_fragment().size() - query->size() - 1);
  std::string text(before_query);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    text += i == 0 ? '?' : '&';
    text += url::form_urlencode(pairs[i].name);
    text += '=';
    text += url::form_urlencode(pairs[i].value);
  }
  if (const auto fragment = parsed->fragment()) {
    text += '#';
    text += *fragment;
  }
  // The serializer's bytes are all the query may hold, so the text parses again to itself.
  const auto cleaned = url::parse(text);
  return cleaned ? std::string(cleaned->href()) : text;
}

}  // namespace nomvel::app
