/*
 * Checks that causes and payloads stay reachable through several layers of wrapping and joining,
 * and that identity, not text, decides whether two errors are the same.
 */
#include "utils/error/error.h"

#include <gtest/gtest.h>

namespace jw {
namespace {

const Error ErrSentinel = Error::Sentinel("");
const Error ErrOther = Error::Sentinel("other");

struct Payload {
  int code;
};

TEST(Error, WrapFormatsTextAndKeepsCauseReachable) {
  // Formatting an Error argument is what wraps it, so the sentinel lies two levels below `outer`.
  Error inner = Errorf("unable to update {}: {}", "op", ErrSentinel);
  Error outer = Errorf("failed to start procedure: {}", inner);
  EXPECT_EQ(outer.Message(), "failed to start procedure: unable to update op: ");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrOther));
  // Mentioning an error's text does not wrap it.
  EXPECT_FALSE(Is(Errorf("saw {}", ErrOther.Message()), ErrOther));
  // Equal texts are not the same error.
  EXPECT_FALSE(Is(Error("other"), ErrOther));
}

TEST(Error, JoinSeparatesByLineFeedAndKeepsMembersTestable) {
  EXPECT_FALSE(Join({}).has_value());
  // The joined error has two causes, the first of which wraps ErrOther itself.
  auto joined = Join({Errorf("{}: a", ErrOther), Error("b")});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Message(), "other: a\nb");
  EXPECT_TRUE(Is(*joined, ErrOther));
  EXPECT_TRUE(Is(Errorf("wrapped: {}", *joined), ErrOther));
}

TEST(Error, PayloadFoundThroughChain) {
  Error base = Error::WithPayload("conflict", Payload{409});
  Error wrapped = Errorf("unable to update: {}", Errorf("ctx: {}", base));
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 409);
  // The look-up needs the exact stored type: the payload holds an int but is not one.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(Error("plain")), nullptr);
}

TEST(Error, ErrnoErrorsCarryCode) {
  Error e = ErrnoError(ENOENT, "open /x");
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  // The errno is found through the wrapping error, which has no payload of its own.
  EXPECT_TRUE(IsErrno(Errorf("read: {}", e), ENOENT));
  EXPECT_FALSE(IsErrno(e, EPERM));
  EXPECT_EQ(ErrnoError(ESRCH).Message(), "no such process");
}

TEST(Error, ResultCarriesValueOrError) {
  // Both returns convert to the Result: a plain value on success, what Fail gives on error.
  auto divide = [](int a, int b) -> Result<int> {
    if (b == 0) return Fail("division by zero");
    return a / b;
  };
  EXPECT_EQ(divide(6, 3).value(), 2);
  ASSERT_FALSE(divide(1, 0).has_value());
  EXPECT_EQ(divide(1, 0).error().Message(), "division by zero");
}

}  // namespace
}  // namespace jw
