#pragma once
// The Work side's handle on one Work resource of the engine host: the resource's operation record with its port and
// page, and the requests that create the resource on a page in its profile and drive its view to the pages a Work
// run's browsing steps name, posted as the Work side posts them. Everything here runs on the UI thread, where the host
// lives; answers come back there too, once each. A request the host refuses fails the resource's operation for good:
// every later step of the same client is refused as well. The operation takes one navigation: once the view landed,
// it stays in that navigation, and a further one is refused.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/work_resource_request.hpp"

namespace nomvel::engine {

// What a browsing step answers: the URL its view landed on, or why it did not (the navigation step's refusal code,
// or `kWorkPageRefused` when the host refused the request itself).
inline constexpr std::uint8_t kWorkPageRefused = 7;
using WorkPageAnswer = std::expected<std::string, std::uint8_t>;

// The longest a browsing step may take before the step gives up on it.
inline constexpr std::int64_t kWorkBrowseLimitMs = 60'000;

class WorkPageClient {
 public:
  // `sites` is the resource's site rule: the hosts its pages may be on (empty: any web page).
  WorkPageClient(ViewKey resource, ViewKey profile, ProfileStorageKind storage, std::vector<std::string> sites);
  WorkPageClient(const WorkPageClient&) = delete;
  WorkPageClient& operator=(const WorkPageClient&) = delete;
  // Ends the resource when it is still the host's.
  ~WorkPageClient();

  // Creates the resource with its view on `url` (the blank page, or a page of its sites). `done` hears whether the
  // host holds the resource afterwards; false at once when nothing could be posted.
  void open(std::string url, std::function<void(bool)> done);
  // Hands the view a navigation to `url` with `limit_ms` for the whole step; `done` hears where the view landed, or
  // the refusal. A page outside the resource's sites, or no time left, is refused without reaching the host.
  void browse(std::string url, std::int64_t limit_ms, std::function<void(WorkPageAnswer)> done);
  // Ends the resource, closing its view; whether the host held it. Asked inside a host task, the end runs once that
  // task is over and this answers false.
  bool end();

  const ViewKey& resource() const { return resource_; }

 private:
  // A request of this resource whose step calls `refused` when the host refuses it.
  WorkResourceRequest request_of(std::uint8_t kind, std::function<void()> refused) const;

  ViewKey resource_;
  ViewKey profile_;
  ProfileStorageKind storage_;
  std::vector<std::string> sites_;
  // The operation holds its page and port weakly: the Work side keeps them for the resource's life.
  std::shared_ptr<OperationPage> page_ = std::make_shared<OperationPage>();
  SharedAgentPort port_;
  SharedOperation operation_ = std::make_shared<EngineOperation>();
};

}  // namespace nomvel::engine
