// The lead's page reads: what a page's HTML gives as text and links, the results an engine's page lists, the step
// checks, the reuse key of a search, and what the model reads of a page with the source it cites.

#include "nomvel/app/work_runtime/lead_pages.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"

namespace lead_pages_test {

using namespace nomvel::app::work_runtime;
namespace wl = nomvel::app::work_lead;
namespace pt = nomvel::agentic::provider_transport;
namespace ids = nomvel::core::work::ids;

TEST(LeadPages, HtmlGivesTheVisibleTextTitleAndHttpsLinksOnly) {
  const std::string html =
      "<!doctype html><html><HEAD><title>Plans &amp; pricing</title><style>p{color:red}</style></HEAD>"
      "<body><script>document.write('<p>hidden</p>')</SCRIPT>"
      "<h1>Pricing</h1><p>Team   plan:\n\t$8&nbsp;per&#32;seat &#x2014; billed yearly</p>"
      "<!-- <p>commented out</p> -->"
      "<ul><li><a href=\"/docs/start\">Start <b>here</b></a></li><li><a href='http://plain.example/'>plain</a></li>"
      "<li><a href=javascript:alert(1)>js</a></li><li><a href=\"https://other.example/a#top\">Other</a></li></ul>"
      "<noscript><p>enable scripts</p></noscript><div>Last line</div></body></html>";
  const WorkPageText page = html_page_text(html, "https://shop.example/pricing");
  EXPECT_EQ(page.title, "Plans & pricing");
  EXPECT_EQ(page.text, "Pricing\nTeam plan: $8 per seat \u2014 billed yearly\nStart here\nplain\njs\nOther\nLast line");
  const std::vector<WorkPageLink> links{{"https://shop.example/docs/start", "Start here"},
                                        {"https://other.example/a", "Other"}};
  EXPECT_EQ(page.links, links);
}

TEST(LeadPages, AHostilePageIsCutToItsBounds) {
  struct Case {
    const char* name;
    std::string html;
  };
  std::string many_links;
  for (int i = 0; i < 5'000; ++i) many_links += "<a href=\"https://x.example/" + std::to_string(i) + "\">link</a> ";
  const std::vector<Case> cases{
      {"text past the limit", "<p>" + std::string(3'000'000, 'a') + "</p>"},
      {"an unended script swallows the rest", "<p>shown</p><script>" + std::string(100'000, 'x')},
      {"an unended tag", "<p>shown</p><a href=\"" + std::string(100'000, 'y')},
      {"thousands of links", many_links},
      {"a huge title", "<title>" + std::string(1'000'000, 't') + "</title><p>shown</p>"},
      {"ampersands without an end", "<p>" + std::string(2'000'000, '&') + "</p>"},
      {"tags without an end", std::string(2'000'000, '<')},
      {"scripts that never close", [] {
         std::string html;
         for (int i = 0; i < 50'000; ++i) html += "<script></scrip";
         return html;
       }()},
  };
  for (const Case& c : cases) {
    const WorkPageText page = html_page_text(c.html, "https://x.example/");
    EXPECT_LE(page.text.size(), kWorkPageTextBytes) << c.name;
    EXPECT_LE(page.title.size(), kWorkPageTitleBytes) << c.name;
    EXPECT_LE(page.links.size(), kWorkPageLinks) << c.name;
    for (const WorkPageLink& link : page.links) EXPECT_LE(link.text.size(), kWorkPageLinkTextBytes) << c.name;
  }
  EXPECT_EQ(html_page_text(cases[1].html, "https://x.example/").text, "shown");
}

TEST(LeadPages, TheResultsOfAnEnginesPageAreItsLinksAwayFromTheEngine) {
  const std::string html =
      "<a href=\"https://duckduckgo.com/\">DuckDuckGo</a>"
      "<div class=result><a class=result__a href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Frome.example%2Fmuseums&rut=1\">"
      "Rome museums</a><a class=result__snippet href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Frome.example%2Fmuseums\">"
      "The Vatican museums and the Capitoline museums</a></div>"
      "<div class=result><a href=\"https://travel.example/rome\">Rome guide</a></div>"
      "<a href=\"https://travel.example/rome#again\">Rome guide again</a>"
      "<a href=\"https://duckduckgo.com/l/?uddg=http%3A%2F%2Fplain.example%2F\">plain target</a>"
      "<a href=\"https://html.duckduckgo.com/html/?q=next\">Next page</a>";
  const WorkPageText page = html_page_text(html, "https://html.duckduckgo.com/html/?q=rome+museums");
  const auto results = results_from_page(page, "duckduckgo.com");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].url, "https://rome.example/museums");
  EXPECT_EQ(results[0].title, "Rome museums");
  EXPECT_EQ(results[0].snippet, std::optional<std::string>("The Vatican museums and the Capitoline museums"));
  EXPECT_EQ(results[1].url, "https://travel.example/rome");
  EXPECT_EQ(results[1].title, "Rome guide");
  EXPECT_EQ(results[1].snippet, std::optional<std::string>("Rome guide again"));
}

TEST(LeadPages, TheStepChecksOfAReadAndASearch) {
  struct Case {
    const char* step;
    std::optional<std::string> text;
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases{
      {"read", std::nullopt, "url is required"},
      {"read", "  ", "url is required"},
      {"read", "ftp://files.example/a",
       "url is not a page address: give the page's full https address, such as https://example.com/pricing"},
      {"read", "pricing page",
       "url is not a page address: give the page's full https address, such as https://example.com/pricing"},
      {"read", "http://shop.example/pricing", std::nullopt},
      {"read", "https://shop.example/pricing", std::nullopt},
      {"web_search", std::nullopt, "query is required"},
      {"web_search", "rome museums; rome food", "query is one question: search each question in its own call"},
      {"web_search", "rome museums | rome food", "query is one question: search each question in its own call"},
      {"web_search", "rome museums|opening hours", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lead_step_refusal(c.step, c.text), c.refused) << c.step << " " << c.text.value_or("(none)");
  }
  EXPECT_EQ(lead_read_address("HTTP://shop.example/pricing"), std::optional<std::string>("https://shop.example/pricing"));
}

TEST(LeadPages, OnlyAnAddressOfThisComputerItselfIsAPageOnThisComputer) {
  struct Case {
    const char* address;
    std::optional<std::string> host;
    // What a read of it asks the reader for: a page of this computer keeps its scheme.
    std::optional<std::string> read;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:4000/hours", "127.0.0.1", "http://127.0.0.1:4000/hours"},
      {"https://127.8.9.10/", "127.8.9.10", "https://127.8.9.10/"},
      {"http://2130706433/", "127.0.0.1", "http://127.0.0.1/"},
      {"http://LocalHost:8080/a", "localhost", "http://localhost:8080/a"},
      {"http://[::1]:3000/", "[::1]", "http://[::1]:3000/"},
      // The person's network, a name that may resolve here, and look-alikes read as public pages, which the reader's
      // own connection check then refuses to reach.
      {"http://192.168.1.20/", std::nullopt, "https://192.168.1.20/"},
      {"http://10.0.0.1/", std::nullopt, "https://10.0.0.1/"},
      {"http://169.254.169.254/latest", std::nullopt, "https://169.254.169.254/latest"},
      {"http://[::ffff:127.0.0.1]/", std::nullopt, "https://[::ffff:7f00:1]/"},
      {"http://[fe80::1]/", std::nullopt, "https://[fe80::1]/"},
      {"http://localhost./", std::nullopt, "https://localhost./"},
      {"http://app.localhost/", std::nullopt, "https://app.localhost/"},
      {"http://127.0.0.1.nip.example/", std::nullopt, "https://127.0.0.1.nip.example/"},
      {"http://user:secret@127.0.0.1/", std::nullopt, "https://user:secret@127.0.0.1/"},
      {"ftp://127.0.0.1/", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopback_page_host(c.address), c.host) << c.address;
    EXPECT_EQ(lead_read_address(c.address), c.read) << c.address;
  }
}

// The person's side of the run's site question, and the profile's standing answers as the store holds them.
struct LocalSitesRig {
  explicit LocalSitesRig(std::uint8_t standing_answer = wl::kSiteDecisionNone, bool private_run = false)
      : sites(LocalPageSites::Store{[this, standing_answer](std::string host) -> asio::awaitable<std::uint8_t> {
                                      looked_up.push_back(std::move(host));
                                      co_return standing_answer;
                                    },
                                    [this](std::string host) -> asio::awaitable<void> {
                                      kept_always.push_back(std::move(host));
                                      co_return;
                                    }},
              private_run) {}
  bool admitted(std::string host) {
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        sites.admitted(std::move(host),
                       [this](wl::SiteConsentQuestion question) -> asio::awaitable<std::optional<std::string>> {
                         asked.push_back(question.prompt + " [" + question.options[0] + " / " + question.options[1] +
                                         " / " + question.options[2] + "]");
                         co_return answer;
                       }),
        asio::use_future);
    io.run();
    return done.get();
  }
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  std::vector<std::string> looked_up;
  std::vector<std::string> kept_always;
  LocalPageSites sites;
};

TEST(LeadPages, APageOnThisComputerIsReadOnlyByThePersonsWordForItsHost) {
  struct Case {
    const char* name;
    std::uint8_t standing;
    std::optional<std::string> answer;
    bool admitted;
    bool asked;
    bool kept_always;
  };
  const std::vector<Case> cases{
      {"no rule, and the person allows it", wl::kSiteDecisionNone, "Allow", true, true, false},
      {"no rule, and the person always allows it", wl::kSiteDecisionNone, "Always for 127.0.0.1", true, true, true},
      {"no rule, and the person says not now", wl::kSiteDecisionNone, "Not now", false, true, false},
      {"no rule, and the words are no option", wl::kSiteDecisionNone, "yes, go ahead", false, true, false},
      {"a standing ask", wl::kSiteDecisionAsk, "Allow", true, true, false},
      {"a standing always", wl::kSiteDecisionAlways, std::nullopt, true, false, false},
      {"a standing never", wl::kSiteDecisionNever, "Allow", false, false, false},
  };
  for (const Case& c : cases) {
    LocalSitesRig rig(c.standing);
    rig.answer = c.answer;
    EXPECT_EQ(rig.admitted("127.0.0.1"), c.admitted) << c.name;
    EXPECT_EQ(rig.asked.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) EXPECT_EQ(rig.asked[0], "Work in your 127.0.0.1? [Allow / Always for 127.0.0.1 / Not now]");
    EXPECT_EQ(rig.kept_always, c.kept_always ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{})
        << c.name;
    // The word stands for the rest of the run: the host is neither asked about nor looked up again.
    rig.answer = "Allow";
    EXPECT_EQ(rig.admitted("127.0.0.1"), c.admitted) << c.name;
    EXPECT_EQ(rig.asked.size(), c.asked ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.looked_up, std::vector<std::string>{"127.0.0.1"}) << c.name;
  }
}

TEST(LeadPages, AHostOfThisComputerNobodyDecidedStaysClosed) {
  // An allowed host opens no other host of this computer.
  LocalSitesRig allowed;
  allowed.answer = "Allow";
  ASSERT_TRUE(allowed.admitted("127.0.0.1"));
  allowed.answer = "Not now";
  EXPECT_FALSE(allowed.admitted("localhost"));
  EXPECT_EQ(allowed.asked.size(), 2u);
  // A question without an answer decides nothing: the next read asks again.
  LocalSitesRig unanswered;
  EXPECT_FALSE(unanswered.admitted("127.0.0.1"));
  unanswered.answer = "Allow";
  EXPECT_TRUE(unanswered.admitted("127.0.0.1"));
  EXPECT_EQ(unanswered.asked.size(), 2u);
  // A private run reads no page of this computer, and asks nobody.
  LocalSitesRig private_run(wl::kSiteDecisionAlways, true);
  private_run.answer = "Allow";
  EXPECT_FALSE(private_run.admitted("127.0.0.1"));
  EXPECT_TRUE(private_run.asked.empty());
  EXPECT_TRUE(private_run.looked_up.empty());
}

TEST(LeadPages, SearchesOfTheSameWordsHaveOneReuseKey) {
  EXPECT_EQ(lead_search_key("Rome  museums opening"), lead_search_key("opening rome MUSEUMS museums"));
  EXPECT_NE(lead_search_key("rome museums"), lead_search_key("rome museum"));
}

// A run within the limits a begin command carries, so that its searches have a budget to go out on.
std::shared_ptr<wl::WorkRunHandle> lead_pages_run() {
  wl::WorkRunSetup setup;
  setup.limits = {200'000, 5'000'000, 48, 120, 2};
  return wl::new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", nomvel::core::work::WorkOutputReview::Mechanical,
                                 nullptr, std::move(setup));
}

TEST(LeadPages, APageReadBecomesASourceOfTheRunAndARedirectIsNamed) {
  const auto run = lead_pages_run();
  WorkPageText page{"https://shop.example/en/pricing", "Pricing", std::string(20'000, 'p'), {}};
  const std::string text = render_lead_page(*run, "https://shop.example/pricing", page, ids::WorkArtifactId::generate());
  EXPECT_TRUE(text.starts_with("https://shop.example/pricing redirects to https://shop.example/en/pricing; this is a "
                               "read of https://shop.example/en/pricing.\nPricing (s1)\nhttps://shop.example/en/pricing\n"))
      << text.substr(0, 300);
  EXPECT_LE(text.size(), kLeadPageTextShown + 300);
  const auto source = wl::source_for_key(*run, "s1");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->address, std::optional<std::string>("https://shop.example/en/pricing"));
  ASSERT_TRUE(source->page_record);
  EXPECT_LE(source->page_record->captured_text.size(), wl::kPageRecordCopyMaxBytes);
  EXPECT_TRUE(wl::is_known_page(*run, "https://shop.example/en/pricing"));
  // The same page read again is a new source: each read is its own record.
  EXPECT_NE(render_lead_page(*run, page.address, page, ids::WorkArtifactId::generate()).find("(s2)"), std::string::npos);
}

// A reader whose every read fails the same way: the fault the test injects.
class FailingReader final : public WorkPageReader {
 public:
  explicit FailingReader(WorkPageFault fault) : fault_(fault) {}
  asio::awaitable<std::expected<WorkPageText, WorkPageFault>> read_page(std::string address) override {
    asked.push_back(std::move(address));
    co_return std::unexpected(fault_);
  }
  std::vector<std::string> asked;

 private:
  WorkPageFault fault_;
};

template <class T>
T lead_pages_finish(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

TEST(LeadPages, AFailedReadOrSearchIsARefusalTheModelReadsAndNoSource) {
  for (const WorkPageFault fault : {WorkPageFault::NotPublic, WorkPageFault::Unreachable, WorkPageFault::TimedOut,
                                    WorkPageFault::Refused, WorkPageFault::NotAPage, WorkPageFault::SignInAsked}) {
    const auto run = lead_pages_run();
    auto reader = std::make_shared<FailingReader>(fault);
    LeadPageRoad road;
    road.reader = reader;
    road.search = std::make_shared<pt::BrowserSearchBackend>(
        pt::browser_search_backend(nomvel::core::search::SearchEngine::DuckDuckGo, "").value());
    const LeadPageAnswer read = lead_pages_finish(run_lead_read(road, run, "http://shop.example/pricing"));
    EXPECT_EQ(read, (LeadPageAnswer{std::string(work_page_fault_text(fault)), true}));
    const LeadPageAnswer search = lead_pages_finish(run_lead_search(road, run, "rome museums (past week)"));
    EXPECT_TRUE(search.failed);
    EXPECT_TRUE(search.text.ends_with(work_page_fault_text(fault))) << search.text;
    // The read went to https; the search to the engine's script-free page, its freshness as the engine's filter.
    ASSERT_EQ(reader->asked.size(), 2u);
    EXPECT_EQ(reader->asked[0], "https://shop.example/pricing");
    EXPECT_TRUE(reader->asked[1].starts_with("https://html.duckduckgo.com/html/?q=rome+museums")) << reader->asked[1];
    EXPECT_NE(reader->asked[1].find("df=w"), std::string::npos) << reader->asked[1];
    EXPECT_FALSE(wl::source_for_key(*run, "s1"));
  }
}

// A reader that answers every page it is asked for, and keeps which of its two reads was asked.
class AnsweringReader final : public WorkPageReader {
 public:
  asio::awaitable<std::expected<WorkPageText, WorkPageFault>> read_page(std::string address) override {
    public_reads.push_back(address);
    co_return WorkPageText{address, "Hours", "Open at nine.", {}};
  }
  asio::awaitable<std::expected<WorkPageText, WorkPageFault>> read_local_page(std::string address) override {
    local_reads.push_back(address);
    co_return WorkPageText{address, "Hours", "Open at nine.", {}};
  }
  std::vector<std::string> public_reads;
  std::vector<std::string> local_reads;
};

TEST(LeadPages, TheLeadReadsAPageOnThisComputerOnlyOnceThePersonAllowedItsHost) {
  struct Case {
    const char* name;
    bool sites;
    std::optional<std::string> answer;
    bool read;
  };
  const std::vector<Case> cases{
      {"allowed", true, "Allow", true},
      {"not now", true, "Not now", false},
      {"a run without the person's word on such pages", false, "Allow", false},
  };
  for (const Case& c : cases) {
    const auto run = lead_pages_run();
    auto reader = std::make_shared<AnsweringReader>();
    LocalSitesRig person;
    LeadPageRoad road;
    road.reader = reader;
    if (c.sites) road.local_sites = std::shared_ptr<LocalPageSites>(&person.sites, [](LocalPageSites*) {});
    std::size_t asked = 0;
    road.ask_site = [&](wl::SiteConsentQuestion) -> asio::awaitable<std::optional<std::string>> {
      ++asked;
      co_return c.answer;
    };
    const LeadPageAnswer answer = lead_pages_finish(run_lead_read(road, run, "http://127.0.0.1:4000/hours"));
    EXPECT_EQ(asked, c.sites ? 1u : 0u) << c.name;
    EXPECT_TRUE(reader->public_reads.empty()) << c.name;
    EXPECT_EQ(reader->local_reads,
              c.read ? std::vector<std::string>{"http://127.0.0.1:4000/hours"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(answer.failed, !c.read) << c.name;
    if (c.read) {
      EXPECT_TRUE(answer.text.starts_with("Hours (s1)\nhttp://127.0.0.1:4000/hours\nOpen at nine.")) << answer.text;
    } else {
      EXPECT_EQ(answer.text, work_page_fault_text(WorkPageFault::LocalNotAllowed)) << c.name;
    }
  }
}

// Answers each results page read only when the test lets it: a page listing two results away from the engine.
class HeldReader final : public WorkPageReader {
 public:
  asio::awaitable<std::expected<WorkPageText, WorkPageFault>> read_page(std::string address) override {
    asked.push_back(address);
    auto [gate, held] = wl::StepGate::make_held(1);
    holds.push_back(std::move(held));
    const wl::StepGatePermit passed = co_await gate->acquire(1);
    co_return WorkPageText{address, "Results", "", {{"https://rome.example/museums", "Rome museums"},
                                                   {"https://travel.example/rome", "Rome guide"}}};
  }
  std::vector<std::string> asked;
  std::vector<wl::StepGatePermit> holds;
};

TEST(LeadPages, TheRunsSearchesShareItsPermitsAndTheSameWordsAreShownFromTheFirstSearch) {
  const auto run = lead_pages_run();
  auto reader = std::make_shared<HeldReader>();
  LeadPageRoad road;
  road.reader = reader;
  road.search = std::make_shared<pt::BrowserSearchBackend>(
      pt::browser_search_backend(nomvel::core::search::SearchEngine::DuckDuckGo, "").value());
  road.search_permits = wl::StepGate::make(1);
  asio::io_context io;
  std::vector<std::optional<LeadPageAnswer>> answers(3);
  const auto search = [&](std::size_t slot, std::string query) {
    asio::co_spawn(io, run_lead_search(road, run, std::move(query)),
                   [&answers, slot](std::exception_ptr, LeadPageAnswer answer) { answers[slot] = std::move(answer); });
  };
  const auto settle = [&] {
    for (int i = 0; i < 1'000; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  };
  search(0, "rome museums");
  search(1, "lisbon hotels");
  settle();
  // One permit: the second search waits for the first, which waits for its page.
  EXPECT_EQ(reader->asked.size(), 1u);
  reader->holds.clear();
  settle();
  EXPECT_EQ(reader->asked.size(), 2u);
  // The first search's source judgment takes its turn behind the second search's call.
  EXPECT_FALSE(answers[0]);
  reader->holds.clear();
  settle();
  ASSERT_TRUE(answers[0]);
  EXPECT_FALSE(answers[0]->failed) << answers[0]->text;
  ASSERT_TRUE(answers[1]);
  EXPECT_FALSE(answers[1]->failed) << answers[1]->text;
  // The same words again read nothing and show the first search's results under its sources.
  search(2, "Museums ROME");
  settle();
  ASSERT_TRUE(answers[2]);
  EXPECT_EQ(answers[2]->text, answers[0]->text);
  EXPECT_EQ(reader->asked.size(), 2u);
  EXPECT_EQ(road.search_permits->available(), 1u);
}

}  // namespace lead_pages_test
