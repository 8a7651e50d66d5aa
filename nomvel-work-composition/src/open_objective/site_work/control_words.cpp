#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

constexpr std::array<std::string_view, 12> kCartPhrases = {
    "add to cart",       "add to basket",     "add to bag",           "add to trolley",
    "update cart",       "dodaj do koszyka",  "do koszyka",           "in den warenkorb",
    "ajouter au panier", "añadir al carrito", "aggiungi al carrello", "add to wishlist",
};
constexpr std::array<std::string_view, 19> kPurchasePhrases = {
    "buy",   "purchase",        "pay",         "order",    "book",        "reserve",         "subscribe", "donate",
    "bid",   "request to book", "place order", "book now", "reserve now", "confirm and pay", "kup",       "zapłać",
    "zamów", "zarezerwuj",      "kupuję",
};
constexpr std::array<std::string_view, 21> kDestructivePhrases = {
    "delete",
    "remove",
    "discard",
    "archive",
    "trash",
    "erase",
    "unsubscribe",
    "leave",
    "deactivate",
    "disconnect",
    "revoke",
    "cancel subscription",
    "cancel order",
    "cancel booking",
    "cancel reservation",
    "cancel plan",
    "delete forever",
    "usuń",
    "anuluj subskrypcję",
    "opuść",
    "wyrzuć",
};
constexpr std::array<std::string_view, 22> kCommunicationPhrases = {
    "send", "post",    "publish", "reply",     "comment",   "share",      "invite",  "tweet",
    "join", "follow",  "like",    "react",     "accept",    "decline",    "approve", "reject",
    "rsvp", "message", "wyślij",  "opublikuj", "odpowiedz", "udostępnij",
};
constexpr std::array<std::string_view, 16> kCommitPhrases = {
    "submit",       "save",     "update",  "confirm", "transfer", "apply changes", "sign up",   "change password",
    "change email", "sign out", "log out", "logout",  "signout",  "zapisz",        "potwierdź", "wyloguj",
};

// The normalised label holds an entry of the list between two spaces: the list's entries are padded, so a plain
// search is a whole-word match.
bool holds_entry(std::string_view normalised, const PhraseList& phrases) {
  return std::ranges::any_of(phrases.padded_entries(), [&](const std::string& entry) {
    return normalised.find(entry) != std::string_view::npos;
  });
}

constexpr std::array<std::string_view, 7> kCreateWords = {"create", "add", "save", "submit", "publish", "post", "send"};
constexpr std::array<std::string_view, 5> kSendWords = {"send", "post", "reply", "comment", "wyślij"};

struct ClassedList {
  PhraseList phrases;
  ActionClass action_class;
  WorkConfirmCategoryV1 category;
};

// Tried in this order; the first list that matches decides.
std::span<const ClassedList> classed_lists() {
  using enum WorkConfirmCategoryV1;
  static const ClassedList lists[] = {
      {PhraseList(kCartPhrases), kClassExternalWrite, Save},
      {PhraseList(kPurchasePhrases), kClassPurchase, Purchase},
      {PhraseList(kDestructivePhrases), kClassDestructive, Destructive},
      {PhraseList(kCommunicationPhrases), kClassCommunication, Communication},
      {PhraseList(kCommitPhrases), kClassExternalWrite, Save},
  };
  return lists;
}

const ClassedList* first_matching_list(std::string_view label) {
  const std::string normalised = normalise_words(label);
  for (const ClassedList& list : classed_lists()) {
    if (holds_entry(normalised, list.phrases)) return &list;
  }
  return nullptr;
}

}  // namespace

std::optional<WorkConfirmCategoryV1> label_confirm_category(std::string_view label) {
  const ClassedList* list = first_matching_list(label);
  if (!list) return std::nullopt;
  return list->category;
}

ActionClass action_class_of_label(std::string_view label) {
  const ClassedList* list = first_matching_list(label);
  return list ? list->action_class : kClassNoConsequence;
}

bool starts_with_create_word(std::string_view label) {
  const std::string normalised = normalise_words(label);
  return std::ranges::any_of(kCreateWords, [&](std::string_view word) {
    return normalised.size() > word.size() + 1 && normalised.compare(1, word.size(), word) == 0 &&
           normalised[word.size() + 1] == ' ';
  });
}

bool holds_send_word(std::string_view label) { return contains_listed_word(normalise_words(label), kSendWords); }

bool holds_cart_purchase_or_destructive_phrase(std::string_view label) {
  const std::string normalised = normalise_words(label);
  const std::span<const ClassedList> lists = classed_lists();
  return std::ranges::any_of(lists.first(3),
                             [&](const ClassedList& list) { return holds_entry(normalised, list.phrases); });
}

std::string without_destructive_phrases(std::string_view label) {
  // Longer phrases go first: taking "delete" out of "delete forever" would leave "forever" standing as if the label
  // named something kept rather than something destroyed.
  static const std::vector<std::string> longest_first = [] {
    const auto entries = classed_lists()[2].phrases.padded_entries();
    // Phrases of one length keep their listed order: sorted by length, then by position.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      return entries[a].size() != entries[b].size() ? entries[a].size() > entries[b].size() : a < b;
    });
    std::vector<std::string> sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order) sorted.emplace_back(entries[i]);
    return sorted;
  }();
  std::string normalised = normalise_words(label);
  for (const std::string& entry : longest_first) {
    // Each removal leaves one space, which may open the next occurrence of the same phrase.
    for (std::size_t at = normalised.find(entry); at != std::string::npos; at = normalised.find(entry, at)) {
      normalised.replace(at, entry.size(), " ");
    }
  }
  return normalised;
}

}  // namespace nomvel::work_composition::open_objective
