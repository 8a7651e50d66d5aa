#pragma once
// Data of the "plan" object (time-ordered steps, drawn as a timeline or as a calendar of its days) and of the "list"
// object (items without time order: to-dos, messages, reading, requirements, questions).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::core::work {

// A label with its value, such as a plan's total or a plot's headline.
struct WorkLabelledV1 {
  std::string label;
  std::string value;
  friend bool operator==(const WorkLabelledV1&, const WorkLabelledV1&) = default;
};

// ---- "plan" -----------------------------------------------------------------------------------------------------

// The order is the order of the wire texts.
enum class WorkPlanStepKindV1 : std::uint8_t { Travel, Stay, Event, Task, Milestone, Note };
inline constexpr std::array<std::string_view, 6> kWorkPlanStepKindTexts = {"travel", "stay",      "event",
                                                                           "task",   "milestone", "note"};

// One item of a picks object.
struct WorkPickRefV1 {
  ids::WorkArtifactId artifact;
  std::uint16_t index = 0;  // 0-based
  friend bool operator==(const WorkPickRefV1&, const WorkPickRefV1&) = default;
};

struct WorkPlanStepV1 {
  std::optional<std::string> when;  // one line, at most 32 characters
  std::optional<std::string> date;  // a real day written YYYY-MM-DD
  std::string title;                // one line, 1 to 80 characters
  std::optional<std::string> detail;  // one line, at most 280 characters
  WorkPlanStepKindV1 kind = WorkPlanStepKindV1::Task;
  std::optional<std::string> cost;   // at most 24 characters
  std::optional<std::string> place;  // at most 40 characters
  std::optional<WorkPickRefV1> pick;
  std::optional<std::uint16_t> source;
  friend bool operator==(const WorkPlanStepV1&, const WorkPlanStepV1&) = default;
};

struct WorkPlanData {
  std::vector<WorkPlanStepV1> steps;  // 1 to 40 (0 where the caller allows empty objects)
  std::optional<WorkLabelledV1> total;  // label and value at most 24 characters each
  bool checkable = false;  // steps can be ticked off
  bool calendar = false;   // drawn as a calendar of days
  friend bool operator==(const WorkPlanData&, const WorkPlanData&) = default;
};

// YYYY-MM-DD naming a day that exists, in the years 1900 to 2199.
bool is_plan_date(std::string_view text);

// ---- "list" -----------------------------------------------------------------------------------------------------

enum class WorkListStyleV1 : std::uint8_t { Todo, Messages, Reading, Requirements, Questions };
inline constexpr std::array<std::string_view, 5> kWorkListStyleTexts = {"todo", "messages", "reading",
                                                                        "requirements", "questions"};

enum class WorkListPriorityV1 : std::uint8_t { High };
inline constexpr std::array<std::string_view, 1> kWorkListPriorityTexts = {"high"};

// Where a list item came from; every field optional.
struct WorkListFromV1 {
  std::optional<std::string> host;   // a bare host name
  std::optional<std::string> app;    // at most 24 characters
  std::optional<std::string> who;    // at most 40 characters
  std::optional<std::string> when;   // at most 32 characters
  std::optional<std::string> quote;  // at most 200 characters, line feeds allowed
  std::optional<std::string> url;    // an https URL
  friend bool operator==(const WorkListFromV1&, const WorkListFromV1&) = default;
};

struct WorkListItemV1 {
  std::string title;                  // one line, 1 to 90 characters
  std::optional<std::string> detail;  // one line, at most 280 characters
  std::optional<std::string> due;     // at most 32 characters
  std::optional<WorkListPriorityV1> priority;
  bool done = false;
  std::optional<WorkListFromV1> from;
  std::optional<std::uint16_t> source;
  // The exact source of the record whose picture `record_media` is; required with it.
  std::optional<std::uint16_t> record_source;
  std::optional<WorkRecordMediaRefV1> record_media;
  bool media_attempted = false;
  friend bool operator==(const WorkListItemV1&, const WorkListItemV1&) = default;
};

struct WorkListData {
  WorkListStyleV1 style = WorkListStyleV1::Todo;
  std::vector<WorkListItemV1> items;  // 1 to 40 (0 where the caller allows empty objects)
  friend bool operator==(const WorkListData&, const WorkListData&) = default;
};

}  // namespace nomvel::core::work
