/*
 * Exercises small decision helpers used around tools: host and path checks, read-before-write
 * rules, retry timing, page observations and a shared decision cache. Most tests pass plain values
 * in and compare the result, often from a table of cases whose input is printed on failure. Where
 * order or cleanup matters, a fake guard writes to a log that the test then reads. The cache test
 * is one long sequence on a single cache, so its steps depend on the ones before and cannot be
 * reordered.
 */
#include "nomvel/app/work/tool_routines.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace nomvel::app::work {
namespace tool_routines_test {

using namespace std::chrono_literals;

TEST(ToolRoutines, SiteOrLabel) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://www.Example.COM/a", "example.com"},
      {"http://docs.example.org", "docs.example.org"},
      {"Example.com", "example.com"},
      {"Lisbon trip", "Lisbon trip"},
      {"x", "x"},  // a single label is a valid host name
      {"a label of exactly forty characters here", "a label of exactly forty characters here"},
      {"a label of forty-one characters, too long", std::nullopt},
      {"two\nlines", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site_or_label(c.text), c.expected) << c.text;
  // A DNS label may hold 63 characters, so 64 is the first length refused.
  EXPECT_EQ(valid_host_or_none(std::string(64, 'a') + ".com"), std::nullopt);
  EXPECT_EQ(valid_host_or_none("mail.example.com"), "mail.example.com");
}

TEST(ToolRoutines, SameSite) {
  // A subdomain counts as the same site, and the whole address comes back, not just its host.
  EXPECT_EQ(same_site_or_none("https://docs.example.co.uk/x", "example.co.uk"), "https://docs.example.co.uk/x");
  EXPECT_EQ(same_site_or_none("https://example.org/", "example.co.uk"), std::nullopt);
  EXPECT_EQ(same_site_or_none("not an address", "example.co.uk"), std::nullopt);
}

TEST(ToolRoutines, PrintRangeScriptsAndControlCharacters) {
  const auto sed = [](std::vector<std::string> args) { return is_print_range_script("sed", args, "-n"); };
  EXPECT_TRUE(sed({"-n", "1,5p"}));
  EXPECT_TRUE(sed({"-n", "1,5p", "notes.txt"}));
  // Accepted although no script follows: the flag alone is enough here.
  EXPECT_TRUE(sed({"-n"}));
  EXPECT_FALSE(sed({"-n", "1,5w"}));
  // An option after the script is refused, since -i would make sed edit the file in place.
  EXPECT_FALSE(sed({"-n", "1,5p", "-i"}));
  EXPECT_FALSE(sed({"-e", "1,5p"}));
  EXPECT_FALSE(is_print_range_script("awk", std::vector<std::string>{"-n", "1,5p"}, "-n"));

  struct Case {
    std::string text;
    bool expected;
  };
  // Tab, carriage return and line feed are allowed. The bytes C2 85 encode U+0085, a control
  // character, while C2 A0 encodes U+00A0, the first code point past that range, so a test on
  // single bytes would not do.
  const Case cases[] = {
      {"", false},           {"a\tb\r\nc", false}, {"a\x1b[31m", true},   {"a\x7f", true},
      {"a\xc2\x85", true},   {"a\xc2\xa0", false}, {"\x01", true},        {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_characters(c.text), c.expected) << c.text;
}

TEST(ToolRoutines, ReadBeforeReplacingOrEditing) {
  EXPECT_EQ(require_read_before_replace<int>(true, std::nullopt, "main.rs"),
            std::unexpected(std::string("main.rs exists. Read it before replacing it.")));
  EXPECT_EQ(require_read_before_edit<int>(true, std::nullopt, "main.rs"),
            std::unexpected(std::string("Read main.rs before editing it.")));
  // On success the result holds the earlier read itself. A refusal would turn into nullopt through
  // value_or and fail the comparison.
  EXPECT_EQ(require_read_before_replace<int>(true, 7, "main.rs").value_or(std::nullopt), std::optional<int>(7));
  // A file that does not exist yet needs no earlier read: the call succeeds with an empty
  // optional, which is different from an error.
  const auto unread_new = require_read_before_edit<int>(false, std::nullopt, "new.rs");
  ASSERT_TRUE(unread_new.has_value());
  EXPECT_EQ(*unread_new, std::nullopt);
  EXPECT_EQ(open_failure_code(ENOENT), kFileNotFoundCode);
  EXPECT_EQ(open_failure_code(ENOTDIR), kFileNotFoundCode);
  EXPECT_EQ(open_failure_code(EACCES), kFileAccessFailedCode);
  // The overload for a result maps just the error and lets a good value, such as 3 below, through
  // unchanged.
  EXPECT_EQ(open_failure_code(std::expected<int, int>(std::unexpected(ELOOP))), std::unexpected(kFileAccessFailedCode));
  EXPECT_EQ(open_failure_code(std::expected<int, int>(3)), 3);
  EXPECT_EQ(credential_block_refusal(true), std::nullopt);
  ASSERT_TRUE(credential_block_refusal(false).has_value());
  EXPECT_EQ(credential_block_refusal(false)->size(), 90u);
}

// Stands in for the file tools' error result and the command runner's failure texts.
struct FakeTexts {
  std::string tool_error_result(std::string message) { return "error: " + message; }
  std::string file_change_error_text(int failure) { return failure == 1 ? "Recoverable file changes are not available on this system" : "other"; }
};

TEST(ToolRoutines, FileChangeResult) {
  FakeTexts texts;
  EXPECT_EQ(file_change_result(std::expected<std::string, int>("moved"), texts), "moved");
  // The failure takes two steps: 1 is turned into its text, then that text is wrapped as a tool
  // error.
  EXPECT_EQ(file_change_result(std::expected<std::string, int>(std::unexpected(1)), texts),
            "error: Recoverable file changes are not available on this system");
}

TEST(ToolRoutines, RetryDeadlineDoublesToItsCapAndStaysOnceSet) {
  const platform::Clock::time_point now{};
  // The delay is 100 ms doubled for each attempt after the first, so attempt 4 waits 800 ms.
  // Attempt 5 would give 1,600 ms and is capped at 1,000. Attempt 40 checks that the cap still
  // holds where plain doubling would reach 100 * 2^39 ms.
  const std::pair<std::uint32_t, std::chrono::milliseconds> cases[] = {
      {0, 100ms}, {1, 100ms}, {2, 200ms}, {3, 400ms}, {4, 800ms}, {5, 1000ms}, {40, 1000ms}};
  for (const auto& [attempts, delay] : cases) {
    std::optional<platform::Clock::time_point> deadline;
    arm_retry_deadline(deadline, attempts, now);
    EXPECT_EQ(deadline, now + delay) << attempts;
  }
  std::optional<platform::Clock::time_point> set = now + 5ms;
  // Without the rule that a set deadline stays, this call would move it to now + 1.4 s.
  arm_retry_deadline(set, 3, now + 1s);
  EXPECT_EQ(set, now + 5ms);
}

TEST(ToolRoutines, ObservationSequence) {
  // A successor of this mark has sequence 8, counters {4, 6}, and the same identity and anchors.
  // Each breaking case below departs from that in one field.
  const PageObservationMark kept{7, "page-1", {3, 5}, "a,b"};
  const auto with = [&](auto change) {
    PageObservationMark m = kept;
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    PageObservationMark next;
    bool breaks;
  };
  const Case cases[] = {
      {"the same again", kept, false},
      {"its successor", with([](auto& m) { m.sequence = 8, m.counters = {4, 6}; }), false},
      {"older", with([](auto& m) { m.sequence = 6, m.counters = {4, 6}; }), true},
      {"another page", with([](auto& m) { m.sequence = 8, m.counters = {4, 6}, m.identity = "page-2"; }), true},
      {"one counter moved", with([](auto& m) { m.sequence = 8, m.counters = {4, 5}; }), true},
      {"a counter skipped", with([](auto& m) { m.sequence = 8, m.counters = {5, 7}; }), true},
      {"other anchors", with([](auto& m) { m.sequence = 8, m.counters = {4, 6}, m.anchors = "a"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(observation_breaks_sequence(kept, c.next), c.breaks) << c.name;
  // With no earlier mark there is nothing to break, so the first observation is accepted.
  EXPECT_FALSE(observation_breaks_sequence(std::nullopt, kept));
}

// A guard that records when it is released.
struct FakeGuard {
  std::vector<std::string>* log;
  FakeGuard(std::vector<std::string>* l) : log(l) {}
  // Moving clears the source's log pointer, so a guard passed through several hands records one
  // release, not one for each moved-from copy. The log is borrowed and must outlive the guard.
  FakeGuard(FakeGuard&& other) noexcept : log(std::exchange(other.log, nullptr)) {}
  ~FakeGuard() {
    if (log) log->push_back("released");
  }
};

TEST(ToolRoutines, PageTargetStateIsReadUnderTheLock) {
  std::vector<std::string> log;
  // Builds a reader for the call under test: a negative state makes it fail with the positive
  // code, so -6 fails with 6.
  const auto read = [&](int state) {
    return [&log, state](FakeGuard&) -> std::expected<int, std::uint8_t> {
      log.push_back("read");
      if (state < 0) return std::unexpected(static_cast<std::uint8_t>(-state));
      return state;
    };
  };
  using Locked = std::expected<FakeGuard, PageTargetFailure>;
  EXPECT_EQ(locked_page_target_state(Locked(FakeGuard(&log)), read(5)), 5);
  // This order shows that the guard is still held while the state is read.
  EXPECT_EQ(log, (std::vector<std::string>{"read", "released"}));
  EXPECT_EQ(locked_page_target_state(Locked(FakeGuard(&log)), read(-6)),
            std::unexpected(PageTargetFailure{kPageTargetWithoutState, 6}));
  // The two calls above left entries, which would hide whether the next one reads.
  log.clear();
  // When the lock itself fails, its failure is returned as it is and the reader is not called.
  EXPECT_EQ(locked_page_target_state(Locked(std::unexpected(PageTargetFailure{2, 0})), read(5)),
            std::unexpected(PageTargetFailure{2, 0}));
  EXPECT_TRUE(log.empty());
}

// Spreads the low 16 bits of n over the first two bytes and leaves the rest zero, so keys differ
// for n up to 65,535. For example, 5000 is 0x1388 and gives 0x88, 0x13.
DecisionKey key_of(std::uint32_t n) {
  DecisionKey key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  return key;
}

TEST(ToolRoutines, DecisionCache) {
  EXPECT_EQ(lookup_decision_cache(nullptr, key_of(1)).kind, DecisionLookupKind::NoCache);

  DecisionCache cache;
  // A lookup also inserts: the first one for a key adds an undecided entry, and the next finds it
  // pending, with no code.
  EXPECT_EQ(lookup_decision_cache(&cache, key_of(1)).kind, DecisionLookupKind::Added);
  const auto undecided = lookup_decision_cache(&cache, key_of(1));
  EXPECT_EQ(undecided.kind, DecisionLookupKind::Pending);
  EXPECT_EQ(undecided.code, std::nullopt);
  // Entry 0 belongs to key 1, the first one added. The decision is written through with(), the
  // same access that the throwing callback uses at the end.
  ASSERT_TRUE(cache.with([](auto& entries) {
                    entries[0].decided = true;
                    entries[0].value = 7;
                    entries[0].data[94] = 9;
                  }).has_value());
  const auto decided = lookup_decision_cache(&cache, key_of(1));
  EXPECT_EQ(decided.kind, DecisionLookupKind::Decided);
  EXPECT_EQ(decided.value, 7);
  EXPECT_EQ(decided.data[94], 9);

  // Starts at 2 because key 1 already takes a slot, so the loop fills the cache exactly.
  for (std::uint32_t n = 2; n <= kDecisionCacheEntries; ++n) {
    ASSERT_EQ(lookup_decision_cache(&cache, key_of(n)).kind, DecisionLookupKind::Added) << n;
  }
  // Key 5000 must be new, so this relies on kDecisionCacheEntries being below 5000. A full cache
  // answers Pending too; the code tells it apart from an undecided entry.
  const auto full = lookup_decision_cache(&cache, key_of(5000));
  EXPECT_EQ(full.kind, DecisionLookupKind::Pending);
  EXPECT_EQ(full.code, kDecisionCacheFull);
  EXPECT_EQ(lookup_decision_cache(&cache, key_of(1)).kind, DecisionLookupKind::Decided);

  // An exception leaving the callback may mean half-changed entries, so the cache stays poisoned
  // afterwards. Even key 1, decided a moment ago, then gives Pending with the poisoned code.
  EXPECT_THROW((void)cache.with([](auto&) -> int { throw std::runtime_error("half-written"); }), std::runtime_error);
  const auto poisoned = lookup_decision_cache(&cache, key_of(1));
  EXPECT_EQ(poisoned.kind, DecisionLookupKind::Pending);
  EXPECT_EQ(poisoned.code, kDecisionCachePoisoned);
}

}  // namespace tool_routines_test
}  // namespace nomvel::app::work
