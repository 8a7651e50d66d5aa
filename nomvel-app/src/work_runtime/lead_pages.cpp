/*
 * Gives a lead run its web reads and searches. A read is put into address form by
 * lead_read_address and goes to the reader, for a host on this computer only after LocalPageSites
 * admits it. A search goes through prepare_lead_search to a model's port or to an engine's results
 * page, whose links become the results. Page text passes through LeadPagesText, which holds the
 * white space and size rules. Where road.steps is set, a page or fresh search is recorded before
 * its text is rendered, and rendering a page also mints its source key in the run.
 */
#include "nomvel/app/work_runtime/lead_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "nomvel/app/work_agent_reads/unresolved_sites.hpp"
#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/site_entry.hpp"
#include "nomvel/app/work_lead/step_outcome.hpp"
#include "nomvel/app/work_search/pooled_backend.hpp"
#include "nomvel/app/work_search/web_search_step.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/utf8.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_runtime {

namespace {

namespace u8 = ::nomvel::core::utf8;
namespace pt = agentic::provider_transport;
namespace wl = work_lead;

// Elements whose content is never shown: skipped whole, up to their end tag.
constexpr std::array<std::string_view, 9> kLeadPagesHiddenElements{"script", "style",  "noscript", "template", "svg",
                                                                    "head",   "iframe", "object",   "select"};
// Elements that begin a line of their own.
constexpr std::array<std::string_view, 33> kLeadPagesBlockElements{
    "p",      "div",    "br",      "li",      "ul",      "ol",   "h1",     "h2",         "h3",
    "h4",     "h5",     "h6",      "tr",      "table",   "section", "article", "header",  "footer",
    "nav",    "main",   "aside",   "blockquote", "pre",  "dt",   "dd",     "figcaption", "form",
    "hr",     "td",     "th",      "address", "summary", "details"};

bool lead_pages_is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// The character a named or numeric reference stands for; nothing for one it does not know.
std::optional<std::string> lead_pages_reference(std::string_view name) {
  // Names match by exact case, so "&AMP;" stays as written. The space given for nbsp is folded
  // with its neighbours by LeadPagesText.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNamed{{{"amp", "&"},
                                                                                        {"lt", "<"},
                                                                                        {"gt", ">"},
                                                                                        {"quot", "\""},
                                                                                        {"apos", "'"},
                                                                                        {"nbsp", " "},
                                                                                        {"mdash", "\u2014"},
                                                                                        {"ndash", "\u2013"},
                                                                                        {"hellip", "\u2026"},
                                                                                        {"copy", "\u00a9"},
                                                                                        {"rsquo", "\u2019"},
                                                                                        {"lsquo", "\u2018"}}};
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Seven digits are enough for the last code point in either base (1114111, or 10FFFF in hex),
    // and they keep value well within 32 bits, so the multiplication below cannot wrap.
    if (digits.empty() || digits.size() > 7) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
      const int d = u8::is_ascii_digit(c)                 ? c - '0'
                    : hex && c >= 'a' && c <= 'f'          ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F'          ? c - 'A' + 10
                                                           : -1;
      if (d < 0) return std::nullopt;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // A number that is zero, a surrogate or past the last code point still uses up its reference
    // and shows as the replacement character, whereas an unknown name returns nullopt and stays as
    // typed. "&#xD800;" gives U+FFFD and "&#65;" gives "A".
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::string("\uFFFD");
    std::string out;
    base::append_utf8(out, static_cast<char32_t>(value));
    return out;
  }
  for (const auto& [known, text] : kNamed) {
    if (known == name) return std::string(text);
  }
  return std::nullopt;
}

// Text with its character references read.
std::string lead_pages_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      // A reference is short: looking further would make a page of ampersands cost its length squared.
      const std::size_t end = text.substr(i + 1, 10).find(';');
      // In "a&lt;b" the ampersand is at i = 1 and end is 2; i grows by 3 to the semicolon, and the
      // loop's own step moves past it. An unknown or unfinished reference falls through and keeps
      // its ampersand. The output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
      if (end != std::string_view::npos) {
        if (auto decoded = lead_pages_reference(text.substr(i + 1, end))) {
          out += *decoded;
          i += end + 1;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

// Collects visible text: runs of white space become one space, a block boundary one line feed, within a bound.
class LeadPagesText {
 public:
  explicit LeadPagesText(std::size_t limit) : limit_(limit) {}
  // May be called many times for one line: space_ carries over, so "a " followed by "b" gives "a
  // b", and "a" followed by "b" gives "ab". Each call decodes on its own, so a character reference
  // has to lie whole within raw.
  void add(std::string_view raw) {
    if (full()) return;
    const std::string text = lead_pages_decoded(raw);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t at = pos;
      const std::optional<char32_t> c = u8::next(text, pos);
      if (!c) {
        // A byte that does not decode is skipped alone. Setting pos from at makes sure the loop
        // moves on, whatever the failed read did to pos.
        pos = at + 1;
        continue;
      }
      if (u8::is_white_space(*c) || *c == 0xA0) {
        // The space is only noted here and written before the next visible character, so no line
        // ends in one. At the start of the text or of a line nothing is noted, which drops leading
        // space.
        space_ = !out_.empty() && out_.back() != '\n';
        continue;
      }
      if (u8::is_control(*c)) continue;
      if (space_) out_ += ' ';
      space_ = false;
      out_.append(text, at, pos - at);
      if (full()) return;
    }
  }
  // A block's start and end tags both call this, and neighbouring blocks double the boundaries
  // again. Testing the last character folds them all into one line feed and keeps the text from
  // starting with one.
  void line() {
    space_ = false;
    if (!out_.empty() && out_.back() != '\n' && !full()) out_ += '\n';
  }
  // Ends the collection: the text is moved out, so call it once, after the last add.
  std::string take() {
    // The bound is tested only after a whole character is added, so the text can pass it by a few
    // bytes. With a limit of 4, "abc" and a two-byte character make 5 bytes, and the cut goes back
    // to "abc" instead of splitting the character.
    if (out_.size() > limit_) out_.resize(u8::floor_char_boundary(out_, limit_));
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
  }

 private:
  bool full() const { return out_.size() >= limit_; }
  std::size_t limit_;
  std::string out_;
  bool space_ = false;
};

// The value of one attribute of a start tag's text (after its name), or nothing.
std::optional<std::string_view> lead_pages_attribute(std::string_view tag, std::string_view wanted) {
  // Walks the attributes in order and returns the first whose name matches, whatever its case. For
  // the text class=x href="/a" with href wanted, the first round reads class and x, the second
  // returns /a. An attribute without "=" gives an empty value, not nullopt. The result is a view
  // into tag with its references still undecoded, which lead_pages_https_link takes care of.
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (u8::is_white_space(static_cast<unsigned char>(tag[i])) || tag[i] == '/')) ++i;
    const std::size_t name_begin = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != '>' && !u8::is_white_space(static_cast<unsigned char>(tag[i])))
      ++i;
    const std::string_view name = tag.substr(name_begin, i - name_begin);
    while (i < tag.size() && u8::is_white_space(static_cast<unsigned char>(tag[i]))) ++i;
    std::string_view value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && u8::is_white_space(static_cast<unsigned char>(tag[i]))) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        const std::size_t end = tag.find(quote, i);
        // A quote that is never closed takes the rest of the tag as the value and ends the walk.
        value = tag.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        i = end == std::string_view::npos ? tag.size() : end + 1;
      } else {
        const std::size_t begin = i;
        while (i < tag.size() && !u8::is_white_space(static_cast<unsigned char>(tag[i])) && tag[i] != '>') ++i;
        value = tag.substr(begin, i - begin);
      }
    }
    if (name.empty()) {
      // A stray ">" reads as an empty name and leaves i where it was, so without this step the
      // loop would not end.
      ++i;
      continue;
    }
    if (u8::ascii_iequals(name, wanted)) return value;
  }
  return std::nullopt;
}

// Resolves a link against the page's address and keeps it only if the outcome is https with a
// host, so a mailto or http link gives nothing. References are decoded first, because HTML writes
// the "&" of a query as "&amp;". The fragment is dropped, so links to two sections of a page come
// out the same.
std::optional<std::string> lead_pages_https_link(std::string_view href, const std::optional<url::Url>& base) {
  const std::string decoded = lead_pages_decoded(u8::trim_white_space(href));
  if (decoded.empty() || decoded.size() > 2'048) return std::nullopt;
  const auto parsed = url::parse(decoded, base ? &*base : nullptr);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host()) return std::nullopt;
  return std::string(parsed->href_without_fragment());
}

// For titles and link texts: the same decoding and folding as the page text, with the limit in
// bytes. Pass raw text, since text already decoded would be decoded twice.
std::string lead_pages_clean(std::string_view text, std::size_t limit) {
  LeadPagesText collected(limit);
  collected.add(text);
  return collected.take();
}

// The engine's results page as the run's search port: reading the page is the search. A page that cannot be read
// goes to the model search the engine falls back on, or ends the search with the page's fault kept for the model.
class LeadEnginePageSearch final : public pt::WorkSearchBackend {
 public:
  LeadEnginePageSearch(std::shared_ptr<WorkPageReader> reader, std::shared_ptr<pt::BrowserSearchBackend> engine,
                       std::string address)
      : reader_(std::move(reader)), engine_(std::move(engine)), address_(std::move(address)) {}

  // The identity, estimate, fallback, results address and judgements all come from engine_. Only
  // search_with_context does work of its own.
  pt::SearchBackendIdentity identity() const override { return engine_->identity(); }
  std::optional<core::work::search::WorkSearchFallbackV1> fallback() const override { return engine_->fallback(); }
  std::optional<pt::BrowserResultsPage> results_page_url(
      const core::work::search::WorkPublicSearchScope& request) const override {
    return engine_->results_page_url(request);
  }
  std::optional<core::work::runtime::WorkUsage> estimate(
      const core::work::search::WorkPublicSearchScope& request,
      std::span<const pt::SearchContextItem> context) const override {
    return engine_->estimate(request, context);
  }
  asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> judge_sources(
      core::work::search::WorkPublicSearchScope request,
      core::work::search::WorkProviderSearchEvidenceV1 record) override {
    return engine_->judge_sources(std::move(request), std::move(record));
  }
  asio::awaitable<std::optional<pt::SearchJudgement>> judge_same_request(
      core::work::search::WorkPublicSearchScope request, core::work::search::WorkPublicSearchScope earlier,
      core::work::search::WorkProviderSearchEvidenceV1 earlier_record) override {
    return engine_->judge_same_request(std::move(request), std::move(earlier), std::move(earlier_record));
  }
  asio::awaitable<std::optional<pt::SearchJudgement>> judge_answered(
      core::work::search::WorkPublicSearchScope request,
      core::work::search::WorkProviderSearchEvidenceV1 record) override {
    return engine_->judge_answered(std::move(request), std::move(record));
  }
  // Reads the page at address_, which prepare_lead_search built from the same query, and hands
  // engine_ the links found there as results. The context passed in is used on neither path.
  asio::awaitable<pt::SearchOutcome> search_with_context(core::work::search::WorkPublicSearchScope request,
                                                         std::vector<pt::SearchContextItem> context,
                                                         core::work::runtime::WorkExecutionLimits limits) override {
    static_cast<void>(context);
    auto page = co_await reader_->read_page(address_);
    if (!page) {
      // Set before the fallback search runs, and left set even if that search succeeds.
      // run_lead_search looks at it only when no record came back, so a successful fallback does
      // not report it.
      fault_ = "The search engine's results page could not be read: " + std::string(work_page_fault_text(page.error()));
      if (!engine_->fallback()) co_return pt::SearchRefused{core::work::WorkRefusal::Unavailable};
      co_return co_await engine_->search_with_context(std::move(request), {}, limits);
    }
    fault_.clear();
    // Judged by the address the page reports, not by address_, so after a redirect the links are
    // compared with the site the read ended on. Without a registrable site an empty string is
    // passed.
    const std::string engine_site = core::registrable_site_of_url(page->address).value_or("");
    co_return co_await engine_->search_with_results(std::move(request), results_from_page(*page, engine_site), limits);
  }

  const std::string& page_fault() const { return fault_; }

 private:
  std::shared_ptr<WorkPageReader> reader_;
  std::shared_ptr<pt::BrowserSearchBackend> engine_;
  std::string address_;
  std::string fault_;
};

// What the model reads of a search that gave no record.
std::string lead_search_refusal_text(const work_search::WebSearchOutcome& outcome) {
  if (const auto* ended = std::get_if<work_search::web_search::Ended>(&outcome)) {
    if (ended->kind == work_search::kSearchRefused && ended->refusal == work_search::kSearchNoSources) {
      return "The search gave no results: search once in other words, or read a page you can name.";
    }
    if (ended->kind == work_search::kSearchRefused) {
      return fmt::format("{}. Search once in other words, or read a page you can name.", ended->refusal);
    }
    return "The search did not finish: the run was stopped or ran out of time.";
  }
  const auto& not_run = std::get<work_search::web_search::NotRun>(outcome);
  // The cause goes to the diagnostic log, while the model gets only a general sentence.
  base::write_work_diagnostic(
      fmt::format("work: phase=search refused=not_run cause={}", core::work::to_string(not_run.failure)));
  return "The search could not be sent: the Work could not confirm this run.";
}

}  // namespace

std::string_view work_page_fault_text(WorkPageFault fault) {
  switch (fault) {
    case WorkPageFault::NotPublic: return "The page is not a public https page, so it was not read.";
    case WorkPageFault::Unreachable: return "The page could not be reached.";
    case WorkPageFault::TimedOut: return "The page took too long to answer and was not read.";
    case WorkPageFault::Refused: return "The site answered with an error instead of the page.";
    case WorkPageFault::NotAPage: return "The address holds no page text (it is neither HTML nor text).";
    case WorkPageFault::LocalNotAllowed:
      return "The page is on this computer, and the person has not allowed Work to read pages there, so it was not "
             "read.";
    // The page task's own sentence for a sign-in: a page that failed with it closes its site to the Work's reads.
    case WorkPageFault::SignInAsked:
      return work_agent_reads::kSignInFailureText;
  }
  // Reached only by a value that none of the cases names. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a new one.
  return "The page could not be read.";
}

// Makes one forward pass without building a tree. The text before each "<" goes to the title while
// in_title is set, otherwise to the page text and also to the open link, if there is one; then the
// tag decides where i continues. A paragraph "See this" whose word "this" links to /x gives the
// text "See this" and one link with the text "this" and the address of /x on the page's host,
// provided the page is https.
WorkPageText html_page_text(std::string_view html, std::string_view address) {
  // The cut may fall inside a tag or a character. An unfinished tag ends the loop at the search
  // for ">", and LeadPagesText skips bytes that do not decode.
  if (html.size() > kWorkPageBytes) html = html.substr(0, kWorkPageBytes);
  WorkPageText page;
  page.address = std::string(address);
  const std::optional<url::Url> base = url::parse(address);
  LeadPagesText text(kWorkPageTextBytes);
  std::optional<WorkPageLink> open_link;
  std::string title;
  bool in_title = false;
  // Runs at each "a" tag, opening or closing, and once after the loop, so a link left open ends at
  // the next one or with the page. Its text is gathered raw and decoded here, once. When the page
  // has more links than kWorkPageLinks, the first ones are kept.
  const auto close_link = [&] {
    if (!open_link) return;
    open_link->text = lead_pages_clean(open_link->text, kWorkPageLinkTextBytes);
    if (page.links.size() < kWorkPageLinks) page.links.push_back(std::move(*open_link));
    open_link.reset();
  };

  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    const std::string_view run = html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
    if (in_title) {
      // More raw text is gathered than the title may hold, because decoding and folding shorten
      // it: "&amp;" is five bytes for one. The test and the cut together keep the raw title under
      // eight times kWorkPageTitleBytes.
      if (title.size() < kWorkPageTitleBytes * 4) title.append(run.substr(0, kWorkPageTitleBytes * 4));
    } else {
      text.add(run);
      if (open_link && open_link->text.size() < kWorkPageLinkTextBytes * 4) open_link->text.append(run);
    }
    if (lt == std::string_view::npos) break;
    i = lt;
    // Comments are stepped over before the search for a tag's end, since they may hold a ">" of
    // their own. One that is never closed swallows the rest of the page.
    if (html.substr(i).starts_with("<!--")) {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const std::size_t gt = html.find('>', i);
    if (gt == std::string_view::npos) break;
    std::string_view tag = html.substr(i + 1, gt - i - 1);
    i = gt + 1;
    const bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    std::size_t name_end = 0;
    while (name_end < tag.size() && (u8::is_ascii_alnum(tag[name_end]) || tag[name_end] == '-')) ++name_end;
    if (name_end == 0) continue;  // a declaration, a processing instruction or a stray "<"
    const std::string name = u8::ascii_lower(tag.substr(0, name_end));
    const std::string_view rest = tag.substr(name_end);

    if (name == "title") {
      // Reached for a title outside a skipped head, for instance when the head has no end tag.
      // in_title opens only while no title has been found, and the end tag clears it, so the text
      // after it flows into the page again.
      in_title = !closing && page.title.empty() && title.empty();
      if (closing && !title.empty() && page.title.empty()) page.title = lead_pages_clean(title, kWorkPageTitleBytes);
      continue;
    }
    // A tag that closes itself with "/" has no content to skip, so it goes on to the ordinary
    // handling below.
    if (!closing && lead_pages_is_one_of(name, kLeadPagesHiddenElements) && !rest.ends_with('/')) {
      // The head's title is read before the head is skipped.
      if (name == "head") {
        const std::size_t head_end = html.find("</head", i);
        // Without an end tag this view is empty, so the title search below finds nothing and the
        // title is left to the ordinary title handling.
        const std::string_view head = html.substr(i, head_end == std::string_view::npos ? 0 : head_end - i);
        if (const std::size_t t = head.find("<title"); t != std::string_view::npos) {
          const std::size_t t_open = head.find('>', t);
          const std::size_t t_end = head.find("</title", t);
          if (t_open != std::string_view::npos && t_end != std::string_view::npos && t_open < t_end) {
            page.title = lead_pages_clean(head.substr(t_open + 1, t_end - t_open - 1), kWorkPageTitleBytes);
          }
        }
        if (head_end == std::string_view::npos) continue;  // no end: read the rest as the body
      }
      // The skipped element ends at its own end tag, whatever its case.
      std::size_t end = i;
      while (true) {
        // Stops at each "</" and compares the name behind it, so an end tag of another element
        // written inside a script's text is passed over. If none matches, the rest of the page is
        // dropped.
        end = html.find("</", end);
        if (end == std::string_view::npos) break;
        if (u8::ascii_iequals(html.substr(end + 2, name.size()), name)) break;
        end += 2;
      }
      if (end == std::string_view::npos) {
        i = html.size();
      } else {
        const std::size_t close = html.find('>', end);
        i = close == std::string_view::npos ? html.size() : close + 1;
      }
      continue;
    }
    if (name == "a") {
      // Links do not nest here: a new one first closes the one before it. When the target is not
      // an https link no entry is opened, but the words still reach the page text.
      close_link();
      if (!closing) {
        if (const auto href = lead_pages_attribute(rest, "href")) {
          if (auto link = lead_pages_https_link(*href, base)) open_link = WorkPageLink{std::move(*link), {}};
        }
      }
      continue;
    }
    // Start and end tags both count, so two paragraphs "a" and "b" give two lines even if nothing
    // stands between them.
    if (lead_pages_is_one_of(name, kLeadPagesBlockElements)) text.line();
  }
  close_link();
  // Covers a title whose end tag never came: what was gathered until the page ended is cut to the
  // title's bound.
  if (page.title.empty() && !title.empty()) page.title = lead_pages_clean(title, kWorkPageTitleBytes);
  page.text = text.take();
  return page;
}

// Leaves the title and the links empty, so later code shows the address in the title's place.
WorkPageText plain_page_text(std::string_view text, std::string_view address) {
  if (text.size() > kWorkPageBytes) text = text.substr(0, kWorkPageBytes);
  WorkPageText page;
  page.address = std::string(address);
  LeadPagesText collected(kWorkPageTextBytes);
  std::size_t begin = 0;
  // The bound includes text.size(), so a text that ends in a line feed gets one more, empty round.
  // That round adds nothing, because line() folds repeated boundaries; blank lines vanish for the
  // same reason.
  while (begin <= text.size()) {
    const std::size_t end = text.find('\n', begin);
    // A plain text keeps its lines, but no character reference is read in it.
    const std::string_view line = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    std::string escaped;
    // LeadPagesText decodes references, so each ampersand is first written as one and comes back
    // as itself: "&lt;" in a plain text stays those four characters.
    for (const char c : line) escaped += c == '&' ? std::string_view("&amp;") : std::string_view(&c, 1);
    collected.add(escaped);
    collected.line();
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  page.text = collected.take();
  return page;
}

// Gives the host only when the address names this computer. Nullopt covers an address that does
// not parse as well, so it does not prove that a page is public; run_lead_read asks only after
// lead_read_address has accepted the address.
std::optional<std::string> loopback_page_host(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !core::is_this_computer_url(*parsed)) return std::nullopt;
  return std::string(parsed->host());
}

LocalPageSites::LocalPageSites(Store store, bool private_run) : store_(std::move(store)) {
  rules_.private_run = private_run;
}

asio::awaitable<bool> LocalPageSites::admitted(std::string host, Ask ask) {
  // The permit is held until the coroutine returns, through the store lookup and the question to
  // the person, and so covers the reads and writes of looked_up_ and rules_ in between.
  const wl::StepGatePermit turn = co_await turn_->acquire(1);
  // A private run is refused before the store is looked at or the person is asked.
  if (rules_.private_run) co_return false;
  // The standing answer is read once per run: the person's answers during the run are the run's own from then on.
  if (std::ranges::find(looked_up_, host) == looked_up_.end()) {
    // Noted before the lookup and whatever it returns, so a host without a standing decision is
    // not looked up again. Only a real decision goes into rules_.
    looked_up_.push_back(host);
    const std::uint8_t standing = store_.standing ? co_await store_.standing(host) : wl::kSiteDecisionNone;
    if (standing != wl::kSiteDecisionNone) rules_.decisions.push_back(wl::SiteDecision{host, standing});
  }
  const wl::SiteAccessState state = wl::site_access_state(rules_, host, true);
  if (std::holds_alternative<wl::SiteAsk>(state)) {
    const wl::SiteConsentQuestion question = wl::build_site_consent_question({work_commands::site_display_name(host)});
    // Without an ask function the question counts as unanswered, and the host is not admitted this
    // time.
    const std::optional<std::string> answer = ask ? co_await ask(question) : std::nullopt;
    // No answer decides nothing: the next read of the host asks again.
    if (!answer) co_return false;
    const std::uint8_t decision = wl::map_consent_answer(question, *answer);
    // The answer enters the run's own rules first, so it holds for later reads of this host. Only
    // an "always" is also handed to the store.
    wl::record_site_answer(rules_, host, decision);
    if (decision == wl::kSiteAnswerAlways && store_.keep_always) co_await store_.keep_always(host);
  }
  // The verdict is read from rules_ and not from the answer, so a standing decision and a fresh
  // one pass the same test.
  co_return wl::work_may_visit_site(rules_, host);
}

// Makes the ask function that LocalPageSites::admitted awaits. The lambda is a coroutine, and its
// captures live in the closure, not in the coroutine's frame, so the closure must outlive the
// awaitable it returns; admitted sees to that by holding ask as a by-value parameter.
LocalPageSites::Ask local_site_question(std::shared_ptr<wl::LeadRun> lead, std::uint8_t resumed) {
  return [lead = std::move(lead),
          resumed](wl::SiteConsentQuestion question) -> asio::awaitable<std::optional<std::string>> {
    const wl::PersonAnswer answer =
        co_await wl::ask_person_and_wait(lead->handle, *lead->store,
                                         wl::RunQuestion{std::move(question.prompt), std::move(question.options),
                                                         core::work::runtime::WorkAskPurposeV1::Entry});
    // An outcome other than an answer returns without touching the run status here. After an
    // answer, the status goes to the value the caller chose in resumed.
    if (answer.kind != wl::PersonAnswerKind::Answered) co_return std::nullopt;
    lead->store->set_run_status(resumed);
    co_return answer.text;
  };
}

// Brings an address into the one form the rest of the road uses: run_lead_read fetches it and
// compares it with the page's own address to notice a redirect.
std::optional<std::string> lead_read_address(std::string_view url) {
  const std::string_view trimmed = u8::trim_white_space(url);
  // An address on this computer keeps its scheme, so http stays http there. The second parse
  // cannot fail, as loopback_page_host has just parsed the same text.
  if (loopback_page_host(trimmed)) return std::string(url::parse(trimmed)->href());
  std::string address(trimmed);
  if (u8::ascii_lower(trimmed.substr(0, 7)) == "http://") address = "https://" + address.substr(7);
  const auto parsed = url::parse(address);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host() || parsed->host().empty()) return std::nullopt;
  return std::string(parsed->href());
}

// Checks a step's text before it runs: nullopt lets it go ahead, a sentence tells the model what
// to correct. Every step other than "web_search" is checked as a page read.
std::optional<std::string> lead_step_refusal(std::string_view step, const std::optional<std::string>& text) {
  if (step == "web_search") {
    if (!text || u8::is_blank(*text)) return "query is required";
    // The bar counts only with a space on both sides, so "a|b" passes as one query while "a | b"
    // is turned back.
    if (text->find(';') != std::string::npos || text->find(" | ") != std::string::npos) {
      return "query is one question: search each question in its own call";
    }
    return std::nullopt;
  }
  if (!text || u8::is_blank(*text)) return "url is required";
  if (!lead_read_address(*text)) {
    return "url is not a page address: give the page's full https address, such as https://example.com/pricing";
  }
  return std::nullopt;
}

std::optional<std::string> lead_results_page_address(const pt::BrowserSearchBackend& backend, std::string_view query) {
  const std::string id(core::search::search_engine_id(backend.engine()));
  const core::work::search::WorkPublicSearchScope request{core::work::search::WorkSearchProvider::Browser, id,
                                                          std::string(query)};
  const auto page = backend.results_page_url(request);
  if (!page) return std::nullopt;
  // DuckDuckGo's own results page is built by its scripts; its plain form lists the same results without them.
  if (backend.engine() == core::search::SearchEngine::DuckDuckGo && page->url.host() == "duckduckgo.com") {
    std::string plain = "https://html.duckduckgo.com/html/";
    // The query string is carried over whole and still encoded, so only the host and the path
    // change.
    if (const auto q = page->url.query()) plain += "?" + std::string(*q);
    return plain;
  }
  return std::string(page->url.href());
}

// Turns a page's links into results in page order. Links to the engine's own site are unwrapped or
// dropped, and links to the same target are merged. With duckduckgo.com as the engine's site, a
// link there whose uddg pair names an https page on another site becomes a result for that page,
// while a link without such a pair is skipped.
std::vector<pt::BrowserSearchResult> results_from_page(const WorkPageText& page, std::string_view engine_site) {
  std::vector<pt::BrowserSearchResult> results;
  for (const WorkPageLink& link : page.links) {
    std::string target = link.address;
    // An engine's own redirect link names its target in a query pair.
    if (const auto parsed = url::parse(target)) {
      const std::optional<std::string> site = core::registrable_site_of_url(target);
      if (site && *site == engine_site) {
        std::optional<std::string> named;
        if (const auto query = parsed->query()) {
          for (const url::FormPair& pair : url::parse_form_urlencoded(*query)) {
            if (pair.name == "uddg" || pair.name == "q" || pair.name == "url" || pair.name == "u") {
              // The pair's value is already decoded, which is why it can be tested for a plain
              // https prefix. If several pairs qualify, the last one is taken.
              if (pair.value.starts_with("https://")) named = pair.value;
            }
          }
        }
        if (!named) continue;
        target = std::move(*named);
      }
    }
    const auto checked = url::parse(target);
    if (!checked || checked->scheme() != "https" || !checked->has_host()) continue;
    const std::optional<std::string> site = core::registrable_site_of_url(target);
    // Tested again on the final target, because an unwrapped link may lead back to the engine's
    // site. A target without a registrable site is dropped as well.
    if (!site || *site == engine_site) continue;
    // The fragment goes before the comparison, so a link to a section of a page counts as a repeat
    // of that page.
    target = std::string(checked->href_without_fragment());
    const auto earlier = std::ranges::find(results, target, &pt::BrowserSearchResult::url);
    if (earlier != results.end()) {
      // The first link to a page gives the title. A later one becomes the snippet if its text is
      // longer than that title, and only the first such text is kept: after "Pricing", a repeat
      // reading "Plans and pricing for teams" is taken.
      if (!earlier->snippet && link.text.size() > earlier->title.size()) earlier->snippet = link.text;
      continue;
    }
    // A link without words, such as one around an image, is not stored, so a later link to the
    // same page can still supply the title.
    if (u8::is_blank(link.text)) continue;
    results.push_back({std::move(target), link.text, std::nullopt});
  }
  return results;
}

// Reduces a query to its distinct lower-case words in sorted order: "Rust async rust" and "async
// Rust" both give "async rust". Punctuation stays part of its word, and a blank query gives an
// empty key.
std::string lead_search_key(std::string_view query) {
  std::vector<std::string> words;
  const std::string lower = u8::to_lower_full(query);
  std::size_t pos = 0;
  std::size_t begin = 0;
  const auto flush = [&](std::size_t end) {
    // Nothing is added between two neighbouring spaces, where end equals begin.
    if (end > begin) words.emplace_back(lower.substr(begin, end - begin));
  };
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = u8::next(lower, pos);
    if (!c) {
      pos = at + 1;
      continue;
    }
    if (u8::is_white_space(*c)) {
      flush(at);
      begin = pos;
    }
  }
  flush(lower.size());
  // The sort has to come first, since unique removes only neighbouring repeats.
  std::ranges::sort(words);
  const auto [first, last] = std::ranges::unique(words);
  words.erase(first, last);
  std::string key;
  for (const std::string& word : words) key += (key.empty() ? "" : " ") + word;
  return key;
}

core::work::runtime::WorkPageRecordV1 lead_page_record(const wl::WorkRunHandle& run, core::work::ids::WorkArtifactId id,
                                                      const WorkPageText& page) {
  namespace rt = core::work::runtime;
  rt::WorkPageRecordV1 record;
  record.id = id;
  record.node = run.node;
  record.attempt = run.attempt;
  record.page.url = page.address;
  // Both cuts fall on character boundaries, so a stored copy may be a few bytes shorter than its
  // bound.
  record.page.title = page.title.substr(0, u8::floor_char_boundary(page.title, rt::kPageEvidenceTitleBytes));
  record.page.text = page.text.substr(0, u8::floor_char_boundary(page.text, rt::kPageEvidenceTextBytes));
  // This is the size of the text before the cut, not of the HTML. For a text of 10000 bytes under
  // a bound of 4000, the record holds at most 4000, bytes says 10000 and truncated is true.
  record.page.bytes = static_cast<std::uint32_t>(page.text.size());
  record.page.truncated = record.page.text.size() < page.text.size();
  return record;
}

std::string lead_page_source_refusal(std::string_view key) {
  return fmt::format(
      "sources names {}, a page this run read that the Work could not keep: an object rests only on what the Work "
      "holds. Cite the search result that lists the page, or name the page in the object's text",
      key);
}

// Registers the page in the run as a source and returns the key to cite it by. The id in read must
// be the one under which the page's step record was stored, because it ties the source to that
// record.
std::string keep_lead_page_source(wl::WorkRunHandle& run, const WorkPageText& page,
                                  core::work::ids::WorkArtifactId read) {
  wl::FoundPageRecord record;
  record.read_id = read;
  record.address = page.address;
  if (!page.title.empty()) record.texts.push_back(page.title);
  // The source keeps the page's opening, so that a claim about what it showed can be checked against it.
  record.captured_text = page.text.substr(0, u8::floor_char_boundary(page.text, wl::kPageRecordCopyMaxBytes));
  std::string key = wl::mint_page_source_key(run, record, page.address);
  wl::remember_page_url(run, page.address);
  return key;
}

std::string lead_page_text(const WorkPageText& page, std::string_view key, std::string_view note) {
  std::string out = fmt::format("{} ({})\n{}\n", page.title.empty() ? page.address : page.title, key, page.address);
  if (!note.empty()) out += fmt::format("{}\n", note);
  // Cut only for showing: the step record and the source take their own copies from the full page
  // text, each with its own bound.
  out += page.text.empty() ? std::string("The page gave nothing usable.")
                           : u8::clip_with_ellipsis(page.text, kLeadPageTextShown);
  out += "\n";
  return out;
}

// The address in asked must be the one from lead_read_address, as in run_lead_read. With the text
// as first typed, a mere change of form would be reported as a redirect.
std::string render_lead_page(wl::WorkRunHandle& run, std::string_view asked, const WorkPageText& page,
                             core::work::ids::WorkArtifactId read) {
  const std::string key = keep_lead_page_source(run, page, read);
  std::string out;
  if (page.address != asked) {
    out += fmt::format("{} redirects to {}; this is a read of {}.\n", asked, page.address, page.address);
  }
  return out + lead_page_text(page, key, {});
}

asio::awaitable<LeadPageAnswer> run_lead_read(LeadPageRoad road, std::shared_ptr<wl::WorkRunHandle> run,
                                              std::string address) {
  // The arguments are held by value for the length of the coroutine. A missing reader or an
  // unusable address ends the read with no step recorded, while a page that fails or is not
  // admitted is recorded as a failed step.
  const std::optional<std::string> read = lead_read_address(address);
  if (!road.reader) co_return LeadPageAnswer{std::string(kLeadReadUnavailableText), true};
  if (!read) co_return LeadPageAnswer{std::string(work_page_fault_text(WorkPageFault::NotPublic)), true};
  core::work::runtime::step_kind::Read step;
  step.url = *read;
  const std::optional<std::string> local = loopback_page_host(*read);
  // Starts out as the refusal, so a local page that is not admitted, or a road without
  // local_sites, ends here with that fault and the reader is never called.
  std::expected<WorkPageText, WorkPageFault> page = std::unexpected(WorkPageFault::LocalNotAllowed);
  if (!local) {
    const LeadPageActivityHold shown(road.activity.get(), false);
    page = co_await road.reader->read_page(*read);
  } else if (road.local_sites && co_await road.local_sites->admitted(*local, road.ask_site)) {
    // The run reads only once the person's word is in: while it is asked, the run waits on the person.
    const LeadPageActivityHold shown(road.activity.get(), false);
    page = co_await road.reader->read_local_page(*read);
  }
  if (!page) {
    std::string refused(work_page_fault_text(page.error()));
    if (road.steps) co_await road.steps->record_page_step(*run, LeadPageStep{step, true, refused, road.part, {}, {}, {}});
    co_return LeadPageAnswer{std::move(refused), true};
  }
  // The step keeps what the page showed, so that the objects citing it rest on a record of the Work.
  const core::work::ids::WorkArtifactId id = core::work::ids::WorkArtifactId::generate();
  // The same id goes into this record and into the source that render_lead_page mints below. The
  // record is handed over first, so the model does not see a key before that.
  if (road.steps) {
    co_await road.steps->record_page_step(
        *run, LeadPageStep{std::move(step), false, page->title.empty() ? page->address : page->title, road.part, {},
                           lead_page_record(*run, id, *page), {}});
  }
  co_return LeadPageAnswer{render_lead_page(*run, *read, *page, id), false};
}

// Chooses where a search goes: to the model when both model_search and model_choice are set,
// otherwise to the engine's results page. Nullopt means that neither can be set up. The limits are
// not filled in here; run_lead_search sets them just before the step runs.
std::optional<LeadSearchPreparation> prepare_lead_search(const LeadPageRoad& road, std::string_view query) {
  namespace ws = core::work::search;
  LeadSearchPreparation prepared;
  work_search::WebSearchStep& step = prepared.step;
  if (road.model_search && road.model_choice) {
    // The grant gives the run's searches to a model: no engine's page is read.
    step.request = ws::WorkPublicSearchScope{road.model_choice->provider, road.model_choice->model, std::string(query)};
    step.port = road.model_search;
  } else {
    if (!road.reader || !road.search) return std::nullopt;
    std::optional<std::string> address = lead_results_page_address(*road.search, query);
    if (!address) return std::nullopt;
    step.request = ws::WorkPublicSearchScope{ws::WorkSearchProvider::Browser,
                                             std::string(core::search::search_engine_id(road.search->engine())),
                                             std::string(query)};
    auto engine_page = std::make_shared<LeadEnginePageSearch>(road.reader, road.search, std::move(*address));
    // The closure shares ownership of the port, so the fault can still be read after the step, and
    // the port with it, has been moved into the search. On the model's road page_fault stays
    // empty.
    prepared.page_fault = [engine_page] { return engine_page->page_fault(); };
    step.port = std::move(engine_page);
  }
  if (road.search_permits) {
    // Wrapped last, so a model's search and an engine's both go through the permits. The
    // page_fault closure keeps the unwrapped port, which holds the fault.
    step.port = std::make_shared<work_search::PooledSearchBackend>(std::move(step.port), road.search_permits);
  }
  step.reuse = road.reuse;
  return prepared;
}

core::work::runtime::WorkProviderSearchRecordV1 lead_search_record(const wl::WorkRunHandle& run,
                                                                   const work_search::web_search::Admitted& admitted) {
  core::work::runtime::WorkProviderSearchRecordV1 evidence;
  evidence.id = admitted.id;
  evidence.node = run.node;
  evidence.attempt = run.attempt;
  evidence.evidence = admitted.record;
  return evidence;
}

wl::seams::StoredSearch lead_stored_search(const core::work::runtime::WorkProviderSearchRecordV1& evidence,
                                           core::work::ids::WorkStepId step) {
  namespace ws = core::work::search;
  wl::seams::StoredSearch search;
  search.step = step;
  search.read = evidence.id;
  // Provider Browser marks a results page: its citations are filed as results, those of a model's
  // search as sources, and render_lead_search picks the renderer by the same flag.
  search.results_page = evidence.evidence.provider == ws::WorkSearchProvider::Browser;
  search.answer = evidence.evidence.answer;
  // For a browser search, prepare_lead_search puts the engine's id where a model search has the
  // model's name, so the id is read from that field.
  if (search.results_page) search.engine_id = evidence.evidence.model;
  for (const auto& citation : evidence.evidence.citations) {
    (search.results_page ? search.results : search.sources).push_back({citation.title, citation.url, citation.snippet});
  }
  return search;
}

std::string render_lead_search(wl::WorkRunHandle& run, const wl::seams::StoredSearch& search) {
  return search.results_page ? wl::render_search_results(run, search) : wl::render_answered_search(run, search);
}

asio::awaitable<LeadPageAnswer> run_lead_search(LeadPageRoad road, std::shared_ptr<wl::WorkRunHandle> run,
                                                std::string query) {
  namespace rt = core::work::runtime;
  // Captures by reference, which holds because it is awaited within this coroutine, whose frame
  // keeps road, run and query alive. The text comes by value, as it is used again after the wait.
  const auto failed_step = [&](std::string text) -> asio::awaitable<LeadPageAnswer> {
    if (road.steps) {
      co_await road.steps->record_page_step(
          *run, LeadPageStep{rt::step_kind::Search{query}, true, text, road.part, {}, {}, {}});
    }
    co_return LeadPageAnswer{std::move(text), true};
  };
  std::optional<LeadSearchPreparation> prepared = prepare_lead_search(road, query);
  if (!prepared) co_return LeadPageAnswer{std::string(kLeadSearchUnavailableText), true};
  // Taken right before the search, so the step gets what the run still has left at that moment.
  prepared->step.limits = wl::remaining_run_limits(*run);
  const work_search::WebSearchOutcome outcome =
      co_await work_search::run_web_search_step(run, std::move(prepared->step));

  const auto* admitted = std::get_if<work_search::web_search::Admitted>(&outcome);
  const auto* ended = std::get_if<work_search::web_search::Ended>(&outcome);
  // What the search spent is the run's, whether or not it found anything; its operation is the lead's step.
  const wl::StepUsage spent = admitted ? admitted->usage : ended ? ended->usage : wl::StepUsage{};
  // The step count is tallied as 0, while the recorded usage further down keeps spent.steps. An
  // outcome that is neither Admitted nor Ended spent nothing and tallies zeros.
  wl::tally_run_usage(*run, wl::StepUsage{spent.tokens, spent.cost_micro_usd, 0, spent.estimated});
  if (admitted == nullptr) {
    // When the results page itself could not be read, that sentence is recorded as a failed step
    // and shown. Other endings without a record return the refusal text and record no step here.
    if (prepared->page_fault) {
      if (std::string fault = prepared->page_fault(); !fault.empty()) co_return co_await failed_step(std::move(fault));
    }
    co_return LeadPageAnswer{lead_search_refusal_text(outcome), true};
  }
  rt::WorkProviderSearchRecordV1 evidence = lead_search_record(*run, *admitted);
  const wl::seams::StoredSearch search = lead_stored_search(evidence, core::work::ids::WorkStepId::generate());
  // Counted now, and the stored search is built above, because evidence is moved into the step
  // below. The rendered text is made from search and does not need it any more.
  const std::size_t found = evidence.evidence.citations.size();
  // A reused search is the record the run already keeps, under its own sources: it is shown again, not stored twice.
  if (road.steps && !admitted->reused) {
    const rt::WorkUsage usage{spent.tokens, spent.cost_micro_usd, spent.steps,
                              spent.estimated ? rt::WorkUsageAccounting::ConservativeReservation
                                              : rt::WorkUsageAccounting::Exact};
    co_await road.steps->record_page_step(
        *run, LeadPageStep{rt::step_kind::Search{query}, false, fmt::format("{} results", found), road.part,
                           std::move(evidence), {}, usage});
  }
  co_return LeadPageAnswer{render_lead_search(*run, search), false};
}

}  // namespace nomvel::app::work_runtime
