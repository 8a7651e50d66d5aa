#pragma once
// What the blocker's fuzz targets hold compiled lists to: two lists are the same when their index, generic rules,
// counts and digest are, and the answers they give the page engine (which requests they block, what a document
// hides) are written out as one text, so that two readings can be compared and a hostile index is asked what the
// program would ask it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blocker/filter_index.hpp"
#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"

namespace nomvel::core::blocker::fuzzing {

inline const std::vector<GenericCosmeticRule>& generic_rules_of(const CompiledFilterLists& lists) {
  static const std::vector<GenericCosmeticRule> kNone;
  return lists.cosmetics.policy ? lists.cosmetics.policy->generic_rules : kNone;
}

inline bool same_lists(const CompiledFilterLists& a, const CompiledFilterLists& b) {
  return a.index && b.index && *a.index == *b.index && generic_rules_of(a) == generic_rules_of(b) &&
         a.counts == b.counts && a.digest == b.digest;
}

inline std::string answers_of(const CompiledFilterLists& lists) {
  struct Asked {
    std::string_view url;
    std::string_view source;
    std::uint8_t type;
  };
  static constexpr std::array<Asked, 8> kRequests{{
      {"https://x.ads.example/a.js", "https://site.example/", kRequestScript},
      {"https://ads.example/allowed/a.png", "https://site.example/", kRequestImage},
      {"https://tracker.example/t.js", "https://tracker.example/", kRequestScript},
      {"https://ads.example/a.js", "https://trusted.example/", kRequestScript},
      {"https://img.example/pixel/x/y.gif?a=1&b=%20", "https://site.example/", kRequestImage},
      {"https://example.com/", "", kRequestDocument},
      {"http://[::1]:8080/frame.html#top", "https://www.example.com/", kRequestSubdocument},
      {"https://user@shop.example.com:443/api/v1/xhr", "https://shop.example.com/", kRequestFetch},
  }};
  std::string out;
  for (const auto& asked : kRequests) {
    const FilterRequest request{asked.url, asked.source.empty() ? std::nullopt : std::optional(asked.source),
                                asked.type};
    out.push_back(lists.network && lists.network->blocks(request) ? 'B' : '-');
  }
  static const std::vector<std::string> kNames{".banner", "#ad", ".generic-ad", "#main"};
  for (const std::string_view page : {"https://www.example.com/", "https://shop.example.com/a?b", "not a url"}) {
    out += '\n';
    if (const auto payload = cosmetic_payload_for_document(lists.cosmetics, page)) {
      out += payload->style_sheet + '\n' + payload->generic_data + '\n' + payload->exceptions_json;
    } else {
      out += cosmetic_failure_text(payload.error());
    }
    if (const auto hidden = hidden_selectors_for_names(lists.cosmetics, page, kNames)) {
      for (const auto& selector : *hidden) out += '\n' + selector;
    }
  }
  for (const auto& call : scriptlet_calls(lists)) out += '\n' + call.name;
  return out;
}

}  // namespace nomvel::core::blocker::fuzzing
