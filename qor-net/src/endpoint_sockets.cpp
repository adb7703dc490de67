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
// host's own addresses too); 0 when it cannot be read.
std::size_t read_loopback_mtu() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rv = ::ioctl(fd, SIOCGIFMTU, &ifr);
  ::close(fd);
  return rv == 0 && ifr.ifr_mtu > 0 ? static_cast<std::size_t>(ifr.ifr_mtu) : 0;
}

// This host's interface addresses and the loopback MTU, listed again at most once a second: every
// Initial from outside asks, and listing them costs tens of microseconds (more with many
// addresses), where a changed address a second late costs nothing (it only decides whether a
// path may be tried with large datagrams).
struct HostView {
  std::mutex mu;
  std::vector<sockaddr_storage> addrs;
  std::size_t lo_mtu = 0;
  std::chrono::steady_clock::time_point taken{};
  bool valid = false;
  std::atomic<std::uint64_t> lookups{0};
};

HostView& host_view() {
  static HostView v;
  return v;
}

constexpr auto HOST_VIEW_AGE = std::chrono::seconds(1);

// Under the view's lock: lists the addresses again when the last list is a second old.
void refresh_host_view(HostView& v) {
  const auto now = std::chrono::steady_clock::now();
  if (v.valid && now - v.taken < HOST_VIEW_AGE) return;
  v.lookups.fetch_add(1, std::memory_order_relaxed);
  v.addrs.clear();
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      const int fam = i->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) continue;
      sockaddr_storage a{};
      std::memcpy(&a, i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      v.addrs.push_back(a);
    }
    freeifaddrs(ifs);
  }
  v.lo_mtu = read_loopback_mtu();
  v.taken = now;
  v.valid = true;
}
}  // namespace

std::size_t udp_payload_small(const TransportConfig& cfg) {
  return std::clamp<std::size_t>(cfg.max_udp_payload, 1200, 65527);
}

std::size_t udp_payload_inside(const TransportConfig& cfg, const sockaddr* peer) {
  auto& v = host_view();
  std::lock_guard lk(v.mu);
  refresh_host_view(v);
  if (!is_loopback(peer)) {
    bool own = false;
    for (const auto& a : v.addrs) {
      if (same_ip(reinterpret_cast<const sockaddr*>(&a), peer)) {
        own = true;
        break;
      }
    }
    if (!own) return 0;
  }
  // Counted like the 1,452 of a 1500-byte path: the MTU less an IPv6 and a UDP header.
  if (v.lo_mtu < 1200 + 48) return 0;
  const std::size_t size =
      std::clamp<std::size_t>(std::min(cfg.local_udp_payload, v.lo_mtu - 48), 1200, 65527);
  return size > udp_payload_small(cfg) ? size : 0;
}

std::size_t udp_payload_for(const TransportConfig& cfg, const sockaddr* peer) {
  const std::size_t inside = udp_payload_inside(cfg, peer);
  return inside != 0 ? inside : udp_payload_small(cfg);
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

// The loop waits for the reactor only once the socket was found empty. While packets keep coming
// it reads on after each batch, behind whatever that batch woke on the strand (the reader of the
// data, the writer that acknowledgements gave room): asking the reactor again re-arms the socket
// with a system call, and when packets are already there that wakes the worker that sleeps in the
// reactor only to hand them back to the strand.
asio::awaitable<void> EndpointCore::recv_loop(std::size_t idx) {
  auto self = shared_from_this();
  bool empty = true;
  for (;;) {
    if (sockets_closed) co_return;
    if (empty) {
      auto [ec] = co_await socks[idx]->s.async_wait(asio::socket_base::wait_read, tuple_awaitable);
      if (sockets_closed) co_return;
      if (ec) {
        // A socket error never ends the loop; only closing the endpoint does.
        asio::steady_timer pause(strand, std::chrono::milliseconds(10));
        co_await pause.async_wait(tuple_awaitable);
        continue;
      }
    } else {
      co_await asio::defer(asio::use_awaitable);
      if (sockets_closed) co_return;
    }
    empty = !read_batch(idx);
    flushing.swap(dirty);
    for (auto& c : flushing) {
      c->dirty = false;
      c->flush();
    }
    flushing.clear();
  }
}

bool EndpointCore::read_batch(std::size_t idx) {
  mmsghdr msgs[RX_BATCH];
  iovec iov[RX_BATCH];
  sockaddr_storage from[RX_BATCH];
  alignas(cmsghdr) char ctrl[RX_BATCH][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  int fd = socks[idx]->s.native_handle();
  bool got = false;
  const auto turn_start = std::chrono::steady_clock::now();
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
    got = true;
    // The datagrams of one call arrived by then: one reading of the clock serves them all.
    const ngtcp2_tstamp ts = now_ts();
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    // The longest any datagram of the batch waited in the socket for us.
    std::int64_t waited = 0;
    for (int i = 0; i < n; ++i) {
      auto& h = msgs[i].msg_hdr;
      // A coalesced datagram carries its segment size; split it back into packets.
      std::size_t seg = msgs[i].msg_len;
      std::int64_t own_wait = 0;  // how long this one waited
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<std::size_t>(g);
        } else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(cm), sizeof at);
          const std::int64_t w =
              (static_cast<std::int64_t>(wall.tv_sec) - at.tv_sec) * 1'000'000'000 +
              (wall.tv_nsec - at.tv_nsec);
          // A clock stepped meanwhile says nothing of the wait (as for the lag).
          if (w > 0 && w <= MAX_RX_WAIT_NS && w < static_cast<std::int64_t>(ts)) own_wait = w;
          waited = std::max(waited, w);
        }
      }
      if ((h.msg_flags & MSG_TRUNC) != 0) continue;
      const uint8_t* base = rxbuf.data() + i * RX_SLOT;
      for (std::size_t o = 0; o < msgs[i].msg_len; o += seg) {
        handle_datagram(idx, from[i], h.msg_namelen, base + o, std::min(seg, msgs[i].msg_len - o),
                        ts, ts - static_cast<ngtcp2_tstamp>(own_wait));
      }
    }
    note_rx_lag(waited);
    if (static_cast<std::size_t>(n) < RX_BATCH) break;
  }
  // No connection stays held past the batch.
  rx_conn.reset();
  // New connections after the datagrams of connections we have: a flood of Initials never holds
  // a member's packets behind a handshake's cryptography each. A loop that left some waiting
  // turns again for them, behind whatever waits on the strand meanwhile.
  run_setups(turn_start);
  return got || setups_waiting != 0;
}

ConnCore* EndpointCore::conn_for(std::string_view dcid) {
  if (rx_conn && rx_conn->state != ConnCore::State::Done && !rx_cid.empty() && dcid == rx_cid)
    return rx_conn.get();
  auto it = cids.find(dcid);
  if (it == cids.end()) return nullptr;
  rx_conn = it->second;
  rx_cid.assign(dcid);
  return rx_conn.get();
}

namespace {
std::string source_of(const sockaddr_storage& from);
}  // namespace

void EndpointCore::handle_datagram(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                                   const uint8_t* data, std::size_t len, ngtcp2_tstamp ts,
                                   ngtcp2_tstamp arrived) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  if (auto* c = conn_for(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen))) {
    c->on_datagram(data, len, ts);
    return;
  }
  if (closing || protocols.empty()) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // A sender that came back with our Retry token has shown it reads what we send to its address.
  // A valid return token shows a peer we admitted before, back from the prefix we handed it to:
  // it is spared the Retry (the host lets one connection at a time use a token). Any other token
  // counts as none.
  std::optional<ngtcp2_cid> retried;
  std::optional<ReturnPass> returning;
  if (hd.token.len > 0 && hd.token.base[0] == RETURN_TOKEN_MAGIC) {
    returning =
        return_seal.open(hd.token.base, hd.token.len, from, std::chrono::steady_clock::now());
  }
  if (full_for_new(returning.has_value(), setups_waiting)) return;
  std::chrono::nanoseconds retry_rtt{0};
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    const auto sent = retry_token_sent_at(hd.token.base, hd.token.len);
    const ngtcp2_tstamp now = now_ts();
    if (!sent ||
        ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len - RETRY_STAMP_LEN, retry_secret.data(),
            retry_secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&from),
            fromlen, &hd.dcid,
            std::chrono::duration_cast<std::chrono::nanoseconds>(RETRY_TOKEN_LIFETIME).count(),
            now) != 0) {
      return;  // forged, stale or from another address: nothing is kept for it
    }
    retried = odcid;
    // The sender's round trip before any handshake: from our Retry to its answer's arrival (the
    // time it then waited in our socket is ours, counted apart as the host's lag).
    retry_rtt = std::chrono::nanoseconds(arrived > *sent ? arrived - *sent : 1);
  } else if (!returning && must_validate()) {
    send_retry(idx, from, fromlen, hd);
    return;
  }
  queue_setup(idx, from, fromlen, data, len, retried, retry_rtt, returning);
}

namespace {
// The stamp a Retry token carries after the transport's own token: when we sent it, and a tag
// over the token and that time under the endpoint's secret, so that a sender cannot pass for a
// farther one than it is.
void stamp_retry_token(std::uint8_t* token, std::size_t len, ngtcp2_tstamp ts,
                       const std::array<std::uint8_t, 32>& secret) {
  for (std::size_t i = 0; i < 8; ++i)
    token[len + i] = static_cast<std::uint8_t>(ts >> (56 - 8 * i));
  crypto_generichash(token + len + 8, RETRY_STAMP_LEN - 8, token, len + 8, secret.data(),
                     secret.size());
}
}  // namespace

std::optional<ngtcp2_tstamp> EndpointCore::retry_token_sent_at(const std::uint8_t* token,
                                                               std::size_t len) const {
  if (len <= RETRY_STAMP_LEN) return std::nullopt;
  const std::size_t base = len - RETRY_STAMP_LEN;
  std::uint8_t tag[RETRY_STAMP_LEN - 8];
  crypto_generichash(tag, sizeof tag, token, base + 8, retry_secret.data(), retry_secret.size());
  if (sodium_memcmp(tag, token + base + 8, sizeof tag) != 0) return std::nullopt;
  ngtcp2_tstamp ts = 0;
  for (std::size_t i = 0; i < 8; ++i) ts = (ts << 8) | token[base + i];
  return ts;
}

void EndpointCore::note_rx_lag(std::int64_t lag) {
  // A clock stepped back, or a wait beyond any bound of ours, says nothing of our queue.
  if (lag < 0 || lag > MAX_RX_WAIT_NS) return;
  const std::int64_t was = rx_lag_ns.load(std::memory_order_relaxed);
  rx_lag_ns.store(lag >= was ? lag : was - (was - lag) / 8, std::memory_order_relaxed);
}

void EndpointCore::queue_setup(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                               const uint8_t* data, std::size_t len,
                               const std::optional<ngtcp2_cid>& retried,
                               std::chrono::nanoseconds retry_rtt,
                               const std::optional<ReturnPass>& returning) {
  // A returning peer waits under its token, not its source: a flood from its own /24 (its NAT,
  // its campus) never fills its share.
  std::string source = returning ? fmt::format("token {}", returning->serial) : source_of(from);
  auto& mine = setups[source];
  // Beyond its share its sender sends the Initial again; the others' turns do not wait on it.
  if (mine.size() >= SETUPS_PER_SOURCE) return;
  while (setups_waiting >= SETUPS_MAX || setups_bytes + len > SETUPS_MAX_BYTES) {
    // Full: a source with fewer waiting takes the newest place of the one with the most (of
    // equals, the one that queued last); a newcomer from that source itself is not kept.
    auto most = setups.end();
    for (auto it = setups.begin(); it != setups.end(); ++it) {
      // A returning peer's setup is never given up for a newcomer's.
      if (it->second.empty() || it->second.back().returning) continue;
      if (most == setups.end() || it->second.size() > most->second.size() ||
          (it->second.size() == most->second.size() &&
           it->second.back().seq > most->second.back().seq))
        most = it;
    }
    if (most == setups.end() || most->second.size() <= mine.size()) {
      if (mine.empty()) setups.erase(source);
      return;
    }
    setups_bytes -= most->second.back().bytes.size();
    most->second.pop_back();
    --setups_waiting;
    if (most->second.empty()) {
      std::erase(setup_turns, most->first);
      setups.erase(most);
    }
  }
  auto& queue = setups[source];
  if (queue.empty()) setup_turns.push_back(source);
  queue.push_back({idx, from, fromlen, std::vector<uint8_t>(data, data + len), retried, ++setup_seq,
                   retry_rtt, returning});
  ++setups_waiting;
  setups_bytes += len;
}

void EndpointCore::clear_setups() {
  setups.clear();
  setup_turns.clear();
  setups_waiting = 0;
  setups_bytes = 0;
}

void EndpointCore::run_setups(std::chrono::steady_clock::time_point turn_start) {
  bool first = true;
  while (setups_waiting != 0 && !sockets_closed &&
         (first || std::chrono::steady_clock::now() - turn_start < RX_TURN_BUDGET)) {
    first = false;
    // The sources take turns: the one at the front sets up its oldest, then goes to the back.
    std::string source = std::move(setup_turns.front());
    setup_turns.pop_front();
    auto it = setups.find(source);
    PendingSetup p = std::move(it->second.front());
    it->second.pop_front();
    --setups_waiting;
    setups_bytes -= p.bytes.size();
    if (it->second.empty()) {
      setups.erase(it);
    } else {
      setup_turns.push_back(std::move(source));
    }
    set_up(p);
  }
}

void EndpointCore::set_up(const PendingSetup& p) {
  const ngtcp2_tstamp ts = now_ts();
  const uint8_t* data = p.bytes.data();
  const std::size_t len = p.bytes.size();
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  // A sender whose Initial came again while the first one waited has its connection by now.
  if (auto* c = conn_for(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen))) {
    c->on_datagram(data, len, ts);
    rx_conn.reset();
    return;
  }
  if (closing || protocols.empty() || full_for_new(p.returning.has_value(), 0) ||
      p.idx >= socks.size())
    return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = accept_new(p.idx, p.from, p.fromlen, hd, p.retried ? &*p.retried : nullptr, p.retry_rtt);
  if (c) {
    // Read only once it is handed out, after this (the strand orders the two).
    c->returning = p.returning;
    c->on_datagram(data, len, ts);
    // What it answers goes out now, not after another turn.
    c->flush();
  }
}

bool EndpointCore::full_for_new(bool returning, std::size_t queued) const {
  const std::size_t room = returning ? RETURNING_HANDSHAKES : 0;
  return accept_queue.size() >= MAX_PENDING_INCOMING + room ||
         incoming_handshakes.load(std::memory_order_relaxed) + queued >=
             MAX_INCOMING_HANDSHAKES + room;
}

bool EndpointCore::must_validate() const {
  // Our own queue counts too: connections nobody has taken yet are held by nobody's bound.
  // Setups waiting for their turn are handshakes about to be.
  if (accept_queue.size() + setups_waiting >= MAX_PENDING_INCOMING / 2) return true;
  if (incoming_handshakes.load(std::memory_order_relaxed) + setups_waiting >=
      MAX_INCOMING_HANDSHAKES / 2)
    return true;
  return validate_senders && validate_senders();
}

void EndpointCore::send_retry(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                              const ngtcp2_pkt_hd& hd) {
  if (sockets_closed || idx >= socks.size()) return;
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  randombytes_buf(scid.data, scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN + RETRY_STAMP_LEN];
  const auto* sa = reinterpret_cast<const ngtcp2_sockaddr*>(&from);
  const ngtcp2_tstamp ts = now_ts();
  auto tokenlen =
      ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(),
                                         hd.version, sa, fromlen, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  stamp_retry_token(token, static_cast<std::size_t>(tokenlen), ts, retry_secret);
  tokenlen += static_cast<ngtcp2_ssize>(RETRY_STAMP_LEN);
  // A Retry is smaller than the Initial it answers: it amplifies nothing.
  std::uint8_t pkt[HANDSHAKE_UDP_PAYLOAD];
  auto n = ngtcp2_crypto_write_retry(pkt, sizeof pkt, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  // Lost when the socket is full: the sender's next Initial asks again.
  (void)::sendto(socks[idx]->s.native_handle(), pkt, static_cast<std::size_t>(n),
                 MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), fromlen);
}

namespace {
// A sender's source: the /24 of an IPv4 address (a mapped one too), the /56 of an IPv6 one.
std::string source_of(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    a.s_addr &= htonl(0xffffff00u);
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + "/24";
  }
  if (from.ss_family != AF_INET6) return {};
  auto a = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    v4.s_addr &= htonl(0xffffff00u);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  std::memset(a.s6_addr + 7, 0, 9);
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/56";
}
}  // namespace

std::shared_ptr<ConnCore> EndpointCore::accept_new(std::size_t idx, const sockaddr_storage& from,
                                                   socklen_t fromlen, const ngtcp2_pkt_hd& hd,
                                                   const ngtcp2_cid* retried_dcid,
                                                   std::chrono::nanoseconds retry_rtt) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), strand);
  c->server = true;
  c->sock = idx;
  c->local = socks[idx]->local;
  c->local_len = socks[idx]->local_len;
  c->remote = from;
  c->remote_len = fromlen;
  c->source = source_of(from);
  // Until the handshake measures it, the Retry's round trip is the sender's.
  c->rtt_ns.store(retry_rtt.count(), std::memory_order_relaxed);
  c->stage_rtt_ns = retry_rtt.count();
  c->host_lag = &rx_lag_ns;
  c->stage_lag_ns = rx_lag_ns.load(std::memory_order_relaxed);
  c->set_payloads(*cfg);
  c->admitted = !admit_explicitly;
  ngtcp2_transport_params params;
  // The connection id and the reset token from one call: each call is a system call.
  std::uint8_t random[CID_LEN + sizeof params.stateless_reset_token];
  randombytes_buf(random, sizeof random);
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  std::memcpy(scid.data, random, CID_LEN);
  ngtcp2_settings st;
  fill_settings(st, *cfg, c->udp_ceiling());
  fill_params(params, *cfg, c->udp_ceiling(), c->udp_large != 0, c->admitted);
  if (retried_dcid != nullptr) {
    // After a Retry the client proves both ids: the one it started with and the one we gave it.
    params.original_dcid = *retried_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // A validated address: the anti-amplification limit no longer applies.
    st.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  std::memcpy(params.stateless_reset_token, random + CID_LEN, sizeof params.stateless_reset_token);
  auto cb = make_callbacks(true);
  auto p = c->path();
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cb, &st, &params, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  c->adopt_state();
  c->counted_handshake = true;
  incoming_handshakes.fetch_add(1, std::memory_order_relaxed);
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
  clear_setups();
  accept_waiters.wake_all();
  maybe_close_sockets();
}

void EndpointCore::drop_all() {
  closing = true;
  auto all = std::move(conns);
  conns.clear();
  cids.clear();
  accept_queue.clear();
  clear_setups();
  dirty.clear();
  flushing.clear();
  rx_conn.reset();
  for (auto& c : all) {
    c->state = ConnCore::State::Done;
    c->cids.clear();
    c->drop_streams();
    c->release_state();
  }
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
  // The kernel's receive time on each datagram tells how long it waited for us.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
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
  core->validate_senders = std::move(opts.validate_senders);
  randombytes_buf(core->retry_secret.data(), core->retry_secret.size());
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
  if (!sa) return detail::udp_payload_small(cfg);
  return detail::udp_payload_for(cfg, reinterpret_cast<const sockaddr*>(&sa->first));
}

std::uint64_t host_address_lookups() {
  return detail::host_view().lookups.load(std::memory_order_relaxed);
}
}  // namespace qor::net
