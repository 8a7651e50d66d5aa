// The program's credential store: chosen once at start, said in one line, and found by its users in the managed
// state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace credential_store_test {

using namespace nomvel;
using namespace nomvel::platform;

TEST(ProgramCredentialStore, IsChosenOnceAndKeptForTheRun) {
  ScratchDirectory scratch;
  // A desktop without a session bus: the sealed file under the state folder.
  const ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", scratch.path().c_str());
  const ScopedEnvironmentVariable state_home("XDG_STATE_HOME", scratch.path().c_str());
  host::ManagedState state;
  EXPECT_EQ(desktop::program_credential_store(state), nullptr);
  std::vector<std::string> lines;
  const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
  desktop::install_credential_store(state, log);
  const auto store = desktop::program_credential_store(state);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->backend_name(), "sealed file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("credentials: ")) << lines[0];

  desktop::install_credential_store(state, log);
  EXPECT_EQ(desktop::program_credential_store(state), store);
  EXPECT_EQ(lines.size(), 1u) << "nothing is chosen again";

  ASSERT_TRUE(credentials::credential_write(*store, "app.nomvel.agent-provider.xai", "k"));
  EXPECT_EQ(credentials::credential_read(*store, "app.nomvel.agent-provider.xai")->view(), "k");
}

}  // namespace credential_store_test
