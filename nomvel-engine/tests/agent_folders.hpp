#pragma once
// The agent views' user-data folder and another one for the engine's tests: real folders, since the folder check
// reads the file system.

#include <filesystem>
#include <string>

#include "nomvel/platform/fakes.hpp"

namespace agent_folders {

inline std::string scratch_folder(const char* name) {
  static nomvel::platform::ScratchDirectory scratch;
  const std::string folder = std::filesystem::canonical(scratch.path()).string() + "/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}
inline const std::string& agents_folder() {
  static const std::string folder = scratch_folder("agents");
  return folder;
}
inline const std::string& other_folder() {
  static const std::string folder = scratch_folder("other");
  return folder;
}

}  // namespace agent_folders
