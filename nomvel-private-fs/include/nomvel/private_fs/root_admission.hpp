#pragma once
// The admission guard of the private native storage root. Every operation on the protected Work storage runs
// between two proofs that the root folder and the storage's own file are still the nodes the root recorded when it
// was opened. The namespace lock is held for those proofs only, never while the operation runs, so operations can
// overlap; an in-flight count tells how many are under way. The first doubt sets the root's quarantine latch, and
// from then on every call is refused without running.
//
// The guard undoes nothing an operation wrote: a refusal after the operation withholds its result only.

#include <atomic>
#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include "nomvel/base/lock.hpp"
#include "nomvel/private_fs/latched_lock.hpp"
#include "nomvel/private_fs/native_storage.hpp"

namespace nomvel::private_fs {

// The opened namespace shared by the protected storage's holders: its lock (poisoned when a holder fails inside
// it), the quarantine latch (set once, never cleared here) and the number of guarded operations under way.
struct NativeStorageRoot {
  explicit NativeStorageRoot(PrivateNamespace ns) : namespace_lock(std::move(ns)) {}

  base::PoisonableLock<PrivateNamespace> namespace_lock;
  std::atomic<bool> quarantined{false};
  std::atomic<std::uint64_t> in_flight{0};
};

// What the guard proves about a storage handle, with the namespace lock held. Each check answers success or
// `IdentityAmbiguous`, never another kind.
class RootIdentity {
 public:
  virtual ~RootIdentity();
  // The root's folders are still the recorded nodes, found again by name, with the recorded owner and rights.
  virtual std::expected<void, PrivateFsError> verify_root_identity(PrivateNamespace& ns) = 0;
  // The same for the handle's own file; `mode` is handed through from the guard's caller (0 at every use).
  virtual std::expected<void, PrivateFsError> verify_handle_identity(PrivateNamespace& ns, int mode) = 0;
};

// The checks of a file node of the deepest folder: the whole namespace chain, then the node's admission.
class FileNodeIdentity final : public RootIdentity {
 public:
  explicit FileNodeIdentity(const FileNode& node) : node_(node) {}
  std::expected<void, PrivateFsError> verify_root_identity(PrivateNamespace& ns) override;
  std::expected<void, PrivateFsError> verify_handle_identity(PrivateNamespace& ns, int mode) override;

 private:
  const FileNode& node_;
};

// Runs `f(namespace)` with the namespace lock held, as `with_latched_lock` does with the root's latch.
template <class F>
auto lock_root_namespace(NativeStorageRoot& root, F&& f) {
  return with_latched_lock(root.namespace_lock, root.quarantined, std::forward<F>(f));
}

namespace root_admission_detail {
std::expected<void, PrivateFsError> verify_identities(NativeStorageRoot& root, RootIdentity& handle,
                                                      PrivateNamespace& ns, int mode);
bool enter(NativeStorageRoot& root);
void leave(NativeStorageRoot& root);
}  // namespace root_admission_detail

// The guard around one operation: `op()` runs between two proofs of the root's and the handle's identity, with the
// namespace lock released while it runs. The answer is the operation's own result, or the refusal:
// `Quarantined` (latch set, lock poisoned), `IdentityAmbiguous` (a proof failed; the latch is set), `NamespaceInUse`
// (the in-flight count cannot rise). A count found at 0 when it falls sets the latch and keeps the call's outcome.
template <class Op>
auto run_with_root_admission(RootIdentity& handle, NativeStorageRoot& root, int mode, Op&& op) {
  namespace d = root_admission_detail;
  return run_between_proofs(
      root.namespace_lock, root.quarantined,
      [&](PrivateNamespace& ns) { return d::verify_identities(root, handle, ns, mode); },
      [&] { return d::enter(root); }, [&] { d::leave(root); }, std::forward<Op>(op));
}

}  // namespace nomvel::private_fs
