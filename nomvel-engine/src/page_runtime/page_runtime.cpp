#include "nomvel/engine/page_runtime.hpp"

#include "nomvel/engine/isolated_helper.hpp"

namespace nomvel::engine {

namespace {

// The install holds only when the global is the runtime's own, fixed in place: a global the world defined first is
// left as it is, and this check then fails.
constexpr std::string_view kPageRuntimeCheck =
    ";const descriptor=Object.getOwnPropertyDescriptor(globalThis,\"__calvornSemanticRuntimeV1\");"
    "return descriptor!==undefined&&!descriptor.writable&&!descriptor.configurable&&!descriptor.enumerable&&"
    "Object.isFrozen(descriptor.value)&&typeof descriptor.value.invoke===\"function\"&&"
    "Object.isFrozen(descriptor.value.invoke)?\"I1\":\"F1\";}";

}  // namespace

std::string page_runtime_install_declaration() {
  return isolated_helper_declaration(page_runtime_bundle(), kPageRuntimeCheck);
}

std::string human_survey_declaration() {
  std::string declaration = "function() { return (() => { const code =\n";
  declaration += human_survey_script();
  declaration +=
      "\n; return typeof code === 'number' && Number.isInteger(code) && code >= 0 && code <= 24 ? JSON.stringify(code) "
      ": null; })(); }";
  return declaration;
}

}  // namespace nomvel::engine
