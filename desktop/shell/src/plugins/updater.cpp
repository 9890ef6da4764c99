// Updater: asks the configured endpoints for a JSON manifest, downloads the offered build,
// checks its minisign (Ed25519) signature with the configured public key, and replaces the
// running program with it.
#include "core/core.hpp"

#include <webshell/plugins.hpp>

#include <support/encoding.hpp>
#include <support/semver.hpp>

#include <libsoup/soup.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

namespace webshell::plugins {

namespace fs = std::filesystem;
namespace json = support::json;

namespace update {

std::string target() {
    return "linux-x86_64";
}

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

Result<std::string> b64(std::string_view text) {
    auto bytes = support::base64_decode(trim(text));
    if (!bytes) return fail("invalid Base64: " + bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string line(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Plain HTTP is refused except on the loopback interface (local test servers).
Status transport_allowed(std::string_view url) {
    if (url.starts_with("https://")) return {};
    for (std::string_view local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (url.starts_with(local)
            && (url.size() == local.size() || url[local.size()] == ':'
                || url[local.size()] == '/')) {
            return {};
        }
    }
    return fail("the updater only uses HTTPS: " + std::string(url));
}

struct HttpResult {
    unsigned status = 0;
    std::string body;
};

Result<HttpResult> http_get(const std::string& url,
                            const std::function<void(const DownloadProgress&)>& progress) {
    if (auto t = transport_allowed(url); !t) return fail(t.error());
    SoupSession* session = soup_session_new();
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (!msg) {
        g_object_unref(session);
        return fail("invalid URL " + url);
    }
    GError* err = nullptr;
    GInputStream* in = soup_session_send(session, msg, nullptr, &err);
    if (!in) {
        std::string e = err ? err->message : "request failed";
        if (err) g_error_free(err);
        g_object_unref(msg);
        g_object_unref(session);
        return fail(e);
    }
    HttpResult r;
    r.status = soup_message_get_status(msg);
    goffset length =
        soup_message_headers_get_content_length(soup_message_get_response_headers(msg));
    if (progress && r.status == 200) {
        progress(DownloadProgress{length > 0 ? std::optional<std::uint64_t>(length) : std::nullopt,
                                  0, false});
    }
    char buf[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
        if (n < 0) {
            std::string e = err ? err->message : "read failed";
            if (err) g_error_free(err);
            g_object_unref(in);
            g_object_unref(msg);
            g_object_unref(session);
            return fail(e);
        }
        if (n == 0) break;
        r.body.append(buf, static_cast<std::size_t>(n));
        if (progress && r.status == 200)
            progress(DownloadProgress{std::nullopt, std::uint64_t(n), false});
    }
    if (progress && r.status == 200) progress(DownloadProgress{std::nullopt, 0, true});
    g_object_unref(in);
    g_object_unref(msg);
    g_object_unref(session);
    return r;
}

std::string fill(std::string url, const std::string& current) {
    auto sub = [&](std::string_view key, std::string_view value) {
        std::size_t pos;
        while ((pos = url.find(key)) != std::string::npos)
            url.replace(pos, key.size(), value);
    };
    sub("{{current_version}}", current);
    sub("{{target}}", "linux");
    sub("{{arch}}", "x86_64");
    return url;
}

}  // namespace

Status verify_signature(std::string_view data, std::string_view signature_b64,
                        std::string_view pubkey_b64) {
    if (sodium_init() < 0) return fail("libsodium could not start");
    auto key_text = b64(pubkey_b64);
    if (!key_text) return fail("invalid public key: " + key_text.error());
    auto key_lines = lines(*key_text);
    if (key_lines.size() < 2) return fail("invalid public key");
    auto key = b64(key_lines[1]);
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return fail("invalid public key");

    auto sig_text = b64(signature_b64);
    if (!sig_text) return fail("invalid signature: " + sig_text.error());
    auto sig_lines = lines(*sig_text);
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) {
        return fail("invalid signature");
    }
    auto sig = b64(sig_lines[1]);
    auto global = b64(sig_lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return fail("invalid signature");
    std::string algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported signature algorithm");
    if (sig->substr(2, 8) != key->substr(2, 8)) {
        return fail("the signature was made with another key");
    }
    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
    const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int ok;
    if (algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        ok = crypto_sign_verify_detached(s, digest, sizeof digest, pk);
    } else {
        ok = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), pk);
    }
    if (ok != 0) return fail("the update's signature does not match");
    // The trusted comment is signed too, together with the signature.
    std::string signed_comment = sig->substr(10, 64) + sig_lines[2].substr(17);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), pk)
        != 0) {
        return fail("the signature's trusted comment does not match");
    }
    return {};
}

Result<std::optional<Update>> check(const App& app) {
    const json::Value& settings = app.config().plugins["updater"];
    const auto* endpoints = settings["endpoints"].get_array();
    if (!endpoints || endpoints->empty()) return fail("the updater has no endpoints");
    auto current = support::SemVer::parse(app.config().version);
    if (!current) return fail("invalid application version: " + current.error());
    Error last = "no endpoint answered";
    for (const auto& e : *endpoints) {
        auto url = e.get_string();
        if (!url) continue;
        auto r = http_get(fill(std::string(*url), app.config().version), {});
        if (!r) {
            last = r.error();
            continue;
        }
        if (r->status == 204) return std::optional<Update>();
        if (r->status != 200) {
            last = "update endpoint answered status " + std::to_string(r->status);
            continue;
        }
        auto m = json::parse(r->body);
        if (!m || !m->is_object()) {
            last = "the update manifest is not a JSON object";
            continue;
        }
        Update u;
        u.current_version = app.config().version;
        std::string v(trim((*m)["version"].get_string().value_or("")));
        if (v.starts_with('v')) v.erase(0, 1);
        auto offered = support::SemVer::parse(v);
        if (!offered) {
            last = "the update manifest has no valid version";
            continue;
        }
        if (!(*offered > *current)) return std::optional<Update>();
        u.version = v;
        u.date = std::string((*m)["pub_date"].get_string().value_or(""));
        u.body = std::string((*m)["notes"].get_string().value_or(""));
        const json::Value& platform = (*m)["platforms"][target()];
        const json::Value& src = platform.is_object() ? platform : *m;
        u.url = std::string(src["url"].get_string().value_or(""));
        u.signature = std::string(src["signature"].get_string().value_or(""));
        if (u.url.empty() || u.signature.empty()) {
            last = "the update manifest offers nothing for " + target();
            continue;
        }
        return std::optional<Update>(u);
    }
    return fail(last);
}

Result<std::string> download(const App& app, const Update& u,
                             const std::function<void(const DownloadProgress&)>& progress) {
    auto r = http_get(u.url, progress);
    if (!r) return fail(r.error());
    if (r->status != 200) return fail("the download answered status " + std::to_string(r->status));
    std::string key(app.config().plugins["updater"]["pubkey"].get_string().value_or(""));
    if (key.empty()) return fail("the updater has no public key");
    if (auto v = verify_signature(r->body, u.signature, key); !v) return fail(v.error());
    return std::move(r->body);
}

Status install(const App&, const Update&, std::string_view bytes) {
    fs::path target;
    if (const char* image = std::getenv("APPIMAGE"); image && *image) {
        target = image;
    } else {
        std::error_code ec;
        target = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fail("the executable's path could not be read: " + ec.message());
    }
    // Written beside the target and renamed over it: a running process keeps its old file.
    std::string tmp = target.string() + ".update-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail("could not write the update beside " + target.string());
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("could not write the update");
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return fail("could not write the update");
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail("could not replace " + target.string());
    }
    return {};
}

}  // namespace update

namespace {

struct Pending {
    std::mutex mu;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<Update, std::optional<std::string>>> updates;
};

json::Value progress_json(const DownloadProgress& p) {
    json::Value v = json::Value::object();
    json::Value data = json::Value::object();
    if (p.finished) {
        v["event"] = "Finished";
    } else if (p.chunk == 0) {
        v["event"] = "Started";
        data["contentLength"] = p.content_length ? json::Value(*p.content_length) : json::Value();
        v["data"] = std::move(data);
    } else {
        v["event"] = "Progress";
        data["chunkLength"] = p.chunk;
        v["data"] = std::move(data);
    }
    return v;
}

}  // namespace

Plugin updater() {
    auto pending = std::make_shared<Pending>();
    Plugin p;
    p.name = "updater";
    p.close_resource = [pending](std::uint64_t rid) {
        std::lock_guard lock(pending->mu);
        pending->updates.erase(rid);
    };
    p.command = [pending](Invoke& inv) {
        App app = inv.app();
        Reply reply = inv.reply;
        Args a(inv);
        if (inv.command == "check") {
            app.spawn([app, reply, pending] {
                auto r = update::check(app);
                if (!r) return reply.error(std::string_view(r.error()));
                if (!*r) return reply.json(json::Value());
                std::uint64_t rid;
                {
                    std::lock_guard lock(pending->mu);
                    rid = pending->next++;
                    pending->updates[rid] = {**r, std::nullopt};
                }
                json::Value v = json::Value::object();
                v["rid"] = rid;
                v["currentVersion"] = (*r)->current_version;
                v["version"] = (*r)->version;
                v["date"] = (*r)->date;
                v["body"] = (*r)->body;
                reply.json(v);
            });
            return true;
        }
        bool dl = inv.command == "download" || inv.command == "download_and_install";
        bool inst = inv.command == "install" || inv.command == "download_and_install";
        if (!dl && !inst) return false;
        auto rid = a.required<std::uint64_t>("rid");
        std::optional<std::optional<Channel>> channel;
        if (dl) channel = a.optional_channel("onEvent");
        if (a.reply_if_failed()) return true;
        std::uint64_t id = *rid;
        std::optional<Channel> ch = channel ? *channel : std::nullopt;
        app.spawn([app, reply, pending, id, ch, dl, inst] {
            std::pair<Update, std::optional<std::string>> entry;
            {
                std::lock_guard lock(pending->mu);
                auto it = pending->updates.find(id);
                if (it == pending->updates.end())
                    return reply.error(std::string_view("unknown update"));
                entry = it->second;
            }
            if (dl) {
                auto bytes = update::download(app, entry.first, [&](const DownloadProgress& pr) {
                    if (ch) ch->send(progress_json(pr));
                });
                if (!bytes) return reply.error(std::string_view(bytes.error()));
                entry.second = std::move(*bytes);
                std::lock_guard lock(pending->mu);
                pending->updates[id].second = entry.second;
            }
            if (inst) {
                if (!entry.second)
                    return reply.error(std::string_view("the update was not downloaded"));
                if (auto r = update::install(app, entry.first, *entry.second); !r) {
                    return reply.error(std::string_view(r.error()));
                }
            }
            reply.json(json::Value());
        });
        return true;
    };
    return p;
}

}  // namespace webshell::plugins
