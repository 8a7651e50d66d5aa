#pragma once
// The person's hand-over commands: the pages a Work handed to the person (a sign-in, a bot check, a permission…),
// listed, presented in a region of the window, continued with the person's account answer, given back, given more
// time, and checked for whether the page still shows its check. Every command first confirms, through the Work
// product view, that the store serves the expected profile and holds the Work; once the arguments are read, every
// refusal travels in the answer.
//
// The check never holds the hand-over registry's lock across a wait: each look at a page is one locked visit, and
// the pause between polls is a timer on the runtime.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_product.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

namespace human = ipc::work::human;

inline constexpr std::chrono::milliseconds kHumanCheckPollPause{25};
// A probe answers within this; the check stops polling after it even if the probe does not say so itself.
inline constexpr std::chrono::seconds kHumanProbeLimit{2};

// ---- The hand-over registry --------------------------------------------------------------------------------------

namespace human_operation {
struct List {};
struct Present {
  human::WorkHumanPageIdV1 page;
  human::WorkHumanRegionV1 region;
};
struct Continue {
  human::WorkHumanPageIdV1 page;
  human::WorkHumanAccountV1 account;
};
struct Release {
  human::WorkHumanPageIdV1 page;
};
struct Extend {
  human::WorkHumanPageIdV1 page;
};
}  // namespace human_operation
using WorkHumanOperation = std::variant<human_operation::List, human_operation::Present, human_operation::Continue,
                                        human_operation::Release, human_operation::Extend>;

// Where a handed-over page's hold stands; the front-end sees the last three as continuing, continuing and released.
enum class HumanHoldPhase : std::uint8_t { WaitingForPerson, Presenting, Presented, Continuing, ReadyToResume, Released };

// A snapshot of a page's hold; without a deadline the page holds nothing (also what a broken lock reads as).
struct HumanHold {
  std::optional<platform::Clock::time_point> deadline;
  std::uint64_t document_revision = 0;
  std::uint32_t generation = 0;
  HumanHoldPhase phase = HumanHoldPhase::WaitingForPerson;
  human::WorkHumanReasonV1 kind = human::WorkHumanReasonV1::SignIn;
};

// A running probe of whether a page's check is still on the page; it belongs to the page and may be shared.
class HumanProbe {
 public:
  virtual ~HumanProbe() = default;
};

// What a probe poll answers.
inline constexpr std::uint8_t kHumanProbeNoAnswer = 0;
inline constexpr std::uint8_t kHumanProbeWaiting = 1;
inline constexpr std::uint8_t kHumanProbeClear = 2;

// One page entry of the registry, seen under the registry's lock only.
class HandOverPage {
 public:
  virtual ~HandOverPage() = default;
  // The entry was released.
  virtual bool released() const = 0;
  // The page's person resource was released, finished or closed.
  virtual bool resource_ended() const = 0;
  virtual HumanHold read_hold() const = 0;
  // A fresh probe of the page at `generation`, a running one shared, or none.
  virtual std::shared_ptr<HumanProbe> start_probe(std::uint32_t generation) = 0;
  virtual std::uint8_t poll_probe(std::uint32_t generation, const HumanProbe& probe) = 0;
};

// The registry of the pages Work handed to the person, in the host's managed state.
class HandOverPages {
 public:
  virtual ~HandOverPages() = default;
  // Applies `operation` to the pages of `work` for `profile`: whether a change was applied (a listing applies
  // none), "invalid" for an operation the page's state does not allow, "unavailable" for a broken lock.
  virtual std::expected<bool, ipc::work::WorkFailureV1> apply(core::ids::ProfileId profile,
                                                               core::work::ids::WorkId work,
                                                               const WorkHumanOperation& operation) = 0;
  virtual std::expected<std::vector<human::WorkHumanPageV1>, ipc::work::WorkFailureV1> list_pages(
      core::ids::ProfileId profile, core::work::ids::WorkId work) = 0;
  // Runs `visit` on the entry of `page` (by its attempt and step) under the registry's lock; false, without running
  // it, when the entry is missing or the lock is broken.
  virtual bool visit(const human::WorkHumanPageIdV1& page, const std::function<void(HandOverPage&)>& visit) = 0;
};

// The answer of the five listing and operation commands; never fails the invoke.
template <class Timer = asio::steady_timer>
asio::awaitable<human::WorkHumanResponseV1> build_work_human_view(const CommandCall& call, std::string expected,
                                                                  core::work::ids::WorkId work,
                                                                  WorkHumanOperation operation,
                                                                  platform::Clock& clock = platform::real_clock());

// The check of one page against its hold; "unavailable" for everything that is not an answer.
template <class Timer = asio::steady_timer>
asio::awaitable<human::WorkHumanCheckOutcomeV1> check_human_page(const CommandCall& call, std::string_view expected,
                                                                 core::work::ids::WorkId work,
                                                                 human::WorkHumanPageIdV1 page,
                                                                 platform::Clock& clock = platform::real_clock());

// The five listing and operation commands, the operation built from the arguments after `expectedProfile` and
// `work` in their declared order; and the check. The timer type is a parameter for the tests' manual clock.
template <class Operation, class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_human_operation_command(const CommandCall& call,
                                                            platform::Clock& clock = platform::real_clock());
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_human_check_command(const CommandCall& call,
                                                        platform::Clock& clock = platform::real_clock());

// Steps of the check, compiled once.
// Whether the hold still stands for `page` now: a deadline in the future, the page's generation, neither the entry
// nor its resource ended.
bool human_hold_stands(const HandOverPage& entry, const HumanHold& hold, const human::WorkHumanPageIdV1& page,
                       platform::Clock::time_point now);
// The first look: the outcome when it ends the check, else the probe to poll.
std::expected<std::shared_ptr<HumanProbe>, human::WorkHumanCheckOutcomeV1> begin_human_check(
    HandOverPages& registry, const human::WorkHumanPageIdV1& page, platform::Clock::time_point now);
// One poll under the lock: the outcome, or none to poll again after the pause.
std::optional<human::WorkHumanCheckOutcomeV1> poll_human_check(HandOverPages& registry,
                                                               const human::WorkHumanPageIdV1& page,
                                                               const HumanProbe& probe,
                                                               platform::Clock::time_point now);

// The caller, among the browser callers, under the hand-over commands' shared admission name "work_human".
bool admits_hand_over_caller(const CommandCall& call);

// The registry kept in the host's managed state, or none.
std::shared_ptr<HandOverPages> program_hand_over_pages(const CommandCall& call);

// The six hand-over commands, or none for any other name.
AsyncCommandBody work_human_body(std::string_view name);

// ---- Template definitions ------------------------------------------------------------------------------------------

template <class Timer>
asio::awaitable<human::WorkHumanResponseV1> build_work_human_view(const CommandCall& call, std::string expected,
                                                                  core::work::ids::WorkId work,
                                                                  WorkHumanOperation operation,
                                                                  platform::Clock& clock) {
  human::WorkHumanResponseV1 out;
  out.work = work;
  const auto refuse = [&](ipc::work::WorkFailureV1 code) {
    out.profile = std::move(expected);
    out.error = code;
    return std::move(out);
  };
  if (!admits_hand_over_caller(call)) {
    co_return refuse(ipc::work::WorkFailureV1::Unavailable);
  }
  const auto profile = co_await build_work_product_view<Timer>(call, expected, work, clock);
  if (!profile) co_return refuse(profile.error());
  const auto registry = program_hand_over_pages(call);
  if (!registry) co_return refuse(ipc::work::WorkFailureV1::Unavailable);
  const auto applied = registry->apply(*profile, work, operation);
  if (!applied) co_return refuse(applied.error());
  auto pages = registry->list_pages(*profile, work);
  if (!pages) co_return refuse(pages.error());
  out.profile = std::move(expected);
  out.accepted = *applied;
  out.pages = std::move(*pages);
  co_return out;
}

template <class Timer>
asio::awaitable<human::WorkHumanCheckOutcomeV1> check_human_page(const CommandCall& call, std::string_view expected,
                                                                 core::work::ids::WorkId work,
                                                                 human::WorkHumanPageIdV1 page,
                                                                 platform::Clock& clock) {
  using Outcome = human::WorkHumanCheckOutcomeV1;
  if (!admits_hand_over_caller(call)) co_return Outcome::Unavailable;
  if (!co_await build_work_product_view<Timer>(call, expected, work, clock)) co_return Outcome::Unavailable;
  const auto registry = program_hand_over_pages(call);
  if (!registry) co_return Outcome::Unavailable;
  const auto started = clock.now();
  auto probe = begin_human_check(*registry, page, started);
  if (!probe) co_return probe.error();
  for (;;) {
    if (const auto outcome = poll_human_check(*registry, page, **probe, clock.now())) co_return *outcome;
    if (clock.now() - started >= kHumanProbeLimit) co_return Outcome::Unavailable;
    Timer pause(co_await asio::this_coro::executor, kHumanCheckPollPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

template <class Operation, class Timer>
asio::awaitable<CommandAnswer> work_human_operation_command(const CommandCall& call, platform::Clock& clock) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto work = future_argument<core::work::ids::WorkId>(call, 1);
  if (!work) co_return work.error();
  Operation operation{};
  if constexpr (requires { operation.page; }) {
    const auto page = future_argument<human::WorkHumanPageIdV1>(call, 2);
    if (!page) co_return page.error();
    operation.page = *page;
  }
  if constexpr (requires { operation.region; }) {
    const auto region = future_argument<human::WorkHumanRegionV1>(call, 3);
    if (!region) co_return region.error();
    operation.region = *region;
  }
  if constexpr (requires { operation.account; }) {
    const auto account = future_argument<human::WorkHumanAccountV1>(call, 3);
    if (!account) co_return account.error();
    operation.account = *account;
  }
  co_return answer_value(co_await build_work_human_view<Timer>(call, std::move(*expected), *work, std::move(operation), clock));
}

template <class Timer>
asio::awaitable<CommandAnswer> work_human_check_command(const CommandCall& call, platform::Clock& clock) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto work = future_argument<core::work::ids::WorkId>(call, 1);
  if (!work) co_return work.error();
  const auto page = future_argument<human::WorkHumanPageIdV1>(call, 2);
  if (!page) co_return page.error();
  human::WorkHumanCheckResponseV1 out;
  out.work = *work;
  out.page = *page;
  out.outcome = co_await check_human_page<Timer>(call, *expected, *work, *page, clock);
  out.profile = std::move(*expected);
  co_return answer_value(out);
}

}  // namespace nomvel::desktop
