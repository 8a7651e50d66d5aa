#pragma once
// The commitment a control's words name: what clicking a button labelled so would most likely do to the site.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/runtime_records.hpp"

namespace nomvel::work_composition::open_objective {

using core::work::runtime::WorkConfirmCategoryV1;

// The category of the first phrase list the label holds as words, tried in this order: cart phrases (save),
// purchase, destructive, communication, then submit and account phrases (save). None when no list matches, so
// "Add to cart and pay" is a save and "Delete and send" destructive.
std::optional<WorkConfirmCategoryV1> label_confirm_category(std::string_view label);

// The consequence class of an act on a page, one byte: what it sends, buys, destroys or writes, or that it has none.
using ActionClass = std::uint8_t;
inline constexpr ActionClass kClassCommunication = 0;  // sends or publishes
inline constexpr ActionClass kClassPurchase = 1;       // buys or books
inline constexpr ActionClass kClassDestructive = 2;
inline constexpr ActionClass kClassExternalWrite = 3;  // cart changes, saving, submitting
inline constexpr ActionClass kClassFreeEditing = 4;    // typing into a live document with no commit of its own
inline constexpr ActionClass kClassConsentedTyping = 5;
inline constexpr ActionClass kClassNoConsequence = 6;
inline constexpr ActionClass kClassDecidedLater = 7;  // a later commit or send decides

// The class of the label's words by the same lists and order as `label_confirm_category`: cart phrases 3, purchase
// 1, destructive 2, communication 0, commit phrases 3; 6 when none matches.
ActionClass action_class_of_label(std::string_view label);

// The label's first word is one of "create", "add", "save", "submit", "publish", "post", "send".
bool starts_with_create_word(std::string_view label);

// The label holds "send", "post", "reply", "comment" or "wyślij" as a word.
bool holds_send_word(std::string_view label);

// The label holds a cart, purchase or destructive phrase as words: it commits to more than a cookie answer.
bool holds_cart_purchase_or_destructive_phrase(std::string_view label);

// The label normalised with every destructive phrase replaced by one space, the longer phrases first.
std::string without_destructive_phrases(std::string_view label);

}  // namespace nomvel::work_composition::open_objective
