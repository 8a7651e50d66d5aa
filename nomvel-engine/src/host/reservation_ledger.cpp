#include "nomvel/engine/reservation_ledger.hpp"

#include <utility>

namespace nomvel::engine {

namespace {

// Marks the ledger busy for one call; finding it busy already means a nested call, which poisons it.
class LedgerCall {
 public:
  LedgerCall(bool& busy, bool& poisoned) : busy_(busy), entered_(!busy) {
    if (!entered_) poisoned = true;
    busy_ = true;
  }
  ~LedgerCall() {
    if (entered_) busy_ = false;
  }
  LedgerCall(const LedgerCall&) = delete;
  LedgerCall& operator=(const LedgerCall&) = delete;
  bool entered() const { return entered_; }

 private:
  bool& busy_;
  bool entered_;
};

constexpr ReservationError invariant() { return {ReservationError::Kind::AccountingInvariant, ReservationClass::Tab}; }

}  // namespace

const char* reservation_class_name(ReservationClass reservation_class) {
  switch (reservation_class) {
    case ReservationClass::Tab: return "Tab";
    case ReservationClass::WarmSpare: return "WarmSpare";
    case ReservationClass::TeardownDebt: return "TeardownDebt";
    case ReservationClass::AgentContext: return "AgentContext";
    case ReservationClass::Extension: return "Extension";
    case ReservationClass::TransientConstruction: return "TransientConstruction";
  }
  return "Unknown";
}

std::string reservation_error_text(const ReservationError& error) {
  switch (error.kind) {
    case ReservationError::Kind::ClassExhausted:
      return std::string("ClassExhausted(") + reservation_class_name(error.reservation_class) + ")";
    case ReservationError::Kind::GlobalExhausted: return "GlobalExhausted";
    case ReservationError::Kind::AccountingInvariant: return "AccountingInvariant";
  }
  return "AccountingInvariant";
}

std::expected<NativeReservation, ReservationError> ReservationLedger::open_native_reservation(
    ReservationClass reservation_class) {
  const LedgerCall call(busy_, poisoned_);
  if (!call.entered() || poisoned_) return std::unexpected(invariant());
  const auto index = static_cast<std::size_t>(reservation_class);
  if (index >= kReservationClassCount) {
    poisoned_ = true;
    return std::unexpected(invariant());
  }
  if (total_ >= kReservationTotalCeiling)
    return std::unexpected(ReservationError{ReservationError::Kind::GlobalExhausted, reservation_class});
  if (counts_[index] >= kReservationCeilings[index])
    return std::unexpected(ReservationError{ReservationError::Kind::ClassExhausted, reservation_class});
  ++counts_[index];
  ++total_;
  const NativeReservation reservation{next_id_++, static_cast<std::uint8_t>(index), false, false};
  open_.emplace(reservation.id, reservation.reservation_class);
  return reservation;
}

std::uint8_t ReservationLedger::move_reservation_class(NativeReservation& reservation, std::uint8_t target_class) {
  const LedgerCall call(busy_, poisoned_);
  if (!call.entered() || poisoned_ || reservation.failed) return kReservationGone;
  const auto held = open_.find(reservation.id);
  if (reservation.released || target_class >= kReservationClassCount || held == open_.end() ||
      held->second != reservation.reservation_class || counts_[held->second] == 0) {
    poisoned_ = true;
    return kReservationGone;
  }
  const std::size_t from = held->second;
  if (from == target_class) return kReservationMoved;
  if (counts_[target_class] >= kReservationCeilings[target_class]) return target_class;
  --counts_[from];
  ++counts_[target_class];
  held->second = target_class;
  reservation.reservation_class = target_class;
  return kReservationMoved;
}

std::expected<void, ReservationError> ReservationLedger::move_reservation(NativeReservation& reservation,
                                                                          ReservationClass target_class) {
  const std::uint8_t answer = move_reservation_class(reservation, static_cast<std::uint8_t>(target_class));
  if (answer == kReservationMoved) return {};
  if (answer < kReservationClassCount)
    return std::unexpected(
        ReservationError{ReservationError::Kind::ClassExhausted, static_cast<ReservationClass>(answer)});
  return std::unexpected(invariant());
}

void ReservationLedger::release_reservation(NativeReservation& reservation) {
  if (reservation.released) return;
  reservation.released = true;
  const LedgerCall call(busy_, poisoned_);
  if (!call.entered()) return;
  const auto held = open_.find(reservation.id);
  if (held == open_.end() || counts_[held->second] == 0 || total_ == 0) {
    poisoned_ = true;
    return;
  }
  --counts_[held->second];
  --total_;
  open_.erase(held);
}

bool ReservationLedger::hand_over_to_teardown_debt(NativeReservation& reservation) {
  if (move_reservation_class(reservation, static_cast<std::uint8_t>(ReservationClass::TeardownDebt)) ==
      kReservationMoved) {
    return true;
  }
  poisoned_ = true;
  reservation.failed = true;
  return false;
}

HeldReservation& HeldReservation::operator=(HeldReservation&& other) noexcept {
  if (this != &other) {
    reset();
    ledger_ = other.ledger_;
    reservation_ = std::exchange(other.reservation_, std::nullopt);
  }
  return *this;
}

void HeldReservation::reset() {
  if (reservation_ && ledger_ != nullptr) ledger_->release_reservation(*reservation_);
  reservation_.reset();
}

}  // namespace nomvel::engine
