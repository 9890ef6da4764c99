#include "tarnet_events/logging/proxy.hpp"

#include "support/propagate.hpp"

namespace tarnet_events::logging::proxy {
namespace json = support::json;

namespace {

json::Result<identifiers::AttemptId> read_attempt(const json::Value& v) {
    auto text = v.get_string();
    if (!text) return std::unexpected(json::Error::invalid_type(v, "a formatted UUID string"));
    auto id = identifiers::AttemptId::parse(*text);
    if (!id) return std::unexpected(json::Error::invalid_value(v, "a formatted UUID string"));
    return *id;
}

template <typename T>
json::Result<T> element(const json::Value& item) {
    return json::decode<T>(item);
}

json::Result<ProxyRecord> read_array(const json::Value& v) {
    const auto& items = v.as_array();
    if (items.size() != 9) {
        return std::unexpected(
            json::Error::custom("invalid length " + std::to_string(items.size())
                                + (items.size() < 9
                                       ? ", expected struct ProxyRecord with 9 elements"
                                       : ", expected fewer elements in array"))
                .at(v));
    }
    ProxyRecord r;
    auto fail = [](json::Error e, const json::Value& at) {
        return std::unexpected(std::move(e.at(at)));
    };
    auto attempt = read_attempt(items[0]);
    if (!attempt) return fail(attempt.error(), items[0]);
    auto request = corvel_events::identifiers::RequestId::read_json(items[1]);
    if (!request) return fail(request.error(), items[1]);
    auto target = element<std::string>(items[2]);
    if (!target) return fail(target.error(), items[2]);
    auto provider = element<std::optional<std::string>>(items[3]);
    if (!provider) return fail(provider.error(), items[3]);
    auto engine = element<std::optional<std::string>>(items[4]);
    if (!engine) return fail(engine.error(), items[4]);
    auto started = element<std::string>(items[5]);
    if (!started) return fail(started.error(), items[5]);
    auto completed = element<std::optional<std::string>>(items[6]);
    if (!completed) return fail(completed.error(), items[6]);
    auto status = element<std::optional<std::uint16_t>>(items[7]);
    if (!status) return fail(status.error(), items[7]);
    auto error = element<std::optional<std::string>>(items[8]);
    if (!error) return fail(error.error(), items[8]);
    return ProxyRecord{*attempt, *request,   *target, *provider, *engine,
                       *started, *completed, *status, *error};
}

json::Result<ProxyRecord> read_value(const json::Value& v) {
    if (v.is_array()) return read_array(v);
    ProxyRecord r;
    json::ObjectReader reader(v, "struct ProxyRecord");
    reader.required("attempt_id", r.attempt_id, read_attempt)
        .required("request_id", r.request_id, corvel_events::identifiers::RequestId::read_json)
        .required("target", r.target)
        .optional("provider", r.provider)
        .optional("engine", r.engine)
        .required("started_at", r.started_at)
        .optional("completed_at", r.completed_at)
        .optional("status_code", r.status_code)
        .optional("error", r.error);
    ZZ_RETURN_IF_ERROR(reader.finish());
    return r;
}

}  // namespace

ProxyRecord ProxyRecord::complete(std::uint16_t status, std::string completed_at_text) && {
    status_code = status;
    completed_at = std::move(completed_at_text);
    return std::move(*this);
}

ProxyRecord ProxyRecord::fail(std::string error_text, std::string completed_at_text) && {
    error = std::move(error_text);
    completed_at = std::move(completed_at_text);
    return std::move(*this);
}

std::string ProxyRecord::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("attempt_id", attempt_id.to_string())
        .member("request_id", request_id.to_string())
        .member("target", target)
        .member("provider", provider)
        .member("engine", engine)
        .member("started_at", started_at)
        .member("completed_at", completed_at)
        .member("status_code", status_code)
        .member("error", error)
        .end_object();
    return out;
}

json::Result<ProxyRecord> ProxyRecord::from_json_str(std::string_view text) {
    return json::from_str(text, read_value);
}

}  // namespace tarnet_events::logging::proxy
