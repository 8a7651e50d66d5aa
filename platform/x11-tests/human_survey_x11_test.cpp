// The human survey on the real browser: one fixture page per rule it must keep, each surveyed where the page lives
// and answered as the decimal text of its code.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/engine/page_runtime.hpp"
#include "real_view.hpp"

namespace human_survey_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;

// A data address of the page, with the two characters an address would take for its own escaped.
std::string page(const std::string& html) {
  std::string url = "data:text/html,<!doctype html><meta charset=utf-8>";
  // Left bare, a '#' would start the address's fragment and cut the page off there, and a '%'
  // could be read as the start of an escape: "50%" goes out as "50%25".
  for (const char c : html) {
    if (c == '%')
      url += "%25";
    else if (c == '#')
      url += "%23";
    else
      url += c;
  }
  return url;
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Adds nothing to RealView; it gives these tests a suite name of their own.
struct HumanSurvey : RealView {};

TEST_F(HumanSurvey, EachFixturePageAnswersTheCodeOfItsRule) {
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  // The declaration is put in parentheses and called at once, so each evaluation runs the survey
  // afresh and yields its answer.
  const std::string survey = "(" + nomvel::engine::human_survey_declaration() + ")()";
  const std::string article = "<h1>Morning news</h1><p>Rain is on its way to the valley tonight.</p>";
  struct Row {
    const char* what;
    std::string html;
    const char* answer;
  };
  // The article is two elements, an h1 and a p, so 4,094 more paragraphs make 4,096, which still
  // answers 0, while 4,097 answers 3. The password row holds more than that and still answers 2:
  // the focused field decides before the node limit does. Answers keep their quotes because the
  // evaluated string comes back as JSON text.
  const Row rows[] = {
      {"a plain article", article, "\"0\""},
      {"a focused password field, before a challenge heading",
       "<h1>Just a moment</h1>" + repeated("<p>x</p>", 4'097) + "<input id=f type=password><script>f.focus()</script>",
       "\"2\""},
      {"a focused site-search box",
       article + "<input id=f type=search placeholder='Search by email'>"
                 "<script>f.focus()</script>",
       "\"0\""},
      {"4,097 surveyed nodes", repeated("<p>x</p>", 4'097), "\"3\""},
      {"4,096 surveyed nodes", article + repeated("<p>x</p>", 4'094), "\"0\""},
      {"a segmented one-time code", article + repeated("<input type=tel maxlength=1>", 6), "\"6\""},
      {"a text area in a modal dialog", article + "<div role=dialog aria-modal=true><textarea></textarea></div>",
       "\"14\""},
      {"a spinner shell", "<div id=app><div aria-busy=true style='width:40px;height:40px'></div></div>", "\"15\""},
      {"an empty shell", "<div id=app><span>.</span></div>", "\"17\""},
      {"a header sign-in link without an account control",
       "<header><a href='/login'>Sign in</a></header><h1>Welcome</h1>", "\"24\""},
      {"a header sign-in link beside an account control",
       "<header><a href='/login'>Sign in</a><button>Your account</button></header>" + article, "\"0\""},
      {"a page that breaks the survey", article + "<script>window.getComputedStyle = () => { throw 1; };</script>",
       "\"18\""},
  };
  // The rows share one view, but each navigation brings a new document, so focus or a replaced
  // function doesn't carry over to the next row. A page that fails to load ends the test; a wrong
  // answer is reported under the row's name and the loop goes on.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(navigate_and_wait(*view, page(row.html)));
    EXPECT_EQ(evaluate(*view, survey), row.answer);
  }
}

}  // namespace human_survey_x11_test
