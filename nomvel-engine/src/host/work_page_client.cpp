#include "nomvel/engine/work_page_client.hpp"

#include <utility>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"

namespace nomvel::engine {

namespace {

// Hands one answer on, whichever of the request's two channels gives it first: the step's refusal (a request the
// host drops unrun resolves its step with 7) or the action's own answer.
template <class T>
class OnceAnswer {
 public:
  explicit OnceAnswer(std::function<void(T)> done) : done_(std::move(done)) {}
  void give(T value) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(value));
  }

 private:
  std::function<void(T)> done_;
};

}  // namespace

WorkPageClient::WorkPageClient(ViewKey resource, ViewKey profile, ProfileStorageKind storage,
                               std::vector<std::string> sites)
    : resource_(resource), profile_(profile), storage_(storage), sites_(std::move(sites)),
      port_(make_agent_port(nullptr)) {
  operation_->page = page_;
  operation_->port = port_;
  // The resource's ticks wake its owner; this owner has nothing of its own to run on a wake.
  operation_->post_owner_wake = [](PortAdmission) { return true; };
}

WorkPageClient::~WorkPageClient() { static_cast<void>(end()); }

WorkResourceRequest WorkPageClient::request_of(std::uint8_t kind, std::function<void()> refused) const {
  WorkResourceRequest request;
  request.step = std::make_unique<PendingStep>(operation_, kind);
  request.step->reply = [refused = std::move(refused)](StepAnswer heard) {
    if (const auto* outcome = std::get_if<StepOutcome>(&heard); outcome && outcome->signal == kWorkPageRefused) {
      refused();
    }
  };
  request.resource = resource_;
  request.profile = profile_;
  request.storage = storage_;
  request.kind = kind;
  request.sites = sites_;
  return request;
}

void WorkPageClient::open(std::string url, std::function<void(bool)> done) {
  auto answer = std::make_shared<OnceAnswer<bool>>(std::move(done));
  WorkResourceRequest request = request_of(kWorkKindCreate, [answer] { answer->give(false); });
  request.url = std::move(url);
  if (!post_work_resource_request(std::make_shared<WorkRequestSlot>(std::move(request)))) return answer->give(false);
  // A creation is heard only through its refusal: once the request ran (tasks run in the order they are posted), the
  // host's table tells whether the resource there is this client's.
  const auto mine = [answer, key = resource_, operation = operation_](EngineHost& host) {
    const WorkResourceHost* work = host.work_resources();
    if (work == nullptr) return answer->give(false);
    const auto found = work->resources.find(key);
    answer->give(found != work->resources.end() && found->second.operation == operation);
  };
  if (!post_to_engine_host(HostTaskClass::WorkResource, std::nullopt, mine)) answer->give(false);
}

void WorkPageClient::browse(std::string url, std::int64_t limit_ms, std::function<void(WorkPageAnswer)> done) {
  auto answer = std::make_shared<OnceAnswer<WorkPageAnswer>>(std::move(done));
  const EngineClockReading now = engine_clock_now_ms();
  // The view is handed only pages its site rule keeps it on: a page elsewhere would leave every later step refused.
  if (!now.valid || limit_ms <= 0 || !work_url_allowed(sites_, url)) {
    return answer->give(std::unexpected(kWorkPageRefused));
  }
  WorkNavigationAction action;
  action.request.identity.url = std::move(url);
  action.request.identity.scheme_rule = kSchemeRuleWeb;
  // A landing anywhere on the asked-for site counts: pages redirect within their site.
  action.request.identity.url_rule = kUrlRuleSameSite;
  action.request.counters = {1, 1};
  action.step_deadline_ms = now.millis + static_cast<std::uint64_t>(limit_ms);
  action.reply = [answer](NavigationStepAnswer heard) {
    if (const auto* landed = std::get_if<NavigationLanded>(&heard)) return answer->give(landed->page.url);
    if (const auto* refused = std::get_if<NavigationRefused>(&heard)) answer->give(std::unexpected(refused->code));
  };
  WorkResourceRequest request =
      request_of(kWorkKindAction, [answer] { answer->give(std::unexpected(kWorkPageRefused)); });
  request.action = std::move(action);
  if (!post_work_resource_request(std::make_shared<WorkRequestSlot>(std::move(request)))) {
    answer->give(std::unexpected(kWorkPageRefused));
  }
}

bool WorkPageClient::end() {
  // By value: from inside a host task the end is queued and runs after that task.
  auto ended = std::make_shared<std::size_t>(0);
  const bool posted =
      post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [ended, operation = operation_](EngineHost& host) {
        if (WorkResourceHost* work = host.work_resources()) {
          // Only this client's own resource: another holder of the key keeps its record.
          *ended = end_work_resources_where(*work, [&](const WorkResource& r) { return r.operation == operation; });
        }
      });
  return posted && *ended > 0;
}

}  // namespace nomvel::engine
