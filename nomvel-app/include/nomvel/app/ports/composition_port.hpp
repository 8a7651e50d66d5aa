#pragma once
// What every port that the desktop hands the application core has in common. The six ports (engine, store, content
// policy, lifecycle callback, desktop host, shell event sink) are shared interface objects: the shell owns them once
// the hand-over is done, and a worker may hold its own reference (the store reader holds the store port). Each
// operation comes with the code that calls it, together with the fixed answer a port gives when it does not implement
// the operation.

namespace nomvel::app {

class CompositionPort {
 public:
  CompositionPort() = default;
  CompositionPort(const CompositionPort&) = delete;
  CompositionPort& operator=(const CompositionPort&) = delete;
  virtual ~CompositionPort() = default;

  // Gives back what the port holds for the application core; called once, when the core lets go of the port. It may
  // fail by throwing: whoever calls it contains the failure and still releases the other ports.
  virtual void release() {}
};

}  // namespace nomvel::app
