/*
 * Checks which availability a tab gets and how many questions are asked to reach it. The
 * `availability` helper runs the coroutine to its end on a private `io_context` against a
 * `FakeSources`, whose fields script the answers and whose counters record the questions. The
 * table pins the order in which reasons win over one another, and the last test pins what is
 * passed to the sensitive-site check.
 */
#include "nomvel/page_assist/availability.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace availability_test {
namespace {

using namespace nomvel::page_assist;
using A = nomvel::ipc::page_assist::PageAssistAvailabilityV1;

// The host's ports as the check reads them, with every question counted.
class FakeSources final : public PageAvailabilitySources {
 public:
  bool ai_on = true;
  bool can_read = true;
  PageModelAnswer model = PageModelAnswer::Model;
  std::set<std::string, std::less<>> sensitive_sites = {"bank.example", "pay.example", "health.example"};
  int settings_asked = 0;
  int page_asked = 0;
  std::vector<std::string> sensitive_asked;
  int model_asked = 0;

  // Counts each question before answering. The counters are not reset between checks, so a test
  // either takes a new object or clears what it compares.
  bool ai_enabled_for_page(const PageAssistTabFacts&) override {
    ++settings_asked;
    return ai_on;
  }
  bool page_reading_supported() override {
    ++page_asked;
    return can_read;
  }
  bool is_sensitive_site_host(std::string_view site) override {
    sensitive_asked.emplace_back(site);
    return sensitive_sites.contains(site);
  }
  asio::awaitable<PageModelAnswer> model_for_reply(const PageAssistTabFacts&) override {
    // Counted when the coroutine is awaited, which is when its body starts.
    ++model_asked;
    co_return model;
  }
  int asked() const { return settings_asked + page_asked + static_cast<int>(sensitive_asked.size()) + model_asked; }
};

// An exception from the check is rethrown in the completion handler and so leaves through
// `io.run()` into the test. If the coroutine never completes, `run()` returns without an answer;
// the expectation then fails, which tells that apart from a real `Unavailable`.
A availability(FakeSources& sources, std::optional<PageAssistTabFacts> tab) {
  asio::io_context io;
  std::optional<A> answer;
  asio::co_spawn(io, page_assist_availability(sources, std::move(tab)), [&](std::exception_ptr error, A got) {
    if (error) std::rethrow_exception(error);
    answer = got;
  });
  io.run();
  EXPECT_TRUE(answer);
  return answer.value_or(A::Unavailable);
}

// The two fixed flags are the private mark and the not-a-web-page mark; rows that need either one
// spell out the facts instead.
PageAssistTabFacts tab(std::optional<std::string> address, bool loading = false) {
  return PageAssistTabFacts{std::move(address), false, false, loading};
}

TEST(PageAssistAvailability, WithoutTabFactsNothingIsAsked) {
  FakeSources sources;
  EXPECT_EQ(availability(sources, std::nullopt), A::Unavailable);
  EXPECT_EQ(sources.asked(), 0);
}

TEST(PageAssistAvailability, TheModelIsAskedOnlyWhenNothingElseRefuses) {
  // Several rows carry two reasons at once to fix which one wins: AI off beats private, sensitive
  // beats loading, unsupported beats not-web for "about:blank", and no model beats loading. The
  // last column is 0 where an earlier reason already refuses. A loading page still costs one model
  // question, since `Loading` is reported only once a model is known to exist.
  const struct {
    const char* name;
    PageAssistTabFacts tab;
    bool ai_on;
    bool can_read;
    PageModelAnswer model;
    A expected;
    int model_asked;
  } cases[] = {
      {"private with AI off",
       {"https://news.example/", true, false, false},
       false,
       true,
       PageModelAnswer::Model,
       A::AiOff,
       0},
      {"private", {"https://news.example/", true, false, false}, true, true, PageModelAnswer::Model, A::Private, 0},
      {"a bank still loading", tab("https://www.bank.example/login", true), true, true, PageModelAnswer::Model,
       A::Sensitive, 0},
      {"the program's own page", tab("http://asset.localhost/index.html"), true, true, PageModelAnswer::Model,
       A::NotWeb, 0},
      {"an address past its length", tab("https://news.example/" + std::string(8'200, 'a')), true, true,
       PageModelAnswer::Model, A::NotWeb, 0},
      {"a user name in the address", tab("https://me@news.example/"), true, true, PageModelAnswer::Model, A::NotWeb, 0},
      {"marked not a web page",
       {"https://news.example/", false, true, false},
       true,
       true,
       PageModelAnswer::Model,
       A::NotWeb,
       0},
      {"no address", tab(std::nullopt), true, true, PageModelAnswer::Model, A::NotWeb, 0},
      {"pages cannot be read", tab("about:blank"), true, false, PageModelAnswer::Model, A::Unsupported, 0},
      {"no model", tab("https://news.example/"), true, true, PageModelAnswer::NoModel, A::NoModel, 1},
      {"no model while loading", tab("https://news.example/", true), true, true, PageModelAnswer::NoModel, A::NoModel,
       1},
      {"a failing model port", tab("https://news.example/"), true, true, PageModelAnswer::Failed, A::NoModel, 1},
      {"loading with a model", tab("https://news.example/", true), true, true, PageModelAnswer::Model, A::Loading, 1},
      {"ready", tab("https://news.example/a"), true, true, PageModelAnswer::Model, A::Ready, 1},
      {"an address host", tab("http://192.0.2.7:8080/"), true, true, PageModelAnswer::Model, A::Ready, 1},
  };
  for (const auto& c : cases) {
    // New sources for each row, so the model count starts from 0.
    FakeSources sources;
    sources.ai_on = c.ai_on;
    sources.can_read = c.can_read;
    sources.model = c.model;
    EXPECT_EQ(availability(sources, c.tab), c.expected) << c.name;
    EXPECT_EQ(sources.model_asked, c.model_asked) << c.name;
  }
}

TEST(PageAssistAvailability, TheSensitiveTableIsAskedForTheRegistrableSite) {
  FakeSources sources;
  // The host is lower-cased and loses its port and subdomain: "Login.Bank.Example:443" is asked
  // about as "bank.example".
  EXPECT_EQ(availability(sources, tab("https://Login.Bank.Example:443/x")), A::Sensitive);
  EXPECT_EQ(sources.sensitive_asked, (std::vector<std::string>{"bank.example"}));
  // The list grows across checks; without this the "bank.example" entry from above would fail the
  // emptiness check below.
  sources.sensitive_asked.clear();
  EXPECT_EQ(availability(sources, tab("about:blank")), A::NotWeb);
  EXPECT_TRUE(sources.sensitive_asked.empty());
}

}  // namespace
}  // namespace availability_test
