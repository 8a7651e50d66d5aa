#pragma once
// One invocation of a typed command as the host's dispatcher hands it on: the calling web view's invoke context. Only
// the typed-command builder makes one, when the host invokes a command through it, so what holds one came in by the
// front-end's command path; the person's origin is stamped only for a call that carries one (and whose calling web
// view passes the caller check).

#include <memory>
#include <utility>

#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::ipc {

class TypedCommandBuilder;
class HeldFrontEndInvocation;

class FrontEndInvocation {
 public:
  FrontEndInvocation(const FrontEndInvocation&) = delete;
  FrontEndInvocation& operator=(const FrontEndInvocation&) = delete;

  const platform::host::InvokeContext& context() const { return context_; }
  // The invocation kept past the dispatcher's call, for a body that runs later (an asynchronous command's future).
  std::shared_ptr<const HeldFrontEndInvocation> hold() const;

 private:
  friend class TypedCommandBuilder;
  friend class HeldFrontEndInvocation;
  explicit FrontEndInvocation(const platform::host::InvokeContext& context) : context_(context) {}

  const platform::host::InvokeContext& context_;
};

// An invocation that outlives the dispatcher's call: it owns a copy of the calling web view's context. Only an
// invocation makes one, so what holds it still came in by the front-end's command path.
class HeldFrontEndInvocation {
 public:
  HeldFrontEndInvocation(const HeldFrontEndInvocation&) = delete;
  HeldFrontEndInvocation& operator=(const HeldFrontEndInvocation&) = delete;

  // Valid while this object lives.
  FrontEndInvocation invocation() const { return FrontEndInvocation(context_); }

 private:
  friend class FrontEndInvocation;
  explicit HeldFrontEndInvocation(platform::host::InvokeContext context) : context_(std::move(context)) {}

  platform::host::InvokeContext context_;
};

inline std::shared_ptr<const HeldFrontEndInvocation> FrontEndInvocation::hold() const {
  return std::shared_ptr<const HeldFrontEndInvocation>(new HeldFrontEndInvocation(context_));
}

}  // namespace nomvel::ipc
