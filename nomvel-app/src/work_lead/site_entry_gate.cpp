/*
 * Gathers the sites that several concurrent parts need permission for, so that one asker can put
 * them in one question and share the answer. A part joins, then offers its needs, and looks up
 * whether they are decided. When told to wait, one waiter becomes the asker, takes the pending
 * needs once no part is still preparing, and records the answers or drops the role. One mutex
 * guards all of this state, and offers, answers and drops fire a signal that wakes the waiters to
 * look again. Once closed, the gate stays closed.
 */
#include "nomvel/app/work_lead/site_entry_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace nomvel::app::work_lead {

namespace {

// Only the site is compared; the service in the second half of the pair plays no role.
bool site_entry_has_site(const std::vector<SiteEntryNeed>& pairs, const std::string& site) {
  return std::ranges::any_of(pairs, [&](const SiteEntryNeed& p) { return p.first == site; });
}

bool site_entry_decided(const std::vector<SiteEntryAnswer>& decided, const std::string& site) {
  return std::ranges::any_of(decided, [&](const SiteEntryAnswer& d) { return d.first == site; });
}

}  // namespace

// The gate starts with a held signal, so a waiter that arrives before any change has something to
// wait on.
SiteEntryGate::SiteEntryGate() : signal_(StepGate::make_held(1)) {}

// Take this before reading the gate's state, and wait on it afterwards. A change that happens
// between the two steps then closes the signal already in hand; fetched after the lookup, it would
// be the replacement, and that change would go unnoticed.
std::shared_ptr<StepGate> SiteEntryGate::next_signal() {
  std::lock_guard lock(mutex_);
  return signal_.first;
}

std::uint64_t SiteEntryGate::preparing() {
  std::lock_guard lock(mutex_);
  return preparing_;
}

void SiteEntryGate::signal() {
  // The replacement is built before the lock is taken, which keeps the locked section down to a
  // swap.
  std::pair<std::shared_ptr<StepGate>, StepGatePermit> fired = StepGate::make_held(1);
  {
    std::lock_guard lock(mutex_);
    std::swap(fired, signal_);
  }
  // After the swap this is the old gate, the one present waiters hold. It is closed outside the
  // mutex so that woken waiters can enter the other methods at once. The mutex isn't recursive, so
  // signal must also be called with it released.
  fired.first->close();
}

// Each successful join has to be matched by one gate_offer, because gate_take_pending answers Wait
// for as long as the count is above zero.
bool SiteEntryGate::gate_join() {
  std::lock_guard lock(mutex_);
  // A count already at its maximum closes the gate rather than wrapping round to zero, which would
  // look as if nobody were preparing.
  if (closed_ || preparing_ == std::numeric_limits<std::uint64_t>::max()) {
    closed_ = true;
    return false;
  }
  ++preparing_;
  return true;
}

void SiteEntryGate::gate_offer(const std::vector<SiteEntryNeed>& needs) {
  {
    std::lock_guard lock(mutex_);
    // An offer without a matching join closes the gate; subtracting from zero would wrap to a huge
    // count and keep the asker waiting.
    if (preparing_ == 0) {
      closed_ = true;
    } else {
      --preparing_;
    }
    for (const SiteEntryNeed& need : needs) {
      // A site is queued once. If a.example is needed for two services, the pair that came first
      // stays and the second is skipped.
      if (!site_entry_decided(decided_, need.first) && !site_entry_has_site(pending_, need.first)) {
        pending_.push_back(need);
      }
    }
  }
  signal();
}

// Ready carries the answers for the asked sites in the order they were decided, not in the order
// of the needs. An empty list of needs is ready at once with no answers, unless the gate is
// closed.
SiteEntryGate::Lookup SiteEntryGate::gate_lookup(const std::vector<SiteEntryNeed>& needs) {
  std::lock_guard lock(mutex_);
  if (closed_) return Closed{};
  // Two services on one site need one answer: the lookup counts sites, not pairs.
  const bool all =
      std::ranges::all_of(needs, [&](const SiteEntryNeed& n) { return site_entry_decided(decided_, n.first); });
  if (all) {
    Ready ready;
    for (const SiteEntryAnswer& d : decided_) {
      if (site_entry_has_site(needs, d.first)) ready.answers.push_back(d);
    }
    return ready;
  }
  // Undecided needs are queued again here. An asker that took the pending list and then dropped
  // out leaves it empty, and this puts the waiters' sites back for the next asker.
  for (const SiteEntryNeed& need : needs) {
    if (!site_entry_decided(decided_, need.first) && !site_entry_has_site(pending_, need.first)) {
      pending_.push_back(need);
    }
  }
  return Wait{};
}

// The exchange tests and claims the role in one step under the lock: the first caller gets true,
// later callers get false until an answer is recorded or the role is dropped.
bool SiteEntryGate::gate_become_asker() {
  std::lock_guard lock(mutex_);
  return !std::exchange(asker_, true);
}

// One answer covers all the sites passed in. A stop answer decides no site but closes the gate, so
// later lookups return Closed, even for sites decided earlier.
void SiteEntryGate::gate_record_answers(const std::vector<std::string>& sites, std::uint8_t answer) {
  {
    std::lock_guard lock(mutex_);
    asker_ = false;
    if (answer == kSiteEntryStopped) {
      closed_ = true;
    } else {
      for (const std::string& site : sites) decided_.emplace_back(site, answer);
    }
  }
  signal();
}

// For an asker that leaves without an answer. The signal lets the other waiters wake and compete
// for the role; without it they would sleep on with nobody asking.
void SiteEntryGate::gate_drop_asker() {
  {
    std::lock_guard lock(mutex_);
    asker_ = false;
  }
  signal();
}

SiteEntryGate::Take SiteEntryGate::gate_take_pending() {
  std::lock_guard lock(mutex_);
  if (closed_) return Closed{};
  // Waiting until each joined part has offered lets a single question cover all of their sites.
  if (preparing_ > 0) return Wait{};
  // The list is emptied as it is handed over, so the taker holds the only copy of these needs. It
  // may be empty when nothing is left to ask.
  return std::exchange(pending_, {});
}

// Services are counted without repeats, while the site figure is simply the number of pairs. Two
// sites that both need the same service give services=1 sites=2. The second count is right as long
// as the list holds a site once, as the pending list does.
std::string site_entry_asked_line(const std::vector<SiteEntryNeed>& asked) {
  std::vector<std::string> services;
  for (const SiteEntryNeed& need : asked) {
    if (std::ranges::find(services, need.second) == services.end()) services.push_back(need.second);
  }
  return fmt::format("work: phase=entry state=asked services={} sites={}", services.size(), asked.size());
}

}  // namespace nomvel::app::work_lead
