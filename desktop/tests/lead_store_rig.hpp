// The Work store in a temporary folder with its storage actor started, and the road a run's requests take to it:
// the test plays the shell's last step, handing each envelope the road posts to the store port with the requester the
// desktop makes. The person's own calls are converted as the front-end's command path converts them.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/work_run_store.hpp"
#include "nomvel/ipc/typed_events.hpp"
#include "nomvel/ipc/work_conversion.hpp"
#include "real_store.hpp"

namespace lead_store_rig {

using namespace nomvel;
using namespace std::chrono_literals;
namespace st = core::work::store;
namespace rt = core::work::runtime;
namespace ids = core::work::ids;
using ipc::work::WorkFailureV1;

inline const core::ids::ProfileId kLeadStoreProfile = *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0M1");

// A host window holding the main web view, for the invocation the person's call comes in.
class LeadStoreWindow final : public platform::host::Window {
 public:
  std::string label() const override { return "main"; }
  std::vector<std::string> webview_labels() const override { return {"main"}; }
};

// The person's own call as the front-end's command path converts it: only there may a run be begun under a grant.
inline st::WorkStoreRequest person_request(ipc::work::WorkCallV1 call) {
  std::optional<std::expected<st::WorkStoreRequest, core::work::WorkRefusal>> out;
  ipc::TypedCommandBuilder builder;
  builder.take_commands(std::make_shared<const ipc::InvokeDispatcher>(
                            [&](std::string_view, const ipc::FrontEndInvocation& invocation,
                                const platform::host::InvokeBody&, const platform::host::InvokeResolver&) {
                              out = ipc::work_call_to_core(invocation, std::move(call));
                              return true;
                            }),
                        [](json::Registry&) { return std::vector<core::work::commands::CommandSignature>{}; });
  const platform::host::InvokeContext context(
      "main", std::make_shared<platform::host::WindowCell>(std::make_shared<LeadStoreWindow>()),
      std::make_shared<platform::host::ApplicationManager>(), std::make_shared<platform::host::ResourceTable>(), 0);
  const platform::host::InvokeResolver resolver([](platform::host::InvokeAnswer) {});
  EXPECT_TRUE(builder.invoke("work_call", context, platform::host::InvokeBody{std::string("{}")}, resolver));
  EXPECT_TRUE(out && out->has_value()) << (out && !out->has_value() ? int(out->error()) : -1);
  return out && out->has_value() ? std::move(**out) : st::WorkStoreRequest(st::request::SiteAccess{});
}

// A fault injected at the shell's last step: the request refused with the code before the store sees it, or served
// by the store with its answer lost, the requester hearing the code instead.
struct RoadFault {
  std::uint8_t code = 0;
  bool after_store = false;
};
using RoadFaults = std::function<std::optional<RoadFault>(const st::WorkStoreRequest&)>;

struct StoreRoadRig {
  StoreRoadRig() : store("nomvel-lead-store", store_clock) {
    if (!store.port()) return;
    // The store serves Work only for a profile a saved session named.
    core::BoundedSessionState session;
    session.profiles.push_back({kLeadStoreProfile, "Trips", core::ProfileKind::Named});
    store.port()->save_session_snapshot(core::bound_session(session));
    EXPECT_TRUE(store.port()->flush_application_settings(store_clock.now() + 10s));
  }

  // Hands every posted envelope to the store as the shell's gate does once it has checked it.
  void serve_posted() {
    while (state->mailbox.recover([](app::ShellMailbox& box, bool) { return box.main.size(); }) > 0) {
      app::ShellMessage message = app::recv_shell_message(*state);
      if (message.kind() == app::shell_kind::kResourceCall) {
        serve_resource_call(message);
        continue;
      }
      const auto* command = message.attached<std::shared_ptr<app::PreparedWorkCommand>>(8);
      ASSERT_NE(command, nullptr);
      const auto envelope = std::dynamic_pointer_cast<app::WorkStoreEnvelope>(*command);
      ASSERT_NE(envelope, nullptr);
      auto payload = envelope->take();
      ASSERT_TRUE(payload && payload->profile);
      // The gate's first rule: who may send the request. A rig that refuses the person's data plays a gate that
      // turned the personal requests away.
      const bool refused_personal =
          refuse_personal && std::holds_alternative<st::request::Personal>(payload->request.kind());
      if (refused_personal || !app::work_sender_may_send(envelope->sender(), payload->request)) {
        if (payload->requester) payload->requester->refuse(app::kWorkGateUnanswerable);
        continue;
      }
      const std::optional<RoadFault> fault = faults ? faults(payload->request) : std::nullopt;
      if (fault && !fault->after_store) {
        if (payload->requester) payload->requester->refuse(fault->code);
        continue;
      }
      app::WorkStoreReplyContext context;
      std::unique_ptr<app::WorkStoreRequester> lost;
      if (fault) {
        // The store's answer goes nowhere; once the store has the request, the requester hears only the fault.
        lost = std::move(payload->requester);
        payload->requester = services.answers->requester(*payload->profile,
                                                         base::make_reply<app::work_runtime::RunStoreHeard>().sender);
      }
      context.reply = std::move(payload->requester);
      context.handles = std::move(payload->handles);
      context.mutating = app::work_request_mutates(payload->request);
      const std::uint8_t admitted = store.port()->store_work_request(*payload->profile, payload->request, context);
      if (admitted != app::kWorkStoreAdmitted && context.reply) context.reply->refuse(admitted);
      if (lost) lost->refuse(fault->code);
    }
  }
  // A resource call of the profile, served by the store as the shell serves the focused window's profile.
  void serve_resource_call(app::ShellMessage& message) {
    auto call = message.detach<core::resources::ResourceCall>(app::kCommandTextAt);
    auto reply = message.detach<app::ResourceCallReply>(app::kCallReplyAt);
    ASSERT_TRUE(call && reply && *reply);
    const core::ids::ProfileId profile(
        core::Ulid{message.word(app::kRequestProfileAt), message.word(app::kRequestProfileAt + 8)});
    store.port()->run_resource_call(
        profile, std::move(*call),
        [reply = std::move(*reply), named = profile.to_string()](core::resources::ResourceResponse response) mutable {
          reply(core::resources::ResourceReply{std::move(named), std::move(response)});
        });
  }
  // Runs the call to its end, serving the store meanwhile; nothing when it did not end within 30 s.
  template <class T>
  std::optional<T> run(asio::awaitable<T> call) {
    std::optional<T> landed;
    asio::co_spawn(io, std::move(call), [&](std::exception_ptr failure, T value) {
      if (failure) std::rethrow_exception(failure);
      landed.emplace(std::move(value));
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!landed && std::chrono::steady_clock::now() < until) {
      serve_posted();
      io.restart();
      io.run_for(2ms);
    }
    return landed;
  }
  std::expected<st::WorkStoreReply, WorkFailureV1> call(st::WorkStoreRequest request) {
    return *run(app::work_runtime::wait_store_call(services, kLeadStoreProfile, request));
  }
  // The person's own request, as the front-end's bridge sends it.
  std::expected<st::WorkStoreReply, WorkFailureV1> person_call(st::WorkStoreRequest request) {
    auto ends = base::make_reply<app::work_runtime::RunStoreHeard>(platform::real_clock());
    app::WorkStorePayload payload{std::move(request), kLeadStoreProfile, false, false, nullptr,
                                  services.answers->requester(kLeadStoreProfile, std::move(ends.sender)), nullptr};
    if (app::submit_work_store_request(
            owner, std::make_shared<app::WorkStoreEnvelope>(app::WorkRequestSender::FrontEndBridge, std::move(payload)))) {
      return std::unexpected(WorkFailureV1::Capacity);
    }
    auto heard = run(app::wait_for_reply_within<app::work_runtime::RunStoreHeard, asio::steady_timer>(ends.receiver, 10s));
    if (!heard) return std::unexpected(WorkFailureV1::OutcomeUnknown);
    return app::work_runtime::run_store_reply_of(kLeadStoreProfile, std::move(*heard));
  }
  ids::WorkId create_work(std::string objective) {
    auto created = call(st::WorkStoreRequest(st::request::Author{
        ids::WorkCommandId::generate(), core::work::authoring_intent::Create{std::move(objective)}}));
    EXPECT_TRUE(created.has_value()) << (created ? 0 : int(created.error()));
    const auto* applied = created ? std::get_if<st::reply::AuthoringApplied>(&*created) : nullptr;
    EXPECT_NE(applied, nullptr);
    return applied ? applied->receipt.work : ids::WorkId{};
  }
  rt::WorkRuntimeProjection projection(ids::WorkId work) {
    auto read = *run(app::work_runtime::await_store_call(services, kLeadStoreProfile, work));
    EXPECT_TRUE(read.has_value());
    return read ? std::move(*read) : rt::WorkRuntimeProjection{};
  }

  // Faults to inject, by request; none by default.
  RoadFaults faults;
  bool refuse_personal = false;
  platform::ManualClock store_clock;
  real_store::RealStore store;
  std::shared_ptr<app::ShellSharedState> state = std::make_shared<app::ShellSharedState>();
  std::shared_ptr<app::AppWorkerSet> workers = std::make_shared<app::AppWorkerSet>(platform::real_clock());
  std::shared_ptr<app::ShellStartGate> gate = std::make_shared<app::ShellStartGate>(platform::real_clock());
  app::ShellActorHandle owner = app::ShellActorHandle::owner(state, workers, gate);
  app::work_runtime::RunStoreServices services{owner, desktop::store_run_answers(), &platform::real_clock()};
  asio::io_context io;
};

}  // namespace lead_store_rig
