#pragma once
// The program's diagnostic lines: one line of text on standard error, written whole so that lines of several threads
// do not interleave. Each line begins with a lower-case area and a colon ("startup: ...").

#include <functional>
#include <string_view>

namespace nomvel::base {

void write_log_line(std::string_view text);

// The process-wide sink of the Work run's lines (those beginning "work: phase="). Until one is installed, and after
// an empty one is installed, such lines are not written at all.
using WorkDiagnosticSink = std::function<void(std::string_view)>;
void install_work_diagnostic_sink(WorkDiagnosticSink sink);
void write_work_diagnostic(std::string_view text);

// The process-wide sink of the engine's diagnostic lines: set once, by the desktop at start-up, to its log-line
// writer. Until then the engine writes its lines here with `write_log_line`. A second installation is refused
// (false) and changes nothing.
using EngineDiagnosticSink = std::function<void(std::string_view)>;
bool install_engine_diagnostic_sink(EngineDiagnosticSink sink);
// Hands the message to the installed sink, or writes it and a line break to standard error; never fails.
void write_engine_diagnostic(std::string_view message);

}  // namespace nomvel::base
