// How the page-assist records read: plain records refuse keys they do not declare, tagged variants pass over keys
// that are not theirs, and tags are the exact snake_case texts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/ipc/page_styles.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/names.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::page_assist {
namespace page_assist_reading_test {

using refusal_text::read_argument_back;
using refusal_text::Row;

// The counterpart of `read_argument_back` under the store's rules. Its address goes into the `Row`
// tables beside that reader, so both must keep the same signature.
template <class T>
std::string read_stored_back(std::string_view text) {
  return refusal_text::read_back<T>(text, json::persisted);
}

// The members of a reply without `kind`, `phase` and `inert`, so that a row can add or omit those.
// It is pasted between neighbouring string literals and has no comma at either end, so each use
// supplies its own.
#define REPLY_FIELDS R"("id":2,"state":"done","blocks":[],"cost":null,"fault":null)"

TEST(PageAssistReading, TagsKeysAndOptionalFields) {
  // An accepted row also pins the written form: members come out in declared order and a missing
  // optional one as null, as `suggestion` does between `text` and `attachments`. The reply without
  // `inert` lacks `phase` too, yet the refusal names only `inert`, because `phase` may be absent.
  // The cite with `n` 256 is one past 255, the largest u8, and is refused rather than wrapped to
  // 0.
  static constexpr Row rows[] = {
      // Tags are the exact lower snake_case texts.
      {&read_argument_back<PageAssistMessageV1>, R"({"kind":"Person","id":1,"text":"Hi","attachments":[]})",
       "refused: unknown variant `Person`, expected `person` or `reply`"},
      {&read_argument_back<PageAssistFaultV1>, R"({"reason":"AiOff"})",
       "refused: unknown variant `AiOff`, expected one of `ai_off`, `private`, `not_web`, `sensitive`, `no_model`, "
       "`loading`, `unsupported`, `busy`, `invalid`, `no_selection`, `unreadable`, `page_changed`, `no_answer`, "
       "`step_failed`, `too_long`, `model`, `unavailable`"},
      // A key can repeat only in a stored or sent text: the panel's objects hold each key once.
      {&read_stored_back<PageAssistPhaseV1>, R"({"phase":"thinking","phase":"acting"})",
       "refused: duplicate field `phase`"},
      {&read_stored_back<PageAssistHandoffStateV1>, R"({"state":"started","work":"a","work":"b"})",
       "refused: duplicate field `work`"},
      {&read_argument_back<PageAssistMessageV1>, "{\"kind\":\"reply\"," REPLY_FIELDS "}",
       "refused: missing field `inert`"},
      // A plain record refuses a key it does not declare.
      {&read_argument_back<PageAssistConversationV1>, R"({"id":"c1","title":null,"messages":[],"seq":0,"x":1})",
       "refused: unknown field `x`, expected one of `id`, `title`, `messages`, `seq`"},
      {&read_argument_back<PageAssistCiteV1>, R"({"n":1,"excerpt":"e","tab":"t","host":"h","x":1})",
       "refused: unknown field `x`, expected one of `n`, `excerpt`, `tab`, `host`"},
      {&read_argument_back<PageStyleProposalV1>,
       R"({"id":null,"summary":"s","site":"a.example","rules":1,"state":"proposed","x":1})",
       "refused: unknown field `x`, expected one of `id`, `summary`, `site`, `rules`, `state`"},
      {&read_argument_back<PageAssistCiteV1>, R"({"n":256,"excerpt":"e","tab":"t","host":"h"})",
       "refused: invalid value: integer `256`, expected u8"},
      // A tagged variant passes over keys that are not its own, with their values.
      {&read_argument_back<PageAssistMessageV1>, "{\"kind\":\"reply\"," REPLY_FIELDS ",\"inert\":true,\"x\":[1]}",
       "{\"kind\":\"reply\",\"id\":2,\"state\":\"done\",\"phase\":null,\"blocks\":[],\"cost\":null,\"fault\":null,"
       "\"inert\":true}"},
      {&read_argument_back<PageAssistBlockV1>, R"({"kind":"text","text":"a","x":{"y":1},"cites":[]})",
       R"({"kind":"text","text":"a","cites":[]})"},
      {&read_argument_back<PageAssistHandoffStateV1>, R"({"state":"started","work":"w1","x":null})",
       R"({"state":"started","work":"w1"})"},
      {&read_stored_back<PageAssistHandoffStateV1>, R"({"state":"started","work":"w1","x":null})",
       R"({"state":"started","work":"w1"})"},
      // An optional field may be missing.
      {&read_argument_back<PageAssistMessageV1>, R"({"kind":"person","id":1,"text":"Hi","attachments":[]})",
       R"({"kind":"person","id":1,"text":"Hi","suggestion":null,"attachments":[]})"},
      // Panel input: extra keys on the ask itself are refused, on an attachment passed over.
      {&read_argument_back<PageAssistAskV1>,
       R"({"model":"m","space":"s","conversation":"c","text":"Hi","attachments":[]})",
       "refused: unknown field `model`, expected one of `space`, `conversation`, `text`, `suggestion`, "
       "`attachments`"},
      {&read_argument_back<PageAssistAskV1>,
       R"({"space":"s","conversation":"c","text":"Hi","attachments":[{"kind":"page","tab":"t1","x":1}]})",
       R"({"space":"s","conversation":"c","text":"Hi","suggestion":null,"attachments":[{"kind":"page","tab":"t1"}]})"},
      {&read_argument_back<PageAssistDecisionV1>, R"("approve")", R"("approve")"},
      {&read_argument_back<PageAssistDecisionV1>, R"("maybe")",
       "refused: unknown variant `maybe`, expected `approve` or `decline`"},
  };
  refusal_text::expect_rows(rows);

  // A reply without its phase reads with none.
  const auto reply =
      json::read<PageAssistMessageV1>("{\"kind\":\"reply\"," REPLY_FIELDS ",\"inert\":false}", json::front_end);
  // Stops the test here on a refusal, since the next line dereferences `reply`.
  ASSERT_TRUE(reply) << reply.error().to_string();
  // Looks at the value in memory, where the rows above see only the written null. `std::get`
  // throws if the message was read as another alternative, so this also confirms that it is a
  // reply.
  EXPECT_EQ(std::get<message::Reply>(*reply).phase, std::nullopt);
}

// The panel names every variant by its text; a stored conversation may name one by its position, as older stored
// texts do, and a position past the last variant is refused with the range.
TEST(PageAssistReading, OnlyTheStoreNamesVariantsByTheirPositions) {
  // Positions count from 0 in the order the refusals list the names: block kind 5 is `paused`, the
  // last kind is 7, and 8 is the first one refused. Moving a variant or inserting one before
  // others would make a stored number name a different variant. The conversation row uses
  // positions at four depths: message 1 is `reply`, phase 1 is `thinking`, block 0 is `text` and
  // fault 0 is `ai_off`. All are written back as names, and `seq` returns to its declared place at
  // the end.
  static constexpr Row rows[] = {
      {&read_argument_back<PageAssistBlockV1>, R"({"kind":5,"reason":"took_over"})",
       "refused: invalid type: integer `5`, expected variant identifier"},
      {&read_argument_back<PageAssistBlockV1>, R"({"kind":"paused","reason":"took_over"})",
       R"({"kind":"paused","reason":"took_over"})"},
      // Nested in another tagged record, where other front-end records take positions, the panel's still do not.
      {&read_argument_back<PageAssistMessageV1>,
       "{\"kind\":\"reply\",\"id\":2,\"state\":\"done\",\"blocks\":[{\"kind\":5,\"reason\":\"took_over\"}],"
       "\"cost\":null,\"fault\":null,\"inert\":true}",
       "refused: invalid type: integer `5`, expected variant identifier"},
      {&read_argument_back<PageAssistMessageV1>, R"({"kind":0,"id":1,"text":"Hi","attachments":[]})",
       "refused: invalid type: integer `0`, expected variant identifier"},
      {&read_stored_back<PageAssistBlockV1>, R"({"kind":5,"reason":"took_over"})",
       R"({"kind":"paused","reason":"took_over"})"},
      {&read_stored_back<PageAssistBlockV1>, R"({"kind":8})",
       "refused: invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {&read_stored_back<PageAssistCostV1>, R"({"kind":2,"model":"m"})",
       "refused: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {&read_stored_back<PageAssistFaultV1>, R"({"reason":17})",
       "refused: invalid value: integer `17`, expected variant index 0 <= i < 17"},
      {&read_stored_back<PageAssistConversationV1>,
       R"({"id":"c1","title":null,"seq":1,"messages":[{"kind":1,"id":2,"state":"done","phase":{"phase":1},)"
       R"("blocks":[{"kind":0,"text":"a","cites":[]}],"cost":null,"fault":{"reason":0},"inert":true}]})",
       R"({"id":"c1","title":null,"messages":[{"kind":"reply","id":2,"state":"done","phase":{"phase":"thinking"},)"
       R"("blocks":[{"kind":"text","text":"a","cites":[]}],"cost":null,"fault":{"reason":"ai_off"},"inert":true}],)"
       R"("seq":1})"},
  };
  refusal_text::expect_rows(rows);
}

// The stored conversations' vocabularies: a tag anywhere among its fields, the null-or-absent fields, the names and
// positions each type takes, and which records pass over a key they do not declare.
TEST(PageAssistReading, StoredVocabularies) {
  // Whether a stray key is passed over depends on the record that holds it, not on what surrounds
  // it: a text block ignores `extra`, but a cite inside such a block still refuses `x`. Leaving
  // out an optional field gives null, while a value that is present must be valid, so a step may
  // omit `category` but may not say `share`. The proposal states 5 and 1 get the same refusal,
  // which shows that the type of the value is at fault and not its range.
  static constexpr Row rows[] = {
      {&read_stored_back<PageAssistBlockV1>, R"({"reason":"took_over","kind":"paused"})",
       R"({"kind":"paused","reason":"took_over"})"},
      {&read_stored_back<PageAssistBlockV1>, R"({"kind":"text","text":"a","cites":[],"extra":1})",
       R"({"kind":"text","text":"a","cites":[]})"},
      {&read_stored_back<PageAssistBlockV1>,
       R"({"kind":"text","text":"a","cites":[{"n":1,"excerpt":"e","tab":"t","host":"h","x":1}]})",
       "refused: unknown field `x`, expected one of `n`, `excerpt`, `tab`, `host`"},
      {&read_stored_back<PageAssistFaultV1>, R"({"reason":"model","fault":"rate_limited"})",
       R"({"reason":"model","fault":"rate_limited","retry_after_ms":null})"},
      {&read_stored_back<PageAssistFaultV1>, R"({"reason":"model"})", "refused: missing field `fault`"},
      {&read_stored_back<PageAssistStepV1>, R"({"index":0,"label":"Click","state":"done"})",
       R"({"index":0,"label":"Click","category":null,"state":"done","reason":null})"},
      {&read_stored_back<PageAssistStepV1>, R"({"index":0,"label":"Click"})", "refused: missing field `state`"},
      {&read_stored_back<PageAssistStepV1>, R"({"index":0,"label":"Share","category":"share","state":"confirm"})",
       "refused: unknown variant `share`, expected one of `communication`, `purchase`, `destructive`, `save`, "
       "`edit`, `type`"},
      {&read_stored_back<PageAssistItemV1>, R"({"n":1,"title":"T","meta":[],"marked":false})",
       R"({"n":1,"title":"T","meta":[],"url":null,"marked":false})"},
      {&read_stored_back<PageAssistItemV1>, R"({"n":1,"title":"T","meta":[],"url":null})",
       "refused: missing field `marked`"},
      {&read_stored_back<PageAssistBringV1>, R"({"kind":"note","label":"Prices"})",
       R"({"kind":"note","label":"Prices","detail":null,"tab":null})"},
      {&read_stored_back<PageAssistBlockV1>, R"({"kind":"Text","text":"a","cites":[]})",
       "refused: unknown variant `Text`, expected one of `text`, `items`, `opened`, `steps`, `search`, `paused`, "
       "`style`, `handoff`"},
      // A plain enumeration is named by its text only, in the store too: a number, in range or not, is refused.
      {&read_stored_back<PageStyleProposalV1>, R"({"id":null,"summary":"s","site":"a.example","rules":1,"state":5})",
       "refused: expected value"},
      {&read_stored_back<PageStyleProposalV1>, R"({"id":null,"summary":"s","site":"a.example","rules":1,"state":1})",
       "refused: expected value"},
      {&read_stored_back<PageAssistPhaseV1>, R"({"phase":"Reading","host":"a.example"})",
       "refused: unknown variant `Reading`, expected one of `reading`, `thinking`, `acting`, `opening`, `styling`, "
       "`preparing`"},
      {&read_stored_back<PageAssistMessageV1>,
       R"({"kind":"person","id":1,"text":"Hi","suggestion":11,"attachments":[]})",
       "refused: invalid type: integer `11`, expected string or map"},
      {&read_stored_back<PageAssistMessageV1>,
       R"({"kind":"person","id":1,"text":"Hi","suggestion":"readable","attachments":[]})",
       R"({"kind":"person","id":1,"text":"Hi","suggestion":"readable","attachments":[]})"},
      {&read_stored_back<PageAssistMessageV1>, R"({"kind":"person","id":1,"text":"Hi","attachments":[],"flag":true})",
       R"({"kind":"person","id":1,"text":"Hi","suggestion":null,"attachments":[]})"},
      {&read_stored_back<PageAssistConversationV1>, R"({"id":"c1","title":null,"messages":[],"seq":0,"x":1})",
       "refused: unknown field `x`, expected one of `id`, `title`, `messages`, `seq`"},
  };
  refusal_text::expect_rows(rows);
}

// A record's field given by its position, as a reader that takes positions would: past the last field, the range.
template <class T>
std::string field_at(std::uint64_t position) {
  // The cast is not checked at run time, so `T` must be declared as a plain record; a tagged union
  // must not be passed here.
  const auto& record = static_cast<const json::RecordDecl&>(json_type(json::Tag<T>{}));
  // The names are those of the store's rules, and their number sets the limit quoted in the
  // refusal.
  const auto match = json::identify_field(record.table().names(json::Rules::Persisted), position);
  // Gives the error the same `refused: ` prefix as the reading tables, so that expectations look
  // alike throughout.
  return match ? "field" : "refused: " + match.error();
}

// The limit is the number of declared fields. A cite has `n`, `excerpt`, `tab` and `host`, so
// position 3 is its last field and 4 the first refused. Adding a field to one of these records
// moves its limit, and the number here has to move with it.
TEST(PageAssistReading, FieldPositionsOfTheClosedRecords) {
  EXPECT_EQ(field_at<PageAssistCiteV1>(3), "field");
  EXPECT_EQ(field_at<PageAssistCiteV1>(4), "refused: invalid value: integer `4`, expected field index 0 <= i < 4");
  EXPECT_EQ(field_at<PageAssistBringV1>(4), "refused: invalid value: integer `4`, expected field index 0 <= i < 4");
  EXPECT_EQ(field_at<PageAssistItemV1>(5), "refused: invalid value: integer `5`, expected field index 0 <= i < 5");
  EXPECT_EQ(field_at<PageAssistStepV1>(5), "refused: invalid value: integer `5`, expected field index 0 <= i < 5");
}

// Writes the value and reads it back under the panel's and the store's rules.
template <class T>
void expect_round_trip(const T& value, std::string_view label) {
  const auto text = json::write_checked(value);
  // A fatal assertion returns from this helper only, so the calling test goes on with its next
  // value; the label tells which one failed.
  ASSERT_TRUE(text) << label << ": " << text.error().message;
  // The value is written once and that same text is read under both sets of rules, so the writer
  // may not produce anything that either reader refuses.
  for (const auto options : {json::front_end, json::persisted}) {
    const auto back = json::read<T>(*text, options);
    ASSERT_TRUE(back) << label << ": " << back.error().to_string() << " in " << *text;
    // Needs `==` and compares the values rather than their texts, so a field lost by both writer
    // and reader would still show up if it differs from its default.
    EXPECT_EQ(*back, value) << label << ": " << *text;
  }
}

// Every alternative of the union as it is default-made: its optional values absent, its lists empty.
template <class V, std::size_t... I>
void expect_every_variant_round_trips(std::string_view label, std::index_sequence<I...>) {
  (expect_round_trip(V(std::in_place_index<I>), std::string(label) + "#" + std::to_string(I)), ...);
}
// Takes the number of alternatives from the variant itself, so a new one is covered without a
// change here, provided it can be default-made. For the cost union, with two, the labels are
// `cost#0` and `cost#1`.
template <class V>
void expect_every_variant_round_trips(std::string_view label) {
  // Not a recursion: the index sequence as second argument selects the overload above, which
  // deduces `I...` from it and makes one round trip for each index.
  expect_every_variant_round_trips<V>(label, std::make_index_sequence<std::variant_size_v<V>>{});
}

// Default-made values exercise the nulls and empty lists of each union. They cannot show that a
// filled optional or a nested list survives, which is why the second half builds values by hand.
TEST(PageAssistReading, EveryVariantReadsBackAsWritten) {
  expect_every_variant_round_trips<PageAssistFaultV1>("fault");
  expect_every_variant_round_trips<PageAssistPhaseV1>("phase");
  expect_every_variant_round_trips<PageAssistAttachmentV1>("attachment");
  expect_every_variant_round_trips<PageAssistAttachV1>("attach");
  expect_every_variant_round_trips<PageAssistHandoffStateV1>("handoff state");
  expect_every_variant_round_trips<PageAssistBlockV1>("block");
  expect_every_variant_round_trips<PageAssistCostV1>("cost");
  expect_every_variant_round_trips<PageAssistMessageV1>("message");
  expect_every_variant_round_trips<PageAssistEventV1>("event");

  // The optional values present.
  const PageAssistCiteV1 cite{3, "excerpt", "t1", "news.example"};
  // Has its `url` set; the items block below pairs it with an item without one, so one list
  // carries both forms.
  const PageAssistItemV1 item{1, "Title", {"12 points"}, "https://news.example/a", true};
  expect_round_trip(PageAssistFaultV1(fault::Model{WorkModelFaultV1::RateLimited, 1500}), "model fault");
  // The last field is text, not a number, so its digits come back exactly as given. The done event
  // further down leaves the same field absent.
  expect_round_trip(PageAssistCostV1(cost::Byok{"m", "p", "0.000042"}), "cost");
  // The literal is split before the `3` because a hex escape takes in every hex digit that follows
  // it: unsplit, `\xA6` and `3` would be read as one escape. The text also carries bytes outside
  // ASCII through the writer and both readers.
  expect_round_trip(PageAssistBlockV1(block::Text{"See \xE2\x9F\xA6"
                                                  "3\xE2\x9F\xA7",
                                                  {cite}}),
                    "text block");
  expect_round_trip(
      PageAssistBlockV1(block::Items{"t1", {item, PageAssistItemV1{2, "Other", {}, std::nullopt, false}}}),
      "items block");
  expect_round_trip(PageAssistBlockV1(block::Style{
                        PageStyleProposalV1{"s1-2", "Cards", "news.example", 4, PageStyleStateV1::Applied}}),
                    "style block");
  // Fills `phase`, `cost` and `fault` together in a failed reply. The round trip shows that the
  // readers do not tie these fields to `state`; each is read on its own.
  const message::Reply reply{2,
                             PageAssistReplyStateV1::Failed,
                             phase::Reading{"news.example"},
                             {block::Text{"a", {cite}}},
                             cost::Local{"m"},
                             fault::Busy{},
                             true};
  expect_round_trip(PageAssistMessageV1(reply), "reply");
  // Sets the suggestion, which is a plain enumeration inside an optional, and an attachment, which
  // is a tagged union inside a list.
  expect_round_trip(PageAssistMessageV1(message::Person{
                        1, "Hi", PageAssistSuggestionV1::KeyPoints, {attachment::Page{"t1", "news.example", "News"}}}),
                    "person");
  PageAssistConversationV1 conversation;
  conversation.id = "c1";
  conversation.title = "Prices";
  // Reuses the filled reply, so the tagged unions are now read one level deeper, inside a plain
  // record that refuses undeclared keys.
  conversation.messages = {PageAssistMessageV1(reply)};
  conversation.seq = 9;
  expect_round_trip(conversation, "conversation");
  expect_round_trip(PageAssistEventV1(event::Done{cost::Byok{"m", "p", std::nullopt}}), "done event");
  expect_round_trip(PageAssistEventV1(event::Phase{phase::Thinking{}}), "phase event");
  // Initialization goes by position and the version is the first field, so it has to be given here
  // even though a default-made `PageStylesV1` already carries it.
  expect_round_trip(PageStylesV1{kPageStylesVersion, "t1", "news.example", {PageStyleV1{"s1", "Cards", {}, true}}},
                    "styles");
}

TEST(PageAssistWriting, EveryFieldAndTheContractVersion) {
  // `written` owns its string because the writers' results are made while the table is built, and
  // a view of such a temporary would dangle. `text` can be a view, as it points at a literal.
  const struct {
    std::string written;
    std::string_view text;
  } rows[] = {
      {json::write(PageAssistPhaseV1(phase::Thinking{})), R"({"phase":"thinking"})"},
      {json::write(PageAssistMessageV1(message::Person{1, "Hi", std::nullopt, {}})),
       R"({"kind":"person","id":1,"text":"Hi","suggestion":null,"attachments":[]})"},
      {json::write(PageStyleProposalV1{std::nullopt, "Cards", "news.example", 3, PageStyleStateV1::Proposed}),
       R"({"id":null,"summary":"Cards","site":"news.example","rules":3,"state":"proposed"})"},
      {json::write_checked(PageAssistHistoryV1{}).value(), R"({"version":2,"conversations":[]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.text);
  PageAssistStatusV1 status;
  status.space = "s1";
  // Only the beginning is compared, which fixes the version as the first member and `space` as the
  // second while leaving the later members free to change.
  EXPECT_TRUE(json::write(status).starts_with(R"({"version":2,"space":"s1",)")) << json::write(status);
  EXPECT_TRUE(json::write(PageStylesAllV1{}).starts_with(R"({"version":2,)"));
}

#undef REPLY_FIELDS

}  // namespace page_assist_reading_test
}  // namespace nomvel::ipc::page_assist
