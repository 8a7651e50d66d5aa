#include "nomvel/agent_controller/work_page.hpp"

#include <new>
#include <stdexcept>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

// Compares in the binding's order, so that the first differing field decides.
bool definitions_equal(const TaskDefinition& kept, const TaskDefinition& now) {
  if (kept.first.has_value() != now.first.has_value()) return false;
  if (kept.first) {
    if (kept.first->second != now.first->second || kept.first->list != now.first->list ||
        kept.first->first != now.first->first) {
      return false;
    }
  }
  if (kept.address != now.address) return false;
  if (kept.second.has_value() != now.second.has_value()) return false;
  if (kept.second) {
    if (kept.second->first != now.second->first || kept.second->list != now.second->list ||
        kept.second->second != now.second->second) {
      return false;
    }
  }
  if (kept.read.has_value() != now.read.has_value()) return false;
  if (kept.read) {
    const auto& a = *kept.read;
    const auto& b = *now.read;
    if (a.texts != b.texts || a.first != b.first || a.first_byte != b.first_byte || a.second_byte != b.second_byte ||
        a.list != b.list || a.second != b.second) {
      return false;
    }
  }
  return kept.facts == now.facts;
}

// A first descriptor of exactly one element whose count is known, or still open while unknown.
const DescriptorElement* single_counted_element(const TaskDefinition& definition) {
  if (!definition.first || definition.first->list.size() != 1) return nullptr;
  const auto& element = definition.first->list.front();
  if (element.count >= 0 || (element.count == kUnknownCount && !element.closed)) return &element;
  return nullptr;
}

}  // namespace

ControllerResult<std::reference_wrapper<JournalContext>> current_page_state(WorkJournals& journals) {
  if (journals.page) {
    if (!journals.page->journal) return controller_refusal(contract_fault());
    return std::ref(*journals.page->journal);
  }
  if (auto* active = std::get_if<JournalContext>(&journals.active)) return std::ref(*active);
  if (std::holds_alternative<HandedBackJournal>(journals.active)) {
    if (!journals.base) return controller_refusal(contract_fault());
    return std::ref(*journals.base);
  }
  return controller_refusal(contract_fault());
}

ControllerResult<std::reference_wrapper<JournalContext>> current_page_state(ControllerWork& work) {
  if (!work.journals) return controller_refusal(contract_fault());
  return current_page_state(*work.journals);
}

void attach_journal_source(ControllerWork& work) {
  work.context.page_states = std::make_shared<WorkJournalSource>(work.journals);
}

ControllerResult<std::reference_wrapper<WorkPageState>> WorkJournalSource::current_page_state() {
  if (!journals_) return controller_refusal(contract_fault());
  auto journal = agent_controller::current_page_state(*journals_);
  if (!journal) return controller_refusal(journal.error());
  return std::ref(journal->get().report);
}

std::uint32_t binding_count(const TaskDefinition& definition) {
  if (definition.second) return static_cast<std::uint32_t>(definition.second->list.size());
  return definition.address ? 1 : 0;
}

PageBinding bind_task_definition(TaskDefinition definition) {
  const auto count = binding_count(definition);
  return PageBinding{std::move(definition), count};
}

ControllerResult<void> check_page_binding(ControllerWork& work) {
  if (work.port == nullptr) return controller_refusal(contract_fault());
  if (!definitions_equal(work.binding.definition, work.port->task_definition()))
    return controller_refusal(contract_fault());
  return {};
}

ControllerResult<void> commit_step(ControllerWork& work, const WorkStep&, JournalContext& journal) {
  if (auto bound = check_page_binding(work); !bound) return bound;
  if (work.services == nullptr) return controller_refusal(contract_fault());
  if (auto checked = work.services->check_context_and_store_clock(); !checked) return checked;
  auto entry = work.services->read_context_entry();
  if (!entry) return controller_refusal(entry.error());
  if (!work.journals || !work.journals->page) return controller_refusal(contract_fault());
  if (const auto stop = check_work_liveness(work.context))
    return controller_refusal(ControllerFaultKind::browser(*stop));
  const auto clock = read_work_clock(work.context);
  if (!clock) return controller_refusal(clock.error());
  auto answer = work.port->commit(*entry, *clock);
  if (auto checked = work.services->check_context_and_store_clock(); !checked) return checked;
  if (!answer) return controller_refusal(answer.error());
  if (!work.journals->page) return controller_refusal(contract_fault());
  if (auto account = work.services->commit_page_account(journal, *answer); !account) return account;
  return check_page_binding(work);
}

ControllerResult<void> commit_current_step(ControllerWork& work, const WorkStep& step) {
  auto journal = current_page_state(work);
  if (!journal) return controller_refusal(journal.error());
  return commit_step(work, step, journal->get());
}

ControllerResult<std::uint8_t> check_step_outcome(ControllerWork& work, const WorkStep& step) {
  if (auto bound = check_page_binding(work); !bound) return controller_refusal(bound.error());
  const auto outcome = work.port->accept_step(step);
  if (!outcome) return outcome;
  if (auto bound = check_page_binding(work); !bound) return controller_refusal(bound.error());
  const auto& definition = work.binding.definition;
  const auto klass = *outcome;
  if (definition.read) {
    if (klass == 0) return klass;
    return controller_refusal(contract_fault());
  }
  if (definition.address || definition.second) {
    const std::uint8_t expected = work.binding.count == binding_count(definition) ? 2 : 1;
    if (klass != expected) return controller_refusal(contract_fault());
    if (klass == 1 || definition.first) return klass;
    return controller_refusal(contract_fault());
  }
  switch (klass) {
    case 0:
      return klass;
    case 2:
      if (definition.first) return klass;
      return controller_refusal(contract_fault());
    case 3:
      if (definition.facts[0] == 0) return klass;
      return controller_refusal(contract_fault());
    default:
      return controller_refusal(contract_fault());
  }
}

void record_result_fault(ControllerWork& work, ControllerFaultKind fault) {
  if (fault.is(BrowserFault::Journal) && work.journals) {
    if (auto journal = current_page_state(*work.journals); journal && journal->get().first_fault) {
      work.result_fault = journal->get().first_fault;
      return;
    }
  }
  work.result_fault = fault;
}

void set_step_mark(ControllerWork& work, std::uint8_t mark) {
  if (work.journals && work.journals->page) work.journals->page->step_mark = mark;
}

bool has_open_binding_content(const ControllerWork& work) {
  const auto& definition = work.binding.definition;
  if (!definition.first) return false;
  if (definition.address || definition.second || definition.read) return true;
  for (std::size_t fact = 3; fact <= 7; ++fact) {
    if (definition.facts[fact] != 0) return true;
  }
  if (definition.facts[0] != 0 || definition.tenth != 0) return true;
  return definition.facts[2] != 0;
}

ControllerResult<std::vector<NodeStateEntry>> node_state_list(ControllerWork& work, const SemanticSnapshot& snapshot) {
  if (work.port == nullptr || work.services == nullptr) return controller_refusal(contract_fault());
  std::size_t announced = 0;
  for (const auto& frame : snapshot.frames) announced += frame.nodes.size();
  std::vector<NodeStateEntry> entries;
  try {
    entries.reserve(announced);
  } catch (const std::bad_alloc&) {
    return controller_refusal(contract_fault());
  } catch (const std::length_error&) {
    return controller_refusal(contract_fault());
  }
  for (const auto& frame : snapshot.frames) {
    for (const auto& node : frame.nodes) {
      const auto allowed = work.port->node_check(node);
      if (!allowed) return controller_refusal(allowed.error());
      const bool known = work.known_nodes.contains(node.id);
      std::uint8_t mask = 0;
      for (std::uint8_t flag = 0; flag < 4; ++flag) {
        const auto bit = static_cast<std::uint8_t>(1U << flag);
        if ((node.states & bit) == 0 || (*allowed & bit) == 0) continue;
        if (flag == 0 && known) continue;
        mask |= bit;
      }
      if (mask != 0) entries.push_back({node.id, mask});
    }
  }
  if (!work.services->build_node_state_request(entries)) return controller_refusal(contract_fault());
  return entries;
}

ObservationReadLimits observation_read_limits(const ControllerWork& work) {
  const auto& definition = work.binding.definition;
  const bool large = single_counted_element(definition) != nullptr || (definition.read && definition.read_kind == 3);
  return ObservationReadLimits{large ? kLargeReadLimits : kSmallReadLimits,
                               definition.read.has_value() && definition.read_kind != 0};
}

std::optional<LocatedFrameEntry> locate_in_current_look(ControllerWork& work, std::uint64_t look, std::uint16_t first,
                                                        std::uint16_t second, std::span<const std::string> texts) {
  if (work.services == nullptr) return std::nullopt;
  return work.services->locate_target(
      LocateTargetQuery{look, first, second, std::vector<std::string>(texts.begin(), texts.end()), kLocateInLookMode});
}

DecisionResult run_work_decision(ControllerWork& work, std::string_view question,
                                 std::optional<std::vector<std::string>> list, bool list_flag) {
  DecisionPromptRequest request;
  request.question = question;
  const bool extraction_reader = work.journals && work.journals->page && work.journals->page->extraction_reader != 0;
  if (extraction_reader) {
    request.done_answer = kDoneAnswerExtractionReader;
  } else {
    request.list_flag = list.has_value() && list_flag;
    request.list = std::move(list);
    request.done_answer = kDoneAnswerEvidence;
  }
  if (work.services == nullptr) return std::unexpected(PolicyFault::Invariant);
  return work.services->decision_prompt_for_observation(request);
}

ControllerResult<DecisionOutcome> take_decision_result(ControllerWork& work, DecisionResult result) {
  if (work.services == nullptr) return controller_refusal(contract_fault());
  if (auto settled = work.services->settle_call_records(); !settled) return controller_refusal(settled.error());
  if (const auto stop = check_work_liveness(work.context))
    return controller_refusal(ControllerFaultKind::browser(*stop));
  if (!result) {
    if (result.error() == PolicyFault::Budget) return DecisionOutcome{kDecisionNoRecordCode, std::nullopt};
    return controller_refusal(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, result.error())));
  }
  if (result->record && work.journals && work.journals->page) {
    auto journal = current_page_state(*work.journals);
    if (!journal) return controller_refusal(journal.error());
    auto& events = journal->get().report.journal;
    if (!events || !push_work_event(*events, *result->record)) {
      return controller_refusal(ControllerFaultKind::browser(BrowserFault::Journal));
    }
  }
  return std::move(*result);
}

}  // namespace nomvel::agent_controller
