#pragma once
// The model catalogue's entries and what the front-end's model settings show: the entries offered, the model chosen
// and in use per role, each provider's key state, the reasoning efforts the lead may run at, and the further models
// one provider lists on request. The settings records are registered under nomvel_desktop_lib::work_models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/providers.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::model {

// What a model may be chosen for; a model that may lead may serve every role.
enum class WorkModelRole : std::uint8_t { Lead, Page, Light, Decision };

// Per million tokens, in millionths of a US dollar.
struct WorkModelPrice {
  std::uint64_t input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const WorkModelPrice&, const WorkModelPrice&) = default;
};

struct WorkModelEntry {
  std::string id;  // the stable catalogue id
  WorkModelRef model;
  std::string display_name;
  std::vector<WorkModelRole> roles;
  bool recommended = false;
  std::uint32_t context_window = 0;  // tokens
  std::uint32_t max_output = 0;      // tokens
  WorkModelSupports supports;
  std::optional<WorkModelPrice> price;  // none while unknown
  friend bool operator==(const WorkModelEntry&, const WorkModelEntry&) = default;
};

// One catalogue id per role, or none.
struct WorkModelRolesV1 {
  std::optional<std::string> lead;
  std::optional<std::string> page;
  std::optional<std::string> light;
  friend bool operator==(const WorkModelRolesV1&, const WorkModelRolesV1&) = default;
};

// The efforts one entry takes as the lead, weakest first.
struct WorkModelEffortsV1 {
  std::string id;
  std::vector<WorkModelReasoning> levels;
  friend bool operator==(const WorkModelEffortsV1&, const WorkModelEffortsV1&) = default;
};

struct WorkModelsV1 {
  std::uint32_t version = 1;
  std::string profile;
  std::vector<WorkModelEntry> entries;
  WorkModelRolesV1 chosen;
  WorkModelRolesV1 effective;
  std::vector<WorkProviderStatusV1> providers;
  std::optional<WorkModelsFaultV1> fault;  // none when the action succeeded or changed nothing
  std::vector<WorkModelEffortsV1> efforts;
  std::optional<WorkModelReasoning> effort;  // none when the lead's model takes none
  friend bool operator==(const WorkModelsV1&, const WorkModelsV1&) = default;
};

struct WorkMoreModelsV1 {
  WorkModelProvider provider = WorkModelProvider::OpenAi;
  std::vector<WorkModelEntry> entries;
  std::optional<WorkModelsFaultV1> fault;  // why the listing did not succeed
  friend bool operator==(const WorkMoreModelsV1&, const WorkMoreModelsV1&) = default;
};

// A model server found running on this computer, on its default loopback port.
enum class WorkLocalServerKindV1 : std::uint8_t { Ollama, LmStudio };
struct WorkLocalServerV1 {
  WorkLocalServerKindV1 kind = WorkLocalServerKindV1::Ollama;
  std::string base;         // the server's base address
  std::uint32_t models = 0;  // how many models it offers
  friend bool operator==(const WorkLocalServerV1&, const WorkLocalServerV1&) = default;
};

// How a run would search the web with the models chosen now.
enum class WorkSearchReadyV1 : std::uint8_t { Browser, Native, OpenAi, Unavailable };

// A narrow readiness record for the Work composer: only a missing lead blocks.
struct WorkModelsReadyV1 {
  std::uint16_t version = 1;
  std::string profile;
  bool ready = false;
  std::vector<WorkModelRole> missing_roles;  // among lead, page and light, in that order
  WorkSearchReadyV1 search = WorkSearchReadyV1::Browser;
  std::optional<WorkModelsFaultV1> fault;
  friend bool operator==(const WorkModelsReadyV1&, const WorkModelsReadyV1&) = default;
};

NOMVEL_JSON_TYPE(WorkSearchReadyV1);
NOMVEL_JSON_TYPE(WorkModelsReadyV1);
NOMVEL_JSON_TYPE(WorkLocalServerKindV1);
NOMVEL_JSON_TYPE(WorkLocalServerV1);
NOMVEL_JSON_TYPE(WorkModelRole);
NOMVEL_JSON_TYPE(WorkModelPrice);
NOMVEL_JSON_TYPE(WorkModelEntry);
NOMVEL_JSON_TYPE(WorkModelRolesV1);
NOMVEL_JSON_TYPE(WorkModelEffortsV1);
NOMVEL_JSON_TYPE(WorkModelsV1);
NOMVEL_JSON_TYPE(WorkMoreModelsV1);

}  // namespace nomvel::core::work::model
