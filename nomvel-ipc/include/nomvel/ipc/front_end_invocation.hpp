#pragma once
// One invocation of a typed command as the host's dispatcher hands it on: the calling web view's invoke context. Only
// the typed-command builder makes one, when the host invokes a command through it, so what holds one came in by the
// front-end's command path; the person's origin is stamped only for a call that carries one (and whose calling web
// view passes the caller check).

#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::ipc {

class TypedCommandBuilder;

class FrontEndInvocation {
 public:
  FrontEndInvocation(const FrontEndInvocation&) = delete;
  FrontEndInvocation& operator=(const FrontEndInvocation&) = delete;

  const platform::host::InvokeContext& context() const { return context_; }

 private:
  friend class TypedCommandBuilder;
  explicit FrontEndInvocation(const platform::host::InvokeContext& context) : context_(context) {}

  const platform::host::InvokeContext& context_;
};

}  // namespace nomvel::ipc
