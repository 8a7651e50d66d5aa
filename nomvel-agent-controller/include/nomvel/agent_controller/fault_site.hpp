#pragma once
// Where the latest broken invariant was raised, in one process-wide slot: the raising code records its site just
// before it returns the fault, and the failure log of site work reads it back as a hint. The fault value itself
// carries no site, and because the slot is one for the process a site read after a fault may belong to a later
// fault of another task.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::agent_controller {

// A site: a static path (relative to the source tree) or module name, and a line. Only static texts are accepted,
// so a raise never allocates and the slot only ever refers to text that outlives it.
class FaultSite {
 public:
  constexpr FaultSite() = default;
  // A named module's site, such as {"nomvel-app/work", 689}.
  template <std::size_t N>
  constexpr FaultSite(const char (&module)[N], std::uint32_t line) : path_(module, N - 1), line_(line) {}

  // The site of the calling line, its path taken relative to the source tree.
  static constexpr FaultSite here(std::source_location where = std::source_location::current()) {
    return FaultSite(relative_to_tree(where.file_name()), where.line());
  }

  constexpr std::string_view path() const { return path_; }
  constexpr std::uint32_t line() const { return line_; }
  constexpr bool empty() const { return path_.empty(); }
  // "path:line", or empty for the empty site.
  std::string text() const;

  friend constexpr bool operator==(const FaultSite&, const FaultSite&) = default;

 private:
  constexpr FaultSite(std::string_view path, std::uint32_t line) : path_(path), line_(line) {}
  // The build names its files relative to the build folder ("../../nomvel-agent-controller/src/x.cpp"), and a batch
  // of the one-file-per-batch tree through its own folder ("nomvel-agent-controller/unity/../../../../" and the
  // same): everything up to the last "../" step goes, and a leading "./", leaving the path inside the tree, where no
  // file's path holds such a step.
  static constexpr std::string_view relative_to_tree(std::string_view path) {
    if (const auto last = path.rfind("../"); last != std::string_view::npos) path.remove_prefix(last + 3);
    while (path.starts_with("./")) path.remove_prefix(2);
    return path;
  }

  std::string_view path_;
  std::uint32_t line_ = 0;
};

// Replaces the slot's site; the last call wins. A lock poisoned by an earlier failure does not stop the store.
void record_fault_site(FaultSite site);
// The slot's site as "path:line", empty when nothing was recorded yet.
std::string read_fault_site();

// Leaves the slot's lock poisoned, as a failure inside it would, so that a test shows the slot still takes a site.
void poison_fault_site_slot_for_testing();

// The raises that record their site: every Contract and Browser(Continuation) of the controller goes through these.
ControllerFaultKind contract_fault(FaultSite site);
ControllerFaultKind continuation_fault(FaultSite site);
inline ControllerFaultKind contract_fault(std::source_location where = std::source_location::current()) {
  return contract_fault(FaultSite::here(where));
}
inline ControllerFaultKind continuation_fault(std::source_location where = std::source_location::current()) {
  return continuation_fault(FaultSite::here(where));
}

}  // namespace nomvel::agent_controller
