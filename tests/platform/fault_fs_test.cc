/*
 * Checks that the fault layer counts calls per operation and passes them to the real file system
 * unless a planned fault catches them. The fixture builds a small tree through Default() and looks
 * at results outside the layer, so neither uses up a plan nor changes a count. FailNth, FailFrom
 * and ShortWrite plan faults, numbering calls from the moment of planning, and Reset drops what is
 * still planned. Files opened through the layer stay tied to its plans, even once the layer itself
 * is gone.
 */
#include "tests/support/fault_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/platform/scratch_dir.h"

namespace vantor::platform::fs {
namespace {

using platform::testing::ScratchDir;

class FaultFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Default().MkdirAll(dir_ / "d", 0755).ok());
    WriteFile("f", "hello");
    // The link target is relative and resolves against the directory that holds the link, so "l"
    // leads to the "f" beside it.
    ASSERT_EQ(::symlink("f", (dir_ / "l").c_str()), 0);
  }

  void WriteFile(const std::string& name, std::string_view data) {
    auto f = Default().Create(dir_ / name, 0644);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(data).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  // A failed read becomes its error text in angle brackets, so a comparison fails with the reason
  // in view instead of dereferencing an empty result.
  std::string Contents(const std::string& name) {
    auto data = Default().ReadFile(dir_ / name);
    return data ? *data : "<" + data.error().Text() + ">";
  }
  // access() follows symbolic links, so a link whose target is gone counts as absent.
  bool Exists(const std::string& name) { return ::access((dir_ / name).c_str(), F_OK) == 0; }

  std::unique_ptr<File> OpenF() {
    auto f = faulty_.OpenRegular(dir_ / "f", true);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : nullptr;
  }

  ScratchDir dir_;
  FaultFileSystem faulty_;
};

// One case per operation: how to call it once through the fault file system,
// and the text an injected EIO must carry before ": <reason>".
struct OpCase {
  const char* name;
  Op op;
  std::function<Error()> call;
  std::string want;
};

TEST_F(FaultFsTest, FailNthFailsExactlyThatCallOfEachOperation) {
  std::unique_ptr<File> file;  // opened on first use by the File cases
  // Opening goes through faulty_ and so counts as an OpenRegular call. That happens in the first
  // File case, before the OpenRegular case takes its own starting count.
  auto F = [&]() -> File& {
    if (!file) file = OpenF();
    return *file;
  };
  auto& fs = faulty_;
  const ScratchDir& d = dir_;
  const OpCase cases[] = {
      {"Write", Op::Write, [&] { return F().Write("x"); }, "write " + (d / "f")},
      {"Sync", Op::Sync, [&] { return F().Sync(); }, "sync " + (d / "f")},
      {"DataSync", Op::DataSync, [&] { return F().DataSync(); }, "sync " + (d / "f")},
      {"Truncate", Op::Truncate, [&] { return F().Truncate(5); }, "truncate " + (d / "f")},
      {"SeekEnd", Op::SeekEnd, [&] { return F().SeekEnd().err(); }, "seek " + (d / "f")},
      {"ReadAt", Op::ReadAt,
       [&] {
         char b[4];
         return F().ReadAt(0, b, sizeof b).err();
       },
       "read " + (d / "f")},
      {"Info", Op::Info, [&] { return F().Info().err(); }, "stat " + (d / "f")},
      {"OpenRegular", Op::OpenRegular, [&] { return fs.OpenRegular(d / "f", false).err(); },
       "open " + (d / "f")},
      {"Create", Op::Create, [&] { return fs.Create(d / "c", 0644).err(); }, "open " + (d / "c")},
      {"OpenWriteOnly", Op::OpenWriteOnly, [&] { return fs.OpenWriteOnly(d / "f").err(); },
       "open " + (d / "f")},
      {"ReadFile", Op::ReadFile, [&] { return fs.ReadFile(d / "f").err(); }, "read " + (d / "f")},
      {"ReadDir", Op::ReadDir, [&] { return fs.ReadDir(d.path()).err(); }, "open " + d.path()},
      {"Lstat", Op::Lstat, [&] { return fs.Lstat(d / "l").err(); }, "lstat " + (d / "l")},
      {"Stat", Op::Stat, [&] { return fs.Stat(d / "l").err(); }, "stat " + (d / "l")},
      {"MkdirAll", Op::MkdirAll, [&] { return fs.MkdirAll(d / "d/e", 0755); }, "mkdir " + (d / "d/e")},
      {"Rename", Op::Rename,
       [&] {
         // Made anew for each call, since a rename that passed has moved the file away. WriteFile
         // bypasses faulty_, so this adds nothing to its counts.
         WriteFile("r1", "r");
         return fs.Rename(d / "r1", d / "r2");
       },
       "rename " + (d / "r1") + " " + (d / "r2")},
      {"Remove", Op::Remove,
       [&] {
         // Each call needs a file to remove, because the passing first call has already deleted
         // the previous one.
         WriteFile("gone", "g");
         return fs.Remove(d / "gone");
       },
       "remove " + (d / "gone")},
      {"SyncDir", Op::SyncDir, [&] { return fs.SyncDir(d.path()); }, "sync " + d.path()},
      {"Getwd", Op::Getwd, [&] { return fs.Getwd().err(); }, "getwd"},
      {"Readlink", Op::Readlink, [&] { return fs.Readlink(d / "l").err(); }, "readlink " + (d / "l")},
      // Close last: the file it closes is the one the cases above share.
      {"Close", Op::Close, [&] { return F().Close(); }, "close " + (d / "f")},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have used the same operation, so counts are compared with a starting
    // value. OpenRegular, for one, starts at 1 because of the shared file.
    int before = faulty_.Count(c.op);
    // Planning the second call shows both edges: the first must pass, so the fault is not early,
    // and the third must pass, so it does not repeat.
    faulty_.FailNth(c.op, 2, EIO);
    Error first = c.call();
    EXPECT_TRUE(first.ok()) << first.Text();
    Error second = c.call();
    EXPECT_EQ(second.Text(), c.want + ": input/output error");
    EXPECT_EQ(second.Errno(), EIO);
    if (c.op != Op::Close) {  // a closed file stays closed; a second close is a no-op anyway
      Error third = c.call();
      EXPECT_TRUE(third.ok()) << third.Text();
      // The call that failed by plan is counted like the two that passed.
      EXPECT_EQ(faulty_.Count(c.op), before + 3);
    } else {
      EXPECT_EQ(faulty_.Count(c.op), before + 2);
    }
  }
}

TEST_F(FaultFsTest, FailedCallLeavesTheFileSystemUnchanged) {
  // One operation made to fail, and a check on the real tree that it had no effect. For Create on
  // an existing file this means the fault must strike before the file is emptied.
  struct Case {
    const char* name;
    Op op;
    std::function<Error()> call;
    std::function<void()> check;
  };
  std::unique_ptr<File> f = OpenF();
  ASSERT_NE(f, nullptr);
  const Case cases[] = {
      {"Write", Op::Write, [&] { return f->Write("XYZ"); }, [&] { EXPECT_EQ(Contents("f"), "hello"); }},
      {"Truncate", Op::Truncate, [&] { return f->Truncate(1); }, [&] { EXPECT_EQ(Contents("f"), "hello"); }},
      {"Create", Op::Create, [&] { return faulty_.Create(dir_ / "f", 0644).err(); },
       [&] { EXPECT_EQ(Contents("f"), "hello"); }},
      {"CreateNew", Op::Create, [&] { return faulty_.Create(dir_ / "new", 0644).err(); },
       [&] { EXPECT_FALSE(Exists("new")); }},
      {"MkdirAll", Op::MkdirAll, [&] { return faulty_.MkdirAll(dir_ / "m/n", 0755); },
       [&] { EXPECT_FALSE(Exists("m")); }},
      {"Rename", Op::Rename, [&] { return faulty_.Rename(dir_ / "f", dir_ / "g"); },
       [&] {
         EXPECT_TRUE(Exists("f"));
         EXPECT_FALSE(Exists("g"));
       }},
      {"Remove", Op::Remove, [&] { return faulty_.Remove(dir_ / "f"); }, [&] { EXPECT_TRUE(Exists("f")); }},
  };
  // The cases share one tree and run in order. Each relies on the earlier ones having changed
  // nothing, so "f" must still be there with "hello" when Remove is reached.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faulty_.FailNth(c.op, 1, ENOSPC);
    Error err = c.call();
    EXPECT_EQ(err.Errno(), ENOSPC) << err.Text();
    EXPECT_NE(err.Text().find("no space left on device"), std::string::npos) << err.Text();
    c.check();
  }
}

TEST_F(FaultFsTest, FaultsCountFromWhenTheyArePlanned) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(faulty_.Stat(dir_ / "f"));
  faulty_.FailNth(Op::Stat, 1);
  EXPECT_FALSE(faulty_.Stat(dir_ / "f"));  // the 4th call overall, the 1st from the plan
  EXPECT_TRUE(faulty_.Stat(dir_ / "f"));
  // Three calls before the plan, the failed one and the one after it: counts run over the whole
  // life of the layer, while plans start from when they are made.
  EXPECT_EQ(faulty_.Count(Op::Stat), 5);
}

TEST_F(FaultFsTest, SeveralPlansForOneOperationEachFireOnce) {
  // The later call is planned first, to show that order of planning does not matter. Both plans
  // count from the same point, and the call failed by one still counts for the other, so calls 1
  // and 3 fail.
  faulty_.FailNth(Op::Lstat, 3, EACCES);
  faulty_.FailNth(Op::Lstat, 1, EPERM);
  std::vector<int> errnos;
  for (int i = 0; i < 4; ++i) errnos.push_back(faulty_.Lstat(dir_ / "f").err().Errno());
  EXPECT_EQ(errnos, (std::vector<int>{EPERM, 0, EACCES, 0}));
}

TEST_F(FaultFsTest, FailFromFailsEveryLaterCallUntilReset) {
  auto f = OpenF();
  ASSERT_NE(f, nullptr);
  faulty_.FailFrom(Op::Sync, 2, EROFS);
  EXPECT_TRUE(f->Sync().ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f->Sync().Errno(), EROFS);
  EXPECT_TRUE(f->DataSync().ok()) << "a plan for Sync must not touch DataSync";
  faulty_.Reset();
  EXPECT_TRUE(f->Sync().ok());
  // One passing sync, three failed ones and one after the reset make 5, so Reset drops plans but
  // keeps counts. The DataSync call is not among them.
  EXPECT_EQ(faulty_.Count(Op::Sync), 5);
}

TEST_F(FaultFsTest, ShortWriteKeepsAPrefixThenFails) {
  struct Case {
    const char* name;
    // How many bytes of the failing write still reach the file. A value beyond the data is capped
    // at its length, and the write reports an error all the same.
    size_t keep;
    std::string want;
  };
  const Case cases[] = {
      {"Prefix", 3, "abc"},
      {"Nothing", 0, ""},
      {"KeepBeyondTheData", 100, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Create empties the "w" left by the previous case, so each case starts from no bytes.
    auto f = faulty_.Create(dir_ / "w", 0644);
    ASSERT_TRUE(f);
    faulty_.ShortWrite(2, c.keep, ENOSPC);
    ASSERT_TRUE((*f)->Write("").ok());  // the first write from now passes
    Error err = (*f)->Write("abcdef");
    EXPECT_EQ(err.Text(), "write " + (dir_ / "w") + ": no space left on device");
    EXPECT_EQ(Contents("w"), c.want);
    // The plan is spent, and this write lands right behind the kept prefix: keeping 3 of "abcdef"
    // and adding "!" gives "abc!".
    ASSERT_TRUE((*f)->Write("!").ok());
    EXPECT_EQ(Contents("w"), c.want + "!");
  }
}

TEST_F(FaultFsTest, FailNthWinsOverShortWriteOfTheSameCall) {
  auto f = faulty_.Create(dir_ / "w", 0644);
  ASSERT_TRUE(f);
  faulty_.ShortWrite(1, 2);
  faulty_.FailNth(Op::Write, 1, EDQUOT);
  // Had the short write applied, "ab" would be in the file; the outright failure leaves nothing.
  EXPECT_EQ((*f)->Write("abcdef").Errno(), EDQUOT);
  EXPECT_EQ(Contents("w"), "");
  EXPECT_TRUE((*f)->Write("xy").ok()) << "the short write was planned for the call that already failed";
  EXPECT_EQ(Contents("w"), "xy");
}

TEST_F(FaultFsTest, ResetForgetsShortWrites) {
  auto f = faulty_.Create(dir_ / "w", 0644);
  ASSERT_TRUE(f);
  faulty_.ShortWrite(1, 1);
  faulty_.Reset();
  EXPECT_TRUE((*f)->Write("abc").ok());
  // With the plan still in force the write would have failed and left only "a".
  EXPECT_EQ(Contents("w"), "abc");
}

TEST_F(FaultFsTest, WithoutFaultsEveryCallPassesThrough) {
  auto entries = faulty_.ReadDir(dir_.path());
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  // The order is compared as well as the content: entries come sorted by name, and the link is
  // listed as a link, not as the file it leads to.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileType>>{
                     {"d", FileType::Directory}, {"f", FileType::Regular}, {"l", FileType::Symlink}}));
  EXPECT_EQ(*faulty_.ReadFile(dir_ / "f"), "hello");
  // Lstat describes the link itself and Stat the file behind it, so the layer must not send one to
  // the other.
  EXPECT_EQ(faulty_.Lstat(dir_ / "l")->type, FileType::Symlink);
  EXPECT_EQ(faulty_.Stat(dir_ / "l")->type, FileType::Regular);
  EXPECT_EQ(*faulty_.Readlink(dir_ / "l"), "f");
  EXPECT_EQ(*faulty_.Getwd(), *Default().Getwd());

  auto c = faulty_.Create(dir_ / "c", 0600);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Path(), dir_ / "c");
  ASSERT_TRUE((*c)->Write("0123456789").ok());
  ASSERT_TRUE((*c)->Truncate(4).ok());
  // SeekEnd returns the new offset, here the 4 bytes left of the 10 after the truncation.
  EXPECT_EQ(*(*c)->SeekEnd(), 4);
  ASSERT_TRUE((*c)->Sync().ok());
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(Contents("c"), "0123");
  // The target exists, so the rename replaces it: "f" now holds "0123" instead of "hello".
  ASSERT_TRUE(faulty_.Rename(dir_ / "c", dir_ / "f").ok());
  EXPECT_EQ(Contents("f"), "0123");
  ASSERT_TRUE(faulty_.Remove(dir_ / "f").ok());
  EXPECT_FALSE(Exists("f"));
  ASSERT_TRUE(faulty_.MkdirAll(dir_ / "x/y", 0755).ok());
  EXPECT_TRUE(Exists("x/y"));
  EXPECT_TRUE(faulty_.SyncDir(dir_.path()).ok());
}

TEST_F(FaultFsTest, RealErrorsPassThroughAndAreCounted) {
  auto r = faulty_.ReadFile(dir_ / "missing");
  ASSERT_FALSE(r);
  // The text says "open" because the real call failed at that step; an injected ReadFile fault
  // says "read" instead.
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "missing") + ": no such file or directory");
  // Reading a regular file as a link is EINVAL by the system's own rule, with no fault planned.
  EXPECT_EQ(faulty_.Readlink(dir_ / "f").err().Errno(), EINVAL);
  EXPECT_EQ(faulty_.Count(Op::ReadFile), 1);
  EXPECT_EQ(faulty_.Count(Op::Readlink), 1);
  EXPECT_EQ(faulty_.Count(Op::Stat), 0);
}

TEST_F(FaultFsTest, FailedCloseStillReleasesTheFile) {
  auto f = OpenF();
  ASSERT_NE(f, nullptr);
  faulty_.FailNth(Op::Close, 1);
  EXPECT_EQ(f->Close().Errno(), EIO);
  // The file is already closed and the plan is spent, so a second close does nothing and succeeds.
  EXPECT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->Write("x").ok()) << "the descriptor must be gone after a failed close";
}

TEST_F(FaultFsTest, FilesKeepWorkingAfterTheFileSystemIsGone) {
  std::unique_ptr<File> f;
  {
    FaultFileSystem scoped;
    auto r = scoped.Create(dir_ / "w", 0644);
    ASSERT_TRUE(r);
    f = std::move(*r);
    // Planned after the file was opened, yet it has to reach that file and outlast the layer:
    // write "a" is call 1 and passes, write "b" is call 2 and fails.
    scoped.FailNth(Op::Write, 2);
  }
  EXPECT_TRUE(f->Write("a").ok());
  EXPECT_FALSE(f->Write("b").ok());
  EXPECT_TRUE(f->Close().ok());
  EXPECT_EQ(Contents("w"), "a");
}

}  // namespace
}  // namespace vantor::platform::fs
