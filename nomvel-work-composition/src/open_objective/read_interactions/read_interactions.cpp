/*
 * Sorts a control of a page snapshot into the kind of reading interaction it permits, with Refused
 * as the answer wherever a check fails or cannot be settled. read_interaction_class checks the
 * node, the first frame and the shown dialogs, then passes a click to classify_read_click, which
 * judges by name, role and activation. A refusal there gets one second look: a button that answers
 * a cookie dialog is still let through. The dialog helpers rely on parent being an index into
 * frame.nodes and on each subtree lying as one run of deeper nodes right after its root. Nothing
 * is kept between calls.
 */
#include "nomvel/work_composition/open_objective/read_interactions/read_interactions.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/work_composition/open_objective/read_interactions/element_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
namespace utf8 = core::utf8;

// Words that name a purchase, a message, an account change or a commitment, compared as whole words of a name.
constexpr std::array<std::string_view, 39> kConsequentialWords = {
    "buy",      "pay",      "bag",      "book",      "rent",      "send",       "post",        "save",
    "cart",     "order",    "erase",    "login",     "allow",     "agree",      "submit",      "delete",
    "remove",   "upload",   "logout",   "signin",    "accept",    "basket",     "payment",     "reserve",
    "publish",  "install",  "signout",  "consent",   "confirm",   "account",    "purchase",    "checkout",
    "download", "password", "wishlist", "subscribe", "authorize", "newsletter", "unsubscribe",
};
// Searched as plain text of the lower-cased name, so "Sign in to continue" is caught as well.
constexpr std::array<std::string_view, 3> kSignInPhrases = {"sign in", "sign up", "log in"};
// Compared with the whole trimmed, lower-cased name: " Close " matches, "Close menu" does not.
constexpr std::array<std::string_view, 7> kDismissalLabels = {
    "close", "dismiss", "not now", "decline", "reject all", "necessary only", "continue without accepting",
};
// Also whole names, but these may lead further in, so the dialog around them must hold no
// commitment as well.
constexpr std::array<std::string_view, 2> kEntryLabels = {"enter", "continue"};
// Looked for as whole consecutive words in the names and texts of a dialog, not in the name of the
// clicked control.
constexpr std::array<std::string_view, 20> kCommitmentPhrases = {
    "confirm", "payment", "purchase",  "place order", "checkout", "sign in", "sign up",
    "log in",  "log out", "authorize", "permission",  "accept",   "agree",   "subscribe",
    "delete",  "remove",  "send",      "publish",     "submit",   "save",
};

// A button that mentions one of these opens choices and gives no answer, so this list is tested
// before the other two.
constexpr std::array<std::string_view, 8> kSettingsPhrases = {
    "settings", "manage", "customize", "preferences", "ustawienia", "zarządzaj", "ustaw", "preferencje",
};
// Must be tested before kAcceptPhrases: "nie zgadzam się" holds "zgadzam się" from that list and
// would otherwise pass as an acceptance.
constexpr std::array<std::string_view, 16> kRejectPhrases = {
    "reject",
    "reject all",
    "decline",
    "refuse",
    "deny",
    "necessary only",
    "only necessary",
    "necessary cookies only",
    "essential only",
    "only essential",
    "continue without accepting",
    "odrzuć",
    "odrzuć wszystkie",
    "tylko niezbędne",
    "nie zgadzam się",
    "nie akceptuję",
};
// Words as general as "ok" and "continue" are listed, so a match means consent only together with
// cookie_dialog_span, as read_interaction_class requires.
constexpr std::array<std::string_view, 12> kAcceptPhrases = {
    "accept", "accept all", "agree",    "i agree",  "allow all",   "ok",
    "okay",   "got it",     "continue", "akceptuj", "zgadzam się", "rozumiem",
};

// Needs the caller to trim and lower-case the text first, since the comparison is exact.
template <std::size_t N>
bool equals_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (const std::string_view entry : list) {
    if (text == entry) return true;
  }
  return false;
}

bool is_public(const SemanticNode& node) { return node.sensitivity == obs::Sensitivity::Public; }

// A name that is present but empty counts as no name.
bool has_name(const SemanticNode& node) { return node.name.has_value() && !node.name->empty(); }

// The positions from the node's parent up to its root; none when a parent lies outside the list. The walk is
// bounded by the list's length, so a model whose parent links form a loop is refused rather than followed forever.
std::optional<std::vector<std::size_t>> ancestor_positions(const SemanticNode& node, const SemanticFrame& frame) {
  std::vector<std::size_t> positions;
  std::optional<std::uint16_t> parent = node.parent;
  while (parent) {
    // The range test has to come before the index is used below. In a list of three nodes a sound
    // chain has at most two ancestors, so a fourth step can only come from a loop.
    if (*parent >= frame.nodes.size() || positions.size() >= frame.nodes.size()) return std::nullopt;
    positions.push_back(*parent);
    parent = frame.nodes[*parent].parent;
  }
  return positions;
}

// The position of the nearest dialog above the node; none without one or past a parent outside the list.
std::optional<std::size_t> nearest_dialog(const SemanticNode& node, const SemanticFrame& frame) {
  // Starts at the parent, so a dialog is not reported as its own surrounding dialog.
  std::optional<std::uint16_t> parent = node.parent;
  for (std::size_t steps = 0; parent; ++steps) {
    if (*parent >= frame.nodes.size() || steps >= frame.nodes.size()) return std::nullopt;
    const SemanticNode& above = frame.nodes[*parent];
    if (above.role == obs::SemanticRole::Dialog) return *parent;
    parent = above.parent;
  }
  return std::nullopt;
}

// The node at `start` and the following nodes deeper than it.
std::size_t span_end(const SemanticFrame& frame, std::size_t start) {
  // With depths 1, 2, 3, 2, 1 and start 0, positions 1 to 3 are deeper and position 4 stops the
  // loop, so the result is 4. A node without children gives start + 1. The start must be a valid
  // position.
  std::size_t end = start + 1;
  while (end < frame.nodes.size() && frame.nodes[end].depth > frame.nodes[start].depth) ++end;
  return end;
}

// The start node itself comes first in the span. It is a view into frame.nodes and dangles once
// that vector is changed or destroyed.
std::span<const SemanticNode> span_of(const SemanticFrame& frame, std::size_t start) {
  return std::span<const SemanticNode>(frame.nodes).subspan(start, span_end(frame, start) - start);
}

// Word edges are not considered and the bytes must agree, so the text has to be lower-cased
// already.
bool contains_plain(std::string_view text, std::span<const std::string_view> phrases) {
  for (const std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Cuts the lower-cased text into words at white space, then slides each phrase over them. "Please
// log in now" gives four words, and "log in" matches from the second. Punctuation stays attached
// to its word.
bool contains_commitment_phrase(std::string_view text) {
  std::vector<std::string> words;
  const std::string lower = utf8::to_lower_full(text);
  std::string word;
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(lower, pos);
    // A byte that does not decode is stepped over singly and kept in the word, which guarantees
    // that the loop moves on through malformed text.
    if (!c) pos = start + 1;
    if (c && utf8::is_white_space(*c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word.append(lower, start, pos - start);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  for (const std::string_view phrase : kCommitmentPhrases) {
    std::vector<std::string_view> parts;
    // For "place order" the first space is at 5, giving "place" and at = 6; no further space is
    // found, so the length 11 ends "order" and at = 12 ends the loop.
    for (std::size_t at = 0; at <= phrase.size();) {
      const std::size_t space = std::min(phrase.find(' ', at), phrase.size());
      parts.push_back(phrase.substr(at, space - at));
      at = space + 1;
    }
    // Written as a sum because words.size() - parts.size() would wrap around when the text has
    // fewer words than the phrase.
    for (std::size_t first = 0; first + parts.size() <= words.size(); ++first) {
      bool equal = true;
      for (std::size_t i = 0; equal && i < parts.size(); ++i) equal = words[first + i] == parts[i];
      if (equal) return true;
    }
  }
  return false;
}

// A member that is not public counts as a commitment, because its content cannot be ruled out as
// one.
bool dialog_holds_commitment(std::span<const SemanticNode> nodes) {
  for (const SemanticNode& node : nodes) {
    if (!is_public(node)) return true;
    if (node.name && contains_commitment_phrase(*node.name)) return true;
    if (node.text && contains_commitment_phrase(*node.text)) return true;
  }
  return false;
}

// Gives the dialog's positions as a half-open range, first included and second excluded, when the
// nearest dialog mentions cookies and consists of public nodes throughout.
std::optional<std::pair<std::size_t, std::size_t>> cookie_dialog_span(const SemanticNode& node,
                                                                      const SemanticFrame& frame) {
  const auto dialog = nearest_dialog(node, frame);
  if (!dialog) return std::nullopt;
  const std::span<const SemanticNode> span = span_of(frame, *dialog);
  bool cookies = false;
  for (const SemanticNode& member : span) {
    if (!is_public(member)) return std::nullopt;
    // The loop goes on after cookies are found, since a later member that is not public still
    // cancels the result.
    cookies = cookies || mentions_cookies(member.name, member.text);
  }
  if (!cookies) return std::nullopt;
  return std::pair{*dialog, *dialog + span.size()};
}

std::optional<ConsentChoice> consent_answer_of_button(const SemanticNode& node) {
  if (node.role != obs::SemanticRole::Button || !has_name(node)) return std::nullopt;
  const std::string words = normalise_words(*node.name);
  // The order settles names that fit several lists: settings words win over an answer, and a
  // rejection wins over an acceptance.
  if (contains_listed_word(words, kSettingsPhrases)) return std::nullopt;
  if (contains_listed_word(words, kRejectPhrases)) return ConsentChoice::Reject;
  if (contains_listed_word(words, kAcceptPhrases)) return ConsentChoice::Accept;
  return std::nullopt;
}

ReadInteraction classify_read_click(const SemanticNode& node, const SemanticSnapshot& model) {
  using enum ReadInteraction;
  if (!has_name(node)) return Refused;
  const std::string lower = utf8::to_lower_full(*node.name);
  // The words are judged before the role, so a tab called "Checkout" is refused although tabs are
  // otherwise accepted below.
  if (contains_listed_word(normalise_words(lower), kConsequentialWords)) return Refused;
  if (contains_plain(lower, kSignInPhrases)) return Refused;
  if (node.role == obs::SemanticRole::Tab) return Tab;
  if (node.role != obs::SemanticRole::Button) return Refused;

  const std::string_view trimmed = utf8::trim_white_space(lower);
  const bool dismissal = equals_one_of(trimmed, kDismissalLabels);
  const bool entry = !dismissal && equals_one_of(trimmed, kEntryLabels);
  if (!dismissal && !entry) {
    // Any other button label passes only if activating it merely discloses content.
    return node.native_activation == obs::NativeActivation::Disclosure ? Disclosure : Refused;
  }
  if (model.frames.empty()) return Refused;
  const SemanticFrame& frame = model.frames.front();
  const auto dialog = nearest_dialog(node, frame);
  // Dismissing makes sense only inside a dialog, and with an incomplete frame part of that dialog
  // could be absent from the nodes.
  if (!dialog || frame.completeness != obs::Completeness::Complete) return Refused;
  if (dismissal) return Dismiss;
  // "Continue" in a dialog that also says "Sign in" is refused, while "Close" in the same dialog
  // has already been returned as Dismiss.
  return dialog_holds_commitment(span_of(frame, *dialog)) ? Refused : Dismiss;
}

ReadInteraction read_interaction_class(const SemanticNode& node, const SemanticSnapshot* model,
                                       ReadOperation operation) {
  using enum ReadInteraction;
  // Each of these must hold before anything else is read: the model pointer is tested before it is
  // dereferenced, and the frame list before front(). A node without a rectangle is refused too.
  if (!is_public(node) || node.field_complete != true || !node.rect || (node.states & obs::kStateDisabled) || !model ||
      model->frames.empty()) {
    return Refused;
  }
  const SemanticFrame& frame = model->frames.front();
  const auto ancestors = ancestor_positions(node, frame);
  // With a broken parent chain it is unknown which dialogs surround the node, so the dialog test
  // below could not be relied on.
  if (!ancestors) return Refused;

  // A control outside a dialog that is shown is hidden behind it for the person: never used while it is up.
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    const SemanticNode& dialog = frame.nodes[i];
    // Dialogs without a rectangle are not shown and do not block; nor does the node itself when it
    // is the dialog.
    if (dialog.role != obs::SemanticRole::Dialog || !dialog.rect || dialog.ref == node.ref) continue;
    // With two dialogs shown, a control in the inner one has both as ancestors and passes, while a
    // control in the outer one alone is refused.
    if (std::find(ancestors->begin(), ancestors->end(), i) == ancestors->end()) return Refused;
  }

  // Scrolling is settled before the completeness and activation tests, which concern clicks, but
  // after the dialog test.
  if (operation == ReadOperation::Scroll) return (node.operations & obs::kOpScroll) ? Scroll : Refused;

  const bool disclosure =
      node.role == obs::SemanticRole::Button && node.native_activation == obs::NativeActivation::Disclosure;
  // A disclosure is exempt from this test. TruncatedField is enough for tabs and consent answers,
  // whereas classify_read_click still asks for Complete before a Dismiss.
  if (!disclosure && frame.completeness != obs::Completeness::Complete &&
      frame.completeness != obs::Completeness::TruncatedField) {
    return Refused;
  }
  if (!(node.operations & obs::kOpClick) || (node.native_activation != obs::NativeActivation::PlainButton &&
                                             node.native_activation != obs::NativeActivation::Disclosure)) {
    return Refused;
  }

  const ReadInteraction control = classify_read_click(node, *model);
  // "Accept all" is refused by classify_read_click because "accept" is a consequential word; in a
  // cookie dialog this line turns that refusal into ConsentAnswer. Outside such a dialog the
  // refusal stands.
  if (control == Refused && consent_answer_of_button(node) && cookie_dialog_span(node, frame)) return ConsentAnswer;
  return control;
}

}  // namespace nomvel::work_composition::open_objective
