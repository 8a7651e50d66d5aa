#include "nomvel/agent_controller/compound_form.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace nomvel::agent_controller {
namespace {

// The page model's side: references found by a walk of the snapshot unless marked stale, scans answered per start.
class FakeCompoundFormModel final : public CompoundFormModel {
 public:
  std::optional<SnapshotNodeLocation> snapshot_node_by_ref(const SemanticSnapshot& snapshot,
                                                           std::uint16_t reference) override {
    if (stale.contains(reference)) return std::nullopt;
    for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
      for (std::size_t n = 0; n < snapshot.frames[f].nodes.size(); ++n) {
        if (snapshot.frames[f].nodes[n].id == reference) return SnapshotNodeLocation{f, n};
      }
    }
    return std::nullopt;
  }
  std::uint8_t scan_compound_group(std::span<const SnapshotNode>, std::size_t start) override {
    scans.push_back(start);
    const auto found = scan_answers.find(start);
    return found == scan_answers.end() ? 0 : found->second;
  }
  std::optional<BoundPageAction> check_action_against_node(const ActionTarget& target, std::uint8_t kind,
                                                           std::uint32_t value) override {
    if (!admits) return std::nullopt;
    return BoundPageAction{target, kind, value};
  }
  std::set<std::uint16_t> stale;
  std::map<std::size_t, std::uint8_t> scan_answers;
  std::vector<std::size_t> scans;
  bool admits = true;
};

SnapshotNode form_node(SnapshotRole role, std::uint16_t reference, std::optional<std::uint32_t> parent) {
  SnapshotNode node;
  node.role = role;
  node.id = reference;
  node.parent = parent;
  node.operations = 1u << page_operation::kFill;
  return node;
}

TEST(CompoundFormTest, FillTargetsOfCompoundGroupsAndForms) {
  // 0 form (class 6) > 1 group > 2 spin button (day), 3 spin button (month); 4 a field outside any form.
  auto form = form_node(SnapshotRole::group, 10, std::nullopt);
  form.container_class = kFormContainerClass;
  const auto group = form_node(SnapshotRole::group, 11, 0);
  auto day = form_node(SnapshotRole::spinbutton, 12, 1);
  day.tri_states = {2, 0, 0};
  auto month = form_node(SnapshotRole::textbox, 13, 1);
  month.tri_states = {1, 1, 0};
  auto loose = form_node(SnapshotRole::textbox, 14, std::nullopt);
  loose.tri_states = {1, 1, 0};
  SemanticSnapshot base;
  base.frames.push_back(SnapshotFrame{{form, group, day, month, loose}});

  const ProposedPageAction fill_day{kFillActionVariant, {{12, true}}};
  const struct {
    const char* label;
    ProposedPageAction action;
    void (*change)(SemanticSnapshot&, FakeCompoundFormModel&);
    bool compound;
    std::vector<std::size_t> scans;
  } rows[] = {
      {"spin button of a group", fill_day, [](SemanticSnapshot&, FakeCompoundFormModel&) {}, true, {2}},
      {"two targets",
       {kFillActionVariant, {{12, true}, {13, true}}},
       [](SemanticSnapshot&, FakeCompoundFormModel&) {},
       false,
       {}},
      {"not a fill", {5, {{12, true}}}, [](SemanticSnapshot&, FakeCompoundFormModel&) {}, false, {}},
      {"invalid target",
       {kFillActionVariant, {{12, false}}},
       [](SemanticSnapshot&, FakeCompoundFormModel&) {},
       false,
       {}},
      {"stale reference", fill_day, [](SemanticSnapshot&, FakeCompoundFormModel& m) { m.stale.insert(12); }, false, {}},
      {"read-only spin button: the form test",
       fill_day,
       [](SemanticSnapshot& s, FakeCompoundFormModel&) {
         auto& n = s.frames[0].nodes[2];
         n.control_flags = kReadOnlyControlFlag;
         n.tri_states = {1, 1, 0};
       },
       true,
       {0}},
      {"read-only spin button without the form bytes",
       fill_day,
       [](SemanticSnapshot& s, FakeCompoundFormModel&) { s.frames[0].nodes[2].control_flags = kReadOnlyControlFlag; },
       false,
       {}},
      {"a field of the form",
       {kFillActionVariant, {{13, true}}},
       [](SemanticSnapshot&, FakeCompoundFormModel&) {},
       true,
       {0}},
      {"a form the scan does not take",
       {kFillActionVariant, {{13, true}}},
       [](SemanticSnapshot&, FakeCompoundFormModel& m) { m.scan_answers[0] = 1; },
       false,
       {0}},
      {"an excluded field",
       {kFillActionVariant, {{13, true}}},
       [](SemanticSnapshot& s, FakeCompoundFormModel&) { s.frames[0].nodes[3].excluded = true; },
       false,
       {}},
      {"a field outside any form",
       {kFillActionVariant, {{14, true}}},
       [](SemanticSnapshot&, FakeCompoundFormModel&) {},
       false,
       {}},
      {"a spin button outside a group",
       fill_day,
       [](SemanticSnapshot& s, FakeCompoundFormModel&) { s.frames[0].nodes[1].role = SnapshotRole::list; },
       false,
       {}},
  };
  for (const auto& r : rows) {
    SemanticSnapshot snapshot = base;
    FakeCompoundFormModel model;
    model.scan_answers = {{0, kCompoundGroupScan}, {2, kCompoundGroupScan}};
    r.change(snapshot, model);
    EXPECT_EQ(targets_compound_field(model, r.action, snapshot), r.compound) << r.label;
    EXPECT_EQ(model.scans, r.scans) << r.label;
  }
}

TEST(CompoundFormTest, FollowUpIsBoundByThePageModel) {
  FakeCompoundFormModel model;
  const ActionTarget target{12, true};
  EXPECT_EQ(bind_compound_follow_up(model, target), (BoundPageAction{target, 12, 2000}));
  model.admits = false;
  EXPECT_EQ(bind_compound_follow_up(model, target), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
}

}  // namespace
}  // namespace nomvel::agent_controller
