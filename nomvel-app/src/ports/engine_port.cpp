/*
 * Answers every extension view request with kEngineUnsupported, without reading the message.
 */
#include "nomvel/app/ports/engine_port.hpp"

#include "nomvel/app/actor/message.hpp"

namespace nomvel::app {

std::uint8_t EnginePort::extension_view_request(ShellMessage request) {
  static_cast<void>(request);
  return kEngineUnsupported;
}

}  // namespace nomvel::app
