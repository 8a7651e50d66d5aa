#pragma once
// An extension as the extension service describes it to the shell, and the engine's record of one that runs. The
// shell only compares and forwards these records; what the settings mean is the engine's business.

#include <cstdint>
#include <string>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app {

struct ExtensionRuntimeRecord {
  core::Ulid id;  // the extension's time-ordered identity
  std::string version;
  std::string settings;  // derived from the manifest, opaque here
  std::uint64_t flags = 0;
  // The identity texts the engine runs it by: the 32-letter extension id and the prepared package's folder.
  std::string extension_id;
  std::string package_path;
  friend bool operator==(const ExtensionRuntimeRecord&, const ExtensionRuntimeRecord&) = default;
};

// What the engine reports of an extension it started.
struct RunningExtensionRecord {
  core::Ulid runtime;  // the engine's identity of this run
  std::uint64_t handle = 0;
  friend bool operator==(const RunningExtensionRecord&, const RunningExtensionRecord&) = default;
};

// The shell's answer to an extension's request to act on the browser: ok, ok with a tab, ok with a window and a
// tab, or an error code.
struct BrowserRequestAnswer {
  enum class Kind : std::uint8_t { Ok, OkTab, OkWindowTab, Error };
  Kind kind = Kind::Ok;
  core::ids::ItemId tab;
  std::uint64_t window = 0;
  std::uint8_t code = 0;  // Error
  friend bool operator==(const BrowserRequestAnswer&, const BrowserRequestAnswer&) = default;
};

}  // namespace nomvel::app
