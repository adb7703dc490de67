// The endpoint's UDP sockets: binding, batched sends (sendmmsg with segmentation offload) and
// batched receives (recvmmsg with coalescing), the dispatch of datagrams to connections by
// connection id, new incoming connections, and closing. One system call per datagram is far too
// slow for bulk transfers.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpoint_core.hpp"

namespace qor::net::detail {

using platform::io_fail;

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// "1.2.3.4:5" or "[::1]:5" into a socket address.
std::optional<std::pair<sockaddr_storage, socklen_t>> parse_socket_addr(const std::string& text) {
  sockaddr_storage ss{};
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535)
    return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1)
      return std::nullopt;
    return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in6)));
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return std::nullopt;
  return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in)));
}

namespace {
bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool same_ip(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The MTU of the loopback interface, which carries every path inside this host (traffic to the
// host's own addresses too); 0 when it cannot be read. Asked through `fd` when given (any socket
// will do): a socket made for the question costs two more system calls on every dial.
std::size_t loopback_mtu(int fd) {
  const bool own = fd < 0;
  if (own) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (own && fd < 0) fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rv = ::ioctl(fd, SIOCGIFMTU, &ifr);
  if (own) ::close(fd);
  return rv == 0 && ifr.ifr_mtu > 0 ? static_cast<std::size_t>(ifr.ifr_mtu) : 0;
}

bool is_own_address(const sockaddr* sa) {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  bool own = false;
  for (auto* i = ifs; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && same_ip(i->ifa_addr, sa)) own = true;
  }
  freeifaddrs(ifs);
  return own;
}
}  // namespace

std::size_t udp_payload_for(const TransportConfig& cfg, const sockaddr* peer, int fd) {
  const std::size_t outside = std::clamp<std::size_t>(cfg.max_udp_payload, 1200, 65527);
  if (!is_loopback(peer) && !is_own_address(peer)) return outside;
  // Counted like the 1,452 of a 1500-byte path: the MTU less an IPv6 and a UDP header.
  const std::size_t mtu = loopback_mtu(fd);
  if (mtu < 1200 + 48) return outside;
  return std::clamp<std::size_t>(std::min(cfg.local_udp_payload, mtu - 48), 1200, 65527);
}

// Sends the packets laid out back to back in `buf`. Runs of equal-sized packets go out as one
// segmented datagram (UDP GSO) where the kernel offers it, and all messages in one sendmmsg.
std::size_t EndpointCore::send_batch(ConnCore& c, const uint8_t* buf,
                                     const std::vector<std::size_t>& sizes) {
  if (sockets_closed || c.sock >= socks.size()) return sizes.size();
  auto& sk = *socks[c.sock];
  int fd = sk.s.native_handle();
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  alignas(cmsghdr) char ctrl[BATCH][CMSG_SPACE(sizeof(uint16_t))];
  std::size_t first_pkt[BATCH + 1];
  std::size_t count = std::min(sizes.size(), BATCH);
  std::size_t nmsg = 0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < count;) {
    std::size_t run = 1;
    // One segmented datagram stays under 64 KiB, the most a UDP send carries.
    const std::size_t max_segs =
        std::min<std::size_t>(44, MAX_GSO_BYTES / std::max<std::size_t>(sizes[i], 1));
    if (sk.gso) {
      // A run: packets of one size, the last of it possibly shorter.
      while (i + run < count && run < max_segs && sizes[i + run] <= sizes[i] &&
             sizes[i + run - 1] == sizes[i]) {
        ++run;
      }
    }
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < run; ++k) bytes += sizes[i + k];
    std::memset(&msgs[nmsg], 0, sizeof msgs[nmsg]);
    iov[nmsg].iov_base = const_cast<uint8_t*>(buf + off);
    iov[nmsg].iov_len = bytes;
    auto& h = msgs[nmsg].msg_hdr;
    h.msg_name = &c.remote;
    h.msg_namelen = c.remote_len;
    h.msg_iov = &iov[nmsg];
    h.msg_iovlen = 1;
    if (run > 1) {
      h.msg_control = ctrl[nmsg];
      h.msg_controllen = sizeof ctrl[nmsg];
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(sizes[i]);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    first_pkt[nmsg] = i;
    ++nmsg;
    off += bytes;
    i += run;
  }
  first_pkt[nmsg] = count;
  std::size_t done = 0;
  while (done < nmsg) {
    int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(nmsg - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        wait_writable(c.sock);
        return first_pkt[done];
      }
      if (sk.gso && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        // No segmentation offload here: fall back to one datagram per packet.
        sk.gso = false;
        std::vector<std::size_t> rest(sizes.begin() + static_cast<std::ptrdiff_t>(first_pkt[done]),
                                      sizes.begin() + static_cast<std::ptrdiff_t>(count));
        std::size_t skip = 0;
        for (std::size_t k = 0; k < first_pkt[done]; ++k) skip += sizes[k];
        return first_pkt[done] + send_batch(c, buf + skip, rest);
      }
      // Any other error (an unreachable peer, say) loses these datagrams; QUIC recovers.
      return count;
    }
    done += static_cast<std::size_t>(n);
  }
  return count;
}

void EndpointCore::wait_writable(std::size_t idx) {
  auto& sk = *socks[idx];
  if (sk.write_waiting) return;
  sk.write_waiting = true;
  sk.s.async_wait(asio::socket_base::wait_write, [self = shared_from_this(), idx](std::error_code) {
    self->socks[idx]->write_waiting = false;
    auto conns = self->conns;
    for (auto& c : conns) {
      if (c->sock == idx && !c->blocked_tx.empty()) c->flush();
    }
  });
}

asio::awaitable<void> EndpointCore::recv_loop(std::size_t idx) {
  auto self = shared_from_this();
  mmsghdr msgs[RX_BATCH];
  iovec iov[RX_BATCH];
  sockaddr_storage from[RX_BATCH];
  alignas(cmsghdr) char ctrl[RX_BATCH][CMSG_SPACE(sizeof(int))];
  for (;;) {
    if (sockets_closed) co_return;
    auto [ec] = co_await socks[idx]->s.async_wait(asio::socket_base::wait_read, tuple_awaitable);
    if (sockets_closed) co_return;
    if (ec) {
      // A socket error never ends the loop; only closing the endpoint does.
      asio::steady_timer pause(strand, std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    int fd = socks[idx]->s.native_handle();
    for (int round = 0; round < 8; ++round) {
      for (std::size_t i = 0; i < RX_BATCH; ++i) {
        iov[i].iov_base = rxbuf.data() + i * RX_SLOT;
        iov[i].iov_len = RX_SLOT;
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int n = ::recvmmsg(fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        auto& h = msgs[i].msg_hdr;
        if ((h.msg_flags & MSG_TRUNC) != 0) continue;
        // A coalesced datagram carries its segment size; split it back into packets.
        std::size_t seg = msgs[i].msg_len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(cm), sizeof g);
            if (g > 0) seg = static_cast<std::size_t>(g);
          }
        }
        const uint8_t* base = rxbuf.data() + i * RX_SLOT;
        for (std::size_t o = 0; o < msgs[i].msg_len; o += seg) {
          handle_datagram(idx, from[i], h.msg_namelen, base + o,
                          std::min(seg, msgs[i].msg_len - o));
        }
      }
      if (static_cast<std::size_t>(n) < RX_BATCH) break;
    }
    auto dirty_now = std::move(dirty);
    dirty.clear();
    for (auto& c : dirty_now) c->flush();
  }
}

void EndpointCore::handle_datagram(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                                   const uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  auto it = cids.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids.end()) {
    auto c = it->second;
    c->on_datagram(data, len);
    return;
  }
  if (closing || protocols.empty() || accept_queue.size() >= MAX_PENDING_INCOMING) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = accept_new(idx, from, fromlen, hd);
  if (c) c->on_datagram(data, len);
}

std::shared_ptr<ConnCore> EndpointCore::accept_new(std::size_t idx, const sockaddr_storage& from,
                                                   socklen_t fromlen, const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), strand);
  c->server = true;
  c->sock = idx;
  c->local = socks[idx]->local;
  c->local_len = socks[idx]->local_len;
  c->remote = from;
  c->remote_len = fromlen;
  c->udp_payload = udp_payload_for(*cfg, reinterpret_cast<const sockaddr*>(&from),
                                   socks[idx]->s.native_handle());
  c->admitted = !admit_explicitly;
  ngtcp2_transport_params params;
  // The connection id and the reset token from one call: each call is a system call.
  std::uint8_t random[CID_LEN + sizeof params.stateless_reset_token];
  randombytes_buf(random, sizeof random);
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  std::memcpy(scid.data, random, CID_LEN);
  ngtcp2_settings st;
  fill_settings(st, *cfg, c->udp_payload);
  fill_params(params, *cfg, c->udp_payload, c->admitted);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  std::memcpy(params.stateless_reset_token, random + CID_LEN, sizeof params.stateless_reset_token);
  auto cb = make_callbacks(true);
  auto p = c->path();
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cb, &st, &params, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  c->adopt_state();
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(cfg->keep_alive.count()) * NGTCP2_MILLISECONDS);
  if (!setup_session(*c)) return nullptr;
  std::string k1(reinterpret_cast<const char*>(scid.data), scid.datalen);
  std::string k2(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  cids[k1] = c;
  cids[k2] = c;
  c->cids = {k1, k2};
  conns.insert(c);
  accept_queue.push_back(c);
  accept_waiters.wake_all();
  return c;
}

namespace {
// True on a worker thread of a network runtime (they all carry the runtime's thread name). The
// endpoint's executor is not asked: a handle can outlive the context it was bound on, and asking
// a context that is gone reads freed memory.
bool on_runtime_worker() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strcmp(name, RUNTIME_THREAD_NAME) == 0;
}

// A withdrawal handed to the blocking pool. Should the pool never run it (the runtime goes
// first), it happens when the job is dropped, which is then on the thread dropping the runtime.
struct PendingWithdraw {
  explicit PendingWithdraw(std::uint64_t t) : token(t) {}
  ~PendingWithdraw() { run(); }
  void run() {
    if (!done.exchange(true)) AddressLookup::withdraw(token);
  }
  std::uint64_t token;
  std::atomic<bool> done{false};
};

asio::awaitable<void> withdraw_on_pool(std::shared_ptr<PendingWithdraw> w) {
  auto work = [w] { w->run(); };
  co_await run_blocking(std::move(work));
}
}  // namespace

asio::awaitable<void> EndpointCore::publish(const EndpointAddr& addr) {
  auto entry = lookup;
  auto work = [entry, addr] {
    const std::uint64_t t = AddressLookup::publish(addr);
    {
      std::lock_guard lk(entry->mu);
      if (!entry->withdrawn) {
        entry->token = t;
        return;
      }
    }
    // Closed while the record was being written: it goes again at once.
    AddressLookup::withdraw(t);
  };
  co_await run_blocking(std::move(work));
}

void EndpointCore::withdraw() {
  std::uint64_t t = 0;
  {
    std::lock_guard lk(lookup->mu);
    lookup->withdrawn = true;
    t = std::exchange(lookup->token, 0);
  }
  if (t == 0) return;
  if (!on_runtime_worker()) {
    AddressLookup::withdraw(t);
    return;
  }
  auto w = std::make_shared<PendingWithdraw>(t);
  asio::co_spawn(strand.get_inner_executor(), withdraw_on_pool(w), asio::detached);
}

void EndpointCore::close_all() {
  if (closing) return;
  closing = true;
  withdraw();
  // The endpoint is going away with its sockets: each peer gets our close once, and nothing
  // lingers in a closing state that no socket would serve any more.
  auto all = conns;
  for (auto& c : all) {
    if (c->state == ConnCore::State::Established) {
      c->close_local(0, "endpoint closed", CloseInfo::Cause::LocallyClosed);
    }
    c->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "endpoint closed"});
    c->destroy();
  }
  accept_queue.clear();
  accept_waiters.wake_all();
  maybe_close_sockets();
}

void EndpointCore::maybe_close_sockets() {
  if (!closing || !conns.empty() || sockets_closed) return;
  sockets_closed = true;
  for (auto& s : socks) {
    std::error_code ec;
    s->s.close(ec);
  }
}

namespace {
IoResult<std::unique_ptr<EndpointCore::Sock>> open_socket(const Strand& strand,
                                                          const std::string& text, bool v6only) {
  auto sa = parse_socket_addr(text);
  if (!sa) return io_fail(err(IoKind::InvalidInput, "bad local address " + text));
  int fd = ::socket(sa->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_fail(IoError::from_errno(errno, "socket for " + text));
  int one = 1;
  if (v6only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int bufsz = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa->first), sa->second) != 0) {
    int e = errno;
    ::close(fd);
    return io_fail(IoError::from_errno(e, "bind " + text));
  }
  auto s = std::make_unique<EndpointCore::Sock>(strand);
  // Receive coalescing where the kernel offers it; without it datagrams simply arrive one by one.
  s->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  s->local_len = sizeof(sockaddr_storage);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s->local), &s->local_len);
  std::error_code ec;
  s->s.assign(sa->first.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_fail(err(IoKind::Other, "socket setup: " + ec.message()));
  }
  s->wildcard = text.starts_with("0.0.0.0:") || text.starts_with("[::]:");
  return s;
}
}  // namespace

asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_impl(BindOptions opts) {
  auto bind_fail = [](IoError e) {
    return std::unexpected(EndpointError(EndpointError::Kind::Bind, std::move(e)));
  };
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<EndpointCore>(ex);
  core->secret = opts.secret;
  core->id = endpoint_id_of(opts.secret);
  core->protocols = opts.protocols;
  core->admit_explicitly = opts.admit_explicitly;
  core->foreign_key = opts.present_foreign_key;
  core->forge_signature = opts.forge_neutral_signature;
  core->cfg = opts.transport ? opts.transport : quic_transport_config();
  for (auto& p : core->protocols) {
    if (p.empty() || p.size() > 255)
      co_return bind_fail(err(IoKind::InvalidInput, "invalid application protocol"));
  }
  if (auto r = core->setup_tls(); !r) co_return bind_fail(r.error());
  // Relays do not exist for this system: every relay choice binds as Disabled.
  std::vector<std::pair<std::string, bool>> locals;
  if (opts.port_mode == 0) {
    locals = {{"0.0.0.0:0", false}, {"[::]:0", true}};
  } else if (opts.port_mode == 1) {
    locals = {{"127.0.0.1:0", false}, {"[::1]:0", true}};
  } else {
    locals = {{fmt::format("0.0.0.0:{}", opts.port), false},
              {fmt::format("[::]:{}", opts.port), true}};
  }
  std::optional<IoError> first_error;
  for (auto& [text, v6] : locals) {
    auto s = open_socket(core->strand, text, v6);
    if (s) {
      core->socks.push_back(std::move(*s));
    } else if (opts.port_mode == 1) {
      // A host may lack one of the loopback families: bind what it has.
      if (!first_error) first_error = s.error();
    } else {
      co_return bind_fail(s.error());
    }
  }
  if (core->socks.empty()) co_return bind_fail(*first_error);
  auto handle = std::make_shared<Endpoint>(core);
  for (std::size_t i = 0; i < core->socks.size(); ++i) {
    asio::co_spawn(core->strand, core->recv_loop(i), asio::detached);
  }
  const EndpointAddr published = handle->local_addr();
  co_await core->publish(published);
  co_return handle;
}

}  // namespace qor::net::detail

namespace qor::net {
std::size_t udp_payload_for_peer(const TransportConfig& cfg, const std::string& socket_addr) {
  auto sa = detail::parse_socket_addr(socket_addr);
  if (!sa) return cfg.max_udp_payload;
  return detail::udp_payload_for(cfg, reinterpret_cast<const sockaddr*>(&sa->first));
}
}  // namespace qor::net
