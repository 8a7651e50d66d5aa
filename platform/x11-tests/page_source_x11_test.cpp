// The Save As page helper in the real browser: installed before the page's scripts, it answers the document's
// serialization with its prefix, counts in UTF-16 code units, and keeps answering as installed when the page
// replaces what it relies on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "nomvel/engine/page_source.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace page_source_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;

// The serialization of the page below is these 41 units: 25 before the emoji, its two, 14 after.
constexpr std::string_view kDocument = "<html><head></head><body>\xF0\x9F\x98\x80</body></html>";

TEST_F(RealView, TheSaveAsHelperAnswersTheSerializedDocumentInUtf16Units) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", "<html><head></head><body>&#x1F600;</body></html>");
  auto controller = create_view(container(host(0, 0, 400, 300), 0, 0, 400, 300));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  std::optional<std::string> added;
  ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(
                std::string(nomvel::engine::kExtractHtmlHelperScript),
                [&](Hr hr, std::string id) { added = hr.succeeded() ? id : "failed"; }),
            S_OK);
  ASSERT_TRUE(wait([&] { return added.has_value(); }));
  ASSERT_NE(*added, "failed");
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/page")));

  const auto answer = nomvel::engine::read_extracted_html(evaluate(*view, nomvel::engine::extract_html_call()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (nomvel::engine::ExtractedHtml{std::string(kDocument), false}));

  // The helper's answer as text (the layer may write it with escapes).
  const auto cut_at = [&](int units) {
    const auto json =
        nlohmann::json::parse(evaluate(*view, "globalThis.__nomvel_extract_html_v1__(" + std::to_string(units) + ")"),
                              nullptr, false);
    return json.is_string() ? json.get<std::string>() : "not a string: " + json.dump();
  };
  EXPECT_EQ(cut_at(41), "0<html><head></head><body>\xF0\x9F\x98\x80</body></html>");
  EXPECT_EQ(cut_at(40), "1<html><head></head><body>\xF0\x9F\x98\x80</body></html") << "the emoji is two units";
  EXPECT_EQ(cut_at(27), "1<html><head></head><body>\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_at(26), "1<html><head></head><body>") << "a pair is never split";

  // What the page changes afterwards changes neither the helper nor what it reads with.
  evaluate(*view,
           "try{globalThis.__nomvel_extract_html_v1__=()=>'0forged'}catch(_){};"
           "Object.defineProperty(Element.prototype,'outerHTML',{get(){return 'forged'}});"
           "String.prototype.slice=()=>'forged';0");
  EXPECT_EQ(cut_at(40), "1<html><head></head><body>\xF0\x9F\x98\x80</body></html");
  evaluate(*view, "document.documentElement.remove();0");
  EXPECT_EQ(cut_at(40), "0") << "no document element";
}

}  // namespace page_source_x11_test
