#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"

#include <array>
#include <utility>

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

}  // namespace

std::optional<WorkConfirmCategoryV1> label_confirm_category(std::string_view label) {
  using enum WorkConfirmCategoryV1;
  static const std::pair<PhraseList, WorkConfirmCategoryV1> lists[] = {
      {PhraseList(kCartPhrases), Save},
      {PhraseList(kPurchasePhrases), Purchase},
      {PhraseList(kDestructivePhrases), Destructive},
      {PhraseList(kCommunicationPhrases), Communication},
      {PhraseList(kCommitPhrases), Save},
  };
  for (const auto& [phrases, category] : lists) {
    if (contains_listed_phrase(label, phrases)) return category;
  }
  return std::nullopt;
}

}  // namespace nomvel::work_composition::open_objective
