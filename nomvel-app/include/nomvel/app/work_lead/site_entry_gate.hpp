#pragma once
// The run's one place where hands that start together ask the person about entering sites: each hand says which
// sites it needs, one of them asks about all of them at once after a short pause, and every hand reads the same
// answers. A site answered once is never asked again in the run; an answer that stops the asking closes the gate.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/step_gate.hpp"

namespace nomvel::app::work_lead {

// A site a hand needs to enter and the service it enters for.
using SiteEntryNeed = std::pair<std::string, std::string>;
// A site and the person's answer byte for it.
using SiteEntryAnswer = std::pair<std::string, std::uint8_t>;

inline constexpr std::uint8_t kSiteEntryStopped = 3;
inline constexpr std::chrono::milliseconds kSiteEntryGatherWait{600};

class SiteEntryGate {
 public:
  struct Closed {};
  struct Wait {};
  struct Ready {
    std::vector<SiteEntryAnswer> answers;
  };
  using Lookup = std::variant<Closed, Ready, Wait>;
  // What the asker takes: nothing to do yet, the pending needs, or closed.
  using Take = std::variant<Closed, Wait, std::vector<SiteEntryNeed>>;

  SiteEntryGate();
  static std::shared_ptr<SiteEntryGate> make() { return std::make_shared<SiteEntryGate>(); }

  bool gate_join();
  void gate_offer(const std::vector<SiteEntryNeed>& needs);
  // Ready once every distinct site among the needs has an answer.
  Lookup gate_lookup(const std::vector<SiteEntryNeed>& needs);
  bool gate_become_asker();
  void gate_record_answers(const std::vector<std::string>& sites, std::uint8_t answer);
  // An asker that goes without recording answers lets another hand ask.
  void gate_drop_asker();
  // Under the mutex: closed, wait while a joined hand has not offered, else the whole pending list.
  Take gate_take_pending();

  // The signal the next change fires; waiting on it returns at once once it fired.
  std::shared_ptr<StepGate> next_signal();
  std::uint64_t preparing();

 private:
  void signal();

  std::mutex mutex_;
  std::uint64_t preparing_ = 0;
  std::vector<SiteEntryNeed> pending_;
  std::vector<SiteEntryAnswer> decided_;
  bool asker_ = false;
  bool closed_ = false;
  std::pair<std::shared_ptr<StepGate>, StepGatePermit> signal_;
};

// A hand's place among the preparing ones: offers an empty list on the way out when it never offered.
class SiteEntryJoin {
 public:
  explicit SiteEntryJoin(std::shared_ptr<SiteEntryGate> gate) : gate_(std::move(gate)) { joined_ = gate_->gate_join(); }
  SiteEntryJoin(const SiteEntryJoin&) = delete;
  SiteEntryJoin& operator=(const SiteEntryJoin&) = delete;
  ~SiteEntryJoin() {
    if (joined_) gate_->gate_offer({});
  }
  bool joined() const { return joined_; }
  void offer(const std::vector<SiteEntryNeed>& needs) {
    if (!std::exchange(joined_, false)) return;
    gate_->gate_offer(needs);
  }

 private:
  std::shared_ptr<SiteEntryGate> gate_;
  bool joined_ = false;
};

// Clears the asker flag when the asker goes before its answers are recorded.
class SiteEntryAskerHold {
 public:
  explicit SiteEntryAskerHold(SiteEntryGate& gate) : gate_(&gate) {}
  SiteEntryAskerHold(const SiteEntryAskerHold&) = delete;
  SiteEntryAskerHold& operator=(const SiteEntryAskerHold&) = delete;
  ~SiteEntryAskerHold() {
    if (gate_) gate_->gate_drop_asker();
  }
  void answered() { gate_ = nullptr; }

 private:
  SiteEntryGate* gate_;
};

// The person's answers for the questions: one byte for all of them, `kSiteEntryStopped` when the asking stopped.
using SiteEntryAsk = std::function<asio::awaitable<std::uint8_t>(std::vector<SiteEntryNeed>)>;

// "work: phase=entry state=asked services=<distinct services> sites=<pairs>".
std::string site_entry_asked_line(const std::vector<SiteEntryNeed>& asked);

// The answers for a joined hand's needs after it offers them, or none when the gate closed. The asker pauses for
// `kSiteEntryGatherWait` on a `Timer` so the other hands can offer theirs.
template <class Timer>
asio::awaitable<std::optional<std::vector<SiteEntryAnswer>>> site_entry_answers(
    std::shared_ptr<SiteEntryGate> gate, SiteEntryJoin& join, std::vector<SiteEntryNeed> needs, SiteEntryAsk ask,
    std::function<void(std::string_view)> log) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  const bool joined = join.joined();
  join.offer(needs);
  if (!joined) co_return std::nullopt;
  while (true) {
    std::shared_ptr<StepGate> signal = gate->next_signal();
    SiteEntryGate::Lookup looked = gate->gate_lookup(needs);
    if (std::holds_alternative<SiteEntryGate::Closed>(looked)) co_return std::nullopt;
    if (auto* ready = std::get_if<SiteEntryGate::Ready>(&looked)) co_return std::move(ready->answers);
    if (!gate->gate_become_asker()) {
      (void)co_await signal->acquire(1);
      continue;
    }
    SiteEntryAskerHold hold(*gate);
    Timer pause(co_await asio::this_coro::executor);
    pause.expires_after(kSiteEntryGatherWait);
    (void)co_await pause.async_wait(kTuple);
    std::vector<SiteEntryNeed> asked;
    while (true) {
      std::shared_ptr<StepGate> change = gate->next_signal();
      SiteEntryGate::Take taken = gate->gate_take_pending();
      if (std::holds_alternative<SiteEntryGate::Closed>(taken)) co_return std::nullopt;
      if (auto* list = std::get_if<std::vector<SiteEntryNeed>>(&taken)) {
        asked = std::move(*list);
        break;
      }
      (void)co_await change->acquire(1);
    }
    if (!asked.empty()) {
      if (log) log(site_entry_asked_line(asked));
      const std::uint8_t answer = co_await ask(asked);
      std::vector<std::string> sites;
      for (const SiteEntryNeed& need : asked) sites.push_back(need.first);
      hold.answered();
      gate->gate_record_answers(sites, answer);
    } else {
      hold.answered();
      gate->gate_drop_asker();
    }
  }
}

}  // namespace nomvel::app::work_lead
