// 64 MiB owner -> shell through the command-line client (4 MiB sends, shell receives called
// without a pause), every byte checked, against two baselines: the same bytes through /bin/cat by
// the same call code (a child process fed on standard input, its standard output drained), and the
// same bytes through the same daemon's tunnel on two connections that stay open (1 MiB sends, one
// receive always ahead, as bench_tunnel's hub road), the road the client's calls take without a
// process and a connection per call. The three take turns, three rounds, medians compared. The
// last line is the client against the persistent road; the line before it against /bin/cat.
// Every road generates its pieces into a buffer it keeps, and the client's and cat's outputs are
// collected into kept buffers too, so the bench's own first touch of fresh memory is not what
// it measures. QOR_BENCH_CLIENT, when set, names the client to run instead of this build's.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace {

using namespace qor;
using namespace qor::e2e;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PIECE = 4u << 20;
constexpr std::size_t TOTAL = 64u << 20;
constexpr auto BOUND = std::chrono::seconds(60);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tunnel_client: %s\n", what.c_str());
  std::exit(1);
}

char byte_at(std::size_t i) {
  return static_cast<char>((i * 131) ^ (i >> 11));
}

// The piece at `offset`, written over `b`, which every road keeps from piece to piece: the bench
// measures the road, not its own first touch of fresh memory.
void fill_piece(std::string& b, std::size_t offset) {
  b.resize_and_overwrite(PIECE, [&](char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = byte_at(offset + i);
    return n;
  });
}

void check(std::string_view data, std::size_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] != byte_at(offset + i)) die("a byte arrived wrong");
}

// A receive hands over at most what one frame carries, and run_qor_into grows an output by at
// least a pipe's worth: with this much room touched once before the rounds, no round grows or
// first touches the bench's own buffers.
constexpr std::size_t OUTPUT_ROOM = daemon::MAX_RECV_BYTES + (4u << 20);
void warm(std::string& piece, ClientOutput& output) {
  fill_piece(piece, 0);
  output.out.resize(OUTPUT_ROOM, '\0');
  output.out.clear();
}

// One daemon and one tunnel for all rounds; bytes go on where the last round stopped, so every
// round's bytes are checked at their place in the stream.
class Road {
  static Client prepared_client(const std::filesystem::path& home) {
    install_adapter(home, ADAPTER, MOCK_SHELL_MANIFEST);
    make_owner(OWNER);
    // QOR_BENCH_CLIENT names another build's client, for runs that compare two of them.
    const char* other = std::getenv("QOR_BENCH_CLIENT");
    return Client(other && *other ? other : QOR_CLIENT_PATH, home, BOUND);
  }

 public:
  explicit Road(const std::filesystem::path& home)
      : home_(home), daemon_(start_in_process_daemon(home)), client_(prepared_client(home)) {
    auto spawned = client_.call({"shell", "spawn", ADAPTER, "--alias", ALIAS, "--owner", OWNER});
    if (spawned.status != 0) die("spawn: " + spawned.err);
    token_ = parked_token(*store::shell_dir(*store::owlery_dir(), OWNER, SHELL_ID));
    client_.bind_shell(token_);
    warm(send_piece_, received_);
  }
  ~Road() { (void)clean_up_home(home_); }

  // Sends through `qor shell tunnel ... send` calls, receives through `qor api ... recv` calls.
  double through_client() {
    const std::size_t base = offset_;
    const auto t0 = Clock::now();
    std::string send_failure;
    std::thread sender([&] {
      try {
        for (std::size_t at = 0; at < TOTAL; at += PIECE) {
          fill_piece(send_piece_, base + at);
          client_.owner_send(send_piece_);
        }
      } catch (const E2eError& e) {
        send_failure = e.what();
      }
    });
    std::size_t got = 0, calls = 0;
    const auto give_up = t0 + std::chrono::seconds(50);
    auto& r = received_;
    while (got < TOTAL && Clock::now() < give_up) {
      client_.shell_recv(token_, r);
      ++calls;
      if (got + r.out.size() > TOTAL) die("more bytes than sent");
      check(r.out, base + got);
      got += r.out.size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sender.join();
    if (!send_failure.empty()) die(send_failure);
    if (got != TOTAL) die("received " + std::to_string(got) + " of " + std::to_string(TOTAL));
    std::fprintf(stderr, "bench_tunnel_client: %zu receive calls, %.0f bytes each\n", calls,
                 static_cast<double>(TOTAL) / static_cast<double>(calls));
    offset_ += TOTAL;
    return secs;
  }

  // The same tunnel through two connections of the bench's own that stay open: each end resolved
  // once, 1 MiB sends, one receive always waiting ahead of the reply being checked.
  double through_hub() {
    using namespace qor::daemon;
    const std::size_t base = offset_;
    auto endpoint = tunnel_endpoint_name();
    if (!endpoint) die("tunnel endpoint");
    auto owner = connect_tunnel(*endpoint);
    auto shell = connect_tunnel(*endpoint);
    if (!owner || !shell) die("connect to the tunnel hub");
    const auto resolve = [&](platform::LocalStream& c, TunnelEnd end) {
      if (!write_frame(
              c, record_envelope(TUNNEL_RESOLVE, TunnelResolveReq{OWNER, SHELL_ID, end, token_})))
        die("resolve");
      auto e = read_frame(c);
      if (!e || e->kind != TUNNEL_RESULT) die("resolve reply");
      auto r = json::from_value<TunnelResult>(e->payload);
      if (!r || !r->stream_id) die("no tunnel");
      return *r->stream_id;
    };
    const std::uint64_t o = resolve(*owner, TunnelEnd::Owner);
    const std::uint64_t s = resolve(*shell, TunnelEnd::Shell);
    constexpr std::size_t SEND = 1u << 20;
    const auto t0 = Clock::now();
    std::thread sender([&] {
      std::string& p = send_piece_;
      for (std::size_t at = 0; at < TOTAL; at += PIECE) {
        fill_piece(p, base + at);
        for (std::size_t off = 0; off < PIECE; off += SEND) {
          const auto part = platform::as_bytes(std::string_view(p).substr(off, SEND));
          if (!write_b64_frame(*owner, TUNNEL_SEND, TunnelSendReq{o, {}, false}, part))
            die("hub send");
        }
      }
    });
    std::string& body = hub_body_;
    std::string& bytes = hub_bytes_;
    const auto recv_req = record_envelope(TUNNEL_RECV, TunnelRecvReq{s});
    const auto take_reply = [&] {
      bytes.clear();
      auto res = decode_b64_body<TunnelRecvResult>(body, bytes);
      if (!res || res->kind != TUNNEL_RECV_RESULT) die("hub recv reply");
    };
    std::size_t got = 0;
    if (!write_frame(*shell, recv_req)) die("hub recv");
    while (got < TOTAL) {
      if (!read_frame_body(*shell, body)) die("hub read");
      if (!write_frame(*shell, recv_req)) die("hub recv");
      take_reply();
      if (got + bytes.size() > TOTAL) die("more bytes than sent");
      check(bytes, base + got);
      got += bytes.size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sender.join();
    if (!read_frame_body(*shell, body)) die("hub read");
    take_reply();
    if (!bytes.empty()) die("more bytes than sent");
    offset_ += TOTAL;
    return secs;
  }

 private:
  std::filesystem::path home_;
  cli::ComposedDaemon daemon_;
  Client client_;
  std::string token_;
  std::size_t offset_ = 0;
  // Kept from round to round, as the /bin/cat line's: the sender's piece and the receiver's
  // output (the persistent road keeps its own receive buffers in the same way).
  std::string send_piece_;
  ClientOutput received_;
  std::string hub_body_, hub_bytes_;
};

double run_cat(const std::filesystem::path& home) {
  static std::string p;
  static ClientOutput r;
  if (p.empty()) warm(p, r);
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at < TOTAL; at += PIECE) {
    fill_piece(p, at);
    run_qor_into("/bin/cat", {}, home, p, BOUND, r);
    if (r.status != 0 || r.out.size() != PIECE) die("cat");
    check(r.out, at);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (sodium_init() < 0) die("libsodium");
  platform::ignore_sigpipe();
  qor::testing::TempHome home;
  try {
    const double mb = static_cast<double>(TOTAL) / 1e6;
    constexpr int ROUNDS = 3;
    std::vector<double> cat, client, hub;
    {
      Road road(home.path());
      for (int i = 0; i < ROUNDS; ++i) {
        cat.push_back(run_cat(home.path()));
        client.push_back(road.through_client());
        hub.push_back(road.through_hub());
      }
    }
    const double cat_rate = mb / median(cat), client_rate = mb / median(client),
                 hub_rate = mb / median(hub);
    std::printf("tunnel_client against /bin/cat: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n",
                client_rate, cat_rate, client_rate / cat_rate);
    std::printf("tunnel_client: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n", client_rate, hub_rate,
                client_rate / hub_rate);
  } catch (const E2eError& e) {
    die(e.what());
  }
  return 0;
}
