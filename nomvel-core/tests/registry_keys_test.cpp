/*
 * Drives the registry key layer against a key store kept in a scratch directory, and checks the
 * values, handles and error codes that come back. Calls pass from the layer's free functions
 * through a recording wrapper to a registry built on the store, so a test can look at the result,
 * at the arguments sent and at the stored state. The fixture shares one such chain within a test,
 * while the boot test builds its own twice over one folder to stand for two boots. The last test
 * runs the WebView2 generation routines over the same chain and compares their calls with a fixed
 * set.
 */
#include "nomvel/core/registry_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace registry_keys_test {

using namespace nomvel::core::registry;
using nomvel::platform::ScratchDirectory;
using nomvel::platform::registry::BootScopedKeyStore;

// Lacks kKeySetValue, so keys opened with it can have children made below them but are not meant
// for writing values.
constexpr std::uint32_t kProgramAccess = kKeyRead | kKeyCreateSubKey;  // 0x2001D

// Keeps the low byte of each UTF-16 unit, which is exact for the ASCII names used here. A null
// pointer gives an empty string.
std::string narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Passes every call on, and changes what the registry answers where a test asks it to: ERROR_MORE_DATA once with a
// given size, or a type number the store cannot hold. Records the arguments of every call.
class Recorded final : public RegistryFunctions {
 public:
  // Holds only a reference, so the wrapped registry must outlive this object.
  explicit Recorded(RegistryFunctions& base) : base_(base) {}

  std::uint32_t create_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options, std::uint32_t access,
                              Hkey* result, std::uint32_t* disposition) override {
    // Recorded before the call is passed on, so a refused call is in the set as well.
    calls.insert({"create", narrow(sub_key), options, access});
    return base_.create_key_ex(parent, sub_key, options, access, result, disposition);
  }
  std::uint32_t open_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t options, std::uint32_t access,
                            Hkey* result) override {
    calls.insert({"open", narrow(sub_key), options, access});
    return base_.open_key_ex(parent, sub_key, options, access, result);
  }
  std::uint32_t query_value_ex(Hkey key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                               std::uint32_t* size) override {
    // A query has no options or access to record, so zeros fill the last two places.
    calls.insert({"query", narrow(name), 0, 0});
    // Taken before the call because size is both input and output: afterwards it would hold the
    // answer, not the buffer size that was offered.
    query_sizes.push_back(*size);
    // The store is not asked at all on this path. Clearing the request lets the caller's retry
    // through to the real value; without that, each retry would be told to grow again.
    if (more_data_once) {
      *size = *more_data_once;
      more_data_once.reset();
      return kErrorMoreData;
    }
    const auto code = base_.query_value_ex(key, name, type, data, size);
    // A failed read keeps its own error and type; only a successful one has its type replaced.
    if (code == kErrorSuccess && reported_type) *type = *reported_type;
    return code;
  }
  std::uint32_t set_value_ex(Hkey key, const char16_t* name, std::uint32_t reserved, std::uint32_t type,
                             const std::uint8_t* data, std::uint32_t size) override {
    // Here the last two places hold the value's type and its size in bytes, unlike the options and
    // access of create and open.
    calls.insert({"set", narrow(name), type, size});
    return base_.set_value_ex(key, name, reserved, type, data, size);
  }
  std::uint32_t delete_key_ex(Hkey parent, const char16_t* sub_key, std::uint32_t access,
                              std::uint32_t reserved) override {
    calls.insert({"delete", narrow(sub_key), 0, access});
    return base_.delete_key_ex(parent, sub_key, access, reserved);
  }
  std::uint32_t close_key(Hkey key) override {
    ++closes;
    return base_.close_key(key);
  }
  std::string failure_cause() const override { return base_.failure_cause(); }

  // The call's kind, the key or value name, then two numbers whose meaning depends on the kind.
  // Being a set, it drops repeats and order, so it shows which calls were made but not how often.
  std::set<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> calls;
  // A vector, since the order and number of the attempts matter when a read has to grow its
  // buffer.
  std::vector<std::uint32_t> query_sizes;
  std::optional<std::uint32_t> more_data_once;
  // Unlike more_data_once, this stays in force for each later query until a test resets it.
  std::optional<std::uint32_t> reported_type;
  int closes = 0;

 private:
  RegistryFunctions& base_;
};

class RegistryKeysTest : public ::testing::Test {
 protected:
  // The program's key, a volatile kind key below it and a generation key below that, which may take values.
  Key generation_key() {
    auto program = create_key(root(), "Software\\Nomvel", kOptionNonVolatile, kProgramAccess);
    EXPECT_TRUE(program);
    auto kind = create_key(program->key, "PrivilegedRuntimeGenerationsV1", kOptionVolatile, kProgramAccess);
    EXPECT_TRUE(kind);
    // The only one of the three keys opened with kKeySetValue. The handles of the two parents
    // close when this function returns, and the returned key must go on working without them.
    auto key = create_key(kind->key, "G1", kOptionVolatile, kKeyRead | kKeySetValue);
    EXPECT_TRUE(key);
    return std::move(key->key);
  }
  // Built on the recorder rather than on functions, so that calls made below this root are seen.
  Key root() { return Key::current_user(recorded); }

  // Each of these four members refers to the one before it. They are built in this order and
  // destroyed in reverse, so reordering them would leave a reference to something not yet built.
  ScratchDirectory dir;
  BootScopedKeyStore store{dir / "state/nomvel", "boot-a"};
  KeyStoreRegistry functions{store};
  Recorded recorded{functions};
};

TEST_F(RegistryKeysTest, Values) {
  const Key key = generation_key();
  const RegistryValue large{std::vector<std::uint8_t>(5000, 0xAB), 3};
  ASSERT_TRUE(write_value(key, "large", large));
  ASSERT_TRUE(write_value(key, "empty", RegistryValue{{}, kTypeNone}));
  ASSERT_TRUE(write_u32_value(key, "unrecorded", 1));

  // With no value the read must fail with code; with a value, code is not looked at.
  struct Case {
    const char* name;
    std::optional<RegistryValue> value;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"unrecorded", RegistryValue{{0x01, 0x00, 0x00, 0x00}, kTypeDword}, 0},
      // Spelt otherwise, the same value.
      {"UNRECORDED", RegistryValue{{0x01, 0x00, 0x00, 0x00}, kTypeDword}, 0},
      {"empty", RegistryValue{{}, kTypeNone}, 0},
      // Larger than the first buffer: read whole once the buffer grew to the size the registry reported.
      {"large", large, 0},
      {"missing", std::nullopt, kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_value(key, c.name);
    if (c.value) {
      EXPECT_EQ(read, *c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, c.code);
    }
  }
  // The number is the store's own u32 value, so the key store's readers see it too.
  const auto stored = store.read_key("PrivilegedRuntimeGenerationsV1", "G1");
  ASSERT_TRUE(stored);
  // Only the four-byte number shows up here: "large" and "empty" were written to the same key, yet
  // this reader does not list them.
  EXPECT_EQ(stored->values, (decltype(stored->values){{"unrecorded", 1}}));
  EXPECT_TRUE(recorded.calls.contains({"set", "unrecorded", kTypeDword, 4}));
  // Types above 11 are refused on the way in, before any call, and on the way out.
  recorded.calls.clear();
  EXPECT_EQ(write_value(key, "t", RegistryValue{{1}, 12}).error().code, kErrorBadFileType);
  EXPECT_TRUE(recorded.calls.empty());
  // The stored value is still a good number. Only the reported type changes, so the refusal must
  // come from read_value itself.
  recorded.reported_type = 12;
  EXPECT_EQ(read_value(key, "unrecorded").error().code, kErrorBadFileType);
}

TEST_F(RegistryKeysTest, ReadGrowsOnMoreDataToTheReportedSize) {
  const Key key = generation_key();
  ASSERT_TRUE(write_u32_value(key, "unrecorded", 7));
  // The value has 4 bytes but the first answer claims 3000. The read must retry with a 3000-byte
  // buffer and then cut the result to the 4 bytes really returned.
  recorded.more_data_once = 3000;
  const auto read = read_value(key, "unrecorded");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->bytes, (std::vector<std::uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(recorded.query_sizes, (std::vector<std::uint32_t>{kFirstReadBytes, 3000}));
}

TEST_F(RegistryKeysTest, Keys) {
  auto program = create_key(root(), "Software\\Nomvel", kOptionNonVolatile, kProgramAccess);
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->created);
  auto kind = create_key(program->key, "PrivilegedRuntimeGenerationsV1", kOptionVolatile, kProgramAccess);
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->created);
  // Made again, under another spelling: opened, and it existed.
  auto again = create_key(root(), "software\\NOMVEL\\privilegedruntimegenerationsv1", kOptionVolatile, kProgramAccess);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);

  // The access belongs to this handle, not to the key: G1 is created here, yet the handle may
  // neither set values nor make children.
  auto read_only = create_key(kind->key, "G1", kOptionVolatile, kKeyRead);
  ASSERT_TRUE(read_only);
  const auto code_of = [](const auto& r) { return r ? kErrorSuccess : r.error().code; };
  // The calls run in order while the table is built. G1 must exist by then, as it is the child
  // that keeps its parent from being deleted. The names with a NUL need an explicit length, or the
  // string would end at the NUL. The NUL in a value name goes through the read-only handle and
  // still expects kErrorInvalidParameter, so the name is checked before the access.
  const std::tuple<const char*, std::uint32_t, std::uint32_t> cases[] = {
      {"a value set through a key opened for reading", code_of(write_u32_value(read_only->key, "unrecorded", 1)),
       kErrorAccessDenied},
      {"a persistent child of a volatile key", code_of(create_key(kind->key, "G2", kOptionNonVolatile, kKeyRead)),
       kErrorChildMustBeVolatile},
      {"a child made through a key without create-subkey access",
       code_of(create_key(read_only->key, "Deeper", kOptionVolatile, kKeyRead)), kErrorAccessDenied},
      {"a key with children", code_of(delete_key(program->key, "PrivilegedRuntimeGenerationsV1", 0)),
       kErrorAccessDenied},
      {"an empty path part", code_of(create_key(kind->key, "G1\\\\G2", kOptionVolatile, kKeyRead)),
       kErrorInvalidParameter},
      {"a trailing separator", code_of(open_key(kind->key, "G1\\", 0, kKeyRead)), kErrorInvalidParameter},
      {"an empty path", code_of(open_key(kind->key, "", 0, kKeyRead)), kErrorInvalidParameter},
      {"a NUL in a name", code_of(create_key(kind->key, std::string("G\0 1", 4), kOptionVolatile, kKeyRead)),
       kErrorInvalidParameter},
      {"a NUL in a value name", code_of(write_u32_value(read_only->key, std::string("a\0b", 3), 1)),
       kErrorInvalidParameter},
      {"a missing key", code_of(open_key(kind->key, "G9", 0, kKeyRead)), kErrorFileNotFound},
      {"outside the program's key", code_of(create_key(root(), "Software\\Other", kOptionNonVolatile, kKeyRead)),
       kErrorAccessDenied},
  };
  for (const auto& [what, got, want] : cases) EXPECT_EQ(got, want) << what;

  // Once the child is gone its parent goes too, and is then absent.
  EXPECT_TRUE(delete_key(kind->key, "g1", 0));
  // Succeeds only if G1 was the sole child, so it also shows that the refused creates above left
  // no G2 behind. The handle in kind is still open at this point.
  EXPECT_TRUE(delete_key(program->key, "PrivilegedRuntimeGenerationsV1", 0));
  EXPECT_EQ(open_key(program->key, "PrivilegedRuntimeGenerationsV1", 0, kKeyRead).error().code, kErrorFileNotFound);
}

TEST_F(RegistryKeysTest, HandlesCloseWithTheirOwnersButTheRootNever) {
  {
    Key user = root();
    auto program = create_key(user, "Software\\Nomvel", kOptionNonVolatile, kProgramAccess);
    ASSERT_TRUE(program);
    // One handle for the program's key; the root is not counted.
    EXPECT_EQ(functions.open_handles(), 1u);
  }
  // The program's key was closed; the current user's root was not, and still serves.
  EXPECT_EQ(recorded.closes, 1);
  EXPECT_EQ(functions.open_handles(), 0u);
  // The opened key is a temporary that closes at the end of this statement, which makes the second
  // close counted below.
  EXPECT_TRUE(open_key(root(), "Software\\Nomvel", 0, kKeyRead));
  EXPECT_EQ(recorded.closes, 2);
}

// Real files under a temporary XDG_STATE_HOME: the program's key outlives a boot, the volatile keys do not.
TEST(RegistryKeysBoot, VolatileKeysAreAbsentInTheNextBoot) {
  ScratchDirectory dir;
  const char* saved = std::getenv("XDG_STATE_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(setenv("XDG_STATE_HOME", dir.path().c_str(), 1), 0);
  const auto folder = nomvel::platform::registry::user_state_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir / "nomvel");
  {
    // The inner scope destroys this store and its registry before the next boot's store opens the
    // folder, so only what is on disk carries over.
    BootScopedKeyStore this_boot(*folder, "boot-a");
    KeyStoreRegistry functions(this_boot);
    auto program = create_key(Key::current_user(functions), "Software\\Nomvel", kOptionNonVolatile, kProgramAccess);
    ASSERT_TRUE(program);
    for (const char* name : {"PrivilegedRuntimeGenerationsV1", "RawPrivateRuntimeGenerationsV1"}) {
      auto kind = create_key(program->key, name, kOptionVolatile, kProgramAccess);
      ASSERT_TRUE(kind);
      auto generation = create_key(kind->key, "G1", kOptionVolatile, kKeySetValue);
      ASSERT_TRUE(generation);
      ASSERT_TRUE(write_u32_value(generation->key, "unrecorded", 1));
    }
  }
  // Same folder, different boot name: that difference alone makes the volatile keys absent.
  BootScopedKeyStore next_boot(*folder, "boot-b");
  KeyStoreRegistry functions(next_boot);
  const Key user = Key::current_user(functions);
  auto program = open_key(user, "Software\\Nomvel", 0, kKeyRead);
  EXPECT_TRUE(program);
  for (const char* name :
       {"Software\\Nomvel\\PrivilegedRuntimeGenerationsV1", "Software\\Nomvel\\RawPrivateRuntimeGenerationsV1",
        "Software\\Nomvel\\RawPrivateRuntimeGenerationsV1\\G1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open_key(user, name, 0, kKeyRead).error().code, kErrorFileNotFound);
  }
  // Made again in this boot, new and empty.
  auto remade = create_key(user, "Software\\Nomvel\\PrivilegedRuntimeGenerationsV1", kOptionVolatile, kProgramAccess);
  ASSERT_TRUE(remade);
  EXPECT_TRUE(remade->created);
  // A variable that was not set before is removed, not left as an empty string.
  if (previous)
    setenv("XDG_STATE_HOME", previous->c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
}

// The generation routines make, open, mark, read and delete their keys through the layer with these arguments.
TEST_F(RegistryKeysTest, GenerationRoutinesCallTheLayerWithTheirArguments) {
  using namespace nomvel::core;
  nomvel::platform::FaultInjectingFileSystem fs;
  nomvel::platform::ManualClock clock;
  // Takes the recorder and also the store behind it, so both views concern the same keys.
  const WebView2Platform platform{fs, store, clock, &recorded};
  const std::string id = "01J0000000000000000000000A";
  // This result lives to the end of the test, yet the final check finds no open handle, so it does
  // not keep one open itself.
  auto kind_key = open_generation_registry_key(WebView2GenerationKind::privileged, platform);
  ASSERT_TRUE(kind_key);
  ASSERT_TRUE(create_provenance_key(*kind_key, id));
  EXPECT_EQ(probe_provenance_key(*kind_key, id), ProvenanceKeyState::present);
  const std::string folder = dir / "generation";
  ASSERT_TRUE(fs.create_directories(folder));
  ASSERT_TRUE(invalidate_webview2_process_record({folder, id, WebView2GenerationKind::privileged}, platform));
  ASSERT_TRUE(delete_provenance_key(*kind_key, id));
  EXPECT_EQ(probe_provenance_key(*kind_key, id), ProvenanceKeyState::absent);

  using Call = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>;
  // Access masks are written as numbers, so a changed constant shows up here: 0x20019 is read
  // access, 0x2001D adds creating subkeys (0x4), and 0x2 is setting values alone. The id is
  // created under two masks, and the number is written through the 0x2 one, since a read handle
  // may not set values.
  const std::set<Call> expected = {
      {"create", "Software\\Nomvel", kOptionNonVolatile, 0x2001D},
      {"create", "PrivilegedRuntimeGenerationsV1", kOptionVolatile, 0x2001D},
      {"create", id, kOptionVolatile, 0x20019},
      {"create", id, kOptionVolatile, 0x2},
      {"open", id, 0, 0x20019},
      {"set", "unrecorded", kTypeDword, 4},
      {"delete", id, 0, 0},
  };
  // Equality of the whole sets means an additional kind of call, such as a query, fails the test.
  // The two probes send the same arguments and so count as one entry.
  EXPECT_EQ(recorded.calls, expected);
  // Every handle a routine opened was closed again.
  EXPECT_EQ(functions.open_handles(), 0u);
}

}  // namespace registry_keys_test
