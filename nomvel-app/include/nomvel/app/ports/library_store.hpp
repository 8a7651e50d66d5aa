#pragma once
// A bookmark call of the front-end as the store port takes it, and the store's answer.

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"

namespace nomvel::app {

struct BookmarkStoreCall {
  ipc::BookmarkCall call;
};
struct BookmarkStoreAnswer {
  ipc::BookmarkResponse response;
};

}  // namespace nomvel::app
