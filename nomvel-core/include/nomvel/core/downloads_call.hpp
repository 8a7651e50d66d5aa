#pragma once
// The calls the front-end drives the download manager with, and the check the desktop command, the shell and the
// engine run before acting on one. The check looks at the call alone; whether the named download exists is the
// caller's matter.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::downloads {

namespace call {
struct Updates {
  friend bool operator==(const Updates&, const Updates&) = default;
};
struct RetryCleanup {
  friend bool operator==(const RetryCleanup&, const RetryCleanup&) = default;
};
struct List {
  std::optional<std::string> before;  // the cursor of the page to continue from
  std::uint32_t limit = 0;
  friend bool operator==(const List&, const List&) = default;
};
struct Cancel {
  std::string id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
// Stops receiving and keeps what was received for Resume.
struct Pause {
  std::string id;
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
  std::string id;
  friend bool operator==(const Resume&, const Resume&) = default;
};
// Publishes a finished download that was held for its type.
struct Keep {
  std::string id;
  friend bool operator==(const Keep&, const Keep&) = default;
};
// Deletes a finished download that was held for its type.
struct Discard {
  std::string id;
  friend bool operator==(const Discard&, const Discard&) = default;
};
struct Open {
  std::string id;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Reveal {
  std::string id;
  friend bool operator==(const Reveal&, const Reveal&) = default;
};
struct Forget {
  std::string id;
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};
// Made only inside the program, never read from or written to the front-end.
struct ClearSince {
  std::int64_t since = 0;  // the point in time from which to clear
  friend bool operator==(const ClearSince&, const ClearSince&) = default;
};
struct Preferences {
  friend bool operator==(const Preferences&, const Preferences&) = default;
};
struct ChooseDirectory {
  friend bool operator==(const ChooseDirectory&, const ChooseDirectory&) = default;
};
struct SetAskDestination {
  bool enabled = false;
  friend bool operator==(const SetAskDestination&, const SetAskDestination&) = default;
};
}  // namespace call

// Copied, moved, compared and destroyed out of line (downloads_call.cpp): the desktop, the shell, the engine and
// their tests each carry a call through several files.
using DownloadCall = base::OutOfLineVariant<
    std::variant<call::Updates, call::RetryCleanup, call::List, call::Cancel, call::Pause, call::Resume, call::Keep,
                 call::Discard, call::Open, call::Reveal, call::Forget, call::Clear, call::ClearSince,
                 call::Preferences, call::ChooseDirectory, call::SetAskDestination>>;

inline constexpr std::uint32_t kDownloadListMaxLimit = 100;

// Identifiers in canonical text, a page of 1 to 100 entries, a clearing point after zero; the calls without data
// always pass.
bool download_call_is_valid(const DownloadCall& call);

namespace call {
// Beside the alternatives, where lookup through the union's type finds it.
NOMVEL_JSON_TYPE(DownloadCall);
}  // namespace call

}  // namespace nomvel::core::downloads

// Compiled once, in downloads_call.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::downloads::DownloadCall::Union>;
