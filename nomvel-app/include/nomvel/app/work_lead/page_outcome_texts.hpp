#pragma once
// What the lead and the person are told when a page step settles, and the small tests on steps and results that the
// step outcomes, the local steps and the consent questions share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead {

inline constexpr std::uint8_t kPageOutcomeNone = 20;
inline constexpr std::string_view kPageAccountContentRule =
    " Never substitute help-center or documentation pages for the person's account content. Page result: ";

// The lead's sentence for a settled page: the guidance of the outcome kind, the account-content rule, the page's text.
std::string page_outcome_guidance(std::string_view result_text, std::uint8_t outcome_kind);

// The one result item of a read step, when it placed cited records or findings.
struct PageReadItem {
  enum class Kind : std::uint8_t { Records, Findings, Other } kind = Kind::Other;
  std::size_t count = 0;
};

// The person's line for a read step with `item_count` items; `only_item` is its item when it has exactly one.
std::string page_read_summary(std::size_t item_count, std::optional<PageReadItem> only_item);

// A source of a page result: the step evidence's identifier and index.
struct PageSourceRef {
  std::array<std::uint64_t, 2> id{};
  std::uint16_t index = 0;
  friend bool operator==(const PageSourceRef&, const PageSourceRef&) = default;
};

inline constexpr std::size_t kInterleavedSourcesMax = 96;
inline constexpr std::size_t kInterleavedDepthMax = 64;

// The first source of every result, then the second of every result, up to the 64th; each reference once; at most
// 96 in all.
std::vector<PageSourceRef> interleave_page_sources(std::span<const std::vector<PageSourceRef>> results);

inline constexpr std::size_t kPrivateRepeatRun = 24;

// Whether a search query repeats a run of 24 consecutive bytes of a private text, ignoring ASCII letter case.
bool repeats_private_text(std::string_view query, std::span<const std::string> private_texts);

}  // namespace nomvel::app::work_lead
