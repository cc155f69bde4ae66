// The broker and its LogPath: one broker per directory (in this process or
// another), what a LogPath that cannot be used reports, and that nothing is
// ever written outside the directory the broker opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/ack_consumer.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;
using testing::At;
using ::testing::HasSubstr;
using testing::OpenFilesUnder;
using testing::TempDir;
namespace stdfs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every path under `dir`, links not followed.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` in a child process and returns its exit status; a pipe lets
// the two sides wait for each other: the child's body gets the ends to
// write to and read from.
struct Child {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;

  template <class F>
  static Child Start(F body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) ADD_FAILURE() << "pipe";
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      close(down[1]);
      close(up[0]);
      _exit(body(down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    c.to_child = down[1];
    c.from_child = up[0];
    return c;
  }
  // Waits for one byte from the child; false when it ended instead.
  bool Wait() const {
    char b = 0;
    return read(from_child, &b, 1) == 1;
  }
  void Signal() const {
    char b = 1;
    EXPECT_EQ(write(to_child, &b, 1), 1);
  }
  int Join() {
    close(to_child);
    close(from_child);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// ---------------------------------------------------------------------------
// One broker per LogPath

TEST(OneBrokerPerLogPath, ASecondBrokerInThisProcessIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  auto first = NewVantor({At(dir.path())});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE((*first)->Put((*first)->NewMessage((*first)->NewTopic("t"), "p")).ok());

  // The same directory by another name is the same directory.
  stdfs::create_directory_symlink(dir.path(), dir.path() + "-alias");
  for (const std::string& path : {dir.path(), dir.path() + "/.", dir.path() + "-alias"}) {
    SCOPED_TRACE(path);
    auto second = NewVantor({At(path)});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "log path " + path + " is in use by another broker");
  }
  stdfs::remove(dir.path() + "-alias");

  (*first)->Close();
  auto after = NewVantor({At(dir.path())});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ((*after)->Topics().size(), 1u);
}

TEST(OneBrokerPerLogPath, TwoProcessesOnOneLogPath) {
  TempDir dir;
  // The child holds a broker until told to close it.
  Child child = Child::Start([&](int in, int out) {
    auto b = NewVantor({At(dir.path())});
    if (!b) return 10;
    if (!(*b)->Put((*b)->NewMessage((*b)->NewTopic("t"), "from the child")).ok()) return 11;
    char c = 1;
    if (write(out, &c, 1) != 1) return 12;
    if (read(in, &c, 1) != 1) return 13;
    (*b)->Close();
    if (write(out, &c, 1) != 1) return 14;
    // Kept alive (and the broker object too) until the parent is done.
    (void)read(in, &c, 1);
    return 0;
  });
  ASSERT_TRUE(child.Wait()) << "the child could not open its broker";

  auto refused = NewVantor({At(dir.path())});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "log path " + dir.path() + " is in use by another broker");
  EXPECT_FALSE(stdfs::exists(dir.sub("t/00000000000000000002"))) << "the refused broker wrote nothing";

  child.Signal();
  ASSERT_TRUE(child.Wait());
  // Closed in the child (which still runs): the lock is free.
  auto b = NewVantor({At(dir.path())});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  TopicPtr t = (*b)->NewTopic("t");
  EXPECT_EQ(t->Sequence.load(), 1);
  child.Signal();
  EXPECT_EQ(child.Join(), 0);

  // And the other way round: the child is refused while this one holds it.
  Child second = Child::Start([&](int, int) {
    auto other = NewVantor({At(dir.path())});
    if (other) return 20;
    return other.error().Text() == "log path " + dir.path() + " is in use by another broker" ? 0 : 21;
  });
  EXPECT_EQ(second.Join(), 0);
}

// ---------------------------------------------------------------------------
// A LogPath that cannot be used

struct BadPathCase {
  const char* name;
  // Makes the LogPath (under `dir`) and returns it.
  std::string (*make)(const TempDir& dir);
  const char* reason;
  bool needs_permissions;  // the case relies on permission bits
  friend void PrintTo(const BadPathCase& c, std::ostream* os) { *os << c.name; }
};

class BadLogPathTest : public ::testing::TestWithParam<BadPathCase> {};

// The listing's error, as before the directory was opened and locked, and
// nothing is made anywhere.
TEST_P(BadLogPathTest, ReportsTheListingErrorAndCreatesNothing) {
  const BadPathCase& c = GetParam();
  TempDir dir;
  std::string path = c.make(dir);
  std::vector<std::string> before = Tree(dir.path());
  std::string want = "error reading logs: error listing logs: open " + path + ": " + c.reason;
  if (c.needs_permissions && geteuid() == 0) {
    // Root reads any directory: the case runs as nobody in a child.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    Child child = Child::Start([&](int, int out) {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 30;
      auto b = NewVantor({At(path)});
      if (b) return 31;
      const std::string& text = b.error().Text();
      return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 32;
    });
    std::string got;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(child.from_child, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(child.Join(), 0);
    EXPECT_EQ(got, want);
  } else {
    auto b = NewVantor({At(path)});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), want);
  }
  EXPECT_EQ(Tree(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BadLogPathTest,
    ::testing::Values(BadPathCase{"Missing", [](const TempDir& d) { return d.sub("nope"); },
                                  "no such file or directory", false},
                      BadPathCase{"MissingParent", [](const TempDir& d) { return d.sub("no/logs"); },
                                  "no such file or directory", false},
                      BadPathCase{"File",
                                  [](const TempDir& d) {
                                    std::ofstream(d.sub("file")) << "x";
                                    return d.sub("file");
                                  },
                                  "not a directory", false},
                      BadPathCase{"DanglingLink",
                                  [](const TempDir& d) {
                                    stdfs::create_symlink(d.sub("gone"), d.sub("link"));
                                    return d.sub("link");
                                  },
                                  "no such file or directory", false},
                      BadPathCase{"Unreadable",
                                  [](const TempDir& d) {
                                    stdfs::create_directory(d.sub("locked"));
                                    chmod(d.sub("locked").c_str(), 0);
                                    return d.sub("locked");
                                  },
                                  "permission denied", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Never outside LogPath

TEST(NeverOutsideLogPath, RelativeLogPathKeepsItsDirectoryAfterTheHostChangesDirectory) {
  TempDir first, second;
  stdfs::create_directory(first.sub("logs"));
  stdfs::create_directory(second.sub("logs"));
  auto old = stdfs::current_path();
  stdfs::current_path(first.path());
  auto b = NewVantor({At("logs")});
  stdfs::current_path(second.path());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  Error err = (*b)->Put((*b)->NewMessage((*b)->NewTopic("new"), "p"));
  stdfs::current_path(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(stdfs::exists(first.sub("logs/new/00000000000000000001")));
  EXPECT_TRUE(stdfs::is_empty(second.sub("logs")));
}

TEST(NeverOutsideLogPath, LogPathMovedAwayAndReplacedByALinkKeepsTheBrokerInItsDirectory) {
  TempDir dir;
  stdfs::create_directories(dir.sub("logs"));
  stdfs::create_directories(dir.sub("outside"));
  auto b = NewVantor({At(dir.sub("logs"))});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  stdfs::rename(dir.sub("logs"), dir.sub("moved"));
  stdfs::create_directory_symlink(dir.sub("outside"), dir.sub("logs"));
  ASSERT_TRUE((*b)->Put((*b)->NewMessage((*b)->NewTopic("t"), "p")).ok());
  EXPECT_TRUE(stdfs::exists(dir.sub("moved/t/00000000000000000001")));
  EXPECT_TRUE(stdfs::is_empty(dir.sub("outside")));
}

TEST(NeverOutsideLogPath, TopicLinksAreReadInsideLogPath) {
  TempDir dir;
  stdfs::create_directories(dir.sub("logs"));
  stdfs::create_directories(dir.sub("outside"));
  // Links a hostile operator left: to the outside by a relative climb, by
  // an absolute path, and to the file-system root.
  stdfs::create_directory_symlink("../outside", dir.sub("logs/up"));
  stdfs::create_directory_symlink(dir.sub("outside"), dir.sub("logs/abs"));
  stdfs::create_directory_symlink("/", dir.sub("logs/top"));
  auto b = NewVantor({At(dir.sub("logs"))});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  for (const char* name : {"up", "abs", "top"}) {
    SCOPED_TRACE(name);
    Error err = (*b)->Put((*b)->NewMessage((*b)->NewTopic(name), "p"));
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  // Read as if LogPath were the root: "up" names LogPath/outside, "abs"
  // LogPath/<dir>/outside and "top" LogPath itself.
  EXPECT_TRUE(stdfs::exists(dir.sub("logs/outside/00000000000000000001")));
  EXPECT_TRUE(stdfs::exists(dir.sub("logs") + dir.sub("outside") + "/00000000000000000001"));
  EXPECT_TRUE(stdfs::exists(dir.sub("logs/00000000000000000001")));
  EXPECT_TRUE(stdfs::is_empty(dir.sub("outside")));
}

TEST(NeverOutsideLogPath, SegmentFileLinkedOutsideIsRefusedNotWrittenThrough) {
  TempDir dir;
  stdfs::create_directories(dir.sub("logs"));
  std::ofstream(dir.sub("victim"), std::ios::binary) << "precious";
  {
    auto b = NewVantor({At(dir.sub("logs"))});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("t");
    ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "one")).ok());
  }
  // The segment is replaced by a link to a file outside.
  stdfs::remove(dir.sub("logs/t/00000000000000000001"));
  stdfs::create_symlink(dir.sub("victim"), dir.sub("logs/t/00000000000000000001"));
  auto b = NewVantor({At(dir.sub("logs"))});
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().Text(), HasSubstr("error opening log t: "));
  EXPECT_THAT(b.error().Text(), HasSubstr("00000000000000000001: not a regular file (a symbolic link)"));
  EXPECT_EQ(Slurp(dir.sub("victim")), "precious");

  // A broker that meets the link only at its first put refuses the put.
  stdfs::rename(dir.sub("logs/t"), dir.sub("t-aside"));
  auto fresh = NewVantor({At(dir.sub("logs"))});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  TopicPtr t = (*fresh)->NewTopic("t");
  stdfs::rename(dir.sub("t-aside"), dir.sub("logs/t"));
  Error err = (*fresh)->Put((*fresh)->NewMessage(t, "two"));
  EXPECT_THAT(err.Text(), HasSubstr("error opening logfile " + dir.sub("logs/t") + ": "));
  EXPECT_EQ(Slurp(dir.sub("victim")), "precious");
}

// ---------------------------------------------------------------------------
// Open log files

// Open descriptors of this process on files under `dir`.
// Many more topics than the process may open files: idle logs are closed,
// least recently used first, and reopened by their next put.
TEST(OpenLogs, ThreeThousandTopicsUnderALimitOfAThousandDescriptors) {
  // The test is about descriptors, not the disk: in memory when it can be,
  // so that 9,000 syncs cost nothing.
  platform::testing::ScratchDir dir(stdfs::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                    : stdfs::temp_directory_path().string());
  constexpr int kTopics = 3000;
  Child child = Child::Start([&](int, int out) {
    auto report = [&](const std::string& what) {
      (void)!write(out, what.data(), what.size());
      return 1;
    };
    rlimit limit{1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return report("setrlimit failed");
    int most_open = 0;
    {
      auto b = NewVantor({At(dir.path())});
      if (!b) return report(b.error().Text());
      std::vector<TopicPtr> topics;
      for (int i = 0; i < kTopics; ++i) topics.push_back((*b)->NewTopic("t" + std::to_string(i)));
      // Two rounds: the second reopens every log the first one closed.
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kTopics; ++i) {
          Error err = (*b)->Put((*b)->NewMessage(topics[i], "p"));
          if (!err.ok())
            return report("round " + std::to_string(round) + ", t" + std::to_string(i) + ": " + err.Text());
          if (i % 500 == 0) most_open = std::max(most_open, OpenFilesUnder(dir.path()));
        }
      }
      if ((*b)->options().MaxOpenLogs != 256) return report("the default is not 256");
    }
    if (most_open > 256) return report("open log files: " + std::to_string(most_open));
    auto again = NewVantor({At(dir.path())});
    if (!again) return report(again.error().Text());
    if ((*again)->Topics().size() != kTopics)
      return report("restored " + std::to_string((*again)->Topics().size()));
    for (const TopicPtr& t : (*again)->Topics()) {
      if (t->Sequence.load() != 2)
        return report(t->Name + " restored at " + std::to_string(t->Sequence.load()));
    }
    return 0;
  });
  std::string failure;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(child.from_child, buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(child.Join(), 0) << failure;
  EXPECT_EQ(failure, "");
}

TEST(OpenLogs, TheLeastRecentlyUsedIdleLogIsClosedAndReopenedOnDemand) {
  TempDir dir;
  auto b = NewVantor({At(dir.path()), [](Options& o) {
                        o.MaxOpenLogs = 2;
                        return Error();
                      }});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  TopicPtr x = (*b)->NewTopic("x"), y = (*b)->NewTopic("y"), z = (*b)->NewTopic("z");
  auto put = [&](const TopicPtr& t) {
    Error err = (*b)->Put((*b)->NewMessage(t, "p"));
    EXPECT_TRUE(err.ok()) << err.Text();
  };
  auto open = [&](const char* name) { return OpenFilesUnder(dir.sub(name)); };
  put(x);
  put(y);
  EXPECT_EQ(open("x") + open("y"), 2);
  put(x);  // x is now the most recently used
  put(z);  // closes y
  EXPECT_EQ(open("x"), 1);
  EXPECT_EQ(open("y"), 0);
  EXPECT_EQ(open("z"), 1);
  put(y);  // reopened; closes x
  EXPECT_EQ(open("x"), 0);
  EXPECT_EQ(open("y"), 1);
  for (const TopicPtr& t : {x, y, z}) put(t);
  (*b)->Close();
  auto again = NewVantor({At(dir.path())});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  std::map<std::string, int64_t> seq;
  for (const TopicPtr& t : (*again)->Topics()) seq[t->Name] = t->Sequence.load();
  EXPECT_EQ(seq, (std::map<std::string, int64_t>{{"x", 3}, {"y", 3}, {"z", 2}}));
}

// Descriptors of this process on segment files under `dir`: the logs' own
// files, not a consumer's state file.
int OpenSegmentsUnder(const std::string& dir) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind(dir + "/", 0) != 0) continue;
    if (seglog::IsSegmentFileName(target.filename().string())) ++n;
  }
  return n;
}

// Each reader holds its topic's log through the topic's feed; those logs
// count against MaxOpenLogs like the writers' own, and a reader whose log
// was let go reads on from a reopened one.
TEST(OpenLogs, ReadersLogsCountAgainstTheBoundAndAreReopenedByTheirNextRead) {
  // Opens a reader of a topic; the callable it gives returns the ID of the
  // next message it reads (0 when it got none).
  using Next = std::function<int64_t()>;
  struct Case {
    const char* reader;
    std::function<Next(Vantor&, const TopicPtr&)> open;
  };
  const auto wait = std::chrono::seconds(10);
  const Case cases[] = {
      {"Read",
       [](Vantor& v, const TopicPtr& t) -> Next {
         return [&v, t, from = int64_t{1}]() mutable -> int64_t {
           auto r = v.Read(t, from, 1);
           if (!r || r->empty()) return 0;
           return from = r->front().ID, from++;
         };
       }},
      {"Scan",
       [](Vantor& v, const TopicPtr& t) -> Next {
         std::shared_ptr<MessageIterator> it(std::move(*v.Scan(t, 1)));
         return [it]() -> int64_t {
           auto m = it->Next();
           return m && *m ? (*m)->ID : 0;
         };
       }},
      {"Consumer",
       [wait](Vantor& v, const TopicPtr& t) -> Next {
         std::shared_ptr<Consumer> c = *v.Consumer(t, "c", ConsumerOptions{});
         return [c, wait]() -> int64_t {
           auto b = c->Fetch(1, wait);
           return b && !b->empty() ? b->front().ID : 0;
         };
       }},
      {"AckConsumer",
       [wait](Vantor& v, const TopicPtr& t) -> Next {
         std::shared_ptr<AckConsumer> c = *v.AckConsumer(t, "a", ConsumerOptions{});
         return [c, wait]() -> int64_t {
           auto b = c->Fetch(1, wait);
           if (!b || b->empty()) return 0;
           if (!c->Ack(b->front()).ok()) return -1;
           return b->front().Message.ID;
         };
       }},
      {"SubscribeFrom",
       [wait](Vantor& v, const TopicPtr& t) -> Next {
         std::shared_ptr<Subscription> s = *v.SubscribeFrom(t, 1);
         return [s, wait]() -> int64_t {
           auto m = s->Next(wait);
           return m && *m ? (*m)->ID : 0;
         };
       }},
  };
  constexpr int kTopics = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    TempDir dir;
    auto b = NewVantor({At(dir.path()), [](Options& o) {
                          o.MaxOpenLogs = 2;
                          return Error();
                        }});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    std::vector<TopicPtr> topics;
    for (int i = 0; i < kTopics; ++i) {
      topics.push_back((*b)->NewTopic("t" + std::to_string(i)));
      ASSERT_TRUE((*b)->Publish(topics.back(), "first").has_value());
    }
    std::vector<Next> readers;
    for (const TopicPtr& t : topics) {
      readers.push_back(c.open(**b, t));
      EXPECT_EQ(readers.back()(), 1) << t->Name;
    }
    EXPECT_LE(OpenSegmentsUnder(dir.path()), 2);
    for (int i = 0; i < kTopics; ++i) {
      auto p = (*b)->Publish(topics[i], "second");
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      EXPECT_EQ(readers[i](), 2) << topics[i]->Name;
      EXPECT_LE(OpenSegmentsUnder(dir.path()), 2);
    }
  }
}

// The same at scale, in a child held to 256 descriptors: a Read of every
// one of 1,000 topics leaves later publishes and Consumer calls room.
TEST(OpenLogs, ReadingEveryTopicLeavesPublishesAndConsumersDescriptors) {
  platform::testing::ScratchDir dir(stdfs::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                    : stdfs::temp_directory_path().string());
  constexpr int kTopics = 1000;
  Child child = Child::Start([&](int, int out) {
    auto report = [&](const std::string& what) {
      (void)!write(out, what.data(), what.size());
      return 1;
    };
    rlimit limit{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return report("setrlimit failed");
    auto b = NewVantor({At(dir.path()), [](Options& o) {
                          o.MaxOpenLogs = 16;
                          return Error();
                        }});
    if (!b) return report(b.error().Text());
    std::vector<TopicPtr> topics;
    for (int i = 0; i < kTopics; ++i) {
      topics.push_back((*b)->NewTopic("t" + std::to_string(i)));
      if (auto p = (*b)->Publish(topics.back(), "p"); !p) return report("publish: " + p.error().Text());
    }
    for (const TopicPtr& t : topics) {
      auto r = (*b)->Read(t, 1, 10);
      if (!r || r->size() != 1)
        return report("read " + t->Name + ": " + (r ? "wrong count" : r.error().Text()));
    }
    for (const TopicPtr& t : topics) {
      if (auto p = (*b)->Publish(t, "q"); !p) return report("publish " + t->Name + ": " + p.error().Text());
      auto c = (*b)->Consumer(t, "c", ConsumerOptions{});
      if (!c) return report("consumer " + t->Name + ": " + c.error().Text());
      auto got = (*c)->Fetch(10, std::chrono::seconds(10));
      if (!got || got->size() != 2)
        return report("fetch " + t->Name + ": " + (got ? "wrong count" : got.error().Text()));
    }
    return 0;
  });
  std::string failure;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(child.from_child, buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(child.Join(), 0) << failure;
  EXPECT_EQ(failure, "");
}

// Consumers that commit hold no descriptor between their writes: in a
// child held to 256 descriptors, an offset and an acknowledging consumer
// of each of 300 topics commit and ack, then publish, commit and ack
// again, with every one of them still open.
TEST(OpenLogs, ConsumersOfEveryTopicLeaveDescriptorsToSpare) {
  platform::testing::ScratchDir dir(stdfs::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                    : stdfs::temp_directory_path().string());
  constexpr int kTopics = 300;
  Child child = Child::Start([&](int, int out) {
    auto report = [&](const std::string& what) {
      (void)!write(out, what.data(), what.size());
      return 1;
    };
    rlimit limit{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return report("setrlimit failed");
    auto b = NewVantor({At(dir.path()), [](Options& o) {
                          o.MaxOpenLogs = 16;
                          return Error();
                        }});
    if (!b) return report(b.error().Text());
    std::vector<TopicPtr> topics;
    std::vector<std::shared_ptr<Consumer>> offsets;
    std::vector<std::shared_ptr<AckConsumer>> acking;
    // Each round publishes one message to every topic, and each consumer
    // takes it and makes that durable.
    for (int round = 1; round <= 2; ++round) {
      for (int i = 0; i < kTopics; ++i) {
        if (round == 1) topics.push_back((*b)->NewTopic("t" + std::to_string(i)));
        const TopicPtr& t = topics[static_cast<size_t>(i)];
        if (auto p = (*b)->Publish(t, "p"); !p) return report("publish " + t->Name + ": " + p.error().Text());
        if (round == 1) {
          auto c = (*b)->Consumer(t, "c");
          if (!c) return report("consumer " + t->Name + ": " + c.error().Text());
          auto a = (*b)->AckConsumer(t, "a");
          if (!a) return report("ack consumer " + t->Name + ": " + a.error().Text());
          offsets.push_back(*c);
          acking.push_back(*a);
        }
        Consumer& c = *offsets[static_cast<size_t>(i)];
        auto got = c.Fetch(10, std::chrono::seconds(10));
        if (!got || got->size() != 1)
          return report("fetch " + t->Name + ": " + (got ? "wrong count" : got.error().Text()));
        if (Error err = c.Commit(got->back().ID); !err.ok())
          return report("commit " + t->Name + ": " + err.Text());
        AckConsumer& a = *acking[static_cast<size_t>(i)];
        auto taken = a.Fetch(10, std::chrono::seconds(10));
        if (!taken || taken->size() != 1) {
          return report("ack fetch " + t->Name + ": " + (taken ? "wrong count" : taken.error().Text()));
        }
        if (Error err = a.AckAll(*taken); !err.ok()) return report("ack " + t->Name + ": " + err.Text());
      }
    }
    return 0;
  });
  std::string failure;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(child.from_child, buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(child.Join(), 0) << failure;
  EXPECT_EQ(failure, "");
  // What they made durable is read back by a broker of the whole directory.
  auto b = NewVantor({At(dir.path())});
  ASSERT_TRUE(b) << b.error().Text();
  for (int i = 0; i < kTopics; i += 37) {
    TopicPtr t = (*b)->NewTopic("t" + std::to_string(i));
    auto c = (*b)->Consumer(t, "c");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Committed(), 2) << t->Name;
    auto a = (*b)->AckConsumer(t, "a");
    ASSERT_TRUE(a) << a.error().Text();
    auto info = (*a)->Info();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Floor, 3) << t->Name;
  }
}

}  // namespace
}  // namespace vantor
