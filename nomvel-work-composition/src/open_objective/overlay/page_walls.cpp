#include "nomvel/work_composition/open_objective/overlay/page_walls.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "../site_work/node_walk.hpp"
#include "nomvel/work_composition/open_objective/read_interactions/element_tests.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
using obs::LandmarkKind;
using obs::SemanticNode;
using obs::SemanticRole;

constexpr std::array<std::string_view, 22> kClosePhrases = {
    "close",   "close dialog", "close modal",  "close window",      "dismiss",    "no thanks", "no thank you",
    "not now", "maybe later",  "skip",         "continue shopping", "got it",     "x",         "×",
    "zamknij", "nie teraz",    "nie dziękuję", "schließen",         "nein danke", "fermer",    "cerrar",
    "chiudi",
};
constexpr std::array<std::string_view, 12> kRiskyPhrases = {
    "account", "delete", "remove", "cancel order", "cancel subscription", "unsubscribe", "pay", "buy",
    "order",   "send",   "konto",  "usuń",
};
constexpr std::array<std::string_view, 14> kChooserPhrases = {
    "find your workspace", "enter your workspace",  "choose a workspace",     "choose your workspace",
    "select a workspace",  "select your workspace", "choose an account",      "choose your account",
    "select an account",   "select your account",   "choose an organization", "select your organization",
    "single sign on",      "sign in with sso",
};
constexpr std::array<std::string_view, 8> kWallSignInPhrases = {
    "sign in", "log in", "login", "signin", "continue with google", "continue with apple", "zaloguj", "sign in with",
};
constexpr std::array<std::string_view, 10> kAccountPhrases = {
    "account", "profile", "avatar", "my account", "sign out", "log out", "logout", "wyloguj", "konto", "your profile",
};
constexpr std::array<std::string_view, 7> kIdentityWords = {
    "email", "username", "phone", "e-mail", "workspace", "organization", "tenant",
};
constexpr std::array<std::string_view, 5> kPaymentWords = {"card", "checkout", "billing", "payment", "płatność"};
constexpr std::array<std::string_view, 19> kPurchaseWords = {
    "buy",   "purchase",        "pay",         "order",    "book",        "reserve",         "subscribe", "donate",
    "bid",   "request to book", "place order", "book now", "reserve now", "confirm and pay", "kup",       "zapłać",
    "zamów", "zarezerwuj",      "kupuję",
};

// A fixed list split once into label words.
template <std::size_t N>
std::vector<std::vector<std::string>> split_phrases(const std::array<std::string_view, N>& phrases) {
  std::vector<std::vector<std::string>> split;
  for (const std::string_view phrase : phrases) split.push_back(label_words(phrase));
  return split;
}

bool holds_any(std::span<const std::string> words, std::span<const std::vector<std::string>> phrases) {
  return std::ranges::any_of(
      phrases, [&](const std::vector<std::string>& phrase) { return words_contain_words(words, phrase); });
}

bool holds_phrase(const SemanticNode& node, const PhraseList& phrases) {
  return contains_listed_phrase(control_label(node), phrases);
}

bool is_close_control(const SemanticNode& node) {
  static const auto close_phrases = split_phrases(kClosePhrases);
  static const auto risky_phrases = split_phrases(kRiskyPhrases);
  if (node.role != SemanticRole::Button && !(node.role == SemanticRole::Link && !node.destination)) return false;
  const std::vector<std::string> words = label_words(control_label(node));
  if (words.empty() || words.size() > kCloseLabelWords) return false;
  if (!holds_any(words, close_phrases) || holds_any(words, risky_phrases)) return false;
  return (node.operations & obs::kOpClick) != 0 && (node.states & obs::kStateDisabled) == 0 &&
         node.sensitivity == obs::Sensitivity::Public;
}

// The top frame's nodes that no closable dialog covers, by position.
std::vector<std::size_t> visible_positions(const SemanticFrame& frame) {
  std::vector<std::size_t> visible;
  visible.reserve(frame.nodes.size());
  std::size_t at = 0;
  for (const ClosableDialog& dialog : dialog_close_controls(frame)) {
    for (; at < dialog.dialog; ++at) visible.push_back(at);
    at = dialog.end;
  }
  for (; at < frame.nodes.size(); ++at) visible.push_back(at);
  return visible;
}

bool any_frame_node(const SemanticSnapshot& snapshot, bool (*test)(const SemanticNode&)) {
  return std::ranges::any_of(snapshot.frames,
                             [&](const SemanticFrame& frame) { return std::ranges::any_of(frame.nodes, test); });
}

}  // namespace

std::vector<ClosableDialog> dialog_close_controls(const SemanticFrame& frame) {
  std::vector<ClosableDialog> closable;
  const std::size_t count = frame.nodes.size();
  for (std::size_t i = 0; i < count;) {
    const SemanticNode& dialog = frame.nodes[i];
    if (dialog.role != SemanticRole::Dialog) {
      ++i;
      continue;
    }
    const std::size_t end = i + node_span(frame, i).size();
    for (std::size_t candidate = i + 1; candidate < end; ++candidate) {
      if (!is_close_control(frame.nodes[candidate])) continue;
      const bool whole_page = i == 0 && !dialog.parent;
      if (whole_page || count - (end - i) >= kNodesOutsideClosable) closable.push_back({i, end, candidate});
      break;
    }
    i = end;
  }
  return closable;
}

bool sign_in_wall_shown(const SemanticSnapshot& snapshot) {
  static const PhraseList chooser_phrases(kChooserPhrases);
  static const PhraseList sign_in_phrases(kWallSignInPhrases);
  static const PhraseList identity_words(kIdentityWords);
  if (snapshot.frames.empty()) return false;
  const SemanticFrame& frame = snapshot.frames.front();
  const std::vector<std::size_t> positions = visible_positions(frame);
  const auto visible =
      positions | std::views::transform([&](std::size_t at) -> const SemanticNode& { return frame.nodes[at]; });
  const bool small_page = positions.size() <= kWallVisibleNodes && !is_content_page_among(visible);

  const auto chooser = std::ranges::find_if(visible, [&](const SemanticNode& node) {
    return (node.role == SemanticRole::Heading || node.role == SemanticRole::Dialog) &&
           holds_phrase(node, chooser_phrases);
  });
  if (chooser != visible.end() && small_page) return true;

  const bool asks_sign_in = std::ranges::any_of(visible, [&](const SemanticNode& node) {
    return (node.role == SemanticRole::Button || node.role == SemanticRole::Heading) &&
           holds_phrase(node, sign_in_phrases);
  });
  if (!asks_sign_in) return false;
  if (std::ranges::any_of(visible, [](const SemanticNode& node) { return node.role == SemanticRole::Password; })) {
    return true;
  }
  if (!small_page) return false;
  return std::ranges::any_of(visible, [&](const SemanticNode& node) {
    return node.role == SemanticRole::Textbox &&
           (node.sensitivity != obs::Sensitivity::Public || holds_phrase(node, identity_words));
  });
}

bool page_asks_sign_in(const SemanticSnapshot& snapshot) {
  static const PhraseList sign_in_phrases(kWallSignInPhrases);
  static const PhraseList account_phrases(kAccountPhrases);
  if (sign_in_wall_shown(snapshot)) return true;
  if (snapshot.frames.empty()) return false;
  const SemanticFrame& frame = snapshot.frames.front();
  const auto is_control = [](const SemanticNode& node) {
    return node.role == SemanticRole::Link || node.role == SemanticRole::Button;
  };
  for (const SemanticNode& node : frame.nodes) {
    if (!is_control(node) || !holds_phrase(node, sign_in_phrases)) continue;
    const bool in_header = node_walk::find_ancestor(node, frame, [&](std::size_t index) {
                             const LandmarkKind landmark = frame.nodes[index].landmark;
                             return landmark == LandmarkKind::Navigation || landmark == LandmarkKind::Banner;
                           }).has_value();
    if (!in_header) continue;
    return std::ranges::none_of(frame.nodes, [&](const SemanticNode& other) {
      return is_control(other) && holds_phrase(other, account_phrases);
    });
  }
  return false;
}

PageWall secure_form_wall(const SemanticSnapshot& snapshot) {
  static const PhraseList payment_words(kPaymentWords);
  static const PhraseList purchase_words(kPurchaseWords);
  if (snapshot.frames.empty()) return PageWall::NoWall;
  const SemanticFrame& frame = snapshot.frames.front();
  if (frame.nodes.empty() || is_content_page(frame.nodes)) return PageWall::NoWall;
  const bool secret_field = std::ranges::any_of(frame.nodes, [](const SemanticNode& node) {
    return node.sensitivity == obs::Sensitivity::Secret && node.role != SemanticRole::Password && node.rect &&
           (node.states & obs::kStateDisabled) == 0 && (node.operations & obs::kOpFill) != 0;
  });
  if (!secret_field) return PageWall::NoWall;
  const bool pays = std::ranges::any_of(frame.nodes, [&](const SemanticNode& node) {
    return (node.role == SemanticRole::Button || node.role == SemanticRole::Heading) &&
           (holds_phrase(node, payment_words) || holds_phrase(node, purchase_words));
  });
  return pays ? PageWall::PaymentWall : PageWall::SignInWall;
}

bool human_check_frame_present(const SemanticSnapshot& snapshot) {
  return any_frame_node(snapshot, is_human_check_frame);
}

bool card_frame_present(const SemanticSnapshot& snapshot) { return any_frame_node(snapshot, is_card_field_frame); }

PageWall page_wall(const SemanticSnapshot& snapshot) {
  if (sign_in_wall_shown(snapshot)) return PageWall::SignInWall;
  if (human_check_frame_present(snapshot)) return PageWall::HumanCheckWall;
  return secure_form_wall(snapshot);
}

}  // namespace nomvel::work_composition::open_objective
