// The transport's callbacks: connection ids, stream events, handshake progress, and the check of
// the peer's key; and the settings and transport parameters every connection starts from.

#include <sodium.h>

#include <gnutls/abstract.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpoint_core.hpp"

namespace qor::net::detail {

namespace {

ConnCore* core_of(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, destlen);
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = core_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<char*>(cid->data), cidlen);
  c->ep->cids[key] = c->shared_from_this();
  c->cids.push_back(key);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  // A retired id names nothing any more, not even for the rest of the batch.
  if (c->ep->rx_cid == key) c->ep->rx_cid.clear();
  c->ep->cids.erase(key);
  std::erase(c->cids, key);
  return 0;
}

StreamCore* find_stream(ConnCore* c, int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* ud) {
  auto* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = c->new_stream(stream_id);
  c->incoming_streams.push_back(s);
  c->wake_connection();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = find_stream(c, stream_id);
  if (!s) return 0;
  if (datalen > 0) {
    // A peer that sends on a stream has begun what follows the handshake (a member's proof).
    if (c->server) c->reach(ConnCloser::Stage::Proving);
    if (s->rx_dropped) {
      // Nobody will read it: give the connection credit straight back.
      c->pending_conn_credit += datalen;
    } else {
      s->rx.append(data, datalen);
    }
  }
  // The stream's place comes back once the application has taken its end, not here.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  ConnCore::wake_stream(*s);
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* ud, void*) {
  auto* c = core_of(ud);
  c->acked_bytes += datalen;
  auto s = find_stream(c, stream_id);
  if (!s) return 0;
  uint64_t acked = std::min(offset + datalen, s->tx_sent);
  if (acked > s->tx_base) {
    s->tx.drop(static_cast<std::size_t>(acked - s->tx_base));
    s->tx_base = acked;
  }
  ConnCore::wake_stream(*s);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = find_stream(c, stream_id);
  if (s) {
    s->closed = true;
    // Nothing of it will be sent again.
    s->tx.clear();
    s->tx_base = s->tx_end;
    ConnCore::wake_stream(*s);
    c->streams.erase(stream_id);
  }
  c->wake_connection();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  if (auto s = find_stream(c, stream_id)) {
    s->rx_reset = code;
    ConnCore::wake_stream(*s);
  }
  c->wake_connection();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* ud, void*) {
  auto* c = core_of(ud);
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) c->enqueue(it->second);
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  core_of(ud)->wake_connection();
  return 0;
}

bool read_alpn(ConnCore* c) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &d) != 0 || d.size == 0) {
    c->fail_text = "no application protocol agreed";
    return false;
  }
  c->alpn.assign(reinterpret_cast<char*>(d.data), d.size);
  if (!c->server && c->alpn != c->offered_alpn) {
    c->fail_text = "peer chose an application protocol that was not offered";
    return false;
  }
  return true;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (!read_alpn(c)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!c->peer_id) {
    c->fail_text = "peer presented no key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The server's view is final here: the client's key and Finished are verified. A client waits
  // for confirmation, since the server may still refuse the client's key.
  if (c->server) {
    c->state = ConnCore::State::Established;
    c->uncount_handshake();
  }
  // The peer's key is known now: whether it is one of this host's endpoints is looked at after
  // this packet (not from inside the transport's callback).
  c->path_check_due = c->udp_large != 0;
  c->wake();
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (!c->server && c->state == ConnCore::State::Handshaking)
    c->state = ConnCore::State::Established;
  c->wake();
  return 0;
}

// DATAGRAM frames are path probes only: the peer's are dropped, ours are followed.
int recv_datagram_cb(ngtcp2_conn*, uint32_t, const uint8_t*, size_t, void*) {
  return 0;
}

int ack_datagram_cb(ngtcp2_conn*, uint64_t id, void* ud) {
  core_of(ud)->on_probe_acked(id);
  return 0;
}

int lost_datagram_cb(ngtcp2_conn*, uint64_t id, void* ud) {
  core_of(ud)->on_probe_lost(id);
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

// Accepts exactly one Ed25519 raw public key: for the dialer it must be the dialled id; for the
// listener it becomes the authenticated peer id.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->fail_text = "peer did not present a raw public key";
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    c->fail_text = "peer presented no key";
    return -1;
  }
  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  int rv = gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv == 0) rv = gnutls_pubkey_export_ecc_raw(pk, &curve, &x, &y);
  gnutls_pubkey_deinit(pk);
  EndpointId got{};
  bool ok = rv == 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == got.size();
  if (ok) std::memcpy(got.data(), x.data, got.size());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) {
    c->fail_text = "peer key is not an Ed25519 public key";
    return -1;
  }
  // GnuTLS accepts small-order and non-canonical keys, and under some of them a signature that
  // needs no secret verifies for every message: only a key libsodium takes is an identity.
  if (!c->ep->key_known_valid(got)) {
    if (crypto_core_ed25519_is_valid_point(got.data()) != 1) {
      c->fail_text = fmt::format("peer key {} is not a valid Ed25519 public key", id_to_hex(got));
      return -1;
    }
    c->ep->remember_valid_key(got);
  }
  if (c->expected_peer && *c->expected_peer != got) {
    c->fail_text =
        fmt::format("peer is {}, not the dialled {}", id_to_hex(got), id_to_hex(*c->expected_peer));
    return -1;
  }
  c->peer_id = got;
  return 0;
}

// A dialler keeps the host's return token for its next dial of that host.
int recv_new_token_cb(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  auto* c = static_cast<ConnCore*>(ud);
  if (!c->server && c->expected_peer)
    c->ep->return_tokens.put(*c->expected_peer, token->base, token->len);
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_new_token = recv_new_token_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.ack_datagram = ack_datagram_cb;
  cb.lost_datagram = lost_datagram_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg, std::size_t udp_payload) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(cfg.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.max_tx_udp_payload_size = udp_payload;
  // The size is ours to choose by what the path carried (and the peer's limit): each packet is
  // as large as the buffer we give, up to this ceiling. The transport's own discovery stops at
  // 1,452 bytes and would only cost packets; our probes are DATAGRAM frames of the large size.
  s.no_tx_udp_payload_size_shaping = 1;
  s.no_pmtud = 1;
  // No limit of the handshake's own: callers bound their dials, and the idle time-out ends a
  // handshake whose peer never answers.
  s.handshake_timeout = UINT64_MAX;
  s.max_window = cfg.connection_window * 4;
  s.max_stream_window = cfg.stream_window * 4;
  // The transport's CUBIC caps its window at a few times the highest delivery rate it saw
  // times the lowest round trip it saw. A round trip here is mostly the time both ends' strands
  // take to turn a packet around, several times the bare path's least: under load each
  // direction then ran on a fraction of the window its path holds, and the direction whose
  // first samples were luckier ran twice as fast as the other. BBRv2 sizes its window by the
  // bandwidth it measures and the round trip it sees, and paces to it. (A trial of large
  // datagrams sees its losses at the resend, not through BBRv2's recovery time: see
  // flush_packets.)
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  // Fewer acknowledgements per packet received: bulk transfers spend less on them.
  s.ack_thresh = 8;
}

std::uint64_t unadmitted_streams(const TransportConfig& cfg) {
  return std::min(cfg.max_streams_bidi, UNADMITTED_STREAMS_BIDI);
}

std::uint64_t unadmitted_window(const TransportConfig& cfg) {
  return std::min(cfg.connection_window, UNADMITTED_WINDOW);
}

// ngtcp2 starts every transport parameter at zero: each one is set here.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg, std::size_t udp_payload,
                 bool probes, bool admitted) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_window;
  p.initial_max_stream_data_uni = 0;
  // An unadmitted peer's streams together hold one frame at most: the connection's window is
  // what bounds them, and admission extends it.
  p.initial_max_data = admitted ? cfg.connection_window : unadmitted_window(cfg);
  p.initial_max_streams_bidi = admitted ? cfg.max_streams_bidi : unadmitted_streams(cfg);
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_udp_payload_size = udp_payload;
  p.active_connection_id_limit = 8;
  p.ack_delay_exponent = 3;
  p.max_ack_delay = 25 * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = probes ? 65535 : 0;
}

}  // namespace qor::net::detail
