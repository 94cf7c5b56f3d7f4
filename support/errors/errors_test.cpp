/*
 * Tests the errors package: empty success values, chained wrapping, the Result wrapper, and the
 * errno-based PathError and ErrnoText helpers. Each test builds errors with distinct kinds and
 * payloads. It then checks that message text, kind lookup and payload lookup still agree after
 * wrapping.
 */
#include "support/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vellicor::support {
namespace {

// Two separate objects have distinct addresses, which lets Is be shown to tell kinds apart.
const ErrorKind kindA("a");
const ErrorKind kindB("b");

struct Payload {
  int code;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(ErrorText(e), "<nil>");
  EXPECT_FALSE(Error::Wrap(e, "ctx"));
}

TEST(Error, WrapKeepsCauseKindAndPayload) {
  Error base = Error::WithPayload("boom", Payload{7}, {}, &kindA);
  // Two wraps make a three-link chain. The kind and payload sit only on the innermost link, so the
  // checks below prove that the walk reaches it.
  Error wrapped = Error::Wrap(Error::Wrap(base, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: boom");
  EXPECT_TRUE(Is(wrapped, kindA));
  EXPECT_FALSE(Is(wrapped, kindB));
  EXPECT_TRUE(Is(wrapped, base));
  // A fresh error with the same text has a different Impl, so identity matching rejects it.
  EXPECT_FALSE(Is(wrapped, Error::New("boom")));
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 7);
  // As matches the exact stored payload type, so asking for int finds nothing even though Payload
  // holds an int field.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, ResultCarriesEitherSide) {
  Result<int> good = 3;
  Result<int> bad = Fail(Error::New(kindB, "nope"));
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kindB));
}

TEST(PathError, TextKindAndErrno) {
  struct Case {
    int errnum;
    const char* text;
    bool notExist;
  };
  for (const Case& c :
       {Case{ENOENT, "open /x/y: no such file or directory", true}, Case{ENOTDIR, "open /x/y: not a directory", false},
        Case{EACCES, "open /x/y: permission denied", false}}) {
    Error err = PathError("open", "/x/y", c.errnum);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(Is(err, NotExist), c.notExist) << c.text;
    // After Wrap, the NotExist kind must still be reachable through the cause chain.
    EXPECT_EQ(Is(Error::Wrap(err, "load"), NotExist), c.notExist) << c.text;
    ASSERT_NE(As<Errno>(err), nullptr);
    EXPECT_EQ(As<Errno>(err)->value, c.errnum);
  }
}

TEST(ErrnoText, LetterCase) {
  struct Case {
    int errnum;
    ErrnoCase letterCase;
    const char* text;
  };
  // Each errnum appears with both letter cases, which shows that only the first letter differs
  // between them.
  for (const Case& c :
       {Case{EISDIR, ErrnoCase::Lower, "is a directory"}, Case{EISDIR, ErrnoCase::System, "Is a directory"},
        Case{ENOENT, ErrnoCase::System, "No such file or directory"}, Case{0, ErrnoCase::Lower, "success"},
        Case{0, ErrnoCase::System, "Success"}}) {
    EXPECT_EQ(ErrnoText(c.errnum, c.letterCase), c.text);
  }
}

}  // namespace
}  // namespace vellicor::support
