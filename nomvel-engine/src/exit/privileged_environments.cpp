#include "nomvel/engine/privileged_environments.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/registration_guards.hpp"

namespace nomvel::engine {

namespace {

struct PrivilegedEnvironmentEntry {
  // Members drop in reverse order: the update observer goes before the exit watch, whose drop removes the exit
  // handler.
  PrivilegedExitWatch watch;
  BrowserUpdateRegistration observer;
  std::string label;

  const std::shared_ptr<wv::Environment>& environment() const { return observer.environment(); }
};

using PrivilegedMap = std::map<std::string, std::unique_ptr<PrivilegedEnvironmentEntry>, std::less<>>;

struct PrivilegedState {
  bool final_teardown = false;
  BorrowCell<PrivilegedMap> registry;
};

PrivilegedState& privileged_state() {
  thread_local PrivilegedState state;
  return state;
}

std::unexpected<PrivilegedRefusal> privileged_refusal(wv::Hr hr, std::string_view message) {
  return std::unexpected(PrivilegedRefusal{hr, message});
}

// The expected labels are distinct, name exactly the registered entries, and no two entries share a browser.
bool matches_expected(const PrivilegedMap& entries, std::span<const std::string> expected) {
  if (entries.size() != expected.size()) return false;
  const std::set<std::string_view> labels(expected.begin(), expected.end());
  if (labels.size() != expected.size()) return false;
  if (!std::ranges::all_of(labels, [&entries](std::string_view label) { return entries.contains(label); })) {
    return false;
  }
  std::set<std::uint32_t> browsers;
  for (const auto& [label, entry] : entries) {
    if (!browsers.insert(entry->watch.process_id()).second) return false;
  }
  return true;
}

}  // namespace

std::expected<void, PrivilegedRefusal> register_privileged_environment(
    std::string label, const std::shared_ptr<wv::Environment>& environment,
    std::function<void()> on_new_runtime_version) {
  PrivilegedState& state = privileged_state();
  if (state.final_teardown) return privileged_refusal(wv::E_UNEXPECTED, kPrivilegedDuringTeardown);
  if (!environment) return privileged_refusal(wv::E_POINTER, {});
  {
    auto registry = state.registry.try_borrow();
    if (!registry) return privileged_refusal(wv::E_UNEXPECTED, kPrivilegedRegistryBorrowed);
    if (const auto found = registry->find(label); found != registry->end()) {
      if (found->second->environment().get() == environment.get()) return {};
      return privileged_refusal(wv::E_UNEXPECTED, kPrivilegedEnvironmentChanged);
    }
    if (registry->size() >= kMaxPrivilegedEnvironments) return privileged_refusal(wv::E_OUTOFMEMORY, kPrivilegedRegistryFull);
  }
  // No borrow is held across these calls: the environment may run handlers of ours inside them.
  auto watch = observe_privileged_browser_exit(environment);
  if (!watch) return privileged_refusal(watch.error(), {});
  auto observer = add_runtime_version_observer(environment, std::move(on_new_runtime_version));
  if (!observer) return privileged_refusal(observer.error(), {});
  auto entry = std::make_unique<PrivilegedEnvironmentEntry>(
      std::move(*watch), BrowserUpdateRegistration(environment, observer->token), label);
  auto registry = state.registry.try_borrow_mut();
  if (!registry) return privileged_refusal(wv::E_UNEXPECTED, kPrivilegedRegistryBorrowed);
  if (registry->contains(label) || registry->size() >= kMaxPrivilegedEnvironments) {
    registry.release();
    entry.reset();
    return privileged_refusal(wv::E_UNEXPECTED, kPrivilegedRegistryChanged);
  }
  registry->emplace(std::move(label), std::move(entry));
  return {};
}

bool remove_privileged_update_observer(std::string_view label) {
  PrivilegedState& state = privileged_state();
  std::shared_ptr<wv::Environment> environment;
  wv::EventToken token;
  {
    auto registry = state.registry.try_borrow_mut();
    if (!registry) return false;
    const auto found = registry->find(label);
    if (found == registry->end()) return true;
    const auto taken = found->second->observer.take();
    if (!taken) return true;
    token = *taken;
    environment = found->second->environment();
  }
  // The removal runs with the registry free: the environment may call back into it.
  if (environment->remove_NewBrowserVersionAvailable(token).succeeded()) return true;
  auto registry = state.registry.try_borrow_mut();
  const auto found = registry ? registry->find(label) : PrivilegedMap::iterator{};
  if (!registry || found == registry->end() || found->second->environment() != environment ||
      !found->second->observer.restore(token)) {
    base::write_engine_diagnostic(kPrivilegedTokenNotRestored);
  }
  return false;
}

PrivilegedTeardown finish_privileged_webview2(platform::UiLoop& loop, std::span<const std::string> expected_labels,
                                              platform::Clock::time_point deadline) {
  PrivilegedState& state = privileged_state();
  if (state.final_teardown) return {};
  state.final_teardown = true;
  PrivilegedMap entries;
  {
    auto registry = state.registry.try_borrow_mut();
    if (!registry) return {};
    entries = std::exchange(*registry, {});
  }
  for (auto& [label, entry] : entries) {
    const auto token = entry->observer.take();
    if (!token) continue;
    if (entry->environment()->remove_NewBrowserVersionAvailable(*token).failed()) {
      static_cast<void>(entry->observer.restore(*token));
      base::write_engine_diagnostic(kPrivilegedRemovalRetried);
    }
  }
  if (!matches_expected(entries, expected_labels)) return {};

  const auto all_proven = [&entries] {
    return std::ranges::all_of(entries, [](const auto& item) { return item.second->watch.proven(); });
  };
  const auto any_invalid = [&entries] {
    return std::ranges::any_of(entries, [](const auto& item) {
      return item.second->watch.record()->state() == BrowserExitState::invalid;
    });
  };
  while (!all_proven() && !any_invalid() && loop.clock().now() < deadline) {
    // A quit request would end every round at once; the program is quitting already, so it is taken and dropped.
    if (loop.pending_quit()) static_cast<void>(loop.run());
    static_cast<void>(pump_messages_until(loop, deadline));
  }
  for (const auto& [label, entry] : entries) {
    if (entry->watch.proven()) continue;
    const bool invalid = entry->watch.record()->state() == BrowserExitState::invalid;
    base::write_engine_diagnostic("privacy: privileged WebView2 process " + std::to_string(entry->watch.process_id()) +
                                  " exit proof was " +
                                  (invalid ? "invalid" : "not delivered or contradicted by the exact process HANDLE"));
    return {};
  }
  const bool clean = std::ranges::all_of(entries, [](const auto& item) { return item.second->watch.record()->clean(); });
  return {true, clean};
}

std::size_t privileged_environment_count() {
  auto registry = privileged_state().registry.try_borrow();
  return registry ? registry->size() : 0;
}

}  // namespace nomvel::engine
