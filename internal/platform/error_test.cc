/*
 * Checks Error's message formats and errno recording, Wrap's retained cause, and HasErrno's walk
 * through a chain of wrapped errors.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velm {
namespace {

TEST(ErrorTest, FromErrnoNamesOperationPathAndLowerCaseReason) {
  Error e = Error::FromErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_EQ(e.errno_value(), ENOENT);
  EXPECT_EQ(Error::FromErrno("statfs", EACCES).message(), "statfs: permission denied");
  // A path is named with single spaces even when it is empty.
  EXPECT_EQ(Error::FromErrno("open", "", ENOENT).message(), "open : no such file or directory");
  EXPECT_EQ(Error::FromErrno("pipe", EMFILE).errno_value(), EMFILE);
}

TEST(ErrorTest, WrapKeepsInnerErrorRetrievable) {
  Error inner("illegal base64 data at input byte 3");
  Error outer = Wrap("decode public key", inner);
  EXPECT_EQ(outer.message(), "decode public key: illegal base64 data at input byte 3");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

TEST(ErrorTest, HasErrnoSearchesTheWholeChain) {
  // ENOSPC sits two wraps deep, and HasErrno must still reach it through the cause chain.
  Error e = Wrap("download x", Wrap("write", Error::FromErrno("write", "/tmp/f", ENOSPC)));
  EXPECT_TRUE(HasErrno(e, ENOSPC));
  EXPECT_FALSE(HasErrno(e, ENOENT));
  // A value of 0 never matches, even though a plain Error's errno_value is 0.
  EXPECT_FALSE(HasErrno(Error("plain"), 0));
}

TEST(ErrorTest, CopiesShareNothingMutable) {
  Error a = Wrap("ctx", Error("inner"));
  // The copy shares the inner error through a pointer to const, so neither copy can alter it.
  Error b = a;
  EXPECT_EQ(b.message(), "ctx: inner");
  EXPECT_EQ(b.cause()->message(), "inner");
}

}  // namespace
}  // namespace velm
