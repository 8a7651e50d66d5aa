#include "nomvel/app/actor/requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "handle_support.hpp"

namespace nomvel::app {
namespace requests_test {

using namespace test_support;

std::string describe(const ShellOutcomeReply& r) {
  return r.variant == ShellOutcomeReply::kError ? "error" : "value " + std::to_string(r.variant);
}
std::string describe(const ShellListReply& r) { return "list " + std::to_string(r.size()); }
std::string describe(const ShellOptionalReply& r) { return r ? "some" : "none"; }
std::string describe(const ShellKind140Reply& r) {
  return "record " + r.projection_revision + (r.status || r.report ? " with fields" : "");
}
std::string describe(std::uint8_t code) { return "code " + std::to_string(code); }
std::string describe(const ShellScopeReply& r) { return "scope " + std::to_string(r.state) + (r.profile ? " with a profile" : ""); }
std::string describe(const ShellKind138Reply& r) { return describe(r.code) + (r.facts ? " with facts" : ""); }
std::string describe(const ShellBytes& bytes) { return "bytes " + std::to_string(bytes.size()); }

template <class T>
std::string settle(base::ReplyReceiver<T>& receiver) {
  return reply_now(receiver, [](const T& v) { return describe(v); });
}

// A request of `kind` as the shell's producers build it, failed with `reason` (inside `envelopes` window envelopes);
// what its requester then holds.
template <class T>
std::string fail_as(platform::Clock& clock, std::uint8_t kind, int envelopes, std::uint8_t reason) {
  auto [sender, receiver] = base::make_reply<T>(clock);
  ShellMessage m(kind);
  m.attach(*shell_reply_at(kind), std::move(sender));
  for (int i = 0; i < envelopes; ++i) m = ShellMessage::envelope(100 + i, std::move(m));
  fail_shell_request(std::move(m), reason);
  return settle(receiver);
}

// A resource or note call's requester holds the reply's JSON, or "closed" when the reply was dropped unanswered.
template <class Reply, class Answer>
std::string fail_data_call(std::uint8_t kind, int envelopes, std::uint8_t reason) {
  std::string answered = "closed";
  ShellMessage m(kind);
  m.attach(24, Reply([&](Answer reply) { answered = json::write(reply); }));
  for (int i = 0; i < envelopes; ++i) m = ShellMessage::envelope(100 + i, std::move(m));
  fail_shell_request(std::move(m), reason);
  return answered;
}

std::string fail_kind(platform::Clock& clock, std::uint8_t kind, int envelopes, std::uint8_t reason) {
  switch (kind) {
    case 19:
    case 20:
      return fail_data_call<ResourceCallReply, core::resources::ResourceReply>(kind, envelopes, reason);
    case 42:
      return fail_data_call<NoteCallReply, core::notes::NoteReply>(kind, envelopes, reason);
    case 3:
    case 111:
      return fail_as<ShellOutcomeReply>(clock, kind, envelopes, reason);
    case 112:
      return fail_as<ShellListReply>(clock, kind, envelopes, reason);
    case 60:
    case 130:
    case 134:
    case 139:
      return fail_as<ShellOptionalReply>(clock, kind, envelopes, reason);
    case 138:
      return fail_as<ShellKind138Reply>(clock, kind, envelopes, reason);
    case 141:
      return fail_as<ShellScopeReply>(clock, kind, envelopes, reason);
    case kShellShutdown:
      return fail_as<std::uint8_t>(clock, kind, envelopes, reason);
    case 140:
      return fail_as<ShellKind140Reply>(clock, kind, envelopes, reason);
    default:
      return fail_as<ShellBytes>(clock, kind, envelopes, reason);
  }
}

struct FailCase {
  std::uint8_t kind;
  int envelopes;
  const char* answer;
};
const FailCase kFailures[] = {
    {140, 0, "record 00000000000000000000000000000000"},
    {141, 0, "scope 5"},
    {139, 0, "none"},
    {138, 0, "code 3"},
    {112, 0, "list 0"},
    {3, 0, "error"},
    {111, 0, "error"},
    {130, 0, "none"},
    {134, 0, "none"},
    {kShellShutdown, 0, "code 7"},
    {143, 0, "closed"},
    {19, 0, R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {61, 0, "closed"},
    {141, 1, "scope 5"},
    {138, 1, "code 3"},
    {kShellShutdown, 2, "code 7"},
    {140, 2, "record 00000000000000000000000000000000"},
    {143, 1, "closed"},
    {19, 1, R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {20, 1, R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {60, 0, "closed"},
    {142, 1, "closed"},
    {42, 0, R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {42, 2, R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    // A message the mailbox refused for its depth comes back this deep: it is opened without recursion.
    {141, 100'000, "scope 5"},
};

TEST(FailShellRequest, EachKindGetsItsFixedAnswerAndAnEnvelopeFailsItsInnerMessage) {
  platform::ManualClock clock;
  for (const FailCase& c : kFailures) {
    SCOPED_TRACE(::testing::Message() << "kind " << int{c.kind} << " in " << c.envelopes << " envelopes");
    EXPECT_EQ(fail_kind(clock, c.kind, c.envelopes, 7), c.answer);
  }
}

// Each builder against a mailbox that refuses it: what the requester holds at once.
struct RefusedCase {
  const char* name;
  std::string (*build)(const ShellActorHandle&) = nullptr;
  const char* answer;
};

template <class T>
std::string held(base::ReplyReceiver<T> receiver) {
  return settle(receiver);
}

std::string held(base::ReplyReceiver<core::resources::ResourceReply> receiver) {
  return reply_now(receiver, [](const core::resources::ResourceReply& v) { return json::write(v); });
}

std::string held(base::ReplyReceiver<core::notes::NoteReply> receiver) {
  return reply_now(receiver, [](const core::notes::NoteReply& v) { return json::write(v); });
}

const core::ids::ProfileId kAsked(core::Ulid{1, 2});

const RefusedCase kRefused[] = {
    {"19", [](auto& h) { return held(request_shell_kind_19(h, kAsked, core::resources::call::Get{"r"})); },
     R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {"20", [](auto& h) { return held(request_media_admission(h, kAsked, {})); },
     R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {"42", [](auto& h) { return held(request_shell_kind_42(h, kAsked, core::notes::call::Get{"n"})); },
     R"({"profile":null,"response":{"kind":"error","error":"unavailable"}})"},
    {"60", [](auto& h) { return held(request_profile_photo(h, kAsked)); }, "closed"},
    {"61", [](auto& h) { return held(request_shell_kind_61(h)); }, "closed"},
    {"111",
     [](auto& h) {
       return held(request_shell_kind_111(h, {1, 2, 3, 4}));
     },
     "error"},
    {"112", [](auto& h) { return held(request_shell_kind_112(h, 1, 2)); }, "list 0"},
    {"130", [](auto& h) { return held(request_shell_kind_130(h, ShellRecord96{}, ShellRecord32{})); }, "none"},
    {"134", [](auto& h) { return held(request_shell_kind_134(h, 1, 2)); }, "none"},
    {"139", [](auto& h) { return held(request_shell_kind_139(h, 1, 2)); }, "none"},
    {"140", [](auto& h) { return held(request_shell_kind_140(h)); }, "record 00000000000000000000000000000000"},
    {"141", [](auto& h) { return held(request_current_profile(h)); }, "scope 5"},
    {"142", [](auto& h) { return held(request_tabs_by_item(h, kAsked, {})); }, "closed"},
    {"143", [](auto& h) { return held(request_shell_kind_143(h, 1, 2)); }, "closed"},
};

class Requests : public ::testing::Test, protected ShellFixture {};

TEST_F(Requests, ARefusedRequestReturnsAReceiverThatAlreadyHoldsItsAnswer) {
  close_mailbox();
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(owner), c.answer);
    EXPECT_EQ(c.build(owner.window_scoped(8)), c.answer);  // refused inside its envelope
  }
}

TEST_F(Requests, AFullMailboxClosesAKind143RequestAndAnswersAKind140One) {
  prefill(*state, kPlain, kShellMailboxLimit);
  EXPECT_EQ(held(request_shell_kind_143(owner, 1, 2)), "closed");
  prefill(*state, kPlain, kShellMailboxPriorityLimit - kShellMailboxLimit);
  EXPECT_EQ(held(request_shell_kind_140(owner)), "record 00000000000000000000000000000000");
}

TEST_F(Requests, AnAcceptedRequestCarriesItsPayloadAndItsReplyReachesTheRequester) {
  core::resources::MediaImportRequest media;
  media.request_id = "media-import-0001";
  media.bytes = "x";
  auto resource = request_shell_kind_19(owner, kAsked, core::resources::call::Get{"res-1"});
  auto note = request_shell_kind_42(owner, kAsked, core::notes::call::Get{"note-1"});
  auto admission = request_media_admission(owner, kAsked, media);
  const std::vector<core::ids::ItemId> items = {core::ids::ItemId(core::Ulid{3, 4})};
  auto tabs = request_tabs_by_item(owner, kAsked, items);
  auto photo = request_profile_photo(owner, kAsked);
  auto picker = request_shell_kind_130(owner, ShellRecord96{0x61}, ShellRecord32{0x62});
  auto extension = request_shell_kind_111(owner, {21, 22, 23, 24});
  EXPECT_EQ(settle(picker), "waiting");

  // Each names the asked profile where the shell reads it: kinds 20 and 142 at 32-47, kind 60 at 16-31.
  // Kinds 19 and 42 own their call at 8 and their reply at 24 and name the profile at 32-47.
  ShellMessage m19 = recv_shell_message(*state);
  EXPECT_EQ(m19.kind(), 19);
  EXPECT_EQ(*m19.attached<core::resources::ResourceCall>(8),
            core::resources::ResourceCall(core::resources::call::Get{"res-1"}));
  EXPECT_EQ(m19.word(32), 1u);
  EXPECT_EQ(m19.word(40), 2u);
  (*m19.detach<ResourceCallReply>(24))(core::resources::ResourceReply{"P", core::resources::response::Acknowledged{}});
  EXPECT_EQ(held(std::move(resource)), R"({"profile":"P","response":{"kind":"acknowledged"}})");
  ShellMessage m42 = recv_shell_message(*state);
  EXPECT_EQ(m42.kind(), 42);
  EXPECT_EQ(*m42.attached<core::notes::NoteCall>(8), core::notes::NoteCall(core::notes::call::Get{"note-1"}));
  EXPECT_EQ(m42.word(32), 1u);
  EXPECT_EQ(m42.word(40), 2u);
  (*m42.detach<NoteCallReply>(24))(
      core::notes::NoteReply{std::nullopt, core::notes::response::Error{core::notes::NoteError::NotFound}});
  EXPECT_EQ(held(std::move(note)), R"({"profile":null,"response":{"kind":"error","error":"not_found"}})");

  ShellMessage m20 = recv_shell_message(*state);
  EXPECT_EQ(m20.kind(), 20);
  EXPECT_EQ(*m20.attached<core::resources::MediaImportRequest>(8), media);
  EXPECT_EQ(m20.word(32), 1u);
  EXPECT_EQ(m20.word(40), 2u);
  (*m20.detach<ResourceCallReply>(24))(
      core::resources::ResourceReply{"P", core::resources::response::Acknowledged{}});
  EXPECT_EQ(held(std::move(admission)), R"({"profile":"P","response":{"kind":"acknowledged"}})");

  ShellMessage m142 = recv_shell_message(*state);
  EXPECT_EQ(*m142.attached<std::vector<core::ids::ItemId>>(8), items);
  EXPECT_EQ(m142.word(32), 1u);
  EXPECT_EQ(m142.word(40), 2u);
  m142.detach<base::ReplySender<ShellBytes>>(48)->send(ShellBytes{'[', ']'});
  EXPECT_EQ(settle(tabs), "bytes 2");

  ShellMessage m60 = recv_shell_message(*state);
  EXPECT_EQ(m60.word(16), 1u);
  EXPECT_EQ(m60.word(24), 2u);
  m60.detach<base::ReplySender<ShellOptionalReply>>(32)->send(ShellBytes{7});
  EXPECT_EQ(settle(photo), "some");

  ShellMessage m130 = recv_shell_message(*state);
  EXPECT_EQ((*m130.attached<ShellRecord96>(8))[0], 0x61);
  EXPECT_EQ(m130.byte(16), 0x62);
  m130.detach<base::ReplySender<ShellOptionalReply>>(48)->send(ShellBytes{9});
  EXPECT_EQ(settle(picker), "some");

  ShellMessage m111 = recv_shell_message(*state);
  EXPECT_EQ(m111.word(32), 21u);
  EXPECT_EQ(m111.word(56), 24u);
  m111.detach<base::ReplySender<ShellOutcomeReply>>(8)->send(ShellOutcomeReply{1, {}});
  EXPECT_EQ(settle(extension), "value 1");
}

TEST_F(Requests, TheKind140WaitFallsBackToTheDefaultRecord) {
  auto unanswered = request_shell_kind_140(owner);
  ShellMessage taken = recv_shell_message(*state);
  platform::Clock::time_point waited_until;
  std::thread waiter([&] {
    EXPECT_EQ(await_shell_kind_140_reply(unanswered, std::chrono::seconds(3), clock), default_kind_140_reply());
    waited_until = clock.now();
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(std::chrono::seconds(3));
  waiter.join();
  EXPECT_EQ(waited_until, platform::Clock::time_point{} + std::chrono::seconds(3));

  auto answered = request_shell_kind_140(owner);
  ShellMessage m = recv_shell_message(*state);
  m.detach<base::ReplySender<ShellKind140Reply>>(8)->send(ShellKind140Reply{"0000000000000000000000000000002a", {}, {}});
  EXPECT_EQ(await_shell_kind_140_reply(answered, std::chrono::seconds(3), clock).projection_revision,
            "0000000000000000000000000000002a");

  auto dropped = request_shell_kind_140(owner);
  { ShellMessage gone = recv_shell_message(*state); }  // the shell drops it: the slot closes unanswered
  EXPECT_EQ(await_shell_kind_140_reply(dropped, std::chrono::seconds(3), clock), default_kind_140_reply());
}

}  // namespace requests_test
}  // namespace nomvel::app
