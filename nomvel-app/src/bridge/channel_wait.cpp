/*
 * Instantiates the two channel polling templates for asio::steady_timer, so that this translation
 * unit holds their code for that timer.
 */
#include "nomvel/app/bridge/channel_wait.hpp"

namespace nomvel::app {

template asio::awaitable<std::optional<ChannelWaitEnd>> poll_channel<asio::steady_timer>(
    std::move_only_function<ChannelTry()>);
template asio::awaitable<std::optional<ChannelWaitEnd>> poll_channel_within<asio::steady_timer>(
    std::move_only_function<ChannelTry()>, asio::steady_timer::duration);

}  // namespace nomvel::app
