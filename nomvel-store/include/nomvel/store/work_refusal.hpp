#pragma once
// The one-byte class every Work storage operation answers in place of a value, and how failures become one: the
// capacity texts that the Work schema's triggers raise, the storage failures, and the refusals of the Work checks.

#include <cstdint>
#include <expected>

#include "nomvel/core/work/check.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

// The numbers are the codes its callers pass on.
enum class WorkStoreRefusal : std::uint8_t {
  Invalid = 0,
  Capacity = 1,
  Conflict = 2,
  NotFound = 3,
  StorageFailure = 5,
  CommitFailed = 7,
};

template <class T>
using WorkStoreResult = std::expected<T, WorkStoreRefusal>;

// A failed write: Capacity for the Work schema's capacity texts (`map_work_payload_budget_error`), StorageFailure for
// every other failure.
WorkStoreRefusal work_write_refusal(const StoreError& error);
// As above, except that a stored value a column reader refused (its type, range or encoding) is Invalid: the row is
// damaged, the storage is not.
WorkStoreRefusal work_read_refusal(const StoreError& error);
// The class of a refused Work check; a refusal kind without a class of its own is Invalid.
WorkStoreRefusal work_store_refusal(core::work::WorkRefusal refusal);
inline WorkStoreRefusal work_store_refusal(core::work::WorkCheck check) { return work_store_refusal(check.refusal()); }

}  // namespace nomvel::store
