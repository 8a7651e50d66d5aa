#pragma once
// The fixed failure values of the update check and of extension package staging, each with its kind and the text
// users and logs see, and the lexical check of the compiled content-blocker cache's location. The enumerations
// these kinds belong to are their users'; they take the records over as they are.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::agentic::provider_transport {

// `Failed` is the first kind of the update check's failures: it carries a text of its caller's.
enum class UpdateFailureKind : std::uint8_t { Failed, KeyUnavailable, Signature };

struct UpdateFailure {
  UpdateFailureKind kind = UpdateFailureKind::Failed;
  std::string text;
  friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

enum class PackageFailureKind : std::uint8_t { NotSigned };

struct PackageFailure {
  PackageFailureKind kind = PackageFailureKind::NotSigned;
  std::string text;
  friend bool operator==(const PackageFailure&, const PackageFailure&) = default;
};

// "update verification key is unavailable"
UpdateFailure update_key_unavailable();
// "update signature verification failed"
UpdateFailure update_signature_failed();
// "The package isn't correctly signed."
PackageFailure package_not_signed();
// A copy of the caller's text.
UpdateFailure update_failure_with_text(std::string_view text);

// The path when it is absolute (a leading "/") and has a parent directory ("/a" has "/"); none otherwise, "/" among
// them. Lexical only: nothing on disk is looked at.
std::optional<std::filesystem::path> absolute_path_with_parent(std::filesystem::path path);

}  // namespace nomvel::agentic::provider_transport
