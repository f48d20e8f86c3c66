/*
 * Computes SHA-256, HMAC, hexadecimal and base64 in memory, and draws random values from the
 * kernel with getrandom. Digests run through Sha256With, which takes the block routine as an
 * argument: Sha256 picks one per process from the processor's features, while PortableSha256
 * forces the plain C++ one. HMAC and the hexadecimal digest build on Sha256. The random text forms
 * and UUIDs build on RandomBytes and pass its error on unchanged. Digests are raw bytes held in a
 * std::string, so they may contain NULs.
 */
#include "platform/crypto.h"

#include <sys/random.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

// None of this calls a crypto library: loading one cost every program
// about 1.6 ms of start-up in relocations and page faults, and its first
// digest as much again in setting up its provider tables, while these hash
// short texts (paths, ids, documents) and the kernel's random source is the
// one the library would draw on.

namespace brevon::platform::crypto {

namespace {

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Folds one 64-byte block into the running state `h`. The block needs no alignment, because its
// words are put together byte by byte.
void Sha256Block(uint32_t h[8], const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are big-endian whatever the host's byte order: bytes 61 62 63 80 become 0x61626380.
    w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) |
           uint32_t{p[4 * i + 3]};
  }
  // Each later word mixes four earlier ones; the unsigned sums wrap modulo 2^32, which the
  // algorithm relies on.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // `k` is the eighth working variable, since `h` already names the state.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        k + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

void PortableBlocks(uint32_t h[8], const unsigned char* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) Sha256Block(h, p);
}

using BlocksFn = void (*)(uint32_t h[8], const unsigned char* p, size_t blocks);

#if defined(__x86_64__)
// The processor's SHA instructions: several times the portable rounds'
// speed, for the few long texts (screenshots) hashed.
__attribute__((target("sha,sse4.1"))) void ShaExtensionBlocks(uint32_t h[8], const unsigned char* p, size_t blocks) {
  // Reverses the bytes within each 32-bit lane, so loaded words come out big-endian as in
  // Sha256Block.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The SHA instructions want the state split as ABEF and CDGH, not in the order of `h`. The notes
  // on the right name the lanes from highest to lowest.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0])), 0xB1);     // CDAB
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4])), 0x1B);  // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                                    // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                                         // CDGH
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef = state0, cdgh = state1;
    // A ring of the last sixteen schedule words, four to a vector; slot i % 4 is overwritten once
    // its words are sixteen back.
    __m128i w[4];
    for (int i = 0; i < 16; ++i) {
      __m128i m;
      if (i < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), byte_swap);
      } else {
        // w[i % 4] holds the words sixteen back, the next slots those
        // twelve, eight and four back.
        m = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
        // Adds the words seven back, which straddle two vectors: for i = 4, which makes words 16
        // to 19, these are words 9 to 12.
        m = _mm_add_epi32(m, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
        // This must come last: it needs the finished sum, as words 18 and 19 depend on words 16
        // and 17 made in the same step.
        m = _mm_sha256msg2_epu32(m, w[(i + 3) % 4]);
      }
      w[i % 4] = m;
      __m128i k = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * i])));
      // Each call runs two rounds on the low two lanes of `k`, so the shuffle then brings the
      // upper two down. After two rounds the old ABEF serves as the new CDGH, which is why the two
      // states swap roles without being copied.
      state1 = _mm_sha256rnds2_epu32(state1, state0, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, k);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Undoes the split, so `h` is again in plain order and the next call, or the digest, can read
  // it.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// ShaExtensionBlocks needs all three features: SHA for the rounds, SSSE3 for the byte shuffle and
// alignr, SSE4.1 for the blend. On a processor without one of them it would stop on an illegal
// instruction, so a missing feature or an unsupported cpuid leaf falls back to PortableBlocks.
BlocksFn FastestBlocks() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & (1u << 29)) == 0) return PortableBlocks;  // SHA
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 19)) == 0 || (c & (1u << 9)) == 0) {
    return PortableBlocks;  // SSE4.1, SSSE3
  }
  return ShaExtensionBlocks;
}
#else
BlocksFn FastestBlocks() { return PortableBlocks; }
#endif

// Hashes the whole blocks straight from `data` without copying, then the padded tail from a small
// buffer. `blocks` must update `h` in place, as its state carries over between the two calls.
std::string Sha256With(std::string_view data, BlocksFn blocks) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t whole = data.size() / 64;
  if (whole > 0) blocks(h, p, whole);
  // The tail, the 0x80 marker and the length in bits fill one or two blocks.
  const size_t n = data.size() % 64;
  unsigned char last[128] = {};
  // The test keeps a null pointer from an empty view away from memcpy.
  if (n > 0) std::memcpy(last, p + 64 * whole, n);
  last[n] = 0x80;
  // The 9 is the marker byte plus the eight length bytes: a tail of 55 still fits one block, and a
  // tail of 56 needs two.
  const size_t count = n + 9 <= 64 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Written backwards from the block's end, which makes the length big-endian: three bytes of data
  // leave 24 in the last byte.
  for (int i = 0; i < 8; ++i) last[count * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  blocks(h, last, count);
  std::string out(32, '\0');
  for (int i = 0; i < 32; ++i) out[i] = static_cast<char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  // Initialised once, on the first digest, and safely so when several threads arrive together.
  static const BlocksFn blocks = FastestBlocks();
  return Sha256With(data, blocks);
}

namespace detail {
std::string PortableSha256(std::string_view data) { return Sha256With(data, PortableBlocks); }
}  // namespace detail

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  // A key of 65 bytes shrinks to its 32-byte digest, while one of 64 is used as it is. Either way
  // it is then filled with zeros to exactly one block.
  std::string k = key.size() > kBlock ? Sha256(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0');
  std::string outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // The padded key must come first in both hashes; the outer one covers the inner digest, not the
  // data.
  inner.append(data);
  outer.append(Sha256(inner));
  return Sha256(outer);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a negative char would give a negative index into kHex. Byte 0xAB
  // gives "ab".
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Loops because getrandom may return fewer bytes than asked for. An interrupted call is repeated,
// and a return of zero counts as failure so the loop cannot spin. With `n` zero no call is made
// and the result is empty.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail("crypto/rand: the random source failed");
    got += static_cast<size_t>(r);
  }
  return out;
}

// One random byte is spent per character, of which five bits are used, so `n` characters carry 5n
// random bits.
Result<std::string> RandomBase32(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  std::string out;
  out.reserve(n);
  // 32 divides 256, so taking the low five bits keeps every symbol equally likely.
  for (unsigned char c : *bytes) out.push_back(kAlphabet[c & 31]);
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

Result<std::string> NewUUID() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string& b = *bytes;
  // Sets the version digit to 4 and keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the variant: 0xFF becomes 0xBF. That leaves 122 random bits.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kBase64 at compile time; bytes outside the alphabet map to -1. Stopping at 64 leaves out
// the string's closing NUL.
constexpr std::array<int8_t, 256> Base64Values() {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kBase64Values = Base64Values();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become 24 bits, read as four six-bit indexes: "foo" is 0x666F6F, giving 25, 38,
    // 61, 47, or "Zm9v".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kBase64[(v >> s) & 63]);
  }
  // One byte left over gives two symbols and "==", two give three symbols and "=". The missing
  // bytes count as zeros: "f" becomes "Zg==".
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Checks the whole text before decoding any of it, so the second loop never looks up a byte whose
// value is -1. Empty text decodes to an empty string.
Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [] { return Fail("illegal base64 data"); };
  if (text.size() % 4 != 0) return bad();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "=" may stand only in the last two places, and in the last but one only when another
    // follows. The subtraction cannot wrap, since the text here has at least four characters.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text[text.size() - 1] == '='));
    if (!ok) return bad();
  }
  std::string out;
  out.reserve(3 * (text.size() / 4));
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    // Padding counts as zero bits; the bytes it stands for are dropped below.
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      v = (v << 6) | (c == '=' ? 0u : static_cast<uint32_t>(kBase64Values[static_cast<unsigned char>(c)]));
    }
    // Each group yields three bytes, padded or not: "Zg==" gives 66 00 00, and the resize at the
    // end removes the last two.
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace brevon::platform::crypto
