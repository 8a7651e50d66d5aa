/*
 * Checks how extension catalogs are parsed, written, listed and locked. Small builders put
 * together catalog JSON with a field left out or added, and full_entry supplies an entry for round
 * trips through real files. Tests that touch files use a scratch directory of their own, with a
 * fault-injecting file system where an operation has to fail. The state and registry locks are
 * shared by the whole process, so a test must let go of them and clear any poison before it ends.
 */
#include "nomvel/webext/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>
#include <stdexcept>

#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::webext::catalog_test {
namespace {

namespace fs = std::filesystem;

// Also the stem of the catalog's file name. It has to remain a canonical ULID, since the next line
// dereferences the parse result without a check.
constexpr std::string_view kProfileText = "01HZY3M8K2Q4V6X8Z0B2D4F6H8";
const core::ids::ProfileId kProfile(*core::parse_canonical_ulid(kProfileText));

// The ten required fields of an entry, as members.
constexpr std::pair<std::string_view, std::string_view> kRequired[] = {
    {"install", R"("01HZY3M8K2Q4V6X8Z0B2D4F6H9")"},
    {"id", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"},
    {"name", R"("N")"},
    {"version", R"("1.0")"},
    {"description", R"("")"},
    {"enabled", "true"},
    {"package", R"("pkg-1")"},
    {"compat", R"("c")"},
    {"permissions", R"(["tabs"])"},
    {"hosts", "[]"},
};
// An entry with the required fields but `left_out`, then `rest` (a leading comma and members).
std::string entry_text(std::string_view rest = {}, std::string_view left_out = {}) {
  // A comma goes in only once something follows the brace, so leaving out the first field doesn't
  // produce "{,". `rest` is pasted in unchecked, which lets the tests add duplicate, unknown or
  // malformed members.
  std::string text = "{";
  for (const auto& [key, value] : kRequired) {
    if (key == left_out) continue;
    if (text.size() > 1) text += ',';
    text += "\"" + std::string(key) + "\":" + std::string(value);
  }
  return text + std::string(rest) + "}";
}
// Every field of an entry, in stored order.
constexpr std::string_view kStoredOrder =
    "install id name version description enabled package source prepared_digest compat started permissions "
    "reviewed_permissions publisher_verified native_messaging_granted hosts icon held_update access sideloaded pinned";
// Takes entries already joined by commas; an empty string gives an empty list.
std::string catalog_of(const std::string& entries) { return R"({"extensions":[)" + entries + "]}"; }

// Binary mode keeps the bytes as stored, for exact comparisons. A file that can't be opened reads
// as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets each field but `icon`. Related fields get different values, such as `compat` and `started`
// or the two permission lists, so that a mix-up between them would show in a round trip. The name
// has a non-ASCII letter and quotes to exercise escaping.
CatalogEntry full_entry() {
  CatalogEntry entry;
  entry.install = "01HZY3M8K2Q4V6X8Z0B2D4F6H9";
  entry.id = "abcdefghijklmnopabcdefghijklmnop";
  entry.name = "Näme \"quoted\"";
  entry.version = "2.0";
  entry.description = "d";
  entry.enabled = true;
  entry.package = "pkg-0123456789abcdef";
  entry.source = "crx-ab";
  entry.prepared_digest = "e3";
  entry.compat = "windows-0";
  entry.started = "windows-1";
  entry.permissions = {"tabs", "storage"};
  entry.reviewed_permissions = {"tabs"};
  entry.publisher_verified = true;
  entry.native_messaging_granted = true;
  entry.hosts = {"https://a.test/*"};
  entry.held_update = "3.0";
  entry.access = AccessSites{{"a.test", "b.test"}};
  entry.sideloaded = true;
  entry.pinned = true;
  return entry;
}

// The mode decides what is read: sites given along with "click" are dropped, while "sites" can't
// do without its list, though the list may be empty. Members may come in either order, unknown
// ones are ignored, and a two-element array of mode and sites reads as well. A member given twice
// is refused even when both values agree.
TEST(StoredAccess, ModeTagAndItsSites) {
  const struct {
    std::string access;
    std::optional<Access> read;
    std::string_view refusal;
  } cases[] = {
      {R"({"mode":"click","sites":["a.test"]})", AccessClick{}, ""},
      {R"({"mode":"all","extra":{"x":[1]}})", AccessAll{}, ""},
      {R"({"mode":"sites","sites":[]})", AccessSites{}, ""},
      {R"({"sites":["b.test"],"mode":"sites","note":1})", AccessSites{{"b.test"}}, ""},
      {R"(["sites",["c.test"]])", AccessSites{{"c.test"}}, ""},
      {R"({"mode":"sites"})", std::nullopt, "missing field `sites`"},
      {R"({"mode":"sites","sites":["a"],"sites":["b"]})", std::nullopt, "duplicate field `sites`"},
      {R"({"mode":"all","mode":"all"})", std::nullopt, "duplicate field `mode`"},
      {R"({"mode":"sites","sites":[1]})", std::nullopt, "invalid type"},
      {R"({"mode":"some"})", std::nullopt, "unknown variant"},
      {R"(null)", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    // Access is parsed as a field of a whole catalog, so what is checked is the error a caller of
    // the registry parser would see.
    const auto registry = parse_extension_registry(catalog_of(entry_text(R"(,"access":)" + c.access)));
    if (c.read) {
      ASSERT_TRUE(registry) << c.access << ": " << registry.error();
      EXPECT_EQ(registry->extensions.at(0).access, *c.read) << c.access;
    } else {
      ASSERT_FALSE(registry) << c.access;
      // `refusal` is only a part of the message, so the parser may put more words around it.
      EXPECT_NE(registry.error().find(c.refusal), std::string::npos) << c.access << ": " << registry.error();
    }
  }
}

TEST(CatalogRead, TheTenRequiredFieldsReadWithTheDefaultsOfTheOthers) {
  const auto registry = parse_extension_registry(catalog_of(entry_text()));
  ASSERT_TRUE(registry) << registry.error();
  // Only the required fields are set; the rest keep the defaults of CatalogEntry. The comparison
  // thus also shows that the parser fills absent fields with those same defaults. The empty
  // description and host list need no line here.
  CatalogEntry expected;
  expected.install = "01HZY3M8K2Q4V6X8Z0B2D4F6H9";
  expected.id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  expected.name = "N";
  expected.version = "1.0";
  expected.enabled = true;
  expected.package = "pkg-1";
  expected.compat = "c";
  expected.permissions = {"tabs"};
  EXPECT_EQ(registry->extensions, std::vector<CatalogEntry>{expected});

  // Leaves out one field at a time from an otherwise good entry, so the refusal can only come from
  // that field, and the message must name it.
  for (const auto& [required, value] : kRequired) {
    const auto refused = parse_extension_registry(catalog_of(entry_text({}, required)));
    ASSERT_FALSE(refused) << required;
    EXPECT_NE(refused.error().find("missing field `" + std::string(required) + "`"), std::string::npos)
        << refused.error();
  }
}

TEST(CatalogRead, StoredTextRules) {
  const std::string entry = entry_text();
  // An entry may also be an array of values in stored order. These sixteen run from `install` to
  // `hosts`, the last required field; the closing bracket is left off so that the cases can add
  // values or cut some away.
  const std::string sixteen =
      R"(["01HZY3M8K2Q4V6X8Z0B2D4F6H9","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","N","1","",true,"p","","","c","",)"
      R"([],[],false,false,[])";
  // Adds the last five fields, `icon` to `pinned`, which makes a complete entry of 21 values.
  const std::string twenty_one = sixteen + R"(,"icon",null,{"mode":"click"},false,true)";
  // Cuts out the "id" member and puts in one whose key is spelled with an escape. A parser that
  // compared keys before decoding them would find no id and refuse the entry.
  const std::string escaped_text =
      catalog_of(entry.substr(0, entry.find("\"id\"")) + R"("\u0069d":"x",)" + entry.substr(entry.find("\"name\"")));
  // nested(2) is "[[]]". With the three levels around it, 124 levels make 127 and still read,
  // while 125 make 128 and are refused.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Whitespace around the document is allowed, but a byte order mark or anything after its end is
  // not. Null is taken for `icon` and `held_update` but not for `source`. Unknown members are
  // skipped, yet still have to be well-formed JSON. In array form 16 or 21 values read, while 15
  // or 22 are refused. One bad entry among good ones refuses the whole text.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"extensions":[]})", true},
      {"[[]]", true},
      {" \t\r\n{\"extensions\":[]}\n ", true},
      {R"({"version":2,"extensions":[]})", true},
      {R"({"extensions":[],"extensions":[]})", false},
      {R"({})", false},
      {R"([])", false},
      {R"([[],[]])", false},
      {R"("extensions")", false},
      {catalog_of(entry_text(R"(,"source":null)")), false},
      {catalog_of(entry_text(R"(,"name":"again")")), false},
      {catalog_of(entry_text(R"(,"later":{"a":[1,{"b":null}],"c":"x"})")), true},
      {catalog_of(entry_text(R"(,"later":{"a":[1,}})")), false},
      {catalog_of(entry_text(R"(,"icon":null,"held_update":null)")), true},
      {catalog_of(entry_text(R"(,"publisher_verified":1)")), false},
      {catalog_of(entry_text(R"(,"hosts":["a",2])")), false},
      {catalog_of(sixteen + "]"), true},
      {catalog_of(twenty_one + "]"), true},
      {catalog_of(sixteen.substr(0, sixteen.rfind(',')) + "]"), false},
      {catalog_of(twenty_one + ",false]"), false},
      {R"({"extensions":[]} {"extensions":[]})", false},
      {R"({"extensions":[]}x)", false},
      {"\xEF\xBB\xBF{\"extensions\":[]}", false},
      {escaped_text, true},
      // The object, the list and the entry are three levels; the skipped value brings the rest.
      {catalog_of(entry_text(R"(,"deep":)" + nested(124))), true},
      {catalog_of(entry_text(R"(,"deep":)" + nested(125))), false},
      {catalog_of(entry + "," + entry_text({}, "hosts") + "," + entry), false},
  };
  for (const auto& c : cases) {
    // Only whether the text reads is checked here; the values of two of the cases are looked at
    // after the loop.
    const auto registry = parse_extension_registry(c.text);
    EXPECT_EQ(registry.has_value(), c.reads) << c.text << (registry ? "" : ": " + registry.error());
  }
  const auto escaped_read = parse_extension_registry(escaped_text);
  ASSERT_TRUE(escaped_read);
  // An id of one letter is accepted, so parsing alone doesn't establish that an id has the form a
  // package folder needs.
  EXPECT_EQ(escaped_read->extensions.at(0).id, "x");
  const auto positional = parse_extension_registry(catalog_of(twenty_one + "]"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->extensions.at(0).icon, "icon");
  EXPECT_EQ(positional->extensions.at(0).access, Access(AccessClick{}));
  EXPECT_TRUE(positional->extensions.at(0).pinned);
}

TEST(CatalogWrite, AllFieldsIndentedAndAtomicallyReplaced) {
  platform::ScratchDirectory scratch;
  const fs::path path = fs::path(scratch.path()) / "profiles" / (std::string(kProfileText) + ".json");
  // The second entry covers the empty forms: no icon, no held update, and an access mode that has
  // no sites.
  CatalogEntry plain = full_entry();
  plain.held_update.reset();
  plain.access = AccessAll{};
  plain.icon.reset();
  const std::vector<CatalogEntry> entries{full_entry(), plain};
  // The folder is made when missing.
  ASSERT_EQ(write_extension_catalog(path, entries, platform::real_file_system()), std::nullopt);
  const std::string text = read_file(path);
  // Pins the layout itself, two spaces for each level, and not just the values.
  EXPECT_TRUE(text.starts_with("{\n  \"extensions\": [\n    {\n      \"install\": \"01HZY3M8K2Q4V6X8Z0B2D4F6H9\",\n"))
      << text;
  EXPECT_NE(text.find("\n      \"permissions\": [\n        \"tabs\",\n        \"storage\"\n      ],\n"),
            std::string::npos);
  // Absent optional values are written as null instead of being left out. Only `plain` can match
  // here, because the other entry has a held update.
  EXPECT_NE(
      text.find("\"icon\": null,\n      \"held_update\": null,\n      \"access\": {\n        \"mode\": \"all\"\n"),
      std::string::npos);
  EXPECT_NE(text.find(R"("name": "Näme \"quoted\"")"), std::string::npos);
  // Every field is written, in the stored order.
  std::size_t at = 0;
  // Each search starts at the last hit, so a name that stands only before it no longer counts.
  for (const auto field : std::views::split(kStoredOrder, ' ')) {
    const auto found = text.find("\"" + std::string(std::string_view(field)) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << std::string_view(field);
    at = found;
  }
  // Reading the text back must give equal entries in the same order, which covers the fields that
  // have no text check above.
  const auto back = parse_extension_registry(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->extensions, entries);
  // The catalog is first written under this name and then renamed, so a finished write leaves
  // nothing here.
  EXPECT_FALSE(fs::exists(fs::path(scratch.path()) / "profiles" / (std::string(kProfileText) + ".json.tmp")));

  // A bare file name has no parent folder and is refused. The writer returns its error text, and
  // nullopt means success.
  EXPECT_EQ(write_extension_catalog("x.json", entries, platform::real_file_system()), "invalid registry path");
}

// The new text goes to a temporary file beside the catalog, and the rename is the only step that
// changes the catalog itself. The test stops that step and then checks both files.
TEST(CatalogWrite, AFailedRenameOrAStaleTemporaryLeavesTheOldCatalog) {
  platform::ScratchDirectory scratch;
  const fs::path path = fs::path(scratch.path()) / (std::string(kProfileText) + ".json");
  const std::string temporary = (fs::path(scratch.path()) / (std::string(kProfileText) + ".json.tmp")).string();
  ASSERT_EQ(write_extension_catalog(path, {full_entry()}, platform::real_file_system()), std::nullopt);
  const std::string old = read_file(path);

  // What a crash between the write and the rename leaves: the old file and a stale temporary one.
  std::ofstream(temporary) << "{\"extensions\":[";
  // The reader goes by the catalog's own name, so the half-written neighbour doesn't affect it.
  EXPECT_EQ(read_extension_catalog_file(path, platform::real_file_system()).entries,
            std::vector<CatalogEntry>{full_entry()});
  platform::FaultInjectingFileSystem files;
  // The fault is tied to the path renamed to, the catalog itself. By then the temporary file has
  // been written, so this also checks that it is cleaned up.
  files.fail(platform::FsOperation::rename_file, path.string(),
             platform::FsError::make(platform::FsErrorKind::other, "rename refused"));
  EXPECT_EQ(write_extension_catalog(path, {}, files), "rename refused");
  // Compared with the bytes saved earlier: a failed write must leave the catalog exactly as it
  // was.
  EXPECT_EQ(read_file(path), old);
  EXPECT_FALSE(fs::exists(temporary));

  // A leftover temporary file must not block the next write, or one crash would end all later
  // saves.
  std::ofstream(temporary) << "stale";
  ASSERT_EQ(write_extension_catalog(path, {}, platform::real_file_system()), std::nullopt);
  // An empty list stays on one line, and the file has no line feed at its end.
  EXPECT_EQ(read_file(path), "{\n  \"extensions\": []\n}");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(CatalogFiles, AbsentReadAndRefusedAreToldApart) {
  platform::ScratchDirectory scratch;
  const fs::path root = scratch.path();
  // Not even the profiles folder exists yet, and that still counts as absent and not as an error.
  EXPECT_EQ(load_extension_catalog(root, kProfile, platform::real_file_system()).state, CatalogState::Absent);
  const fs::path path = extension_catalog_path(root, kProfile);
  EXPECT_EQ(path, root / "profiles" / (std::string(kProfileText) + ".json"));
  ASSERT_EQ(write_extension_catalog(path, {full_entry()}, platform::real_file_system()), std::nullopt);
  const CatalogRead read = load_extension_catalog(root, kProfile, platform::real_file_system());
  EXPECT_EQ(read.state, CatalogState::Read);
  // `bytes` holds the file's text as it stands on disk, next to the entries parsed from it.
  EXPECT_EQ(read.bytes, read_file(path));
  // A single enabled entry makes both counts 1.
  EXPECT_EQ(count_enabled_entries(read.entries), std::make_pair(std::size_t{1}, std::size_t{1}));

  // One entry without "enabled" refuses the whole catalog, and a listing sees no entry.
  std::ofstream(path, std::ios::trunc) << catalog_of(entry_text() + "," + R"({"install":"x"})");
  // A refused catalog has to differ from an absent one: taken for absent, a damaged file would
  // look like a profile without extensions.
  const CatalogRead refused = load_extension_catalog(root, kProfile, platform::real_file_system());
  EXPECT_EQ(refused.state, CatalogState::Refused);
  EXPECT_TRUE(refused.entries.empty());
  fs::remove(path);
  // The link leads to a catalog that would read well, so the refusal is due to the link alone. The
  // regular file had to go first, as a link can't be created over it.
  fs::create_symlink(root / "elsewhere.json", path);
  std::ofstream(root / "elsewhere.json") << R"({"extensions":[]})";
  EXPECT_EQ(load_extension_catalog(root, kProfile, platform::real_file_system()).state, CatalogState::Refused);

  EXPECT_EQ(extension_package_folder(root, "abcdefghijklmnopabcdefghijklmnop"),
            root / "packages" / "abcdefghijklmnopabcdefghijklmnop");
  // An id becomes a folder name, so ".." or "a/b" would lead out of the packages folder. The
  // second id has the right length of 32, but its last letter, q, lies outside a to p.
  for (const std::string_view id : {"..", "abcdefghijklmnopabcdefghijklmnoq", "", "a/b"}) {
    EXPECT_EQ(extension_package_folder(root, id), std::nullopt) << id;
  }
}

TEST(CatalogFiles, OnlyCatalogNamesAreListedAsProfiles) {
  platform::ScratchDirectory scratch;
  const fs::path root = scratch.path();
  // A root without a profiles folder gives an empty list, not a failure.
  EXPECT_TRUE(list_extension_profiles(root, platform::real_file_system()).empty());
  const fs::path profiles = root / "profiles";
  fs::create_directories(profiles);
  const std::string id(kProfileText);
  // Two of these eight names are good: the profile's own and the one ending in H7. The others are
  // in lower case, have the wrong extension, lack a character, start with 8, which takes 26
  // base-32 digits past 128 bits, or contain U, which isn't in the ULID alphabet.
  for (const std::string& name : std::vector<std::string>{
           id + ".json", "01hzy3m8k2q4v6x8z0b2d4f6h9.json", "01HZY3M8K2Q4V6X8Z0B2D4F6H7.json", id + ".json.tmp",
           id + ".txt", id.substr(1) + ".json", "81HZY3M8K2Q4V6X8Z0B2D4F6H8.json", "01HZY3M8K2Q4V6X8Z0B2D4F6HU.json"}) {
    // "{}" isn't a readable catalog, so the listing must go by names alone and not open the files.
    std::ofstream(profiles / name) << "{}";
  }
  const auto listed = list_extension_profiles(root, platform::real_file_system());
  // The ids come out in ascending order, although H8 was created before H7.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].to_string(), "01HZY3M8K2Q4V6X8Z0B2D4F6H7");
  EXPECT_EQ(listed[1], kProfile);

  // A folder that can't be listed looks the same to the caller as one without profiles.
  platform::FaultInjectingFileSystem files;
  files.fail(platform::FsOperation::list_directory, profiles.string(),
             platform::FsError::make(platform::FsErrorKind::other, "unreadable"));
  EXPECT_TRUE(list_extension_profiles(root, files).empty());
}

// Unlike write_extension_catalog, the save replaces only a catalog that is already there as a
// regular file. The steps put different things at that path in turn and check that a refusal
// leaves each one untouched.
TEST(CatalogSave, TheCheckedWrite) {
  platform::ScratchDirectory scratch;
  const fs::path root = scratch.path();
  const fs::path path = extension_catalog_path(root, kProfile);
  platform::FileSystem& real = platform::real_file_system();

  // A missing catalog means the profile is gone. Creating the file or its folder here would bring
  // a removed profile back, hence the two checks that follow.
  EXPECT_EQ(save_extension_catalog(root, kProfile, {full_entry()}, real), "The extension profile was removed.");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(root / "profiles"));

  // Puts a folder where the catalog file belongs, which also creates the profiles folder the later
  // steps need.
  fs::create_directories(path);
  EXPECT_EQ(save_extension_catalog(root, kProfile, {}, real), "Extension registry is unavailable.");
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);
  std::ofstream(root / "target.json") << "kept";
  fs::create_symlink(root / "target.json", path);
  // The link must neither be followed nor replaced: it stays a link and its target keeps its text.
  EXPECT_EQ(save_extension_catalog(root, kProfile, {}, real), "Extension registry is unavailable.");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(root / "target.json"), "kept");
  fs::remove(path);

  // The plain writer creates the catalog that the checked save needs to find.
  ASSERT_EQ(write_extension_catalog(path, {}, real), std::nullopt);
  platform::FaultInjectingFileSystem files;
  // A failed status check comes back in its own words. Taking it for a missing file would report a
  // profile as removed when it merely couldn't be looked at.
  files.fail(platform::FsOperation::status_no_follow, path.string(),
             platform::FsError::make(platform::FsErrorKind::other, "Permission denied (os error 13)"), 1);
  EXPECT_EQ(save_extension_catalog(root, kProfile, {full_entry()}, files), "Permission denied (os error 13)");

  // The checked save gets past a stale temporary file just as the plain write does.
  std::ofstream(path.string() + ".tmp") << "stale";
  ASSERT_EQ(save_extension_catalog(root, kProfile, {full_entry()}, real), std::nullopt);
  EXPECT_EQ(load_extension_catalog(root, kProfile, real).entries, std::vector<CatalogEntry>{full_entry()});
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // A holder that left by an exception may have left the catalogs half changed: nothing is saved until the poison
  // is cleared.
  try {
    // The exception leaves the block while `held` is alive, so the lock is released during
    // unwinding, and that is what poisons it.
    auto held = extension_registry_lock().lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("failed midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(extension_registry_lock().poisoned());
  // The refusal comes from the poison alone, since the lock is no longer held and the same save
  // succeeds once it is cleared.
  EXPECT_EQ(save_extension_catalog(root, kProfile, {}, real), "Extension state is unavailable.");
  // Needed beyond this test too: the lock outlives it, and later tests in the same process would
  // find it poisoned.
  extension_registry_lock().clear_poison();
  EXPECT_EQ(save_extension_catalog(root, kProfile, {}, real), std::nullopt);
}

// The state lock comes first and the registry lock second. Taking a lock again, or taking them in
// the reverse order, returns an error at once instead of waiting, so a mistake in the order shows
// up as a refusal and not as a deadlock.
TEST(CatalogLocks, StateThenRegistryOnly) {
  {
    auto state = extension_state_lock().lock();
    ASSERT_TRUE(state);
    // The same holder asks again: the locks aren't recursive.
    EXPECT_EQ(extension_state_lock().lock().error(), "Extension state is unavailable.");
    auto registry = extension_registry_lock().lock();
    ASSERT_TRUE(registry);
    EXPECT_FALSE(extension_registry_lock().lock());
  }
  {
    auto registry = extension_registry_lock().lock();
    ASSERT_TRUE(registry);
    // The state lock is free here, so only the registry lock already held can be the reason for
    // the refusal.
    EXPECT_EQ(extension_state_lock().lock().error(), "Extension state is unavailable.");
  }
  // Both were let go of, unpoisoned.
  EXPECT_TRUE(extension_state_lock().lock());
  // The lock taken on the line before was a temporary, released at the end of its statement, so
  // the registry lock is asked for with nothing held.
  EXPECT_TRUE(extension_registry_lock().lock());
  EXPECT_FALSE(extension_state_lock().poisoned());
}

TEST(CatalogFiles, FindStoreEntryAnswersOnlyForTheStoresOwn) {
  platform::ScratchDirectory scratch;
  const fs::path root = scratch.path();
  // The two entries share their id and differ in `install` and `sideloaded`. The sideloaded one
  // stands first in the catalog.
  CatalogEntry sideloaded = full_entry();
  CatalogEntry store = full_entry();
  store.sideloaded = false;
  store.install = "01HZY3M8K2Q4V6X8Z0B2D4F6HA";
  ASSERT_EQ(write_extension_catalog(extension_catalog_path(root, kProfile), {sideloaded, store},
                                    platform::real_file_system()),
            std::nullopt);
  const auto by_id = [](const CatalogEntry& entry) { return entry.id == "abcdefghijklmnopabcdefghijklmnop"; };
  // Both entries match by id, yet the answer is none: the search doesn't pass over the sideloaded
  // entry to reach the store's one behind it.
  EXPECT_EQ(find_store_entry(root, kProfile, by_id, platform::real_file_system()), std::nullopt);
  // The install id belongs to one entry only, so this predicate finds the store's entry wherever
  // it stands in the list.
  const auto by_install = [](const CatalogEntry& entry) { return entry.install == "01HZY3M8K2Q4V6X8Z0B2D4F6HA"; };
  EXPECT_EQ(find_store_entry(root, kProfile, by_install, platform::real_file_system()), store);
}

}  // namespace
}  // namespace nomvel::webext::catalog_test
