#pragma once
// The shell's outgoing events, which the desktop maps to front-end events.

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class ShellEventSink : public CompositionPort {};

}  // namespace nomvel::app
