/*
 * Checks the hashes, HMAC and base64 against published vectors and against OpenSSL, which serves
 * as the reference, and checks that long random requests are filled. SHA-256 is tested through
 * both Sha256 and PortableSha256, so the portable rounds are covered even where the processor's
 * instructions would be chosen. Inputs are built by fixed formulas, so a failure repeats from one
 * run to the next.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brevon::platform {
namespace {

// The library's digest, called directly, as the reference.
std::string LibrarySha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The 56-byte text is the shortest whose padding spills into a second block. The million bytes are
// exactly 15625 blocks, so there the last block is padding alone.
TEST(CryptoSha256, PublishedVectors) {
  struct Case {
    std::string in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::Sha256Hex(c.in), c.hex) << c.in.size() << " bytes";
    EXPECT_EQ(crypto::HexEncode(crypto::detail::PortableSha256(c.in)), c.hex) << c.in.size() << " bytes, portable";
  }
}

// Every length whose padding falls differently within the last one or two
// blocks, and lengths on either side of where long texts go to the library.
TEST(CryptoSha256, AgreesWithTheLibraryAtEveryPaddingShape) {
  std::string data;
  uint32_t x = 12345;
  for (size_t i = 0; i < 70000; ++i) {
    // A linear generator with a fixed seed. Its low bits repeat after short periods, so the byte
    // is taken from higher up.
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<char>(x >> 23));
  }
  std::vector<size_t> sizes;
  // Lengths up to 200 cover each tail from 0 to 63 bytes after zero, one and two whole blocks.
  for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (size_t n : {1000u, 4096u, 65535u, 65536u, 65537u, 70000u}) sizes.push_back(n);
  for (size_t n : sizes) {
    const std::string in = data.substr(0, n);
    const std::string want = LibrarySha256(in);
    EXPECT_EQ(crypto::Sha256(in), want) << n << " bytes";
    EXPECT_EQ(crypto::detail::PortableSha256(in), want) << n << " bytes, portable";
  }
}

// The bytes the library decodes `text` to, padding dropped.
std::string LibraryBase64Decode(const std::string& text) {
  // EVP_DecodeBlock writes three bytes for each group and counts padding as zero bytes, so those
  // are taken off here before comparing.
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  out.resize(static_cast<size_t>(std::max(n, 0)));
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(out.size() - pad);
  return out;
}

// RFC 4231's cases 1, 2 and 6 (a key longer than a block is hashed first),
// then the library's HMAC over keys and messages around the block size.
TEST(CryptoHmac, PublishedVectorsAndTheLibrary) {
  EXPECT_EQ(crypto::HexEncode(crypto::HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(crypto::HexEncode(crypto::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(crypto::HexEncode(
                crypto::HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Keys of 64 and 65 bytes stand on either side of the point where the key is hashed first. The
  // inner hash covers 64 bytes more than the data, so 55 and 56 data bytes again separate one
  // final block from two.
  for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
    for (size_t data_len : {0, 55, 56, 64, 1000}) {
      const std::string key(key_len, static_cast<char>('k' + key_len % 7));
      const std::string data(data_len, static_cast<char>('d' + data_len % 5));
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      // Asserted, because `md` and `len` hold nothing to compare when the call fails.
      ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len),
                nullptr);
      EXPECT_EQ(crypto::HmacSha256(key, data), std::string(reinterpret_cast<const char*>(md), len))
          << key_len << " key bytes, " << data_len << " data bytes";
    }
  }
}

// "f", "fo" and "foo" cover the three tail lengths. The last case gives its length explicitly,
// since its zero byte would otherwise end the string, and shows that a real trailing zero is not
// mistaken for padding.
TEST(CryptoBase64, PublishedVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(crypto::Base64Encode(plain), coded);
    auto back = crypto::Base64Decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(*back, plain);
  }
}

// Every byte value in every position of the last group, and the bits a
// padded group leaves over, which decoding ignores as the library does.
TEST(CryptoBase64, AgreesWithTheLibrary) {
  std::string data;
  // Since 7 shares no factor with 256, the first 256 steps produce each byte value once.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  for (size_t n = 0; n <= data.size(); ++n) {
    // Taken from the end of `data`, so each length starts at a different byte and the groups shift
    // with it.
    const std::string in = data.substr(data.size() - n);
    const std::string coded = crypto::Base64Encode(in);
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator just
    // past these characters.
    std::string lib(4 * ((n + 2) / 3), '\0');
    lib.resize(
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(lib.data()),
                                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n))));
    EXPECT_EQ(coded, lib) << n;
    EXPECT_EQ(*crypto::Base64Decode(coded), in) << n;
  }
  // Three of the padded texts end in leftover bits that are not zero: "Zh==" still decodes to "f",
  // just as "Zg==" does. The "/" and "+" texts exercise the two highest values.
  for (const std::string loose : {"Zh==", "Zm9=", "Zm/=", "////", "+++="}) {
    auto got = crypto::Base64Decode(loose);
    ASSERT_TRUE(got.has_value()) << loose;
    EXPECT_EQ(*got, LibraryBase64Decode(loose)) << loose;
  }
  // These break the rules one way or another: a length that is not a multiple of four, "=" too
  // early or in the middle, white space, the "-" and "_" of the URL alphabet, and three padding
  // signs.
  for (const char* wrong : {"Zg", "Zg=", "=Zg=", "Z=g=", "Zg==Zg==", "Zg= ", "Zm9v\n", "Zm-v", "Zm_v", "Z==="}) {
    EXPECT_FALSE(crypto::Base64Decode(wrong).has_value()) << wrong;
  }
}

// A long request is filled to its end even when the source hands it out in
// parts.
TEST(CryptoRandom, FillsLongRequests) {
  auto bytes = crypto::RandomBytes(1 << 20);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), size_t{1} << 20);
  // The buffer starts out as zeros, so an end left unfilled would show here; 64 random bytes are
  // all zero with a chance of 2^-512.
  EXPECT_NE(bytes->substr(bytes->size() - 64), std::string(64, '\0'));
  EXPECT_EQ(crypto::RandomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace brevon::platform
