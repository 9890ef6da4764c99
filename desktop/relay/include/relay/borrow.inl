// Bridges one identity-host borrow (a completion callback) into an awaitable task.
#pragma once

#include <memory>

#include "support/async/channel.hpp"

namespace relay {

template <class T, class Start>
support::async::Task<Outcome<T>> borrow(Start start) {
    auto [tx, rx] = support::async::oneshot<identity::Outcome<T>>();
    auto sender = std::make_shared<support::async::OneShotSender<identity::Outcome<T>>>(
        std::move(tx));
    start(identity::Done<T>(
        [sender](identity::Outcome<T> r) { (void)sender->send(std::move(r)); }));
    auto got = co_await rx;
    if (!got) co_return std::unexpected(std::string(identity::kOperationIncomplete));
    co_return std::move(*got);
}

}  // namespace relay
