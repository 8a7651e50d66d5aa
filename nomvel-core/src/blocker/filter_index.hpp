#pragma once
// The compiled filter lists' index, shared by the compiler and the compiled-blocker file that keeps it on disk.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nomvel/core/blocker/filter_lists.hpp"

namespace nomvel::core::blocker {

namespace filter_lists {

constexpr std::string_view kSourcesDigestTag = "nomvel/blocker/filter-sources/v1";

using TypeMask = std::uint16_t;
constexpr TypeMask type_bit(std::uint8_t code) { return static_cast<TypeMask>(1U << code); }
constexpr TypeMask kAllTypes = 0x0FFF;
// A rule without type options applies to every request but a top-level document.
constexpr TypeMask kDefaultTypes = kAllTypes & static_cast<TypeMask>(~type_bit(kRequestDocument));

constexpr std::uint8_t kPartyAny = 0;
constexpr std::uint8_t kPartyThird = 1;
constexpr std::uint8_t kPartyFirst = 2;

// What an exception turns off beyond its own requests.
constexpr std::uint8_t kExceptDocument = 1;
constexpr std::uint8_t kExceptElementHiding = 2;
constexpr std::uint8_t kExceptGenericHiding = 4;

struct NetworkRule {
  std::vector<std::string> segments;  // the pattern between its wildcards
  bool domain_anchor = false;
  bool start_anchor = false;
  bool end_anchor = false;
  bool match_case = false;
  bool important = false;
  bool exception = false;
  TypeMask types = kDefaultTypes;
  std::uint8_t party = kPartyAny;
  std::uint8_t excepts = 0;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

struct RuleBuckets {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_token;
  std::vector<std::uint32_t> untokened;
  friend bool operator==(const RuleBuckets&, const RuleBuckets&) = default;
};

struct CosmeticRule {
  std::string selector;
  std::vector<std::string> exclude_domains;
  friend bool operator==(const CosmeticRule&, const CosmeticRule&) = default;
};

}  // namespace filter_lists

struct FilterIndex {
  std::vector<filter_lists::NetworkRule> rules;
  filter_lists::RuleBuckets blocks;
  filter_lists::RuleBuckets exceptions;
  std::vector<std::uint32_t> page_exceptions;  // exceptions that turn off blocking or hiding on whole documents
  // Cosmetic: per listed domain the hides and exceptions naming it, hides whose domains are all excluded, and the
  // generic bare class and id hides by their name.
  std::unordered_map<std::string, std::vector<std::uint32_t>> hides_by_domain;
  std::vector<filter_lists::CosmeticRule> hides;
  std::unordered_map<std::string, std::vector<std::string>> exceptions_by_domain;
  std::unordered_set<std::string> generic_exceptions;
  std::unordered_map<std::string, std::string> class_id_hides;
  std::vector<ScriptletCall> scriptlets;
  // By content, whatever order the maps hold it in: a compiled-blocker file reads back to an equal index.
  friend bool operator==(const FilterIndex&, const FilterIndex&) = default;
};

// Gives `compiled` the two halves over `index` and the cosmetic policy of the generic rules.
void assemble_filter_lists(CompiledFilterLists& compiled, FilterIndex index,
                           std::vector<GenericCosmeticRule> generic_rules);

}  // namespace nomvel::core::blocker
