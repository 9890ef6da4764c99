#include "identity/credential_notice.hpp"

namespace identity {

void credential_notice(MainWindow& main, credential_service::pairing::Notice notice) {
    namespace pairing = credential_service::pairing;
    if (auto* request = std::get_if<pairing::Request>(&notice)) {
        if (main.exists()) (void)main.request_attention();
        (void)main.emit(kPairRequestEvent, request->json);
    } else if (auto* closed = std::get_if<pairing::Closed>(&notice)) {
        (void)main.emit(kPairClosedEvent, support::json::Value(closed->text));
    } else {
        (void)main.emit(kPairingsChangedEvent, support::json::Value(nullptr));
    }
}

}  // namespace identity
