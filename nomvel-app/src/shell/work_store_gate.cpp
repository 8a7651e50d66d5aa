#include "nomvel/app/shell/work_store_gate.hpp"

#include <utility>
#include <variant>

#include "nomvel/app/shell/shell_tables.hpp"

namespace nomvel::app {

namespace {

namespace store_request = core::work::store::request;
namespace env = core::work::environment;
using core::work::store::WorkStoreRequest;

void refuse(WorkStorePayload& payload, std::uint8_t code) {
  if (payload.requester) payload.requester->refuse(code);
}

// The profile the request is served for, or nothing when it may not be used.
std::optional<core::ids::ProfileId> resolve_profile(const ShellTables& shell, const WorkGatePorts& ports,
                                                    const WorkStorePayload& payload) {
  std::optional<core::ids::ProfileId> resolved;
  if (payload.from_focused_window) {
    if (!shell.focused_window) return std::nullopt;
    const auto window = shell.windows.records.find(*shell.focused_window);
    if (window == shell.windows.records.end()) return std::nullopt;
    resolved = window->second.profile;
    if (payload.profile && *payload.profile != *resolved) return std::nullopt;
  } else {
    resolved = payload.profile;
  }
  if (!resolved) return std::nullopt;
  const auto* record = core::profiles_get(shell.profiles, *resolved);
  if (!record || record->kind == core::ProfileKind::Incognito) return std::nullopt;
  if (ports.facts && ports.facts->profile_is_being_deleted(*resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

// The person's front-end may not send what only the program asserts: settlements and the write-off of a run whose
// driver is gone (which the gate itself makes out of an acknowledgement).
bool work_sender_may_send(WorkRequestSender sender, const WorkStoreRequest& request) {
  const bool person = request.origin() == core::work::store::WorkRequestOrigin::Person;
  if (sender == WorkRequestSender::WorkRuntime) return !person;
  if (!person) return false;
  const auto& kind = request.kind();
  return !std::holds_alternative<store_request::UpdateExecution>(kind) &&
         !std::holds_alternative<store_request::AcknowledgeInterruption>(kind) &&
         !std::holds_alternative<store_request::Runtime>(kind);
}

namespace {

const env::edit::Add* placed_reference(const env::WorkEnvironmentCall& call) {
  const auto* command = std::get_if<env::call::Command>(&call);
  if (!command) return nullptr;
  const auto* edit = std::get_if<env::intent::Edit>(&command->intent);
  if (!edit) return nullptr;
  return std::get_if<env::edit::Add>(&edit->edit);
}

std::optional<core::ids::SpaceId> targeted_space(const env::WorkEnvironmentCall& call) {
  if (const auto* list = std::get_if<env::call::List>(&call)) return list->space;
  if (const auto* command = std::get_if<env::call::Command>(&call)) {
    if (const auto* create = std::get_if<env::intent::Create>(&command->intent)) return create->space;
  }
  return std::nullopt;
}

bool space_in_profile(const ShellTables& shell, core::ids::SpaceId space, core::ids::ProfileId profile) {
  const auto* found = core::space_list_get(shell.spaces, space);
  return found && found->profile == profile;
}

}  // namespace

WorkStoreEnvelope::WorkStoreEnvelope(WorkRequestSender sender, WorkStorePayload payload)
    : sender_(sender), payload_(std::move(payload)) {}

std::optional<WorkStorePayload> WorkStoreEnvelope::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(payload_, std::nullopt);
}

void WorkStoreEnvelope::restore(WorkStorePayload payload) {
  std::lock_guard lock(mutex_);
  payload_ = std::move(payload);
}

bool WorkStoreEnvelope::waiting() const {
  std::lock_guard lock(mutex_);
  return payload_.has_value();
}

void WorkStoreEnvelope::refuse_unserved() {
  // Answered outside the lock: the requester's answer may run code of its own.
  if (auto payload = take()) refuse(*payload, kWorkGateNotTaken);
}

bool WorkStoreEnvelope::refuse_if_of(core::ids::ProfileId profile, std::uint8_t code) {
  std::optional<WorkStorePayload> payload;
  {
    std::lock_guard lock(mutex_);
    if (!payload_ || payload_->profile != profile) return false;
    payload = std::exchange(payload_, std::nullopt);
  }
  refuse(*payload, code);
  return true;
}

void refuse_profile_work_envelopes(HeldWorkEnvelopes& held, core::ids::ProfileId profile) {
  std::erase_if(held.envelopes, [&](const std::weak_ptr<WorkStoreEnvelope>& weak) {
    const auto envelope = weak.lock();
    return !envelope || envelope->refuse_if_of(profile, kWorkGateProfileUnusable);
  });
}

void refuse_held_work_envelopes(HeldWorkEnvelopes& held) {
  for (const auto& weak : std::exchange(held.envelopes, {})) {
    if (const auto envelope = weak.lock()) envelope->refuse_unserved();
  }
}

bool item_in_profile(const ShellTables& shell, core::ids::ItemId item, core::ids::ProfileId profile) {
  const auto owner = item_profile(shell, item);
  return owner && *owner == profile;
}

bool work_request_mutates(const WorkStoreRequest& r) {
  const auto& kind = r.kind();
  if (const auto* environment = std::get_if<store_request::Environment>(&kind)) {
    return !std::holds_alternative<env::call::Read>(environment->call) &&
           !std::holds_alternative<env::call::List>(environment->call);
  }
  return !(std::holds_alternative<store_request::ReadRecordMedia>(kind) ||
           std::holds_alternative<store_request::MediaByReceipt>(kind) ||
           std::holds_alternative<store_request::ContextLookup>(kind) || std::holds_alternative<store_request::Evidence>(kind) ||
           std::holds_alternative<store_request::Projection>(kind) || std::holds_alternative<store_request::ReadWork>(kind) ||
           std::holds_alternative<store_request::PlanHistory>(kind) || std::holds_alternative<store_request::Plan>(kind) ||
           std::holds_alternative<store_request::List>(kind));
}

std::optional<PushOutcome> submit_work_store_request(const ShellActorHandle& handle,
                                                     std::shared_ptr<WorkStoreEnvelope> envelope) {
  ShellMessage message(kShellWorkCommand);
  message.attach(8, std::shared_ptr<PreparedWorkCommand>(envelope));
  auto sent = send_to_shell_actor(handle, std::move(message));
  if (sent) return std::nullopt;
  if (auto payload = envelope->take()) refuse(*payload, kWorkGateNotTaken);
  return sent.error().outcome;
}

void gate_work_store_request(const ShellTables& shell, const WorkGatePorts& ports,
                             const std::shared_ptr<WorkStoreEnvelope>& envelope) {
  // 1. Served once, however often the envelope arrives.
  auto taken = envelope->take();
  if (!taken) return;
  WorkStorePayload payload = std::move(*taken);

  if (!work_sender_may_send(envelope->sender(), payload.request)) return refuse(payload, kWorkGateUnanswerable);

  // 2. The profile.
  const auto profile = resolve_profile(shell, ports, payload);
  if (!profile) return refuse(payload, kWorkGateProfileUnusable);

  // 3. Back from the observation port: the requester gets the request and what was observed; nothing is stored.
  if (payload.observation) {
    if (!payload.from_focused_window || !payload.requester) return refuse(payload, kWorkGateUnanswerable);
    return payload.requester->observed(*profile, payload.request, std::move(payload.observation));
  }

  // 4. An acknowledgement for a run nobody drives any more writes it off.
  if (const auto* execute = std::get_if<store_request::Execute>(&payload.request.kind())) {
    const auto* ack = std::get_if<core::work::runtime::intent::AcknowledgeInterruption>(&execute->intent);
    if (ack && !(ports.drivers &&
                 ports.drivers->work_driver_is_alive(*profile, execute->work, ack->execution, execute->command))) {
      payload.request = WorkStoreRequest(
          core::work::store::WorkModelOrigin::RunLoop,
          store_request::AcknowledgeInterruption{execute->command, execute->work, execute->expected, ack->execution});
    }
  }

  // 5. Environment calls: what the profile owns is the shell's to say, never the sender's.
  if (const auto* environment = std::get_if<store_request::Environment>(&payload.request.kind())) {
    env::WorkEnvironmentAdmission admission;
    if (const auto space = targeted_space(environment->call)) admission.space = space_in_profile(shell, *space, *profile);
    std::optional<core::ids::ItemId> item;
    if (const auto* add = placed_reference(environment->call)) {
      if (const auto* folder = std::get_if<env::reference::Folder>(&add->reference)) {
        admission.folder = ports.facts && ports.facts->folder_is_approved(*profile, folder->path);
      } else if (const auto* resource = std::get_if<env::reference::Resource>(&add->reference)) {
        admission.resource = ports.facts && ports.facts->resource_is_known(*profile, resource->resource);
      } else if (const auto* tab = std::get_if<env::reference::Browser>(&add->reference)) {
        // The store cannot tell which tabs are the profile's: a tab of another profile is never placed.
        if (!item_in_profile(shell, tab->tab, *profile)) return refuse(payload, kWorkGateUnanswerable);
        item = tab->tab;
      }
    }
    payload.request = payload.request.with_environment_admission(admission);
    if (item && payload.observation_allowed && ports.observation && ports.runtime) {
      // Back in the envelope before the port sees it: the port may send it back at once.
      payload.profile = *profile;
      envelope->restore(std::move(payload));
      if (ports.held) {
        // Only envelopes still out at the port are kept: the list stays as long as what the port holds.
        std::erase_if(ports.held->envelopes, [](const std::weak_ptr<WorkStoreEnvelope>& weak) {
          const auto held = weak.lock();
          return !held || !held->waiting();
        });
        ports.held->envelopes.push_back(envelope);
      }
      ports.observation->observe(*profile, item->to_string(), envelope);
      return;
    }
  }

  // 6. To the store, with the requester's answer slot.
  WorkStoreReplyContext context;
  context.reply = std::move(payload.requester);
  context.handles = std::move(payload.handles);
  context.runtime = ports.runtime;
  context.mutating = work_request_mutates(payload.request);
  if (std::holds_alternative<store_request::ReadRecordMedia>(payload.request.kind())) {
    context.request = std::make_shared<const WorkStoreRequest>(payload.request);
  }
  const std::uint8_t admitted = ports.store ? ports.store->store_work_request(*profile, payload.request, context) : 6;
  if (admitted != kWorkStoreAdmitted && context.reply) context.reply->refuse(admitted);
}

}  // namespace nomvel::app
