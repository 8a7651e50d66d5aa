#include "nomvel/agentic/observation/semantic_wire_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/json/json.hpp"
#include "snapshot_builder.hpp"

namespace semantic_wire_reader_test {

using namespace nomvel::agentic::observation;
using snapshot_testing::page_identity;

constexpr std::uint64_t kAskedInvocation = 7;
constexpr std::uint64_t kAskedGeneration = 8;
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

SemanticWireRequest asked(bool link_queries = true) {
  return SemanticWireRequest{.identity = page_identity(kTopFrameNumber, "https://shop.example/"),
                             .invocation = kAskedInvocation,
                             .generation = kAskedGeneration,
                             .link_queries = link_queries};
}

// A reply of the asked command: `head` stands between the completeness word and the nodes, `tail` after them.
std::string reply(std::string_view nodes, std::string_view completeness = "complete", std::string_view head = "",
                  std::string_view tail = "") {
  return std::string(R"({"v":1,"i":7,"g":8,"c":")") + std::string(completeness) + "\"" + std::string(head) +
         R"(,"n":[)" + std::string(nodes) + "]" + std::string(tail) + "}";
}

std::string repeated(std::string_view piece, std::size_t count, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

// `count` paragraphs with keys from `first_key`, each holding `text_bytes` bytes of text.
std::string paragraphs(std::size_t count, std::size_t text_bytes, std::uint64_t first_key = 1) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += R"({"k":)" + std::to_string(first_key + i) + R"(,"r":"paragraph","t":")" + std::string(text_bytes, 'x') +
           "\"}";
  }
  return out;
}

// A chain of `count` nodes, each the child of the one before.
std::string nested(std::size_t count) {
  std::string out = R"({"k":1,"r":"group"})";
  for (std::size_t i = 1; i < count; ++i) {
    out += R"(,{"k":)" + std::to_string(i + 1) + R"(,"p":)" + std::to_string(i - 1) + R"(,"r":"group"})";
  }
  return out;
}

// The refusal code, or none for an accepted reply.
std::optional<std::uint8_t> refusal(std::string_view text, const SemanticWireRequest& request = asked()) {
  auto frame = read_semantic_wire(request, text);
  if (frame) return std::nullopt;
  return static_cast<std::uint8_t>(frame.error());
}

SemanticFrame accepted(std::string_view text, const SemanticWireRequest& request = asked()) {
  auto frame = read_semantic_wire(request, text);
  EXPECT_TRUE(frame) << "refused with " << (frame ? 0 : static_cast<int>(frame.error())) << ": "
                     << text.substr(0, 300);
  // A refused reply ends the case here: the access throws and the test records it.
  return std::move(frame).value();
}

struct WireCase {
  std::string name;
  std::string text;
  std::optional<std::uint8_t> code;  // none: accepted
};

void expect_cases(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) EXPECT_EQ(refusal(c.text), c.code) << c.name;
}

constexpr std::optional<std::uint8_t> kAccepted = std::nullopt;

TEST(SemanticWireReader, RefusesTheEdgesOfTheWire) {
  const std::string name_512 = std::string(512, 'n');
  const std::string padded = reply(R"({"k":1,"r":"document"})");
  expect_cases({
      {"complete with fc false", reply(R"({"k":1,"r":"paragraph","t":"a","fc":false})"), 10},
      {"complete with fc absent", reply(R"({"k":1,"r":"paragraph","t":"a"})"), kAccepted},
      {"field_limit with every fc true",
       reply(R"({"k":1,"r":"paragraph","fc":true},{"k":2,"r":"paragraph","fc":true})", "field_limit"), 10},
      {"field_limit with one fc false",
       reply(R"({"k":1,"r":"paragraph","fc":true},{"k":2,"r":"paragraph","fc":false})", "field_limit"), kAccepted},
      {"field_limit stating no fc", reply(R"({"k":1,"r":"paragraph"})", "field_limit"), kAccepted},
      {"heading without level", reply(R"({"k":1,"r":"heading"})"), 10},
      {"paragraph with level", reply(R"({"k":1,"r":"paragraph","l":2})"), 10},
      {"heading level 7", reply(R"({"k":1,"r":"heading","l":7})"), 10},
      {"heading level 0", reply(R"({"k":1,"r":"heading","l":0})"), 10},
      {"heading level 6", reply(R"({"k":1,"r":"heading","l":6})"), kAccepted},
      {"parent equal to own index", reply(R"({"k":1,"r":"document"},{"k":2,"p":1,"r":"group"})"), 7},
      {"parent after the node", reply(R"({"k":1,"p":1,"r":"group"},{"k":2,"r":"group"})"), 7},
      {"33 nested nodes", reply(nested(33)), kAccepted},
      {"34 nested nodes", reply(nested(34)), 8},
      {"fs 1 without fill", reply(R"({"k":1,"r":"textbox","o":1,"fs":1})"), 10},
      {"fs 10 with fill", reply(R"({"k":1,"r":"textbox","o":3,"fs":10})"), 10},
      {"fs 1 with fill", reply(R"({"k":1,"r":"textbox","o":3,"fs":1})"), kAccepted},
      {"ai 2049", reply(R"({"k":1,"r":"button","o":1,"ai":2049})", "complete", R"(,"ap":")" + std::string(kNonce) + "\""),
       6},
      {"ai 0", reply(R"({"k":1,"r":"button","o":1,"ai":0})", "complete", R"(,"ap":")" + std::string(kNonce) + "\""),
       6},
      {"ai 2048", reply(R"({"k":1,"r":"button","o":1,"ai":2048})", "complete", R"(,"ap":")" + std::string(kNonce) + "\""),
       kAccepted},
      {"repeated ai",
       reply(R"({"k":1,"r":"button","o":1,"ai":5},{"k":2,"r":"button","o":1,"ai":5})", "complete",
             R"(,"ap":")" + std::string(kNonce) + "\""),
       6},
      {"ai without ap", reply(R"({"k":1,"r":"button","o":1,"ai":5})"), 6},
      {"ap of 32 zeros", reply(R"({"k":1,"r":"document"})", "complete", R"(,"ap":")" + std::string(32, '0') + "\""), 6},
      {"ap in upper case",
       reply(R"({"k":1,"r":"document"})", "complete", R"(,"ap":"0123456789ABCDEF0123456789ABCDEF")"), 6},
      {"ap of 31 digits", reply(R"({"k":1,"r":"document"})", "complete", R"(,"ap":"0123456789abcdef0123456789abcde")"),
       6},
      {"name of 512 bytes", reply(R"({"k":1,"r":"button","n":")" + name_512 + "\"}"), kAccepted},
      {"name of 513 bytes", reply(R"({"k":1,"r":"button","n":")" + name_512 + "n\"}"), 9},
      {"text of 4,097 bytes", reply(paragraphs(1, 4097)), 9},
      {"name with a zero-width space", reply("{\"k\":1,\"r\":\"button\",\"n\":\"a\u200Bb\"}"), 10},
      {"text with a line feed", reply(R"({"k":1,"r":"paragraph","t":"a\nb"})"), 10},
      {"zero runtime key", reply(R"({"k":0,"r":"document"})"), 6},
      {"repeated runtime key", reply(R"({"k":3,"r":"document"},{"k":3,"r":"group"})"), 6},
      {"repeated runtime key as the 512th node",
       reply(paragraphs(511, 1, std::uint64_t{1} << 40) + R"(,{"k":1099511628076,"r":"group"})"), 6},
      {"512 distinct large runtime keys",
       reply(paragraphs(511, 1, std::uint64_t{1} << 40) + R"(,{"k":18446744073709551615,"r":"group"})"), kAccepted},
      {"reply of 262,144 bytes", padded + std::string(kMaxSemanticWireBytes - padded.size(), ' '), kAccepted},
      {"reply of 262,145 bytes", padded + std::string(kMaxSemanticWireBytes + 1 - padded.size(), ' '), 0},
      {"unparsed when too long", std::string(kMaxSemanticWireBytes + 1, '{'), 0},
  });
}

TEST(SemanticWireReader, FirstFailureWins) {
  expect_cases({
      {"version 2 with a wrong invocation", R"({"v":2,"i":9,"g":8,"c":"complete","n":[]})", 2},
      {"wrong invocation with 513 nodes",
       R"({"v":1,"i":9,"g":8,"c":"complete","n":[)" + paragraphs(513, 1) + "]}", 3},
      {"wrong generation with 513 nodes",
       R"({"v":1,"i":7,"g":9,"c":"complete","n":[)" + paragraphs(513, 1) + "]}", 4},
      {"513 nodes", reply(paragraphs(513, 1)), 5},
      {"512 nodes", reply(paragraphs(512, 1)), kAccepted},
      {"bad nonce before a bad node", reply(R"({"k":0,"r":"document"})", "complete", R"(,"ap":"00")"), 6},
      {"the first node's fault", reply(R"({"k":1,"r":"heading"},{"k":1,"r":"document"})"), 10},
      {"unknown top-level key", reply("", "complete", R"(,"x":1)"), 1},
      {"unknown node key", reply(R"({"k":1,"r":"document","zz":1})"), 1},
      {"unknown value key", reply(R"({"k":1,"r":"textbox","v":{"k":"text","value":"a","x":1}})"), 1},
      {"key beside a redacted value", reply(R"({"k":1,"r":"textbox","v":{"k":"redacted","value":"a"}})"), 1},
      {"unknown rectangle key", reply(R"({"k":1,"r":"document","b":{"x":0,"y":0,"w":1,"h":1,"z":0}})"), 1},
      {"unknown media key", reply(R"({"k":1,"r":"image"})", "complete", "", R"(,"m":[{"k":1,"t":"image","r":[],"l":true,"q":1}])"), 1},
      {"unknown dialog sample key",
       reply("", "complete", R"(,"u":{"a":1,"i":1,"g":1,"before":[],"after":[],"c":1})"), 1},
      {"repeated top-level key", R"({"v":1,"v":1,"i":7,"g":8,"c":"complete","n":[]})", 1},
      {"repeated node key", reply(R"({"k":1,"r":"document","r":"group"})"), 1},
      {"runtime key as a string", reply(R"({"k":"1","r":"document"})"), 1},
      {"nodes as an object", R"({"v":1,"i":7,"g":8,"c":"complete","n":{}})", 1},
      {"reply as an array", R"([1,7,8,"complete",[]])", 1},
      {"unknown role", reply(R"({"k":1,"r":"article"})"), 1},
      {"unknown completeness word", reply("", "truncated_nodes"), 1},
      {"the observation's own code 6 is no wire word", reply("", "truncated_model_projection"), 1},
      {"missing role", reply(R"({"k":1})"), 1},
      {"missing nodes", R"({"v":1,"i":7,"g":8,"c":"complete"})", 1},
      {"null name", reply(R"({"k":1,"r":"button","n":null})"), 1},
      {"null nonce", reply("", "complete", R"(,"ap":null)"), 1},
      {"state word above u8", reply(R"({"k":1,"r":"document","s":256})"), 1},
      {"page ordinal 65536", reply(R"({"k":1,"r":"slider","v":{"k":"ordinal","value":65536}})"), 1},
      {"boolean as a string", reply(R"({"k":1,"r":"checkbox","v":{"k":"boolean","value":"true"}})"), 1},
      {"es of two elements", reply(R"({"k":1,"r":"textbox","fs":10,"es":[1,1]})"), 1},
      {"es of four elements", reply(R"({"k":1,"r":"textbox","fs":10,"es":[1,1,false,1]})"), 1},
      {"trailing text", reply("") + "x", 1},
  });

  const SemanticFrame unstated = accepted(reply(R"({"k":1,"r":"paragraph","fc":null})"));
  ASSERT_EQ(unstated.nodes.size(), 1u);
  EXPECT_EQ(unstated.nodes[0].field_complete, std::nullopt);

  const std::vector<std::pair<std::string, Completeness>> words = {
      {"complete", Completeness::Complete},
      {"node_limit", Completeness::TruncatedNodes},
      {"text_limit", Completeness::TruncatedText},
      {"field_limit", Completeness::TruncatedField},
      {"depth_limit", Completeness::TruncatedDepth},
      {"inspection_limit", Completeness::TruncatedInspection},
      {"wire_limit", Completeness::TruncatedWire},
      {"scope_boundary", Completeness::TruncatedScope},
      {"unsupported_frame", Completeness::TruncatedFrame},
  };
  const std::vector<std::uint8_t> codes = {9, 0, 1, 2, 3, 4, 5, 7, 8};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const SemanticFrame frame = accepted(reply(R"({"k":1,"r":"document"})", words[i].first));
    EXPECT_EQ(frame.completeness, words[i].second) << words[i].first;
    EXPECT_EQ(static_cast<std::uint8_t>(frame.completeness), codes[i]) << words[i].first;
  }
}

// The runtime writes every record as an object and leaves out what it does not give: the forms a lenient reader
// would take beside those (a record as an array of its values, null for a key that is not given) are refused, all
// but null for "fc", which the runtime writes on every node.
TEST(SemanticWireReader, OnlyTheFormsTheRuntimeWrites) {
  const std::string image = R"({"k":1,"r":"image","b":{"x":0,"y":0,"w":64,"h":48}})";
  expect_cases({
      {"a node as an array", reply(R"([1,null,"document"])"), 1},
      {"a node as four values ending in its role", reply(R"([null,1,null,"group"])"), 1},
      {"a dialog sample as an array", reply("", "complete", R"(,"u":[3,6,7,[],[]])"), 1},
      {"a value as an array", reply(R"({"k":1,"r":"textbox","fs":1,"v":["text","a"]})"), 1},
      {"a rectangle as an array", reply(R"({"k":1,"r":"document","b":[0,0,1,1]})"), 1},
      {"a media row as an array", reply(image, "complete", "", R"(,"m":[[1,"image",[],true]])"), 1},
      {"a scroll sample as an array", reply("", "complete", R"(,"j":[5,6,7,1,[0,0],[0,1]])"), 1},
      {"null state bits", reply(R"({"k":1,"r":"document","s":null})"), 1},
      {"null operations", reply(R"({"k":1,"r":"document","o":null})"), 1},
      {"null sensitivity", reply(R"({"k":1,"r":"document","q":null})"), 1},
      {"null parent", reply(R"({"k":1,"r":"document","p":null})"), 1},
      {"null text", reply(R"({"k":1,"r":"paragraph","t":null})"), 1},
      {"null dialog sample", reply("", "complete", R"(,"u":null)"), 1},
      {"null scroll sample", reply("", "complete", R"(,"j":null)"), 1},
      {"null media", reply("", "complete", "", R"(,"m":null)"), 1},
      {"a public node written out", reply(R"({"k":1,"r":"document","q":"public"})"), kAccepted},
      {"null fields complete", reply(R"({"k":1,"r":"document","fc":null})"), kAccepted},
      {"a media row as an object", reply(image, "complete", "", R"(,"m":[{"k":1,"t":"image","r":[],"l":true}])"),
       kAccepted},
  });
}

TEST(SemanticWireReader, OperationsFollowTheRole) {
  // The operations each role may carry, in role order.
  const std::vector<std::uint8_t> allowed = {
      kOpScroll, kOpScroll, kOpScroll, 0, 0,                                     // group .. paragraph
      kOpClick | kOpPress, kOpClick | kOpPress | kOpScroll,                     // link, button
      kOpClick | kOpFill | kOpPress, kOpClick | kOpFill | kOpPress, kOpClick | kOpFill | kOpPress,
      kOpClick | kOpPress, kOpClick | kOpPress,                                 // checkbox, radio
      kOpClick | kOpFill | kOpSelect | kOpPress, kOpSelect | kOpPress | kOpScroll,  // combobox, listbox
      kOpClick | kOpPress, kOpClick | kOpFill | kOpPress, kOpClick | kOpPress,  // option, spinbutton, slider
      kOpClick | kOpPress, kOpClick | kOpPress, 0,                              // tab, menu_item, dialog
      kOpScroll, kOpClick, kOpScroll, kOpClick, 0, kOpClick,                    // list .. cell
      0, 0, 0, 0,                                                               // image .. frame_boundary
  };
  ASSERT_EQ(allowed.size(), kSemanticRoleCount);
  for (std::size_t role = 0; role < kSemanticRoleCount; ++role) {
    const std::string word(nomvel::agentic::agent_protocol::semantic_role_name(static_cast<SemanticRole>(role)));
    for (std::uint8_t bit = 1; bit < 32; bit = static_cast<std::uint8_t>(bit << 1)) {
      std::string node = R"({"k":1,"r":")" + word + R"(","o":)" + std::to_string(bit);
      if (word == "heading") node += R"(,"l":1)";
      if (word == "button") node += R"(,"ak":6)";
      node += "}";
      const bool expected = (allowed[role] & bit) != 0;
      EXPECT_EQ(refusal(reply(node)), expected ? kAccepted : std::optional<std::uint8_t>(10)) << node;
    }
  }
}

TEST(SemanticWireReader, RefusesMisshapenNodes) {
  expect_cases({
      {"disabled node with an operation", reply(R"({"k":1,"r":"button","s":8,"o":1})"), 10},
      {"disabled node without one", reply(R"({"k":1,"r":"button","s":8})"), kAccepted},
      {"states of 128", reply(R"({"k":1,"r":"button","s":128})"), 10},
      {"operations of 32", reply(R"({"k":1,"r":"button","o":32})"), 10},
      {"button scrolling without ak 6", reply(R"({"k":1,"r":"button","o":16,"ak":1})"), 10},
      {"button scrolling with ak 6", reply(R"({"k":1,"r":"button","o":16,"ak":6})"), kAccepted},
      {"landmark kind on a group", reply(R"({"k":1,"r":"group","lm":"main"})"), 10},
      {"landmark with a kind", reply(R"({"k":1,"r":"landmark","lm":"navigation"})"), kAccepted},
      {"unknown landmark kind", reply(R"({"k":1,"r":"landmark","lm":"aside"})"), 1},
      {"fs on a password", reply(R"({"k":1,"r":"password","fs":2})"), 10},
      {"fs 13", reply(R"({"k":1,"r":"textbox","fs":13})"), 10},
      {"es count 129 with fs 1", reply(R"({"k":1,"r":"textbox","o":2,"fs":1,"es":[129,1,false]})"), 10},
      {"es count 128 with fs 1", reply(R"({"k":1,"r":"textbox","o":2,"fs":1,"es":[128,1,false]})"), kAccepted},
      {"es other kind with fs 1", reply(R"({"k":1,"r":"textbox","o":2,"fs":1,"es":[2,5,false]})"), 10},
      {"editable parent false with fs 5", reply(R"({"k":1,"r":"textbox","fs":5,"es":[1,1,false]})"), 10},
      {"editable parent true with fs 5", reply(R"({"k":1,"r":"textbox","fs":5,"es":[1,1,true]})"), kAccepted},
      {"count 128 with fs 6", reply(R"({"k":1,"r":"textbox","fs":6,"es":[128,1,false]})"), 10},
      {"count 129 with fs 6", reply(R"({"k":1,"r":"textbox","fs":6,"es":[129,1,false]})"), kAccepted},
      {"no element kind with fs 7", reply(R"({"k":1,"r":"textbox","fs":7,"es":[2,5,false]})"), 10},
      {"element kind with fs 7", reply(R"({"k":1,"r":"textbox","fs":7,"es":[2,3,false]})"), kAccepted},
      {"no other kind with fs 8", reply(R"({"k":1,"r":"textbox","fs":8,"es":[2,3,false]})"), 10},
      {"other kind with fs 8", reply(R"({"k":1,"r":"combobox","fs":8,"es":[1,4,false]})"), kAccepted},
      {"es with fs 2", reply(R"({"k":1,"r":"textbox","fs":2,"es":[1,1,false]})"), 10},
      {"es without fs", reply(R"({"k":1,"r":"textbox","es":[1,1,false]})"), 10},
      {"es on a button", reply(R"({"k":1,"r":"button","fs":10,"es":[1,1,false]})"), 10},
      {"es count 130", reply(R"({"k":1,"r":"textbox","fs":10,"es":[130,1,false]})"), 10},
      {"es kinds 8", reply(R"({"k":1,"r":"textbox","fs":10,"es":[3,8,false]})"), 10},
      {"es zero count with kinds", reply(R"({"k":1,"r":"textbox","fs":10,"es":[0,1,false]})"), 10},
      {"es count below its kinds", reply(R"({"k":1,"r":"textbox","fs":11,"es":[1,3,false]})"), 10},
      {"ff 0", reply(R"({"k":1,"r":"button","ff":0})"), 10},
      {"ff 16", reply(R"({"k":1,"r":"button","ff":16})"), 10},
      {"ff method bits 0", reply(R"({"k":1,"r":"button","ff":12})"), 10},
      {"ff 15", reply(R"({"k":1,"r":"button","ff":15})"), kAccepted},
      {"ak 7", reply(R"({"k":1,"r":"button","ak":7})"), 10},
      {"ak 0", reply(R"({"k":1,"r":"button","ak":0})"), 10},
      {"x of 1,000,001", reply(R"({"k":1,"r":"document","b":{"x":1000001,"y":0,"w":1,"h":1}})"), 10},
      {"x of -1,000,001", reply(R"({"k":1,"r":"document","b":{"x":-1000001,"y":0,"w":1,"h":1}})"), 10},
      {"w of 1,000,001", reply(R"({"k":1,"r":"document","b":{"x":0,"y":0,"w":1000001,"h":1}})"), 10},
      {"x of -1,000,000", reply(R"({"k":1,"r":"document","b":{"x":-1000000,"y":0,"w":1000000,"h":1}})"), kAccepted},
      {"destination on a button", reply(R"({"k":1,"r":"button","u":"https://a.example/"})"), 10},
      {"image source on a link", reply(R"({"k":1,"r":"link","m":"https://a.example/i.png"})"), 10},
      {"text value on a button", reply(R"({"k":1,"r":"button","v":{"k":"text","value":"a"}})"), 10},
      {"boolean on a textbox", reply(R"({"k":1,"r":"textbox","v":{"k":"boolean","value":true}})"), 10},
      {"ordinal on a checkbox", reply(R"({"k":1,"r":"checkbox","v":{"k":"ordinal","value":1}})"), 10},
      {"redacted on a paragraph", reply(R"({"k":1,"r":"paragraph","v":{"k":"redacted"}})"), kAccepted},
      {"text value with tab and line feed", reply(R"({"k":1,"r":"textbox","v":{"k":"text","value":"a\tb\nc"}})"),
       kAccepted},
      {"text value with a carriage return", reply(R"({"k":1,"r":"textbox","v":{"k":"text","value":"a\rb"}})"), 10},
      {"text value of 4,097 bytes",
       reply(R"({"k":1,"r":"textbox","v":{"k":"text","value":")" + std::string(4097, 'v') + "\"}}"), 9},
  });

  const SemanticFrame frame = accepted(reply(
      R"({"k":4,"r":"heading","l":3,"n":"Title","s":64},)"
      R"({"k":9,"p":0,"r":"textbox","o":3,"fs":1,"es":[2,1,true],"ff":6,"v":{"k":"text","value":"shoes"},"fc":true,)"
      R"("b":{"x":-5,"y":10,"w":200,"h":30}},)"
      R"({"k":12,"p":1,"r":"combobox","fs":12,"v":{"k":"ordinal","value":3}},)"
      R"({"k":13,"p":0,"r":"button","o":1,"ak":2})"));
  ASSERT_EQ(frame.nodes.size(), 4u);
  EXPECT_EQ(frame.identity, asked().identity);
  EXPECT_EQ(frame.invocation, kAskedInvocation);
  EXPECT_EQ(frame.generation, kAskedGeneration);
  const SemanticNode& heading = frame.nodes[0];
  EXPECT_EQ(heading.heading_level, 3);
  EXPECT_EQ(heading.states, kStateFocused);
  EXPECT_EQ(heading.ref, 1);
  const SemanticNode& field = frame.nodes[1];
  EXPECT_EQ(field.runtime_key, 9u);
  EXPECT_EQ(field.parent, 0);
  EXPECT_EQ(field.depth, 1);
  EXPECT_EQ(field.fill_support, 0);
  EXPECT_EQ(field.editable, (EditableStructure{2, 1, true}));
  EXPECT_EQ(field.form_facts, (FormFacts{.same_origin_action = true, .search_form = false, .method = FormMethod::Post}));
  EXPECT_EQ(field.value, NodeValue(std::string("shoes")));
  EXPECT_EQ(field.field_complete, true);
  EXPECT_EQ(field.rect, (NodeRect{-5, 10, 200, 30}));
  EXPECT_EQ(frame.nodes[2].value, NodeValue(std::uint16_t{3}));
  EXPECT_EQ(frame.nodes[2].fill_support, 11);
  EXPECT_EQ(frame.nodes[2].depth, 2);
  EXPECT_EQ(frame.nodes[3].native_activation, NativeActivation::Submit);
  EXPECT_EQ(frame.nodes[3].fill_support, kFillSupportNone);
  ASSERT_EQ(frame.targets.size(), 4u);
  EXPECT_EQ(frame.targets[1], (NodeTarget{asked().identity, kAskedGeneration, 9, 2, 3}));
  EXPECT_EQ(frame.text_bytes, 5u + 5u);
}

TEST(SemanticWireReader, RedactsWhatIsSecret) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----";
  const SemanticFrame frame = accepted(reply(
      R"({"k":1,"r":"password","n":"Password"},)"
      R"({"k":2,"r":"link","n":"Mine","t":"Account","u":"https://s.example/a","q":"sensitive"},)"
      R"({"k":3,"r":"paragraph","t":")" + pem + R"("},)"
      R"({"k":4,"r":"textbox","n":"Card number","v":{"k":"text","value":"4111"}},)"
      R"({"k":5,"r":"link","n":"Hidden","t":"Shown","u":"https://s.example/b","q":"secret"},)"
      R"({"k":6,"r":"link","u":"https://s.example/p?token=x"},)"
      R"({"k":7,"r":"link","u":"ftp://s.example/file"},)"
      R"({"k":8,"r":"password","v":{"k":"text","value":"hunter2"}},)"
      R"({"k":9,"r":"checkbox","n":")" + pem + R"(","v":{"k":"boolean","value":true}},)"
      R"({"k":10,"r":"image","m":"https://s.example/i.png?a=1&b=2"})"));
  ASSERT_EQ(frame.nodes.size(), 10u);

  const SemanticNode& password = frame.nodes[0];
  EXPECT_EQ(password.value, NodeValue(RedactedValue{}));
  EXPECT_EQ(password.sensitivity, Sensitivity::Secret);
  EXPECT_EQ(password.name, "Password");

  const SemanticNode& sensitive = frame.nodes[1];
  EXPECT_EQ(sensitive.sensitivity, Sensitivity::Sensitive);
  EXPECT_EQ(sensitive.name, "Mine");
  EXPECT_EQ(sensitive.text, "Account");
  EXPECT_EQ(sensitive.destination, std::nullopt);

  EXPECT_EQ(frame.nodes[2].text, std::string(redacted_text()));
  EXPECT_EQ(frame.nodes[2].sensitivity, Sensitivity::Secret);

  const SemanticNode& card = frame.nodes[3];
  EXPECT_EQ(card.sensitivity, Sensitivity::Secret);
  EXPECT_EQ(card.value, NodeValue(RedactedValue{}));
  EXPECT_EQ(card.name, "Card number");

  const SemanticNode& secret = frame.nodes[4];
  EXPECT_EQ(secret.name, std::string(redacted_text()));
  EXPECT_EQ(secret.text, std::string(redacted_text()));
  EXPECT_EQ(secret.destination, std::nullopt);

  ASSERT_TRUE(frame.nodes[5].destination);
  EXPECT_EQ(frame.nodes[5].destination->href(), "https://s.example/p");
  EXPECT_EQ(frame.nodes[6].destination, std::nullopt);
  EXPECT_EQ(frame.nodes[7].value, NodeValue(RedactedValue{}));

  const SemanticNode& keyed = frame.nodes[8];
  EXPECT_EQ(keyed.name, std::string(redacted_text()));
  EXPECT_EQ(keyed.sensitivity, Sensitivity::Secret);
  EXPECT_EQ(keyed.value, NodeValue(RedactedValue{}));

  ASSERT_TRUE(frame.nodes[9].image_source);
  EXPECT_EQ(frame.nodes[9].image_source->href(), "https://s.example/i.png?a=1&b=2");

  // Kept: the names a secret node keeps, the sensitive link's name and text and the two kept addresses.
  EXPECT_EQ(frame.text_bytes, 8u + 4u + 7u + 11u + 19u + 31u);
}

TEST(SemanticWireReader, AddressesWithAQueryNeedTheLinkQueryFlag) {
  const std::string nodes = R"({"k":1,"r":"link","u":"https://s.example/p?q=shoes"},)"
                            R"({"k":2,"r":"link","u":"https://s.example/p"})";
  const SemanticFrame with_queries = accepted(reply(nodes), asked(true));
  ASSERT_TRUE(with_queries.nodes[0].destination);
  EXPECT_EQ(with_queries.nodes[0].destination->href(), "https://s.example/p?q=shoes");
  const SemanticFrame without = accepted(reply(nodes), asked(false));
  EXPECT_EQ(without.nodes[0].destination, std::nullopt);
  ASSERT_TRUE(without.nodes[1].destination);
}

TEST(SemanticWireReader, CountsTextBytesOverTheWholeReply) {
  // 32 paragraphs of 4,096 bytes fill the reply's 131,072 raw bytes; one byte more refuses.
  expect_cases({
      {"raw texts of 131,072 bytes", reply(paragraphs(32, 4096)), kAccepted},
      {"raw texts over 131,072 bytes", reply(paragraphs(32, 4096) + "," + paragraphs(1, 1, 100)), 9},
      {"a text value over the raw count",
       reply(paragraphs(32, 4096) + R"(,{"k":100,"r":"textbox","v":{"k":"text","value":"v"}})"), 9},
  });
  // The address is kept with the slash its serialization adds: one byte past what the frame may hold.
  const std::string link = R"({"k":1,"r":"link","u":"https://a.example"})";
  const std::size_t rest = kMaxSnapshotTextBytes - std::string_view("https://a.example").size();
  const std::string raw_full = link + "," + paragraphs(31, 4096, 2) + "," + paragraphs(1, rest - 31 * 4096, 40);
  EXPECT_EQ(refusal(reply(raw_full)), 11);
}

TEST(SemanticWireReader, ChecksSamplesAndMediaRows) {
  const std::string dialog_ok = R"(,"u":{"a":3,"i":6,"g":7,"before":[4],"after":[4,5]})";
  const std::string scroll_ok = R"(,"j":{"a":3,"i":6,"g":7,"t":2,"before":[0,-20],"after":[0,1000000000]})";
  const std::string image = R"({"k":1,"r":"document"},{"k":2,"p":0,"r":"image","b":{"x":0,"y":0,"w":64,"h":48}})";
  const auto media = [](std::string_view rows) { return std::string(R"(,"m":[)") + std::string(rows) + "]"; };
  expect_cases({
      {"dialog sample", reply(image, "complete", dialog_ok), kAccepted},
      {"dialog sample with a repeated key",
       reply(image, "complete", R"(,"u":{"a":3,"i":6,"g":7,"before":[4,4],"after":[]})"), 6},
      {"dialog sample with 17 keys",
       reply(image, "complete",
             R"(,"u":{"a":3,"i":6,"g":7,"before":[],"after":[)" +
                 repeated("1", 1) + "," + [] {
                   std::string keys;
                   for (int i = 2; i <= 17; ++i) keys += (i > 2 ? "," : "") + std::to_string(i);
                   return keys;
                 }() + "]}"),
       6},
      {"dialog sample with a zero key", reply(image, "complete", R"(,"u":{"a":3,"i":6,"g":7,"before":[0],"after":[]})"),
       6},
      {"dialog sample of action 0", reply(image, "complete", R"(,"u":{"a":0,"i":6,"g":7,"before":[],"after":[]})"), 6},
      {"scroll sample", reply(image, "complete", scroll_ok), kAccepted},
      {"scroll offset of 1,000,000,001",
       reply(image, "complete", R"(,"j":{"a":3,"i":6,"g":7,"t":2,"before":[0,0],"after":[1000000001,0]})"), 6},
      {"scroll sample of target 0",
       reply(image, "complete", R"(,"j":{"a":3,"i":6,"g":7,"t":0,"before":[0,0],"after":[0,0]})"), 6},
      {"49 rows", reply(image, "complete", "", media(repeated(R"({"k":2,"t":"image","r":[],"l":true})", 49))), 10},
      {"repeated row key",
       reply(image, "complete", "", media(repeated(R"({"k":2,"t":"image","r":[],"l":true})", 2))), 10},
      {"row naming an unknown key", reply(image, "complete", "", media(R"({"k":9,"t":"image","r":[],"l":true})")), 6},
      {"related key naming no node", reply(image, "complete", "", media(R"({"k":2,"t":"image","r":[9],"l":true})")),
       6},
      {"repeated related key", reply(image, "complete", "", media(R"({"k":2,"t":"image","r":[1,1],"l":true})")), 10},
      {"nine related keys",
       reply(image, "complete", "", media(R"({"k":2,"t":"image","r":[1,1,1,1,1,1,1,1,1],"l":true})")), 10},
      {"related image", reply(image, "complete", "", media(R"({"k":2,"t":"image","r":[2],"l":true})")), 10},
      {"record row on a paragraph",
       reply(R"({"k":1,"r":"paragraph"})", "complete", "", media(R"({"k":1,"t":"record","r":[],"l":true})")), 10},
      {"image row on a paragraph",
       reply(R"({"k":1,"r":"paragraph"})", "complete", "", media(R"({"k":1,"t":"image","r":[],"l":true})")), 10},
      {"record row on a list item",
       reply(R"({"k":1,"r":"list_item"})", "complete", "", media(R"({"k":1,"t":"record","r":[],"l":true})")),
       kAccepted},
  });

  const SemanticFrame frame = accepted(reply(
      R"({"k":1,"r":"document"},{"k":2,"p":0,"r":"image","b":{"x":0,"y":0,"w":63,"h":48}},)"
      R"({"k":3,"p":0,"r":"image"},{"k":4,"p":0,"r":"image","b":{"x":0,"y":0,"w":64,"h":48}},)"
      R"({"k":5,"p":0,"r":"paragraph","q":"secret","t":"x"},{"k":6,"p":0,"r":"heading","l":2,"n":"Shoe"})",
      "complete", dialog_ok + scroll_ok,
      media(R"({"k":2,"t":"image","r":[6],"l":true},{"k":3,"t":"page_image","r":[5,6,1],"l":false},)"
            R"({"k":4,"t":"image","r":[5],"l":true})")));
  ASSERT_EQ(frame.media.size(), 2u);
  EXPECT_EQ(frame.media[0], (MediaEvidence{.related_refs = {6, 1}, .image_ref = 3, .loaded = false,
                                           .kind = MediaKind::PageImage}));
  EXPECT_EQ(frame.media[1], (MediaEvidence{.related_refs = {}, .image_ref = 4, .loaded = true, .kind = MediaKind::Image}));
  ASSERT_TRUE(frame.dialog_sample);
  EXPECT_EQ(frame.dialog_sample->after, (std::vector<std::uint64_t>{4, 5}));
  ASSERT_TRUE(frame.scroll_sample);
  EXPECT_EQ(frame.scroll_sample->before, (ScrollOffset{0, -20}));
  EXPECT_EQ(frame.scroll_sample->target_key, 2u);
}

// The three records inside a snapshot: any one that does not read refuses the whole snapshot as malformed.
TEST(SemanticWireReader, DialogSampleNodeAndMediaRecords) {
  const std::string image = R"({"k":1,"r":"document"},{"k":2,"p":0,"r":"image","b":{"x":0,"y":0,"w":64,"h":48}})";
  expect_cases({
      {"a sample without after", reply(image, "complete", R"(,"u":{"a":3,"i":6,"g":7,"before":[]})"), 1},
      {"a sample without before", reply(image, "complete", R"(,"u":{"a":3,"i":6,"g":7,"after":[]})"), 1},
      {"a sample with a negative key", reply(image, "complete", R"(,"u":{"a":3,"i":6,"g":7,"before":[-1],"after":[]})"),
       1},
      {"sensitivity private", reply(R"({"k":1,"r":"paragraph","q":"private"})"), 1},
      {"sensitivity in upper case", reply(R"({"k":1,"r":"paragraph","q":"Secret"})"), 1},
      {"heading level 300", reply(R"({"k":1,"r":"heading","l":300})"), 1},
      {"heading level 2.0", reply(R"({"k":1,"r":"heading","l":2.0})"), 1},
      {"a media row of kind video", reply(image, "complete", "", R"(,"m":[{"k":2,"t":"video","r":[],"l":true}])"), 1},
      {"a media row without l", reply(image, "complete", "", R"(,"m":[{"k":2,"t":"image","r":[]}])"), 1},
      {"a media row without r", reply(image, "complete", "", R"(,"m":[{"k":2,"t":"image","l":true}])"), 1},
      {"a media row with l as a number", reply(image, "complete", "", R"(,"m":[{"k":2,"t":"image","r":[],"l":1}])"), 1},
  });

  const SemanticFrame bare = accepted(reply(R"({"k":1,"r":"group"})"));
  EXPECT_EQ(bare.dialog_sample, std::nullopt);
  EXPECT_TRUE(bare.media.empty());
  ASSERT_EQ(bare.nodes.size(), 1u);
  // Only the key, the role and what the frame gives every node: no state or operation, public, nothing else.
  SemanticNode only_key_and_role;
  only_key_and_role.runtime_key = 1;
  only_key_and_role.ref = 1;
  only_key_and_role.role = SemanticRole::Group;
  EXPECT_EQ(bare.nodes[0], only_key_and_role);

  const SemanticFrame no_dialogs =
      accepted(reply(image, "complete", R"(,"u":{"a":3,"i":6,"g":7,"before":[],"after":[]})",
                     R"(,"m":[{"k":2,"t":"image","r":[],"l":false}])"));
  ASSERT_TRUE(no_dialogs.dialog_sample);
  EXPECT_EQ(*no_dialogs.dialog_sample, (PageDialogSample{.action_number = 3, .invocation = 6, .generation = 7}));
  ASSERT_EQ(no_dialogs.media.size(), 1u);
  EXPECT_EQ(no_dialogs.media[0],
            (MediaEvidence{.related_refs = {}, .image_ref = 2, .loaded = false, .kind = MediaKind::Image}));
}

TEST(PageRawValue, ReadsTheFourTaggedValues) {
  using nomvel::json::read;
  using nomvel::json::work_conventions;
  const auto text = read<RawValue>(R"({"k":"text","value":"abc"})", work_conventions);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<RawTextValue>(*text).value, "abc");
  EXPECT_TRUE(std::holds_alternative<RawRedactedValue>(*read<RawValue>(R"({"k":"redacted"})", work_conventions)));
  EXPECT_TRUE(std::get<RawBooleanValue>(*read<RawValue>(R"({"value":true,"k":"boolean"})", work_conventions)).value);
  EXPECT_EQ(std::get<RawOrdinalValue>(*read<RawValue>(R"({"k":"ordinal","value":65535})", work_conventions)).value,
            65535);
  // The tag is "k" alone: a node value tagged as the archived values are is missing its tag.
  const auto kind_tagged = read<RawValue>(R"({"kind":"text","value":"x"})", work_conventions);
  ASSERT_FALSE(kind_tagged);
  EXPECT_EQ(kind_tagged.error().message, "missing field `k`");
  for (const std::string_view refused : {R"({"k":"ordinal","value":65536})", R"({"k":"ordinal","value":-1})",
                                         R"({"k":"ordinal","value":1.5})", R"({"k":"ordinal"})",
                                         R"({"k":"number","value":1})", R"({"value":1})", R"(["ordinal",1])",
                                         R"({"k":"text","value":null})", R"({"k":"redacted","x":1})"}) {
    EXPECT_FALSE(read<RawValue>(refused, work_conventions)) << refused;
  }
}

}  // namespace semantic_wire_reader_test
