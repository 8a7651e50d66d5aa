/*
 * Gives the model tests a WorkModels whose surroundings they can steer and inspect. ModelsFixture
 * installs the fakes in its constructor; its helpers then either plant state directly under the
 * state lock or run a coroutine to its end on the fixture's io_context. Planted state skips the
 * settings and the notifier, so what a test finds there comes from the operation it ran. Store
 * access is given the pool's executor, apart from the thread that runs io.
 */
#pragma once
// A Work models record over settings held in memory, a notifier that counts, and the credential store fake on a
// blocking pool of its own.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_models {

// Breaks the settings hook as a holder that failed while holding it would.
struct WorkModelsTestPeer {
  static void break_settings_hook(WorkModels& models) {
    try {
      // The exception leaves the callback while the hook is held and is caught just outside, so
      // the test goes on with a hook that stays broken.
      models.reader_.recover([](std::shared_ptr<SettingsReader>&, bool) -> int { throw std::runtime_error("held"); });
    } catch (const std::runtime_error&) {
    }
  }
};

namespace testing {

class MemorySettings final : public SettingsReader {
 public:
  std::optional<std::string> read_setting(std::string_view key) override {
    std::lock_guard lock(mutex);
    // Counted before the lookup, so a read that finds nothing counts too.
    ++reads;
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  bool write_setting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex);
    // Checked before anything is touched: a refused write leaves the old value in place.
    if (refuse_writes) return false;
    // Writing an empty value removes the entry, so a cleared setting reads as absent and not as
    // empty text.
    if (value.empty()) {
      values.erase(std::string(key));
    } else {
      values[std::string(key)] = std::string(value);
    }
    return true;
  }
  // For assertions: looks a value up without adding to reads.
  std::optional<std::string> value(std::string_view key) {
    std::lock_guard lock(mutex);
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  // Plants a value as it stands, even an empty one, and ignores refuse_writes, neither of which
  // write_setting would do.
  void set(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex);
    values[std::string(key)] = std::string(value);
  }

  // Held by the methods for each access. Code that touches the fields directly must do so while no
  // operation is running.
  std::mutex mutex;
  std::map<std::string, std::string> values;
  bool refuse_writes = false;
  int reads = 0;
};

class CountingNotifier final : public WorkModelsNotifier {
 public:
  void models_changed() override { ++changes; }
  int changes = 0;
};

// A fixed text lets a test spell out setting names that contain the profile. value() throws at
// start-up if the text did not parse.
inline const core::ids::ProfileId kProfile = core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();

struct ModelsFixture {
  // credentials is built from clock, so clock must stay declared before it: members are
  // initialised in declaration order, whatever this list says.
  explicit ModelsFixture(platform::ManualClock::Sleeps sleeps = platform::ManualClock::Sleeps::advance_time)
      : clock(sleeps), credentials(std::make_shared<platform::credentials::FakeCredentialStore>(clock)) {
    models.install_settings_reader(settings);
    models.install_models_changed_notifier(notifier);
    models.install_provider_key_access({credentials, &clock, pool.get_executor()});
  }

  // A key stored, with its mark (none: only set), as a refresh or a key change leaves it.
  void key(ProviderKind provider, std::optional<std::uint8_t> mark = kKeyMarkValid) {
    // One lock covers both maps, so no reader sees the key present with its earlier mark.
    const auto locked = models.lock_state();
    locked.state().key_present[provider] = true;
    if (mark) {
      locked.state().key_marks[provider] = *mark;
    } else {
      locked.state().key_marks.erase(provider);
    }
  }
  // The temporary lock lives until the end of the full expression, which covers the whole call.
  void replace_handle(ProviderKind provider) { replace_provider_key_handle(models.lock_state(), provider); }
  void listed(ProviderKind provider, std::vector<WorkModelEntry> entries) {
    models.lock_state().state().listed_models[provider] = std::move(entries);
  }
  std::optional<std::string> effective(WorkModelRole role) {
    const auto model = effective_model_for_role(models.lock_state(), kProfile, role);
    if (!model) return std::nullopt;
    return model->id;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Optional, so that T needs no default constructor. The coroutine writes it by reference,
    // which holds because this function does not return before the coroutine ends.
    std::optional<T> out;
    auto done = asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::use_future);
    // A context that ran out of work stays stopped, and run would then return at once; restart
    // lets the fixture run one task after another.
    io.restart();
    io.run();
    // Rethrows what the task threw, before out is read while still empty.
    done.get();
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    done.get();
  }

  platform::ManualClock clock;
  std::shared_ptr<platform::credentials::FakeCredentialStore> credentials;
  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  asio::io_context io;
  // One thread, so jobs posted to it run one after the other.
  asio::thread_pool pool{1};
  // Declared last and so destroyed first, while the clock and the pool it was given still exist.
  WorkModels models;
};

// A listed model of the compatible endpoint.
inline WorkModelEntry compatible_model(std::string_view model_id, std::optional<WorkModelPrice> price = std::nullopt) {
  WorkModelEntry entry;
  entry.id = "compatible/" + std::string(model_id);
  entry.model = {ProviderKind::Compatible, core::work::model::WorkModelWire::ChatCompletions, std::string(model_id)};
  entry.display_name = std::string(model_id);
  entry.roles = {WorkModelRole::Lead, WorkModelRole::Light};
  entry.context_window = 128'000;
  entry.max_output = 16'384;
  // No reasoning by default; a test about efforts has to switch it on.
  entry.supports = {.tools = true, .vision = false, .prompt_cache = false, .reasoning = false, .native_search = false};
  entry.price = price;
  return entry;
}

}  // namespace testing
}  // namespace nomvel::app::work_models
