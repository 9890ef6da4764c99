// The local credential service's pairing notices reach the page here: each becomes an event for
// the main window only, and a new pairing request also asks for the user's attention.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace credential_service::pairing {

// A pairing request waiting for the user's answer, in its JSON form.
struct Request {
    support::json::Value json;
};
struct Closed {
    std::string text;
};
struct Changed {};
using Notice = std::variant<Request, Closed, Changed>;

}  // namespace credential_service::pairing

namespace identity {

inline constexpr std::string_view kPairRequestEvent = "credential-pair-request";
inline constexpr std::string_view kPairClosedEvent = "credential-pair-closed";
inline constexpr std::string_view kPairingsChangedEvent = "credential-pairings-changed";

// What a notice needs of the application: the main window, when there is one.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    [[nodiscard]] virtual bool exists() const = 0;
    // Critical attention (keeps asking until the user comes to the application).
    virtual bool request_attention() = 0;
    // Sends the event to the target labelled "main" only.
    virtual bool emit(std::string_view event, const support::json::Value& payload) = 0;
};

// Forwards one notice; failures are dropped (the service keeps its own state).
void credential_notice(MainWindow& main, credential_service::pairing::Notice notice);

}  // namespace identity
