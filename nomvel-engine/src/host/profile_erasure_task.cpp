#include "nomvel/engine/profile_erasure_task.hpp"

#include <string>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/browser_home.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::engine {

namespace profile_erasure_task {

// Removes the profile's folder under `root` and its browser's home beside it; true when both are gone or were
// never made.
bool remove_profile_folder(platform::FileSystem& fs, const std::string& root, const ViewKey& profile) {
  if (root.empty()) return true;
  if (auto final_root = fs.directory_final_path(root); !final_root || *final_root != root) return false;
  const auto id = (static_cast<unsigned __int128>(profile.high) << 64) | profile.low;
  const std::string path = root + "/" + core::fixed_hex_lower(id, 32);
  // The profile's browser keeps its home beside its data folder: both go.
  bool removed = true;
  for (const std::string& folder : {path, platform::browser_home_path(path)}) {
    const auto entry = fs.status_no_follow(folder);
    const bool gone = entry ? entry->type == platform::FileType::directory && fs.remove_tree(folder).has_value()
                            : entry.error().kind == platform::FsErrorKind::not_found;
    removed = removed && gone;
  }
  return removed;
}

}  // namespace profile_erasure_task

void erase_profile_on_host(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure) {
  host.view_construction().erasures.begin();
  ViewTaskHost& tasks = host.view_tasks();
  std::vector<ViewKey> views;
  for (const auto& [view, owner] : tasks.view_profiles) {
    if (owner == profile && tasks.views.contains(view)) views.push_back(view);
  }
  for (const ViewKey& view : views) {
    static_cast<void>(retire_task_view(tasks, view));
    tasks.create_tokens.erase(view);
  }
  // A spare made for the profile is bound to no request, so its close drops it without a word.
  if (tasks.spare && tasks.spare->profile.profile == profile) close_view_task(tasks, tasks.spare->view.native.view, {});
  // The hidden view the profile's browsing data was cleared through goes with it.
  if (auto& hidden = host.view_tables().browsing_data_view; hidden && hidden->profile == profile) hidden.reset();
  ViewConstructionTables& tables = host.view_construction();
  tables.captured_environments.erase(profile);
  platform::FileSystem& fs = tables.file_system != nullptr ? *tables.file_system : platform::real_file_system();
  bool removed = true;
  for (const std::string* root : {&tables.persistent_data_root, &tables.private_data_root}) {
    removed = profile_erasure_task::remove_profile_folder(fs, *root, profile) && removed;
  }
  // Once its data is gone the profile's class and content tables are forgotten: the tables are bounded or grow with
  // each profile, and a run that erases many profiles (each private session's, say) must still register and filter
  // new ones. The caller keeps the erased id refused, and the policy table keeps it tombstoned.
  if (removed) {
    tables.persistence.erase(profile);
    forget_erased_profile_content(host, profile);
  }
  tables.erasures.end();
  if (erasure) erasure->complete(removed ? kErasureOutcomeErased : kErasureOutcomeNotErased);
}

}  // namespace nomvel::engine
