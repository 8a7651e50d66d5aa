/*
 * Classifies a link or button as a cookie-consent control by matching its label against fixed
 * phrase lists, then checks that it sits inside something that reads as a cookie notice. The
 * search for the notice climbs the control's ancestors up to the document, and falls back to
 * nearby nodes in frame order. Spans travel as half-open index pairs into the frame's nodes. A
 * span that asks for typed text or holds a secret node never counts as a notice, whichever route
 * found it.
 */
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "../site_work/node_walk.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
namespace utf8 = core::utf8;
using obs::SemanticRole;

constexpr std::array<std::string_view, 12> kNoticeCookieWords = {
    "cookie",     "cookies",      "your privacy",  "privacy choices", "privacy settings",      "ciasteczek",
    "ciasteczka", "pliki cookie", "plików cookie", "consent",         "tracking technologies", "zgody",
};
// Two entries embed accept phrases: "nie zgadzam się" holds "zgadzam się" and "nie akceptuję"
// holds "akceptuję". Such labels read as refusals only because this list is consulted before the
// accept list.
constexpr std::array<std::string_view, 32> kNoticeRejectPhrases = {
    "reject",
    "reject all",
    "reject cookies",
    "reject optional cookies",
    "decline",
    "decline all",
    "decline optional cookies",
    "refuse",
    "refuse all",
    "deny",
    "deny all",
    "necessary only",
    "only necessary",
    "necessary cookies only",
    "only necessary cookies",
    "use necessary cookies only",
    "essential only",
    "only essential",
    "essential cookies only",
    "only essential cookies",
    "strictly necessary only",
    "continue without accepting",
    "odrzuć",
    "odrzuć wszystkie",
    "tylko niezbędne",
    "nie zgadzam się",
    "nie akceptuję",
    "alle ablehnen",
    "nur notwendige",
    "tout refuser",
    "refuser",
    "rechazar todo",
};
constexpr std::array<std::string_view, 17> kNoticeAcceptPhrases = {
    "accept",       "accept all",    "accept cookies",     "accept all cookies",
    "agree",        "i agree",       "agree and continue", "allow",
    "allow all",    "allow cookies", "allow all cookies",  "akceptuj",
    "akceptuję",    "zgadzam się",   "alle akzeptieren",   "tout accepter",
    "aceptar todo",
};
constexpr std::array<std::string_view, 12> kNoticeManagePhrases = {
    "settings",    "cookie settings", "manage",  "manage preferences", "manage cookies", "customize", "customise",
    "preferences", "more options",    "options", "ustawienia",         "zarządzaj",
};
// These words are too common to match inside longer labels, so they are compared with the whole
// label only.
constexpr std::array<std::string_view, 11> kNoticeAcknowledgePhrases = {
    "ok",           "okay",       "got it",   "close",   "dismiss",   "continue",
    "i understand", "understood", "rozumiem", "zamknij", "kontynuuj",
};
// The trailing dot makes this a full first host label: consent.example.com matches, while
// consents.example.com and example.com do not.
constexpr std::string_view kConsentHostPrefix = "consent.";

struct Lists {
  PhraseList cookie{kNoticeCookieWords};
  PhraseList reject{kNoticeRejectPhrases};
  PhraseList accept{kNoticeAcceptPhrases};
  PhraseList manage{kNoticeManagePhrases};
  PhraseList acknowledge{kNoticeAcknowledgePhrases};
};

// Built on the first call and shared by every later one, so the returned reference stays valid
// between calls.
const Lists& lists() {
  static const Lists built;
  return built;
}

bool mentions_cookie_word_of(const SemanticNode& node) {
  return contains_listed_phrase(control_label(node), lists().cookie);
}

bool takes_typed_text(const SemanticNode& node) {
  return obs::role_is_any_of(
      node.role, {SemanticRole::Textbox, SemanticRole::Password, SemanticRole::Searchbox, SemanticRole::Spinbutton});
}

// A notice takes no typed input and shows nothing secret: a form that asks for either is more than a cookie answer.
bool takes_no_entry(std::span<const SemanticNode> nodes) {
  return std::ranges::none_of(nodes, [](const SemanticNode& node) {
    return takes_typed_text(node) || node.sensitivity == obs::Sensitivity::Secret;
  });
}

bool consent_host_of(const SemanticFrame& frame) {
  const url::Url& address = frame.identity.origin;
  if (!address.has_host()) return false;
  const std::string_view host = address.host();
  return host.size() >= kConsentHostPrefix.size() && host.starts_with(kConsentHostPrefix);
}

// Turns a view into a half-open index pair; start must be the frame index of the view's first
// node. A start of 4 and 3 nodes give {4, 7}.
std::pair<std::size_t, std::size_t> bounds_of(std::size_t start, std::span<const SemanticNode> span) {
  return {start, start + span.size()};
}

// A banner built from sibling blocks: the cookie text lies just before the control, or just after it.
std::optional<std::pair<std::size_t, std::size_t>> banner_span(const SemanticNode& node, const SemanticFrame& frame) {
  const std::string label = control_label(node);
  const Lists& l = lists();
  // Stricter than consent_control_kind: the whole label must equal a listed phrase, because
  // nearness is weaker evidence than a shared ancestor. A control accepted there for merely
  // containing a phrase gets no banner here.
  if (!equals_listed_phrase(label, l.reject) && !equals_listed_phrase(label, l.accept) &&
      !equals_listed_phrase(label, l.manage) && !equals_listed_phrase(label, l.acknowledge)) {
    return std::nullopt;
  }
  // Looked up by ref to obtain the position in the frame; a node absent from this frame has no
  // neighbours to examine.
  const auto at = std::ranges::find_if(frame.nodes, [&](const SemanticNode& n) { return n.ref == node.ref; });
  if (at == frame.nodes.end()) return std::nullopt;
  const std::size_t position = static_cast<std::size_t>(at - frame.nodes.begin());
  std::optional<std::pair<std::size_t, std::size_t>> run;
  // The nearest match wins, since the loop stops once run is set. Keeping back at or below
  // position stops the unsigned index from wrapping. With the control at 10 and cookie text at 8,
  // run is {8, 11}, which includes the control.
  for (std::size_t back = 1; back <= kBannerLookBack && back <= position && !run; ++back) {
    if (mentions_cookie_word_of(frame.nodes[position - back])) run = std::pair{position - back, position + 1};
  }
  // Tried only when nothing was found before the control. With the control at 10 and cookie text
  // at 12, run is {10, 13}.
  for (std::size_t ahead = 1; ahead <= kBannerLookAhead && position + ahead < frame.nodes.size() && !run; ++ahead) {
    if (mentions_cookie_word_of(frame.nodes[position + ahead])) run = std::pair{position, position + ahead + 1};
  }
  if (!run) return std::nullopt;
  const auto nodes = std::span<const SemanticNode>(frame.nodes).subspan(run->first, run->second - run->first);
  // The run already holds a cookie word, so in effect this rejects runs containing an entry field
  // or a secret node.
  if (!span_is_consent_notice(nodes)) return std::nullopt;
  return run;
}

}  // namespace

bool mentions_cookie_word(const SemanticNode& node) { return mentions_cookie_word_of(node); }

bool is_consent_host(const SemanticFrame& frame) { return consent_host_of(frame); }

// Judges the label alone, so a result other than NotConsent does not show that the control belongs
// to a notice; consent_control_in_notice adds that test.
ConsentControl consent_control_kind(const SemanticNode& node) {
  if (node.role != SemanticRole::Link && node.role != SemanticRole::Button) return ConsentControl::NotConsent;
  const std::string label = control_label(node);
  // The limit counts UTF-8 bytes, so accented letters such as "ę" use two each.
  if (utf8::is_blank(label) || label.size() > kConsentControlLabelBytes) return ConsentControl::NotConsent;
  // Must precede the phrase tests: a label that both agrees and buys, deletes or sends is not a
  // mere consent answer.
  if (holds_cart_purchase_or_destructive_phrase(label) || holds_send_word(label)) return ConsentControl::NotConsent;
  const Lists& l = lists();
  // The order decides labels that match several lists. "Accept only necessary cookies" holds both
  // "accept" and "only necessary", and comes out as Reject.
  if (contains_listed_phrase(label, l.reject)) return ConsentControl::Reject;
  if (contains_listed_phrase(label, l.manage)) return ConsentControl::Manage;
  if (contains_listed_phrase(label, l.accept)) return ConsentControl::Accept;
  if (equals_listed_phrase(label, l.acknowledge)) return ConsentControl::Acknowledge;
  return ConsentControl::NotConsent;
}

// An empty span is not a notice, as no node in it can mention cookies.
bool span_is_consent_notice(std::span<const SemanticNode> nodes) {
  return std::ranges::any_of(nodes, mentions_cookie_word) && takes_no_entry(nodes);
}

std::optional<std::pair<std::size_t, std::size_t>> consent_notice_span(const SemanticNode& node,
                                                                       const SemanticFrame& frame) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  // Returning true from the callback ends the walk, and returning false moves on to the next
  // ancestor. An ancestor that is too large or lacks a cookie word does not end the search.
  node_walk::find_ancestor(node, frame, [&](std::size_t index) {
    const SemanticNode& ancestor = frame.nodes[index];
    const auto span = node_span(frame, index);
    const std::size_t limit = ancestor.role == SemanticRole::Dialog ? kDialogNoticeNodes : kPlainNoticeNodes;
    if (span.size() <= limit && span_is_consent_notice(span)) {
      found = bounds_of(index, span);
      return true;
    }
    if (ancestor.role != SemanticRole::Document) return false;
    // The document ends the walk. A page titled by a cookie heading, or served by a consent host, is itself the
    // notice; on a consent host no node need say "cookie", since the host says it for the page.
    const bool cookie_heading = std::ranges::any_of(
        span, [](const SemanticNode& n) { return n.role == SemanticRole::Heading && mentions_cookie_word_of(n); });
    // The page gets the larger dialog limit here, having already failed the plain check above.
    // Without a cookie heading, only a consent host qualifies, and the ban on entry fields holds
    // in both cases.
    const bool page_is_notice =
        span.size() <= kDialogNoticeNodes &&
        (cookie_heading ? span_is_consent_notice(span) : consent_host_of(frame) && takes_no_entry(span));
    if (page_is_notice) found = bounds_of(index, span);
    // Stops even when the page is no notice; found then stays empty and the banner search takes
    // over.
    return true;
  });
  if (found) return found;
  return banner_span(node, frame);
}

// The label test runs first, so the ancestor walk is skipped for controls whose wording already
// rules them out.
ConsentControl consent_control_in_notice(const SemanticNode& node, const SemanticFrame& frame) {
  const ConsentControl kind = consent_control_kind(node);
  if (kind == ConsentControl::NotConsent || !consent_notice_span(node, frame)) return ConsentControl::NotConsent;
  return kind;
}

}  // namespace nomvel::work_composition::open_objective
