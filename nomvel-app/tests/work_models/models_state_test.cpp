/*
 * Checks the state behind Work models: settings and notifier hooks, key marks and faults,
 * credential reads, the credential gate, lead efforts and endpoints. A recurring pattern is to
 * plant state through ModelsFixture, run one operation, then read state, stored settings and
 * notifications back. Results of slow key work carry the identity of the key handle they began
 * with, and several tests replace the handle in between to show that late results are ignored.
 * State is read under lock_state, and a lock held in a named variable is taken only once the
 * operations are done.
 */
#include "nomvel/app/work_models/models_state.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <future>
#include <thread>

#include "work_models/models_fixture.hpp"

namespace nomvel::app::work_models {
namespace {

using namespace std::chrono_literals;
using platform::credentials::CredentialStoreError;
using platform::credentials::FakeCredentialCall;
using testing::compatible_model;
using testing::kProfile;
using testing::ModelsFixture;
using P = ProviderKind;
using K = WorkKeyStateV1;
using F = ModelProviderFault;

TEST(ModelsSettingsHook, WithoutAReaderReadsAreAbsentAndWritesRefused) {
  WorkModels models;
  EXPECT_EQ(models.read_work_setting(kCompatibleBaseSetting), std::nullopt);
  EXPECT_FALSE(models.write_work_setting(kCompatibleBaseSetting, "x"));
  EXPECT_EQ(set_lead_effort(models, kProfile, ReasoningEffort::High), kModelsRefused);
  // The effort was refused because it could not be stored, so it must not be left in the cache
  // either, where it would look accepted.
  EXPECT_TRUE(models.lock_state().state().effort_cache.empty());

  auto settings = std::make_shared<testing::MemorySettings>();
  models.install_settings_reader(settings);
  // set is used because write_setting would erase the entry, and the case needs an empty value
  // that is really there.
  settings->set("k", "");
  EXPECT_EQ(models.read_work_setting("k"), std::nullopt) << "an empty value reads as absent";
  EXPECT_TRUE(models.write_work_setting("k", "v"));
  EXPECT_EQ(models.read_work_setting("k"), "v");

  WorkModelsTestPeer::break_settings_hook(models);
  auto later = std::make_shared<testing::MemorySettings>();
  later->set("k", "later");
  models.install_settings_reader(later);
  // A count of one means the local pointer is the sole owner, so the hook kept no copy.
  EXPECT_EQ(later.use_count(), 1) << "a reader installed on a broken hook is dropped";
  // Neither "v" from the first reader nor "later" from the second comes back: a broken hook acts
  // as if no reader were installed.
  EXPECT_EQ(models.read_work_setting("k"), std::nullopt);
  EXPECT_FALSE(models.write_work_setting("k", "v"));
}

TEST(ModelsNotifierHook, OnlyTheFirstNotifierIsKept) {
  WorkModels models;
  auto first = std::make_shared<testing::CountingNotifier>();
  auto second = std::make_shared<testing::CountingNotifier>();
  models.install_models_changed_notifier(first);
  models.install_models_changed_notifier(second);
  models.notify_models_changed();
  EXPECT_EQ(first->changes, 1);
  EXPECT_EQ(second->changes, 0);
}

TEST(ModelsKeyOutcomes, RecordsOnlyForTheSameKeyAndNotifiesOnlyOnAChange) {
  struct Step {
    std::string_view name;
    std::uint8_t mark;
    std::optional<F> fault;
    // A running total, so a step that changes nothing repeats the number before it. It rises from
    // 1 to 2 when only the fault changes, which shows that the mark and the fault each count as a
    // change.
    int notified;  // after the step, in all
    std::optional<std::string> stored;
    K key;
  };
  const Step steps[] = {
      {"valid", kKeyMarkValid, std::nullopt, 1, "valid", K::Valid},
      {"the same again", kKeyMarkValid, std::nullopt, 1, "valid", K::Valid},
      {"a fault, mark left", kKeyMarkUnchanged, F::RateLimited, 2, "valid", K::Valid},
      {"the same fault", kKeyMarkUnchanged, F::RateLimited, 2, "valid", K::Valid},
      {"invalid", kKeyMarkInvalid, F::KeyRefused, 3, "invalid", K::Invalid},
      {"set clears the stored mark", kKeyMarkSet, std::nullopt, 4, std::nullopt, K::Set},
  };
  ModelsFixture f;
  // Present but without a mark, which reads as Set, so the first step to Valid is a real change.
  f.key(P::Google, std::nullopt);
  f.replace_handle(P::Google);
  // The steps pass this identity along, so their outcomes are taken as belonging to the current
  // key.
  const std::uint64_t identity = provider_key_handle_id(f.models.lock_state(), P::Google);
  ASSERT_NE(identity, 0u);
  for (const Step& step : steps) {
    // The steps build on each other in one fixture; their order matters, since each is judged
    // against the mark and fault left by the one before.
    record_key_outcome(f.models, P::Google, identity, step.mark, step.fault);
    EXPECT_EQ(f.notifier->changes, step.notified) << step.name;
    EXPECT_EQ(f.settings->value("work.models.key.google"), step.stored) << step.name;
    EXPECT_EQ(provider_key_state(f.models.lock_state(), P::Google), step.key) << step.name;
    EXPECT_EQ(provider_fault(f.models.lock_state(), P::Google), step.fault) << step.name;
  }
  // Both arguments would show if they were taken: the key would go from Set to Valid and the fault
  // from none to Billing.
  record_key_outcome(f.models, P::Google, identity + 1, kKeyMarkValid, F::Billing);
  EXPECT_EQ(f.notifier->changes, 4) << "an outcome for another key changes nothing";
  EXPECT_EQ(provider_fault(f.models.lock_state(), P::Google), std::nullopt);
  EXPECT_EQ(provider_key_state(f.models.lock_state(), P::Google), K::Set);
}

TEST(ModelsKeyOutcomes, ListingResults) {
  using agentic::provider_transport::ModelListingFailure;
  const struct {
    ModelListingFailure failure;
    F fault;
    // Only a refused key says something about the key itself. The other failures leave it at Set
    // and are recorded as a fault alone.
    K key;
  } cases[] = {
      {ModelListingFailure::KeyRefused, F::KeyRefused, K::Invalid},
      {ModelListingFailure::TransportFailure, F::Unreachable, K::Set},
      {ModelListingFailure::Billing, F::Billing, K::Set},
      {ModelListingFailure::RateLimited, F::RateLimited, K::Set},
      {ModelListingFailure::ProviderFailure, F::ProviderDown, K::Set},
      {ModelListingFailure::Failed, F::Request, K::Set},
  };
  for (const auto& c : cases) {
    ModelsFixture f;
    // Without a mark the key starts as Set, so a failure that wrongly marked it would be visible.
    f.key(P::Mistral, std::nullopt);
    // One model is planted so that a failure has a list it could lose.
    f.listed(P::Mistral, {compatible_model("kept")});
    EXPECT_EQ(record_listing_result(f.models, P::Mistral, std::unexpected(c.failure)), c.key);
    EXPECT_EQ(provider_fault(f.models.lock_state(), P::Mistral), c.fault);
    EXPECT_EQ(f.models.lock_state().state().listed_models.at(P::Mistral).size(), 1u) << "a failure keeps the list";
  }
  ModelsFixture f;
  f.key(P::Mistral, std::nullopt);
  f.key(P::OpenRouter, std::nullopt);
  EXPECT_EQ(record_listing_result(f.models, P::Mistral, std::vector{compatible_model("m")}), K::Valid);
  // The listing still proves the key valid, even though its models are not stored.
  EXPECT_EQ(record_listing_result(f.models, P::OpenRouter, std::vector{compatible_model("r")}), K::Valid);
  const auto locked = f.models.lock_state();
  EXPECT_EQ(locked.state().listed_models.at(P::Mistral).size(), 1u);
  EXPECT_FALSE(locked.state().listed_models.contains(P::OpenRouter)) << "openrouter's list is not kept";
}

TEST(ModelsKeyOutcomes, AListingForAKeyReplacedMeanwhileChangesNothing) {
  using agentic::provider_transport::ModelListingFailure;
  using agentic::provider_transport::ModelListingOutcome;
  const struct {
    std::string_view name;
    ModelListingOutcome listing;
  } cases[] = {
      {"a list", std::vector{compatible_model("from-the-old-key")}},
      {"the key refused", std::unexpected(ModelListingFailure::KeyRefused)},
      {"rate limited", std::unexpected(ModelListingFailure::RateLimited)},
  };
  for (const auto& c : cases) {
    ModelsFixture f;
    f.key(P::Mistral, std::nullopt);
    // Gives the key a first handle, whose identity the check below takes.
    f.replace_handle(P::Mistral);
    // Must come before the second replace_handle: the check stands for a listing that was started
    // with the old key.
    const auto check = new_key_check(f.models, P::Mistral);
    f.listed(P::Mistral, {compatible_model("kept")});
    f.replace_handle(P::Mistral);
    // The answer is the state of the key now in place. Taken at face value, the list would have
    // given Valid and the refusal Invalid.
    EXPECT_EQ(record_listing_result(f.models, P::Mistral, c.listing, check->identity), K::Set) << c.name;
    const auto locked = f.models.lock_state();
    EXPECT_EQ(locked.state().listed_models.at(P::Mistral).front().id, "compatible/kept") << c.name;
    EXPECT_EQ(provider_fault(locked, P::Mistral), std::nullopt) << c.name;
    EXPECT_EQ(provider_key_state(locked, P::Mistral), K::Set) << c.name;
    EXPECT_EQ(f.settings->value("work.models.key.mistral"), std::nullopt) << c.name;
    // Zero also shows that the helpers above notify nobody, so a notification here could only come
    // from the outdated listing.
    EXPECT_EQ(f.notifier->changes, 0) << c.name;
  }
}

TEST(ModelsKeys, UsabilityByKeyStateAndCompatibleBase) {
  ModelsFixture f;
  f.settings->set(kCompatibleBaseSetting, "http://127.0.0.1:11434/v1");
  // Three key states side by side: OpenAi has a key marked invalid, Groq one not yet checked, and
  // Anthropic has no entry at all. An unchecked key is good enough to use.
  f.key(P::OpenAi, kKeyMarkInvalid);
  f.key(P::Groq, std::nullopt);
  const auto locked = f.models.lock_state();
  EXPECT_TRUE(provider_is_usable(locked, P::Compatible)) << "a compatible endpoint needs no key";
  EXPECT_FALSE(provider_is_usable(locked, P::Anthropic));
  EXPECT_FALSE(provider_is_usable(locked, P::OpenAi)) << "a key marked invalid";
  EXPECT_TRUE(provider_is_usable(locked, P::Groq));
  // Its key state still says Missing, so usability cannot be judged from the key state alone for
  // this provider.
  EXPECT_EQ(provider_key_state(locked, P::Compatible), K::Missing);
}

TEST(ModelsKeys, RefreshAsksOnlyForUnknownProvidersAndNeverOverrides) {
  ModelsFixture f;
  // The length of five covers the letters of "g-key" and leaves out the terminating zero.
  ASSERT_TRUE(f.credentials->write("app.nomvel.agent-provider.google",
                                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("g-key"), 5)));
  ASSERT_TRUE(f.credentials->write("app.nomvel.agent-provider.xai",
                                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x-key"), 5)));
  f.settings->set("work.models.key.google", "invalid");
  // Not a mark the code knows, so the stored key counts as Set, whereas "invalid" for Google is
  // taken over.
  f.settings->set("work.models.key.xai", "something");
  {
    // The block releases the lock before the refresh runs, which has to record into the same
    // state.
    const auto locked = f.models.lock_state();
    // A recorded false is knowledge too: Anthropic is not asked again, just like OpenAi with its
    // true.
    locked.state().key_present[P::Anthropic] = false;
    locked.state().key_present[P::OpenAi] = true;
    locked.state().key_marks[P::OpenAi] = kKeyMarkValid;
  }
  f.run(refresh_provider_key_states(f.models));
  std::vector<std::string> asked;
  for (const auto& call : f.credentials->calls()) {
    // The two writes above are in the call log as well, so only reads are gathered.
    if (call.call == FakeCredentialCall::read) asked.push_back(call.target);
  }
  EXPECT_EQ(asked.front(), "app.nomvel.agent-provider.google") << "in the provider order, the known ones left out";
  // Ten providers less the two already known leaves eight reads.
  EXPECT_EQ(asked.size(), 8u);
  const auto locked = f.models.lock_state();
  EXPECT_EQ(provider_key_state(locked, P::Google), K::Invalid);
  EXPECT_EQ(provider_key_state(locked, P::XAi), K::Set);
  EXPECT_EQ(provider_key_state(locked, P::OpenAi), K::Valid);
  EXPECT_EQ(provider_key_state(locked, P::Anthropic), K::Missing);
  EXPECT_EQ(provider_key_state(locked, P::Mistral), K::Missing);
  // The two planted entries and the eight answers: a key that was not found is recorded as absent,
  // not left out.
  EXPECT_EQ(locked.state().key_present.size(), 10u);
}

TEST(ModelsKeys, RefreshRecordsNothingWhenTheStoreCannotAnswer) {
  ModelsFixture f;
  f.credentials->fail_next(CredentialStoreError::Platform, 3);
  f.run(refresh_provider_key_states(f.models));
  // A failed store is not taken as a missing key. With no entry the provider stays unknown, and a
  // later refresh asks for it again.
  EXPECT_TRUE(f.models.lock_state().state().key_present.empty());
}

TEST(ModelsKeys, ReadProviderKeyOutcomes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> stored;
    std::vector<CredentialStoreError> failures;
    std::uint8_t outcome;
    // Tells apart results that share an outcome: a key that is not there leaves no fault, while a
    // store that fails or holds a text with a space in it gives Keychain.
    std::optional<F> fault;
  };
  const Case cases[] = {
      {"stored", "sk-openai", {}, kModelsDone, std::nullopt},
      {"not found", std::nullopt, {}, kModelsKeyMissing, std::nullopt},
      {"the store fails twice", "sk-openai", {CredentialStoreError::Platform, CredentialStoreError::Platform},
       kModelsKeyMissing, F::Keychain},
      {"a stored text that is no key", "two words", {}, kModelsKeyMissing, F::Keychain},
  };
  for (const Case& c : cases) {
    ModelsFixture f;
    if (c.stored) {
      ASSERT_TRUE(f.credentials->write(
          "app.nomvel.agent-provider.openai",
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.stored->data()), c.stored->size())));
    }
    // Queued after the write, which would otherwise be the call that fails.
    for (const auto failure : c.failures) f.credentials->fail_next(failure);
    // The check is taken right before the read with no replacement in between, so the read is for
    // the current key.
    const auto read = f.run(read_provider_key(f.models, P::OpenAi, new_key_check(f.models, P::OpenAi)));
    EXPECT_EQ(read.outcome, c.outcome) << c.name;
    EXPECT_EQ(read.key != nullptr, c.outcome == kModelsDone) << c.name;
    if (read.key) EXPECT_EQ(read.key->view(), *c.stored);
    EXPECT_EQ(provider_fault(f.models.lock_state(), P::OpenAi), c.fault) << c.name;
  }
}

TEST(ModelsKeys, AReadForAReplacedKeyNeverReachesTheStore) {
  ModelsFixture f;
  // Taken before the handle is replaced, so the read below carries an identity that is no longer
  // current.
  const auto check = new_key_check(f.models, P::OpenAi);
  f.replace_handle(P::OpenAi);
  const std::size_t before = f.credentials->calls().size();
  // Refused, not missing: the answer says nothing about whether a key is stored.
  EXPECT_EQ(f.run(read_provider_key(f.models, P::OpenAi, check)).outcome, kModelsRefused);
  EXPECT_EQ(f.credentials->calls().size(), before);
}

TEST(ModelsKeys, AStoreHeldPastTheLockWaitIsKeychainWaiting) {
  // Sleeps wait until the test moves the clock. With the fixture's default they would advance the
  // time themselves, and the test could not choose the moment.
  ModelsFixture f(platform::ManualClock::Sleeps::wait_for_time);
  // The test takes the store lock first and keeps it to the end, so the read cannot get it.
  auto held = platform::credentials::credential_store_lock(0ms, f.clock);
  ASSERT_TRUE(held.obtained());
  // Runs on its own thread because run blocks until the read ends, and that needs this thread to
  // move the clock.
  auto read = std::async(std::launch::async, [&] {
    return f.run(read_provider_key(f.models, P::Anthropic, new_key_check(f.models, P::Anthropic)));
  });
  // The clock may move only once the read is sleeping on it; an earlier advance would pass before
  // the wait began and leave it hanging.
  ASSERT_TRUE(f.clock.await_waiters(1));
  f.clock.advance(4s);
  // Joins the reading thread before the fixture's state is looked at.
  const auto answer = read.get();
  EXPECT_EQ(answer.outcome, kModelsKeyMissing);
  EXPECT_EQ(provider_fault(f.models.lock_state(), P::Anthropic), F::KeychainWaiting);
  // The read gave up while waiting for the lock, before it made a call to the store.
  EXPECT_TRUE(f.credentials->calls().empty());
}

TEST(ModelsKeys, TheCredentialGateLetsOneOperationThroughAtATime) {
  WorkModels models;
  asio::io_context io;
  std::vector<int> order;
  // Kept outside the coroutine, so the gate stays held after the first coroutine has ended, until
  // the test resets it.
  auto first = std::make_shared<std::optional<WorkModels::GateHold>>();
  // The lambda itself is handed over, not its result: co_spawn keeps it, and with it the captured
  // references, alive while the coroutine runs.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    *first = co_await models.enter_credential_gate();
    order.push_back(1);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // A local hold, released when this coroutine ends.
    const auto hold = co_await models.enter_credential_gate();
    order.push_back(2);
  }, asio::detached);
  // The waiting coroutine keeps the context busy: only what is ready is run.
  io.poll();
  EXPECT_EQ(order, std::vector<int>{1}) << "the second waits while the first holds the gate";
  // Frees the gate; the second coroutine goes on at the next poll, not inside this call.
  first->reset();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ModelsKeys, AWaiterCancelledAtTheCredentialGateGivesUpItsTurn) {
  WorkModels models;
  asio::io_context io;
  std::vector<int> order;
  auto first = std::make_shared<std::optional<WorkModels::GateHold>>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        *first = co_await models.enter_credential_gate();
        order.push_back(1);
      },
      asio::detached);
  asio::cancellation_signal cancel;
  // Null until the completion handler is given the exception of the cancelled coroutine.
  std::exception_ptr abandoned;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Second in the queue and the one to be cancelled, with another waiter behind it whose
        // turn must not be lost.
        const auto hold = co_await models.enter_credential_gate();
        order.push_back(2);
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) { abandoned = failure; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto hold = co_await models.enter_credential_gate();
        order.push_back(3);
      },
      asio::detached);
  // Lets the first take the gate and the other two line up behind it, so the signal finds the
  // second one already waiting.
  io.poll();
  // Terminal is the type that a coroutine started by co_spawn reacts to by default.
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  // The gate is still held here, so the waiter ended because of the signal and not because its
  // turn had come.
  EXPECT_TRUE(abandoned) << "the cancelled waiter ends without the gate";
  first->reset();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 3})) << "the next waiter gets the turn the cancelled one gave up";
  // Once the last holder went the gate is free at once.
  bool again = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto hold = co_await models.enter_credential_gate();
        again = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(again);
}

TEST(ModelsEfforts, TheStoredEffortSnappedToWhatTheModelTakes) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> stored;
    P provider;
    std::string_view model;
    bool reasoning;
    // Empty where no effort applies to the model, which is different from a default effort.
    std::optional<ReasoningEffort> effort;
  };
  using E = ReasoningEffort;
  // An effort the model does not take moves to one it does: max comes down to High, and medium
  // between low and high goes up to High. Where no effort can be read from the setting, the model
  // decides: the pro model gives High, gpt-6-luna Medium.
  const Case cases[] = {
      {"max over low, medium, high", "max", P::Google, "gemini-3.8-flash", true, E::High},
      {"medium over low, high", "medium", P::DeepSeek, "deepseek-v4-pro", true, E::High},
      {"unknown text on a pro model", "loud", P::Google, "gemini-3.1-pro-preview", true, E::High},
      {"nothing stored", std::nullopt, P::OpenAi, "gpt-6-luna", true, E::Medium},
      {"xhigh where it is taken", "xhigh", P::OpenAi, "gpt-6-luna", true, E::XHigh},
      {"no reasoning", "high", P::OpenAi, "gpt-6-luna", false, std::nullopt},
      {"a model without effort control", "high", P::Mistral, "mistral-large-4", true, std::nullopt},
  };
  for (const Case& c : cases) {
    ModelsFixture f;
    // The setting is stored per profile, so the name is built from the same profile that is asked
    // for below.
    if (c.stored) f.settings->set(lead_effort_setting(kProfile), *c.stored);
    WorkModelEntry model = compatible_model("any");
    // Only provider, wire and model name are replaced; the rest of the entry stays that of the
    // compatible model.
    model.model = {c.provider, agentic::provider_transport::provider_wire_family(c.provider), std::string(c.model)};
    model.supports.reasoning = c.reasoning;
    EXPECT_EQ(current_model_effort(f.models, kProfile, model), c.effort) << c.name;
  }
}

TEST(ModelsEfforts, SettingTheLeadEffort) {
  ModelsFixture f;
  WorkModelEntry luna = compatible_model("any");
  luna.model = {P::OpenAi, agentic::provider_transport::provider_wire_family(P::OpenAi), "gpt-6-luna"};
  luna.supports.reasoning = true;
  EXPECT_EQ(set_lead_effort(f.models, kProfile, ReasoningEffort::Low), kModelsDone);
  EXPECT_EQ(f.settings->value("work.models.01HZX3K5Q8M4N7P2R9S6T1V0WX.lead.effort"), "low");
  // Empties the store behind the model's back. Luna with nothing stored would give Medium, so Low
  // can only come from the cache.
  f.settings->values.clear();
  EXPECT_EQ(current_model_effort(f.models, kProfile, luna), ReasoningEffort::Low) << "the cache stands in";
  f.settings->refuse_writes = true;
  // No effort means clearing the setting, and that is a write too, so it can be refused. The cache
  // must then keep Low, to agree with what was last accepted.
  EXPECT_EQ(set_lead_effort(f.models, kProfile, std::nullopt), kModelsRefused);
  EXPECT_EQ(f.models.lock_state().state().effort_cache.size(), 1u) << "a refused write changes nothing";
  f.settings->refuse_writes = false;
  EXPECT_EQ(set_lead_effort(f.models, kProfile, std::nullopt), kModelsDone);
  EXPECT_TRUE(f.models.lock_state().state().effort_cache.empty());
}

TEST(ModelsEndpoints, PerProvider) {
  ModelsFixture f;
  // The compatible endpoint has no address of its own, so it is invalid until a base is set.
  EXPECT_EQ(model_endpoint_for_provider(f.models, P::Compatible).error(), kModelsInvalid);
  // Spaces on both sides and both closing slashes are taken off when the base is read, as
  // compatible_base shows below.
  f.settings->set(kCompatibleBaseSetting, "  http://127.0.0.1:11434/v1//  ");
  const auto compatible = model_endpoint_for_provider(f.models, P::Compatible);
  ASSERT_TRUE(compatible);
  EXPECT_EQ(compatible->kind, P::Compatible);
  EXPECT_EQ(compatible_base(f.models), "http://127.0.0.1:11434/v1");
  // A base that is present but not a web address is refused in the same way as a missing one.
  f.settings->set(kCompatibleBaseSetting, "ftp://models.example");
  EXPECT_EQ(model_endpoint_for_provider(f.models, P::Compatible).error(), kModelsInvalid);
  // Needs neither a setting nor a stored key: an endpoint can be built before it is known whether
  // the provider is usable.
  const auto anthropic = model_endpoint_for_provider(f.models, P::Anthropic);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->family, core::work::model::WorkModelWire::AnthropicMessages);
}

}  // namespace
}  // namespace nomvel::app::work_models
