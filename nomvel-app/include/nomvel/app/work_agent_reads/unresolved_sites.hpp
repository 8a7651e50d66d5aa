#pragma once
// A site that once stopped a page of a Work (sign-in, human check, not coming up) stays closed to the Work's runs
// until the person asks for it again. These are the words a closed site is given to the lead, and the durable
// re-check: at most one re-check of a site per run at a time in the process, deciding from the Work as stored whether
// the person asked to open it again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/seams/site_names.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/projection.hpp"

namespace nomvel::app::work_agent_reads {

inline constexpr std::size_t kDurableRechecksMax = 64;
inline constexpr std::string_view kReopenSiteOption = "Open the page";
inline constexpr std::string_view kKeepSiteClosedOption = "Not now";

// 0 needs sign-in, 1 needs a human check, 2 was unavailable.
enum class UnresolvedNeed : std::uint8_t { SignIn = 0, HumanCheck = 1, Unavailable = 2 };

struct UnresolvedSite {
  core::work::ids::WorkExecutionId run;
  std::string site;
  std::string address;
  UnresolvedNeed need = UnresolvedNeed::SignIn;
  // 1 when the need came from the step's own outcome or failure text.
  std::uint8_t from_outcome = 1;
};

inline constexpr std::string_view kSignInFailureText = "The page asked to sign in";
inline constexpr std::string_view kSiteSlowFailureText =
    "The site is slowing us down; the page did not become ready after two attempts";

// The need a failed page's own sentence records: exactly the sign-in sentence, one that mentions a human check, or
// exactly the slow-site sentence; none for any other. A step that fails with one of them closes its site to the Work.
std::optional<UnresolvedNeed> failure_text_need(std::string_view text);

// The open needs of the Work's sites, in the order found: the executions by their approval, each one's steps in the
// order stored. A read that failed on sign-in, a human check or a site that would not come up adds its need; a later
// run's read of the same address that resolved that need, or succeeded, removes it.
std::vector<UnresolvedSite> collect_unresolved_sites(const core::work::runtime::WorkRuntimeProjection& work);

// "{site} needs sign-in, recorded earlier in this Work. …", one per entry.
std::string unresolved_site_note(const UnresolvedSite& entry);

// The question by which the person asks to try a closed site again.
std::string reopen_site_question(std::string_view site);

// Whether the text names the site: contains it, names a known app whose host is the site, or has a word equal to the
// site's first label; letter case ignored.
bool names_site_in_text(std::string_view text, std::string_view site, work_lead::seams::SiteNames& names);

struct DurableRecheck {
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::ids::WorkId work;
  std::array<std::uint64_t, 2> run_key{};
  std::string site;
  friend bool operator==(const DurableRecheck&, const DurableRecheck&) = default;
};

class DurableRecheckRegistry;
// Held while one re-check runs; dropped, the entry leaves the registry.
class DurableRecheckGuard {
 public:
  DurableRecheckGuard(DurableRecheckRegistry& registry, DurableRecheck entry)
      : registry_(&registry), entry_(std::move(entry)) {}
  DurableRecheckGuard(DurableRecheckGuard&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), entry_(std::move(other.entry_)) {}
  DurableRecheckGuard& operator=(DurableRecheckGuard&&) = delete;
  DurableRecheckGuard(const DurableRecheckGuard&) = delete;
  ~DurableRecheckGuard();

 private:
  DurableRecheckRegistry* registry_;
  DurableRecheck entry_;
};

class DurableRecheckRegistry {
 public:
  // Nothing when an equal entry is held, 64 are held, or the registry is poisoned.
  std::optional<DurableRecheckGuard> take(DurableRecheck entry);
  void release(const DurableRecheck& entry);
  std::size_t size();

 private:
  base::PoisonableLock<std::vector<DurableRecheck>> entries_;
};

// The process's registry, kept until the process ends.
DurableRecheckRegistry& durable_recheck_registry();
std::optional<DurableRecheckGuard> register_durable_recheck(DurableRecheck entry);

inline constexpr std::uint8_t kRecheckClosed = 0;
inline constexpr std::uint8_t kRecheckReopened = 1;
inline constexpr std::uint8_t kRecheckUndecided = 2;

// From the Work as stored: 0 the site stays closed, 1 the person asked to open it again, 2 no decision (the current
// run is missing, or it neither read the site nor asked about it).
std::uint8_t durable_recheck_verdict(const core::work::runtime::WorkRuntimeProjection& work,
                                     const core::work::ids::WorkExecutionId& current, const UnresolvedSite& entry);

}  // namespace nomvel::app::work_agent_reads
