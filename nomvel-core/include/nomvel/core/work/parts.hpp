#pragma once
// The parts a lead run splits its job into (one row of the canvas per part) and the inputs it pulls in, with the
// rules each must meet before it is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::core::work::parts {

enum class WorkHelperV1 : std::uint8_t { Browser, Computer, Connection, Research };

// What the part's mark shows: a site's host or a connection's name, exactly one of the two.
struct WorkPartServiceV1 {
  std::optional<std::string> host;
  std::optional<std::string> connection;
  friend bool operator==(const WorkPartServiceV1&, const WorkPartServiceV1&) = default;
};

// "Waiting" means waiting on the person: an entry question, a sign-in or a confirmation.
enum class WorkPartStateV1 : std::uint8_t { Planned, Running, Waiting, Done, Failed, Stopped };

// Why a part could not do its job, in closed words the canvas phrases.
enum class WorkPartReasonV1 : std::uint8_t { CouldntRead, SignedOut, BlockedByCheck, NotFound, SiteError, NoAnswer };

namespace need {
struct SignIn {
  std::string host;
  friend bool operator==(const SignIn&, const SignIn&) = default;
};
struct Check {
  std::string host;
  friend bool operator==(const Check&, const Check&) = default;
};
struct AllowSite {
  std::string host;
  friend bool operator==(const AllowSite&, const AllowSite&) = default;
};
struct ChooseFolder {
  friend bool operator==(const ChooseFolder&, const ChooseFolder&) = default;
};
struct AllowFolder {
  std::string path;
  friend bool operator==(const AllowFolder&, const AllowFolder&) = default;
};
struct UseConnection {
  std::string connection;
  std::optional<WorkPartReasonV1> reason;
  friend bool operator==(const UseConnection&, const UseConnection&) = default;
};
struct Connect {
  std::string connection;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Retry {
  std::optional<std::string> host;
  std::optional<WorkPartReasonV1> reason;
  friend bool operator==(const Retry&, const Retry&) = default;
};
}  // namespace need

// What the person can do so that a part can do its job; the fix sits on the part's row.
using WorkPartNeedV1 = std::variant<need::SignIn, need::Check, need::AllowSite, need::ChooseFolder, need::AllowFolder,
                                    need::UseConnection, need::Connect, need::Retry>;

struct WorkPartFactV1 {
  ids::WorkPartId id;
  // A short name such as "Stay", "Flights" or "Entry".
  std::string title;
  WorkHelperV1 helper = WorkHelperV1::Browser;
  std::optional<WorkPartServiceV1> service;
  std::string goal;
  WorkPartStateV1 state = WorkPartStateV1::Planned;
  // Unix epoch milliseconds as decimal text.
  std::optional<std::string> started_ms;
  std::optional<std::string> ended_ms;
  // What the part found, for people ("3 homes").
  std::optional<std::string> summary;
  // Only on a part that waits, or that ended without doing its job.
  std::optional<WorkPartNeedV1> need;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkPartFactV1&, const WorkPartFactV1&);
};

enum class WorkInputKindV1 : std::uint8_t { Memory, Skill, History, Notes, Tabs, Files, Connection, Work };

// Something the run pulled in: a skill's name, a note's or a Work's id, never content.
struct WorkInputFactV1 {
  WorkInputKindV1 kind = WorkInputKindV1::Memory;
  std::string label;
  std::optional<std::uint16_t> count;
  std::optional<std::string> reference;
  friend bool operator==(const WorkInputFactV1&, const WorkInputFactV1&) = default;
};

inline constexpr std::size_t kPartTitleChars = 24;
inline constexpr std::size_t kPartGoalChars = 200;
inline constexpr std::size_t kPartSummaryChars = 80;
inline constexpr std::size_t kConnectionNameChars = 40;
inline constexpr std::size_t kInputLabelChars = 40;
inline constexpr std::size_t kInputReferenceChars = 256;

enum class MillisReading : std::uint8_t { Absent, Value, Invalid };
struct DecimalMillis {
  MillisReading reading = MillisReading::Absent;
  std::uint64_t value = 0;
  friend bool operator==(const DecimalMillis&, const DecimalMillis&) = default;
};

// Absent without a text; otherwise a value only for exactly the decimal digits that writing an unsigned 64-bit
// value gives: no sign, no leading zero, no overflow. One value has one spelling, so stored times compare as text.
DecimalMillis parse_decimal_millis(std::optional<std::string_view> text);

WorkCheck need_is_valid(const WorkPartNeedV1& need);
// Texts, service and need, then the times the state calls for: none while planned, a start while running or
// waiting, an end (not before the start) once ended.
WorkCheck part_fact_is_valid(const WorkPartFactV1& part);
WorkCheck input_fact_is_valid(const WorkInputFactV1& input);

}  // namespace nomvel::core::work::parts
