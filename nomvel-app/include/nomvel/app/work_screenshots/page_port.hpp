#pragma once
// The screenshot port a durable page run offers its page agent: whether screenshots are allowed at all, the agent's
// request for a screenshot of an origin, the verdict for the page's current address, and the person's answer turned
// into the page's screenshot grant. The run's screenshot leases are the requests' registry; the person's answer is
// the one the person's own answer stored in the Work, read back here: the agent's word alone never grants.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_context/page_exchange.hpp"
#include "nomvel/app/work_screenshots/access.hpp"
#include "nomvel/app/work_screenshots/run_leases.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work_screenshots {

inline constexpr std::uint8_t kPortRefused = 0;
inline constexpr std::uint8_t kPortPending = 1;
inline constexpr std::uint8_t kPortAsk = 2;
inline constexpr std::uint8_t kPortGranted = 3;
inline constexpr std::uint8_t kPortNoAddress = 4;
// Requests a page may hold in the run's registry.
inline constexpr std::size_t kPageScreenshotRequestsMax = 16;
// A page exchange past this state still waits for the person's entry decision.
inline constexpr std::uint8_t kPortExchangeStateMax = 2;

using PageRunIdentity = std::array<core::Ulid, 3>;
struct ScreenshotRequestKey {
  PageRunIdentity ids{};
  friend bool operator==(const ScreenshotRequestKey&, const ScreenshotRequestKey&) = default;
};

struct PendingScreenshotRequest {
  ScreenshotRequestKey key;
  std::uint64_t generation = 0;
  std::optional<std::string> origin;
  std::optional<SiteTicket> slot;
  std::uint8_t answer = kPortRefused;
};

struct PageScreenshotHeld {
  std::string origin;
  ScreenshotRequestKey key;
  std::shared_ptr<PageScreenshotGrant> grant;
};

struct PageRunRecord {
  std::optional<std::string> address;
  std::optional<PendingScreenshotRequest> pending;
  std::optional<PageScreenshotHeld> grant;
  bool closed = false;
  std::shared_ptr<work_context::PageExchange> exchange;
};

// What recording the person's answer reads of the run.
class PageScreenshotAnswers {
 public:
  virtual ~PageScreenshotAnswers() = default;
  // The state byte of the page run's screenshot question as the Work stores it (bit 0: allowed; 2: refused), none
  // when the step is missing, closed without an answer, or the Work could not be read.
  virtual asio::awaitable<std::optional<std::uint8_t>> stored_answer_state() = 0;
  // Whether the run still owns its execution.
  virtual asio::awaitable<bool> run_owned() = 0;
};

// The run side of one durable page run, as far as its screenshot port reads it.
struct PageRunContext {
  core::ids::ProfileId profile;
  PageRunIdentity identity{};
  std::shared_ptr<work_runtime::RunClock> run;
  platform::Clock* clock = &platform::real_clock();
  // The process-wide screenshot capability.
  std::shared_ptr<AccessSwitch> capability;
  std::shared_ptr<RunScreenshotRecord> registry;
  std::shared_ptr<PageScreenshotCapability> page_capability;
  std::shared_ptr<PageScreenshotAnswers> answers;
  // The origins' slots; the process's table when none is given.
  ScreenshotSiteTable* sites = nullptr;
  base::PoisonableLock<PageRunRecord> record;
  // 0 undecided, 1 or 2 granted; it only rises.
  std::atomic<std::uint8_t> level{0};
};

bool page_matches(PageRunContext& page, const ScreenshotRequestKey& key);
bool screenshot_level_granted(PageRunContext& page);
bool screenshots_allowed_now(PageRunContext& page);
std::uint8_t admit_page_screenshot_request(PageRunContext& page, std::uint64_t generation,
                                           const ScreenshotRequestKey& key, std::string_view origin, bool ask);
std::uint8_t check_origin_screenshot(PageRunContext& page, const ScreenshotRequestKey& key, std::string_view origin);
std::uint8_t page_screenshot_verdict(PageRunContext& page);
void clear_page_screenshot_question(PageRunContext& page);
asio::awaitable<std::shared_ptr<PageScreenshotGrant>> record_screenshot_answer(std::shared_ptr<PageRunContext> page,
                                                                               std::uint64_t generation,
                                                                               ScreenshotRequestKey key,
                                                                               std::uint8_t answer_flag);

// The eight operations in the order the page agent's table holds them.
struct PageScreenshotPort {
  std::function<bool(const ScreenshotRequestKey&)> page_matches;
  std::function<bool()> screenshot_level_granted;
  std::function<bool()> screenshots_allowed_now;
  std::function<std::uint8_t(std::uint64_t, const ScreenshotRequestKey&, std::string_view, bool)>
      admit_page_screenshot_request;
  std::function<std::uint8_t(const ScreenshotRequestKey&, std::string_view)> check_origin_screenshot;
  std::function<std::uint8_t()> page_screenshot_verdict;
  std::function<void()> clear_page_screenshot_question;
  std::function<std::function<asio::awaitable<std::shared_ptr<PageScreenshotGrant>>()>(
      std::uint64_t, ScreenshotRequestKey, std::uint8_t)>
      record_screenshot_answer;
};
PageScreenshotPort page_screenshot_port(std::shared_ptr<PageRunContext> page);

}  // namespace nomvel::app::work_screenshots
