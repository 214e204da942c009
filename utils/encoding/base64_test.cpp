/*
 * Compares both encoders with fixed texts, decodes those texts back, and checks which unusual
 * inputs the standard decoder accepts or refuses, with the exact error message.
 */
#include "utils/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jw {
namespace {

// Every remainder of the length modulo three, and bytes that need the last
// characters of each alphabet.
TEST(Base64, EncodesEachAlphabetAndDecodesItBack) {
  struct Case {
    std::string data, standard, url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are the two characters
  // in which the alphabets differ. The explicit length keeps the leading zero byte, which would
  // otherwise end the string.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.data), c.standard);
    EXPECT_EQ(Base64URLEncode(c.data), c.url);
    auto standard = Base64Decode(c.standard);
    ASSERT_TRUE(standard) << standard.error().Message();
    EXPECT_EQ(*standard, c.data);
    auto url = Base64URLDecode(c.url);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.data);
  }
}

TEST(Base64, DecodingSkipsLineBreaksAndRefusesWhatNoEncoderWrites) {
  // The three groups decode to "foo", "bar" and "a"; the line breaks and the space add no bits.
  auto wrapped = Base64Decode("Zm9v\nYmFy\r\n YQ==");
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  EXPECT_EQ(*wrapped, "foobara");
  auto unpadded = Base64Decode("Zm8");
  ASSERT_TRUE(unpadded) << unpadded.error().Message();
  EXPECT_EQ(*unpadded, "fo");

  struct Case {
    std::string text, error;
  };
  // A lone character leaves six bits over, less than a byte, and fails at the end; a bad character
  // fails at its zero-based position.
  const std::vector<Case> bad = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"-_-_", "illegal base64 data at input byte 0"},  // the URL alphabet
      {"Z", "illegal base64 data at end of input"},
      {"Zm9vY", "illegal base64 data at end of input"},
      {"Zg===", "illegal base64 data at end of input"},
  };
  for (const Case& c : bad) {
    auto got = Base64Decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace jw
