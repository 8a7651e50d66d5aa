#pragma once
// Data of the "media" object (an image, a video or an audio item at a web address, optionally from a known video
// provider) and of the "subject" object (one item of an outside service in the service's own words: a pull
// request, an issue, a thread, with its handle there, its state, the people involved, facts, labels and address).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

// ---- "media" ----------------------------------------------------------------------------------------------------

// The order is the order of the wire texts.
enum class WorkMediaKindV1 : std::uint8_t { Image, Video, Audio };
inline constexpr std::array<std::string_view, 3> kWorkMediaKindTexts = {"image", "video", "audio"};

enum class WorkMediaProviderV1 : std::uint8_t { Youtube, Vimeo, File };
inline constexpr std::array<std::string_view, 3> kWorkMediaProviderTexts = {"youtube", "vimeo", "file"};

// A day: a start offset past it points nowhere in any recording the canvas plays.
inline constexpr std::uint32_t kMaxMediaStartSecs = 86400;

struct WorkMediaData {
  WorkMediaKindV1 medium = WorkMediaKindV1::Image;
  std::string url;                    // an https URL
  std::optional<std::string> title;   // one line, at most 80 characters
  std::optional<WorkMediaProviderV1> provider;
  std::optional<std::string> poster;    // an https URL
  std::optional<std::string> duration;  // at most 16 characters
  std::optional<std::uint32_t> start_secs;  // at most a day
  friend bool operator==(const WorkMediaData&, const WorkMediaData&) = default;
};

// Whether `host`, lowered in ASCII case, is one of the provider's own hosts or a name under one of them. "file" has
// no hosts of its own.
bool is_media_provider_host(WorkMediaProviderV1 provider, std::string_view host);

// ---- "subject" --------------------------------------------------------------------------------------------------

enum class WorkSubjectToneV1 : std::uint8_t { Active, Done, Waiting, Blocked, Closed };
inline constexpr std::array<std::string_view, 5> kWorkSubjectToneTexts = {"active", "done", "waiting", "blocked",
                                                                          "closed"};

struct WorkSubjectStateV1 {
  std::string label;  // at most 20 characters, in the service's words ("Open", "Merged" ...)
  WorkSubjectToneV1 tone = WorkSubjectToneV1::Active;
  friend bool operator==(const WorkSubjectStateV1&, const WorkSubjectStateV1&) = default;
};

struct WorkSubjectData {
  std::string noun;                       // the service's word for the item, at most 24 characters
  std::optional<std::string> reference;   // its handle at the service, one line, at most 48 characters
  std::string title;                      // one line, 1 to 160 characters
  std::optional<WorkSubjectStateV1> state;
  std::vector<WorkLabelledV1> people;  // at most 4: role at most 20 characters, name at most 40
  std::vector<WorkLabelledV1> facts;   // at most 6: label at most 20 characters, value at most 40
  std::vector<std::string> labels;     // at most 6, each at most 24 characters
  std::optional<std::string> summary;  // at most 400 characters of plain text with only bold and code
  std::string url;                     // its public https address
  friend bool operator==(const WorkSubjectData&, const WorkSubjectData&) = default;
};

NOMVEL_JSON_TYPE(WorkMediaKindV1);
NOMVEL_JSON_TYPE(WorkMediaProviderV1);
NOMVEL_JSON_TYPE(WorkSubjectToneV1);
NOMVEL_JSON_TYPE(WorkSubjectStateV1);

}  // namespace nomvel::core::work
