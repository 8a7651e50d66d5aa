#include "nomvel/desktop/data_call_commands.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <variant>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/time.hpp"

namespace nomvel::desktop {

namespace {

enum class CallFailure : std::uint8_t { Invalid, Unavailable, Capacity };

// Every call's error type begins with these three.
template <class Code>
Code call_failure_code(CallFailure failure) {
  switch (failure) {
    case CallFailure::Invalid: return Code::Invalid;
    case CallFailure::Unavailable: return Code::Unavailable;
    case CallFailure::Capacity: break;
  }
  return Code::Capacity;
}

std::chrono::seconds listed_reply_limit(std::string_view command) { return shell_reply_limit(command).value(); }

constexpr std::size_t kMaxZoomSiteBytes = 253;

// ---- The six calls ------------------------------------------------------------------------------------------------
// Each names its records, its shell kind, who may call it and its permits; the wait is the command's listed one.

struct HistoryCalls {
  using Call = ipc::HistoryCall;
  using Response = ipc::HistoryResponse;
  using Error = ipc::history_response::Error;
  static constexpr std::string_view kName = "history_call";
  static constexpr std::uint8_t kKind = app::shell_kind::kHistoryCall;
  static constexpr InvokeCallerSet kCallers = InvokeCallerSet::PanelOrBrowserWindows;
  static constexpr std::uint32_t kPermits = 2;
  static bool valid(const Call& call) { return ipc::history_call_is_valid(call); }
};

struct ZoomCalls {
  using Call = ipc::zoom::ZoomCall;
  using Response = ipc::zoom::ZoomResponse;
  using Error = ipc::zoom::zoom_response::Error;
  static constexpr std::string_view kName = "zoom_call";
  static constexpr std::uint8_t kKind = app::shell_kind::kZoomCall;
  static constexpr InvokeCallerSet kCallers = InvokeCallerSet::BrowserWindows;
  static constexpr auto kPermits = static_cast<std::uint32_t>(ipc::zoom::kZoomCallsInFlight);
  // Only the site of a "forget" has a bound; the shell knows which sites hold a level.
  static bool valid(const Call& call) {
    const auto* forget = std::get_if<ipc::zoom::zoom_call::Forget>(&call);
    return forget == nullptr || (!forget->site.empty() && forget->site.size() <= kMaxZoomSiteBytes);
  }
};

struct BrowsingDataCalls {
  using Call = ipc::BrowsingDataCall;
  using Response = ipc::BrowsingDataResponse;
  using Error = ipc::browsing_data_response::Error;
  static constexpr std::string_view kName = "browsing_data_call";
  static constexpr std::uint8_t kKind = app::shell_kind::kBrowsingDataCall;
  static constexpr InvokeCallerSet kCallers = InvokeCallerSet::BrowserWindows;
  static constexpr std::uint32_t kPermits = 2;
  static bool valid(const Call& call) { return ipc::browsing_data_call_is_valid(call); }
};

struct TimeCalls {
  using Call = ipc::time::TimeCall;
  using Response = ipc::time::TimeResponse;
  using Error = ipc::time::time_response::Error;
  static constexpr std::string_view kName = "time_call";
  static constexpr std::uint8_t kKind = app::shell_kind::kTimeCall;
  static constexpr InvokeCallerSet kCallers = InvokeCallerSet::BrowserWindows;
  static constexpr auto kPermits = static_cast<std::uint32_t>(ipc::time::kTimeCallsInFlight);
  static bool valid(const Call& call) { return ipc::time_call_is_valid(call); }
};

struct BookmarkCalls {
  using Call = ipc::BookmarkCall;
  using Response = ipc::BookmarkResponse;
  using Error = ipc::bookmark_response::Error;
  static constexpr std::string_view kName = "bookmark_call";
  static constexpr std::uint8_t kKind = app::shell_kind::kBookmarkCall;
  static constexpr InvokeCallerSet kCallers = InvokeCallerSet::BrowserWindows;
  static constexpr std::uint32_t kPermits = 4;
  static bool valid(const Call& call) { return ipc::bookmark_call_is_valid(call); }
};

struct DownloadCalls {
  using Call = core::downloads::DownloadCall;
  using Response = core::downloads::DownloadResponse;
  using Error = core::downloads::response::Error;
  static constexpr std::string_view kName = "download_call";
  static constexpr std::uint8_t kKind = app::shell_kind::kDownloadCall;
  static constexpr InvokeCallerSet kCallers = InvokeCallerSet::PanelOrBrowserWindows;
  static constexpr std::uint32_t kPermits = 4;
  static bool valid(const Call& call) { return core::downloads::download_call_is_valid(call); }
  // Choosing a folder waits for the person; every other kind is the download manager's own quick answer, so a
  // permit is pinned for a day only while the person has the folder picker open.
  static std::chrono::seconds limit(const Call& call) {
    return std::holds_alternative<core::downloads::call::ChooseDirectory>(call) ? kLongDownloadCallLimit
                                                                                 : listed_reply_limit(kName);
  }
};

template <class Calls>
std::chrono::seconds calls_limit(const typename Calls::Call& call) {
  if constexpr (requires { Calls::limit(call); }) {
    return Calls::limit(call);
  } else {
    return listed_reply_limit(Calls::kName);
  }
}

template <class Calls>
CallGate& calls_gate() {
  static CallGate gate(Calls::kPermits);
  return gate;
}

// ---- The common steps ---------------------------------------------------------------------------------------------

template <class Calls>
CommandAnswer call_failure(CallFailure failure) {
  using Code = decltype(Calls::Error::error);
  return answer_value(typename Calls::Response(typename Calls::Error{call_failure_code<Code>(failure)}));
}

template <class Calls>
std::expected<PreparedDataCall, CommandAnswer> prepare_calls(const CommandCall& call, platform::Clock& clock) {
  const auto refuse = [](CallFailure failure) { return std::unexpected(call_failure<Calls>(failure)); };
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) return std::unexpected(std::move(expected).error());
  auto record = future_argument<typename Calls::Call>(call, 1);
  if (!record) return std::unexpected(std::move(record).error());
  if (!future_admits_caller(call, Calls::kCallers)) return refuse(CallFailure::Unavailable);
  if (commands_closed(call.context)) return refuse(CallFailure::Unavailable);
  if (!Calls::valid(*record)) return refuse(CallFailure::Invalid);
  // Only the canonical writing names the profile: lower case or any other length is refused.
  const auto profile = core::parse_canonical_ulid(*expected);
  if (!profile) return refuse(CallFailure::Invalid);
  const auto manager = call.context.app().manager;
  const auto services = manager ? manager->state.try_state<AppServices>() : nullptr;
  if (!services) return refuse(CallFailure::Unavailable);
  auto permit = calls_gate<Calls>().try_take();
  if (!permit) return refuse(CallFailure::Capacity);

  auto ends = base::make_reply<std::string>(clock);
  std::move_only_function<void(typename Calls::Response)> reply(
      [sender = std::move(ends.sender), permit = std::move(*permit)](typename Calls::Response response) mutable {
        sender.send(json::write(response));
      });
  const std::chrono::seconds limit = calls_limit<Calls>(*record);
  return PreparedDataCall{services->shell,
                          app::data_call_message(Calls::kKind, std::move(*record), std::move(reply),
                                                 core::ids::ProfileId(*profile)),
                          std::move(ends.receiver), limit, call_failure<Calls>(CallFailure::Unavailable)};
}

using PrepareCalls = std::expected<PreparedDataCall, CommandAnswer> (*)(const CommandCall&, platform::Clock&);

// The program's body of every call command: the runtime's timer and clock.
asio::awaitable<CommandAnswer> program_data_call(const CommandCall& call) { return run_data_call(call); }

struct DataCallEntry {
  std::string_view name;
  PrepareCalls prepare;
  AsyncCommandBody body;
  CallGate& (*gate)();
};
template <class Calls>
constexpr DataCallEntry data_call_entry() {
  return DataCallEntry{Calls::kName, &prepare_calls<Calls>, &program_data_call, &calls_gate<Calls>};
}
constexpr std::array<DataCallEntry, 6> kDataCalls{{
    data_call_entry<HistoryCalls>(),
    data_call_entry<ZoomCalls>(),
    data_call_entry<BrowsingDataCalls>(),
    data_call_entry<TimeCalls>(),
    data_call_entry<BookmarkCalls>(),
    data_call_entry<DownloadCalls>(),
}};

const DataCallEntry* data_call_entry_of(std::string_view name) {
  const auto found = std::ranges::find(kDataCalls, name, &DataCallEntry::name);
  return found == kDataCalls.end() ? nullptr : &*found;
}

}  // namespace

std::optional<CallGate::Permit> CallGate::try_take() {
  std::uint32_t taken = taken_.load(std::memory_order_acquire);
  while (taken < permits_) {
    if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel)) return std::optional<Permit>(*this);
  }
  return std::nullopt;
}

CallGate* data_call_gate(std::string_view command) {
  const DataCallEntry* entry = data_call_entry_of(command);
  return entry == nullptr ? nullptr : &entry->gate();
}

std::expected<PreparedDataCall, CommandAnswer> prepare_data_call(const CommandCall& call, platform::Clock& clock) {
  const DataCallEntry* entry = data_call_entry_of(call.command.name);
  if (entry == nullptr) return std::unexpected(failure_null());
  return entry->prepare(call, clock);
}

AsyncCommandBody data_call_body(std::string_view name) {
  const DataCallEntry* entry = data_call_entry_of(name);
  return entry == nullptr ? nullptr : entry->body;
}

}  // namespace nomvel::desktop
