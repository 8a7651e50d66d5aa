#pragma once
// Data of the "picks" object: things to choose between (stays, flights, products, jobs ...), led by their pictures,
// each with a price, facts, a rating, a route and a reason, and at most one of them recommended.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/record_media.hpp"

namespace nomvel::core::work {

// The order is the order of the wire texts.
enum class WorkPickFacetV1 : std::uint8_t {
  Stay,
  Flight,
  Product,
  Place,
  Restaurant,
  Job,
  Course,
  Video,
  Repo,
  Service,
  Company,
  Person,
  Event,
  Article,
  Other,
};
inline constexpr std::array<std::string_view, 15> kWorkPickFacetTexts = {
    "stay",    "flight",  "product", "place",  "restaurant", "job",   "course", "video",
    "repo",    "service", "company", "person", "event",      "article", "other"};

enum class WorkFactKindV1 : std::uint8_t { Text, Yes, No, Partial, Rating };
inline constexpr std::array<std::string_view, 5> kWorkFactKindTexts = {"text", "yes", "no", "partial", "rating"};

// A plan step may point at one item of a picks object; no object has more items than this.
inline constexpr std::size_t kMaxPicks = 12;

struct WorkPriceV1 {
  std::string display;                  // at most 64 characters
  std::optional<std::string> amount;    // a plain number
  std::optional<std::string> currency;  // three capital letters
  std::optional<std::string> was;       // the price before a reduction the source shows; at most 64 characters
  friend bool operator==(const WorkPriceV1&, const WorkPriceV1&) = default;
};

struct WorkPickFactV1 {
  std::string label;  // at most 20 characters
  std::string value;  // at most 120 characters
  WorkFactKindV1 kind = WorkFactKindV1::Text;
  friend bool operator==(const WorkPickFactV1&, const WorkPickFactV1&) = default;
};

struct WorkRatingV1 {
  std::string value;  // a plain number from 0 to max
  std::uint8_t max = 5;  // 5 or 10
  std::optional<std::uint32_t> count;
  friend bool operator==(const WorkRatingV1&, const WorkRatingV1&) = default;
};

struct WorkRouteV1 {
  std::string from;  // at most 40 characters
  std::string to;    // at most 40 characters
  std::optional<std::string> depart;    // at most 24 characters
  std::optional<std::string> arrive;    // at most 24 characters
  std::optional<std::string> duration;  // at most 16 characters
  std::uint8_t stops = 0;               // at most 5
  std::optional<std::string> carrier;       // at most 40 characters
  std::optional<std::string> carrier_host;  // a bare host name
  friend bool operator==(const WorkRouteV1&, const WorkRouteV1&) = default;
};

struct WorkPickV1 {
  std::string name;                     // one line, 1 to 200 characters
  std::optional<std::string> subtitle;  // one line, at most 80 characters
  std::vector<std::string> image_candidates;  // at most 3 https URLs
  std::optional<WorkRecordMediaRefV1> record_media;
  bool media_attempted = false;
  std::optional<std::string> logo_host;  // a bare host name
  std::optional<std::string> url;        // an https URL
  std::optional<WorkPriceV1> price;
  std::vector<WorkPickFactV1> facts;  // at most 4
  std::optional<WorkRatingV1> rating;
  std::optional<std::string> why;  // one line, at most 160 characters
  std::vector<std::string> tags;   // at most 3, each at most 16 characters
  bool recommended = false;        // at most one item of the object
  std::optional<WorkRouteV1> route;
  std::optional<std::string> when;      // at most 40 characters
  std::optional<std::string> duration;  // at most 16 characters
  std::optional<std::uint16_t> source;  // a source index
  friend bool operator==(const WorkPickV1&, const WorkPickV1&) = default;
};

struct WorkPicksData {
  WorkPickFacetV1 facet = WorkPickFacetV1::Other;
  std::vector<WorkPickV1> items;  // 1 to 12
  friend bool operator==(const WorkPicksData&, const WorkPicksData&) = default;
};

}  // namespace nomvel::core::work
