#pragma once
// An extension as the extension service describes it to the shell, and the engine's record of one that runs. The
// shell only compares and forwards these records; what the settings mean is the engine's business.

#include <cstdint>
#include <string>

#include "nomvel/core/ulid.hpp"

namespace nomvel::app {

struct ExtensionRuntimeRecord {
  core::Ulid id;  // the extension's time-ordered identity
  std::string version;
  std::string settings;  // derived from the manifest, opaque here
  std::uint64_t flags = 0;
  friend bool operator==(const ExtensionRuntimeRecord&, const ExtensionRuntimeRecord&) = default;
};

// What the engine reports of an extension it started.
struct RunningExtensionRecord {
  core::Ulid runtime;  // the engine's identity of this run
  std::uint64_t handle = 0;
  friend bool operator==(const RunningExtensionRecord&, const RunningExtensionRecord&) = default;
};

}  // namespace nomvel::app
