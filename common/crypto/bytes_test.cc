/*
 * Tests the byte helpers and digests. Base64 is checked against known vectors in both directions
 * and against malformed inputs. Hex gets a round trip with case-insensitive decoding. RandomBytes
 * is checked for length and variation, SecretBytes for being emptied by a move, and Hasher for
 * known answers and its restart after Finish.
 */
#include "common/crypto/bytes.h"

#include <gtest/gtest.h>

#include "common/crypto/digest.h"

namespace vireth::common::crypto {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d.ok()) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64Test, RejectsMalformedInput) {
  // Each case fails differently: length 3, data after '=', '=' in position 1, a trailing newline
  // (length 5), '-' outside the alphabet, and '=' at the start.
  for (std::string_view bad : {"Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(HexTest, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  // Upper-case input decodes, although HexEncode itself writes lower case.
  EXPECT_EQ(HexDecode("00AB10").value(), std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(RandomBytesTest, GivesRequestedLengthAndVaries) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws coincide with chance 2^-256, so a failure here means the source
  // is not varying.
  EXPECT_NE(*a, *b);
}

TEST(SecretBytesTest, MovedFromIsEmpty) {
  SecretBytes a(std::string_view("key material"));
  SecretBytes b(std::move(a));
  // a is empty because the move constructor wipes its source.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.view(), "key material");
  b.Wipe();
  EXPECT_TRUE(b.empty());
}

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(HexEncode(DigestBytes(Sha256(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(DigestBytes(Sha256("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(DigestBytes(Sha1("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto h = Hasher::New(HashAlgorithm::kSha256);
  ASSERT_TRUE(h.ok());
  h->Update("a");
  h->Update("bc");
  EXPECT_EQ(h->Finish(), DigestBytes(Sha256("abc")));
  // Finish re-initialises the context, so a fresh Update after it yields the plain digest of "abc"
  // again.
  h->Update("abc");  // starts over after Finish
  EXPECT_EQ(h->Finish(), DigestBytes(Sha256("abc")));
}

}  // namespace
}  // namespace vireth::common::crypto
