#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"
#include "support/testing/loopback.hpp"

namespace {

using namespace std::chrono_literals;
namespace sa = support::async;
namespace http = support::http;
using http::Request;
using http::Response;
using sa::Task;

using support::testing::loopback::RawConn;

class HttpServerTest : public ::testing::Test {
  protected:
    HttpServerTest() {
        sa::RuntimeOptions o;
        o.worker_threads = 4;
        o.name = "http";
        rt_.emplace(o);
    }
    void start(http::Router router, http::ServerOptions opts = {}) {
        auto s = http::Server::start(rt_->handle(), std::move(router), opts);
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        if (server_) server_->shutdown_blocking(2s);
        server_.reset();
        rt_.reset();
    }
    std::expected<http::ClientResponse, http::ClientError> fetch(http::Method m, std::string target,
                                                                 std::string body = {},
                                                                 http::Headers headers = {}) {
        http::ClientRequest req{m, target, std::move(headers), std::move(body)};
        return rt_->block_on(http::fetch(base_ + target, std::move(req)));
    }

    std::optional<sa::Runtime> rt_;
    std::unique_ptr<http::Server> server_;
    std::string base_;
};

TEST(SseEventFormat, CommentsAloneOrBeforeTheFields) {
    http::SseEvent alone;
    alone.comment = "stream complete";
    EXPECT_EQ(alone.format(), ": stream complete\n\n");
    http::SseEvent both{"x", "message", "", {}};
    both.comment = "two\nlines";
    EXPECT_EQ(both.format(), ": two\n: lines\nevent: message\ndata: x\n\n");
    EXPECT_EQ((http::SseEvent{"", "", "", {}}).format(), "data: \n\n")
        << "an empty event stays one";
}

Task<Response> hello(Request&) {
    co_return Response::text(200, "hello");
}

TEST_F(HttpServerTest, RoutingParamsFallbacksAndHead) {
    http::Router r;
    r.get("/hello", hello);
    r.get("/items/{id}", [](Request& q) -> Task<Response> {
        co_return Response::text(200, "item " + std::string(q.param("id").value_or("?")));
    });
    r.get("/items/special",
          [](Request&) -> Task<Response> { co_return Response::text(200, "lit"); });
    r.post("/items/{id}", [](Request& q) -> Task<Response> {
        co_return Response::text(201, "made " + std::string(*q.param("id")) + ":" + q.body);
    });
    r.get("/files/{*path}", [](Request& q) -> Task<Response> {
        co_return Response::text(200, "file " + std::string(*q.param("path")));
    });
    start(std::move(r));

    struct Case {
        http::Method method;
        std::string target, body;
        int status;
        std::string want_body;
    };
    std::vector<Case> cases = {
        {http::Method::get, "/hello", "", 200, "hello"},
        {http::Method::get, "/hello?x=1", "", 200, "hello"},
        {http::Method::get, "/items/42", "", 200, "item 42"},
        {http::Method::get, "/items/special", "", 200, "lit"},  // a literal beats {id}
        {http::Method::post, "/items/7", "abc", 201, "made 7:abc"},
        {http::Method::get, "/files/a/b/c.txt", "", 200, "file a/b/c.txt"},
        {http::Method::get, "/hell", "", 404, "not found"},
        {http::Method::get, "/items/1/extra", "", 404, "not found"},
        {http::Method::delete_, "/items/1", "", 405, "method not allowed"},
        {http::Method::head, "/hello", "", 200, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        auto res = fetch(c.method, c.target, c.body);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.want_body);
        if (c.status == 405) {
            EXPECT_EQ(res->headers.get("allow").value_or(""), "GET, POST");
        }
        if (c.method == http::Method::head) {
            EXPECT_EQ(res->headers.get("content-length").value_or(""), "5");
        }
    }
}

struct RequestId {
    std::string value;
};

TEST_F(HttpServerTest, MiddlewareRunsAroundEveryRequestInOrder) {
    http::Router r;
    r.use([](Request& q, http::Next next) -> Task<Response> {
        q.extensions.insert(RequestId{std::string(q.header("x-request-id").value_or("generated"))});
        auto res = co_await next(q);
        res.headers.set("x-request-id", q.extensions.get<RequestId>()->value);
        res.headers.add("x-order", "outer");
        co_return res;
    });
    r.use([](Request& q, http::Next next) -> Task<Response> {
        if (q.header("authorization") == std::optional<std::string_view>("no"))
            co_return Response::text(401, "refused by middleware");
        auto res = co_await next(q);
        res.headers.add("x-order", "inner");
        co_return res;
    });
    r.get("/who", [](Request& q) -> Task<Response> {
        co_return Response::text(200, q.extensions.get<RequestId>()->value);
    });
    http::ServerOptions opts;
    opts.error_renderer = [](int status, std::string_view msg, std::string_view target) {
        return Response::json(status, "{\"error\":\"" + std::string(msg) + "\",\"path\":\""
                                          + std::string(target) + "\"}");
    };
    start(std::move(r), opts);

    auto a = fetch(http::Method::get, "/who", "", {{"x-request-id", "abc"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "abc");
    EXPECT_EQ(a->headers.get("x-request-id").value_or(""), "abc");
    EXPECT_EQ(a->headers.get_all("x-order"), (std::vector<std::string_view>{"inner", "outer"}));

    auto refused = fetch(http::Method::get, "/who", "", {{"authorization", "no"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->headers.get("x-request-id").value_or(""), "generated");

    // Fallbacks pass through the middleware too, rendered by the server's error renderer.
    auto missing = fetch(http::Method::get, "/nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "{\"error\":\"not found\",\"path\":\"/nope\"}");
    EXPECT_EQ(missing->headers.get("x-request-id").value_or(""), "generated");
}

TEST_F(HttpServerTest, BodyLimitsRefuseWithoutReadingTheWholeBody) {
    std::atomic<int> handled{0};
    http::Router r;
    auto echo = [&handled](Request& q) -> Task<Response> {
        ++handled;
        co_return Response::text(200, std::to_string(q.body.size()));
    };
    r.post("/small", echo, {.body_limit = 16});
    r.post("/default", echo);
    http::ServerOptions opts;
    opts.body_limit = 1024;
    start(std::move(r), opts);

    EXPECT_EQ(fetch(http::Method::post, "/small", std::string(16, 'a'))->body, "16");
    EXPECT_EQ(fetch(http::Method::post, "/small", std::string(17, 'a'))->status, 413);
    EXPECT_EQ(fetch(http::Method::post, "/default", std::string(1000, 'a'))->body, "1000");
    EXPECT_EQ(fetch(http::Method::post, "/default", std::string(1025, 'a'))->status, 413);
    EXPECT_EQ(handled.load(), 2);

    // A huge announced body: the answer comes after only a few bytes were sent.
    RawConn raw(server_->port());
    raw.send("POST /default HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc");
    auto got = raw.read_until("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;

    // A chunked body that grows past the limit.
    RawConn chunked(server_->port());
    chunked.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    chunked.send("a\r\n0123456789\r\na\r\n0123456789\r\n");
    auto got2 = chunked.read_until("\r\n\r\n");
    EXPECT_TRUE(got2.starts_with("HTTP/1.1 413")) << got2;
    EXPECT_EQ(handled.load(), 2);

    // Expect: 100-continue within the limit gets the interim answer first.
    RawConn cont(server_->port());
    cont.send(
        "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(cont.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
    cont.send("xyz");
    EXPECT_NE(cont.read_until("\r\n\r\n3").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, TimeOuts) {
    std::atomic<bool> saw_cancel{false};
    http::Router r;
    r.get("/slow",
          [&saw_cancel](Request&) -> Task<Response> {
              auto s = co_await sa::sleep_for(10s);
              saw_cancel = !s;
              co_return Response::text(200, "late");
          },
          {.timeout = 50ms});
    r.get("/fast", hello);
    http::ServerOptions opts;
    opts.read_timeout = 200ms;
    start(std::move(r), opts);

    auto t0 = std::chrono::steady_clock::now();
    auto slow = fetch(http::Method::get, "/slow");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 504);
    EXPECT_TRUE(saw_cancel.load());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // A client that stops in the middle of its request head gets 408.
    RawConn stalled(server_->port());
    stalled.send("GET /fast HTTP/1.1\r\nHost: x\r\n");
    auto got = stalled.read_until("\r\n\r\n", 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_TRUE(stalled.peer_closed());

    // An idle connection without any request is closed.
    RawConn idle(server_->port());
    EXPECT_TRUE(idle.peer_closed(5s));
    EXPECT_EQ(fetch(http::Method::get, "/fast")->status, 200);
}

TEST_F(HttpServerTest, ServerSentEventsArriveOneByOneWithKeepAlive) {
    sa::Notify first_seen;
    std::atomic<bool> producer_saw_close{false};
    http::Router r;
    r.get("/events", [&](Request&) -> Task<Response> {
        auto [tx, rx] = sa::channel<http::SseEvent>(8);
        sa::spawn([](sa::Sender<http::SseEvent> tx, sa::Notify first_seen,
                     std::atomic<bool>& saw_close) -> Task<void> {
            http::SseEvent one{"one", "message", "1", {}};
            co_await tx.send(std::move(one));
            // The second event waits until the client has read the first one.
            co_await first_seen.notified();
            http::SseEvent two{"two\nlines", "", "", {}};
            co_await tx.send(std::move(two));
            co_await sa::sleep_for(150ms);  // long enough for keep-alive comments
            http::SseEvent three{"three", "", "", {}};
            co_await tx.send(std::move(three));
            auto closed = co_await tx.closed();  // the client goes away
            saw_close = closed.has_value();
        }(std::move(tx), first_seen, producer_saw_close))
            .detach();
        co_return Response::sse(std::move(rx), 40ms);
    });
    start(std::move(r));

    rt_->block_on([](std::uint16_t port, sa::Notify first_seen) -> Task<void> {
        auto conn = co_await http::ClientConnection::connect("127.0.0.1", port);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        http::ClientRequest req{http::Method::get, "/events", {}, {}};
        auto s = co_await conn->open(std::move(req));
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_EQ(s->status, 200);
        EXPECT_EQ(s->headers.get("content-type").value_or(""), "text/event-stream");
        EXPECT_EQ(s->headers.get("cache-control").value_or(""), "no-cache");
        auto p1 = co_await s->next(5s);
        EXPECT_TRUE(p1 && *p1);
        if (!p1 || !*p1) co_return;
        EXPECT_EQ(**p1, "event: message\nid: 1\ndata: one\n\n");
        first_seen.notify_one();
        std::string rest;
        while (rest.find("data: three") == std::string::npos) {
            auto p = co_await s->next(5s);
            EXPECT_TRUE(p && *p);
            if (!p || !*p) co_return;
            rest += **p;
        }
        EXPECT_TRUE(rest.starts_with("data: two\ndata: lines\n\n")) << rest;
        EXPECT_NE(rest.find(":\n\n"), std::string::npos) << rest;
        conn->close();
    }(server_->port(), first_seen));
    for (int i = 0; i < 500 && !producer_saw_close; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(producer_saw_close.load());
}

TEST_F(HttpServerTest, StreamedBodyArrivesInChunksInOrder) {
    http::Router r;
    r.get("/stream", [](Request&) -> Task<Response> {
        auto [tx, rx] = sa::channel<std::string>(2);
        sa::spawn([](sa::Sender<std::string> tx) -> Task<void> {
            for (int i = 0; i < 100; ++i)
                co_await tx.send("piece " + std::to_string(i) + ";");
        }(std::move(tx)))
            .detach();
        co_return Response::stream(std::move(rx), "text/plain");
    });
    start(std::move(r));
    auto res = fetch(http::Method::get, "/stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->headers.get("transfer-encoding").value_or(""), "chunked");
    std::string want;
    for (int i = 0; i < 100; ++i)
        want += "piece " + std::to_string(i) + ";";
    EXPECT_EQ(res->body, want);
}

TEST_F(HttpServerTest, ClientDisconnectCancelsTheHandlersToken) {
    auto [tx, rx] = sa::oneshot<bool>();
    auto tx_holder = std::make_shared<sa::OneShotSender<bool>>(std::move(tx));
    auto [stx, srx] = sa::oneshot<bool>();
    auto stream_tx = std::make_shared<sa::OneShotSender<bool>>(std::move(stx));
    http::Router r;
    r.get("/wait", [tx_holder](Request& q) -> Task<Response> {
        co_await q.cancellation.cancelled();
        tx_holder->send(q.cancellation.is_cancelled());
        co_return Response::text(200, "never seen");
    });
    r.get("/events", [stream_tx](Request& q) -> Task<Response> {
        auto [etx, erx] = sa::channel<http::SseEvent>(1);
        sa::spawn([](sa::Sender<http::SseEvent> etx, sa::CancellationToken token,
                     std::shared_ptr<sa::OneShotSender<bool>> done) -> Task<void> {
            http::SseEvent first{"first", "", "", {}};
            co_await etx.send(std::move(first));
            co_await token.cancelled();
            done->send(true);
        }(std::move(etx), q.cancellation, stream_tx))
            .detach();
        co_return Response::sse(std::move(erx));
    });
    start(std::move(r));

    {
        RawConn c(server_->port());
        c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(50ms);
    }  // closed while the handler waits
    EXPECT_EQ(rx.blocking_recv(5s).value_or(false), true);

    {
        RawConn c(server_->port());
        c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.read_until("data: first").find("data: first"), std::string::npos);
    }  // dropped in the middle of the stream
    EXPECT_EQ(srx.blocking_recv(5s).value_or(false), true);
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndOthersAreStillServed) {
    http::Router r;
    r.get("/hello", hello);
    start(std::move(r));
    std::vector<std::string> bad = {
        "GARBAGE\r\n\r\n",
        "GET /hello HTTP/9.9\r\n\r\n",
        "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n",
        "POST /hello HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
    };
    for (auto& b : bad) {
        SCOPED_TRACE(b);
        RawConn c(server_->port());
        c.send(b);
        auto got = c.read_until("\r\n\r\n");
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
        EXPECT_TRUE(c.peer_closed());
        EXPECT_EQ(fetch(http::Method::get, "/hello")->body, "hello");
    }
    RawConn huge(server_->port());
    huge.send("GET /hello HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(huge.read_until("\r\n\r\n").starts_with("HTTP/1.1 431"));
}

TEST_F(HttpServerTest, KeepAliveAndManyConcurrentClients) {
    std::atomic<int> served{0};
    http::Router r;
    r.post("/echo", [&served](Request& q) -> Task<Response> {
        ++served;
        co_await sa::this_task::yield();
        co_return Response::text(200, q.body);
    });
    r.get("/throw", [](Request&) -> Task<Response> {
        throw std::runtime_error("handler bug");
        co_return Response::text(200, "unreachable");
    });
    start(std::move(r));
    static constexpr int kClients = 64, kRequests = 25;
    auto failures = rt_->block_on([](std::uint16_t port) -> Task<int> {
        std::vector<sa::JoinHandle<int>> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.push_back(sa::spawn([](std::uint16_t port, int c) -> Task<int> {
                auto conn = co_await http::ClientConnection::connect("127.0.0.1", port);
                if (!conn) co_return kRequests;
                int bad = 0;
                for (int i = 0; i < kRequests; ++i) {
                    std::string body = std::to_string(c) + "/" + std::to_string(i);
                    http::ClientRequest req{http::Method::post, "/echo", {}, body};
                    auto res = co_await conn->request(std::move(req));
                    if (!res || res->status != 200 || res->body != body) ++bad;
                }
                co_return bad;
            }(port, c)));
        }
        int bad = 0;
        for (auto& h : clients)
            bad += (co_await h).value_or(kRequests);
        co_return bad;
    }(server_->port()));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(served.load(), kClients * kRequests);
    EXPECT_EQ(fetch(http::Method::get, "/throw")->status, 500);
}

TEST_F(HttpServerTest, GracefulShutdownDrainsThenCancels) {
    sa::Notify entered;
    std::atomic<bool> stubborn_cancelled{false};
    http::Router r;
    r.get("/slow", [&entered](Request&) -> Task<Response> {
        entered.notify_one();
        co_await sa::sleep_for(200ms);
        co_return Response::text(200, "finished");
    });
    r.get("/forever", [&](Request& q) -> Task<Response> {
        entered.notify_one();
        co_await q.cancellation.cancelled();
        stubborn_cancelled = true;
        co_return Response::text(503, "stopped");
    });
    start(std::move(r));
    auto port = server_->port();

    // A request in flight when the drain starts still gets its answer, with Connection: close.
    auto in_flight = rt_->spawn(
        [](std::string base) -> Task<std::expected<http::ClientResponse, http::ClientError>> {
            co_return co_await http::fetch(base + "/slow");
        }(base_));
    rt_->block_on([](sa::Notify n) -> Task<void> { co_await n.notified(); }(entered));
    RawConn idle(port);  // an idle keep-alive connection is closed at once
    std::this_thread::sleep_for(20ms);
    auto t0 = std::chrono::steady_clock::now();
    server_->shutdown_blocking(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto res = in_flight.blocking_join();
    ASSERT_TRUE(res && *res);
    EXPECT_EQ((*res)->status, 200);
    EXPECT_EQ((*res)->body, "finished");
    EXPECT_EQ((*res)->headers.get("connection").value_or(""), "close");
    EXPECT_TRUE(idle.peer_closed(1s));
    EXPECT_EQ(server_->connection_count(), 0u);
    // Nobody listens any more.
    auto refused = rt_->block_on(http::fetch(base_ + "/slow"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ClientError::Kind::connect);
    server_.reset();

    // A handler that only stops when cancelled is cancelled at the end of the drain time.
    http::Router r2;
    r2.get("/forever", [&](Request& q) -> Task<Response> {
        entered.notify_one();
        co_await q.cancellation.cancelled();
        stubborn_cancelled = true;
        co_return Response::text(503, "stopped");
    });
    start(std::move(r2));
    auto pending = rt_->spawn(http::fetch(base_ + "/forever"));
    rt_->block_on([](sa::Notify n) -> Task<void> { co_await n.notified(); }(entered));
    t0 = std::chrono::steady_clock::now();
    server_->shutdown_blocking(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(stubborn_cancelled.load());
    pending.blocking_join();
}

TEST_F(HttpServerTest, WebSocketEcho) {
    auto [ctx, crx] = sa::oneshot<http::WsClose>();
    auto close_tx = std::make_shared<sa::OneShotSender<http::WsClose>>(std::move(ctx));
    http::Router r;
    r.get("/ws", [close_tx](Request& q) -> Task<Response> {
        if (!q.is_websocket_upgrade()) co_return Response::text(400, "websocket only");
        auto res = Response::websocket([close_tx](http::WebSocket ws) -> Task<void> {
            for (;;) {
                auto m = co_await ws.recv();
                if (!m) {
                    close_tx->send(m.error().close.value_or(http::WsClose{}));
                    co_return;
                }
                if (m->is_text()) {
                    co_await ws.send_text("echo: " + m->data);
                } else {
                    co_await ws.send_binary(m->data);
                }
            }
        });
        res.headers.set("x-upgraded-by", "test");
        co_return res;
    });
    start(std::move(r));
    EXPECT_EQ(fetch(http::Method::get, "/ws")->status, 400);

    rt_->block_on([](std::uint16_t port) -> Task<void> {
        auto ws =
            co_await http::websocket_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
        if (!ws) co_return;
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(co_await ws->send_text("hi " + std::to_string(i)));
        }
        for (int i = 0; i < 20; ++i) {
            auto m = co_await ws->recv();
            EXPECT_TRUE(m && m->is_text());
            if (m) {
                EXPECT_EQ(m->data, "echo: hi " + std::to_string(i));
            }
        }
        std::string bytes("\x00\x01\xff", 3);
        EXPECT_TRUE(co_await ws->send_binary(bytes));
        auto b = co_await ws->recv();
        EXPECT_TRUE(b && !b->is_text() && b->data == bytes);
        EXPECT_TRUE(co_await ws->ping("p"));
        EXPECT_TRUE(co_await ws->close(4000, "bye"));
        auto after = co_await ws->recv();
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_EQ(after.error().kind, http::WsError::Kind::closed);
        }
    }(server_->port()));
    auto closed = crx.blocking_recv(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 4000);
    EXPECT_EQ(closed->reason, "bye");
}

TEST_F(HttpServerTest, WebSocketMessageLimitAndCloseWithoutCode) {
    http::Router r;
    r.get("/ws", [](Request&) -> Task<Response> {
        http::WebSocketOptions options;
        options.max_message_size = 16;
        co_return Response::websocket(
            [](http::WebSocket ws) -> Task<void> {
                for (;;) {
                    auto m = co_await ws.recv();
                    if (!m) co_return;
                    if (m->data == "bye") {
                        co_await ws.close(1005);
                        co_return;
                    }
                    co_await ws.send_text(m->data);
                }
            },
            options);
    });
    start(std::move(r));
    rt_->block_on([](std::uint16_t port) -> Task<void> {
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
        auto ws = co_await http::websocket_connect(url);
        EXPECT_TRUE(ws);
        if (!ws) co_return;
        // At the limit a message passes; one byte over it ends the connection with 1009.
        EXPECT_TRUE(co_await ws->send_text(std::string(16, 'a')));
        auto echoed = co_await ws->recv();
        EXPECT_TRUE(echoed && echoed->data.size() == 16u);
        EXPECT_TRUE(co_await ws->send_text(std::string(17, 'a')));
        auto refused = co_await ws->recv();
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_TRUE(refused.error().close && refused.error().close->code == 1009);
        }
        // A close frame without a code reads as 1005.
        auto second = co_await http::websocket_connect(url);
        EXPECT_TRUE(second);
        if (!second) co_return;
        EXPECT_TRUE(co_await second->send_text("bye"));
        auto closed = co_await second->recv();
        EXPECT_FALSE(closed);
        if (!closed) {
            EXPECT_TRUE(closed.error().close && closed.error().close->code == 1005);
        }
    }(server_->port()));
}

TEST_F(HttpServerTest, BindingAndClientErrors) {
    http::Router r;
    r.get("/slow", [](Request&) -> Task<Response> {
        co_await sa::sleep_for(5s);
        co_return Response::text(200, "late");
    });
    start(std::move(r));
    EXPECT_NE(server_->port(), 0);
    http::ServerOptions taken;
    taken.port = server_->port();
    auto clash = http::Server::start(rt_->handle(), http::Router(), taken);
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().message.find("cannot bind"), std::string::npos)
        << clash.error().message;

    http::ClientOptions quick;
    quick.timeout = 100ms;
    auto late = rt_->block_on(http::fetch(base_ + "/slow", quick));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, http::ClientError::Kind::timed_out);
    auto bad_url = rt_->block_on(http::fetch("ftp://x/"));
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().kind, http::ClientError::Kind::invalid_url);
}

}  // namespace
