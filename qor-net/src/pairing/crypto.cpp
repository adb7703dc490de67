// The pairing hash and MAC primitives over libsodium and GnuTLS, and the UTF-8 check of wire
// text. A failure of the libraries themselves ends the process: carrying on would give wrong keys.

#include "qor/net/pairing/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace qor::net::pairing {

namespace {

// The primitives below cannot fail for valid arguments; a failure means the library itself is
// broken, and carrying on would produce wrong keys.
[[noreturn]] void crypto_broken() {
  std::abort();
}

gnutls_datum_t datum(ByteView v) {
  // GnuTLS never writes through the key and salt datums it is given.
  return gnutls_datum_t{const_cast<unsigned char*>(v.data()), static_cast<unsigned int>(v.size())};
}

}  // namespace

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) crypto_broken();
  });
}

bool is_valid_utf8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Sha1Digest hmac_sha1(ByteView key, ByteView data) {
  Sha1Digest out{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), data.data(), data.size(),
                       out.data()) != 0)
    crypto_broken();
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  Sha256Digest out{};
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Sha256Digest sha256(ByteView data) {
  ensure_sodium();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  static constexpr std::uint8_t zero_salt[32] = {};
  if (salt.empty()) salt = ByteView(zero_salt, sizeof zero_salt);
  std::uint8_t prk[32];
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t s = datum(salt);
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &s, prk) != 0) crypto_broken();
  gnutls_datum_t prk_d{prk, sizeof prk};
  gnutls_datum_t info_d = datum(info);
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size()) != 0)
    crypto_broken();
  ensure_sodium();
  sodium_memzero(prk, sizeof prk);
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qor::net::pairing
