/*
 * Checks how a work run numbers the sources it reads and remembers the https addresses it has
 * seen. Minting a key stores a source in the run's core, and the key lookup, the page list and the
 * known-page check later read that same state, so the order of the mint calls decides both the
 * numbers and which entry is dropped first. Both lists are bounded, while the key counter goes on
 * past the bound. The check for a site's home address needs no run and works on its two strings
 * alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"

namespace run_sources_test {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;

std::shared_ptr<WorkRunHandle> bare_run() {
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
}

std::uint32_t counter_of(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) { return core.source_counter; });
}

// Returns a copy, so the expectations compare the list after with_core has returned and not while
// inside the core.
std::vector<std::string> seen_of(WorkRunHandle& run) {
  return run.with_core([](WorkRunCore& core) { return core.seen_addresses; });
}

TEST(RunSourceKeys, KeysCountUpAreKeptForTheSameSourceAndAreNeverReused) {
  auto run = bare_run();
  const auto read = ids::WorkArtifactId::generate();
  EXPECT_EQ(mint_source_key(*run, read, 1, "https://a.example/first"), "s1");
  // The read id and the item number identify a source, not the address. The second address is
  // therefore dropped: the key stays s1, the counter stays 1 and the first address remains.
  EXPECT_EQ(mint_source_key(*run, read, 1, "https://a.example/second"), "s1");
  EXPECT_EQ(counter_of(*run), 1u);
  EXPECT_EQ(source_for_key(*run, "s1")->address, "https://a.example/first");
  EXPECT_EQ(mint_source_key(*run, read, 2, std::nullopt), "s2");
  // The lookup ignores whitespace around the key, so a key copied with a space or line break still
  // finds its source.
  EXPECT_EQ(source_for_key(*run, " s2\n")->item, 2);
  EXPECT_FALSE(source_for_key(*run, "s3"));

  auto full = bare_run();
  const auto old_read = ids::WorkArtifactId::generate();
  mint_source_key(*full, old_read, 1, std::nullopt);
  // Together with s1 this makes 160 sources, which just fills the list, so s1 can still be found.
  for (int i = 2; i <= 160; ++i) mint_source_key(*full, ids::WorkArtifactId::generate(), 1, std::nullopt);
  EXPECT_TRUE(source_for_key(*full, "s1"));
  EXPECT_EQ(mint_source_key(*full, ids::WorkArtifactId::generate(), 1, std::nullopt), "s161");
  EXPECT_FALSE(source_for_key(*full, "s1"));
  EXPECT_TRUE(source_for_key(*full, "s2"));
  // This read held s1, but that entry was pushed out, so it counts as new and gets the next
  // number. A dropped key is not handed out again, and an old s1 cannot come to mean another
  // source.
  EXPECT_EQ(mint_source_key(*full, old_read, 1, std::nullopt), "s162");
  EXPECT_EQ(full->with_core([](WorkRunCore& core) { return core.sources.size(); }), kRunSourcesKept);
}

TEST(RunSourceKeys, PageRecordsAreKeptWhenSmallAndNotExcludedAndListedInOrder) {
  auto run = bare_run();
  const auto page = [](std::size_t bytes, bool excluded) {
    FoundPageRecord record;
    record.read_id = ids::WorkArtifactId::generate();
    record.captured_text = std::string(bytes, 'x');
    record.excluded = excluded;
    return record;
  };
  // The size bound is inclusive: 8,192 bytes of captured text are kept, and one byte more loses
  // the page record, though the source still gets its key.
  const FoundPageRecord fits = page(8'192, false);
  const FoundPageRecord too_large = page(8'193, false);
  const FoundPageRecord excluded = page(10, true);
  mint_source_key(*run, ids::WorkArtifactId::generate(), 1, "https://plain.example/");
  EXPECT_EQ(mint_page_source_key(*run, too_large, "https://b.example/"), "s2");
  EXPECT_EQ(mint_page_source_key(*run, fits, "https://a.example/"), "s3");
  EXPECT_EQ(mint_page_source_key(*run, excluded, std::nullopt), "s4");
  // A second record with the same read id keeps key s3 and the first address, but replaces the
  // stored page record.
  FoundPageRecord later = page(20, false);
  later.read_id = fits.read_id;
  later.texts = {"a later reading"};
  EXPECT_EQ(mint_page_source_key(*run, later, "https://ignored.example/"), "s3");
  const FoundPageRecord second = page(1, false);
  EXPECT_EQ(mint_page_source_key(*run, second, std::nullopt), "s5");

  // Five keys were minted, but s1 came without a page and s2 and s4 had their records refused,
  // which leaves s3 and s5 in minting order.
  const std::vector<RunSource> listed = run_sources(*run);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, "s3");
  EXPECT_EQ(listed[0].page_record, later);
  EXPECT_EQ(listed[0].address, "https://a.example/");
  EXPECT_EQ(listed[1].key, "s5");
  EXPECT_FALSE(source_for_key(*run, "s2")->page_record);
  EXPECT_FALSE(source_for_key(*run, "s4")->page_record);
}

TEST(RunSeenAddresses, OnlyHttpsAddressesAreKeptAsGivenAndTheOldestMakesRoom) {
  auto run = bare_run();
  for (const char* ignored : {"http://a.example/", "not an address", "https://", "", "ftp://a.example/"}) {
    remember_page_url(*run, ignored);
  }
  EXPECT_TRUE(seen_of(*run).empty());

  remember_page_url(*run, "https://a.example/x");
  remember_page_url(*run, "https://a.example/x/");
  // The repeat is not added again, while the form with a trailing slash counts as a separate
  // address here.
  remember_page_url(*run, "https://a.example/x");
  EXPECT_EQ(seen_of(*run), (std::vector<std::string>{"https://a.example/x", "https://a.example/x/"}));

  auto full = bare_run();
  // Addresses 0 to 640 are one more than fit, so 0 is dropped and 1 becomes the oldest.
  for (int i = 0; i < 641; ++i) remember_page_url(*full, "https://a.example/" + std::to_string(i));
  const std::vector<std::string> seen = seen_of(*full);
  ASSERT_EQ(seen.size(), kSeenAddressesKept);
  EXPECT_EQ(seen.front(), "https://a.example/1");
  EXPECT_EQ(seen.back(), "https://a.example/640");
}

TEST(RunSeenAddresses, AddressesInTextLoseTheirPunctuationAndHttpWordsAreIgnored) {
  auto run = bare_run();
  // The comma, exclamation mark and full stop after an address are cut off, but the query stays.
  // The no-break space separates words as a plain space does.
  remember_addresses_in_text(*run,
                             "Read https://a.example/p, then (http://b.example/) and https://c.example/q?x=1!\n"
                             "Also\u00a0https://d.example/r.");
  EXPECT_EQ(seen_of(*run),
            (std::vector<std::string>{"https://a.example/p", "https://c.example/q?x=1", "https://d.example/r"}));
}

TEST(RunSeenAddresses, KnownPagesIgnoreTrailingSlashesOfSeenAndSourceAddresses) {
  auto run = bare_run();
  remember_page_url(*run, "https://a.example/x");
  mint_source_key(*run, ids::WorkArtifactId::generate(), 1, "https://s.example/doc/");
  struct Row {
    const char* address;
    bool known;
  } rows[] = {
      {"https://a.example/x", true},    {"https://a.example/x/", true}, {"https://a.example/x//", true},
      {"https://s.example/doc", true},  {"https://s.example/doc/", true}, {"https://a.example/y", false},
      {"https://A.example/x", false},   {"http://a.example/x", false},
  };
  // Trailing slashes are ignored in any number on both sides, yet the scheme and the letter case
  // of the host must match.
  for (const Row& row : rows) EXPECT_EQ(is_known_page(*run, row.address), row.known) << row.address;
}

TEST(RunSeenAddresses, BareSiteHomeIsTheHttpsHomeOfTheSiteOrItsWwwHost) {
  struct Row {
    const char* address;
    bool home;
  } rows[] = {
      {"https://a.example", true},           {"https://a.example/", true},
      {"https://www.a.example/", true},      {"https://a.example:443/", true},
      {"https://a.example/path", false},     {"https://a.example/?q=1", false},
      {"https://a.example/?", false},        {"https://a.example/#top", false},
      {"https://a.example:8443/", false},    {"https://bob@a.example/", false},
      {"https://bob:pw@a.example/", false},  {"http://a.example/", false},
      {"https://b.example/", false},         {"https://shop.a.example/", false},
      {"https://www.www.a.example/", false}, {"not an address", false},
  };
  // Port 443 is the https default and still counts as home. Another port, a user name, a fragment
  // or even an empty query does not, and a single www is the one extra host label accepted.
  for (const Row& row : rows) EXPECT_EQ(is_bare_site_home(row.address, "a.example"), row.home) << row.address;
}

}  // namespace run_sources_test
