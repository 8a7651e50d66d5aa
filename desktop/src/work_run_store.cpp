#include "nomvel/desktop/work_run_store.hpp"

#include <utility>
#include <variant>

#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/hub/hub_state.hpp"

namespace nomvel::desktop {

namespace {

namespace wr = app::work_runtime;

// A run's requests never take the observation detour: an observation coming back is a request it cannot serve.
class RunStoreRequester final : public WorkStoreAnswerSink {
 public:
  RunStoreRequester(core::ids::ProfileId profile, base::ReplySender<wr::RunStoreHeard> sender)
      : profile_(profile), sender_(std::move(sender)) {}
  void refuse(std::uint8_t code) override { sender_.send(wr::RunStoreHeard{code, std::nullopt, std::nullopt}); }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {
    refuse(app::kWorkGateUnanswerable);
  }
  void answered(store::WorkCallAnswer answer, const app::WorkStoreReplyContext&) override {
    if (auto* authored = std::get_if<store::work_call_answer::Authored>(&answer)) {
      sender_.send(wr::RunStoreHeard{std::nullopt, profile_, std::move(authored->reply)});
      return;
    }
    if (auto* sites = std::get_if<store::work_call_answer::SiteAccess>(&answer)) {
      sender_.send(wr::RunStoreHeard{std::nullopt, profile_, std::nullopt, std::move(sites->sites)});
      return;
    }
    // Any other answer is no Work store reply: its failure, or a request the store could not have served.
    refuse(store::work_call_failure(answer).value_or(app::kWorkGateUnanswerable));
  }

 private:
  core::ids::ProfileId profile_;
  base::ReplySender<wr::RunStoreHeard> sender_;
};

class StoreRunAnswers final : public wr::RunStoreAnswerPort {
 public:
  std::unique_ptr<app::WorkStoreRequester> requester(core::ids::ProfileId profile,
                                                     base::ReplySender<wr::RunStoreHeard> sender) override {
    return std::make_unique<RunStoreRequester>(profile, std::move(sender));
  }
  // The store the desktop opens records this process's generation as the owner of what it drives.
  core::work::ids::WorkRuntimeSessionId session() const override {
    return core::work::ids::WorkRuntimeSessionId(store::process_generation());
  }
};

}  // namespace

std::shared_ptr<wr::RunStoreAnswerPort> store_run_answers() { return std::make_shared<StoreRunAnswers>(); }

}  // namespace nomvel::desktop
