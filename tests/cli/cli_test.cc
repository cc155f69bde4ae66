// The vantor tool, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "broker/broker.h"
#include "cli/offline_log.h"
#include "tests/http/harness.h"
#include "tests/http/process.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = std::string(VANTOR_BIN_DIR) + "/vantor";

// Puts the tool's path in front of `args`, so a test lists just what follows the program name.
RunResult Tool(const std::vector<std::string>& args, const std::string& stdin_data = "") {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, stdin_data);
}

// Runs the tool as Tool does, but ends it after a generous bound: a run
// that has not finished by then counts as hung (status 128 + SIGKILL).
RunResult BoundedTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c;
  RunResult r;
  const std::string none;
  if (!c.Start(argv, {}, &none)) return r;
  c.ReadUntil([](const std::string&) { return false; }, 60s);
  r.status = c.Signal(SIGKILL);
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path under `root` with its contents (directories as "<dir>").
std::map<std::string, std::string> Tree(const std::string& root) {
  // Two of these maps compare equal only if the same paths exist with the same bytes, which is how
  // the tests show that a command changed nothing. Times and permissions are not covered.
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return out;
}

// Gives each test its own scratch directory with an empty log path in it.
class CLITest : public ::testing::Test {
 protected:
  // Puts the payloads on `topic` through a broker, which is closed again.
  void Publish(const std::string& topic, const std::vector<std::string>& payloads) {
    // Lives only until this function returns. The tool has to find the log path free afterwards,
    // as repair refuses one that a broker still holds.
    auto broker = NewVantor({[&](Options& o) {
      o.LogPath = logs;
      return platform::Error();
    }});
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(broker) << broker.error().Text();
    TopicPtr t = (*broker)->NewTopic(topic);
    for (const std::string& p : payloads) {
      Message m = (*broker)->NewMessage(t, p);
      ASSERT_TRUE((*broker)->Put(m).ok());
    }
  }
  // IDs of a topic start at 1, so its first segment has this name. It is the only segment while a
  // topic holds as few messages as here.
  std::string Segment(const std::string& topic) { return logs + "/" + topic + "/00000000000000000001"; }

  platform::testing::ScratchDir dir;
  // Initialized from `dir`, so it must stay declared after it.
  std::string logs = dir / "logs";
  void SetUp() override { fsys::create_directory(logs); }
};

// Every command answers --help; failures end in one line and status 1,
// mistakes in the command line in one line and status 64.
TEST_F(CLITest, HelpAndUsageErrors) {
  for (const char* cmd : {"serve", "topics", "dump", "publish", "verify", "repair"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Tool({cmd, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: vantor ") + cmd, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  RunResult all = Tool({"--help"});
  EXPECT_EQ(all.status, 0);
  for (const char* cmd : {"serve", "topics", "dump", "publish", "verify", "repair"}) {
    EXPECT_NE(all.out.find(std::string("  vantor ") + cmd), std::string::npos) << all.out;
  }
  struct Case {
    std::vector<std::string> args;
    const char* starts;
    int status;
  };
  const Case cases[] = {
      {{}, "usage: vantor COMMAND", 64},
      {{"frobnicate"}, "vantor: frobnicate: unknown command", 64},
      {{"topics"}, "vantor: topics: usage", 64},
      {{"topics", logs, "--bogus", "1"}, "vantor: topics: unknown flag --bogus", 64},
      {{"topics", logs, "-j"}, "vantor: topics: unknown flag -j", 64},
      {{"repair", logs + "/t", "--json"}, "vantor: repair: unknown flag --json", 64},
      {{"topics", dir / "missing"}, "vantor: topics: ", 1},
      {{"dump", logs + "/none"}, "vantor: dump: ", 1},
      {{"dump", logs}, "vantor: dump: ", 1},  // a log path, not a topic's log
      {{"dump", logs + "/t", "--from"}, "vantor: dump: flag --from needs a value", 64},
      {{"verify", dir / "missing"}, "vantor: verify: ", 1},
      {{"serve"}, "vantor: serve: --logs DIR is required", 64},
      {{"serve", "--logs", logs, "--max-body", "lots"}, "vantor: serve: --max-body lots: ", 64},
      {{"serve", "--logs", logs, "--max-connections", "0"},
       "vantor: serve: --max-connections must be at least 1",
       64},
      {{"serve", "--logs", dir / "missing", "--listen", "127.0.0.1:0"},
       "vantor: serve: error reading logs",
       1},
      {{"publish", logs}, "vantor: publish: usage", 64},
      {{"tail", logs, "orders.>"}, "vantor: tail: a pattern (orders.>) is followed over --server only", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.starts, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'),
              c.args.empty() ? std::count(r.err.begin(), r.err.end(), '\n') : 1)
        << r.err;
  }
}

// Every flag a command's help describes is in its usage line and is taken,
// and --version says which vantor this is.
TEST_F(CLITest, HelpNamesEveryFlagAndUsageLinesToo) {
  const std::regex flag("--[a-z-]+");
  for (const char* cmd : {"serve", "topics", "dump", "publish", "verify", "repair"}) {
    SCOPED_TRACE(cmd);
    RunResult help = Tool({cmd, "--help"});
    ASSERT_EQ(help.status, 0);
    const std::string usage = help.out.substr(0, help.out.find("\n\n"));
    const std::string body = help.out.substr(usage.size());
    std::set<std::string> in_usage, in_body;
    for (std::sregex_iterator it(usage.begin(), usage.end(), flag), end; it != end; ++it)
      in_usage.insert(it->str());
    for (std::sregex_iterator it(body.begin(), body.end(), flag), end; it != end; ++it)
      in_body.insert(it->str());
    EXPECT_EQ(in_usage, in_body) << help.out;
    for (const std::string& f : in_usage) {
      const bool takes_value = f != "--json" && f != "--deep";
      RunResult r = Tool({cmd, takes_value ? f + "=1" : f, "--help"});
      EXPECT_EQ(r.status, 0) << f << ": " << r.err;
    }
  }
  RunResult v = Tool({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("vantor [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;
}

// A directory that is not a log path is refused before anything there is
// written or read; leftovers of an interrupted topic deletion are warned
// about; verify says when there is nothing to verify, and verifies a
// topic's directory given directly.
TEST_F(CLITest, ADirectoryThatIsNotALogPathIsRefusedUntouched) {
  const std::string photos = dir / "photos";
  fsys::create_directories(photos + "/src");
  std::ofstream(photos + "/src/main.c") << "int main() {}\n";
  std::ofstream(photos + "/cat.jpg") << "jpeg";
  const auto before = Tree(photos);
  const std::string refused =
      photos + " is not a log path: " + photos + "/src holds files but no segment file";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"serve", "--logs", photos, "--listen", "127.0.0.1:0"}},
      {{"publish", photos, "t"}},
      {{"topics", photos}},
      {{"verify", photos}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = BoundedTool(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "vantor: " + c.args[0] + ": " + refused + "; nothing was read or written\n");
  }
  EXPECT_EQ(Tree(photos), before);

  // No topic at all, then a leftover of a deletion: nothing to verify.
  RunResult empty = Tool({"verify", logs});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vantor: verify: no topic logs under " + logs + "\n");
  Publish("t", {"a", "b"});
  fsys::create_directory(logs + "/gone");
  std::ofstream(logs + "/gone/reader.consumer") << "x";
  fsys::create_directory(logs + "/gone2");
  std::ofstream(logs + "/gone2/work.ackq") << "x";
  RunResult v = Tool({"verify", logs});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("t\tentries 2\tfirst 1\tlast 2\tok\n"), std::string::npos) << v.out;
  EXPECT_NE(v.err.find("warning: " + logs + "/gone holds consumer positions"), std::string::npos) << v.err;
  RunResult t = Tool({"topics", logs});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "TOPIC\tFIRST\tLAST\tSEGMENTS\ngone\t0\t0\t0\ngone2\t0\t0\t0\nt\t1\t2\t1\n");

  RunResult one = Tool({"verify", logs + "/t"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "t\tentries 2\tfirst 1\tlast 2\tok\n");
}

// serve warns about each linked topic directory by name, as verify does:
// a broker does not restore it.
TEST_F(CLITest, ServeWarnsAboutALinkedTopicDirectory) {
  Publish("t", {"a"});
  const std::string elsewhere = dir / "elsewhere";
  fsys::create_directories(elsewhere + "/u");
  fsys::create_directory_symlink(elsewhere + "/u", logs + "/u");
  Child serve;
  ASSERT_TRUE(serve.Start({kTool, "serve", "--logs", logs, "--listen", "127.0.0.1:0"}));
  ASSERT_TRUE(serve.ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 30s));
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  EXPECT_NE(serve.Err().find("vantor: serve: warning: " + logs + "/u is a symbolic link"), std::string::npos)
      << serve.Err();
}

TEST_F(CLITest, PublishTopicsAndDump) {
  // Each input line becomes one message. The space after \x07 is needed: a hex escape takes in all
  // hex digits that follow, so the "e" of "esc" would become part of it.
  RunResult p = Tool({"publish", logs, "foo"}, "hello\n<script>alert(1)</script>\nbell\x07 esc\x1b[31m\n");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "1\n2\n3\n");
  // IDs count per topic: bar starts at 1 although foo already holds three messages.
  ASSERT_EQ(Tool({"publish", logs, "bar", "--json"}, "x\n").out, "{\"ids\":[1]}\n");

  RunResult t = Tool({"topics", logs});
  EXPECT_EQ(t.status, 0) << t.err;
  // Topics are expected in name order; foo was written first but bar is listed first.
  EXPECT_EQ(t.out, "TOPIC\tFIRST\tLAST\tSEGMENTS\nbar\t1\t1\t1\nfoo\t1\t3\t1\n");
  EXPECT_EQ(Tool({"topics", logs, "--json"}).out,
            "{\"topics\":[{\"name\":\"bar\",\"first_id\":1,\"last_id\":1,\"segments\":1},"
            "{\"name\":\"foo\",\"first_id\":1,\"last_id\":3,\"segments\":1}]}\n");

  RunResult d = Tool({"dump", logs + "/foo"});
  EXPECT_EQ(d.status, 0) << d.err;
  std::vector<std::string> lines;
  std::istringstream in(d.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << d.out;
  EXPECT_EQ(lines[0].substr(0, 2), "1\t");
  // Takes the text after the last tab, so the test pins the ID at the front and the payload at the
  // end but not what stands between them.
  EXPECT_EQ(lines[0].substr(lines[0].rfind('\t')), "\thello");
  EXPECT_EQ(lines[1].substr(lines[1].rfind('\t')), "\t<script>alert(1)</script>");
  // Control bytes never reach the terminal raw.
  EXPECT_EQ(lines[2].substr(lines[2].rfind('\t')), "\tbell\\x07 esc\\x1b[31m");

  // Message 3 also lies in the range from 2 on, so the single line shows that --limit took effect.
  RunResult part = Tool({"dump", logs + "/foo", "--from", "2", "--limit", "1", "--json"});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(std::count(part.out.begin(), part.out.end(), '\n'), 1) << part.out;
  EXPECT_EQ(part.out.rfind("{\"id\":2,", 0), 0u) << part.out;
  // The closing brace makes the payload the last field, and the angle brackets must appear
  // unescaped.
  EXPECT_NE(part.out.find("\"payload\":\"<script>alert(1)</script>\"}"), std::string::npos) << part.out;
}

// The ways a log can be damaged, each as verify reports it.
struct DamageCase {
  const char* name;
  // Damages the log of topic "t" (three entries) in `dir`; returns the
  // offset of the damage in the segment file.
  std::function<int64_t(const std::string& segment)> damage;
  // Whether repair may cut the damage off; verify must print "repairable" exactly when this is
  // set.
  bool torn;
  const char* what;
};

// Found by googletest through argument-dependent lookup, so a failure shows the case's name
// instead of the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Offset just past the first `entries` entries, which is also where the next one begins. Those
// entries must be whole, because each result is dereferenced unchecked.
int64_t EntryEnd(const std::string& segment, int entries) {
  std::string data = ReadFile(segment);
  int64_t pos = 0;
  for (int i = 0; i < entries; ++i) pos += *seglog::loadNextBinaryEntry(std::string_view(data).substr(pos));
  return pos;
}

const DamageCase kDamage[] = {
    {"torn final entry",
     [](const std::string& seg) {
       // Taken before the file shrinks. The third entry keeps its prefix but lacks 5 data bytes,
       // and the damage counts from where that entry begins, not from the cut.
       int64_t end = EntryEnd(seg, 2);
       fsys::resize_file(seg, fsys::file_size(seg) - 5);
       return end;
     },
     true, "claims"},
    {"final length prefix cut short",
     [](const std::string& seg) {
       int64_t end = EntryEnd(seg, 3);
       // Bit 7 of 0x80 promises another prefix byte that never comes, so the prefix is merely
       // unfinished. The temporary stream is closed at the end of the statement, before the tool
       // reads the file.
       std::ofstream(seg, std::ios::binary | std::ios::app) << "\x80";
       return end;
     },
     true, "cut short"},
    {"malformed length prefix",
     [](const std::string& seg) {
       int64_t end = EntryEnd(seg, 3);
       // A tenth prefix byte above 1 cannot belong to a 64-bit value, so no further bytes could
       // complete this prefix and it is not a tear.
       std::ofstream(seg, std::ios::binary | std::ios::app) << std::string(10, '\xff');
       return end;
     },
     false, "malformed length prefix"},
    {"garbage in the first record",
     [](const std::string& seg) {
       // Opening for both reading and writing keeps the existing contents; output alone would
       // truncate the file.
       std::fstream f(seg, std::ios::binary | std::ios::in | std::ios::out);
       // Offset 1 skips a one-byte length prefix, as entries under 128 bytes have. The entry still
       // parses as whole, so the damage shows only when the record itself is decoded.
       f.seekp(1);
       f << "\xc1\xc1\xc1";  // bytes no MessagePack value begins with
       return int64_t{0};
     },
     false, "is not a message record"},
};

class DamageTest : public CLITest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, VerifyReportsFileAndOffsetAndRepairCutsOnlyATear) {
  const DamageCase& c = GetParam();
  Publish("t", {"first", "second", "third"});
  // A healthy second topic shows that damage in one log does not keep verify from reporting the
  // others.
  Publish("ok", {"fine"});
  const std::string seg = Segment("t");
  const int64_t offset = c.damage(seg);

  // Taken after the damage is done, so later comparisons catch any change the tool makes,
  // including an unasked repair.
  const auto before = Tree(logs);
  RunResult v = Tool({"verify", logs});
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_NE(v.out.find("ok\tentries 1\tfirst 1\tlast 1\tok\n"), std::string::npos) << v.out;
  const std::string where = seg + " at byte " + std::to_string(offset) + ": ";
  EXPECT_NE(v.out.find("t\tdamage\t" + where), std::string::npos) << v.out;
  EXPECT_NE(v.out.find(c.what), std::string::npos) << v.out;
  // Compares two booleans, so the word must be there for a tear and absent for other damage.
  EXPECT_EQ(v.out.find("repairable") != std::string::npos, c.torn) << v.out;
  RunResult vj = Tool({"verify", logs, "--json"});
  EXPECT_EQ(vj.status, 1);
  EXPECT_NE(vj.out.find("\"offset\":" + std::to_string(offset)), std::string::npos) << vj.out;
  EXPECT_NE(vj.out.find("\"damaged\":true"), std::string::npos) << vj.out;
  // Reading is all the offline commands did.
  Tool({"topics", logs});
  Tool({"dump", logs + "/t"});
  EXPECT_EQ(Tree(logs), before);

  RunResult r = Tool({"repair", logs + "/t"});
  // Damage other than a tear must be refused with its location, and the files left as they were.
  if (!c.torn) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("only a torn final entry can be cut"), std::string::npos) << r.err;
    EXPECT_EQ(Tree(logs), before);
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(seg + ": cutting a torn final entry: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("from byte " + std::to_string(offset) + " to the end"), std::string::npos) << r.out;
  // The cut falls exactly where the damage began, so the whole entries before it all survive.
  EXPECT_EQ(static_cast<int64_t>(fsys::file_size(seg)), offset);
  RunResult after = Tool({"verify", logs});
  EXPECT_EQ(after.status, 0) << after.out;
  // If the cut was made where the second entry ends, the third was lost and 2 remain; if only a
  // stray prefix byte went, all 3 do.
  EXPECT_NE(after.out.find("t\tentries " + std::string(offset == EntryEnd(seg, 2) ? "2" : "3")),
            std::string::npos)
      << after.out;
  EXPECT_EQ(Tool({"repair", logs + "/t"}).out, logs + "/t: nothing to repair\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageTest, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) {
                             // Test names may not contain spaces, which the case names do. The
                             // cast matters because isalnum is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// The first byte a terminal would act on: a C0 control other than newline
// and tab, DEL, or a C1 control written as UTF-8; npos when there is none.
size_t TerminalControl(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return i;
  }
  return std::string::npos;
}

// A log path arranged to lead the tool astray, and what each command must
// do with it: end with the status given and say the phrase (on stderr when
// it fails; verify reports damage on stdout; warnings go to stderr).
struct HostileCase {
  const char* name;
  // Arranges `logs` (and `outside`, a directory beside it); returns the
  // topic's directory name. The log holds a healthy topic "ok" too.
  std::function<std::string(const std::string& logs, const std::string& outside)> arrange;
  struct Expect {
    int status;
    const char* phrase;
  };
  Expect topics, dump, verify, repair;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Three entries whose last is torn: what a repair would cut.
std::string TornLog(const std::string& dir) {
  auto broker = NewVantor({[&](Options& o) {
    o.LogPath = dir;
    return platform::Error();
  }});
  EXPECT_TRUE(broker) << broker.error().Text();
  if (!broker) return "";
  TopicPtr t = (*broker)->NewTopic("t");
  for (const char* p : {"one", "two", "three"}) EXPECT_TRUE((*broker)->Put((*broker)->NewMessage(t, p)).ok());
  broker->reset();
  std::string seg = dir + "/t/00000000000000000001";
  fsys::resize_file(seg, fsys::file_size(seg) - 3);
  return seg;
}

const std::string kOSC52 =
    "clip\x1b]52;c;aGVsbG8=\x07\xc2\x9b"
    "31m\x7f";

const HostileCase kHostile[] = {
    {"segment linked to a file outside the log",
     [](const std::string& logs, const std::string& outside) {
       std::string seg = TornLog(outside);
       fsys::create_directory(logs + "/t");
       fsys::create_symlink(seg, logs + "/t/00000000000000000001");
       return std::string("t");
     },
     {1, "not a regular file (a symbolic link)"},
     {1, "not a regular file (a symbolic link)"},
     {1, "not a regular file (a symbolic link)"},
     {1, "not a regular file (a symbolic link)"}},
    {"topic directory linked to another log path's topic",
     [](const std::string& logs, const std::string& outside) {
       TornLog(outside);
       fsys::create_directory_symlink(outside + "/t", logs + "/t");
       return std::string("t");
     },
     {0, "ok\t1\t1\t1\n"},
     {1, "t: a symbolic link, not a directory"},
     {0, "t is a symbolic link: a broker does not restore a linked topic directory"},
     {1, "t: a symbolic link, not a directory"}},
    {"FIFO named like a segment",
     [](const std::string& logs, const std::string&) {
       fsys::create_directory(logs + "/t");
       EXPECT_EQ(::mkfifo((logs + "/t/00000000000000000001").c_str(), 0600), 0);
       return std::string("t");
     },
     {1, "not a regular file (a named pipe)"},
     {1, "not a regular file (a named pipe)"},
     {1, "not a regular file (a named pipe)"},
     {1, "not a regular file (a named pipe)"}},
    {"segment linked to /dev/zero",
     [](const std::string& logs, const std::string&) {
       fsys::create_directory(logs + "/t");
       fsys::create_symlink("/dev/zero", logs + "/t/00000000000000000001");
       return std::string("t");
     },
     {1, "not a regular file (a symbolic link)"},
     {1, "not a regular file (a symbolic link)"},
     {1, "not a regular file (a symbolic link)"},
     {1, "not a regular file (a symbolic link)"}},
    {"sparse segment of 1 TiB",
     [](const std::string& logs, const std::string&) {
       fsys::create_directory(logs + "/t");
       std::ofstream(logs + "/t/00000000000000000001").close();
       fsys::resize_file(logs + "/t/00000000000000000001", uintmax_t{1} << 40);
       return std::string("t");
     },
     {1, "segment file too large to load: 1099511627776 bytes"},
     {1, "segment file too large to load: 1099511627776 bytes"},
     {1, "segment file too large to load: 1099511627776 bytes"},
     {1, "segment file too large to load: 1099511627776 bytes"}},
    {"sparse segment of 64 MiB",
     [](const std::string& logs, const std::string&) {
       fsys::create_directory(logs + "/t");
       std::ofstream(logs + "/t/00000000000000000001").close();
       fsys::resize_file(logs + "/t/00000000000000000001", uintmax_t{64} << 20);
       return std::string("t");
     },
     // Zeros read as empty entries, which no stored record is.
     {0, "t\t0\t0\t1\n"},
     {1, "entry 1 is not a message record"},
     {1, "t\tentries 67108864\tfirst 1\tlast 67108864\tDAMAGED"},
     {1, "only a torn final entry can be cut"}},
    {"control bytes in a topic name",
     [](const std::string& logs, const std::string&) {
       fsys::create_directory(logs + "/" + kOSC52);
       std::ofstream(logs + "/" + kOSC52 + "/00000000000000000001", std::ios::binary) << "\x03\xc1\xc1\xc1";
       return kOSC52;
     },
     {0, "clip\\x1b]52;c;aGVsbG8=\\x07\\u009b31m\\x7f\t"},
     {1, "clip\\x1b]52;c;aGVsbG8=\\x07\\u009b31m\\x7f/00000000000000000001 at byte 0: entry 1 is not"},
     {1, "clip\\x1b]52;c;aGVsbG8=\\x07\\u009b31m\\x7f\tentries 1"},
     {1, "clip\\x1b]52;c;aGVsbG8=\\x07\\u009b31m\\x7f/00000000000000000001 at byte 0"}},
};

class HostileTest : public CLITest, public ::testing::WithParamInterface<HostileCase> {};

// Whatever the log path holds, each command ends at once with its answer,
// in at most one line on stderr, never reaches outside the log path, never
// changes a file, and never writes a control byte to the terminal.
TEST_P(HostileTest, EveryCommandAnswersWithinTheLogPath) {
  const HostileCase& c = GetParam();
  const std::string outside = dir / "outside";
  fsys::create_directory(outside);
  Publish("ok", {"fine"});
  const std::string topic = c.arrange(logs, outside);
  const auto logs_before = Tree(logs + "/ok");
  const auto outside_before = Tree(outside);
  struct Run {
    const char* cmd;
    std::vector<std::string> args;
    HostileCase::Expect want;
  };
  const Run runs[] = {
      {"topics", {"topics", logs}, c.topics},
      {"dump", {"dump", logs + "/" + topic}, c.dump},
      {"verify", {"verify", logs}, c.verify},
      {"repair", {"repair", logs + "/" + topic}, c.repair},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.cmd);
    RunResult r = BoundedTool(run.args);
    EXPECT_EQ(r.status, run.want.status) << r.out << r.err;
    const bool on_stderr = r.status != 0 && std::string(run.cmd) != "verify";
    const std::string said = on_stderr ? r.err : r.out + r.err;
    EXPECT_NE(said.find(run.want.phrase), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (on_stderr) {
      EXPECT_EQ(r.err.rfind(std::string("vantor: ") + run.cmd + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(TerminalControl(r.out), std::string::npos) << r.out;
    EXPECT_EQ(TerminalControl(r.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(Tree(outside), outside_before);
  EXPECT_EQ(Tree(logs + "/ok"), logs_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// JSON output, which may end up on a terminal too, carries no control byte
// raw either: JSON lets the C1 controls through, the tool escapes them.
TEST_F(CLITest, JSONOutputEscapesEveryControl) {
  Publish(kOSC52, {"pay\xc2\x9b"
                   "load\x1b"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"topics", logs, "--json"},
                                               {"verify", logs, "--json"},
                                               {"dump", logs + "/" + kOSC52, "--json"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TerminalControl(r.out), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\u009b"), std::string::npos) << r.out;
  }
}

// The lock a repair takes is the directory's own, whatever name reaches
// it: a log path named through a link is still in use by its broker.
TEST_F(CLITest, RepairThroughALinkedLogPathTakesTheBrokersLock) {
  Publish("t", {"a", "b"});
  const std::string alias = dir / "alias";
  fsys::create_directory_symlink(logs, alias);
  auto broker = NewVantor({[&](Options& o) {
    o.LogPath = logs;
    return platform::Error();
  }});
  ASSERT_TRUE(broker) << broker.error().Text();
  fsys::resize_file(Segment("t"), fsys::file_size(Segment("t")) - 1);
  const std::string before = ReadFile(Segment("t"));
  RunResult r = Tool({"repair", alias + "/t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vantor: repair: log path " + alias + " is in use by another broker\n");
  EXPECT_EQ(ReadFile(Segment("t")), before);
}

TEST_F(CLITest, RepairRefusesWhileABrokerHoldsTheLogPath) {
  Publish("t", {"a", "b"});
  // Losing one byte is enough to tear the second entry.
  fsys::resize_file(Segment("t"), fsys::file_size(Segment("t")) - 1);
  // Must be taken before the broker opens the log, since these torn bytes are written back further
  // down.
  const auto before = Tree(logs);
  {
    auto broker = NewVantor({[&](Options& o) {
      o.LogPath = logs;
      return platform::Error();
    }});
    ASSERT_TRUE(broker) << broker.error().Text();
    RunResult r = Tool({"repair", logs + "/t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor: repair: log path " + logs + " is in use by another broker\n");
    // The broker itself cut the tear when it opened the log; put it back
    // to see that the tool, once the broker is gone, cuts it.
  }
  std::ofstream(Segment("t"), std::ios::binary | std::ios::trunc) << before.at(Segment("t"));
  RunResult r = Tool({"repair", logs + "/t"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CLITest, LeftoverRolloverFilesAreReportedNotRecovered) {
  Publish("t", {"a", "b"});
  // A replacement of the last segment a rollover did not finish.
  fsys::copy_file(Segment("t"), logs + "/t/00000000000000000001.END");
  const auto before = Tree(logs);
  RunResult v = Tool({"verify", logs});
  // An unfinished replacement is a note rather than damage, so verify still succeeds, while repair
  // below declines to touch the log.
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("t\tnote\tleftover rollover file " + logs + "/t/00000000000000000001.END"),
            std::string::npos)
      << v.out;
  RunResult r = Tool({"repair", logs + "/t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("leftover rollover file"), std::string::npos) << r.err;
  EXPECT_EQ(Tree(logs), before);
}

TEST_F(CLITest, VerifyChecksSegmentOrderAndRecordIDs) {
  Publish("t", {"a", "b"});
  // A second segment whose name leaves a gap after entries 1 and 2.
  fsys::copy_file(Segment("t"), logs + "/t/00000000000000000005");
  RunResult v = Tool({"verify", logs});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(
      v.out.find(logs + "/t/00000000000000000005 at byte 0: segment starts at index 5 where index 3 was due"),
      std::string::npos)
      << v.out;
  // A segment that follows on, but holds records of other IDs.
  fsys::rename(logs + "/t/00000000000000000005", logs + "/t/00000000000000000003");
  // The name now follows on from entry 2, so only the IDs stored in the copied records, 1 and 2,
  // give the segment away.
  v = Tool({"verify", logs});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.out.find("entry 3 holds message ID 1"), std::string::npos) << v.out;
  // Counts and range come from segment names and positions: two entries in each segment make 4,
  // although the stored IDs never go beyond 2.
  EXPECT_NE(v.out.find("t\tentries 4\tfirst 1\tlast 4\tDAMAGED"), std::string::npos) << v.out;
}

TEST_F(CLITest, ServeStopsCleanlyOnSignals) {
  Publish("t", {"restored"});
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child serve;
    // Port 0 lets the system pick a free port; the test learns it from the line the server prints.
    ASSERT_TRUE(serve.Start({kTool, "serve", "--logs", logs, "--listen", "127.0.0.1:0"}));
    // Waits for the newline, as a partial line could hold a truncated port number.
    ASSERT_TRUE(serve.ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 30s));
    ASSERT_EQ(serve.Out().rfind("listening on http://127.0.0.1:", 0), 0u) << serve.Out();
    std::string base = serve.Out().substr(std::string("listening on ").size());
    // Drops the newline so that paths can be appended to the address.
    base.pop_back();
    // Both rounds must deliver "restored", the second after a restart and with a further message
    // in the log.
    HTTPResult got = Curl({base + "/topics/t/messages/next"});
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("\"payload\":\"restored\""), std::string::npos) << got.body;
    EXPECT_EQ(Curl({"-X", "POST", "--data-binary", "@-", base + "/topics/t/messages"}, "more").status, 201);
    EXPECT_EQ(serve.Signal(sig), 0) << serve.Err();
    EXPECT_NE(serve.Err().find("stopping"), std::string::npos) << serve.Err();
  }
  // One published message plus one posted in each of the two rounds gives 3, so what was accepted
  // before each signal reached the log.
  EXPECT_EQ(Tool({"topics", logs}).out, "TOPIC\tFIRST\tLAST\tSEGMENTS\nt\t1\t3\t1\n");
}

// --max-queue-bytes bounds the queues serve restores: of ten messages of
// 300 bytes, a bound of 1000 keeps the newest three.
TEST_F(CLITest, ServeBoundsItsQueuesBytes) {
  Publish("t", std::vector<std::string>(10, std::string(300, 'x')));
  Child serve;
  ASSERT_TRUE(
      serve.Start({kTool, "serve", "--logs", logs, "--listen", "127.0.0.1:0", "--max-queue-bytes", "1000"}));
  ASSERT_TRUE(serve.ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 30s));
  ASSERT_EQ(serve.Out().rfind("listening on http://127.0.0.1:", 0), 0u) << serve.Out();
  std::string base = serve.Out().substr(std::string("listening on ").size());
  base.pop_back();
  HTTPResult got = Curl({base + "/topics/t/messages/next"});
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("\"id\":8,"), std::string::npos) << got.body;
  EXPECT_EQ(serve.Signal(SIGTERM), 0) << serve.Err();
}

}  // namespace
}  // namespace vantor::testing
