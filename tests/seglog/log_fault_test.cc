// Failures of the file layer: what the log holds afterwards in memory and on
// disk, and whether the next Write succeeds cleanly or fails clearly.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fs_wrapper.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/fault_fs.h"

namespace vantor::seglog {
namespace {

namespace fs = platform::fs;
using fs::FaultFileSystem;
using fs::Op;
using testing::DataFor;
using testing::Entries;
using testing::Files;
using testing::Reopened;
using testing::ScratchDir;
using testing::WriteRaw;
using FileMap = std::map<std::string, std::string>;
using platform::Result;

std::string Name(uint64_t i) { return segmentName(i); }

class FaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<Log> OpenFaulty(const std::string& path, int64_t size) {
    auto log = Open(path, Config{.segment_size = size, .fs = &faulty});
    EXPECT_TRUE(log) << log.error().Text();
    return log ? std::move(*log) : nullptr;
  }

  FaultFileSystem faulty;
};

// A failed append of entry 2 leaves memory and file as they were after entry
// 1, and the next Write of entry 2 succeeds. Entry 1 takes 6 bytes and entry 2
// 21, so with a segment size of 20 entry 2 is one that closes its segment.
TEST_F(FaultTest, FailedAppendLeavesNothingBehind) {
  struct Case {
    const char* what;
    int64_t size;
    std::function<void(FaultFileSystem&)> plan;
  } cases[] = {
      {"write fails", 1000, [](FaultFileSystem& f) { f.FailNth(Op::Write, 1); }},
      {"short write", 1000, [](FaultFileSystem& f) { f.ShortWrite(1, 3); }},
      {"flush fails", 1000, [](FaultFileSystem& f) { f.FailNth(Op::DataSync, 1); }},
      {"closing entry's write fails", 20, [](FaultFileSystem& f) { f.FailNth(Op::Write, 1); }},
      {"closing entry's short write", 20, [](FaultFileSystem& f) { f.ShortWrite(1, 5, ENOSPC); }},
      {"closing entry's flush fails", 20, [](FaultFileSystem& f) { f.FailNth(Op::DataSync, 1); }},
  };
  const std::string second = DataFor(2, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    faulty.Reset();
    auto log = OpenFaulty(dir.path(), c.size);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->Write(1, "first").ok());

    c.plan(faulty);
    platform::Error err = log->Write(2, second);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Errno(), 0) << err.Text();
    EXPECT_EQ(err.Text().find("unusable"), std::string::npos) << err.Text();
    EXPECT_FALSE(err.Is(ErrUnusable)) << err.Text();
    EXPECT_FALSE(log->Unusable());
    EXPECT_EQ(*log->LastIndex(), 1u);
    EXPECT_EQ(log->Read(2).error(), ErrNotFound);
    EXPECT_EQ(*log->Read(1), "first");
    EXPECT_EQ(Files(dir.path()), (FileMap{{Name(1), Entries({"first"})}}));

    faulty.Reset();
    ASSERT_TRUE(log->Write(2, second).ok());
    ASSERT_TRUE(log->Write(3, "third").ok());
    EXPECT_EQ(*log->Read(2), second);
    // The retried entry lands where the failed one would have.
    FileMap want = {{Name(1), Entries({"first", second, "third"})}};
    if (c.size == 20) want = {{Name(1), Entries({"first", second})}, {Name(3), Entries({"third"})}};
    EXPECT_EQ(Files(dir.path()), want);
    log.reset();
    EXPECT_EQ(Reopened(dir.path()), (std::vector<std::string>{"first", second, "third"}));
  }
}

// When the file cannot be cut back after a failed append, every later Write
// is refused with the same error until the directory is opened again, which
// reads whatever the file holds.
TEST_F(FaultTest, UndoFailureMakesTheLogRefuseWrites) {
  struct Case {
    const char* what;
    std::function<void(FaultFileSystem&)> plan;
    std::string cause;                  // start of the wrapped cause's text
    std::vector<std::string> reopened;  // empty: Open fails with ErrCorrupt
  } cases[] = {
      {"short write, truncate fails",
       [](FaultFileSystem& f) {
         f.ShortWrite(1, 3);
         f.FailNth(Op::Truncate, 1);
       },
       "write ",
       {}},
      {"flush fails, truncate fails",
       [](FaultFileSystem& f) {
         f.FailNth(Op::DataSync, 1);
         f.FailNth(Op::Truncate, 1);
       },
       "sync ",
       {"first", "second"}},
      {"write fails, flush after truncate fails",
       [](FaultFileSystem& f) {
         f.FailNth(Op::Write, 1);
         f.FailNth(Op::DataSync, 1);
       },
       "write ",
       {"first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    faulty.Reset();
    auto log = OpenFaulty(dir.path(), 1000);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->Write(1, "first").ok());
    EXPECT_FALSE(log->Unusable());

    c.plan(faulty);
    platform::Error err = log->Write(2, "second");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), "log is unusable after a failed write: " + err.Cause().Text());
    EXPECT_EQ(err.Cause().Text().substr(0, c.cause.size()), c.cause) << err.Text();
    EXPECT_TRUE(err.Is(err.Cause()));
    EXPECT_EQ(err.Errno(), EIO);
    EXPECT_TRUE(log->Unusable());
    EXPECT_TRUE(err.Is(ErrUnusable));
    EXPECT_TRUE(platform::Error::Wrap("put", err).Is(ErrUnusable));
    EXPECT_EQ(*log->LastIndex(), 1u);
    EXPECT_EQ(*log->Read(1), "first");
    EXPECT_EQ(log->Read(2).error(), ErrNotFound);

    faulty.Reset();
    FileMap before = Files(dir.path());
    for (uint64_t i : {2, 3}) EXPECT_EQ(log->Write(i, "later"), err) << i;
    EXPECT_TRUE(log->Unusable());
    EXPECT_EQ(Files(dir.path()), before);
    log.reset();

    if (c.reopened.empty()) {
      auto again = Open(dir.path());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), ErrCorrupt);
    } else {
      EXPECT_EQ(Reopened(dir.path()), c.reopened);
    }
  }
}

// Is(ErrUnusable) recognises the refusing log's error however it is wrapped,
// and nothing that merely reads like it.
TEST(IsUnusableTest, MatchesTheUnusableErrorAndWrappersOfIt) {
  using platform::Error;
  const Error cause = Error::Sys("write", "/x", EIO);
  const Error sticky = Error::Wrap(ErrUnusable.Text(), cause, ErrUnusable);
  struct Case {
    const char* what;
    Error err;
    bool want;
  } cases[] = {
      {"the bare value", ErrUnusable, true},
      {"wrapping a cause", sticky, true},
      {"wrapped again", Error::Wrap("put", Error::Wrap("topic t", sticky)), true},
      {"wrapped bare value", Error::Wrap("put", ErrUnusable), true},
      {"success", Error(), false},
      {"another log error", ErrCorrupt, false},
      {"the cause alone", cause, false},
      {"same text, nothing wrapped", Error::New(sticky.Text()), false},
      {"same text and cause, no kind", Error::Wrap(ErrUnusable.Text(), cause), false},
      {"longer context", Error::Wrap(ErrUnusable.Text() + "s", cause), false},
      {"context in front", Error::Wrap("x: " + ErrUnusable.Text(), cause), false},
  };
  EXPECT_EQ(ErrUnusable.Text(), "log is unusable after a failed write");
  for (const Case& c : cases) EXPECT_EQ(c.err.Is(ErrUnusable), c.want) << c.what;
}

// Entry 2 fills the segment (size 20, two entries of 10 bytes). Its rollover
// fails after the entry was flushed: the entry counts, and the next Write
// makes the rollover again before appending, failing cleanly if it still
// cannot.
TEST_F(FaultTest, FailedRolloverIsRetriedByTheNextWrite) {
  struct Case {
    const char* what;
    Op op;
  } cases[] = {
      {"creating the next segment fails", Op::Create},
      {"flushing the new file fails", Op::Sync},
      {"flushing the directory fails", Op::SyncDir},
  };
  const std::string e1 = DataFor(1, 9), e2 = DataFor(2, 9), e3 = DataFor(3, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    faulty.Reset();
    auto log = OpenFaulty(dir.path(), 20);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->Write(1, e1).ok());

    faulty.FailNth(c.op, 1);
    platform::Error werr = log->Write(2, e2);
    ASSERT_TRUE(werr.ok()) << werr.Text();
    EXPECT_EQ(*log->LastIndex(), 2u);
    EXPECT_EQ(*log->Read(2), e2);
    EXPECT_EQ(Files(dir.path()).at(Name(1)), Entries({e1, e2}));

    // The retry fails too: nothing is appended anywhere.
    faulty.FailNth(Op::Create, 1);
    platform::Error err = log->Write(3, e3);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Errno(), EIO) << err.Text();
    EXPECT_FALSE(log->Unusable());
    EXPECT_EQ(*log->LastIndex(), 2u);
    EXPECT_EQ(log->Read(3).error(), ErrNotFound);
    FileMap files = Files(dir.path());
    EXPECT_EQ(files.at(Name(1)), Entries({e1, e2}));
    if (files.count(Name(3))) {
      EXPECT_EQ(files.at(Name(3)), "");  // made by a rollover that failed later
    }

    faulty.Reset();
    ASSERT_TRUE(log->Write(3, e3).ok());
    EXPECT_EQ(Files(dir.path()), (FileMap{{Name(1), Entries({e1, e2})}, {Name(3), Entries({e3})}}));
    EXPECT_EQ(*log->Read(1), e1);
    log.reset();
    EXPECT_EQ(Reopened(dir.path()), (std::vector<std::string>{e1, e2, e3}));
  }
}

// A last segment loaded over the size is closed before the next entry; when
// that fails, nothing is appended and the Write after succeeds.
TEST_F(FaultTest, FailedRolloverBeforeAnEntryAppendsNothing) {
  ScratchDir dir;
  const FileMap start = {{Name(1), Entries({DataFor(1, 20), DataFor(2, 20)})}};
  for (const auto& [name, bytes] : start) WriteRaw(dir.Sub(name), bytes);
  auto log = OpenFaulty(dir.path(), 30);
  ASSERT_TRUE(log);
  for (Op op : {Op::DataSync, Op::Create, Op::SyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulty.FailNth(op, 1);
    platform::Error err = log->Write(3, "three");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Errno(), EIO) << err.Text();
    EXPECT_EQ(*log->LastIndex(), 2u);
    FileMap files = Files(dir.path());
    EXPECT_EQ(files.at(Name(1)), start.at(Name(1)));
    if (files.count(Name(3))) {
      EXPECT_EQ(files.at(Name(3)), "");  // made by a rollover that failed later
    }
  }
  faulty.Reset();
  ASSERT_TRUE(log->Write(3, "three").ok());
  log.reset();
  EXPECT_EQ(Reopened(dir.path()), (std::vector<std::string>{DataFor(1, 20), DataFor(2, 20), "three"}));
}

// A failing step of Open returns the error; once the fault is gone, the next
// Open continues from the state the failed one left.
TEST_F(FaultTest, OpenFailuresAreReturnedAndOpenCanBeRetried) {
  const std::string kS = ".START";
  struct Case {
    const char* what;
    FileMap files;  // before
    Op op;
    int nth;
    FileMap failed;  // the directory after the failed Open
    FileMap opened;  // the directory after the retried Open
  } cases[] = {
      {"listing",
       {{Name(1), Entries({"a"})}},
       Op::ReadDir,
       1,
       {{Name(1), Entries({"a"})}},
       {{Name(1), Entries({"a"})}}},
      {"opening the last segment",
       {{Name(1), Entries({"a"})}},
       Op::OpenRegular,
       1,
       {{Name(1), Entries({"a"})}},
       {{Name(1), Entries({"a"})}}},
      {"positioning at the end",
       {{Name(1), Entries({"a"})}},
       Op::SeekEnd,
       1,
       {{Name(1), Entries({"a"})}},
       {{Name(1), Entries({"a"})}}},
      {"reading the last segment",
       {{Name(1), Entries({"a"})}},
       Op::ReadAt,
       1,
       {{Name(1), Entries({"a"})}},
       {{Name(1), Entries({"a"})}}},
      {"creating the directory", {}, Op::MkdirAll, 1, {}, {{Name(1), ""}}},
      {"creating the first segment", {}, Op::Create, 1, {}, {{Name(1), ""}}},
      {"flushing the first segment", {}, Op::Sync, 1, {{Name(1), ""}}, {{Name(1), ""}}},
      {"flushing the parent directory", {}, Op::SyncDir, 1, {}, {{Name(1), ""}}},
      {"flushing the log directory", {}, Op::SyncDir, 2, {{Name(1), ""}}, {{Name(1), ""}}},
      {"second removal before a start file",
       {{Name(1), Entries({"1"})}, {Name(4), Entries({"4"})}, {Name(7) + kS, Entries({"7"})}},
       Op::Remove,
       2,
       {{Name(4), Entries({"4"})}, {Name(7) + kS, Entries({"7"})}},
       {{Name(7), Entries({"7"})}}},
      {"renaming a start file",
       {{Name(1), Entries({"1"})}, {Name(7) + kS, Entries({"7"})}},
       Op::Rename,
       1,
       {{Name(7) + kS, Entries({"7"})}},
       {{Name(7), Entries({"7"})}}},
      {"flushing the removals",
       {{Name(1), Entries({"1"})}, {Name(7) + kS, Entries({"7"})}},
       Op::SyncDir,
       1,
       {{Name(7) + kS, Entries({"7"})}},
       {{Name(7), Entries({"7"})}}},
      {"removal after an end file",
       {{Name(1), Entries({"1"})}, {Name(2) + ".END", Entries({"2"})}, {Name(3), Entries({"3"})}},
       Op::Remove,
       1,
       {{Name(1), Entries({"1"})}, {Name(2) + ".END", Entries({"2"})}, {Name(3), Entries({"3"})}},
       {{Name(1), Entries({"1"})}, {Name(2), Entries({"2"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    std::string path = d.Sub("log");
    if (!c.files.empty()) std::filesystem::create_directory(path);
    for (const auto& [name, bytes] : c.files) WriteRaw(path + "/" + name, bytes);
    faulty.Reset();
    faulty.FailNth(c.op, c.nth);
    auto log = Open(path, Config{.fs = &faulty});
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().Errno(), EIO) << log.error().Text();
    if (std::filesystem::exists(path)) {
      EXPECT_EQ(Files(path), c.failed);
    } else {
      EXPECT_TRUE(c.failed.empty());
    }
    faulty.Reset();
    auto again = Open(path, Config{.fs = &faulty});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(Files(path), c.opened);
  }
}

TEST_F(FaultTest, EachWriteMakesOneWriteAndOneFlush) {
  ScratchDir dir;
  auto log = OpenFaulty(dir.path(), SegmentSize);
  ASSERT_TRUE(log);
  int writes = faulty.Count(Op::Write), flushes = faulty.Count(Op::DataSync) + faulty.Count(Op::Sync);
  for (uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(log->Write(i, DataFor(i, 100)).ok());
  EXPECT_EQ(faulty.Count(Op::Write) - writes, 10);
  EXPECT_EQ(faulty.Count(Op::DataSync) + faulty.Count(Op::Sync) - flushes, 10);
  int reads = faulty.Count(Op::ReadAt);
  for (uint64_t i = 1; i <= 10; ++i) EXPECT_EQ(*log->Read(i), DataFor(i, 100));
  EXPECT_EQ(faulty.Count(Op::ReadAt), reads) << "recent entries are read from memory";
  int closes = faulty.Count(Op::Close);
  log.reset();
  EXPECT_EQ(faulty.Count(Op::Close) - closes, 1);
}

// A file layer that records, in order, the calls that change or flush names
// and files, with paths relative to a root: "mkdir", "create", "rename",
// "remove" and "syncdir" on the file system, and "write", "truncate",
// "sync", "datasync" and "close" on the files it opens.
class RecordingFs : public fs::FileSystemWrapper {
 public:
  explicit RecordingFs(std::string root) : root_(std::move(root)) {}
  std::vector<std::string> calls;

  platform::Error MkdirAll(const std::string& p, mode_t m) override {
    calls.push_back("mkdir " + Rel(p));
    return target().MkdirAll(p, m);
  }
  Result<std::unique_ptr<fs::File>> Create(const std::string& p, mode_t m) override {
    calls.push_back("create " + Rel(p));
    return FileSystemWrapper::Create(p, m);
  }
  platform::Error Rename(const std::string& a, const std::string& b) override {
    calls.push_back("rename " + Rel(a) + " " + Rel(b));
    return target().Rename(a, b);
  }
  platform::Error Remove(const std::string& p) override {
    calls.push_back("remove " + Rel(p));
    return target().Remove(p);
  }
  platform::Error SyncDir(const std::string& p) override {
    calls.push_back("syncdir " + Rel(p));
    return target().SyncDir(p);
  }

 private:
  class File : public fs::FileWrapper {
   public:
    File(RecordingFs& owner, std::unique_ptr<fs::File> base) : FileWrapper(std::move(base)), owner_(owner) {}
    platform::Error Write(std::string_view data) override { return Log("write", target().Write(data)); }
    platform::Error Sync() override { return Log("sync", target().Sync()); }
    platform::Error DataSync() override { return Log("datasync", target().DataSync()); }
    platform::Error Truncate(int64_t size) override { return Log("truncate", target().Truncate(size)); }
    platform::Error Close() override { return Log("close", target().Close()); }

   private:
    platform::Error Log(const char* op, platform::Error err) {
      owner_.calls.push_back(op + (" " + owner_.Rel(Path())));
      return err;
    }
    RecordingFs& owner_;
  };

  std::unique_ptr<fs::File> WrapFile(std::unique_ptr<fs::File> f) override {
    return std::make_unique<File>(*this, std::move(f));
  }
  std::string Rel(const std::string& p) const {
    if (p == root_) return ".";
    return p.substr(0, root_.size() + 1) == root_ + "/" ? p.substr(root_.size() + 1) : p;
  }
  std::string root_;
};

using Calls = std::vector<std::string>;

// A new directory entry is durable only once its directory is flushed; each
// one is flushed, after the file behind it, before the log relies on it.
TEST_F(FaultTest, NewNamesAreFlushedToTheirDirectories) {
  ScratchDir dir;
  RecordingFs rec(dir.path());
  const std::string seg1 = "a/b/" + Name(1);
  {
    auto log = Open(dir.Sub("a/b"), Config{.segment_size = 20, .fs = &rec});
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_EQ(rec.calls, (Calls{"mkdir a/b", "syncdir a", "syncdir .", "create " + seg1, "sync " + seg1,
                                "syncdir a/b"}));
  }
  rec.calls.clear();
  {
    auto log = Open(dir.Sub("a/b"), Config{.fs = &rec});
    ASSERT_TRUE(log);
    EXPECT_EQ(rec.calls, (Calls{"mkdir a/b"}));  // nothing new, nothing flushed
  }
}

// Every Write that returned is there after a power cut that drops what was
// not synced, across segment rollovers and in a log directory the log
// created (whose name needs its parent synced), with the cut landing while
// the log is still open.
TEST(PowerCutTest, EveryWrittenEntrySurvivesACut) {
  ScratchDir dir;
  FaultFileSystem recording;
  recording.RecordUnsynced();
  auto log = Open(dir.Sub("a/b"), Config{.segment_size = 200, .fs = &recording});
  ASSERT_TRUE(log) << log.error().Text();
  for (uint64_t i = 1; i <= 40; ++i) ASSERT_TRUE((*log)->Write(i, DataFor(i, 30)).ok()) << i;
  ASSERT_TRUE(recording.PowerCut().ok());
  auto after = Open(dir.Sub("a/b"));
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_EQ((*after)->LastIndex(), 40u);
  for (uint64_t i = 1; i <= 40; ++i) EXPECT_EQ(*(*after)->Read(i), DataFor(i, 30)) << i;
}

// Each Write writes its entry and then flushes it; an entry that fills the
// segment is flushed before the rollover, and the next segment file is
// flushed, then its directory, before the Write returns. The closed segment's
// file stays open for reads. The log directory existed before Open, so the
// first Write also makes its name durable (an earlier attempt might have
// made it and failed before syncing).
TEST_F(FaultTest, WritesAndRolloversFlushInOrder) {
  ScratchDir dir;
  RecordingFs rec(dir.path());
  const std::string s1 = Name(1), s3 = Name(3);
  auto log = Open(dir.path(), Config{.segment_size = 20, .fs = &rec});
  ASSERT_TRUE(log) << log.error().Text();
  rec.calls.clear();
  ASSERT_TRUE((*log)->Write(1, DataFor(1, 9)).ok());
  EXPECT_EQ(rec.calls,
            (Calls{"syncdir .", "syncdir " + fs::Dir(dir.path()), "write " + s1, "datasync " + s1}));
  rec.calls.clear();
  ASSERT_TRUE((*log)->Write(2, DataFor(2, 9)).ok());
  EXPECT_EQ(rec.calls, (Calls{"write " + s1, "datasync " + s1, "create " + s3, "sync " + s3, "syncdir ."}));
  rec.calls.clear();
  log->reset();
  EXPECT_EQ(rec.calls, (Calls{"close " + s3}));
}

// A last segment found over the size on Open is flushed, and the next one
// made durable, before the new entry goes into that one.
TEST_F(FaultTest, RolloverBeforeAnEntryFlushesInOrder) {
  ScratchDir dir;
  const std::string s1 = Name(1), s3 = Name(3);
  WriteRaw(dir.Sub(s1), Entries({DataFor(1, 20), DataFor(2, 20)}));
  RecordingFs rec(dir.path());
  auto log = Open(dir.path(), Config{.segment_size = 30, .fs = &rec});
  ASSERT_TRUE(log) << log.error().Text();
  rec.calls.clear();
  ASSERT_TRUE((*log)->Write(3, "three").ok());
  EXPECT_EQ(rec.calls, (Calls{"datasync " + s1, "create " + s3, "sync " + s3, "syncdir .", "write " + s3,
                              "datasync " + s3}));
}

// Recovery from an unfinished switch-over removes the obsolete segments and
// flushes the directory before the rename takes the marker away, then
// flushes the rename.
TEST_F(FaultTest, RecoveryRemovesAndFlushesBeforeTheRename) {
  const std::string kS = ".START", kE = ".END";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    Calls want;
  } cases[] = {
      {"start file",
       {Name(1), Name(2), Name(3) + kS},
       {"remove " + Name(1), "remove " + Name(2), "syncdir .", "rename " + Name(3) + kS + " " + Name(3),
        "syncdir ."}},
      {"start file first", {Name(3) + kS}, {"rename " + Name(3) + kS + " " + Name(3), "syncdir ."}},
      {"end file",
       {Name(1), Name(2) + kE, Name(3), Name(4)},
       {"remove " + Name(4), "remove " + Name(3), "syncdir .", "rename " + Name(2) + kE + " " + Name(2),
        "syncdir ."}},
      {"end file replacing its plain twin",
       {Name(1), Name(2), Name(2) + kE, Name(3)},
       {"remove " + Name(3), "syncdir .", "rename " + Name(2) + kE + " " + Name(2), "syncdir ."}},
      {"end file last", {Name(1), Name(2) + kE}, {"rename " + Name(2) + kE + " " + Name(2), "syncdir ."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const std::string& name : c.files) WriteRaw(dir.Sub(name), Entries({name.substr(0, 20)}));
    RecordingFs rec(dir.path());
    auto log = Open(dir.path(), Config{.fs = &rec});
    ASSERT_TRUE(log) << log.error().Text();
    Calls want = {"mkdir ."};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(rec.calls, want);
  }
}

}  // namespace
}  // namespace vantor::seglog
