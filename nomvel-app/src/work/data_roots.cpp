/*
 * Keeps two process-wide folder paths in one function-local static, built on first use and guarded
 * by a single mutex; readers get copies, so no reference escapes the lock.
 */
#include "nomvel/app/work/data_roots.hpp"

#include <mutex>
#include <utility>

namespace nomvel::app::work_roots {

namespace {

struct Roots {
  std::mutex mutex;
  std::optional<std::filesystem::path> lead;
  std::optional<std::filesystem::path> files;
};

Roots& roots() {
  static Roots instance;
  return instance;
}

}  // namespace

void set_work_lead_data_root(std::filesystem::path folder) {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  r.lead = std::move(folder);
}

std::optional<std::filesystem::path> work_lead_data_root() {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  return r.lead;
}

bool set_work_files_private_root(std::filesystem::path folder) {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  // The first folder wins and later calls get false, whereas set_work_lead_data_root simply
  // replaces its value.
  if (r.files) return false;
  r.files = std::move(folder);
  return true;
}

std::optional<std::filesystem::path> work_files_private_root() {
  auto& r = roots();
  std::lock_guard lock(r.mutex);
  return r.files;
}

}  // namespace nomvel::app::work_roots
