/*
 * Translates storage errors and the work core's refusals into the refusal codes of the work store;
 * a read error is first checked for column data that cannot be decoded and otherwise takes the
 * write mapping, which tells an exceeded payload budget from other storage failures.
 */
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

WorkStoreRefusal work_write_refusal(const StoreError& error) {
  return map_work_payload_budget_error(error) == WorkStorageOutcome::Capacity ? WorkStoreRefusal::Capacity
                                                                              : WorkStoreRefusal::StorageFailure;
}

WorkStoreRefusal work_read_refusal(const StoreError& error) {
  switch (error.kind()) {
    case StoreError::Kind::ColumnType:
    case StoreError::Kind::ColumnConversion:
    case StoreError::Kind::IntegerRange:
    case StoreError::Kind::TextEncoding:
      return WorkStoreRefusal::Invalid;
    default:
      return work_write_refusal(error);
  }
}

WorkStoreRefusal work_store_refusal(core::work::WorkRefusal refusal) {
  using core::work::WorkRefusal;
  switch (refusal) {
    case WorkRefusal::Capacity:
      return WorkStoreRefusal::Capacity;
    case WorkRefusal::Conflict:
      return WorkStoreRefusal::Conflict;
    case WorkRefusal::NotFound:
      return WorkStoreRefusal::NotFound;
    case WorkRefusal::Unavailable:
      return WorkStoreRefusal::StorageFailure;
    case WorkRefusal::OutcomeUnknown:
      return WorkStoreRefusal::CommitFailed;
    // Each refusal not listed above, including one added to the enum later, comes out as Invalid.
    default:
      return WorkStoreRefusal::Invalid;
  }
}

}  // namespace nomvel::store
