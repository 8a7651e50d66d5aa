// The consent test and the effect class of every button of a full page model: 512 nodes with a cookie dialog, a
// sign-in form, a comment composer and a long main area of article blocks, each block ending in buttons, as the
// steward meets them when the page agent proposes one act after another.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "allocations.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"
#include "nomvel/work_composition/open_objective/site_work/action_effect.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;
using Role = obs::SemanticRole;

// Builds the frame front to back: add() appends one node and returns its index, which the caller
// passes as the parent of later nodes. A parent must therefore be added before its children.
class PageBuilder {
 public:
  std::uint16_t add(Role role, std::optional<std::uint16_t> parent, std::string name, std::string text = {}) {
    obs::SemanticNode node;
    node.role = role;
    node.parent = parent;
    // A button in an article block gets depth 3: document 0, main 1, article 2.
    node.depth = parent ? static_cast<std::uint8_t>(frame_.nodes[*parent].depth + 1) : 0;
    if (!name.empty()) node.name = std::move(name);
    if (!text.empty()) node.text = std::move(text);
    node.field_complete = true;
    node.rect = obs::NodeRect{0, 0, 100, 20};
    node.operations = obs::kOpClick;
    node.native_activation = role == Role::Button ? obs::NativeActivation::PlainButton : obs::NativeActivation::None;
    // Refs count from 1 while indexes count from 0: the node at index 0 has ref 1. The size is
    // read before the push, so the order of these lines matters.
    node.ref = static_cast<std::uint16_t>(frame_.nodes.size() + 1);
    node.runtime_key = node.ref;
    frame_.nodes.push_back(std::move(node));
    return static_cast<std::uint16_t>(frame_.nodes.size() - 1);
  }
  // Lets the caller set fields that add() has no parameter for. The next add() may reallocate the
  // vector, so the reference is good only until then.
  obs::SemanticNode& last() { return frame_.nodes.back(); }
  std::size_t size() const { return frame_.nodes.size(); }
  obs::SemanticFrame take() { return std::move(frame_); }

 private:
  obs::SemanticFrame frame_{.identity =
                                obs::PageContextIdentity{.origin = *nomvel::url::parse("https://shop.example/")}};
};

obs::SemanticFrame full_page() {
  PageBuilder page;
  const auto document = page.add(Role::Document, std::nullopt, "Shop");
  const auto dialog = page.add(Role::Dialog, document, "Your privacy");
  page.add(Role::Paragraph, dialog, {}, "We and our partners use cookies to measure and improve the site.");
  for (int i = 0; i < 40; ++i) page.add(Role::Paragraph, dialog, {}, "Purpose and vendors, described at length.");
  for (const char* label : {"Accept all", "Reject all", "Manage preferences", "Agree and pay"}) {
    page.add(Role::Button, dialog, label);
  }
  const auto form = page.add(Role::Landmark, document, "Sign in");
  page.last().landmark = obs::LandmarkKind::Form;
  page.add(Role::Textbox, form, "E-mail");
  page.add(Role::Password, form, "Password");
  page.add(Role::Button, form, "Sign in");
  // Overrides the PlainButton that add() gives a button; this is the only one on the page that
  // submits.
  page.last().native_activation = obs::NativeActivation::Submit;
  page.last().form_facts =
      obs::FormFacts{.same_origin_action = true, .search_form = false, .method = obs::FormMethod::Post};
  const auto composer = page.add(Role::Group, document, "Comments");
  page.add(Role::Textbox, composer, "Write a comment");
  page.last().value = std::string("Looks good to me");
  page.add(Role::Button, composer, "Post");
  page.add(Role::Button, composer, "Discard changes");
  const auto main = page.add(Role::Landmark, document, "Main");
  page.last().landmark = obs::LandmarkKind::Main;
  const char* buttons[] = {"Add to cart", "Read more", "Share", "Next", "Delete", "Buy now"};
  // The nodes above come to 56, and a whole block adds 15: the group, 12 paragraphs and 2 buttons.
  // Thirty blocks reach 506, and the last one is cut to 3 paragraphs by the limit of 510, which
  // keeps room for its two buttons, so the page ends at exactly 512.
  for (std::size_t block = 0; page.size() < 512; ++block) {
    const auto article = page.add(Role::Group, main, "Article");
    for (int i = 0; i < 12 && page.size() < 510; ++i) page.add(Role::Paragraph, article, {}, "Text of the article.");
    // Neighbouring blocks share a label: block 0 ends in "Add to cart" and "Read more", block 1 in
    // "Read more" and "Share"; the second label of block 5 wraps round to "Add to cart".
    if (page.size() < 512) page.add(Role::Button, article, buttons[block % 6]);
    if (page.size() < 512) page.add(Role::Button, article, buttons[(block + 1) % 6]);
  }
  return page.take();
}

// Gives 69 indexes for full_page(): 4 in the dialog, 1 in the form, 2 in the composer and 62 in
// the article blocks.
std::vector<std::size_t> buttons_of(const obs::SemanticFrame& frame) {
  std::vector<std::size_t> buttons;
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    if (frame.nodes[i].role == Role::Button) buttons.push_back(i);
  }
  return buttons;
}

// Time per control, shown as the inverse rate of the controls classified.
void per_control(benchmark::State& state, std::size_t controls) {
  // With 69 controls and N iterations in t seconds the rate is 69N/t, and the inversion turns it
  // into t/(69N) seconds for one control.
  state.counters["per_control"] = benchmark::Counter(
      static_cast<double>(controls), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ConsentControlInNoticeEveryButton(benchmark::State& state) {
  const obs::SemanticFrame frame = full_page();
  const std::vector<std::size_t> buttons = buttons_of(frame);
  // Read after the page and the index list are built, so their allocations stay out of the figure.
  const std::size_t before = work_composition_bench::allocations_so_far();
  for (auto _ : state) {
    for (const std::size_t i : buttons) benchmark::DoNotOptimize(oo::consent_control_in_notice(frame.nodes[i], frame));
  }
  work_composition_bench::count_allocations(state, before);
  per_control(state, buttons.size());
}
BENCHMARK(BM_ConsentControlInNoticeEveryButton);

// Runs over the same page and buttons as the consent benchmark, so the two per-control times can
// be compared.
void BM_ClassifyClickEveryButton(benchmark::State& state) {
  const obs::SemanticFrame frame = full_page();
  const std::vector<std::size_t> buttons = buttons_of(frame);
  const std::size_t before = work_composition_bench::allocations_so_far();
  for (auto _ : state) {
    for (const std::size_t i : buttons) {
      benchmark::DoNotOptimize(oo::classify_action(oo::ActionKind::Click, std::nullopt, frame.nodes[i], frame));
    }
  }
  work_composition_bench::count_allocations(state, before);
  per_control(state, buttons.size());
}
BENCHMARK(BM_ClassifyClickEveryButton);

}  // namespace
