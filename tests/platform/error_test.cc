/*
 * Pins down how an Error carries text, a cause, a kind and an errno through layers of wrapping.
 * Errors are built with New, Sys or Wrap and read back through Text, Cause, Kind, Errno and Is.
 * Whole texts are compared, so wording and separators are part of the contract, while Is must go
 * by identity and not by text. A default-constructed Error stands for success, and wrapping it has
 * to stay a success. The last tests cover the helpers ErrnoText and Sprintf.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vantor::platform {
namespace {

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_TRUE(ok.Cause().ok());
  EXPECT_EQ(ok.Errno(), 0);
  // Two successes match each other, though neither was made by New; the next line checks that
  // success does not match a failure.
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(ok.Is(Error::New("x")));
}

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsTheCause) {
  const Error root = Error::New("out of order");
  const Error mid = Error::Wrap("error writing message 3 to logfile", root);
  const Error top = Error::Wrap("put foo", mid);
  EXPECT_EQ(mid.Text(), "error writing message 3 to logfile: out of order");
  EXPECT_EQ(top.Text(), "put foo: error writing message 3 to logfile: out of order");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_TRUE(top.Is(top));
  EXPECT_FALSE(mid.Is(top)) << "a cause is not its wrapper";
  EXPECT_EQ(top.Cause(), mid);
  EXPECT_EQ(top.Cause().Cause(), root);
  // The chain ends in a success value, so a walk along Cause() can stop at the first result that
  // is ok().
  EXPECT_TRUE(root.Cause().ok());
  EXPECT_FALSE(top.ok());
}

TEST(ErrorTest, IdentityIsNotText) {
  const Error a = Error::New("not found");
  const Error b = Error::New("not found");
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(Error::Wrap("read", a).Is(b));
  EXPECT_FALSE(a == b);
  // The copy is what is under test: copies share identity.
  const Error copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.Is(a));
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a.Is(Error())) << "a failure is not success";
}

// A kind is asked by Is() at every level of the chain, alongside the cause,
// and is recognised by identity only.
TEST(ErrorTest, KindIsFoundBesideTheCause) {
  const Error kind = Error::New("log is unusable");
  const Error root = Error::Sys("write", "/f", EIO);
  const Error cause = Error::Wrap("append", root);
  // The kind's text is passed as the context because Wrap does not add it by itself: it appears
  // once in the text below, and the third argument only attaches the identity.
  const Error err = Error::Wrap(kind.Text(), cause, kind);
  EXPECT_EQ(err.Text(), "log is unusable: append: write /f: input/output error");
  EXPECT_EQ(err.Kind(), kind);
  EXPECT_EQ(err.Cause(), cause);
  EXPECT_EQ(err.Errno(), EIO);
  // The kind belongs to the wrapper made with it; the wrapped cause does not take it on.
  EXPECT_TRUE(cause.Kind().ok());

  // A kind that has a cause of its own answers for that too.
  const Error general = Error::New("unavailable");
  const Error kindOfKind = Error::Wrap("log is unusable", general);
  struct Case {
    const char* what;
    Error err;
    Error target;
    bool want;
  } cases[] = {
      {"the kind", err, kind, true},
      {"the cause", err, cause, true},
      {"the cause's cause", err, root, true},
      {"itself", err, err, true},
      {"kind through a wrapper", Error::Wrap("put", Error::Wrap("topic t", err)), kind, true},
      {"cause through a wrapper", Error::Wrap("put", err), root, true},
      {"the kind's cause", Error::Wrap("x", root, kindOfKind), general, true},
      {"same text as the kind", err, Error::New(kind.Text()), false},
      {"the kind is not its errors", kind, err, false},
      {"the cause is not of the kind", cause, kind, false},
      {"plain wrap with the kind's text", Error::Wrap(kind.Text(), cause), kind, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Is(c.target), c.want) << c.what;

  // Neither context nor kind can turn a success into a failure.
  EXPECT_TRUE(Error::Wrap("context", Error(), kind).ok()) << "wrapping success";
  // A success passed as the kind counts as no kind, and the text is that of a plain wrap.
  const Error noKind = Error::Wrap("context", cause, Error());
  EXPECT_EQ(noKind.Text(), "context: append: write /f: input/output error");
  EXPECT_TRUE(noKind.Kind().ok());
}

TEST(ErrorTest, WrapOfSuccessIsSuccess) {
  Error wrapped = Error::Wrap("context", Error());
  EXPECT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped.Text(), "");
}

TEST(ErrorTest, SysReadsOpPathAndLowerCaseReason) {
  struct Case {
    const char* op;
    const char* path;
    int errnum;
    const char* want;
  };
  // An empty path drops the space before it too, giving "getwd:" and not "getwd :". A path with a
  // space in it is not quoted.
  const Case cases[] = {
      {"open", "/x/y", ENOENT, "open /x/y: no such file or directory"},
      {"sync", "/d/f", EIO, "sync /d/f: input/output error"},
      {"getwd", "", EACCES, "getwd: permission denied"},
      {"mkdir", "a b", ENOTDIR, "mkdir a b: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Error err = Error::Sys(c.op, c.path, c.errnum);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Errno(), c.errnum);
  }
}

TEST(ErrorTest, ErrnoIsFoundThroughWrapping) {
  const Error sys = Error::Sys("write", "/f", ENOSPC);
  EXPECT_EQ(Error::Wrap("b", Error::Wrap("a", sys)).Errno(), ENOSPC);
  EXPECT_EQ(Error::Wrap("a", Error::New("plain")).Errno(), 0);
}

TEST(ErrorTest, ErrnoTextStartsLowerCase) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  std::string unknown = ErrnoText(123456);
  ASSERT_FALSE(unknown.empty());
  // Only the first letter is checked, as the wording for an unassigned number is up to the C
  // library.
  EXPECT_EQ(unknown[0], 'u') << unknown;
}

TEST(ErrorTest, SprintfFormatsShortAndLongTexts) {
  EXPECT_EQ(Sprintf("%s#%d", "foo", 3), "foo#3");
  EXPECT_EQ(Sprintf("%s", ""), "");
  std::string big(1000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");
  // Around the size of the first pass's buffer, with an argument after the
  // long one, which a second pass must read again from the start.
  for (size_t len : {250u, 251u, 252u, 253u, 254u, 255u, 256u, 1000u, 70000u}) {
    // The suffix "|42" adds three characters, so 252 gives 255 characters, or 256 bytes with the
    // terminating null, and 253 gives one more. The lengths cross that boundary one byte at a
    // time.
    std::string text(len, 'y');
    EXPECT_EQ(Sprintf("%s|%d", text.c_str(), 42), text + "|42") << len;
  }
}

}  // namespace
}  // namespace vantor::platform
