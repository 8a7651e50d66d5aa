/*
 * Times one whole admission of a full context selection, from starting its coroutine to its
 * result. The fixture fills the canvas, the selection, the notes and the tab window once, outside
 * the timing, and stands in for the shell and the work store. Each pass then takes turns on one
 * thread: polling the io_context lets the coroutine post its requests, draining the shell mailbox
 * answers them, and the next poll resumes the coroutine. The manual clock moves only when such a
 * round leaves the admission unfinished.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/app/work_context/admission.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace work_context_bench {

namespace app = nomvel::app;
namespace wctx = nomvel::app::work_context;
namespace st = nomvel::core::work::store;
namespace cx = nomvel::core::work::context;
namespace env = nomvel::core::work::environment;
namespace res = nomvel::core::resources;
using namespace std::chrono_literals;
using nomvel::core::Ulid;

// Goes into the canvas, the replies and the admission call alike, so each answer belongs to the
// profile that was asked for.
const nomvel::core::ids::ProfileId kContextBenchProfile(Ulid{31, 1});

// Carries the reply sender from the admission's request to serve(), which answers through it
// directly instead of calling observed().
class BenchRequester final : public app::WorkStoreRequester {
 public:
  explicit BenchRequester(nomvel::base::ReplySender<app::work_runtime::RunStoreHeard> sender)
      : sender(std::move(sender)) {}
  // A refusal fills only the first slot; serve() sends the reverse for a success, an empty code
  // with the profile and the reply set.
  void refuse(std::uint8_t code) override { sender.send({code, std::nullopt, std::nullopt}); }
  void observed(nomvel::core::ids::ProfileId, const st::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {}
  nomvel::base::ReplySender<app::work_runtime::RunStoreHeard> sender;
};

class BenchAnswers final : public app::work_runtime::RunStoreAnswerPort {
 public:
  std::unique_ptr<app::WorkStoreRequester> requester(
      nomvel::core::ids::ProfileId, nomvel::base::ReplySender<app::work_runtime::RunStoreHeard> sender) override {
    // serve() casts each requester to BenchRequester without a check, so this must stay the only
    // type made here.
    return std::make_unique<BenchRequester>(std::move(sender));
  }
  nomvel::core::work::ids::WorkRuntimeSessionId session() const override {
    return nomvel::core::work::ids::WorkRuntimeSessionId(Ulid{31, 2});
  }
};

// A canvas of 16 notes of 6,144 bytes each, and a window of 60 open https tabs; the shell and the store answer at
// once from these, so the figure is the admission's own work (16 resource reads, the window read, the key screen
// over every text, the disclosure).
struct ContextBenchFakes {
  // The timer clock's source is a static pointer to this object's own clock, so only one fixture
  // can drive the timers at a time, and it must stay at its address while in use.
  ContextBenchFakes() {
    manual_asio_timer::ManualAsioClock::source = &clock;
    canvas.id = nomvel::core::work::ids::WorkEnvironmentId(Ulid{31, 3});
    canvas.profile = kContextBenchProfile;
    canvas.revision = *nomvel::core::work::WorkRevision::from_value(1);
    selection.environment = canvas.id;
    selection.tabs = true;
    // Element i and resource i share the second half of their ids and differ in the first: for i =
    // 3 they are Ulid{33, 3} and Ulid{32, 3}.
    for (std::uint64_t i = 0; i < nomvel::core::work::context::kContextItemsMax; ++i) {
      const nomvel::core::ids::ResourceId resource(Ulid{32, i});
      const nomvel::core::work::ids::WorkElementId element(Ulid{33, i});
      canvas.elements.push_back({element, env::reference::Resource{resource}, std::nullopt});
      // The revision "1" is the one the record gets below, so the selection names the content that
      // is served.
      selection.items.push_back({element, "1"});
      res::ResourceRecord record;
      record.id = resource.to_string();
      record.revision = "1";
      record.draft.title = "Note " + std::to_string(i);
      // The document is built from the inside out, text, then paragraph, then doc, because each
      // node is moved into its parent once complete.
      res::DocumentNode text;
      text.type = "text";
      text.text = std::string(nomvel::core::work::context::kContextBodyBytes, 'n');
      res::DocumentNode paragraph;
      paragraph.type = "paragraph";
      paragraph.content.push_back(std::move(text));
      res::content::Note note;
      note.document.document.type = "doc";
      note.document.document.content.push_back(std::move(paragraph));
      record.draft.content = std::move(note);
      notes.push_back(res::ResourceReply{kContextBenchProfile.to_string(), res::response::Record{std::move(record)}});
    }
    std::vector<app::OpenTabRecord> tabs;
    for (std::uint64_t i = 0; i < nomvel::core::work::context::kContextTabsMax; ++i) {
      tabs.push_back({nomvel::core::ids::ItemId(Ulid{34, i}), "Tab " + std::to_string(i),
                      "https://site" + std::to_string(i) + ".example/page"});
    }
    const std::string text = app::active_space_tabs_json(tabs);
    window = app::ShellBytes(text.begin(), text.end());
  }
  // Clears the static pointer before the clock it points to is destroyed.
  ~ContextBenchFakes() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // Answers every message in the main queue and returns once it is empty, so a message is received
  // only after a nonzero count. Messages of other kinds are taken out and dropped without a reply.
  void serve() {
    for (;;) {
      const std::size_t waiting = state->mailbox.recover([](app::ShellMailbox& box, bool) { return box.main.size(); });
      if (waiting == 0) return;
      app::ShellMessage message = app::recv_shell_message(*state);
      if (message.kind() == app::kShellWorkCommand) {
        // The request's content is not looked at: each work command gets the same canvas snapshot.
        const auto* command = message.attached<std::shared_ptr<app::PreparedWorkCommand>>(8);
        auto payload = std::dynamic_pointer_cast<app::WorkStoreEnvelope>(*command)->take();
        static_cast<BenchRequester&>(*payload->requester)
            .sender.send({std::nullopt, kContextBenchProfile, st::reply::Environment{env::reply::Snapshot{canvas}}});
      } else if (message.kind() == 19) {
        const auto call = message.detach<res::ResourceCall>(8);
        auto reply = message.detach<app::ResourceCallReply>(24);
        const auto& id = std::get<res::call::Get>(*call).id;
        // Finds the note by comparing ids one after another, which is counted in the figure; an id
        // with no note gets no reply.
        for (const auto& note : notes) {
          if (std::get<res::response::Record>(note.response).record.id == id) (*reply)(note);
        }
      } else if (message.kind() == app::kActiveSpaceTabsKind) {
        if (auto sender = message.detach<nomvel::base::ReplySender<app::ShellBytes>>(32)) sender->send(window);
      }
    }
  }

  // Members are initialised in this order, and it matters: the state, workers and gate take the
  // clock, the owner takes those three, and the services take the owner and the clock's address.
  nomvel::platform::ManualClock clock;
  std::shared_ptr<app::ShellSharedState> state = std::make_shared<app::ShellSharedState>(clock);
  std::shared_ptr<app::AppWorkerSet> workers = std::make_shared<app::AppWorkerSet>(clock);
  std::shared_ptr<app::ShellStartGate> gate = std::make_shared<app::ShellStartGate>(clock);
  app::ShellActorHandle owner = app::ShellActorHandle::owner(state, workers, gate);
  app::work_runtime::RunStoreServices services{owner, std::make_shared<BenchAnswers>(), &clock};
  env::WorkEnvironmentSnapshot canvas;
  cx::WorkContextSelectionV1 selection;
  std::vector<res::ResourceReply> notes;
  app::ShellBytes window;
};

// The 16 bodies together are past the 20,480-byte bound, so the admission ends with Capacity once every text has
// been read and screened; that is the most text one admission ever screens.
void BM_AdmitWorkContextFullSelection(benchmark::State& state) {
  ContextBenchFakes fakes;
  for (auto _ : state) {
    asio::io_context io;
    std::optional<wctx::ContextResult<wctx::AdmittedContext>> landed;
    // This only queues the coroutine; its first step runs in the poll below.
    asio::co_spawn(
        io,
        wctx::admit_work_context<manual_asio_timer::ManualTimer>(fakes.services, kContextBenchProfile, fakes.selection,
                                                                 cx::WorkContextPurpose::Planning),
        [&](std::exception_ptr, wctx::ContextResult<wctx::AdmittedContext> result) { landed = std::move(result); });
    while (!landed) {
      // A poll that runs out of work leaves the io_context stopped, and a stopped one runs no
      // handlers, so each poll needs a restart before it.
      io.restart();
      io.poll();
      fakes.serve();
      io.restart();
      io.poll();
      // The manual timers see only this clock, so a wait on one of them would never end if it
      // stood still.
      if (!landed) fakes.clock.advance(10ms);
    }
    benchmark::DoNotOptimize(landed);
  }
}
BENCHMARK(BM_AdmitWorkContextFullSelection)->Unit(benchmark::kMicrosecond);

}  // namespace work_context_bench
