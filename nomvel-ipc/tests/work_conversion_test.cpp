/*
 * Checks how front-end Work calls become store requests, and how store replies become front-end
 * replies. The conversion needs an invocation that only the dispatcher can make, so `convert`
 * sends each call through a real `TypedCommandBuilder` and carries the result out of the handler.
 * The small builders above the tests make commands, grants and host contexts that differ from an
 * acceptable one in a chosen detail. Tests then look at either the refusal or the origin and kind
 * of the resulting request. The command check is also tried directly, since calls and operations
 * share its rule.
 */
#include "nomvel/ipc/work_conversion.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "nomvel/ipc/typed_events.hpp"

namespace nomvel::ipc::work_conversion_test {

namespace core_work = ::nomvel::core::work;
namespace ri = core_work::runtime::intent;
namespace cap = core_work::runtime::capability;
namespace store = core_work::store;
namespace ids = core_work::ids;
using core_work::WorkRefusal;
using work::WorkFailureV1;

// Each command gets fresh identifiers, and `expected_revision` keeps its default. Version 1 is the
// accepted one; tests pass 2 to obtain a refusal that has nothing to do with the intent.
work::WorkCommandV1 command(core_work::runtime::WorkRuntimeIntent intent, std::uint16_t version = 1) {
  work::WorkCommandV1 c;
  c.version = version;
  c.work = ids::WorkId::generate();
  c.command = ids::WorkCommandId::generate();
  c.intent = std::move(intent);
  return c;
}

// Only the pricing claim is set. A front-end command whose grant says true is refused, so this
// flag alone separates an honest grant from a forged one.
core_work::runtime::WorkAgentGrantV1 grant(bool no_usage_charge) {
  core_work::runtime::WorkAgentGrantV1 g;
  g.no_usage_charge = no_usage_charge;
  return g;
}

// The node identifier is generated, so several nodes in one approval stay distinct.
core_work::runtime::WorkNodeExecutionSpec node(core_work::runtime::WorkCapability capability) {
  core_work::runtime::WorkNodeExecutionSpec n;
  n.node = ids::WorkPlanNodeId::generate();
  n.capability = std::move(capability);
  return n;
}

ri::Approve approve(std::vector<core_work::runtime::WorkNodeExecutionSpec> nodes) {
  ri::Approve a;
  a.spec.nodes = std::move(nodes);
  return a;
}

// The first member of the query is left empty, so the limit and the version are the only things
// that can cause a refusal.
work::WorkCallV1 list(std::uint16_t limit, std::uint16_t version = 1) {
  return work::work_call::Query{work::WorkQueryV1{version, work::query_kind::List{std::nullopt, limit}}};
}

// A host window holding web views under the given labels.
class HostWindow final : public platform::host::Window {
 public:
  HostWindow(std::string label, std::vector<std::string> webviews)
      : label_(std::move(label)), webviews_(std::move(webviews)) {}
  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return webviews_; }

 private:
  std::string label_;
  std::vector<std::string> webviews_;
};

// Window label, held web views and caller are separate arguments so that a test can make them
// disagree. The cell shares ownership of the window, which keeps it alive for as long as the
// context is used.
platform::host::InvokeContext context_in(std::string window, std::vector<std::string> webviews, std::string caller) {
  auto held = std::make_shared<HostWindow>(std::move(window), std::move(webviews));
  return platform::host::InvokeContext(std::move(caller), std::make_shared<platform::host::WindowCell>(std::move(held)),
                                       std::make_shared<platform::host::ApplicationManager>(),
                                       std::make_shared<platform::host::ResourceTable>(), 0);
}

using Converted = std::expected<store::WorkStoreRequest, WorkRefusal>;

// The conversion as the front-end's command path runs it: inside the host's invocation of a typed command, the one
// place an invocation exists.
Converted convert(work::WorkCallV1 call,
                  const platform::host::InvokeContext& context = context_in("main", {"main"}, "main")) {
  // Empty until the handler has run. The handler captures by reference and writes here, which
  // works because `invoke` calls it before returning.
  std::optional<Converted> out;
  TypedCommandBuilder builder;
  builder.take_commands(std::make_shared<const InvokeDispatcher>(
                            [&](std::string_view, const FrontEndInvocation& invocation,
                                const platform::host::InvokeBody&, const platform::host::InvokeResolver&) {
                              // The call is moved out of the captured parameter, so the handler is
                              // good for one invocation; each `convert` builds its own dispatcher.
                              out = work_call_to_core(invocation, std::move(call));
                              return true;
                            }),
                        [](json::Registry&) { return std::vector<core::work::commands::CommandSignature>{}; });
  // The answer is dropped on purpose: the tests look at the converted request and not at what the
  // host would send back.
  const platform::host::InvokeResolver resolver([](platform::host::InvokeAnswer) {});
  EXPECT_TRUE(builder.invoke("work_call", context, platform::host::InvokeBody{std::string("{}")}, resolver));
  return std::move(*out);
}

// Only the dispatcher makes an invocation, and the conversion cannot be reached without one: code that merely links
// the contract (the model side included) has no way to stamp the person's origin.
static_assert(!std::is_constructible_v<FrontEndInvocation, const platform::host::InvokeContext&>);
// Without copying, a handler cannot keep a duplicate of the invocation it was handed by reference.
static_assert(!std::is_copy_constructible_v<FrontEndInvocation>);
// These are compile-time checks: if an overload ever accepted the call alone, the test file would
// stop building.
static_assert(!std::is_invocable_v<decltype(work_call_to_core), work::WorkCallV1>);
static_assert(!std::is_invocable_v<decltype(&WorkCallConversion::to_core), work::WorkCallV1>);

// An empty result means that the call was converted. A test comparing this with a refusal
// therefore also fails when the call gets through.
std::optional<WorkRefusal> refusal_of(work::WorkCallV1 call) {
  const auto converted = convert(std::move(call));
  if (converted) return std::nullopt;
  return converted.error();
}

TEST(WorkCallToCore, VersionAndThePricingFactAreRefusedBeforeWorkSeesTheCall) {
  work::WorkAuthoringCommandV1 author{2, ids::WorkCommandId::generate(),
                                      core_work::authoring_intent::Create{"Plan a trip"}};
  work::work_call::Environment environment{
      2, core_work::environment::call::List{core::ids::SpaceId::generate(), std::nullopt, 10}};
  struct Case {
    const char* name;
    work::WorkCallV1 call;
  };
  // The first four rows show that every kind of call has its version checked, including the
  // environment call, which carries its own number. In the approval row the first node is not an
  // agent, the second is honest and only the third makes the claim, so a check that stopped at the
  // first agent would miss it. The list limits 0 and 33 lie outside the accepted range, while 20
  // is used elsewhere as a good one.
  const Case cases[] = {
      {"environment of version 2", environment},
      {"query of version 2", list(20, 2)},
      {"authoring of version 2", work::work_call::Author{author}},
      {"command of version 2", work::work_call::Execute{command(ri::Steer{}, 2)}},
      {"begin agent claiming no charge", work::work_call::Execute{command(ri::BeginAgent{grant(true), {}})}},
      {"approve with one agent node claiming it",
       work::work_call::Execute{command(approve({node(cap::Synthesize{}), node(cap::Agent{grant(false)}),
                                                 node(cap::Agent{grant(true)})}))}},
      {"list of 0", list(0)},
      {"list of 33", list(33)},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.call), WorkRefusal::Invalid) << c.name;
}

TEST(WorkCallToCore, OnlyACheckedCallingWebViewGetsThePersonsOrigin) {
  struct Case {
    const char* name;
    const char* window;
    std::vector<std::string> webviews;
    const char* caller;
    bool admitted;
  };
  // The second row does contain the caller `main`, yet it is refused because `panel` shares the
  // window: being among the held web views is not enough. The third shows that labels are compared
  // exactly.
  const Case cases[] = {
      {"the web view of its own window", "main", {"main"}, "main", true},
      {"a window holding a web view of another label", "main", {"main", "panel"}, "main", false},
      {"labels differing in case", "main", {"Main"}, "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = convert(list(20), context_in(c.window, c.webviews, c.caller));
    // Asserted because the branches below read either the value or the error, and the wrong one
    // must not be touched.
    ASSERT_EQ(converted.has_value(), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(converted->origin(), store::WorkRequestOrigin::Person);
    } else {
      EXPECT_EQ(converted.error(), WorkRefusal::Invalid);
    }
  }
  // No window at all: the host's caller check refuses it.
  const platform::host::InvokeContext detached("main", std::make_shared<platform::host::WindowCell>(nullptr), nullptr,
                                               nullptr, 0);
  // The cell exists but holds no window. The caller's label is still `main`, so the label alone
  // does not win admission.
  EXPECT_EQ(convert(list(20), detached).error(), WorkRefusal::Invalid);
}

TEST(WorkCallToCore, WhatPassesIsThePersonsRequestOfTheSameMeaning) {
  const auto converted = convert(list(20));
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->origin(), store::WorkRequestOrigin::Person);
  // Compared as a whole request kind, so both the chosen alternative and its members have to
  // match.
  EXPECT_EQ(converted->kind(), store::WorkStoreRequestKind(store::request::List{std::nullopt, 20}));

  const auto work = ids::WorkId::generate();
  const auto projection =
      convert(work::work_call::Query{work::WorkQueryV1{1, work::query_kind::Projection{work}}});
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(projection->kind(), store::WorkStoreRequestKind(store::request::Projection{work}));

  const auto cmd = command(ri::Cancel{ids::WorkExecutionId::generate(), std::nullopt});
  const auto execute = convert(work::work_call::Execute{cmd});
  ASSERT_TRUE(execute.has_value());
  // The identifiers, the expected revision and the intent must arrive unchanged. The store request
  // names the command before the Work, the reverse of the order in which the helper fills them.
  EXPECT_EQ(execute->kind(),
            store::WorkStoreRequestKind(store::request::Execute{cmd.command, cmd.work, cmd.expected_revision, cmd.intent}));
}

TEST(WorkCommandCheck, OneRuleForCallsAndOperations) {
  EXPECT_TRUE(work::work_command_check(command(ri::BeginAgent{grant(false), {}})).has_value());
  EXPECT_TRUE(work::work_command_check(command(approve({node(cap::Agent{grant(false)})}))).has_value());
  // Differs from the accepted command above only in the pricing claim, so the refusal can have no
  // other cause.
  const auto forged = command(ri::BeginAgent{grant(true), {}});
  EXPECT_EQ(work::work_command_check(forged), std::unexpected(WorkFailureV1::Invalid));

  const work::WorkOperationV1 run = work::operation::Run{forged, std::nullopt, work::signed_in::Declined{}};
  // This one is refused for its version, not for a claim, which shows that the operation check
  // applies the full command rule to public reads too.
  const work::WorkOperationV1 read = work::operation::ReadPublic{command(ri::Steer{}, 2), std::nullopt};
  const work::WorkOperationV1 honest = work::operation::Run{command(ri::BeginAgent{grant(false), {}}), std::nullopt,
                                                            work::signed_in::Declined{}};
  EXPECT_EQ(work::work_operation_command_check(run), std::unexpected(WorkFailureV1::Invalid));
  EXPECT_EQ(work::work_operation_command_check(read), std::unexpected(WorkFailureV1::Invalid));
  EXPECT_TRUE(work::work_operation_command_check(honest).has_value());
  // A plan operation carries no command, so there is nothing to check and it passes.
  EXPECT_TRUE(work::work_operation_command_check(work::operation::Plan{}).has_value());
}

TEST(WorkReplyFromCore, NativeOnlyAnswersBecomeInvalid) {
  const auto work = ids::WorkId::generate();
  EXPECT_EQ(work_reply_from_core(store::reply::Page{{}, work}), work::WorkReplyV1(work::work_reply::Page{{}, work}));
  EXPECT_EQ(work_reply_from_core(store::reply::PlanHistory{{core_work::WorkRevision()}}),
            work::WorkReplyV1(work::work_reply::PlanHistory{{core_work::WorkRevision()}}));
  // A store refusal becomes an error reply with the matching failure, so the front end can still
  // tell `NotFound` from `ReviewRequired`.
  EXPECT_EQ(work_reply_from_core(store::reply::Refused{WorkRefusal::NotFound}),
            work::WorkReplyV1(work::work_reply::Error{WorkFailureV1::NotFound}));
  EXPECT_EQ(work_reply_from_core(store::reply::Refused{WorkRefusal::ReviewRequired}),
            work::WorkReplyV1(work::work_reply::Error{WorkFailureV1::ReviewRequired}));
  // This reply and the two after it have no front-end counterpart. They turn into an `Invalid`
  // error, so the front end still receives a well-formed answer.
  EXPECT_EQ(work_reply_from_core(store::reply::AttemptStarted{}),
            work::WorkReplyV1(work::work_reply::Error{WorkFailureV1::Invalid}));
  EXPECT_EQ(work_reply_from_core(store::reply::Recorded{}),
            work::WorkReplyV1(work::work_reply::Error{WorkFailureV1::Invalid}));
  EXPECT_EQ(work_reply_from_core(store::reply::Deleted{}),
            work::WorkReplyV1(work::work_reply::Error{WorkFailureV1::Invalid}));
  const auto admitted = work_reply_from_core(store::reply::PublicReadAdmitted{{}, {}, true});
  // The alternative is asserted first, as `std::get` would throw on another one. The replay flag
  // was set to true above because a lost flag would show up as false.
  ASSERT_TRUE(std::holds_alternative<work::work_reply::PublicReadAdmitted>(admitted));
  EXPECT_TRUE(std::get<work::work_reply::PublicReadAdmitted>(admitted).replayed);
}

}  // namespace nomvel::ipc::work_conversion_test
