/*
 * Exercises a store that keeps keys and their values as files in folders below a root, where a key
 * written in one boot counts as absent in the next. Stores made by one fixture share the root on
 * disk and differ only in their boot string, so a second store plays the program after a restart.
 * Opening a folder also sweeps out the keys of earlier boots, so cases that need such leftovers do
 * not open it through the second store. The other cases compare the boot id and the state folder
 * with the running system.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace registry_test {

using namespace nomvel::platform;
using registry::BootScopedKeyStore;

constexpr std::string_view kFolder = "Kind";

class KeyStoreTest : public ::testing::Test {
 protected:
  // Nothing exists at this path until a folder is opened, which the has_root() checks rely on.
  std::string root() const { return dir / "state/nomvel"; }
  BootScopedKeyStore store(std::string boot) const { return BootScopedKeyStore(root(), std::move(boot)); }
  // Looks at the file directly and not through the store, to tell a key that was deleted from one
  // that is only hidden because of its boot.
  bool on_disk(std::string_view key) const {
    return real_file_system().status_no_follow(root() + "/Kind/" + std::string(key)).has_value();
  }
  ScratchDirectory dir;
};

TEST_F(KeyStoreTest, CreateTellsANewKeyFromAnExistingOne) {
  auto a = store("boot-a");
  ASSERT_TRUE(a.open_folder(kFolder));
  // The result has three outcomes: true for a new key, false for one already there, or an error,
  // which equals neither.
  EXPECT_EQ(a.create_key(kFolder, "K1"), true);
  EXPECT_EQ(a.create_key(kFolder, "K1"), false);
  EXPECT_TRUE(a.read_key(kFolder, "K1")->values.empty());
  EXPECT_TRUE(a.delete_key(kFolder, "K1"));
  EXPECT_EQ(a.delete_key(kFolder, "K1").error().kind, FsErrorKind::not_found);
  EXPECT_EQ(a.read_key(kFolder, "K1").error().kind, FsErrorKind::not_found);
}

TEST_F(KeyStoreTest, KeysOfAnotherBootAreAbsent) {
  auto a = store("boot-a");
  ASSERT_TRUE(a.open_folder(kFolder));
  ASSERT_TRUE(a.set_value(kFolder, "K1", "flag", 1));
  // This store does not open the folder: that would sweep the old key away, and the read would no
  // longer show that boots are compared.
  auto b = store("boot-b");
  EXPECT_EQ(b.read_key(kFolder, "K1").error().kind, FsErrorKind::not_found);
  // Made new over the old boot's key, and without its values.
  EXPECT_EQ(b.create_key(kFolder, "K1"), true);
  EXPECT_FALSE(b.read_key(kFolder, "K1")->has("flag"));
}

TEST_F(KeyStoreTest, SetValueCreatesTheKeyAndReplacesAValue) {
  auto a = store("boot-a");
  ASSERT_TRUE(a.open_folder(kFolder));
  ASSERT_TRUE(a.set_value(kFolder, "K1", "flag", 1));
  ASSERT_TRUE(a.set_value(kFolder, "K1", "flag", 7));
  ASSERT_TRUE(a.set_value(kFolder, "K1", "other", 2));
  const auto values = a.read_key(kFolder, "K1");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->values, (decltype(values->values){{"flag", 7}, {"other", 2}}));
  // False here proves that set_value() had made the key, as nothing else did.
  EXPECT_EQ(a.create_key(kFolder, "K1"), false);
}

TEST_F(KeyStoreTest, OpeningTheFolderSweepsEarlierBoots) {
  auto a = store("boot-a");
  ASSERT_TRUE(a.open_folder(kFolder));
  ASSERT_TRUE(a.create_key(kFolder, "OLD"));
  auto b = store("boot-b");
  // Made before the sweep, so that the sweep finds a key of each boot and has to choose between
  // them.
  ASSERT_TRUE(b.create_key(kFolder, "NEW"));
  ASSERT_TRUE(b.open_folder(kFolder));
  EXPECT_FALSE(on_disk("OLD"));
  EXPECT_TRUE(on_disk("NEW"));
}

TEST_F(KeyStoreTest, RefusesNamesThatAreNotOneFileName) {
  auto a = store("boot-a");
  ASSERT_TRUE(a.open_folder(kFolder));
  // The last name is given its length, because a plain literal would end at the zero byte and
  // become the valid name "a".
  const std::string_view names[] = {"", ".", "..", ".hidden", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(a.create_key(kFolder, name).error().kind, FsErrorKind::invalid_input);
    EXPECT_EQ(a.open_folder(name).error().kind, FsErrorKind::invalid_input);
  }
  EXPECT_EQ(a.set_value(kFolder, "K", "two words", 1).error().kind, FsErrorKind::invalid_input);
}

TEST_F(KeyStoreTest, AForeignFileIsAnErrorNotAnAbsentKey) {
  auto a = store("boot-a");
  ASSERT_TRUE(a.open_folder(kFolder));
  std::ofstream(root() + "/Kind/K1") << "something else\n";
  EXPECT_EQ(a.read_key(kFolder, "K1").error().kind, FsErrorKind::invalid_data);
  // Creating must not overwrite contents the store cannot read as a key.
  EXPECT_EQ(a.create_key(kFolder, "K1").error().kind, FsErrorKind::invalid_data);
}

TEST(BootId, IsTheKernelsIdWithoutItsLineFeed) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string expected;
  std::getline(in, expected);
  EXPECT_EQ(registry::read_boot_id(), expected);
}

TEST(StateFolder, FollowsTheBaseDirectoryRules) {
  if (!std::getenv("HOME")) GTEST_SKIP() << "no HOME";
  const char* old_state = std::getenv("XDG_STATE_HOME");
  // Copied into a string, since the pointer from getenv() may not survive the setenv() calls
  // below. The variable belongs to the whole process, so the case puts it back at the end.
  const std::string saved = old_state ? old_state : "";
  setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(registry::user_state_folder(), "/x/state/nomvel");
  // A base directory must be absolute; a relative one is ignored and the default below HOME is
  // used.
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(registry::user_state_folder(), std::string(std::getenv("HOME")) + "/.local/state/nomvel");
  if (old_state) setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else unsetenv("XDG_STATE_HOME");
}

TEST_F(KeyStoreTest, FoldersLastOneBootAndTypedValuesKeepTheirBytes) {
  auto a = store("boot-a");
  EXPECT_EQ(a.has_root(), false);
  ASSERT_TRUE(a.open_folder(kFolder));
  EXPECT_EQ(a.has_root(), true);
  EXPECT_EQ(a.has_folder(kFolder), true);
  // The explicit length of 8 keeps the leading zero byte, at which the string would otherwise end:
  // three single bytes, a space and "text".
  const std::string bytes("\0\x01\xff text", 8);
  ASSERT_TRUE(a.set_typed_value(kFolder, "K1", "blob", 3, bytes));
  ASSERT_TRUE(a.set_typed_value(kFolder, "K1", "none", 0, ""));
  ASSERT_TRUE(a.set_value(kFolder, "K1", "flag", 1));
  const auto values = a.read_key(kFolder, "K1");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->typed, (std::vector<registry::TypedValue>{{"blob", 3, bytes}, {"none", 0, ""}}));
  EXPECT_TRUE(values->has("flag"));
  // A number written under a typed value's name replaces it.
  ASSERT_TRUE(a.set_value(kFolder, "K1", "blob", 2));
  // Only "none" is left among the typed values, as "blob" is now a number.
  EXPECT_EQ(a.read_key(kFolder, "K1")->typed.size(), 1u);
  EXPECT_EQ(a.set_typed_value(kFolder, "K1", "big", 3, std::string(registry::kTypedValueLimit + 1, 'x')).error().kind,
            FsErrorKind::invalid_input);
  EXPECT_EQ(a.list_keys(kFolder), std::vector<std::string>{"K1"});
  EXPECT_EQ(a.delete_folder(kFolder).error().kind, FsErrorKind::invalid_input) << "it still holds a key";

  // The next boot finds the root, but neither the folder nor its key.
  auto b = store("boot-b");
  EXPECT_EQ(b.has_root(), true);
  EXPECT_EQ(b.has_folder(kFolder), false);
  EXPECT_EQ(b.list_folders(), std::vector<std::string>{});
  EXPECT_EQ(b.list_keys(kFolder), std::vector<std::string>{});
  // The old boot's key file still lies in the folder, yet this store may delete it: a key of
  // another boot does not count as held, unlike in the refusal above.
  ASSERT_TRUE(b.delete_folder(kFolder));
  EXPECT_FALSE(real_file_system().status_no_follow(root() + "/Kind").has_value());
}

}  // namespace
