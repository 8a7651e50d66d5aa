#pragma once
// The connection records of the front-end contract (module "nomvel_ipc::work::connections"): a Model Context
// Protocol server as the person configured it, how it is reached (a local program or an http address) and how it
// authenticates. The reader refuses every key it does not name. A secret environment entry holds no value here: its
// value lives in the credential store.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::connections {

enum class WorkServerAuthV1 : std::uint8_t { None, Bearer, Oauth };

struct WorkServerEnvV1 {
  std::string name;
  bool secret = false;
  std::optional<std::string> value;
  friend bool operator==(const WorkServerEnvV1&, const WorkServerEnvV1&) = default;
};

namespace transport {
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::vector<WorkServerEnvV1> env;
  friend bool operator==(const Stdio&, const Stdio&) = default;
};
struct Http {
  std::string url;
  WorkServerAuthV1 auth = WorkServerAuthV1::None;
  friend bool operator==(const Http&, const Http&) = default;
};
}  // namespace transport

using WorkServerTransportV1 = std::variant<transport::Stdio, transport::Http>;
namespace transport {
// Beside the alternatives, where argument-dependent lookup of the variant finds it.
NOMVEL_JSON_TYPE(WorkServerTransportV1);
}  // namespace transport

struct WorkServerV1 {
  // Lower-case letters, digits and dashes; it namespaces the server's tools.
  std::string id;
  std::string name;
  WorkServerTransportV1 transport;
  bool enabled = false;
  friend bool operator==(const WorkServerV1&, const WorkServerV1&) = default;
};

NOMVEL_JSON_TYPE(WorkServerAuthV1);
NOMVEL_JSON_TYPE(WorkServerEnvV1);
NOMVEL_JSON_TYPE(WorkServerV1);

}  // namespace nomvel::ipc::work::connections
