// The native extension bootstrap of a profile.

#include "nomvel/engine/native_extension_bootstrap.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace native_extension_bootstrap {

void write_bootstrap_line(std::string_view prefix, std::string_view detail) {
  std::string line(prefix);
  line.append(detail);
  base::write_engine_diagnostic(line);
}

// Step 4: the checks of a profile whose environment is captured already. True when a new bootstrap is to be built.
std::expected<bool, BootstrapRefusal> check_captured(ViewConstructionTables& host, NativeBootstrapServices& native,
                                                     const ViewKey& profile, platform::Clock::time_point deadline,
                                                     const std::string& data_path,
                                                     const ExtensionEnvironmentRecord* admitted, bool keep) {
  const auto captured = host.captured_environments.find(profile);
  if (captured == host.captured_environments.end()) {
    // With nothing captured a new browser would have to start, so the start rule decides.
    if (!native.private_browser_start_rule(data_path)) return std::unexpected(BootstrapRefusal::Busy);
    return true;
  }
  // The started mark is set below only after a bootstrap view was attested and hardened. A
  // captured environment beside an unstarted record is refused.
  if (admitted != nullptr && !admitted->started) return std::unexpected(BootstrapRefusal::Mismatch);
  if (!captured->second.environment || !verify_user_data_folder(*captured->second.environment, data_path))
    return std::unexpected(BootstrapRefusal::Mismatch);
  // A caller that does not want to keep a view is served by the captured environment alone.
  if (!keep) return false;
  // The process record is consulted only when no idle browser was recycled.
  const bool recycled = native.recycle_idle_browser(profile, captured->second.environment, deadline);
  if (!recycled && !native.browser_process_record_allows(profile)) return std::unexpected(BootstrapRefusal::Busy);
  return true;
}

}  // namespace native_extension_bootstrap

using namespace native_extension_bootstrap;

// Returns a view with its reservation, an empty optional when the captured environment is enough,
// or a refusal. Once the build has been tried, every path has to settle the debt mark, the
// clean-up incidents and the reservation before it returns.
NativeBootstrapAnswer run_native_extension_bootstrap(ExtensionHostTables& tables, ViewConstructionTables& host,
                                                     ViewConstructionServices& services,
                                                     NativeBootstrapServices& native, const ViewKey& profile,
                                                     platform::Clock::time_point deadline, const std::string& data_path,
                                                     bool admit, bool keep) {
  // 1 and 2.
  services.drain_completed_constructions();
  platform::Clock& clock = extension_clock(tables);
  // Reaching the deadline exactly already counts as late. Nothing has been reserved yet, so this
  // refusal has nothing to undo.
  if (clock.now() >= deadline || profile_is_blocked(host, profile) || !check_process_group_ceiling(host, profile))
    return std::unexpected(BootstrapRefusal::Busy);
  // 3.
  ExtensionEnvironmentRecord* admitted = nullptr;
  if (admit) {
    auto record = admit_extension_environment(tables, profile, data_path);
    if (!record) return std::unexpected(BootstrapRefusal::Mismatch);
    admitted = *record;
    // The profile's views attest their extension environment against the profile's own folder.
    expect_profile_extension_startup(tables, profile, data_path);
  }
  // 4.
  auto needed = check_captured(host, native, profile, deadline, data_path, admitted, keep);
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return std::optional<NativeBootstrapView>{};
  // 5.
  auto opened = host.ledger.open_native_reservation(ReservationClass::TransientConstruction);
  if (!opened) {
    // Broken accounting fails the whole host, while other ledger refusals only make this attempt
    // busy.
    if (opened.error().kind == ReservationError::Kind::AccountingInvariant) host.failed = true;
    return std::unexpected(BootstrapRefusal::Busy);
  }
  HeldReservation reservation(host.ledger, *opened);
  // 6 and 7.
  auto projected = native.canonical_udf_path(data_path);
  if (!projected) return std::unexpected(BootstrapRefusal::Mismatch);
  // The mark admits one construction per profile at a time. It is erased after attestation, so a
  // return added in between would leave the profile busy.
  if (!host.construction_debt.insert(profile).second) return std::unexpected(BootstrapRefusal::Busy);
  // 8 and 9.
  std::vector<std::shared_ptr<platform::webview2::Environment>> hooked;
  NativeBootstrapBuild build;
  build.user_data_path = *projected;
  if (const auto captured = host.captured_environments.find(profile); captured != host.captured_environments.end())
    build.existing = captured->second.environment;
  build.extension_environment = admitted;
  // The hook refers to a local list and must not be called after this function has returned.
  build.hook = [&hooked](std::shared_ptr<platform::webview2::Environment> e) { hooked.push_back(std::move(e)); };
  auto built = native.build_bootstrap_view(build);
  // A failed build is only logged here, because it may have left an environment and incidents to
  // deal with.
  if (!built) write_bootstrap_line(kBootstrapBuildFailedPrefix, built.error());
  // 10 and 11.
  if (hooked.size() > 1) clear_profile_pending_state(host, profile);
  // The hooked environment comes first, as it is known even when the build failed.
  const auto obligation = !hooked.empty() ? hooked.front() : (built ? built->environment : nullptr);
  // Stays a Construction refusal if there is no environment to attest.
  std::expected<void, BootstrapRefusal> attested = std::unexpected(BootstrapRefusal::Construction);
  if (obligation) attested = native.attest_environment(profile, obligation, *projected);
  host.construction_debt.erase(profile);
  // 12: a construction clean-up recorded meanwhile condemns the host, unless it is the one incident of this failed
  // build, which takes this account over.
  auto incidents = services.take_cleanup_incidents();
  if (!incidents) {
    tear_down_engine_host(host, services);
  } else if (!incidents->empty()) {
    // One incident after a failed build is its own. One after a successful build, or two after a
    // failed one, tears the host down, and the account then gets an empty reservation.
    const bool own = !built && incidents->size() == 1;
    if (!own) tear_down_engine_host(host, services);
    file_construction_cleanup_incidents(host, services, profile, std::move(*incidents),
                                        own ? std::move(reservation) : HeldReservation{});
  }
  services.drain_completed_constructions();
  // 13.
  bool hardening_failed = false;
  if (built && attested) {
    if (auto hardened = native.harden(*built); !hardened) {
      write_bootstrap_line(kBootstrapHardeningFailedPrefix, hardened.error());
      hardening_failed = true;
    } else if (clock.now() < deadline && reservation) {
      // Set last, so a view that fails hardening or comes too late leaves the record unstarted.
      if (admitted != nullptr) admitted->started = true;
      return NativeBootstrapView{profile, std::move(*built), std::move(reservation)};
    }
  }
  // 14.
  bool filed = false;
  if (built) {
    if (auto debt = native.take_finished_construction(*built)) {
      // The ledger is told first, since the next statement moves the reservation away.
      if (reservation) (void)host.ledger.hand_over_to_teardown_debt(*reservation);
      accept_completed_construction(host, services, PendingTeardown{profile, std::move(*debt), std::move(reservation)});
      filed = true;
    }
  }
  // Remembered now, because the next assignment makes every build look failed. That assignment
  // also destroys the view before its reservation is released.
  const bool build_failed = !built;
  built = std::unexpected(std::string());
  reservation.reset();
  // 15.
  if (filed) return std::unexpected(BootstrapRefusal::Construction);
  if (!attested) return std::unexpected(attested.error());
  if (build_failed || hardening_failed) return std::unexpected(BootstrapRefusal::Construction);
  // What remains is a view that was attested and hardened but missed the deadline or had no
  // reservation left.
  return std::unexpected(BootstrapRefusal::Busy);
}

}  // namespace nomvel::engine
