// TLS credentials of an endpoint (its Ed25519 key as a raw public key) and the session of each
// connection, set up for QUIC with the protocols it offers or accepts.

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <fmt/format.h>

#include "endpoint_core.hpp"

namespace qor::net::detail {

using platform::io_fail;

namespace {

struct GnutlsGlobal {
  GnutlsGlobal() { gnutls_global_init(); }
};

// Every key exchange group GnuTLS offers by default, X25519 first: it is the one two of our
// endpoints agree on, and its key share costs the accepting side a fraction of P-256's, which a
// flood of dials makes it compute for each.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:"
    "+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096:+GROUP-FFDHE6144:+GROUP-FFDHE8192:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

int forged_sign_cb(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned,
                   const gnutls_datum_t*, gnutls_datum_t* sig) {
  sig->size = 64;
  sig->data = static_cast<unsigned char*>(gnutls_malloc(64));
  if (sig->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
  std::memset(sig->data, 0, 64);
  sig->data[0] = 1;
  return 0;
}

int forged_info_cb(gnutls_privkey_t, unsigned flags, void*) {
  if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) != 0) return GNUTLS_PK_EDDSA_ED25519;
  if ((flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) != 0) return GNUTLS_SIGN_EDDSA_ED25519;
  if ((flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) != 0)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  return -1;
}

}  // namespace

IoResult<void> EndpointCore::setup_tls() {
  static GnutlsGlobal global;
  EndpointId pub = endpoint_id_of(secret);
  EndpointId shown = foreign_key.value_or(pub);
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pk = nullptr;
  // The credentials take over the certificate's contents (copying the struct) and the key.
  gnutls_pcert_st pcert_store{};
  gnutls_pcert_st* pcert = &pcert_store;
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{secret.data(), static_cast<unsigned>(secret.size())};
  int rv = gnutls_privkey_init(&priv);
  // The public part must be given too: without it this import crashes.
  if (rv == 0 && forge_signature) {
    rv = gnutls_privkey_import_ext4(priv, nullptr, forged_sign_cb, nullptr, nullptr, nullptr,
                                    forged_info_cb, 0);
  } else if (rv == 0) {
    rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  }
  if (rv == 0) rv = gnutls_pubkey_init(&pk);
  gnutls_datum_t sx{shown.data(), static_cast<unsigned>(shown.size())};
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &sx, nullptr);
  if (rv == 0) rv = gnutls_pcert_import_rawpk(pcert, pk, 0);
  if (rv == 0) rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv == 0) rv = gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, priv);
  if (rv < 0) {
    if (priv) gnutls_privkey_deinit(priv);
    return io_fail(err(IoKind::Other, fmt::format("TLS key setup: {}", gnutls_strerror(rv))));
  }
  const char* errpos = nullptr;
  rv = gnutls_priority_init(&prio, PRIORITY, &errpos);
  if (rv < 0)
    return io_fail(err(IoKind::Other, fmt::format("TLS priority: {}", gnutls_strerror(rv))));
  return {};
}

IoResult<void> EndpointCore::setup_session(ConnCore& c) {
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) != 0)
    return io_fail(err(IoKind::Other, "TLS session setup failed"));
  gnutls_priority_set(c.tls, prio);
  gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (c.server) {
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) {
      return io_fail(err(IoKind::Other, "QUIC TLS setup failed"));
    }
    std::vector<gnutls_datum_t> ds;
    for (auto& p : protocols) {
      ds.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
    }
    gnutls_alpn_set_protocols(c.tls, ds.data(), static_cast<unsigned>(ds.size()),
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0) {
      return io_fail(err(IoKind::Other, "QUIC TLS setup failed"));
    }
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(c.offered_alpn.data()),
                     static_cast<unsigned>(c.offered_alpn.size())};
    gnutls_alpn_set_protocols(c.tls, &d, 1, GNUTLS_ALPN_MANDATORY);
  }
  gnutls_session_set_verify_function(c.tls, verify_peer_cb);
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace qor::net::detail
