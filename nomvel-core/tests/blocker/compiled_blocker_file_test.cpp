/*
 * Checks the binary form of compiled filter lists and the folder that caches it. The sample lists
 * are compiled from text, encoded to bytes, decoded again, and the two results are put through the
 * same requests and pages to see that they agree. Refusal is tested at two depths: bytes altered
 * after encoding, which the stored digests or sizes contradict, and hand-built bodies whose
 * digests are right but whose content is not. The cache tests then store, reload, replace and
 * damage files in a scratch folder, where a lookup has to match both the sources digest and the
 * limits.
 */
#include "nomvel/core/blocker/compiled_blocker_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"

namespace blocker_compiled_blocker_file_test {

using namespace nomvel::core::blocker;
namespace fs = std::filesystem;

// The rules cover the separate tables an encoded file must carry: plain blocks, exceptions,
// important rules, a page-wide exception, a wildcard path, hides by host and by no host, a hide
// exception, a scriptlet call and a redirect. Dropping one kind here silently narrows what the
// round trip proves.
const std::vector<FilterSource> kSources{
    {"lists.txt",
     "||ads.example^\n"
     "||tracker.example^$third-party,script\n"
     "@@||ads.example/allowed/$image\n"
     "||pinned.example^$important\n"
     "@@||pinned.example^\n"
     "@@||trusted.example^$document\n"
     "/pixel/*.gif^\n"
     "example.com##.banner\n"
     "~shop.example.com,example.com##div.promo\n"
     "##.generic-ad\n"
     "##div[data-ad]\n"
     "example.com#@#.generic-ad\n"
     "example.com,~shop.example.com##+js(set-constant, ads.ready, true)\n"
     "||redirected.example^$redirect=noop.js\n"}};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed compile the caller goes on with empty lists, so a test
// that needs real rules has to check for them itself.
CompiledFilterLists compiled_lists() {
  auto compiled = compile_filter_lists(kSources, BlockerLimits{});
  EXPECT_TRUE(compiled.has_value());
  return compiled ? std::move(*compiled) : CompiledFilterLists{};
}

// Copies the hash into the Digest type the header fields use, so the two can be compared directly.
// The copy length is that of the destination.
Digest digest_of(std::string_view bytes) {
  const auto digest = nomvel::core::work::sha256_digest(bytes);
  Digest out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Binary mode keeps every byte as given, and truncation matters because a longer earlier file
// would otherwise leave its tail behind the new bytes.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same decisions and hides as the lists compiled from their text.
void expect_same_lists(const CompiledFilterLists& loaded, const CompiledFilterLists& compiled) {
  // These checks guard the dereferences below. A failed ASSERT leaves only this helper, so the
  // calling test carries on after it.
  ASSERT_TRUE(loaded.network);
  ASSERT_TRUE(loaded.cosmetics.engine);
  EXPECT_EQ(loaded.counts, compiled.counts);
  EXPECT_EQ(loaded.digest, compiled.digest);
  // Each request leans on a different rule. The tracker script is asked for twice, from another
  // site and from its own, because its rule applies to third parties only; plain.example matches
  // no block rule, so agreement on an unblocked request is covered too.
  const struct {
    const char* url;
    const char* source;
    std::uint8_t type;
  } requests[] = {
      {"https://x.ads.example/a.js", "https://site.example/", kRequestScript},
      {"https://ads.example/allowed/a.png", "https://site.example/", kRequestImage},
      {"https://ads.example/allowed/a.js", "https://site.example/", kRequestScript},
      {"https://tracker.example/t.js", "https://site.example/", kRequestScript},
      {"https://tracker.example/t.js", "https://tracker.example/", kRequestScript},
      {"https://pinned.example/p.js", "https://site.example/", kRequestScript},
      {"https://ads.example/a.js", "https://trusted.example/", kRequestScript},
      {"https://img.example/pixel/x/y.gif", "https://site.example/", kRequestImage},
      {"https://redirected.example/r.js", "https://site.example/", kRequestScript},
      {"https://plain.example/", "https://site.example/", kRequestSubdocument},
  };
  // Only agreement between the two engines is compared, not a fixed verdict, so the table needs no
  // expected column.
  for (const auto& request : requests) {
    const FilterRequest asked{request.url, std::string_view(request.source), request.type};
    EXPECT_EQ(loaded.network->blocks(asked), compiled.network->blocks(asked)) << request.url;
  }
  // A subdomain of example.com takes its host rules, the shop host is carved out of two of them
  // with "~", and the third page is left with the generic ones.
  for (const char* page : {"https://www.example.com/", "https://shop.example.com/", "https://other.example/"}) {
    const auto document = nomvel::url::parse(page);
    ASSERT_TRUE(document.has_value());
    const auto a = loaded.cosmetics.engine->url_cosmetic_resources(*document);
    const auto b = compiled.cosmetics.engine->url_cosmetic_resources(*document);
    EXPECT_EQ(a.hide_selectors, b.hide_selectors) << page;
    EXPECT_EQ(a.exception_selectors, b.exception_selectors) << page;
    EXPECT_EQ(loaded.cosmetics.engine->class_id_hides_for(*document),
              compiled.cosmetics.engine->class_id_hides_for(*document))
        << page;
  }
  ASSERT_TRUE(loaded.cosmetics.policy);
  EXPECT_EQ(loaded.cosmetics.policy->generic_rules.size(), compiled.cosmetics.policy->generic_rules.size());
  // Without this the comparison below would also hold for two empty lists and prove nothing about
  // scriptlets.
  ASSERT_FALSE(scriptlet_calls(compiled).empty());
  EXPECT_TRUE(std::ranges::equal(scriptlet_calls(loaded), scriptlet_calls(compiled)));
}

TEST(CompiledBlockerFile, AFileReadsBackAsTheListsItWasWrittenFrom) {
  const auto compiled = compiled_lists();
  // Shows the lists are not the empty fallback of compiled_lists before anything is concluded from
  // them.
  ASSERT_GT(compiled.counts.block_rules, 0u);
  const std::string file = encode_compiled_blocker_file(compiled, BlockerLimits{});
  ASSERT_GT(file.size(), kCompiledBlockerHeaderBytes);
  // The header is decoded from its own bytes alone, so its fields can be read without the body at
  // hand.
  const auto header = decode_compiled_blocker_header(
      std::span(reinterpret_cast<const std::uint8_t*>(file.data()), kCompiledBlockerHeaderBytes));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->body_bytes, file.size() - kCompiledBlockerHeaderBytes);
  EXPECT_EQ(header->sources, compiled.digest);
  EXPECT_EQ(header->limits, blocker_limits_digest(BlockerLimits{}));
  EXPECT_EQ(header->counts, compiled.counts);
  // The body digest covers everything after the header and nothing in it, so the header can hold
  // the digest without hashing itself.
  EXPECT_EQ(header->body, digest_of(std::string_view(file).substr(kCompiledBlockerHeaderBytes)));
  EXPECT_EQ(file.substr(0, 8), "NMVLBLK1");

  const auto loaded = decode_compiled_blocker_file(file);
  ASSERT_TRUE(loaded.has_value());
  expect_same_lists(*loaded, compiled);
}

TEST(CompiledBlockerFile, ADamagedOrForeignFileIsRefused) {
  const std::string file = encode_compiled_blocker_file(compiled_lists(), BlockerLimits{});
  // Each case starts from a fresh copy of one valid file and spoils a single thing, so a refusal
  // can be pinned on that thing. The last four step the length down: a byte too many, a header
  // with its body gone, one byte less than a header, and nothing.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a body byte changed", [&] { auto b = file; b[b.size() - 3] ^= 0x20; return b; }()},
      {"a header byte changed", [&] { auto b = file; b[40] ^= 0x01; return b; }()},
      {"a reserved byte set", [&] { auto b = file; b[230] = 1; return b; }()},
      {"cut short", file.substr(0, file.size() - 1)},
      {"a byte more", file + "x"},
      {"header only", file.substr(0, kCompiledBlockerHeaderBytes)},
      {"shorter than a header", file.substr(0, kCompiledBlockerHeaderBytes - 1)},
      {"empty", std::string()},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_compiled_blocker_file(c.bytes).has_value()) << c.what;
}

// A body whose digests all hold but whose content breaks the index: it must never reach the matcher.
TEST(CompiledBlockerFile, ABodyWhoseDigestsHoldIsStillCheckedIndexByIndex) {
  // Puts a correct header before any body. The artifact digest has to come last, since it is
  // computed from the limits and body digests set just above it; the sources digest and the counts
  // keep their initial values.
  const auto wrap = [](const std::string& body) {
    CompiledBlockerHeader header;
    header.body_bytes = body.size();
    header.limits = blocker_limits_digest(BlockerLimits{});
    header.body = digest_of(body);
    header.artifact = compiled_blocker_artifact_digest(header.sources, header.limits, header.body);
    const auto head = encode_compiled_blocker_header(header);
    return std::string(reinterpret_cast<const char*>(head.data()), head.size()) + body;
  };
  // Copies the four bytes in the machine's own order, so on a little-endian host 1 becomes 01 00
  // 00 00.
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // No rules, no hides, nothing generic, no scriptlet: the smallest body.
  const std::string before_scriptlets = u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0);
  const std::string empty_tail = before_scriptlets + u32(0);
  // Twelve zero words come first, then a count of one scriptlet, the length of its name, the name
  // and three more zero words. For "set-constant" the length word is 12.
  const auto one_scriptlet = [&](std::string name) {
    return u32(0) + u32(0) + u32(0) + before_scriptlets + u32(1) + u32(static_cast<std::uint32_t>(name.size())) +
           name + u32(0) + u32(0) + u32(0);
  };
  // These two bodies must be accepted. They show that the wrapping and the layout are right, so
  // the refusals below come from the changed content and not from a malformed header.
  ASSERT_TRUE(decode_compiled_blocker_file(wrap(one_scriptlet("set-constant"))).has_value());
  ASSERT_TRUE(decode_compiled_blocker_file(wrap(u32(0) + u32(0) + u32(0) + empty_tail)).has_value());
  // The first case has no rules yet a bucket entry naming rule 5. The second claims 4,294,967,295
  // entries with no byte after the count. "run-anything" is as long as "set-constant", so there
  // the name alone makes the difference.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a block bucket names a rule that does not exist", u32(0) + u32(0) + u32(1) + u32(5) + empty_tail},
      {"a count larger than the bytes left", u32(0xFFFFFFFF)},
      {"bytes after the last table", u32(0) + u32(0) + u32(0) + empty_tail + "x"},
      {"a scriptlet the library does not hold", one_scriptlet("run-anything")},
      {"a scriptlet by another name than the library's", one_scriptlet("set-constant.js")},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_compiled_blocker_file(wrap(c.body)).has_value()) << c.what;
}

TEST(CompiledBlockerCache, TheFolderKeepsTheListsForTheirOwnSourcesAndLimitsOnly) {
  nomvel::platform::ScratchDirectory scratch;
  const auto root = compiled_blocker_root(scratch.path());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->filename(), "blocker-compiled-v1");
  // Fresh: nothing there yet.
  EXPECT_FALSE(cached_blocker_artifact_digests(*root).has_value());
  const auto compiled = compiled_lists();
  EXPECT_FALSE(load_cached_filter_lists(*root, compiled.digest, BlockerLimits{}).has_value());

  ASSERT_TRUE(store_cached_filter_lists(*root, compiled, BlockerLimits{}));
  struct stat info {};
  // The store call created the folder and file, so their modes are its doing: owner only for both.
  // The mask drops the file type bits that stat reports in the same field.
  ASSERT_EQ(::stat(root->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*root / "current.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto digests = cached_blocker_artifact_digests(*root);
  ASSERT_TRUE(digests.has_value());
  ASSERT_EQ(digests->size(), 1u);
  const auto loaded = load_cached_filter_lists(*root, compiled.digest, BlockerLimits{});
  ASSERT_TRUE(loaded.has_value());
  expect_same_lists(*loaded, compiled);

  // Stale: other lists, or the same lists under other limits, are compiled afresh.
  const std::vector<FilterSource> changed{{"lists.txt", kSources[0].text + "||more.example^\n"}};
  EXPECT_FALSE(load_cached_filter_lists(*root, filter_sources_digest(changed), BlockerLimits{}).has_value());
  BlockerLimits other_limits;
  // The sample has far fewer than 1,000 rules and would still fit, so the miss comes from the
  // limits differing, not from lists that are too large.
  other_limits.max_rules = 1'000;
  EXPECT_FALSE(load_cached_filter_lists(*root, compiled.digest, other_limits).has_value());

  // The next lists become current, and the earlier ones are still found as the previous.
  auto next = compile_filter_lists(changed, BlockerLimits{});
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(store_cached_filter_lists(*root, *next, BlockerLimits{}));
  const auto both = cached_blocker_artifact_digests(*root);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  // The current artifact is listed first and the previous one second, so the digest that stood
  // alone before now sits at index 1.
  EXPECT_EQ(both->at(1), digests->at(0));
  EXPECT_TRUE(load_cached_filter_lists(*root, next->digest, BlockerLimits{}).has_value());
  const auto earlier = load_cached_filter_lists(*root, compiled.digest, BlockerLimits{});
  ASSERT_TRUE(earlier.has_value());
  expect_same_lists(*earlier, compiled);
  // No file of this name may remain once a store has finished.
  EXPECT_FALSE(fs::exists(*root / "current.bin.new"));
}

TEST(CompiledBlockerCache, ADamagedFileIsPassedOverAndNeverTrusted) {
  nomvel::platform::ScratchDirectory scratch;
  const auto root = *compiled_blocker_root(scratch.path());
  const auto compiled = compiled_lists();
  ASSERT_TRUE(store_cached_filter_lists(root, compiled, BlockerLimits{}));
  const auto current = root / "current.bin";
  // The middle byte lies in the body only while the body is longer than the header, which these
  // lists have to provide. With much smaller lists the flip would hit the header and the digest
  // check below would fail instead.
  std::string bytes = read_file(current);
  // The header still reads (its artifact is listed), but the body no longer matches it.
  bytes[bytes.size() / 2] ^= 0x40;
  write_file(current, bytes);
  EXPECT_TRUE(cached_blocker_artifact_digests(root).has_value());
  EXPECT_FALSE(load_cached_filter_lists(root, compiled.digest, BlockerLimits{}).has_value());
  // A damaged header leaves no digest to answer.
  bytes[10] ^= 0x01;
  // Byte 10 is past the eight-byte mark at the start, so the mark itself stays intact and the
  // refusal has to come from checking the rest of the header.
  write_file(current, bytes);
  EXPECT_FALSE(cached_blocker_artifact_digests(root).has_value());
  // A link in the file's place is not followed.
  fs::remove(current);
  const auto elsewhere = fs::path(scratch.path()) / "elsewhere.bin";
  // The link's target is a complete, valid file for these very lists, so a refusal can only be due
  // to the link. The damaged file was removed first because a symlink cannot be created over an
  // existing name.
  write_file(elsewhere, encode_compiled_blocker_file(compiled, BlockerLimits{}));
  fs::create_symlink(elsewhere, current);
  EXPECT_FALSE(load_cached_filter_lists(root, compiled.digest, BlockerLimits{}).has_value());
  // Nor is a link in the folder's place.
  const auto linked = fs::path(scratch.path()) / "linked";
  fs::create_directory(fs::path(scratch.path()) / "real");
  fs::create_directory_symlink(fs::path(scratch.path()) / "real", linked);
  EXPECT_FALSE(store_cached_filter_lists(linked, compiled, BlockerLimits{}));
  // A false result is not enough: nothing may have been written through the link before the store
  // gave up.
  EXPECT_TRUE(fs::is_empty(fs::path(scratch.path()) / "real"));
}

TEST(CompiledBlockerCache, TheRootIsAnAbsoluteFolderWithAParent) {
  // A relative path, an empty one and the bare "/" give no root. "/" is absolute but has no parent
  // folder of its own.
  EXPECT_FALSE(compiled_blocker_root("relative/folder").has_value());
  EXPECT_FALSE(compiled_blocker_root("").has_value());
  EXPECT_TRUE(compiled_blocker_root("/home/user/.local/share/nomvel").has_value());
  EXPECT_FALSE(compiled_blocker_root("/").has_value());
}

}  // namespace blocker_compiled_blocker_file_test
