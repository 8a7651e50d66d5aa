#pragma once
// The ledger of native WebView2 resources held on the UI thread. Every view, spare, teardown debt, agent context,
// extension view and construction in flight holds one account of its class; each class holds at most its ceiling,
// whether its accounts were opened there or moved in, and the whole ledger is capped, so a page that keeps opening
// views runs into a refusal long before the native side runs out. Tabs and the spare are reached only by a move from
// a construction, which itself opens at most two at a time. Once its counts cannot be trusted (a move or release of an
// account it does not hold, or a nested call) the ledger is poisoned and refuses everything from then on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace nomvel::engine {

// A native-resource account of the ledger: its id, its class, and whether it was released or failed.
struct NativeReservation {
  std::uint64_t id = 0;
  std::uint8_t reservation_class = 0;
  bool released = false;
  bool failed = false;
  friend bool operator==(const NativeReservation&, const NativeReservation&) = default;
};

enum class ReservationClass : std::uint8_t {
  Tab = 0,
  WarmSpare = 1,
  TeardownDebt = 2,
  AgentContext = 3,
  Extension = 4,
  TransientConstruction = 5,
};
inline constexpr std::size_t kReservationClassCount = 6;
// One ceiling per class, for opens and moves alike; the total is their sum.
inline constexpr std::array<std::uint32_t, kReservationClassCount> kReservationCeilings{64, 1, 8, 8, 9, 2};
inline constexpr std::uint32_t kReservationTotalCeiling = 92;

// The byte answers of `move_reservation_class`: moved (or already in that class); the account failed, was released
// or the ledger is poisoned; any other answer is the number of the target class, which is full.
inline constexpr std::uint8_t kReservationMoved = 8;
inline constexpr std::uint8_t kReservationGone = 7;
// A finished construction's account moves to the teardown-debt class until the host settles it.
inline constexpr std::uint8_t kConstructedReservationClass = static_cast<std::uint8_t>(ReservationClass::TeardownDebt);

struct ReservationError {
  enum class Kind : std::uint8_t { ClassExhausted, GlobalExhausted, AccountingInvariant };
  Kind kind = Kind::AccountingInvariant;
  ReservationClass reservation_class = ReservationClass::Tab;  // for `ClassExhausted`
  friend bool operator==(const ReservationError&, const ReservationError&) = default;
};
// "ClassExhausted(Tab)", "GlobalExhausted" or "AccountingInvariant".
std::string reservation_error_text(const ReservationError& error);
const char* reservation_class_name(ReservationClass reservation_class);

class ReservationLedger {
 public:
  ReservationLedger() = default;
  virtual ~ReservationLedger() = default;
  ReservationLedger(const ReservationLedger&) = delete;
  ReservationLedger& operator=(const ReservationLedger&) = delete;

  // A new account of the class, or the refusal: `AccountingInvariant` when poisoned or busy, `GlobalExhausted` at
  // the total ceiling, `ClassExhausted` at the class's ceiling.
  std::expected<NativeReservation, ReservationError> open_native_reservation(ReservationClass reservation_class);
  // Moves the account when the target holds fewer than its ceiling; the byte answers above. An account the ledger
  // does not hold, one already released, or a target outside the classes, poisons it. Test ledgers override it to
  // inject refusals.
  virtual std::uint8_t move_reservation_class(NativeReservation& reservation, std::uint8_t target_class);
  // The same move with its refusal as a `ReservationError`.
  std::expected<void, ReservationError> move_reservation(NativeReservation& reservation,
                                                         ReservationClass target_class);
  // Gives the account back; a released account stays released. An account the ledger does not hold poisons it.
  void release_reservation(NativeReservation& reservation);
  // Moves the account of a native construction being closed to the teardown debts: true when it moved. Any refusal,
  // a full class included, poisons the ledger and marks the account failed, since a resource that is closing must
  // stay accounted.
  bool hand_over_to_teardown_debt(NativeReservation& reservation);

  std::uint32_t held(ReservationClass reservation_class) const {
    return counts_[static_cast<std::size_t>(reservation_class)];
  }
  std::uint32_t total() const { return total_; }
  bool poisoned() const { return poisoned_; }
  // True while one of the ledger's own operations runs.
  bool busy() const { return busy_; }
  void poison() { poisoned_ = true; }

 private:
  // Tests hold the ledger borrowed to show what a caller that finds it so does.
  friend struct ReservationLedgerTestAccess;
  std::array<std::uint32_t, kReservationClassCount> counts_{};
  std::uint32_t total_ = 0;
  std::uint64_t next_id_ = 1;
  bool busy_ = false;
  bool poisoned_ = false;
  std::unordered_map<std::uint64_t, std::uint8_t> open_;  // account id to its class
};

// An account that goes back to its ledger when dropped.
class HeldReservation {
 public:
  HeldReservation() = default;
  HeldReservation(ReservationLedger& ledger, NativeReservation reservation)
      : ledger_(&ledger), reservation_(reservation) {}
  HeldReservation(HeldReservation&& other) noexcept
      : ledger_(other.ledger_), reservation_(std::exchange(other.reservation_, std::nullopt)) {}
  HeldReservation& operator=(HeldReservation&& other) noexcept;
  HeldReservation(const HeldReservation&) = delete;
  HeldReservation& operator=(const HeldReservation&) = delete;
  ~HeldReservation() { reset(); }

  explicit operator bool() const { return reservation_.has_value(); }
  NativeReservation& operator*() { return *reservation_; }
  const NativeReservation& operator*() const { return *reservation_; }
  NativeReservation* operator->() { return &*reservation_; }
  // Leaves this holder empty without releasing: the account now belongs to the caller.
  std::optional<NativeReservation> take() { return std::exchange(reservation_, std::nullopt); }
  void reset();

 private:
  ReservationLedger* ledger_ = nullptr;
  std::optional<NativeReservation> reservation_;
};

}  // namespace nomvel::engine
