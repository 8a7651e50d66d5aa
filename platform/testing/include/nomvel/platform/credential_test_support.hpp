#pragma once
// What every test of the credential layer and the secrets kept on it shares: secrets that carry the freed-secret
// spy's needle, so that a copy left in released memory or written to a log is found wherever it went, a fixture that
// reads everything the case wrote to standard error and fails the case when a secret is among it, and the run of a
// test binary's own cases under a session bus with an unlocked keyring daemon.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/platform/freed_secret_spy.hpp"

namespace credential_test {

// A secret of exactly `size` bytes that begins with the spy's needle and goes on with bytes of every value.
inline std::string needle_secret(std::size_t size) {
  std::string secret(freed_secret_spy::kPassword.substr(0, std::min(size, freed_secret_spy::kPassword.size())));
  for (std::size_t i = secret.size(); i < size; ++i) secret.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  return secret;
}

// The same as printable text, for the layers that keep text.
inline std::string needle_text(std::size_t size) {
  std::string secret(freed_secret_spy::kPassword.substr(0, std::min(size, freed_secret_spy::kPassword.size())));
  for (std::size_t i = secret.size(); i < size; ++i) secret.push_back(static_cast<char>('!' + (i * 131 + 7) % 94));
  return secret;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class LogCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    const std::string written = ::testing::internal::GetCapturedStderr();
    std::fputs(written.c_str(), stderr);
    EXPECT_EQ(written.find(freed_secret_spy::kPassword), std::string::npos) << "a secret reached a log line";
  }
};

// Whether this process is the inner run `run_in_keyring_session` started with `mark`.
inline bool in_keyring_session(const char* mark) {
  const char* set = std::getenv(mark);
  return set != nullptr && std::string_view(set) == "1";
}

struct KeyringSessionRun {
  int status = -1;
  std::string log;
};

// Runs this binary's cases that `filter` names again, with `mark` set to 1, under a session bus of its own
// (dbus-run-session) with gnome-keyring-daemon on it, unlocked with a password given on standard input, and with no
// other home, runtime or state folder than folders in `home`; answers the exit status and what the run wrote.
inline KeyringSessionRun run_in_keyring_session(const std::string& home, const char* mark, std::string_view filter) {
  if (::mkdir((home + "/run").c_str(), 0700) != 0) return {};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string output = home + "/session.log";
  const std::string command =
      "cd '" + home + "' && env -u DBUS_SESSION_BUS_ADDRESS HOME='" + home + "' XDG_DATA_HOME='" + home +
      "/data' XDG_RUNTIME_DIR='" + home + "/run' XDG_STATE_HOME='" + home + "/state' " + mark +
      "=1 timeout 240 dbus-run-session -- sh -c 'printf %s test-keyring | gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null && exec \"$0\" --gtest_filter=" +
      std::string(filter) + "' '" + self + "' >'" + output + "' 2>&1";
  KeyringSessionRun run;
  run.status = std::system(command.c_str());
  std::ifstream in(output, std::ios::binary);
  run.log.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

}  // namespace credential_test
