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

// The human survey: an expression whose value is the code from 0 (the page may be handed back) to 24 (a structural
// reason to keep holding it), 18 for any exception.
std::string_view human_survey_script();
// "function() { return " + the survey wrapped so that the call answers the code's decimal text, or null for anything
// that is not an integer from 0 to 24 + "; }".
std::string human_survey_declaration();

}  // namespace nomvel::engine
