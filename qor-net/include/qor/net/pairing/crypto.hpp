#pragma once
// The hash and MAC primitives of pairing and the mesh proof, over the packaged libraries:
// libsodium for SHA-256, HMAC-SHA-256 and constant-time comparison, GnuTLS for HMAC-SHA-1 and
// HKDF (libsodium 1.0.18 has neither).

#include <array>
#include <cstdint>
#include <span>

#include "qor/net/pairing/bytes.hpp"

namespace qor::net::pairing {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// Initialises libsodium once per process; every entry point that uses it calls this first.
void ensure_sodium();

Sha1Digest hmac_sha1(ByteView key, ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha256Digest sha256(ByteView data);
// RFC 5869 extract and expand with SHA-256; an empty salt is the RFC's string of zero bytes.
// `out` may be up to 255 * 32 bytes long.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
// Compares in time independent of the contents; different lengths never match.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace qor::net::pairing
