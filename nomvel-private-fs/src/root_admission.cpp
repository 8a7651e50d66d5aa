#include "nomvel/private_fs/root_admission.hpp"

#include <algorithm>

#include "native_storage_internal.hpp"
#include "nomvel/private_fs/work_files.hpp"

namespace nomvel::private_fs {

namespace {

// Whatever made a proof fail, what it proves is that the node can no longer be told to be the recorded one.
std::expected<void, PrivateFsError> as_identity_outcome(std::expected<void, PrivateFsError> checked) {
  if (checked) return {};
  return std::unexpected(PrivateFsError::IdentityAmbiguous);
}

}  // namespace

RootIdentity::~RootIdentity() = default;

std::expected<void, PrivateFsError> FileNodeIdentity::verify_root_identity(PrivateNamespace& ns) {
  return as_identity_outcome(revalidate_namespace(ns));
}

std::expected<void, PrivateFsError> FileNodeIdentity::verify_handle_identity(PrivateNamespace& ns, int /*mode*/) {
  return as_identity_outcome(admit_native_storage(node_, ns));
}

std::expected<void, PrivateFsError> WorkFileSetIdentity::verify_root_identity(PrivateNamespace& ns) {
  return as_identity_outcome(revalidate_namespace(ns));
}

std::expected<void, PrivateFsError> WorkFileSetIdentity::verify_handle_identity(PrivateNamespace& ns, int /*mode*/) {
  if (auto ok = detail::check_file_node(database_, ns); !ok) return as_identity_outcome(ok);
  for (const FileNode& side : side_files_) {
    if (auto ok = detail::check_file_node(side, ns); !ok) return as_identity_outcome(ok);
  }
  bool grown = false;
  for (const std::string_view name : {kWorkWalFileName, kWorkShmFileName}) {
    if (std::ranges::any_of(side_files_, [&](const FileNode& side) { return side.name == name; })) continue;
    auto found = detail::find_file_node(ns, name);
    if (!found) return std::unexpected(PrivateFsError::IdentityAmbiguous);
    if (!*found) continue;
    side_files_.push_back(std::move(**found));
    grown = true;
  }
  // A new log or index must be on disk in the folder before its content is relied on.
  if (grown) return as_identity_outcome(sync_namespace_directory(ns));
  return {};
}

namespace root_admission_detail {

std::expected<void, PrivateFsError> verify_identities(NativeStorageRoot& root, RootIdentity& handle,
                                                      PrivateNamespace& ns, int mode) {
  auto ok = handle.verify_root_identity(ns);
  if (ok) ok = handle.verify_handle_identity(ns, mode);
  if (!ok && ok.error() == PrivateFsError::IdentityAmbiguous) root.quarantined.store(true);
  return ok;
}

bool enter(NativeStorageRoot& root) {
  std::uint64_t count = root.in_flight.load();
  do {
    if (count == UINT64_MAX) return false;
  } while (!root.in_flight.compare_exchange_weak(count, count + 1));
  return true;
}

// A fall below zero would mean a call left twice: the count can no longer be trusted, so the root is shut.
void leave(NativeStorageRoot& root) {
  std::uint64_t count = root.in_flight.load();
  do {
    if (count == 0) {
      root.quarantined.store(true);
      return;
    }
  } while (!root.in_flight.compare_exchange_weak(count, count - 1));
}

}  // namespace root_admission_detail

}  // namespace nomvel::private_fs
