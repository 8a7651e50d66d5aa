#pragma once
// The whole front-end contract as the type-description registry holds it: every view, call, reply and failure the
// commands and events name, each registered once under its module path with what it refers to.

namespace nomvel::json {
class Registry;
}

namespace nomvel::ipc {

// Registers every record of the contract; a record already held is not registered again.
void register_contract_records(json::Registry& registry);

}  // namespace nomvel::ipc
