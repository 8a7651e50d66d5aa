#pragma once
// The copy of a person's cookies for one site into the agent context a Work resource browses in. The Work resource's
// request callback posts the copy task; the task checks the context and the source profile, finds the source's cookie
// manager (a live view of the profile, or a view prepared for the purpose within the copy's deadline), plans the copy
// from the site and the agent view's URL, and starts a cookie transfer into the context. Every refusal ends in the
// context's fallback settlement, which tells the Work resource that the copy did not start. A prepared source view is
// kept for the context while its copy runs, and released otherwise.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

inline constexpr std::chrono::seconds kWorkCookieCopyAllowance{15};
// A plan is still taken this long after the copy's deadline: the transfer itself then stops at its deadline.
inline constexpr std::chrono::seconds kWorkCookiePlanGrace{10};
inline constexpr std::size_t kWorkCookiePlanMaxEntries = 8;

// The Work resource's cookie request (owned by the Work resource).
struct WorkCookieRequest {
  ViewKey agent;
  ViewKey source_profile;
  std::optional<std::string> site;
};
using SharedWorkCookieRequest = std::shared_ptr<WorkCookieRequest>;

// A view prepared in a source profile that had no live one, only to read its cookies; dropping the lease releases it.
struct PreparedCookieSource {
  std::shared_ptr<void> lease;
  std::shared_ptr<platform::webview2::CookieManager> cookies;
};

// What the copy reads and marks of a Work resource's agent context.
struct WorkCookieContext {
  std::weak_ptr<WorkCookieRequest> owner;  // the request record the context belongs to
  bool closing = false;
  bool native_ready = false;
  bool cookie_slot_busy = false;
  bool items_borrowed = false;  // the pending-item cell is in use
  bool reader_available = true;
  CookieTransferDestination destination;
  SharedCookieBatchTransfer transfer;
};

// The prepared source views the host keeps, one per agent context.
class PreparedCookieSources {
 public:
  // Keeps `source` for `agent`, releasing one kept before.
  void keep_cookie_source_profile(const ViewKey& agent, PreparedCookieSource source);
  // Releases the one kept for `agent`; true when there was one.
  bool release_kept_cookie_source_profile(const ViewKey& agent);
  // Releases those whose agent context `exists` no longer finds; true when any was released.
  template <class Exists>
  bool prune_cookie_source_profiles(Exists&& exists) {
    return std::erase_if(kept_, [&](const auto& entry) { return !exists(entry.first); }) > 0;
  }
  bool holds(const ViewKey& agent) const { return kept_.contains(agent); }

 private:
  std::unordered_map<ViewKey, PreparedCookieSource, ViewKeyHash> kept_;
};

// The copy's neighbours in the engine host.
class WorkCookieCopyHost {
 public:
  virtual ~WorkCookieCopyHost() = default;
  virtual WorkCookieContext* find_context(const ViewKey& agent) = 0;
  // Being erased, or closed to new native work (the host's avoid set among them).
  virtual bool profile_closed(const ViewKey& profile) = 0;
  virtual bool has_profile_environment(const ViewKey& profile) = 0;
  virtual PreparedCookieSources& prepared_sources() = 0;
  // The cookie manager of a live view (or the warm spare) of the profile in its current environment.
  virtual CookieSource find_profile_cookie_source(const ViewKey& profile) = 0;
  // Checks the profile's data folder, prepares its environment and a view before `deadline`, and reads that view's
  // cookie manager; a refusal code otherwise.
  virtual std::expected<PreparedCookieSource, std::uint8_t> prepare_cookie_source(const ViewKey& profile,
                                                                                  EngineInstant deadline) = 0;
  // The agent view's current URL, read within its bound; none when unreadable.
  virtual std::optional<std::string> current_view_url(WorkCookieContext& context) = 0;
  // The source URLs of the copy; none when there is nothing to copy.
  virtual std::optional<std::vector<std::string>> plan_cookie_copy(const std::string& site,
                                                                   const std::optional<std::string>& view_url) = 0;
  virtual std::function<void(const CookieTransferOutcome&)> copy_outcome_sink(const SharedWorkCookieRequest& request) = 0;
  virtual void drain_agent_context_items(WorkCookieContext& context) = 0;
  // Tells the Work resource that the copy did not start (when the request still owns its context).
  virtual void settle_agent_cookie_request(const SharedWorkCookieRequest& request) = 0;
  virtual void drain_completed_constructions() = 0;
  virtual platform::Clock& clock() = 0;
};

// Now plus 15 seconds; none when that does not fit the clock.
std::optional<EngineInstant> work_cookie_copy_deadline(EngineInstant now);

void run_work_cookie_copy(WorkCookieCopyHost& host, const SharedWorkCookieRequest& request);

// The end of a Work resource's cookie request: the prepared source kept for its context is released, the source
// profile is kept away from new native work (this is never undone), and the request is settled.
void end_agent_cookie_request(WorkCookieCopyHost& host, AgentHost& agents, const SharedWorkCookieRequest& request);

}  // namespace nomvel::engine
