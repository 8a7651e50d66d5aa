#pragma once
// The slot of the one import from another browser that may run in the process, registered at start-up.

#include <atomic>
#include <memory>
#include <mutex>

namespace nomvel::desktop {

using ImportCancelFlag = std::shared_ptr<std::atomic<bool>>;
// Managed state: the cancel flag of the one import that runs, or nothing.
class ImportJobSlot {
 public:
  // Stores `flag` unless an import already runs.
  bool try_fill(ImportCancelFlag flag);
  // Empties the slot when it still holds `flag`.
  void release(const ImportCancelFlag& flag);
  // Raises the running import's flag; false when none runs.
  bool cancel();
  ImportCancelFlag held() const;

 private:
  mutable std::mutex mutex_;
  ImportCancelFlag flag_;
};

}  // namespace nomvel::desktop
