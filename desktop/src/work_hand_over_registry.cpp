/*
 * Carries the page hand-over operations to a shared registry and reads back which pages wait for a
 * person. Each operation becomes a registry call under a key made of profile, work, attempt and
 * step, and the registry's answer becomes either a changed flag or a failure. The page check
 * reaches an entry through visit, which wraps it in a short-lived view while the table is held.
 * Installation puts the registry and its adapter into the managed state, with a notifier that
 * projects a change under the main label and then calls the attention sink.
 */
#include "nomvel/desktop/work_hand_over_registry.hpp"

#include <utility>
#include <variant>

#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/work_attention.hpp"
#include "nomvel/desktop/work_human.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::desktop {

namespace {

namespace hand_over = app::work_resources;
using ipc::work::WorkFailureV1;

// The order profile, work, attempt, step is fixed: visit compares ids[2] and ids[3] by position,
// so reordering the parts here would make it match the wrong entries. The generation is not part
// of the key and travels beside it in the registry calls.
hand_over::HandOverKey page_key(core::ids::ProfileId profile, core::work::ids::WorkId work,
                                const human::WorkHumanPageIdV1& page) {
  return hand_over::HandOverKey{{profile.value(), work.value(), page.attempt.value(), page.step.value()}};
}

// A state without a case here comes out as Released, so a lease state added later needs its own
// case; until then poll_human_check, which wants Presented, answers Unavailable for it.
HumanHoldPhase hold_phase(std::uint8_t state) {
  switch (state) {
    case hand_over::kLeaseWaitingForPerson:
      return HumanHoldPhase::WaitingForPerson;
    case hand_over::kLeasePresenting:
      return HumanHoldPhase::Presenting;
    case hand_over::kLeasePresented:
      return HumanHoldPhase::Presented;
    case hand_over::kLeaseContinuing:
      return HumanHoldPhase::Continuing;
    case hand_over::kLeaseReadyToResume:
      return HumanHoldPhase::ReadyToResume;
    default:
      return HumanHoldPhase::Released;
  }
}

// One entry seen under the registry's lock, as the page check reads it.
class EntryPage final : public HandOverPage {
 public:
  // Keeps a reference into the table, so the view must not be used after the visit callback
  // returns.
  explicit EntryPage(hand_over::HandOverEntry& entry) : entry_(entry) {}
  bool released() const override { return entry_.released; }
  // An entry without a lease counts as ended, the same as one whose lease reports itself released.
  // This is separate from the entry's own released flag; human_hold_stands wants both to be false.
  bool resource_ended() const override { return !entry_.lease || entry_.lease->page_lease_facts().released; }
  HumanHold read_hold() const override {
    if (!entry_.lease) return {};
    // The facts are read once, so the deadline, generation and phase of one hold belong together.
    const hand_over::PageLeaseFacts facts = entry_.lease->page_lease_facts();
    return HumanHold{facts.deadline, facts.document_revision, facts.generation, hold_phase(facts.state),
                     hand_over::hand_over_reason(facts.reason)};
  }
  // The registry holds no channel into the page; without one the check answers "unavailable".
  std::shared_ptr<HumanProbe> start_probe(std::uint32_t) override { return nullptr; }
  // No answer makes poll_human_check return nullopt, which is not an outcome. start_probe hands
  // out no probe, so begin_human_check never gets one from this class to poll with.
  std::uint8_t poll_probe(std::uint32_t, const HumanProbe&) override { return kHumanProbeNoAnswer; }

 private:
  hand_over::HandOverEntry& entry_;
};

class RegistryHandOverPages final : public HandOverPages {
 public:
  explicit RegistryHandOverPages(std::shared_ptr<hand_over::HandOverRegistry> registry)
      : registry_(std::move(registry)) {}

  // True means the registry carried out the operation, false means there was nothing to change
  // because it was a listing.
  std::expected<bool, WorkFailureV1> apply(core::ids::ProfileId profile, core::work::ids::WorkId work,
                                           const WorkHumanOperation& operation) override {
    namespace op = human_operation;
    hand_over::HandOverRegistry& registry = *registry_;
    // Only List yields nullopt, so an empty answer below always means a listing and never a failed
    // operation. An operation type added to the variant needs its own branch here.
    const auto answer = std::visit(
        [&](const auto& o) -> std::optional<hand_over::HandOverAnswer> {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, op::List>) {
            return std::nullopt;
          } else {
            const auto key = page_key(profile, work, o.page);
            const std::uint32_t generation = o.page.generation;
            if constexpr (std::is_same_v<O, op::Present>) return present_hand_over(registry, key, generation, o.region);
            if constexpr (std::is_same_v<O, op::Continue>) {
              return continue_hand_over(registry, key, generation, o.account);
            }
            if constexpr (std::is_same_v<O, op::Release>) return release_hand_over(registry, key, generation);
            if constexpr (std::is_same_v<O, op::Extend>) return extend_hand_over(registry, key, generation);
          }
        },
        operation);
    // A listing changes nothing; only a healthy registry lists.
    if (!answer) {
      if (registry.table().poisoned()) return std::unexpected(WorkFailureV1::Unavailable);
      return false;
    }
    // Refused becomes Invalid, as in an Extend the registry turns down. Unavailable leaves the
    // switch to share the last return, which also covers a value outside the three cases.
    switch (*answer) {
      case hand_over::HandOverAnswer::Done:
        return true;
      case hand_over::HandOverAnswer::Refused:
        return std::unexpected(WorkFailureV1::Invalid);
      case hand_over::HandOverAnswer::Unavailable:
        break;
    }
    return std::unexpected(WorkFailureV1::Unavailable);
  }

  std::expected<std::vector<human::WorkHumanPageV1>, WorkFailureV1> list_pages(core::ids::ProfileId profile,
                                                                               core::work::ids::WorkId work) override {
    auto views = hand_over_views(*registry_, profile.value(), work.value());
    // Checked after the views are taken, so a poisoned table gives a failure and not a list that
    // could pass for "no pages".
    if (registry_->table().poisoned()) return std::unexpected(WorkFailureV1::Unavailable);
    return views;
  }

  // The caller passes no profile or work, so the entries are searched in turn for the attempt and
  // step, and the first match ends the search. The callback runs inside the table's with call; it
  // should be short and must not keep the page it is given.
  bool visit(const human::WorkHumanPageIdV1& page, const std::function<void(HandOverPage&)>& visit) override {
    const auto visited = registry_->table().with([&](hand_over::HandOverTable& table) {
      for (auto& [key, entry] : table.entries) {
        if (key.ids[2] != page.attempt.value() || key.ids[3] != page.step.value()) continue;
        EntryPage seen(entry);
        visit(seen);
        return true;
      }
      return false;
    });
    // When with yields no value, the result is the same as for a page that was not found.
    return visited.value_or(false);
  }

 private:
  std::shared_ptr<hand_over::HandOverRegistry> registry_;
};

}  // namespace

std::shared_ptr<HandOverPages> registry_hand_over_pages(std::shared_ptr<hand_over::HandOverRegistry> registry) {
  return std::make_shared<RegistryHandOverPages>(std::move(registry));
}

std::vector<WorkWaitingPage> waiting_work_pages(hand_over::HandOverRegistry& registry) {
  std::vector<WorkWaitingPage> pages;
  for (auto& waiting : hand_over::waiting_hand_overs(registry)) {
    pages.push_back(WorkWaitingPage{std::move(waiting.text), std::move(waiting.site), waiting.reason});
  }
  return pages;
}

// The callback holds the state by reference and looks the attention sink up on each call, so a
// sink managed after the registry was installed is still reached. The projection's result is
// dropped, so it has no say in whether the sink is called.
hand_over::HandOverNotifier hand_over_change_notifier(const platform::host::ManagedState& state) {
  return [&state](const std::string& profile, core::Ulid work) {
    ManagedStateProjectionHost host(state);
    static_cast<void>(project_work_changed(host, kMainLabel, human::events::kWorkHumanChanged.name,
                                           human::WorkHumanChangedV1{profile, core::work::ids::WorkId(work)}));
    // The badge and the notices follow the pages still waiting.
    if (const auto attention = state.try_state<WorkAttentionSink>(); attention && attention->changed) {
      attention->changed();
    }
  };
}

std::shared_ptr<hand_over::HandOverRegistry> install_hand_over_registry(platform::host::ManagedState& state,
                                                                        platform::Clock& clock) {
  // A repeated call returns the registry already kept; its clock, notifier and pages adapter stay
  // as the first call set them.
  if (auto kept = state.try_state<hand_over::HandOverRegistry>()) return kept;
  auto registry = hand_over::new_hand_over_registry(clock);
  // The notifier reaches the state that owns the registry, so it never outlives what it points at.
  hand_over::set_hand_over_notifier(*registry, hand_over_change_notifier(state));
  // Managed only after the notifier is set, so nobody can find the registry through the state
  // without one.
  static_cast<void>(state.manage(registry));
  // The adapter shares this registry and is stored as HandOverPages, the type
  // program_hand_over_pages looks up.
  static_cast<void>(state.manage(registry_hand_over_pages(registry)));
  return registry;
}

}  // namespace nomvel::desktop
