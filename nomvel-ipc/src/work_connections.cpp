#include "nomvel/ipc/work_connections.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work::connections {

NOMVEL_JSON_TYPE(WorkServerAuthV1) {
  using A = WorkServerAuthV1;
  static const auto& decl = json::enumeration<A>(modules::kWorkConnections, "WorkServerAuthV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(A::None, "None")
                                .value(A::Bearer, "Bearer")
                                .value(A::Oauth, "Oauth")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkServerEnvV1) {
  using E = WorkServerEnvV1;
  static const auto& decl =
      json::record<E>(modules::kWorkConnections, "WorkServerEnvV1")
          .field("name", &E::name, json::required)
          .field("secret", &E::secret, json::required, " Kept in the credential store; `value` is then absent.")
          .field("value", &E::value, json::null_when_none)
          .build();
  return decl;
}

namespace transport {
NOMVEL_JSON_TYPE(WorkServerTransportV1) {
  static const auto& decl =
      json::tagged_union<WorkServerTransportV1>(modules::kWorkConnections, "WorkServerTransportV1", {},
                                                json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Stdio>("Stdio", {},
                          json::fields<Stdio>()
                              .field("command", &Stdio::command, json::required)
                              .field("args", &Stdio::args, json::required)
                              .field("env", &Stdio::env, json::required))
          .variant<Http>("Http", {},
                         json::fields<Http>()
                             .field("url", &Http::url, json::required)
                             .field("auth", &Http::auth, json::required))
          .build();
  return decl;
}
}  // namespace transport

NOMVEL_JSON_TYPE(WorkServerV1) {
  using S = WorkServerV1;
  static const auto& decl = json::record<S>(modules::kWorkConnections, "WorkServerV1")
                                .field("id", &S::id, json::required)
                                .field("name", &S::name, json::required)
                                .field("transport", &S::transport, json::required)
                                .field("enabled", &S::enabled, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc::work::connections
