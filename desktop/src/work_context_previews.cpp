#include "nomvel/desktop/work_context_previews.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "nomvel/app/work_context/admission.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_product.hpp"
#include "nomvel/desktop/work_run_store.hpp"

namespace nomvel::desktop {

namespace {

namespace cx = core::work::context;

asio::awaitable<void> run_context_preview(app::work_runtime::RunStoreServices services, core::ids::ProfileId profile,
                                          cx::WorkContextPurpose purpose, cx::WorkContextSelectionV1 selection,
                                          base::ReplySender<WorkContextPreviewOutcome> reply) {
  auto admitted = co_await app::work_context::preview_work_context(services, profile, std::move(selection), purpose);
  if (!admitted) {
    reply.send(std::unexpected(admitted.error()));
    co_return;
  }
  reply.send(std::move(admitted->disclosure));
}

class StoreContextPreviews final : public WorkContextPreviews {
 public:
  StoreContextPreviews(app::ShellActorHandle shell, platform::Clock& clock) : shell_(std::move(shell)), clock_(clock) {}

  void preview_work_context(core::ids::ProfileId profile, cx::WorkContextPurpose purpose,
                            cx::WorkContextSelectionV1 selection,
                            base::ReplySender<WorkContextPreviewOutcome> reply) override {
    AsyncRuntime* runtime = process_async_runtime();
    if (runtime == nullptr) return;
    app::work_runtime::RunStoreServices services{shell_, store_run_answers(), &clock_};
    asio::co_spawn(async_context(*runtime),
                   run_context_preview(std::move(services), profile, purpose, std::move(selection), std::move(reply)),
                   asio::detached);
  }

 private:
  app::ShellActorHandle shell_;
  platform::Clock& clock_;
};

}  // namespace

std::shared_ptr<WorkContextPreviews> store_context_previews(app::ShellActorHandle shell, platform::Clock& clock) {
  return std::make_shared<StoreContextPreviews>(std::move(shell), clock);
}

}  // namespace nomvel::desktop
