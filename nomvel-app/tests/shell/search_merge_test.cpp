// The merge rules of one search's result list: de-duplication in merge order, the sort by kind, the caps, the cut.

#include "nomvel/app/shell/search_merge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nomvel::app {
namespace search_merge_test {

// A result written "kind/a/text": a is the action, n OpenNote, t ActivateTab, u OpenUrl, c RunCommand.
ipc::SearchResult result_of(const std::string& token) {
  // Only the first slash is searched for; the letter and the second slash have fixed places after
  // it. For "history/u/a", first is 7, the action is token[8] and the text starts at 10. A token
  // that ends before that point makes substr throw.
  const auto first = token.find('/');
  const std::string kind = token.substr(0, first);
  const char action = token[first + 1];
  const std::string text = token.substr(first + 3);
  ipc::SearchResult r;
  r.kind = kind;
  // The whole token becomes the title, so a merged list can be printed and compared as tokens.
  r.title = token;
  switch (action) {
    case 'n': r.action = ipc::search_action::OpenNote{text}; break;
    case 't': r.action = ipc::search_action::ActivateTab{text}; break;
    case 'u': r.action = ipc::search_action::OpenUrl{text}; break;
    default: r.action = ipc::search_action::RunCommand{text}; break;
  }
  return r;
}

// Tokens are taken in the order written, which is the merge order. The output is joined with
// single spaces, so the expected strings must be spaced the same way.
std::string merged_titles(const char* input) {
  std::vector<ipc::SearchResult> list;
  std::istringstream in(input);
  for (std::string token; in >> token;) list.push_back(result_of(token));
  std::string out;
  for (const auto& r : merge_search_results(std::move(list))) out += (out.empty() ? "" : " ") + r.title;
  return out;
}

struct MergeCase {
  const char* what;
  const char* merged;
  const char* shown;
};

// A repeat is judged by action and text, not by kind: note/n/a and tab/t/a both stay, while the
// second note/n/a goes. In the last case eight leading results and three tabs fill 11 places, so
// three history entries reach 14; the fourth, the search history entry, both notes and both
// commands are cut.
constexpr MergeCase kMergeCases[] = {
    {"history and bookmarks share one cap of 4", "history/u/1 history/u/2 history/u/3 bookmark/u/4 bookmark/u/5",
     "history/u/1 history/u/2 history/u/3 bookmark/u/4"},
    {"a repeated address keeps the earlier result", "history/u/a bookmark/u/a", "history/u/a"},
    {"de-duplication runs before the sort", "command/u/a url/u/a", "command/u/a"},
    {"different prefixes are different actions", "tab/t/x url/u/x", "url/u/x tab/t/x"},
    {"two searches keep the first", "search/u/a search/u/b", "search/u/a"},
    {"two addresses keep the first", "url/u/a url/u/b", "url/u/a"},
    {"search history has a cap of its own", "search_history/u/a search_history/u/b history/u/c",
     "search_history/u/a history/u/c"},
    {"commands keep two and follow every note", "command/c/1 command/c/2 command/c/3 command/c/4 note/n/1",
     "note/n/1 command/c/1 command/c/2"},
    {"texts differing in case are different", "history/u/Example history/u/example",
     "history/u/Example history/u/example"},
    {"the same text under two kinds is one action", "note/n/a note/n/a tab/t/a", "tab/t/a note/n/a"},
    {"unknown kinds rank first and have a cap of 1", "tab/t/1 weather/u/1 weather/u/2", "weather/u/1 tab/t/1"},
    {"twenty survivors are cut to the first 14 after the sort",
     "command/c/1 command/c/2 note/n/1 note/n/2 history/u/1 history/u/2 history/u/3 history/u/4 search_history/u/5 "
     "tab/t/1 tab/t/2 tab/t/3 suggestion/u/s1 suggestion/u/s2 suggestion/u/s3 url/u/u search/u/q a/u/a b/u/b c/u/c",
     "suggestion/u/s1 suggestion/u/s2 suggestion/u/s3 url/u/u search/u/q a/u/a b/u/b c/u/c tab/t/1 tab/t/2 tab/t/3 "
     "history/u/1 history/u/2 history/u/3"},
};

TEST(SearchMerge, KeepsTheResultsTheRulesAllow) {
  for (const auto& c : kMergeCases) EXPECT_EQ(merged_titles(c.merged), c.shown) << c.what;
}

TEST(SearchMerge, TheRulesCountEveryResultTheyExamine) {
  // The cap counts results it drops as well, so a group stays closed once full.
  std::map<std::string, std::size_t, std::less<>> counts;
  const auto command = result_of("command/c/x");
  // The same command passes twice because the cap looks at the kind alone; repeats are caught by
  // search_action_unseen.
  EXPECT_TRUE(search_kind_under_cap(counts, command));
  EXPECT_TRUE(search_kind_under_cap(counts, command));
  EXPECT_FALSE(search_kind_under_cap(counts, command));
  EXPECT_EQ(counts["command"], 3u);
  std::set<std::string> seen;
  // The key is built from the action and its text. Both tokens give "url:x" although their kinds
  // are tab and history, so the second is refused and the set keeps one entry.
  EXPECT_TRUE(search_action_unseen(seen, result_of("tab/u/x")));
  EXPECT_FALSE(search_action_unseen(seen, result_of("history/u/x")));
  EXPECT_EQ(seen, (std::set<std::string>{"url:x"}));
}

}  // namespace search_merge_test
}  // namespace nomvel::app
