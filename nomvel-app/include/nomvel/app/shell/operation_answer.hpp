#pragma once
// What every shell operation answers: an outcome and its reason, never an error text.

#include <cstdint>

#include "nomvel/ipc/lib.hpp"

namespace nomvel::app {

struct OperationAnswer {
  ipc::OperationOutcome outcome = ipc::OperationOutcome::Applied;
  ipc::OperationReason reason = ipc::OperationReason::MutationApplied;
  friend bool operator==(const OperationAnswer&, const OperationAnswer&) = default;
};

// The answers most operations share, named once for every shell area.
namespace answers {
inline constexpr OperationAnswer kApplied{ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied};
inline constexpr OperationAnswer kUnchanged{ipc::OperationOutcome::NoOp, ipc::OperationReason::StateUnchanged};
inline constexpr OperationAnswer kInvalidInput{ipc::OperationOutcome::Rejected, ipc::OperationReason::InvalidInput};
inline constexpr OperationAnswer kInvalidScope{ipc::OperationOutcome::Rejected, ipc::OperationReason::InvalidScope};
inline constexpr OperationAnswer kNoFocusedWindow{ipc::OperationOutcome::Rejected,
                                                  ipc::OperationReason::NoFocusedWindow};
inline constexpr OperationAnswer kStoreRefused{ipc::OperationOutcome::Rejected,
                                               ipc::OperationReason::StoreAdmissionRejected};
inline constexpr OperationAnswer kStoreConflict{ipc::OperationOutcome::Rejected, ipc::OperationReason::StoreConflict};
inline constexpr OperationAnswer kItemLimit{ipc::OperationOutcome::Rejected, ipc::OperationReason::ItemLimitReached};
inline constexpr OperationAnswer kUnsupported{ipc::OperationOutcome::Rejected,
                                              ipc::OperationReason::UnsupportedCommand};
inline constexpr OperationAnswer kEngineRefused{ipc::OperationOutcome::Rejected,
                                                ipc::OperationReason::NativeDispatchRejected};
inline constexpr OperationAnswer kNoTarget{ipc::OperationOutcome::NoOp, ipc::OperationReason::NoFocusedWindow};
inline constexpr OperationAnswer kNoHistory{ipc::OperationOutcome::NoOp, ipc::OperationReason::HistoryUnavailable};
// The engine took the work and finishes it later; the engine did not admit it.
inline constexpr OperationAnswer kNativePending{ipc::OperationOutcome::Deferred,
                                                ipc::OperationReason::NativeWorkPending};
inline constexpr OperationAnswer kNativeRefused{ipc::OperationOutcome::NativeAdmissionFailed,
                                                ipc::OperationReason::NativeDispatchRejected};
// An asleep tab wakes first.
inline constexpr OperationAnswer kWakePending{ipc::OperationOutcome::Deferred,
                                              ipc::OperationReason::DiscardCompletionPending};
}  // namespace answers

// An engine operation's answer byte as an outcome: 0 the work is queued, 1 the engine did not admit it, 2 it is not
// supported, 3 (and anything above) it is done.
OperationAnswer answer_from_engine_byte(std::uint8_t byte);

}  // namespace nomvel::app
