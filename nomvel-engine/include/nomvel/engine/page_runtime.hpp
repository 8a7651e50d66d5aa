#pragma once
// The page runtime that an agent context installs into an isolated world of the page it drives: the media recorder,
// the pixel-privacy probe and the semantic runtime, one bundle sent whole in one "Runtime.callFunctionOn". Each
// script defines one frozen global and does nothing when it is already there; the install answers "I1" when the
// semantic runtime's global is fixed in place and "F1" otherwise (a world that held a global of that name before).

#include <string>
#include <string_view>

namespace nomvel::engine {

inline constexpr std::string_view kPageRuntimeGlobal = "__calvornSemanticRuntimeV1";
inline constexpr std::string_view kPageRuntimeInstalled = "I1";
inline constexpr std::string_view kPageRuntimeFailed = "F1";
// The declaration through which observations, media commands and privacy probes reach the runtime.
inline constexpr std::string_view kPageRuntimeInvokeDeclaration =
    "function(encoded){return globalThis.__calvornSemanticRuntimeV1.invoke(encoded);}";

// The three scripts joined in order, as they are sent (ASCII only: the build refuses anything else).
std::string_view page_runtime_bundle();
// "function(){" + the bundle + the install check.
std::string page_runtime_install_declaration();

}  // namespace nomvel::engine
