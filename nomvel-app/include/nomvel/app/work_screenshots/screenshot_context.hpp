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
};

class ScreenshotRunSide {
 public:
  virtual ~ScreenshotRunSide() = default;
  // The preference is on, the run is running and before its deadline, and any page-read permit is still current.
  virtual bool may_take_screenshots() = 0;
  // The held page step's stage; nothing when no step is held.
  virtual std::optional<std::uint8_t> hold_stage() = 0;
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
  base::PoisonableLock<ScreenshotContextSlots> slots;
};

// Whether the person always allows the address's registrable site.
bool site_is_remembered(RunScreenshotRecord& record, work_lead::seams::SiteNames& names, std::string_view address);

// 0 refused, 1 open (the consent step decides or asks; the site becomes the context's current one), 3 granted.
std::uint8_t open_screenshot_lease(ScreenshotContext& context, ScreenshotSiteTable& sites,
                                   work_lead::seams::SiteNames& names, const ScreenshotPageIdentity& identity,
                                   std::string_view site);

}  // namespace nomvel::app::work_screenshots
