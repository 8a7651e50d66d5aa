#include "nomvel/agent_controller/navigation.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/agent_controller/recognisers.hpp"

namespace nomvel::agent_controller {

namespace {

ControllerFaultKind turn_limit() { return ControllerFaultKind::browser(BrowserFault::TurnLimit); }

ControllerFaultKind task_phase(BrowserOperationKind tool) {
  return ControllerFaultKind::with(FaultKind::TaskPhase, TaskPhaseDetail{WorkTaskPhase::ReadyForNavigation, tool});
}

// Appends to a list the step loop owns; a list that cannot grow is a broken expectation of the caller's.
template <typename T>
bool try_append(std::vector<T>& list, const T& value) {
  try {
    list.push_back(value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The planned list's navigations, or the scope's limit.
std::uint64_t navigation_allowance(const NavigationWork& work) {
  return work.scope ? work.scope->navigation_limit : work.planned.size();
}

}  // namespace

ControllerResult<AdmittedNavigation> admit_navigation_request(const NavigationRequest& request,
                                                              const NavigationWork& work, const ScopeRules& rules,
                                                              RunBudgetLedger& ledger) {
  if (request.discovered.has_value() == request.tool.has_value()) return std::unexpected(contract_fault());
  AdmittedNavigation admitted;
  if (request.tool) {
    const BrowserOperationKind target = request.tool->target;
    if (target != BrowserOperationKind::Navigate && target != BrowserOperationKind::Back) {
      return std::unexpected(contract_fault());
    }
    // Back walks the work's own history, which only a scoped work with an executor keeps.
    if (target == BrowserOperationKind::Back && !(work.scope && work.history_flag && work.has_executor)) {
      return std::unexpected(contract_fault());
    }
    admitted.tool = target;
  }

  const std::uint64_t allowance = navigation_allowance(work);
  if (work.epoch == allowance || request.no_scope != !work.scope.has_value()) {
    return std::unexpected(task_phase(admitted.tool));
  }

  if (request.discovered) {
    // Only a same-site work follows the addresses it discovers on its pages.
    const std::string& address = request.discovered->address;
    if (!work.scope || !work.scope->same_site() || !rules.scope_admits_url(*work.scope, address)) {
      return std::unexpected(contract_fault());
    }
    admitted.target = address;
  } else if (admitted.tool == BrowserOperationKind::Navigate) {
    const std::optional<std::string>& address = request.tool->address;
    if (!work.scope) {
      if (work.epoch >= work.planned.size()) return std::unexpected(contract_fault());
      const std::string& planned = work.planned[static_cast<std::size_t>(work.epoch)];
      if (!address || *address != planned) return std::unexpected(contract_fault());
      admitted.target = planned;
    } else {
      if (!address) return std::unexpected(contract_fault());
      if (!rules.scope_admits_url(*work.scope, *address)) return std::unexpected(contract_fault());
      admitted.target = *address;
    }
  }

  // A scoped work is always one navigation from its end; a planned one has the rest of its list.
  if (work.scope) {
    admitted.remaining_navigations = 1;
  } else {
    if (work.epoch > allowance) return std::unexpected(contract_fault());
    admitted.remaining_navigations = allowance - work.epoch;
  }
  if (std::uint64_t{work.turns_used} + admitted.remaining_navigations >= work.turn_limit) {
    return std::unexpected(turn_limit());
  }
  const std::optional<std::uint64_t> calls = ledger.remaining_model_calls();
  if (!calls) return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  // Each navigation left needs a checkpoint turn and room for one more call after it.
  if (admitted.remaining_navigations > std::numeric_limits<std::uint64_t>::max() / 2 ||
      *calls <= 2 * admitted.remaining_navigations) {
    return std::unexpected(turn_limit());
  }
  return admitted;
}

std::uint8_t read_dispatch_answer(std::uint8_t raw) { return raw > kDispatchHeld ? 0 : raw; }

ControllerFaultKind refused_dispatch_fault(std::uint8_t answer) {
  const std::uint8_t read = read_dispatch_answer(answer);
  if (read <= static_cast<std::uint8_t>(NativeFault::Shutdown)) {
    return ControllerFaultKind::with(FaultKind::Native, static_cast<NativeFault>(read));
  }
  return ControllerFaultKind::with(FaultKind::Native, NativeFault::NativeRefused);
}

ControllerResult<void> raise_navigation_sequence(std::uint64_t& counter) {
  if (counter == 0) return std::unexpected(contract_fault());
  if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(contract_fault());
  ++counter;
  return {};
}

ControllerResult<void> compare_page_identity(const PageIdentity& current, const PageIdentity& committed,
                                             PageAccountCheck& accounts) {
  const bool same_frames =
      current.frame_first == committed.frame_first && current.frame_second == committed.frame_second &&
      current.navigation_id == committed.navigation_id && current.kind == committed.kind &&
      current.generations == committed.generations && committed.committed_generation >= current.committed_generation;
  if (!same_frames) {
    return std::unexpected(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, AccountFault::ContextChanged)));
  }
  if (current.document != committed.document) return accounts.check_page_account();
  return {};
}

bool is_expected_commit(const PageEvent& event, const ExpectedCommit& expected) {
  const ExpectedCommit& seen = event.identity;
  return event.commit && seen.context_generation == expected.context_generation &&
         seen.navigation_id == expected.navigation_id && seen.frame_generation == expected.frame_generation &&
         seen.frame_first == expected.frame_first && seen.frame_second == expected.frame_second;
}

ControllerResult<void> PageEventBuffer::push(const PageEvent& event) {
  if (events_.size() >= kLimit) return std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure));
  events_.push_back(event);
  return {};
}

ControllerFaultKind keep_event_and_end(PageEventBuffer& buffer, const PageEvent& event) {
  if (auto kept = buffer.push(event); !kept) return kept.error();
  return ControllerFaultKind::of(FaultKind::Mailbox);
}

ControllerResult<void> adopt_navigation_epoch(std::uint64_t& epoch, std::uint64_t epoch_at_send) {
  if (epoch != epoch_at_send) return std::unexpected(contract_fault());
  if (epoch == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(contract_fault());
  ++epoch;
  return {};
}

std::uint64_t navigation_mark_key(std::string_view address) { return text_fingerprint(address); }

ControllerResult<void> move_checkpoint_count(std::uint64_t& count, bool closing) {
  if (closing) {
    if (count == 0) return std::unexpected(contract_fault());
    --count;
    return {};
  }
  if (count == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(contract_fault());
  ++count;
  return {};
}

ControllerResult<SettleObservation> observe_until_settled(SettlePort& page, bool same_site, PageEventBuffer& events) {
  auto first = page.timed_observation();
  if (!first) return std::unexpected(first.error());
  SettleObservation observation = *first;
  const std::uint64_t start = page.now_ms();
  const auto deadline = ControllerFaultKind::of(FaultKind::Deadline);
  for (const std::uint64_t delay : kSettleDelaysMs) {
    const bool loading = same_site && observation.loading;
    const std::uint64_t span = loading ? kLoadingSettleBoundMs : kSettleBoundMs;
    if (start > std::numeric_limits<std::uint64_t>::max() - span) return std::unexpected(deadline);
    std::uint64_t bound = start + span;
    if (const auto work_deadline = page.deadline_ms()) bound = std::min(bound, *work_deadline);

    const bool unsettled = loading || observation.incomplete || (same_site && observation.blank);
    if (!unsettled) return observation;
    // A dead executor's page will not change any more.
    if (page.has_executor() && !page.executor_alive()) return observation;

    const std::uint64_t now = page.now_ms();
    if (now > std::numeric_limits<std::uint64_t>::max() - delay) return std::unexpected(deadline);
    const std::uint64_t wake = now + delay;
    if (wake >= bound) return observation;

    auto slept = page.sleep_watching_mailbox(wake);
    if (!slept) return std::unexpected(slept.error());
    if (*slept) return std::unexpected(keep_event_and_end(events, **slept));

    if (auto checked = page.check_binding_and_context(); !checked) return std::unexpected(checked.error());
    auto next = page.timed_observation();
    if (!next) return std::unexpected(next.error());
    if (!page.continues(observation, *next)) return std::unexpected(ControllerFaultKind::of(FaultKind::Context));
    observation = *next;
  }
  return observation;
}

ControllerResult<void> check_same_site_root(std::string_view address, std::string_view expected_page,
                                            const ScopeRules& rules) {
  const auto root = [&]() -> std::optional<std::string> {
    if (address == expected_page || address.find('#') != std::string_view::npos) return std::nullopt;
    if (address.size() > kSameSiteAddressLimit) return std::nullopt;
    return rules.web_origin_root(address);
  }();
  const auto expected_root = rules.web_origin_root(expected_page);
  if (!root || !expected_root || *root != *expected_root) return std::unexpected(contract_fault());
  return {};
}

std::uint8_t classify_address_for_scope(const std::optional<NavigationScope>& scope, std::string_view address,
                                        const SemanticSnapshot& snapshot, const ScopeRules& rules) {
  constexpr std::uint8_t kNoScope = 6;
  constexpr std::uint8_t kSameSiteRefused = 1;
  constexpr std::uint8_t kNotOnPage = 0;
  constexpr std::uint8_t kSchemeRule = 6;
  constexpr std::array<std::uint8_t, 5> kByLinkClass{5, 2, 3, 4, 6};
  if (!scope) return kNoScope;
  if (!rules.scope_admits_url(*scope, address)) return scope->same_site() ? kSameSiteRefused : kNoScope;
  if (scope->same_site() && !rules.url_meets_scheme_rule(kSchemeRule, address)) return kSameSiteRefused;
  if (!scope->same_site()) {
    const bool on_page = std::ranges::any_of(snapshot.frames, [&](const SnapshotFrame& frame) {
      return std::ranges::any_of(frame.nodes, [&](const SnapshotNode& node) {
        return !node.secret && node.destination && *node.destination == address;
      });
    });
    if (!on_page) return kNotOnPage;
  }
  const std::uint8_t link_class = rules.link_class_for_address(address, snapshot);
  return link_class < kByLinkClass.size() ? kByLinkClass[link_class] : kNoScope;
}

ControllerResult<void> note_action_target(std::vector<ActionTargetEntry>& targets, ActionCandidate& candidate) {
  if (candidate.kind == kCandidateKindNone) return {};
  const ActionTargetEntry target{candidate.identity, candidate.operation, candidate.node_ref, candidate.kind};
  if (std::ranges::find(targets, target) != targets.end()) {
    candidate.repeated = true;
    return {};
  }
  if (!try_append(targets, target)) return std::unexpected(contract_fault());
  return {};
}

std::optional<std::uint64_t> resolve_ref_in_snapshot(const ActionCandidate& candidate,
                                                     const SemanticSnapshot& snapshot) {
  if (candidate.node_ref == 0 || candidate.kind == kCandidateKindNone) return std::nullopt;
  for (const SnapshotFrame& frame : snapshot.frames) {
    if (frame.identity != candidate.identity) continue;
    for (const SnapshotNode& node : frame.nodes) {
      if (node.id == candidate.node_ref) return node_fingerprint(node);
    }
  }
  return std::nullopt;
}

ControllerResult<void> count_target_repeats(std::vector<TargetRepeat>& repeats, std::vector<std::uint64_t>& node_set,
                                            ActionCandidate& candidate, const SemanticSnapshot& snapshot) {
  constexpr std::uint16_t kFirstCounted = 19;
  constexpr std::uint16_t kLastCounted = 22;
  constexpr std::uint16_t kSetOperation = 21;
  if (candidate.operation < kFirstCounted || candidate.operation > kLastCounted) return {};
  const std::optional<std::uint64_t> key = resolve_ref_in_snapshot(candidate, snapshot);
  if (!key) return {};
  auto entry = std::ranges::find(repeats, *key, &TargetRepeat::node_key);
  if (entry == repeats.end()) {
    if (!try_append(repeats, TargetRepeat{*key, 1})) return std::unexpected(contract_fault());
  } else {
    if (entry->uses > 0) candidate.repeated = true;
    if (entry->uses < std::numeric_limits<std::uint8_t>::max()) ++entry->uses;
  }
  if (candidate.operation == kSetOperation && std::ranges::find(node_set, *key) == node_set.end()) {
    if (!try_append(node_set, *key)) return std::unexpected(contract_fault());
  }
  return {};
}

bool pending_choice_matches(const PendingChoice& choice, const SemanticSnapshot& snapshot) {
  constexpr std::uint8_t kPageChoice = 4;
  if (choice.kind != kPageChoice) return false;
  if (choice.sub_kind == 0) return true;
  if (choice.sub_kind > 2) return false;
  return std::ranges::any_of(snapshot.frames, [&](const SnapshotFrame& frame) {
    return std::ranges::any_of(frame.nodes, [&](const SnapshotNode& node) {
      return node.id == choice.node_ref && node.role == SnapshotRole::document &&
             (node.states & kSnapshotStateDisabled) == 0;
    });
  });
}

namespace {

ControllerFaultKind navigation_refused(PolicyFault fault) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Navigation, fault));
}

// A decision the send will not use goes back to the ledger; a ledger that keeps it names why.
ControllerFaultKind release_unsent(NavigationStepPort& port, const AdmittedDecision& decision,
                                   ControllerFaultKind fault) {
  if (const auto refused = port.release_decision(decision)) return navigation_refused(*refused);
  return fault;
}

// The commit wait's end: through an executor 90 s after it begins, never past the work's deadline; through the
// context watch the deadlines alone bound it.
std::optional<std::uint64_t> commit_wait_end(NavigationStepPort& port, bool through_executor) {
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  if (through_executor) {
    const std::uint64_t now = port.now_ms();
    if (now > end - kCommitWaitCapMs) return std::nullopt;
    end = now + kCommitWaitCapMs;
  }
  if (const auto deadline = port.deadline_ms()) end = std::min(end, *deadline);
  return end;
}

}  // namespace

ControllerResult<void> run_navigation_checkpoint(const NavigationWork& work, NavigationPageState& page,
                                                 const PageIdentity& navigated, std::optional<std::uint64_t> navigation,
                                                 bool closing, CheckpointPort& port, PageAccountCheck& accounts) {
  if (auto live = port.stored_page_fault(); !live) return live;
  if (work.turns_used >= work.turn_limit) return std::unexpected(turn_limit());
  const std::optional<std::uint64_t> adopted = std::exchange(page.adopted_navigation, std::nullopt);
  if (auto same = adopted != navigation ? compare_page_identity(page.current, navigated, accounts)
                                        : accounts.check_page_account();
      !same) {
    return same;
  }
  if (auto admitted = port.admit_model_call(); !admitted) return admitted;
  if (port.frame_navigation() != kFramingAccepted) return std::unexpected(contract_fault());
  if (auto moved = move_checkpoint_count(page.checkpoint_count, closing); !moved) return moved;
  if (auto rendered = port.render_and_encode(); !rendered) return rendered;
  if (!page.checkpoint_state) return std::unexpected(contract_fault());
  if (auto message = port.build_checkpoint_message(); !message) return message;
  if (navigated != page.current) {
    page.visited.emplace_back(navigated.navigation_id, navigated.committed_generation);
    page.current = navigated;
  }
  return port.run_browsing_turn();
}

ControllerResult<void> run_navigation_step(const NavigationRequest& request, NavigationStepWork& work,
                                           NavigationPageState& page, NavigationStepPort& port,
                                           CheckpointPort& checkpoint, const ScopeRules& rules, RunBudgetLedger& ledger,
                                           PageAccountCheck& accounts) {
  // 1. Admission of the request.
  if (auto bound = port.check_page_binding(); !bound) return bound;
  auto admitted = admit_navigation_request(request, work.mode, rules, ledger);
  if (!admitted) return std::unexpected(admitted.error());
  if (auto committed = port.commit_step(); !committed) return committed;
  if (request.tool) {
    if (auto journalled = port.journal_navigation(admitted->tool); !journalled) return journalled;
  }
  if (auto checked = port.check_context(); !checked) return checked;

  // 2. Preparing the send.
  if (auto prepared = port.prepare_send(); !prepared) return prepared;
  if (!work.mode.has_executor) {
    if (auto raised = raise_navigation_sequence(page.navigation_sequence); !raised) return raised;
  }
  if (work.mode.scope) {
    if (auto read = port.read_retained_captures(); !read) return read;
  }
  const auto decision = port.policy_admit(*admitted, request.discovered.has_value());
  if (!decision) return std::unexpected(navigation_refused(decision.error()));
  if (!port.build_navigation_record()) {
    if (port.release_decision(*decision)) return std::unexpected(contract_fault());
    return std::unexpected(continuation_fault());
  }

  // 3. Sending.
  if (port.admit_send() == SendAdmission::Refused) {
    return std::unexpected(release_unsent(port, *decision, ControllerFaultKind::of(FaultKind::Context)));
  }
  const auto bound = port.bind_decision(*decision);
  if (!bound) {
    port.cancel_prepared_send();
    return std::unexpected(navigation_refused(bound.error()));
  }
  page.navigation = *bound;
  const std::uint64_t epoch_at_send = work.mode.epoch;
  const std::uint8_t answer = read_dispatch_answer(port.send(admitted->tool));
  const bool accepted = answer == kDispatchAccepted;
  if (!accepted) page.kept_send = answer;
  const auto progress = port.record_navigation_progress();
  if (accepted && !progress) return progress;
  if (!accepted) {
    // The policy sees every navigation that was sent, so a refused one is settled before the step ends.
    page.settled = true;
    if (auto supervised = port.check_supervisor(); !supervised) return supervised;
    const std::optional<PolicyFault> settlement = port.settle_refused_send(*page.navigation, answer);
    if (!settlement) {
      page.kept_send.reset();
      page.navigation.reset();
    }
    if (!progress) return progress;
    if (settlement) return std::unexpected(navigation_refused(*settlement));
    return std::unexpected(refused_dispatch_fault(answer));
  }

  // 4. and 5. The commit wait and its confirmation.
  const auto wait_end = commit_wait_end(port, work.mode.has_executor);
  if (!wait_end) return std::unexpected(ControllerFaultKind::of(FaultKind::Deadline));
  auto event = port.wait_commit(*wait_end);
  if (!event) return std::unexpected(event.error());
  if (!is_expected_commit(*event, *page.navigation)) return std::unexpected(keep_event_and_end(page.events, *event));
  if (page.kept_send) return std::unexpected(contract_fault());
  if (const auto refused = port.confirm_commit(*event)) {
    if (auto kept = page.events.push(*event); !kept) return kept;
    return std::unexpected(navigation_refused(*refused));
  }
  page.navigation.reset();

  // 6. Adopting the commit.
  page.settled = true;
  if (auto accepted_document = port.accept_document(); !accepted_document) return accepted_document;
  if (event->answer != kDispatchAccepted) return std::unexpected(refused_dispatch_fault(event->answer));
  const PageIdentity committed = port.committed_identity();
  if (auto checked = port.check_context(); !checked) return checked;
  if (work.mode.epoch != epoch_at_send) return std::unexpected(contract_fault());
  if (work.mode.scope) {
    if (const auto refused = port.retained_read_refusal()) {
      return std::unexpected(ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, *refused)));
    }
  }
  if (auto adopted = adopt_navigation_epoch(work.mode.epoch, epoch_at_send); !adopted) return adopted;
  std::string address = port.address_after_commit();
  if (address != page.address) {
    if (!port.record_repetition_mark(kNavigationMarkKind, navigation_mark_key(address))) {
      return std::unexpected(ControllerFaultKind::with(FaultKind::Native, NativeFault::NativeRefused));
    }
  }
  page.address = std::move(address);

  // 7. Settling, then adopting the committed document.
  auto settled = port.settle_page();
  if (!settled) return std::unexpected(settled.error());
  // The settled look must show the committed document.
  page.current = settled->observed;
  if (auto same = compare_page_identity(page.current, committed, accounts); !same) return same;
  page.visited.emplace_back(committed.navigation_id, committed.committed_generation);
  page.current = committed;
  page.adopted_navigation = committed.navigation_id;

  // 8. The consent click, only where the work may act on the site's own controls.
  const bool same_site = work.mode.scope && work.mode.scope->same_site();
  if (const std::uint16_t consent = port.locate_consent_control();
      consent != 0 && !settled->finished && work.page_wait && same_site) {
    if (auto clicked = port.click_and_observe(consent); !clicked) return clicked;
  }

  // 9. Recording the step.
  if (auto recorded = port.record_step(); !recorded) return recorded;
  if (settled->finished) return {};

  // 10. The checkpoint, raced against page events.
  const PageIdentity navigated = committed;
  const std::optional<std::uint64_t> navigation = navigated.navigation_id;
  CheckpointRaceEnd end = port.race_checkpoint([&] {
    return run_navigation_checkpoint(work.mode, page, navigated, navigation, work.checkpoint_closing, checkpoint,
                                     accounts);
  });
  if (end.event) return std::unexpected(keep_event_and_end(page.events, *end.event));
  return end.checkpoint_result;
}

}  // namespace nomvel::agent_controller
