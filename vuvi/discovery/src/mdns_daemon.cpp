#include "tarnet_host_runtime/network/discovery/mdns_daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tarnet_host_runtime/network/discovery/dns_message.hpp"

namespace tarnet_host_runtime::network::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using Ipv4 = std::array<std::uint8_t, 4>;

constexpr std::uint32_t kHostTtl = 120;     // SRV and address records
constexpr std::uint32_t kOtherTtl = 4500;   // PTR and TXT records
constexpr std::uint32_t kLegacyTtl = 10;    // answers to one-shot (non-5353) queriers
constexpr std::size_t kMaxPacket = 9000;    // the largest mDNS message (RFC 6762, 17)
constexpr std::size_t kMaxInstances = 256;  // per browsed type, against a flooded cache
constexpr auto kMaxQueryInterval = std::chrono::seconds(60);
constexpr std::string_view kServicesMeta = "_services._dns-sd._udp.local.";

std::string errno_text(int e) {
    return fmt::format("{} (os error {})", std::strerror(e), e);
}

struct Interface {
    Ipv4 address;
    bool loopback = false;
    bool multicast = false;
};

std::vector<Interface> ipv4_interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        Interface f;
        std::memcpy(f.address.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        f.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        f.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(f);
    }
    ::freeifaddrs(list);
    return out;
}

bool is_multicast(const tarnet_membership::SocketAddr& a) {
    return a.v4 && (a.ip[0] & 0xF0) == 0xE0;
}

bool same_service(const ResolvedService& a, const ResolvedService& b) {
    return a.service_type == b.service_type && a.full_name == b.full_name
           && a.host_name == b.host_name && a.port == b.port && a.addresses == b.addresses
           && a.txt == b.txt;
}

}  // namespace

void MdnsEventQueue::push(MdnsEvent event) {
    {
        std::lock_guard lk(m_);
        if (closed_) return;
        events_.push_back(std::move(event));
    }
    cv_.notify_all();
}

void MdnsEventQueue::close() {
    {
        std::lock_guard lk(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<MdnsEvent> MdnsEventQueue::next_until(Clock::time_point deadline) {
    std::unique_lock lk(m_);
    cv_.wait_until(lk, deadline, [&] { return !events_.empty() || closed_; });
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

struct MdnsDaemon::State {
    struct Browse {
        std::string type;
        std::shared_ptr<MdnsEventQueue> queue;
        Clock::time_point next_query;
        Clock::duration interval = std::chrono::seconds(1);
        std::map<std::string, std::string> instances;  // lower-case name -> name
    };
    struct Srv {
        std::string host;
        std::uint16_t port = 0;
    };

    MdnsOptions options;
    int fd = -1;
    int wake = -1;
    std::mutex m;
    bool all_interfaces = true;
    std::vector<Ipv4> enabled;
    std::vector<Ipv4> joined;
    std::map<std::string, ServiceInfo> services;  // by lower-case full name
    std::vector<std::pair<Clock::time_point, std::string>> announcements;
    std::map<std::string, Browse> browses;  // by lower-case type
    std::map<std::string, Srv> srv;
    std::map<std::string, std::vector<std::string>> txt;
    std::map<std::string, std::set<std::string>> addresses;  // by lower-case host
    std::map<std::string, ResolvedService> reported;
    bool stopping = false;
    std::promise<void> stopped;
    std::thread thread;

    ~State() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    void poke() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // ---- interfaces (under the lock) ----

    std::vector<Ipv4> sending_interfaces() const {
        if (!all_interfaces) return enabled;
        std::vector<Ipv4> out;
        for (const auto& i : ipv4_interfaces())
            if (i.multicast && !i.loopback) out.push_back(i.address);
        return out;
    }

    // The addresses put into A records: those of the interfaces announced on, or, on a machine
    // with no LAN interface, its loopback addresses.
    std::vector<Ipv4> own_addresses() const {
        auto out = sending_interfaces();
        if (out.empty() && all_interfaces)
            for (const auto& i : ipv4_interfaces())
                if (i.loopback) out.push_back(i.address);
        return out;
    }

    std::expected<void, std::string> join(const Ipv4& ip) {
        if (!is_multicast(options.group)) return {};
        if (std::find(joined.begin(), joined.end(), ip) != joined.end()) return {};
        ip_mreq mreq{};
        std::memcpy(&mreq.imr_multiaddr, options.group.ip.data(), 4);
        std::memcpy(&mreq.imr_interface, ip.data(), 4);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
            return std::unexpected(errno_text(errno));
        joined.push_back(ip);
        return {};
    }

    void leave_all() {
        for (const auto& ip : joined) {
            ip_mreq mreq{};
            std::memcpy(&mreq.imr_multiaddr, options.group.ip.data(), 4);
            std::memcpy(&mreq.imr_interface, ip.data(), 4);
            ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
        }
        joined.clear();
    }

    // ---- sending (daemon thread) ----

    void send_to(const dns::Message& msg, const sockaddr_in& to,
                 const std::optional<Ipv4>& via) const {
        auto bytes = dns::encode(msg);
        if (!bytes) return;
        if (via) {
            in_addr a{};
            std::memcpy(&a, via->data(), 4);
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
        }
        ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

    void send_group(const dns::Message& msg) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, options.group.ip.data(), 4);
        to.sin_port = htons(options.group.port);
        if (!is_multicast(options.group)) {
            send_to(msg, to, std::nullopt);
            return;
        }
        auto via = sending_interfaces();
        if (via.empty() && all_interfaces) {
            send_to(msg, to, std::nullopt);  // the system's default multicast route
            return;
        }
        for (const auto& ip : via)
            send_to(msg, to, ip);
    }

    // ---- records of our services ----

    void address_records(const std::string& host, std::uint32_t ttl,
                         std::vector<dns::Record>& out) const {
        for (const auto& ip : own_addresses()) {
            dns::Record r{.name = host, .type = dns::kA, .cache_flush = true, .ttl = ttl};
            r.a = ip;
            out.push_back(r);
        }
    }

    void service_records(const ServiceInfo& s, bool with_ptr, std::vector<dns::Record>& out) const {
        if (with_ptr)
            out.push_back(dns::Record{
                .name = s.service_type, .type = dns::kPtr, .ttl = kOtherTtl, .target = full(s)});
        dns::Record srv{.name = full(s), .type = dns::kSrv, .cache_flush = true, .ttl = kHostTtl};
        srv.target = s.host_name;
        srv.port = s.port;
        out.push_back(srv);
        dns::Record txt{.name = full(s), .type = dns::kTxt, .cache_flush = true, .ttl = kOtherTtl};
        for (const auto& [k, v] : s.txt)
            txt.txt.push_back(k + "=" + v);
        out.push_back(txt);
    }

    static std::string full(const ServiceInfo& s) { return s.instance_name + "." + s.service_type; }

    void announce(const ServiceInfo& s) const {
        dns::Message msg{.flags = dns::kFlagResponse | dns::kFlagAuthoritative};
        service_records(s, true, msg.answers);
        address_records(s.host_name, kHostTtl, msg.answers);
        send_group(msg);
    }

    void answer(const dns::Message& query, const sockaddr_in& from) const {
        std::vector<dns::Record> answers, extra;
        auto add = [](std::vector<dns::Record>& to, dns::Record r) {
            if (std::find(to.begin(), to.end(), r) == to.end()) to.push_back(std::move(r));
        };
        for (const auto& q : query.questions) {
            bool any = q.type == dns::kAny;
            if ((any || q.type == dns::kPtr) && dns::same_name(q.name, kServicesMeta)) {
                for (const auto& [_, s] : services)
                    add(answers, dns::Record{.name = std::string(kServicesMeta),
                                             .type = dns::kPtr,
                                             .ttl = kOtherTtl,
                                             .target = s.service_type});
            }
            for (const auto& [_, s] : services) {
                std::vector<dns::Record> recs;
                if ((any || q.type == dns::kPtr) && dns::same_name(q.name, s.service_type)) {
                    service_records(s, true, recs);
                    add(answers, recs[0]);
                    for (std::size_t i = 1; i < recs.size(); ++i)
                        add(extra, recs[i]);
                    std::vector<dns::Record> a;
                    address_records(s.host_name, kHostTtl, a);
                    for (auto& r : a)
                        add(extra, r);
                } else if (dns::same_name(q.name, full(s))
                           && (any || q.type == dns::kSrv || q.type == dns::kTxt)) {
                    service_records(s, false, recs);
                    for (auto& r : recs)
                        if (any || r.type == q.type) add(answers, r);
                    std::vector<dns::Record> a;
                    address_records(s.host_name, kHostTtl, a);
                    for (auto& r : a)
                        add(extra, r);
                } else if (dns::same_name(q.name, s.host_name) && (any || q.type == dns::kA)) {
                    address_records(s.host_name, kHostTtl, recs);
                    for (auto& r : recs)
                        add(answers, r);
                }
            }
        }
        if (answers.empty()) return;
        std::erase_if(extra, [&](const dns::Record& r) {
            return std::find(answers.begin(), answers.end(), r) != answers.end();
        });
        dns::Message reply{.flags = dns::kFlagResponse | dns::kFlagAuthoritative};
        reply.answers = std::move(answers);
        reply.additionals = std::move(extra);
        if (ntohs(from.sin_port) != options.group.port) {
            // A one-shot querier (not on the mDNS port) gets a unicast answer to its question.
            reply.id = query.id;
            reply.questions = query.questions;
            for (auto* section : {&reply.answers, &reply.additionals})
                for (auto& r : *section)
                    r.ttl = std::min(r.ttl, kLegacyTtl);
            send_to(reply, from, std::nullopt);
            return;
        }
        send_group(reply);
    }

    // ---- browsing ----

    void query(Browse& b) const {
        dns::Message msg;
        msg.questions.push_back({.name = b.type, .type = dns::kPtr});
        for (const auto& [key, name] : b.instances) {
            auto s = srv.find(key);
            if (s == srv.end() || !txt.contains(key)) {
                msg.questions.push_back({.name = name, .type = dns::kSrv});
                msg.questions.push_back({.name = name, .type = dns::kTxt});
            } else if (!addresses.contains(dns::lower_name(s->second.host))) {
                msg.questions.push_back({.name = s->second.host, .type = dns::kA});
            }
        }
        send_group(msg);
    }

    bool known_instance(const std::string& key) const {
        return std::any_of(browses.begin(), browses.end(),
                           [&](const auto& b) { return b.second.instances.contains(key); });
    }

    bool known_host(const std::string& key) const {
        return std::any_of(srv.begin(), srv.end(), [&](const auto& s) {
            return dns::lower_name(s.second.host) == key && known_instance(s.first);
        });
    }

    void learn(const dns::Message& msg) {
        std::vector<const dns::Record*> all;
        for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals})
            for (const auto& r : *section)
                all.push_back(&r);
        for (const auto* r : all) {
            if (r->type != dns::kPtr) continue;
            auto b = browses.find(dns::lower_name(r->name));
            if (b == browses.end()) continue;
            auto key = dns::lower_name(r->target);
            if (r->ttl == 0) {
                b->second.instances.erase(key);
            } else if (b->second.instances.size() < kMaxInstances) {
                b->second.instances.emplace(key, r->target);
            }
        }
        std::map<std::string, std::set<std::string>> flushed;
        for (const auto* r : all) {
            auto key = dns::lower_name(r->name);
            if (r->type == dns::kSrv && known_instance(key)) {
                if (r->ttl == 0) {
                    srv.erase(key);
                } else {
                    srv[key] = {r->target, r->port};
                }
            } else if (r->type == dns::kTxt && known_instance(key)) {
                if (r->ttl == 0) {
                    txt.erase(key);
                } else {
                    txt[key] = r->txt;
                }
            }
        }
        for (const auto* r : all) {
            if (r->type != dns::kA && r->type != dns::kAaaa) continue;
            auto key = dns::lower_name(r->name);
            if (!known_host(key)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (r->type == dns::kA) {
                ::inet_ntop(AF_INET, r->a.data(), text, sizeof text);
            } else {
                ::inet_ntop(AF_INET6, r->aaaa.data(), text, sizeof text);
            }
            auto& set = addresses[key];
            // A unique (cache-flush) set in one message replaces what was known before.
            if (r->cache_flush && !flushed.contains(key)) set.clear();
            if (r->cache_flush) flushed[key];
            if (r->ttl == 0) {
                set.erase(text);
            } else if (set.size() < 64) {
                set.insert(text);
            }
        }
        report_resolved();
    }

    void report_resolved() {
        for (auto& [_, b] : browses)
            for (const auto& [key, name] : b.instances) {
                auto s = srv.find(key);
                auto t = txt.find(key);
                if (s == srv.end() || t == txt.end()) continue;
                auto a = addresses.find(dns::lower_name(s->second.host));
                if (a == addresses.end() || a->second.empty()) continue;
                ResolvedService r{.service_type = b.type,
                                  .full_name = name,
                                  .host_name = s->second.host,
                                  .port = s->second.port,
                                  .addresses = {a->second.begin(), a->second.end()}};
                for (const auto& entry : t->second) {
                    if (entry.empty()) continue;
                    auto eq = entry.find('=');
                    if (eq == std::string::npos) {
                        r.txt.emplace_back(entry, std::nullopt);
                    } else {
                        r.txt.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
                    }
                }
                auto last = reported.find(key);
                if (last != reported.end() && same_service(last->second, r)) continue;
                reported[key] = r;
                b.queue->push({MdnsEvent::Kind::service_resolved, std::move(r)});
            }
    }

    // ---- the thread ----

    void run() {
        std::vector<std::uint8_t> buffer(kMaxPacket);
        for (;;) {
            auto timeout = std::chrono::milliseconds(1000);
            {
                std::lock_guard lk(m);
                if (stopping) break;
                auto now = Clock::now();
                for (auto it = announcements.begin(); it != announcements.end();) {
                    if (it->first > now) {
                        ++it;
                        continue;
                    }
                    auto s = services.find(it->second);
                    if (s != services.end()) announce(s->second);
                    it = announcements.erase(it);
                }
                for (auto& [_, b] : browses)
                    if (b.next_query <= now) {
                        query(b);
                        b.next_query = now + b.interval;
                        b.interval = std::min<Clock::duration>(b.interval * 2, kMaxQueryInterval);
                    }
                auto next = now + timeout;
                for (const auto& a : announcements)
                    next = std::min(next, a.first);
                for (const auto& [_, b] : browses)
                    next = std::min(next, b.next_query);
                timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next - now)
                          + std::chrono::milliseconds(1);
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
            if (n <= 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
            }
            if (!(fds[0].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            auto got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &from_len);
            if (got <= 0 || static_cast<std::size_t>(got) > buffer.size()) continue;
            auto msg = dns::decode(std::span(buffer.data(), static_cast<std::size_t>(got)));
            // Malformed packets, and ones with an opcode or response code, are dropped.
            if (!msg || (msg->flags & 0x780F) != 0) continue;
            std::lock_guard lk(m);
            if (msg->is_response()) {
                if (!browses.empty()) learn(*msg);
            } else if (!services.empty()) {
                answer(*msg, from);
            }
        }
        {
            std::lock_guard lk(m);
            for (auto& [_, b] : browses)
                b.queue->close();
        }
        stopped.set_value();
    }
};

MdnsDaemon::MdnsDaemon(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<MdnsDaemon>, std::string> MdnsDaemon::create(MdnsOptions options) {
    auto st = std::make_shared<State>();
    st->options = options;
    st->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (st->fd < 0) return std::unexpected(errno_text(errno));
    st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wake < 0) return std::unexpected(errno_text(errno));
    int one = 1;
    unsigned char ttl = 255, loop = 1;
    if (::setsockopt(st->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::setsockopt(st->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0
        || ::setsockopt(st->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0
        || ::setsockopt(st->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        return std::unexpected(errno_text(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(options.port);
    if (::bind(st->fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return std::unexpected(fmt::format("bind mDNS socket: {}", errno_text(errno)));
    {
        std::lock_guard lk(st->m);
        for (const auto& ip : st->sending_interfaces())
            (void)st->join(ip);
        if (st->joined.empty() && is_multicast(options.group)) (void)st->join(Ipv4{});
    }
    st->thread = std::thread([st] { st->run(); });
    return std::unique_ptr<MdnsDaemon>(new MdnsDaemon(st));
}

MdnsDaemon::~MdnsDaemon() {
    {
        std::lock_guard lk(state_->m);
        state_->stopping = true;
    }
    state_->poke();
    if (state_->thread.joinable()) state_->thread.join();
}

std::expected<void, std::string> MdnsDaemon::disable_all_interfaces() {
    std::lock_guard lk(state_->m);
    state_->all_interfaces = false;
    state_->enabled.clear();
    state_->leave_all();
    return {};
}

std::expected<void, std::string> MdnsDaemon::enable_interface(const std::string& ipv4_address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, ipv4_address.c_str(), &parsed) != 1)
        return std::unexpected(fmt::format("not an IPv4 address: {}", ipv4_address));
    Ipv4 ip;
    std::memcpy(ip.data(), &parsed, 4);
    auto ifs = ipv4_interfaces();
    if (std::none_of(ifs.begin(), ifs.end(), [&](const Interface& i) { return i.address == ip; }))
        return std::unexpected(fmt::format("no interface has the address {}", ipv4_address));
    std::lock_guard lk(state_->m);
    if (auto ok = state_->join(ip); !ok)
        return std::unexpected(fmt::format("join {} on {}: {}", state_->options.group.to_string(),
                                           ipv4_address, ok.error()));
    if (std::find(state_->enabled.begin(), state_->enabled.end(), ip) == state_->enabled.end())
        state_->enabled.push_back(ip);
    return {};
}

std::expected<void, std::string> MdnsDaemon::register_service(const ServiceInfo& info) {
    ServiceInfo s = info;
    if (s.service_type.empty() || s.service_type.back() != '.') s.service_type += '.';
    if (s.host_name.empty() || s.host_name.back() != '.') s.host_name += '.';
    // Checking the records now turns a bad name into an error here rather than silence later.
    dns::Message probe{.flags = dns::kFlagResponse};
    std::lock_guard lk(state_->m);
    if (state_->stopping) return std::unexpected("the mDNS daemon is shut down");
    state_->service_records(s, true, probe.answers);
    if (auto ok = dns::encode(probe); !ok) return std::unexpected(ok.error());
    auto key = dns::lower_name(State::full(s));
    state_->services[key] = s;
    // Announce now and once more a second later (RFC 6762, 8.3).
    auto now = Clock::now();
    std::erase_if(state_->announcements, [&](const auto& a) { return a.second == key; });
    state_->announcements.emplace_back(now, key);
    state_->announcements.emplace_back(now + std::chrono::seconds(1), key);
    state_->poke();
    return {};
}

std::expected<std::shared_ptr<MdnsEventQueue>, std::string> MdnsDaemon::browse(
    const std::string& service_type) {
    std::lock_guard lk(state_->m);
    if (state_->stopping) return std::unexpected("the mDNS daemon is shut down");
    auto key = dns::lower_name(service_type);
    auto& b = state_->browses[key];
    if (b.queue) b.queue->close();  // a second browse of one type replaces the first
    b = State::Browse{.type = service_type,
                      .queue = std::make_shared<MdnsEventQueue>(),
                      .next_query = Clock::now()};
    state_->poke();
    return b.queue;
}

std::expected<void, std::string> MdnsDaemon::stop_browse(const std::string& service_type) {
    std::lock_guard lk(state_->m);
    auto it = state_->browses.find(dns::lower_name(service_type));
    if (it == state_->browses.end())
        return std::unexpected(fmt::format("no browse of {} is running", service_type));
    it->second.queue->push({MdnsEvent::Kind::search_stopped, {}});
    it->second.queue->close();
    state_->browses.erase(it);
    return {};
}

std::expected<std::future<void>, std::string> MdnsDaemon::shutdown() {
    std::lock_guard lk(state_->m);
    if (state_->stopping) return std::unexpected("the mDNS daemon is already shut down");
    state_->stopping = true;
    // The thread keeps the promise as its last act; the caller waits with its own time limit.
    auto done = state_->stopped.get_future();
    state_->poke();
    return done;
}

}  // namespace tarnet_host_runtime::network::discovery
