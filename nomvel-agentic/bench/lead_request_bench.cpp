// Writing a long lead turn with large images, and searching a provider item for images before a turn is sent:
// time, and heap allocations per run. The body form here writes each message as a Responses-like input item with
// the shared image and JSON steps, as every family's writer does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace lead_request_bench {

using namespace nomvel::agentic::provider_transport;
using nomvel::platform::allocations_on_this_thread;

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocations"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations());
}

class InputItemsForm final : public LeadWireForm {
 public:
  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint&,
                                                             const LeadRequest& request) const override {
    nlohmann::json input = nlohmann::json::array();
    for (const LeadMessage& message : request.messages) {
      const auto* user = std::get_if<LeadUserMessage>(&message);
      const auto* assistant = std::get_if<LeadAssistantMessage>(&message);
      if (!user && !assistant) continue;
      nlohmann::json content = nlohmann::json::array();
      for (const LeadContentItem& item : user ? user->items : assistant->items) {
        if (const auto* text = std::get_if<LeadText>(&item)) {
          content.push_back({{"type", user ? "input_text" : "output_text"}, {"text", text->text}});
        } else if (const auto* image = std::get_if<LeadImage>(&item); image && user) {
          auto url = lead_image_data_url(*image);
          if (!url) return std::unexpected(url.error());
          content.push_back({{"type", "input_image"}, {"image_url", std::move(*url)}});
        }
      }
      input.push_back({{"role", user ? "user" : "assistant"}, {"content", std::move(content)}});
    }
    nlohmann::json body = nlohmann::json::object();
    body["model"] = request.model;
    body["instructions"] = join_instructions(request);
    body["input"] = std::move(input);
    body["max_output_tokens"] = request.max_output_tokens;
    body["stream"] = true;
    return body;
  }
  std::expected<bool, LeadModelFailure> read_event(LeadStreamState&, std::string_view, const nlohmann::json&,
                                                   std::vector<LeadStreamDelta>&) const override {
    return false;
  }
  std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&&,
                                                         std::vector<LeadStreamDelta>&) const override {
    return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  }
};

// 200 messages of about 1 KiB of text each, four of the person's holding a 5 MiB image.
LeadRequest long_turn() {
  LeadRequest request;
  request.model = "gpt-bench";
  request.system = {{std::string(4'096, 's'), true}};
  request.max_output_tokens = 8'000;
  std::string image(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2'654'435'761u) >> 13);
  for (int i = 0; i < 200; ++i) {
    const std::string text(1'000, static_cast<char>('a' + i % 26));
    if (i % 2 == 1) {
      request.messages.push_back(LeadAssistantMessage{{LeadText{text}}});
      continue;
    }
    LeadUserMessage user{{LeadText{text}}};
    if (i % 50 == 0) user.items.push_back(LeadImage{"image/png", image});
    request.messages.push_back(std::move(user));
  }
  return request;
}

void BM_WriteLongTurnWithImages(benchmark::State& state) {
  const LeadRequest request = long_turn();
  const InputItemsForm form;
  const ProviderEndpoint endpoint = *provider_base_url(ProviderKind::OpenAi);
  std::size_t bytes = 0;
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto body = write_lead_request_body(form, endpoint, request);
    if (!body) state.SkipWithError("the body was not written");
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  count_allocations(state, before);
  state.counters["body_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteLongTurnWithImages)->Unit(benchmark::kMillisecond);

// 585 objects of six members each in one array: 4,096 values, none an image, so every value is visited.
nlohmann::json provider_output() {
  nlohmann::json parts = nlohmann::json::array();
  for (int i = 0; i < 585; ++i) {
    parts.push_back({{"type", "reasoning"},
                     {"id", "rs_" + std::to_string(i)},
                     {"text", "thinking about the page"},
                     {"index", i},
                     {"done", true},
                     {"signature", nullptr}});
  }
  return parts;
}

void BM_JsonHasImageOverFullDocument(benchmark::State& state) {
  const nlohmann::json document = provider_output();
  if (json_has_image(document)) state.SkipWithError("the document counted as an image");
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(json_has_image(document));
  count_allocations(state, before);
}
BENCHMARK(BM_JsonHasImageOverFullDocument)->Unit(benchmark::kMicrosecond);

}  // namespace lead_request_bench
