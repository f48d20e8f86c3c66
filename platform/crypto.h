// Hashes, random values and encodings.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::platform::crypto {

// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);
// The 32 raw bytes.
std::string Sha256(std::string_view data);

// HMAC-SHA256 of `data` under `key` (any length): the 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// `n` bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// `n` characters of the standard base-32 alphabet (A-Z, 2-7).
Result<std::string> RandomBase32(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t n);
// A version-4 UUID in its canonical lower-case form.
Result<std::string> NewUUID();

std::string HexEncode(std::string_view data);

namespace detail {
// Sha256 without the processor's SHA instructions, for tests on machines
// that have them.
std::string PortableSha256(std::string_view data);
}  // namespace detail
std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; fails on anything else.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace brevon::platform::crypto
