#pragma once
// The fake's exactly-once ledger. Every deferral, paused request, completion handler and navigation of the fake is
// answered once; what breaks that (a deferral completed twice or dropped uncompleted, a completion dropped or called
// again, a second end of one navigation) is recorded here as a fault naming the member. A test declares the faults
// it provokes on purpose; the fixtures fail the test at teardown for every other one, and for a declared fault that
// never came.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2::fake {

enum class FaultKind : std::uint8_t {
  completed_twice,      // Deferral::Complete called again
  dropped_uncompleted,  // a deferral destroyed without Complete (the layer answered the member's default)
  answered_twice,       // a paused request or a navigation answered again
  completion_dropped,   // a completion handler destroyed without being called (an injected drop, or a fault)
  called_twice,         // a completion handler called again
  container_gone,       // a controller closed after its parent window was destroyed (its view went with it)
};
std::string_view fault_kind_name(FaultKind kind);

struct LedgerFault {
  std::string member;  // "WebResourceRequested deferral", "ExecuteScript completion", ...
  FaultKind kind = FaultKind::completed_twice;
  friend bool operator==(const LedgerFault&, const LedgerFault&) = default;
};

class Ledger {
 public:
  void record(std::string member, FaultKind kind);
  std::vector<LedgerFault> faults() const;

  // Declares one fault the test provokes; each declaration matches one recorded fault.
  void expect(std::string member, FaultKind kind);
  // One line per recorded fault that no declaration matched, and per declaration that matched nothing.
  std::vector<std::string> unexpected() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LedgerFault> faults_;
  std::vector<LedgerFault> expected_;
};

// A completion handler counted by the ledger: called once, or recorded as a fault.
template <class... A>
class CountedCompletion {
 public:
  CountedCompletion(std::shared_ptr<Ledger> ledger, std::string member, std::move_only_function<void(A...)> handler)
      : ledger_(std::move(ledger)), member_(std::move(member)), handler_(std::move(handler)) {}
  CountedCompletion(CountedCompletion&& other) noexcept
      : ledger_(std::move(other.ledger_)),
        member_(std::move(other.member_)),
        handler_(std::move(other.handler_)),
        state_(std::exchange(other.state_, State::moved)) {}
  CountedCompletion& operator=(CountedCompletion&&) = delete;
  ~CountedCompletion() {
    if (state_ == State::waiting && handler_) ledger_->record(member_ + " completion", FaultKind::completion_dropped);
  }

  void operator()(A... args) {
    if (state_ != State::waiting) {
      ledger_->record(member_ + " completion", FaultKind::called_twice);
      return;
    }
    state_ = State::called;
    if (handler_) handler_(std::forward<A>(args)...);
  }
  // Destroys the handler uncalled on purpose (an injected drop); recorded like any other drop.
  void drop() {
    if (state_ == State::waiting && handler_) ledger_->record(member_ + " completion", FaultKind::completion_dropped);
    state_ = State::called;
    handler_ = nullptr;
  }

 private:
  enum class State : std::uint8_t { waiting, called, moved };
  std::shared_ptr<Ledger> ledger_;
  std::string member_;
  std::move_only_function<void(A...)> handler_;
  State state_ = State::waiting;
};

}  // namespace nomvel::platform::webview2::fake
