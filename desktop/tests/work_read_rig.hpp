#pragma once
// A Work command that reads its Work first, in the shell-call rig: the test plays the shell's Work gate and the
// store, answering the Work read with a Work of the profile it chooses, refusing it, or holding it.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "shell_call_rig.hpp"

namespace work_read_rig {

inline constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
inline constexpr std::string_view kOtherProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
inline constexpr std::string_view kWork = "01HZX3K5Q8M4N7P2R9S6T1V0W1";

inline nomvel::core::work::ids::WorkId work_id() { return *nomvel::core::work::ids::WorkId::parse_canonical(kWork); }
inline nomvel::core::ids::ProfileId profile_id(std::string_view text = kProfile) {
  return *nomvel::core::ids::ProfileId::parse_canonical(text);
}
// The Work of the read, held for `profile`.
inline nomvel::core::work::runtime::WorkRuntimeProjection held_work(std::string_view profile = kProfile) {
  nomvel::core::work::runtime::WorkRuntimeProjection work;
  work.work.id = work_id();
  work.work.profile = profile_id(profile);
  return work;
}

struct WorkReadRig : shell_call_rig::ShellCallRig {
  using ShellCallRig::ShellCallRig;

  // The next queued Work message's payload.
  std::unique_ptr<nomvel::app::WorkStorePayload> take_payload() { return take_envelope().second; }
  // The store answers the next Work message with `answer`.
  void answer_next(nomvel::store::WorkCallAnswer answer) {
    auto payload = take_payload();
    ASSERT_TRUE(payload && payload->requester);
    nomvel::app::WorkStoreReplyContext context;
    dynamic_cast<nomvel::desktop::WorkStoreAnswerSink&>(*payload->requester).answered(std::move(answer), context);
    settle();
  }
  // The next queued Work message's envelope and payload.
  std::pair<std::shared_ptr<nomvel::app::WorkStoreEnvelope>, std::unique_ptr<nomvel::app::WorkStorePayload>>
  take_envelope() {
    nomvel::app::ShellMessage message = take_call(nomvel::app::kShellWorkCommand);
    const auto* command = message.attached<std::shared_ptr<nomvel::app::PreparedWorkCommand>>(8);
    if (command == nullptr) return {};
    auto envelope = std::dynamic_pointer_cast<nomvel::app::WorkStoreEnvelope>(*command);
    if (!envelope) return {};
    auto payload = envelope->take();
    if (!payload) return {envelope, nullptr};
    return {envelope, std::make_unique<nomvel::app::WorkStorePayload>(std::move(*payload))};
  }
  // The store answers the Work read, which must be the native side's own read of the Work for the expected
  // profile, with `work`.
  void answer_read(nomvel::core::work::runtime::WorkRuntimeProjection work = held_work()) {
    auto [envelope, payload] = take_envelope();
    ASSERT_TRUE(envelope);
    // The gate takes only the person's own requests from the front-end's bridge.
    EXPECT_EQ(envelope->sender(), nomvel::app::WorkRequestSender::WorkRuntime);
    EXPECT_NE(payload->request.origin(), nomvel::core::work::store::WorkRequestOrigin::Person);
    ASSERT_TRUE(payload && payload->requester);
    EXPECT_EQ(payload->profile, profile_id());
    const auto* read = std::get_if<nomvel::core::work::store::request::Projection>(&payload->request.kind());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->work, work_id());
    nomvel::app::WorkStoreReplyContext context;
    dynamic_cast<nomvel::desktop::WorkStoreAnswerSink&>(*payload->requester)
        .answered(nomvel::store::work_call_answer::Authored{
                      nomvel::core::work::store::reply::Projection{std::move(work)}},
                  context);
    settle();
  }
  void refuse_next(std::uint8_t code) {
    auto payload = take_payload();
    ASSERT_TRUE(payload && payload->requester);
    payload->requester->refuse(code);
    settle();
  }
  // The read is held and never answered: the command gives up after 8 s, not before.
  void hold_read() {
    held = take_payload();
    advance(std::chrono::milliseconds(7'990));
    EXPECT_TRUE(host.answers().empty());
    advance(std::chrono::milliseconds(20));
  }

  std::unique_ptr<nomvel::app::WorkStorePayload> held;
};

}  // namespace work_read_rig
