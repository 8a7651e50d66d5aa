#include "nomvel/agent_controller/work_page.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/page_work_entry.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/work_page_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::full_definition;
using testing::kContract;
using testing::ScriptedServices;
using testing::ScriptedTaskPort;
using testing::WorkPageTest;

TEST_F(WorkPageTest, TheCurrentJournalContextNeverFallsBackPastAMissingOne) {
  struct Case {
    const char* name;
    bool page_state;
    bool page_journal;
    int active;  // 0 empty, 1 present, 2 handed back
    bool base;
    const char* expected;  // "page", "active", "base" or nullptr for Contract
  };
  const std::vector<Case> cases = {
      {"page state's own", true, true, 1, true, "page"},
      {"page state without its journal", true, false, 1, true, nullptr},
      {"active", false, false, 1, true, "active"},
      {"handed back: the base", false, false, 2, true, "base"},
      {"handed back with an empty base", false, false, 2, false, nullptr},
      {"empty active", false, false, 0, true, nullptr},
  };
  std::set<std::string> sites;
  for (const auto& c : cases) {
    WorkJournals journals;
    auto tagged = [&](std::uint64_t tag) {
      auto context = journal_context();
      context.progress_sequence = tag;
      return context;
    };
    if (c.page_state) {
      journals.page = WorkPageRecordState{};
      if (c.page_journal) journals.page->journal = tagged(1);
    }
    if (c.active == 1) journals.active = tagged(2);
    if (c.active == 2) journals.active = HandedBackJournal{};
    if (c.base) journals.base = tagged(3);
    const auto chosen = current_page_state(journals);
    if (c.expected == nullptr) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error(), kContract) << c.name;
      sites.insert(read_fault_site());
      continue;
    }
    ASSERT_TRUE(chosen) << c.name;
    const std::string expected = c.expected;
    EXPECT_EQ(chosen->get().progress_sequence, expected == "page" ? 1U : expected == "active" ? 2U : 3U) << c.name;
  }
  EXPECT_EQ(sites.size(), 3U);

  // The page-state seam answers through the same choice.
  auto journals = std::make_shared<WorkJournals>();
  journals->active = journal_context();
  WorkJournalSource source(journals);
  ASSERT_TRUE(source.current_page_state());
  EXPECT_EQ(source.current_page_state()->get().journal, std::get<JournalContext>(journals->active).report.journal);
  journals->active = std::monostate{};
  EXPECT_EQ(source.current_page_state().error(), kContract);
}

TEST_F(WorkPageTest, TheWorksContextReadersReachTheCurrentJournalContext) {
  attach_journal_source(work);
  EXPECT_EQ(result_fault(audit_summary(work.context)), kContract);  // no journal context yet
  auto page_audit = std::make_shared<testing::FakeAuditLedger>();
  page_audit->last = 7;
  auto base_audit = std::make_shared<testing::FakeAuditLedger>();
  base_audit->last = 3;
  give_page_state();
  work.journals->page->journal->report.audit = page_audit;
  work.journals->base = journal_context();
  work.journals->base->report.audit = base_audit;
  work.journals->active = HandedBackJournal{};
  ASSERT_TRUE(audit_summary(work.context));
  EXPECT_EQ(audit_summary(work.context)->last_sequence, 7U);
  work.journals->page.reset();  // handed over: the base stands in for the handed-back active context
  EXPECT_EQ(audit_summary(work.context)->last_sequence, 3U);
}

TEST_F(WorkPageTest, EveryDifferenceFromTheBoundDefinitionIsOneContract) {
  using Change = std::function<void(TaskDefinition&)>;
  const std::vector<std::pair<const char*, Change>> rows = {
      {"first descriptor dropped", [](TaskDefinition& d) { d.first.reset(); }},
      {"first descriptor second number", [](TaskDefinition& d) { d.first->second += 1; }},
      {"first descriptor list", [](TaskDefinition& d) { d.first->list[0].second_count += 1; }},
      {"first descriptor first number", [](TaskDefinition& d) { d.first->first += 1; }},
      {"address dropped", [](TaskDefinition& d) { d.address.reset(); }},
      {"address", [](TaskDefinition& d) { *d.address += "/"; }},
      {"second descriptor dropped", [](TaskDefinition& d) { d.second.reset(); }},
      {"second descriptor first text", [](TaskDefinition& d) { d.second->first = "other"; }},
      {"second descriptor list", [](TaskDefinition& d) { d.second->list.push_back("c"); }},
      {"second descriptor second text", [](TaskDefinition& d) { d.second->second = "other"; }},
      {"read contract dropped", [](TaskDefinition& d) { d.read.reset(); }},
      {"read contract third text", [](TaskDefinition& d) { d.read->texts[2] = "w"; }},
      {"read contract first value", [](TaskDefinition& d) { d.read->first += 1; }},
      {"read contract first byte", [](TaskDefinition& d) { d.read->first_byte += 1; }},
      {"read contract second byte", [](TaskDefinition& d) { d.read->second_byte += 1; }},
      {"read contract list", [](TaskDefinition& d) { d.read->list.clear(); }},
      {"read contract second value", [](TaskDefinition& d) { d.read->second += 1; }},
      {"fact 1", [](TaskDefinition& d) { d.facts[0] = 0; }},
      {"fact 2", [](TaskDefinition& d) { d.facts[1] = 0; }},
      {"fact 3", [](TaskDefinition& d) { d.facts[2] = 0; }},
      {"fact 6", [](TaskDefinition& d) { d.facts[5] = 0; }},
      {"fact 9", [](TaskDefinition& d) { d.facts[8] = 0; }},
  };
  std::set<std::string> sites;
  for (const auto& [name, change] : rows) {
    bind(full_definition());
    change(port.definition);
    const auto checked = check_page_binding(work);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), kContract) << name;
    sites.insert(read_fault_site());
  }
  EXPECT_EQ(sites.size(), 1U);

  bind(full_definition());
  EXPECT_TRUE(check_page_binding(work));
  // Absent equals absent.
  bind(TaskDefinition{});
  EXPECT_TRUE(check_page_binding(work));
}

TEST_F(WorkPageTest, ACommitChecksTheBindingAroundThePortAndEndsAtTheFirstFault) {
  const auto port_fault = ControllerFaultKind::of(FaultKind::ActionDenied);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<ControllerFaultKind> expected;
    std::size_t commits;
    std::size_t accounted;
  };
  const std::vector<Case> cases = {
      {"commits and accounts", [] {}, std::nullopt, 1, 1},
      {"binding changed before", [this] { port.definition.facts[0] = 1; }, kContract, 0, 0},
      {"binding changed by the commit", [this] { port.during_commit = [this] { port.definition.facts[8] = 1; }; },
       kContract, 1, 1},
      {"port commit refused", [&] { port.commit_answer = std::unexpected(port_fault); }, port_fault, 1, 0},
      {"page state gone after the commit", [this] { port.during_commit = [this] { work.journals->page.reset(); }; },
       kContract, 1, 0},
      {"no page state", [this] { work.journals->page.reset(); }, kContract, 0, 0},
      {"context entry refused", [this] { services.entry_fault = ControllerFaultKind::of(FaultKind::Context); },
       ControllerFaultKind::of(FaultKind::Context), 0, 0},
      {"work cancelled", [this] { work.context.stopped = true; }, ControllerFaultKind::browser(BrowserFault::Cancelled),
       0, 0},
      {"clock refused", [this] { run_clock->now.reset(); }, ControllerFaultKind::browser(BrowserFault::Clock), 0, 0},
      {"account refused", [this] { services.account_fault = ControllerFaultKind::of(FaultKind::Accounting); },
       ControllerFaultKind::of(FaultKind::Accounting), 1, 1},
  };
  for (const auto& c : cases) {
    work = ControllerWork{};
    SetUp();
    port = ScriptedTaskPort{};
    services = ScriptedServices{};
    run_clock->now = 500;
    bind(TaskDefinition{});
    give_page_state();
    c.arrange();
    auto& journal = *work.journals->page->journal;
    const auto committed = commit_step(work, WorkStep{}, journal);
    EXPECT_EQ(result_fault(committed), c.expected) << c.name;
    EXPECT_EQ(port.commits.size(), c.commits) << c.name;
    EXPECT_EQ(services.accounted.size(), c.accounted) << c.name;
    if (c.commits == 1) {
      EXPECT_EQ(port.commits[0], (std::pair<std::uint64_t, std::uint64_t>{42, 500})) << c.name;
    }
  }
}

TEST_F(WorkPageTest, AnOutcomeClassMustFitWhatTheBindingHolds) {
  TaskDefinition read_contract;
  read_contract.read = ReadContract{};
  TaskDefinition address;
  address.address = "https://example.test/";
  TaskDefinition address_with_first = address;
  address_with_first.first = FirstDescriptor{};
  TaskDefinition neither;
  TaskDefinition neither_with_first;
  neither_with_first.first = FirstDescriptor{};
  TaskDefinition fact_one;
  fact_one.facts[0] = 1;
  struct Case {
    const char* name;
    TaskDefinition definition;
    std::uint32_t recorded_count;
    std::uint8_t klass;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"read contract, class 0", read_contract, 0, 0, true},
      {"read contract, class 1", read_contract, 0, 1, false},
      {"read contract, class 3", read_contract, 0, 3, false},
      {"address, count unchanged, class 2 with a first descriptor", address_with_first, 1, 2, true},
      {"address, count unchanged, class 2 without a first descriptor", address, 1, 2, false},
      {"address, count unchanged, class 1", address, 1, 1, false},
      {"address, count changed, class 1", address, 3, 1, true},
      {"address, count changed, class 2", address_with_first, 3, 2, false},
      {"address, class 0", address, 1, 0, false},
      {"neither, class 0", neither, 0, 0, true},
      {"neither, class 1", neither, 0, 1, false},
      {"neither, class 2 with a first descriptor", neither_with_first, 0, 2, true},
      {"neither, class 2 without", neither, 0, 2, false},
      {"neither, class 3 with fact 1 clear", neither, 0, 3, true},
      {"neither, class 3 with fact 1 set", fact_one, 0, 3, false},
      {"neither, class 4", neither, 0, 4, false},
  };
  for (const auto& c : cases) {
    bind(c.definition);
    work.binding.count = c.recorded_count;
    port.outcome_class = c.klass;
    const auto outcome = check_step_outcome(work, WorkStep{});
    if (c.accepted) {
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_EQ(*outcome, c.klass) << c.name;
    } else {
      EXPECT_EQ(result_fault(outcome), kContract) << c.name;
    }
  }

  // The binding is checked again after the port answered.
  bind(neither);
  port.during_accept = [this] { port.definition.facts[4] = 1; };
  EXPECT_EQ(result_fault(check_step_outcome(work, WorkStep{})), kContract);
  // A port refusal passes up unchanged.
  port.during_accept = nullptr;
  bind(neither);
  port.outcome_class = std::unexpected(ControllerFaultKind::of(FaultKind::AlreadyDone));
  EXPECT_EQ(result_fault(check_step_outcome(work, WorkStep{})), ControllerFaultKind::of(FaultKind::AlreadyDone));
}

TEST_F(WorkPageTest, AJournalResultFaultGivesWayToTheJournalsFirstFault) {
  const auto journal_fault = ControllerFaultKind::browser(BrowserFault::Journal);
  const auto first = ControllerFaultKind::of(FaultKind::Backpressure);
  const auto other = ControllerFaultKind::browser(BrowserFault::Deadline);
  struct Case {
    const char* name;
    ControllerFaultKind given;
    bool journal_available;
    bool holds_first;
    ControllerFaultKind stored;
  };
  const std::vector<Case> cases = {
      {"journal fault with a first fault", journal_fault, true, true, first},
      {"journal fault without one", journal_fault, true, false, journal_fault},
      {"journal fault, no journal context", journal_fault, false, true, journal_fault},
      {"another fault", other, true, true, other},
  };
  for (const auto& c : cases) {
    work.journals = std::make_shared<WorkJournals>();
    if (c.journal_available) give_page_state();
    if (c.journal_available && c.holds_first) work.journals->page->journal->first_fault = first;
    record_result_fault(work, c.given);
    EXPECT_EQ(work.result_fault, c.stored) << c.name;
  }
}

TEST_F(WorkPageTest, ReadLimitsAreLargeOnlyForOneCountedElementOrAReadContractOfKindThree) {
  struct Case {
    const char* name;
    std::optional<std::vector<DescriptorElement>> elements;
    std::optional<std::uint8_t> read_kind;
    bool large;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"one element counted", std::vector<DescriptorElement>{{0, 0, true}}, std::nullopt, true, false},
      {"one element unknown and open", std::vector<DescriptorElement>{{kUnknownCount, 0, false}}, std::nullopt, true,
       false},
      {"one element unknown and closed", std::vector<DescriptorElement>{{kUnknownCount, 0, true}}, std::nullopt, false,
       false},
      {"two elements", std::vector<DescriptorElement>{{1, 0, false}, {1, 0, false}}, std::nullopt, false, false},
      {"no element", std::vector<DescriptorElement>{}, std::nullopt, false, false},
      {"no descriptor", std::nullopt, std::nullopt, false, false},
      {"read contract kind 3", std::nullopt, std::uint8_t{3}, true, true},
      {"read contract kind 1", std::nullopt, std::uint8_t{1}, false, true},
      {"read contract kind 0", std::nullopt, std::uint8_t{0}, false, false},
  };
  for (const auto& c : cases) {
    TaskDefinition definition;
    if (c.elements) definition.first = FirstDescriptor{*c.elements, 0, 0};
    if (c.read_kind) {
      definition.read = ReadContract{};
      definition.read_kind = *c.read_kind;
    }
    bind(definition);
    const auto limits = observation_read_limits(work);
    EXPECT_EQ(limits.triples, c.large ? kLargeReadLimits : kSmallReadLimits) << c.name;
    EXPECT_EQ(limits.read_contract, c.flag) << c.name;
  }
  // The read kind alone, without a read contract, chooses nothing.
  TaskDefinition kind_only;
  kind_only.read_kind = 3;
  bind(kind_only);
  EXPECT_EQ(observation_read_limits(work), (ObservationReadLimits{kSmallReadLimits, false}));
  EXPECT_EQ(kLargeReadLimits[0], (ReadLimitTriple{32'768, 320, 4}));
  EXPECT_EQ(kSmallReadLimits[2], (ReadLimitTriple{16'384, 128, 1}));
}

TEST_F(WorkPageTest, OpenBindingContentAndTheStepMark) {
  struct Case {
    const char* name;
    std::function<void(TaskDefinition&)> arrange;
    bool open;
  };
  const std::vector<Case> cases = {
      {"no first descriptor", [](TaskDefinition& d) { d.first.reset(), d.address = "a", d.facts[2] = 1; }, false},
      {"first descriptor alone", [](TaskDefinition&) {}, false},
      {"with an address", [](TaskDefinition& d) { d.address = "a"; }, true},
      {"with a read contract", [](TaskDefinition& d) { d.read = ReadContract{}; }, true},
      {"fact 5", [](TaskDefinition& d) { d.facts[4] = 1; }, true},
      {"fact 1", [](TaskDefinition& d) { d.facts[0] = 1; }, true},
      {"tenth byte", [](TaskDefinition& d) { d.tenth = 1; }, true},
      {"fact 3 alone", [](TaskDefinition& d) { d.facts[2] = 1; }, true},
      {"fact 2 and 9 only", [](TaskDefinition& d) { d.facts[1] = 1, d.facts[8] = 1; }, false},
  };
  for (const auto& c : cases) {
    TaskDefinition definition;
    definition.first = FirstDescriptor{};
    c.arrange(definition);
    bind(definition);
    EXPECT_EQ(has_open_binding_content(work), c.open) << c.name;
  }

  set_step_mark(work, 5);  // no page state: nothing to mark
  give_page_state();
  set_step_mark(work, 5);
  EXPECT_EQ(work.journals->page->step_mark, 5);
}

TEST_F(WorkPageTest, NodeStatesKeepAllowedFlagsAndNeverFlagZeroForAKnownNode) {
  SemanticSnapshot snapshot;
  auto node = [](std::uint8_t states, std::uint16_t id) {
    SnapshotNode n;
    n.states = states;
    n.id = id;
    return n;
  };
  snapshot.frames.push_back({{node(0b0101, 1), node(0b0001, 2)}});
  snapshot.frames.push_back({{node(0b1110, 3), node(0, 4)}});
  work.known_nodes = {2, 3};
  port.allowed_mask = 0b0111;
  const auto list = node_state_list(work, snapshot);
  ASSERT_TRUE(list);
  // Node 2 is known and shows only flag 0; node 3's flag 3 is not allowed; node 4 shows nothing.
  const std::vector<NodeStateEntry> expected = {{1, 0b0101}, {3, 0b0110}};
  EXPECT_EQ(*list, expected);
  EXPECT_EQ(services.built, expected);
  EXPECT_EQ(port.checked_nodes, (std::vector<std::uint16_t>{1, 2, 3, 4}));

  services.builds = false;
  EXPECT_EQ(result_fault(node_state_list(work, snapshot)), kContract);
  port.node_fault = ControllerFaultKind::of(FaultKind::ActionDenied);
  port.checked_nodes.clear();
  EXPECT_EQ(result_fault(node_state_list(work, snapshot)), port.node_fault);
  EXPECT_EQ(port.checked_nodes.size(), 1U);
}

TEST_F(WorkPageTest, TheDecisionFollowsTheWorksEvidenceRoute) {
  const std::vector<std::string> list = {"price"};
  EXPECT_TRUE(run_work_decision(work, "q", list, true));  // no page state: no extraction reader
  give_page_state();
  EXPECT_TRUE(run_work_decision(work, "q", list, false));
  EXPECT_TRUE(run_work_decision(work, "q", std::nullopt, true));
  work.journals->page->extraction_reader = 1;
  EXPECT_TRUE(run_work_decision(work, "q", list, true));
  ASSERT_EQ(services.prompts.size(), 4U);
  EXPECT_EQ(services.prompts[0].done_answer, "All requested evidence is present");
  EXPECT_EQ(services.prompts[0].list, list);
  EXPECT_TRUE(services.prompts[0].list_flag);
  EXPECT_FALSE(services.prompts[1].list_flag);
  EXPECT_FALSE(services.prompts[2].list_flag);
  EXPECT_EQ(services.prompts[3].done_answer, "Ready for the separate extraction reader; not a claim of task success");
  EXPECT_FALSE(services.prompts[3].list);
  EXPECT_FALSE(services.prompts[3].list_flag);
}

TEST_F(WorkPageTest, ALocateInTheCurrentLookUsesModeEightWithCopiesOfTheTexts) {
  services.located_entry = LocatedFrameEntry{2, 9};
  std::vector<std::string> texts = {"Price", "Total"};
  EXPECT_EQ(locate_in_current_look(work, 77, 3, 4, texts), (LocatedFrameEntry{2, 9}));
  texts[0] = "changed";
  ASSERT_EQ(services.located.size(), 1U);
  const auto& query = services.located[0];
  EXPECT_EQ(query.look, 77U);
  EXPECT_EQ(query.first, 3);
  EXPECT_EQ(query.second, 4);
  EXPECT_EQ(query.texts, (std::vector<std::string>{"Price", "Total"}));
  EXPECT_EQ(query.mode, 8);
  services.located_entry.reset();
  EXPECT_FALSE(locate_in_current_look(work, 77, 3, 4, texts));
}

TEST_F(WorkPageTest, ADecisionsResultBecomesItsOutcomeOrAFault) {
  WorkEventBody record{.kind = 10};
  struct Case {
    const char* name;
    DecisionResult result;
    bool page_state;
    std::function<void()> arrange;
    ControllerResult<DecisionOutcome> expected;
    std::size_t journalled;
  };
  const std::vector<Case> cases = {
      {"budget refusal: no record, code 8", std::unexpected(PolicyFault::Budget), true, [] {},
       DecisionOutcome{8, std::nullopt}, 0},
      {"another refusal", std::unexpected(PolicyFault::Expired), true, [] {},
       std::unexpected(
           ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, PolicyFault::Expired))),
       0},
      {"a record journalled", DecisionOutcome{2, record}, true, [] {}, DecisionOutcome{2, record}, 1},
      {"a record without a page state", DecisionOutcome{2, record}, false, [] {}, DecisionOutcome{2, record}, 0},
      {"a refused append", DecisionOutcome{2, record}, true,
       [this] {
         for (std::size_t i = 0; i < kWorkEventJournalCapacity + 1; ++i) {
           (void)push_work_event(*work.journals->page->journal->report.journal, WorkEventBody{});
         }
       },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal)), 0},
      {"settling refused", DecisionOutcome{2, record}, true,
       [this] { services.settle_fault = ControllerFaultKind::of(FaultKind::Accounting); },
       std::unexpected(ControllerFaultKind::of(FaultKind::Accounting)), 0},
      {"work stopped", std::unexpected(PolicyFault::Budget), true, [this] { work.context.stopped = true; },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Cancelled)), 0},
  };
  for (const auto& c : cases) {
    work.journals = std::make_shared<WorkJournals>();
    work.context.stopped = false;
    services.settle_fault.reset();
    if (c.page_state) give_page_state();
    c.arrange();
    const int settles = services.settles;
    EXPECT_EQ(take_decision_result(work, c.result), c.expected) << c.name;
    EXPECT_EQ(services.settles, settles + 1) << c.name;
    if (c.page_state && c.journalled == 1) {
      const auto event = take_work_event(*work.journals->page->journal->report.journal);
      ASSERT_TRUE(event) << c.name;
      EXPECT_EQ(event->body, record) << c.name;
    }
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
