/*
 * Builds the update and package failures with their kinds and texts, and filters paths by their
 * shape.
 */
#include "nomvel/agentic/provider_transport/fixed_failures.hpp"

#include <utility>

namespace nomvel::agentic::provider_transport {

UpdateFailure update_key_unavailable() {
  return {.kind = UpdateFailureKind::KeyUnavailable, .text = "update verification key is unavailable"};
}

UpdateFailure update_signature_failed() {
  return {.kind = UpdateFailureKind::Signature, .text = "update signature verification failed"};
}

PackageFailure package_not_signed() {
  return {.kind = PackageFailureKind::NotSigned, .text = "The package isn't correctly signed."};
}

UpdateFailure update_failure_with_text(std::string_view text) {
  return {.kind = UpdateFailureKind::Failed, .text = std::string(text)};
}

// Looks at the path's text alone, not at the disk. On a POSIX system "/a" passes with the parent
// "/", while "/" has no relative part and "a/b" is not absolute, so both give nothing.
std::optional<std::filesystem::path> absolute_path_with_parent(std::filesystem::path path) {
  if (!path.is_absolute() || !path.has_relative_path() || !path.has_parent_path()) return std::nullopt;
  return path;
}

}  // namespace nomvel::agentic::provider_transport
