#pragma once
// Which provider a language model belongs to, which wire family it speaks, and a reference to one model.

#include <cstdint>
#include <string>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work::model {

// The order is the order of the stored values. JSON: snake case, except "xai".
enum class WorkModelProvider : std::uint8_t {
  OpenAi,
  Anthropic,
  Google,
  DeepSeek,
  OpenRouter,
  XAi,
  Mistral,
  Groq,
  Cerebras,
  // Any OpenAI-compatible chat endpoint the person configured.
  Compatible,
};

// The request and stream form used with a model's provider.
enum class WorkModelWire : std::uint8_t { OpenAiResponses, AnthropicMessages, Gemini, ChatCompletions };

struct WorkModelRef {
  WorkModelProvider provider = WorkModelProvider::OpenAi;
  WorkModelWire wire = WorkModelWire::OpenAiResponses;
  // The provider's model id, sent as it is.
  std::string model;
  friend bool operator==(const WorkModelRef&, const WorkModelRef&) = default;
};

NOMVEL_JSON_TYPE(WorkModelProvider);
NOMVEL_JSON_TYPE(WorkModelWire);
NOMVEL_JSON_TYPE(WorkModelRef);

}  // namespace nomvel::core::work::model
