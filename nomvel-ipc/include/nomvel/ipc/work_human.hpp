#pragma once
// The hand-over records of Work (module "nomvel_ipc::work::human"): the pages a Work handed to the person because
// only the person can go on there (a sign-in, a bot check, a permission, a decision, a sensitive step), where the
// front-end shows one, and the answers of the hand-over commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/ipc/typed_event.hpp"
#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::human {

namespace human_ids = ::nomvel::core::work::ids;

// A Work's hand-over pages changed, or its document did: read the current hand-over pages again.
struct WorkHumanChangedV1 {
  std::string profile;
  human_ids::WorkId work;
  friend bool operator==(const WorkHumanChangedV1&, const WorkHumanChangedV1&) = default;
};
NOMVEL_JSON_TYPE(WorkHumanChangedV1);

namespace events {
// The one Work event whose name carries the page-event prefix.
inline constexpr TypedEvent<WorkHumanChangedV1> kWorkHumanChanged{"nomvel:work-human-changed"};
}  // namespace events

// One handed-over page: the worker attempt and the step that hold it, and the generation that, with them, names the
// held page. Every hand-over command names the page by all three.
struct WorkHumanPageIdV1 {
  human_ids::WorkAttemptId attempt;
  human_ids::WorkStepId step;
  std::uint32_t generation = 0;
  friend bool operator==(const WorkHumanPageIdV1&, const WorkHumanPageIdV1&) = default;
};

// Where the front-end wants the page shown: logical points from the top-left corner of the window's native content
// view. Unsigned, so a rectangle is never placed at negative coordinates.
struct WorkHumanRegionV1 {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WorkHumanRegionV1&, const WorkHumanRegionV1&) = default;
};

enum class WorkHumanPhaseV1 : std::uint8_t { Reading, WaitingForHuman, Presenting, Presented, Continuing, Released };

enum class WorkHumanReasonV1 : std::uint8_t {
  SignIn,
  Challenge,
  Permission,
  Verification,
  UserDecision,
  SensitiveEffect,
  UnsupportedInteraction,
};

// The person's statement, when giving a page back, about the session used on it. Neither choice lets sensitive page
// content go to a model provider.
enum class WorkHumanAccountV1 : std::uint8_t { Anonymous, SignedInPublicOnly };

struct WorkHumanPageV1 {
  WorkHumanPageIdV1 id;
  WorkHumanPhaseV1 phase = WorkHumanPhaseV1::Reading;
  WorkHumanReasonV1 reason = WorkHumanReasonV1::SignIn;
  // When it runs out, Work goes on without the page.
  std::uint32_t remaining_millis = 0;
  std::string document_revision;
  bool can_continue = false;
  bool can_extend = false;
  // The page runs in Work's own website data, so a check solved here usually carries over.
  bool work_memory = false;
  friend bool operator==(const WorkHumanPageV1&, const WorkHumanPageV1&) = default;
};

// A failed command answers `accepted` false, no pages and the failure.
struct WorkHumanResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  human_ids::WorkId work;
  bool accepted = false;
  std::vector<WorkHumanPageV1> pages;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkHumanResponseV1&, const WorkHumanResponseV1&) = default;
};

// What a fresh native check of a handed-over page found. `Clear` only reports it: it grants no actor or account
// authority.
enum class WorkHumanCheckOutcomeV1 : std::uint8_t { Waiting, Clear, OpenPage, Unavailable };

struct WorkHumanCheckResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  human_ids::WorkId work;
  WorkHumanPageIdV1 page;
  WorkHumanCheckOutcomeV1 outcome = WorkHumanCheckOutcomeV1::Waiting;
  friend bool operator==(const WorkHumanCheckResponseV1&, const WorkHumanCheckResponseV1&) = default;
};

NOMVEL_JSON_TYPE(WorkHumanPageIdV1);
NOMVEL_JSON_TYPE(WorkHumanRegionV1);
NOMVEL_JSON_TYPE(WorkHumanPhaseV1);
NOMVEL_JSON_TYPE(WorkHumanReasonV1);
NOMVEL_JSON_TYPE(WorkHumanAccountV1);
NOMVEL_JSON_TYPE(WorkHumanPageV1);
NOMVEL_JSON_TYPE(WorkHumanResponseV1);
NOMVEL_JSON_TYPE(WorkHumanCheckOutcomeV1);
NOMVEL_JSON_TYPE(WorkHumanCheckResponseV1);

}  // namespace nomvel::ipc::work::human
