// The Work store request gate over real shell tables and a real shell mailbox on the manual clock, with recording
// stand-ins for the store port, the observation port, the driver registry and the trusted facts.

#include "nomvel/app/shell/work_store_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../handle_support.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/app/shell/shell_thread.hpp"

namespace nomvel::app {
namespace work_store_gate_test {

namespace work = core::work;
namespace req = core::work::store::request;
namespace env = core::work::environment;
using work::store::WorkModelOrigin;
using work::store::WorkStoreRequest;

// The ids are fresh in each run, so a test compares against these constants and never against a
// literal. SetUp and Facts give them their roles: kPrivate is the incognito profile, kLeaving an
// ordinary named one that Facts reports as being deleted.
const core::ids::ProfileId kProfile = core::ids::ProfileId::generate();
const core::ids::ProfileId kOther = core::ids::ProfileId::generate();
const core::ids::ProfileId kPrivate = core::ids::ProfileId::generate();
const core::ids::ProfileId kLeaving = core::ids::ProfileId::generate();
const core::ids::SpaceId kSpace = core::ids::SpaceId::generate();
const core::ids::SpaceId kOtherSpace = core::ids::SpaceId::generate();
const core::ids::ItemId kTab = core::ids::ItemId::generate();
const core::ids::ItemId kOtherTab = core::ids::ItemId::generate();
const work::ids::WorkId kWork = work::ids::WorkId::generate();
const work::ids::WorkCommandId kCommand = work::ids::WorkCommandId::generate();
const work::ids::WorkExecutionId kExecution = work::ids::WorkExecutionId::generate();

// The payload owns its requester, so what the requester hears is kept outside it and can still be
// read after the envelope is spent. An Answers must therefore outlive every call made to its
// requesters.
struct Answers {
  std::vector<std::uint8_t> refusals;
  std::vector<std::shared_ptr<const WorkObservation>> observations;
};

class RecordingRequester : public WorkStoreRequester {
 public:
  explicit RecordingRequester(Answers& answers) : answers_(answers) {}
  void refuse(std::uint8_t code) override { answers_.refusals.push_back(code); }
  void observed(core::ids::ProfileId, const WorkStoreRequest&, std::shared_ptr<const WorkObservation> o) override {
    answers_.observations.push_back(std::move(o));
  }

 private:
  Answers& answers_;
};

struct StoreCall {
  core::ids::ProfileId profile;
  WorkStoreRequest request;
  bool mutating = false;
};

// Records a request only when it takes it, so calls and taken grow together and the same index in
// both means the same request.
class RecordingStore : public AppStorePort {
 public:
  std::uint8_t store_work_request(core::ids::ProfileId profile, const WorkStoreRequest& request,
                                  WorkStoreReplyContext& context) override {
    // Admission 9 is the one code under which the context is moved out. With any other code the
    // context stays with the caller, which still needs the requester in it to pass the refusal on.
    if (admission == 9) {
      calls.push_back({profile, request, context.mutating});
      taken.push_back(std::move(context));
    }
    return admission;
  }
  std::uint8_t admission = 9;
  std::vector<StoreCall> calls;
  std::vector<WorkStoreReplyContext> taken;
};

// Carries nothing: its type alone lets a test prove, by a dynamic_cast, that the observation it
// received is the one the port attached.
struct Mark : WorkObservation {};

// Observes at once and sends the envelope back through the gate, as the shell would after its message.
class LoopbackObservation : public WorkObservationPort {
 public:
  // Taking the payload empties the envelope that came in, so the answer travels in a new envelope
  // with the same sender. It is only stored in returned; the test passes it to the gate itself and
  // so decides when the second leg happens.
  void observe(core::ids::ProfileId, std::string item, std::shared_ptr<WorkStoreEnvelope> envelope) override {
    items.push_back(item);
    auto payload = envelope->take();
    // A fatal assertion leaves only this function, so a failure here shows up in the test as an
    // empty returned list.
    ASSERT_TRUE(payload.has_value());
    payload->observation = std::make_shared<Mark>();
    returned.push_back(std::make_shared<WorkStoreEnvelope>(envelope->sender(), std::move(*payload)));
  }
  std::vector<std::string> items;
  std::vector<std::shared_ptr<WorkStoreEnvelope>> returned;
};

class Drivers : public WorkDriverRegistry {
 public:
  bool work_driver_is_alive(core::ids::ProfileId, work::ids::WorkId, work::ids::WorkExecutionId,
                            work::ids::WorkCommandId) const override {
    return alive;
  }
  bool alive = false;
};

class Facts : public WorkGateFacts {
 public:
  // In the tables kLeaving looks like any other named profile, so this answer is the only thing
  // that can get it refused.
  bool profile_is_being_deleted(core::ids::ProfileId p) const override { return p == kLeaving; }
  // One exact path is approved and no resource is known, so an admission for anything else can
  // only come from the requester's own claim.
  bool folder_is_approved(core::ids::ProfileId, std::string_view path) const override { return path == "/home/a/src"; }
  bool resource_is_known(core::ids::ProfileId, core::ids::ResourceId) const override { return false; }
};

class WorkStoreGate : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, kind] : {std::pair{kProfile, core::ProfileKind::Default},
                                   std::pair{kOther, core::ProfileKind::Named},
                                   std::pair{kPrivate, core::ProfileKind::Incognito},
                                   std::pair{kLeaving, core::ProfileKind::Named}}) {
      ASSERT_TRUE(core::profiles_insert(shell.profiles, {id, "P", kind}));
    }
    ASSERT_TRUE(core::space_list_insert(shell.spaces, {kSpace, kProfile, "Home", {}}));
    ASSERT_TRUE(core::space_list_insert(shell.spaces, {kOtherSpace, kOther, "Away", {}}));
    // A tab names no profile. It belongs to one through its space: kTab lies in kSpace, which is
    // kProfile's, and kOtherTab in kOtherSpace, which is kOther's.
    const auto tab_in = [](core::ids::SpaceId space, core::ids::ItemId id) {
      return core::Item{id, std::nullopt, core::ItemPlacement::in_space(space, core::ItemSection::Today),
                        core::Tab{}};
    };
    ASSERT_TRUE(core::items_insert(shell.items, tab_in(kSpace, kTab)));
    ASSERT_TRUE(core::items_insert(shell.items, tab_in(kOtherSpace, kOtherTab)));
    // A request for the focused profile is resolved through this window, so a test that writes
    // another profile into record 1 changes whose request it is.
    shell.windows.records[1].profile = kProfile;
    shell.windows.order = {1};
    shell.focused_window = 1;
    ports.store = &store;
    ports.observation = &observation;
    ports.runtime = std::make_shared<int>(0);
    ports.drivers = &drivers;
    ports.facts = &facts;
  }

  // Each envelope gets its own requester, but all of them write to the one answers member, so the
  // order of refusals there is the order across envelopes. The sender is fixed to the runtime; a
  // test of another sender has to build its payload by hand.
  std::shared_ptr<WorkStoreEnvelope> envelope(WorkStoreRequest request, std::optional<core::ids::ProfileId> profile,
                                              bool focused, bool observe = false) {
    WorkStorePayload payload{std::move(request), profile, focused, observe, nullptr,
                             std::make_unique<RecordingRequester>(answers), nullptr};
    return std::make_shared<WorkStoreEnvelope>(WorkRequestSender::WorkRuntime, std::move(payload));
  }
  void gate(const std::shared_ptr<WorkStoreEnvelope>& e) { gate_work_store_request(shell, ports, e); }

  ShellTables shell;
  RecordingStore store;
  LoopbackObservation observation;
  Drivers drivers;
  Facts facts;
  WorkGatePorts ports;
  Answers answers;
};

// Shared by many tests: envelope takes the request by value, so each call sends a copy and this
// one stays intact.
const WorkStoreRequest kRead(WorkModelOrigin::RunLoop, req::ReadWork{kWork});

// A request may name a profile, ask for the focused one, or do both, in which case the two must
// agree. Every case that yields no usable profile must end in exactly one refusal with code 4 and
// no store call.
TEST_F(WorkStoreGate, TheProfileMustBeUsable) {
  struct Case {
    const char* name;
    std::optional<core::ids::ProfileId> profile;
    bool focused;
    bool unfocus;
    bool served;
  };
  // For "focused, another named" the focused window shows kProfile while the request names kOther,
  // so it is refused. For "explicit" the same kOther is served, because without the focused flag
  // the window does not matter.
  const Case cases[] = {
      {"focused", std::nullopt, true, false, true},
      {"focused, named the same", kProfile, true, false, true},
      {"explicit", kOther, false, false, true},
      {"no focused window", std::nullopt, true, true, false},
      {"focused, another named", kOther, true, false, false},
      {"neither", std::nullopt, false, false, false},
      {"incognito", kPrivate, false, false, false},
      {"being deleted", kLeaving, false, false, false},
      {"not in the list", core::ids::ProfileId::generate(), false, false, false},
  };
  for (const auto& c : cases) {
    answers = {};
    store.calls.clear();
    // Set in each round, not only for the unfocused case, so that one case cannot leave the next
    // without a focused window.
    shell.focused_window = c.unfocus ? std::nullopt : std::optional<std::uint64_t>(1);
    gate(envelope(kRead, c.profile, c.focused));
    EXPECT_EQ(store.calls.size(), c.served ? 1u : 0u) << c.name;
    EXPECT_EQ(answers.refusals, c.served ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{4}) << c.name;
    if (c.served && !store.calls.empty()) {
      // When no profile is named, the store must be given the one of the focused window, which is
      // kProfile in this test.
      EXPECT_EQ(store.calls[0].profile, c.profile.value_or(kProfile)) << c.name;
      EXPECT_FALSE(store.calls[0].mutating) << c.name;
    }
  }
}

TEST_F(WorkStoreGate, AStoreRefusalReachesTheRequesterAndAnEnvelopeIsServedOnce) {
  // The store's code must come through unchanged: 5 goes in here and 5 is what the requester
  // hears.
  store.admission = 5;
  gate(envelope(kRead, kProfile, false));
  EXPECT_EQ(answers.refusals, std::vector<std::uint8_t>{5});
  store.admission = 9;
  const auto once = envelope(WorkStoreRequest(WorkModelOrigin::RunLoop, req::DeleteWork{kWork, {}}), kProfile, false);
  gate(once);
  // The first pass took the payload out, so the second finds nothing: no second store call and no
  // further refusal. The single refusal counted below is still the 5 from before.
  gate(once);
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_TRUE(store.calls[0].mutating);
  EXPECT_EQ(answers.refusals.size(), 1u);

  // Storing a picture writes; reading one does not, and its request travels with it to match the answer.
  work::WorkRecordMediaRefV1 media;
  // The delete holds index 0 in calls and taken, so this write lands at 1 and the read after it at
  // 2. The request refused with 5 was not recorded and shifts nothing.
  gate(envelope(WorkStoreRequest(WorkModelOrigin::RunLoop, req::StoreRecordMedia{media, {1}}), kProfile, false));
  gate(envelope(WorkStoreRequest(WorkModelOrigin::RunLoop, req::ReadRecordMedia{kWork, {}, media}), kProfile, false));
  ASSERT_EQ(store.calls.size(), 3u);
  EXPECT_TRUE(store.calls[1].mutating);
  EXPECT_FALSE(store.calls[2].mutating);
  // The write's context carries no request; the media read's context must carry one equal to the
  // request the store was given.
  EXPECT_EQ(store.taken[1].request, nullptr);
  ASSERT_NE(store.taken[2].request, nullptr);
  EXPECT_EQ(*store.taken[2].request, store.calls[2].request);
}

TEST_F(WorkStoreGate, AFullMailboxAnswersAtOnce) {
  test_support::ShellFixture fixture;
  // With the mailbox filled up to its shutdown limit the envelope cannot be posted, so the submit
  // itself must refuse it. No shell runs here that could do so later.
  test_support::prefill(*fixture.state, test_support::kPlain, kShellMailboxShutdownLimit);
  submit_work_store_request(fixture.owner, envelope(kRead, kProfile, false));
  EXPECT_EQ(answers.refusals, std::vector<std::uint8_t>{5});

  test_support::ShellFixture open;
  const auto posted = envelope(kRead, kProfile, false);
  submit_work_store_request(open.owner, posted);
  // Still the one refusal from the full mailbox: a successful post must not answer the requester.
  EXPECT_TRUE(answers.refusals.size() == 1);
  // The shell finds the envelope in the message and serves it.
  auto message = open.state->mailbox.recover([](ShellMailbox& box, bool) { return box.main.size(); });
  EXPECT_EQ(message, 1u);
  // The test serves the envelope it kept, over the tables of this fixture. The mailbox above only
  // had to show that one message arrived.
  gate(posted);
  EXPECT_EQ(store.calls.size(), 1u);
}

// The same request takes two routes. With a live driver it goes on as an Execute; with none it is
// turned into a store request that needs no driver.
TEST_F(WorkStoreGate, AnAcknowledgementWithoutADriverWritesTheRunOff) {
  const work::runtime::WorkRuntimeIntent ack = work::runtime::intent::AcknowledgeInterruption{kExecution};
  const auto revision = *work::WorkRevision::from_value(4);
  const WorkStoreRequest execute(WorkModelOrigin::RunLoop, req::Execute{kCommand, kWork, revision, ack});

  drivers.alive = true;
  gate(envelope(execute, kProfile, false));
  ASSERT_EQ(store.calls.size(), 1u);
  // Equality with the original shows that the gate rewrote nothing while the driver was alive.
  EXPECT_EQ(store.calls[0].request, execute);

  drivers.alive = false;
  gate(envelope(execute, kProfile, false));
  ASSERT_EQ(store.calls.size(), 2u);
  // The pointer reaches into the recorded call, so it holds only as long as no further call is
  // added to the list.
  const auto* written_off = std::get_if<req::AcknowledgeInterruption>(&store.calls[1].request.kind());
  ASSERT_NE(written_off, nullptr);
  // The rewrite must keep the command, Work and revision of the Execute and take the execution
  // from the acknowledgement inside it.
  EXPECT_EQ(*written_off, (req::AcknowledgeInterruption{kCommand, kWork, revision, kExecution}));
}

// The claimed admission is what the requester says about itself; the tests set it to see whether
// the gate believes it.
WorkStoreRequest environment(env::WorkEnvironmentCall call, env::WorkEnvironmentAdmission claimed = {}) {
  return WorkStoreRequest(WorkModelOrigin::RunLoop, req::Environment{std::move(call), claimed});
}

// Makes new command and environment ids on each call, so two results are never equal. A test that
// compares must keep one result and use it on both sides.
env::WorkEnvironmentCall place(env::WorkEnvironmentReference reference) {
  return env::call::Command{work::ids::WorkCommandId::generate(),
                            env::intent::Edit{work::ids::WorkEnvironmentId::generate(), {}, env::edit::Add{reference, {}}}};
}

TEST_F(WorkStoreGate, EnvironmentFactsComeFromTheShell) {
  struct Case {
    const char* name;
    env::WorkEnvironmentCall call;
    env::WorkEnvironmentAdmission expected;
  };
  // Every claim is set to true, so each false in an expected admission proves that the gate
  // replaced the claim by its own finding.
  const env::WorkEnvironmentAdmission claimed_all{true, true, true};
  // The first flag follows the space and the second the folder: kSpace is kProfile's own and gives
  // true, kOtherSpace gives false, and only "/home/a/src" raises the second. The third stays false
  // throughout, since Facts knows no resource.
  const Case cases[] = {
      {"own space", env::call::List{kSpace, std::nullopt, 10}, {true, false, false}},
      {"another profile's space", env::call::List{kOtherSpace, std::nullopt, 10}, {false, false, false}},
      {"approved folder", place(env::reference::Folder{"/home/a/src", "src"}), {false, true, false}},
      {"other folder", place(env::reference::Folder{"/etc", "etc"}), {false, false, false}},
      {"unknown resource", place(env::reference::Resource{core::ids::ResourceId::generate()}), {false, false, false}},
  };
  for (const auto& c : cases) {
    store.calls.clear();
    gate(envelope(environment(c.call, claimed_all), kProfile, false));
    ASSERT_EQ(store.calls.size(), 1u) << c.name;
    const auto& stamped = std::get<req::Environment>(store.calls[0].request.kind());
    EXPECT_EQ(stamped.admission, c.expected) << c.name;
    // Only the admission may be stamped; the call must reach the store as it was sent.
    EXPECT_EQ(stamped.call, c.call) << c.name;
  }
  // A tab of another profile is never placed.
  store.calls.clear();
  // kOtherTab lies in kOther's space while the request runs for kProfile. A foreign space above
  // still reached the store with a false flag; a foreign tab is refused with code 0 and never gets
  // there.
  gate(envelope(environment(place(env::reference::Browser{kOtherTab})), kProfile, false));
  EXPECT_TRUE(store.calls.empty());
  EXPECT_EQ(answers.refusals.back(), 0);
}

// The request passes the gate twice: on the way out it is handed to the port, and on its return,
// now with an observation, it is answered to the requester. The store is not called in either
// pass.
TEST_F(WorkStoreGate, AnItemRequestDetoursThroughTheObservationPort) {
  const auto request = environment(place(env::reference::Browser{kTab}));
  gate(envelope(request, std::nullopt, true, true));
  EXPECT_TRUE(store.calls.empty());
  ASSERT_EQ(observation.items, std::vector<std::string>{kTab.to_string()});
  ASSERT_EQ(observation.returned.size(), 1u);
  // The observation in the returned payload is what ends the detour; the gate must answer with it
  // and not send the envelope to the port again.
  gate(observation.returned[0]);
  EXPECT_TRUE(store.calls.empty());
  ASSERT_EQ(answers.observations.size(), 1u);
  EXPECT_NE(dynamic_cast<const Mark*>(answers.observations[0].get()), nullptr);

  // Without the envelope's leave the same request goes straight to the store.
  gate(envelope(request, std::nullopt, true, false));
  EXPECT_EQ(store.calls.size(), 1u);
  // Still the one item from the first pass, so the port was not asked this time.
  EXPECT_EQ(observation.items.size(), 1u);
}

// Keeps what it is asked to observe until the test lets it answer.
class HoldingObservation : public WorkObservationPort {
 public:
  // The payload is left inside, so a held envelope can still be refused by whoever else keeps it.
  // That is the state in which a real observation is under way.
  void observe(core::ids::ProfileId, std::string, std::shared_ptr<WorkStoreEnvelope> envelope) override {
    held.push_back(std::move(envelope));
  }
  // Attaches the observation to the envelope itself, as the port does before it posts the envelope back.
  static void attach(const std::shared_ptr<WorkStoreEnvelope>& envelope) {
    // Take and restore work on the same envelope, unlike LoopbackObservation, which makes a new
    // one. The entry that the gate keeps for it therefore still refers to the envelope that comes
    // back.
    auto payload = envelope->take();
    ASSERT_TRUE(payload.has_value());
    payload->observation = std::make_shared<Mark>();
    envelope->restore(std::move(*payload));
  }
  std::vector<std::shared_ptr<WorkStoreEnvelope>> held;
};

// A profile's Work that is dropped: only its envelopes still out at the port are refused (code 4), once; the other
// profile's stay held until the shell ends.
TEST_F(WorkStoreGate, DroppingAProfilesWorkRefusesOnlyItsEnvelopesAtThePort) {
  HoldingObservation port;
  HeldWorkEnvelopes held;
  ports.observation = &port;
  ports.held = &held;
  gate(envelope(environment(place(env::reference::Browser{kTab})), std::nullopt, true, true));
  // Moves the focused window to kOther, so the next focused request runs for that profile. It has
  // to name kOtherTab, as the gate refuses a tab from another profile before the port is reached.
  shell.windows.records[1].profile = kOther;
  gate(envelope(environment(place(env::reference::Browser{kOtherTab})), std::nullopt, true, true));
  ASSERT_EQ(port.held.size(), 2u);

  // kPrivate has no envelope out, so dropping its Work must touch neither of the two held ones.
  refuse_profile_work_envelopes(held, kPrivate);
  EXPECT_TRUE(answers.refusals.empty());
  refuse_profile_work_envelopes(held, kOther);
  EXPECT_EQ(answers.refusals, (std::vector<std::uint8_t>{kWorkGateProfileUnusable}));
  // The refused envelope leaves the list at once; the one left is kProfile's.
  EXPECT_EQ(held.envelopes.size(), 1u);
  // The port sends the refused one back: nothing is left in it to serve.
  gate(port.held[1]);
  // Dropping the same profile again must find nothing, even after its envelope has been through
  // the gate once more.
  refuse_profile_work_envelopes(held, kOther);
  EXPECT_EQ(answers.refusals.size(), 1u);
  EXPECT_TRUE(answers.observations.empty());
  // Ending the shell refuses what is left with another code, so the two codes in order show which
  // envelope was refused by which call.
  refuse_held_work_envelopes(held);
  EXPECT_EQ(answers.refusals, (std::vector<std::uint8_t>{kWorkGateProfileUnusable, kWorkGateNotTaken}));
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(WorkStoreGate, EnvelopesStillAtTheObservationPortAreRefusedOnceWhenTheShellEnds) {
  HoldingObservation port;
  HeldWorkEnvelopes held;
  ports.observation = &port;
  ports.held = &held;
  const auto request = environment(place(env::reference::Browser{kTab}));
  gate(envelope(request, std::nullopt, true, true));
  gate(envelope(request, std::nullopt, true, true));
  ASSERT_EQ(port.held.size(), 2u);
  // The gate lists an envelope when it hands it to the port, so both are known here although no
  // one has been answered.
  EXPECT_EQ(held.envelopes.size(), 2u);
  EXPECT_TRUE(answers.refusals.empty());

  // The second comes back with its observation and is answered; the list forgets it with the next envelope out.
  HoldingObservation::attach(port.held[1]);
  gate(port.held[1]);
  ASSERT_EQ(answers.observations.size(), 1u);
  // Without the pruning the list would now hold three. The answered envelope, index 1 at the port,
  // is dropped as this one is added, which leaves indexes 0 and 2.
  gate(envelope(request, std::nullopt, true, true));
  EXPECT_EQ(held.envelopes.size(), 2u);

  // The shell ends: the two still out are refused, each once; one the port sends back later finds nothing.
  refuse_held_work_envelopes(held);
  EXPECT_EQ(answers.refusals, (std::vector<std::uint8_t>{5, 5}));
  EXPECT_TRUE(held.envelopes.empty());
  // Index 0 was refused when the shell ended, so its payload is gone and neither this pass nor a
  // second sweep may add an answer.
  gate(port.held[0]);
  refuse_held_work_envelopes(held);
  EXPECT_EQ(answers.refusals.size(), 2u);
  EXPECT_EQ(answers.observations.size(), 1u);
  EXPECT_TRUE(store.calls.empty());
}

TEST_F(WorkStoreGate, AnEnvelopeLeftInTheMailboxIsRefusedOnce) {
  const auto left = envelope(kRead, kProfile, false);
  ShellMessage message(kShellWorkCommand);
  // Attached under its base type, just as the plain command below is, so the failure path has to
  // tell by itself which of the two it holds.
  message.attach(8, std::shared_ptr<PreparedWorkCommand>(left));
  fail_shell_request(std::move(message), kShellGoneReason);
  EXPECT_EQ(answers.refusals, std::vector<std::uint8_t>{5});
  // Its sender still holds it: posted again after the shell is gone, it is answered no more.
  gate(left);
  // Both ways of ending an envelope are tried after the refusal, serving it and refusing it;
  // neither may reach the requester a second time.
  left->refuse_unserved();
  EXPECT_EQ(answers.refusals.size(), 1u);
  EXPECT_TRUE(store.calls.empty());
  // A Work command without an answer of its own is only released.
  ShellMessage plain(kShellWorkCommand);
  plain.attach(8, std::make_shared<PreparedWorkCommand>());
  // There is no requester to hear anything, so the check is simply that failing this message
  // completes.
  fail_shell_request(std::move(plain), kShellGoneReason);
}

TEST_F(WorkStoreGate, TheFrontEndMayNotSpeakForTheProgram) {
  // Built by hand because the envelope helper always names the runtime as sender. kRead has the
  // RunLoop origin, which is what must clash with the front-end sender.
  WorkStorePayload payload{kRead, kProfile, false, false, nullptr, std::make_unique<RecordingRequester>(answers),
                           nullptr};
  // A request that does not carry the person's origin cannot come from the person's front-end.
  gate(std::make_shared<WorkStoreEnvelope>(WorkRequestSender::FrontEndBridge, std::move(payload)));
  EXPECT_TRUE(store.calls.empty());
  // Code 0 marks the request itself as unacceptable. The profile is a usable one, so the 4 of an
  // unusable profile must not appear.
  EXPECT_EQ(answers.refusals, std::vector<std::uint8_t>{0});
}

}  // namespace work_store_gate_test
}  // namespace nomvel::app
