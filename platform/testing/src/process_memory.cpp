/*
 * Adds up the proportional memory, in kB, of a process and its descendants: each process in /proc
 * is traced up its parents, and when the root is met its Pss figure is added. A process whose
 * files cannot be read adds nothing.
 */
#include "nomvel/platform/process_memory.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nomvel::platform {

std::uint64_t process_tree_pss_kb(pid_t root) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Walk up the parents: a process of the tree has the root among its ancestors.
    pid_t pid = static_cast<pid_t>(std::stol(name));
    bool in_tree = false;
    // At most 16 ids are compared, the process itself first, so the root is found up to 15 parents
    // above it.
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      if (pid == root) {
        in_tree = true;
        break;
      }
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The program name may itself hold spaces or ')', so parsing starts after the last one: "7
      // (a) b) S 3" gives state S and parent 3.
      const auto close = line.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long parent = 0;
      rest >> state >> parent;
      pid = static_cast<pid_t>(parent);
    }
    if (!in_tree) continue;
    std::ifstream rollup(entry.path() / "smaps_rollup");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> kb >> unit;
        total += kb;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return total;
}

}  // namespace nomvel::platform
