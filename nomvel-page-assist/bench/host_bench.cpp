#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/page_assist/host/host.hpp"
#include "nomvel/page_assist/testing/recording_ports.hpp"

namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;

// The store and the panel that take what they are given and keep nothing, so only the host's own work is measured.
class DiscardingStore final : public ConversationStore {
 public:
  std::vector<StoredConversationRow> list_conversations(std::string_view, std::uint32_t) override { return {}; }
  std::optional<std::string> load_conversation(std::string_view, std::string_view) override { return std::nullopt; }
  bool save_conversation(std::string_view, const StoredConversationWrite& write) override {
    benchmark::DoNotOptimize(write.json.data());
    return true;
  }
  bool delete_conversation(std::string_view, std::string_view) override { return false; }
};
class DiscardingSink final : public PageAssistEventSink {
 public:
  void emit_change(const pa::PageAssistChangedV1& change) override { benchmark::DoNotOptimize(change.seq); }
};

struct Bench {
  Bench() {
    auto ports = fake->ports();
    ports.conversations = std::make_shared<DiscardingStore>();
    ports.events = std::make_shared<DiscardingSink>();
    host = new_page_assist_host(std::move(ports));
    id = *host->ensure_space_conversation("s1", "p1");
  }
  // An exchange with a reply of `bytes` of text.
  std::uint32_t exchange(std::size_t bytes) {
    std::uint32_t reply = 0;
    host->with_conversation(id, [&](ConversationEntry& entry) {
      static_cast<void>(add_person_message(entry.conversation, "a question", std::nullopt, {}));
      reply = begin_reply(entry.conversation)->reply;
      auto& message = std::get<pa::message::Reply>(entry.conversation.messages.back());
      message.blocks.push_back(pa::block::Text{std::string(bytes, 'x'), {}});
    });
    return reply;
  }
  std::shared_ptr<testing::RecordingPorts> fake = std::make_shared<testing::RecordingPorts>();
  std::shared_ptr<PageAssistHost> host;
  std::string id;
};

// A conversation of about 700 KB: the whole text is written, found too large, measured message by message and
// written again from the earliest person message from which the rest fits.
void BM_StoreConversationTrimmed(benchmark::State& state) {
  Bench bench;
  for (int i = 0; i < 35; ++i) bench.exchange(20'000);
  for (auto _ : state) bench.host->store_conversation(bench.id);
}
BENCHMARK(BM_StoreConversationTrimmed)->Unit(benchmark::kMillisecond);

// One streamed text delta applied to the running reply and emitted to a panel that keeps nothing.
void BM_ApplyTextDelta(benchmark::State& state) {
  Bench bench;
  const std::uint32_t reply = bench.exchange(0);
  std::size_t applied = 0;
  for (auto _ : state) {
    if (!bench.host->apply_conversation_event(bench.id, reply, pa::event::Text{0, "a delta "})) {
      state.PauseTiming();
      bench.host->with_conversation(bench.id, [](ConversationEntry& entry) {
        std::get<pa::block::Text>(std::get<pa::message::Reply>(entry.conversation.messages.back()).blocks[0])
            .text.clear();
      });
      state.ResumeTiming();
    }
    ++applied;
  }
  benchmark::DoNotOptimize(applied);
}
BENCHMARK(BM_ApplyTextDelta);

}  // namespace
