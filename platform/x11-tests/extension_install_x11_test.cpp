// An extension installed through the extension manager runs in Debian's browser: the folder the person chose is
// staged, reviewed and moved into the packages folder, its original stored beside it, and the browser loads the
// prepared copy the commit handed over under the identity the review named, and its host page reports the
// extension's toolbar action.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "extension_host_rig.hpp"
#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/platform/clock.hpp"

namespace extension_install_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using nomvel::platform::real_view::ExtensionHostRig;
using nomvel::platform::real_view::RealExtensionHost;
namespace fs = std::filesystem;

constexpr ViewKey kProfile{1, 1};
constexpr std::string_view kProfileText = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

TEST_F(RealExtensionHost, AFolderInstalledThroughItsReviewRunsUnderTheIdentityTheReviewNamed) {
  // The person's folder has no key of its own: the review gives the installed copy one.
  const fs::path chosen = root / "chosen-extension";
  fs::create_directories(chosen);
  std::ofstream(chosen / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Installed", "version": "1.0",
             "action": {"default_title": "Installed notes", "default_popup": "popup.html"}})";
  std::ofstream(chosen / "popup.html") << "<!doctype html><title>popup</title>";

  nomvel::desktop::WebExtensions manager(root / "webext");
  const auto profile = nomvel::core::ids::ProfileId(*nomvel::core::parse_canonical_ulid(kProfileText));
  nomvel::desktop::ExtensionPackageSource source;
  source.path = chosen;
  source.from_file = true;
  auto review = manager.stage_package_review(source, profile);
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->review.name, "Nomvel Installed");
  auto registration = manager.register_pending_installation(*review);
  ASSERT_TRUE(registration) << registration.error();
  nomvel::platform::Clock& clock = nomvel::platform::real_clock();
  const auto state = std::make_shared<nomvel::app::ShellSharedState>(clock);
  const auto shell = nomvel::app::ShellActorHandle::owner(state, std::make_shared<nomvel::app::AppWorkerSet>(clock),
                                                          std::make_shared<nomvel::app::ShellStartGate>(clock));
  ASSERT_EQ(manager.install_reviewed_package(shell, *review, *registration), std::nullopt);
  // What the engine is handed is the set the install's preparation committed: the prepared copy, with the
  // original it can be prepared from again stored beside it.
  nomvel::app::ShellMessage committed = nomvel::app::recv_shell_message(*state);
  ASSERT_EQ(committed.kind(), nomvel::app::kSetProfileExtensionsKind);
  const auto* set = committed.attached<nomvel::app::ProfileExtensionSet>(nomvel::app::kExtensionSetAt);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->extensions.size(), 1u);
  const std::string folder = set->extensions[0].package_path;
  EXPECT_TRUE(folder.starts_with((root / "webext" / "packages").string())) << folder;
  const auto entry = manager.load_catalog(profile).at(0);
  EXPECT_TRUE(fs::is_directory(root / "webext" / "packages" / review->review.id / (entry.source + ".src")));
  static_cast<void>(nomvel::app::close_shell_mailbox(*state));

  const auto top = host(0, 0, 300, 200);
  auto controller = create_view(container(top, 0, 0, 100, 100));
  ASSERT_TRUE(controller);
  ExtensionHostRig rig(controller, environment, kProfile, root / "profile");
  auto opened = rig.open(ExtensionRuntimeKey{kProfile, ViewKey{2, 2}, 1}, review->review.id);
  ASSERT_TRUE(opened) << opened.error();
  ExtensionRuntime& entered = **opened;
  set_extension_backoff(std::nullopt);
  ASSERT_TRUE(extension_window_for_target(entered, *loop));
  // The engine refuses an extension the browser names otherwise than the review did.
  ExtensionInstallRequest request{&entered, folder, review->review.id};
  auto installed = install_extension_in_host(request, *loop);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(wait([&] { return entered.host.action.has_value(); }, 20s));
  EXPECT_EQ(*entered.host.action->title, "Installed notes");
  EXPECT_EQ(entered.host.popup_url, "chrome-extension://" + review->review.id + "/popup.html");
  for (auto& thread : rig.tables.recovery_threads) {
    (void)thread.join_until(nomvel::platform::Clock::time_point::max());
  }
}

}  // namespace extension_install_x11_test
