#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "nomvel/app/work_commands/container.hpp"
#include "nomvel/platform/fakes.hpp"

namespace container_test {

using namespace nomvel::app::work_commands;
namespace platform = nomvel::platform;

// A copy of root, work, home, tmp and empty (five items) with `files` files in work.
std::string make_copy(const platform::ScratchDirectory& scratch, std::size_t files) {
  const std::string root = scratch / "copy";
  for (const char* folder : {"/work", "/home", "/tmp", "/empty"}) std::filesystem::create_directories(root + folder);
  for (std::size_t i = 0; i < files; ++i) std::ofstream(root + "/work/f" + std::to_string(i)) << i;
  return root;
}

TEST(CommandContainer, TheGrantCountsEveryItemOfTheCopy) {
  for (const std::size_t files : {kContainerGrantItemsMax - 5, kContainerGrantItemsMax - 4}) {
    SCOPED_TRACE(files + 5);
    platform::ScratchDirectory scratch;
    const std::string root = make_copy(scratch, files);
    auto profile = create_command_app_container();
    ASSERT_TRUE(profile);
    const RunnerFailure granted = grant_container_access(*profile, root, false);
    EXPECT_EQ(granted, files + 5 > kContainerGrantItemsMax ? RunnerFailure::OverLimit : RunnerFailure::Done);
    EXPECT_EQ(container_capabilities(*profile).has_value(), granted == RunnerFailure::Done);
  }
}

TEST(CommandContainer, ALinkOrASecondHardLinkInsideTheCopyRefusesTheGrant) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& root, const std::string& outside);
  };
  const Case cases[] = {
      {"a symbolic link to a file outside",
       [](const std::string& root, const std::string& outside) {
         std::filesystem::create_symlink(outside, root + "/work/link");
       }},
      {"a symbolic link to a folder outside",
       [](const std::string& root, const std::string& outside) {
         std::filesystem::create_directory_symlink(std::filesystem::path(outside).parent_path(), root + "/work/up");
       }},
      {"a second hard link of a file outside",
       [](const std::string& root, const std::string& outside) {
         std::filesystem::create_hard_link(outside, root + "/work/hard");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ScratchDirectory scratch;
    const std::string root = make_copy(scratch, 1);
    const std::string outside = scratch / "secret";
    std::ofstream(outside) << "secret";
    c.plant(root, outside);
    auto profile = create_command_app_container();
    ASSERT_TRUE(profile);
    EXPECT_EQ(grant_container_access(*profile, root, false), RunnerFailure::NotPrepared);
    EXPECT_FALSE(container_capabilities(*profile));
  }
}

TEST(CommandContainer, TheGrantGivesGitAndTmpUnlessReadOnlyAndProfilesNeverShareANameOrNonCanonicalRoots) {
  platform::ScratchDirectory scratch;
  const std::string root = make_copy(scratch, 1);
  std::filesystem::create_directories(root + "/work/.git");
  auto profile = create_command_app_container();
  ASSERT_TRUE(profile);
  ASSERT_EQ(grant_container_access(*profile, root, false), RunnerFailure::Done);
  EXPECT_EQ(container_capabilities(*profile)->writable, (std::vector<std::string>{root + "/work/.git", root + "/tmp"}));
  ASSERT_EQ(grant_container_access(*profile, root, true), RunnerFailure::Done);
  EXPECT_TRUE(container_capabilities(*profile)->writable.empty());
  EXPECT_EQ(grant_container_access(*profile, root + "/work/..", false), RunnerFailure::NotPrepared);

  // Made in the same millisecond, told apart by their random part.
  const auto first = create_command_app_container();
  const auto second = create_command_app_container();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->name.starts_with(kContainerProfilePrefix));
  EXPECT_EQ(first->name.size(), kContainerProfilePrefix.size() + 26);
  EXPECT_NE(first->name, second->name);
}

TEST(CommandContainer, OnlyABoundSocketWithOneLinkIsASingleLinkUnixSocket) {
  platform::ScratchDirectory scratch;
  const std::string socket_path = scratch / "broker.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::ofstream(scratch / "file") << "x";
  std::filesystem::create_directory(scratch / "folder");
  struct Case {
    const char* what;
    std::string path;
    bool second_link;
    RunnerFailure expected;
  };
  const Case cases[] = {
      {"a bound socket", socket_path, false, RunnerFailure::Done},
      {"a file", scratch / "file", false, RunnerFailure::NotPrepared},
      {"a folder", scratch / "folder", false, RunnerFailure::NotPrepared},
      {"a socket with a second link", socket_path, true, RunnerFailure::NotPrepared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.second_link) std::filesystem::create_hard_link(c.path, scratch / "second.sock");
    const int fd = ::open(c.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(is_single_link_unix_socket(fd), c.expected);
    ::close(fd);
  }
  ::close(listener);
}

}  // namespace container_test
