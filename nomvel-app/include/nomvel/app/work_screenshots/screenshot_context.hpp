#pragma once
// The run side of one page task that may take screenshots: where the agent side asks for a lease before it wants a
// picture of a page. What the run itself answers (whether it may take screenshots now, how far its page step went)
// comes through `ScreenshotRunSide`, held by the program's run.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_lead/seams/site_names.hpp"
#include "nomvel/app/work_screenshots/run_leases.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_screenshots {

inline constexpr std::uint8_t kLeaseOpenRefused = 0;
inline constexpr std::uint8_t kLeaseOpenAsk = 1;
inline constexpr std::uint8_t kLeaseOpenGranted = 3;
// Page steps past this stage take no new lease.
inline constexpr std::uint8_t kLeaseLastOpenStage = 2;

using ScreenshotTabIdentity = std::array<std::uint8_t, 16>;

struct ScreenshotPageIdentity {
  ScreenshotTabIdentity tab{};
  core::Ulid work;
  // Set by callers for a page no run context may be built for.
  std::uint8_t flag = 0;
};

// A run's identity: four 128-bit identifiers, the first of them its Work's.
using ScreenshotRunIdentity = std::array<core::Ulid, 4>;

class ScreenshotRunSide {
 public:
  virtual ~ScreenshotRunSide() = default;
  // The preference is on, the run is running and before its deadline, and any page-read permit is still current.
  virtual bool may_take_screenshots() = 0;
  // The held page step's stage; nothing when no step is held.
  virtual std::optional<std::uint8_t> hold_stage() = 0;
};

// The page step a page task holds while it runs; let go, the step can settle.
class ScreenshotPageHold {
 public:
  virtual ~ScreenshotPageHold() = default;
  virtual void let_go() = 0;
};

// What a context is built against: the run as its handle answers, until the run handle carries these itself.
class ScreenshotRunHandle {
 public:
  virtual ~ScreenshotRunHandle() = default;
  virtual ScreenshotRunIdentity identity() = 0;
  // The end of the run's active time.
  virtual platform::Clock::time_point deadline() = 0;
  virtual platform::Clock& clock() = 0;
  // What the context keeps of the run, and the run's screenshot record every context of the run shares.
  virtual std::shared_ptr<ScreenshotRunSide> side() = 0;
  virtual std::shared_ptr<RunScreenshotRecord> record() = 0;
};

// A page task's request for a context: until when it runs, the run it says it belongs to, and its page.
struct ScreenshotContextRequest {
  platform::Clock::time_point deadline;
  ScreenshotRunIdentity run{};
  core::Ulid page;
};

struct ScreenshotContextSlots {
  std::optional<std::string> current_site;
};

struct ScreenshotContext {
  ScreenshotContext(std::shared_ptr<ScreenshotRunSide> run, core::Ulid work, core::Ulid page, ScreenshotTabIdentity tab,
                    std::shared_ptr<RunScreenshotRecord> record, std::uint8_t refused)
      : run(std::move(run)), work(work), page(page), tab(tab), record(std::move(record)), refused(refused) {}

  std::shared_ptr<ScreenshotRunSide> run;
  core::Ulid work;
  core::Ulid page;
  ScreenshotTabIdentity tab;
  std::shared_ptr<RunScreenshotRecord> record;
  std::uint8_t refused = 0;
  std::shared_ptr<ScreenshotPageHold> hold;
  base::PoisonableLock<ScreenshotContextSlots> slots;
};

// The context of one page task of the run, or none, having let the hold go, when the request names another run, is
// already past its deadline or outlives the run's, or the page belongs to another Work or carries a flag.
std::shared_ptr<ScreenshotContext> new_screenshot_context(ScreenshotRunHandle& run,
                                                          const ScreenshotContextRequest& request,
                                                          const ScreenshotPageIdentity& identity, std::uint8_t refused,
                                                          std::shared_ptr<ScreenshotPageHold> hold);

// Whether the person always allows the address's registrable site.
bool site_is_remembered(RunScreenshotRecord& record, work_lead::seams::SiteNames& names, std::string_view address);

// 0 refused, 1 open (the consent step decides or asks; the site becomes the context's current one), 3 granted.
std::uint8_t open_screenshot_lease(ScreenshotContext& context, ScreenshotSiteTable& sites,
                                   work_lead::seams::SiteNames& names, const ScreenshotPageIdentity& identity,
                                   std::string_view site);

}  // namespace nomvel::app::work_screenshots
