// The vantor tool against a running `vantor serve` it starts (--server,
// --token-file, tail across a server restart), the readers its client
// parses a server's answers with, and the directory forms beside them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/http_client.h"
#include "cli/json_reader.h"
#include "cli/remote.h"
#include "tests/http/harness.h"
#include "tests/http/process.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using client::ResponseReader;

// One executable plays both parts here: `serve` runs as the server and the other commands run as
// its clients.
const std::string kTool = std::string(VANTOR_BIN_DIR) + "/vantor";

RunResult Tool(const std::vector<std::string>& args, const std::string& stdin_data = "") {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, stdin_data);
}

// The tool with stdin read from `file`, so that a large input and its
// output never wait on each other through pipes.
RunResult ToolFromFile(const std::vector<std::string>& args, const std::string& file) {
  // The word "sh" becomes $0 and the file $1; after the shift, "$@" is the tool and its arguments.
  // exec replaces the shell, so the status returned is the tool's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", file, kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

// Splits at newlines. A final line without a newline still counts, an empty line gives an empty
// string, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// `vantor serve` on a free loopback port (or the one given), stopped with
// SIGTERM when it goes.
class Server {
 public:
  // Starts the server and learns its address from the first line it prints. With port 0 the system
  // picks a free port, so tests do not collide; a restart passes the earlier port to come back at
  // the same URL. Returns false if the process does not start, prints no line within 30 s or
  // prints something else.
  bool Start(const std::string& logs, const std::vector<std::string>& extra = {}, int port = 0) {
    std::vector<std::string> argv = {kTool, "serve",    "--logs",
                                     logs,  "--listen", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child_.Start(argv)) return false;
    if (!child_.ReadUntil([](const std::string& s) { return s.find('\n') != std::string::npos; }, 30s))
      return false;
    const std::string& out = child_.Out();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (out.rfind("listening on http://127.0.0.1:", 0) != 0) return false;
    url_ = out.substr(std::string("listening on ").size());
    url_.pop_back();
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    return true;
  }
  // Sends SIGTERM and gives the exit status; the tests expect 0, a server that shut down in good
  // order. The log path is then free for commands that work on the directory.
  int Stop() { return child_.Signal(SIGTERM); }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string Err() const { return child_.Err(); }

 private:
  Child child_;
  // Set by a successful Start and kept after Stop, so a test can still name an address where
  // nothing listens any more.
  std::string url_;
  int port_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(logs);
    // A tool that refuses its command line exits without reading the
    // stdin a case gives it; that write must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
  }
  // The temporary stream is closed at the end of its statement, so the data is in the file before
  // a child process is given the path.
  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  platform::testing::ScratchDir dir;
  // Initialised from dir, so the order of these two members matters.
  std::string logs = dir / "logs";
};

// publish, topics and dump against a server give what the same commands
// give on the directory once the server is gone, byte for byte where the
// forms share their output; DIR TOPIC and DIR/TOPIC name the same topic.
TEST_F(ServerTest, CommandsAgainstAServerMatchTheDirectoryForms) {
  // Server and client read the same file. The blanks and the newline around the token must not
  // count as part of it.
  const std::string token = WriteFile("token", "  s3cret\n");
  Server s;
  ASSERT_TRUE(s.Start(logs, {"--token-file", token}));
  const std::vector<std::string> auth = {"--server", s.url(), "--token-file", token};
  // Puts the server flags right after the command word: {"publish", "foo"} becomes publish
  // --server URL --token-file FILE foo. It works on its own copy of args.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, auth.begin(), auth.end());
    return args;
  };
  // An empty line, markup, control bytes and bytes that are not UTF-8 each
  // go through as one message.
  RunResult p = Tool(with({"publish", "foo"}), "hello\n\n<b>x</b>\nbell\x07\n\xff\xfe\nlast without newline");
  ASSERT_EQ(p.status, 0) << p.err;
  // Six IDs for six lines: the empty second line is a message too, and so is the last one, which
  // has no newline.
  EXPECT_EQ(p.out, "1\n2\n3\n4\n5\n6\n");
  RunResult pj = Tool(with({"publish", "bar", "--json"}), "x\ny\n");
  EXPECT_EQ(pj.out, "{\"ids\":[1,2]}\n") << pj.err;

  RunResult t = Tool(with({"topics"}));
  EXPECT_EQ(t.status, 0) << t.err;
  // Topics come sorted by name, bar before foo although foo was made first. The last column is
  // QUEUED here and SEGMENTS in the directory form, so the two listings are checked separately
  // rather than against each other.
  EXPECT_EQ(t.out, "TOPIC\tFIRST\tLAST\tQUEUED\nbar\t1\t2\t2\nfoo\t1\t6\t6\n");
  RunResult tj = Tool(with({"topics", "--json"}));
  EXPECT_NE(tj.out.find("{\"name\":\"foo\","), std::string::npos) << tj.out;
  EXPECT_NE(tj.out.find("\"last_id\":6"), std::string::npos) << tj.out;

  // These outputs are taken while the server runs and kept for the comparison with the directory
  // forms after it has stopped.
  const RunResult remote_text = Tool(with({"dump", "foo"}));
  const RunResult remote_json = Tool(with({"dump", "foo", "--json"}));
  const RunResult remote_part = Tool(with({"dump", "foo", "--from", "3", "--limit", "2"}));
  ASSERT_EQ(remote_text.status, 0) << remote_text.err;
  ASSERT_EQ(remote_json.status, 0) << remote_json.err;
  EXPECT_EQ(Lines(remote_text.out).size(), 6u) << remote_text.out;
  EXPECT_EQ(Lines(remote_part.out).size(), 2u) << remote_part.out;
  EXPECT_EQ(remote_part.out.substr(0, 2), "3\t") << remote_part.out;
  EXPECT_EQ(s.Stop(), 0) << s.Err();

  EXPECT_EQ(Tool({"dump", logs, "foo"}).out, remote_text.out);
  EXPECT_EQ(Tool({"dump", logs + "/foo"}).out, remote_text.out);
  EXPECT_EQ(Tool({"dump", logs, "foo", "--json"}).out, remote_json.out);
  EXPECT_EQ(Tool({"dump", logs, "foo", "--from", "3", "--limit", "2"}).out, remote_part.out);
  // The payload is the text after the last tab. Message 2 is empty, so only the tab is left;
  // message 4's byte 7 is written out as \x07 and does not reach the terminal raw.
  EXPECT_EQ(Lines(remote_text.out)[1].substr(Lines(remote_text.out)[1].rfind('\t')), "\t");
  EXPECT_EQ(Lines(remote_text.out)[3].substr(Lines(remote_text.out)[3].rfind('\t')), "\tbell\\x07");
  // "//4=" is base64 for the bytes FF FE, which are not UTF-8 and so could not stand in a JSON
  // string as they are.
  EXPECT_NE(remote_json.out.find("\"payload_base64\":\"//4=\""), std::string::npos) << remote_json.out;
  EXPECT_EQ(Tool({"topics", logs}).out, "TOPIC\tFIRST\tLAST\tSEGMENTS\nbar\t1\t2\t1\nfoo\t1\t6\t1\n");
  EXPECT_EQ(Tool({"verify", logs, "foo"}).status, 0);
  EXPECT_EQ(Tool({"repair", logs, "foo"}).out, logs + "/foo: nothing to repair\n");
}

// Each refusal names its cause: the connection, the server's status and
// its own error text, the token file; command-line mistakes are 64.
TEST_F(ServerTest, ErrorsKeepTheirCause) {
  const std::string token = WriteFile("token", "right\n");
  const std::string wrong = WriteFile("wrong", "wrong");
  // Holds only white space, so no token is left once it is trimmed.
  const std::string empty = WriteFile("empty", " \n");
  Server s;
  ASSERT_TRUE(s.Start(logs, {"--token-file", token}));
  // A port nothing listens on: the server's own, once it has stopped.
  Server gone;
  fsys::create_directory(dir / "other");
  ASSERT_TRUE(gone.Start(dir / "other"));
  // Copied before the stop. Once the process is gone, a connection to this loopback port is
  // refused at once and does not time out.
  const std::string dead = gone.url();
  ASSERT_EQ(gone.Stop(), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string has;
  };
  // Status 1 is a request that was well formed but failed at the connection, the server or a file;
  // 64 is a command line refused as such. The first case sends no token and the second a wrong
  // one, and both must get the same 401 text.
  const Case cases[] = {
      {{"topics", "--server", s.url()},
       1,
       "GET " + s.url() + "/topics: 401 Unauthorized: a valid bearer token is required"},
      {{"dump", "--server", s.url(), "--token-file", wrong, "foo"},
       1,
       "401 Unauthorized: a valid bearer token is required"},
      {{"publish", "--server", s.url(), "--token-file", token, "a/b"},
       1,
       "400 Bad Request: invalid topic name \"a/b\""},
      {{"dump", "--server", s.url(), "--token-file", token, "a/b"}, 1, "400 Bad Request: invalid topic name"},
      {{"dump", "--server", s.url(), "--token-file", token, "nothere"},
       1,
       "404 Not Found: no such topic \"nothere\""},
      {{"tail", "--server", s.url(), "--token-file", token, "nothere"}, 1, "404 Not Found: no such topic"},
      {{"topics", "--server", dead}, 1, "cannot connect to " + dead + ": connection refused"},
      {{"tail", "--server", dead, "--from", "1", "t"},
       1,
       "cannot connect to " + dead + ": connection refused"},
      {{"topics", "--server", s.url(), "--token-file", dir / "missing"},
       1,
       "token file " + dir / "missing" + ": no such file"},
      {{"topics", "--server", s.url(), "--token-file", empty}, 1, "token file " + empty + " is empty"},
      {{"topics", "--server", "https://127.0.0.1:1"}, 64, "https is not supported"},
      {{"topics", "--server", "127.0.0.1:99999"}, 64, "the port must be a number"},
      {{"topics", logs, "--token-file", token}, 64, "--token-file goes with --server"},
      {{"topics", "--server", s.url(), logs}, 64, "usage: vantor topics --server URL"},
      {{"publish", "--server", s.url(), "t", "--checksums", "off"}, 64, "--checksums is the server's choice"},
      {{"tail", logs, "t", "--from", "1", "--last", "2"}, 64, "--from and --last exclude each other"},
      {{"tail", logs, "missing"}, 1, "vantor: tail: open " + logs + "/missing: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.has);
    RunResult r = Tool(c.args, "x\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.has), std::string::npos) << r.err;
    // Exactly one newline means one line of error text, with no usage dump or second message after
    // the cause.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Nothing was created by the refused commands.
  EXPECT_EQ(s.Stop(), 0);
  // Only the header is left, so the refused publish to "a/b" and the reads of missing topics made
  // no topic directory.
  EXPECT_EQ(Tool({"topics", logs}).out, "TOPIC\tFIRST\tLAST\tSEGMENTS\n");
}

// A publish larger than one request goes in batches under the server's
// bounds: 10,000 lines or the body limit, halved when the server refuses a
// body as too large; every line is stored once, in order.
TEST_F(ServerTest, LargePublishGoesInBatchesUnderTheServersBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> serve_flags;
    int lines;
    size_t line_bytes;
  };
  // The first case needs at least three batches by line count alone, 25,000 against 10,000. In the
  // second, 300 lines of 100 bytes are 30,000 bytes, at least eight bodies of 4096.
  const Case cases[] = {
      {"more lines than a batch takes, more bytes than a body", {}, 25000, 60},
      {"a server with a small body limit", {"--max-body", "4096"}, 300, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logdir = dir / c.name;
    fsys::create_directory(logdir);
    std::string input;
    for (int i = 1; i <= c.lines; ++i) {
      std::string line = std::to_string(i);
      // The number padded with dots to a fixed width: each line is unique, so a lost, repeated or
      // swapped line would show, and the total size is known.
      line.resize(c.line_bytes, '.');
      input += line + "\n";
    }
    // The name contains spaces, which is why ToolFromFile quotes "$f" in its redirection.
    const std::string file = WriteFile(std::string(c.name) + ".in", input);
    Server s;
    ASSERT_TRUE(s.Start(logdir, c.serve_flags));
    RunResult p = ToolFromFile({"publish", "--server", s.url(), "t", "--json"}, file);
    ASSERT_EQ(p.status, 0) << p.err;
    // However many requests were sent, the tool must print one JSON object with all IDs, rising
    // from 1 without a gap.
    std::string want = "{\"ids\":[";
    for (int i = 1; i <= c.lines; ++i) want += (i > 1 ? "," : "") + std::to_string(i);
    EXPECT_EQ(p.out, want + "]}\n");
    EXPECT_EQ(s.Stop(), 0);
    std::vector<std::string> dumped = Lines(Tool({"dump", logdir, "t"}).out);
    ASSERT_EQ(dumped.size(), static_cast<size_t>(c.lines));
    // Checks samples, as the line count is already verified. The step is 3571 for 25,000 lines and
    // 42 for 300, which gives eight samples in both cases.
    for (int i = 1; i <= c.lines; i += c.lines / 7) {
      std::string line = std::to_string(i);
      line.resize(c.line_bytes, '.');
      const std::string& got = dumped[static_cast<size_t>(i - 1)];
      // Joins the ID and the payload and leaves out the time between them, which differs from run
      // to run.
      EXPECT_EQ(got.substr(0, got.find('\t')) + got.substr(got.rfind('\t')), std::to_string(i) + "\t" + line);
    }
  }
}

// A publish whose stdin stays open stores each line as it comes: a batch
// never waits for more input than is there.
TEST_F(ServerTest, PublishStoresALineAsSoonAsItArrives) {
  Server s;
  ASSERT_TRUE(s.Start(logs));
  // The same steps run for both forms. The first word of a target is either the --server flag or
  // the log directory, and the directory has to be created before the tool gets it.
  for (const std::vector<std::string>& target :
       {std::vector<std::string>{"--server", s.url(), "t"}, std::vector<std::string>{dir / "offline", "t"}}) {
    SCOPED_TRACE(target[0]);
    if (target[0] != "--server") fsys::create_directory(target[0]);
    int in[2];
    // Close-on-exec keeps the child from inheriting the pipe ends themselves. If it held the write
    // end of its own stdin, closing ours would not end its input and waitpid would hang.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 stay
    // open in the tool.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {kTool, "publish"};
    argv.insert(argv.end(), target.begin(), target.end());
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must stay alive and unchanged until the
    // spawn has returned. The null pointer ends the list.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. Once the tool exits no writer is left on the output pipe,
    // and a read here sees its end instead of waiting.
    close(in[0]);
    close(out[1]);
    std::string got;
    // Collects output until want appears, the pipe ends or 30 s pass. The text is kept across
    // calls and searched from the start. Polling in steps of 100 ms lets the deadline be checked
    // while no output comes.
    auto readUntil = [&](const std::string& want) {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      return got.find(want) != std::string::npos;
    };
    // The pipe stays open after this line, so a tool that waited for a full batch or for the end
    // of input would print no ID and the wait would run out.
    ASSERT_EQ(write(in[1], "one\n", 4), 4);
    EXPECT_TRUE(readUntil("1\n")) << got;
    // Two lines arrive in one write; whether they go as one batch or two, the IDs must be 2 and 3.
    ASSERT_EQ(write(in[1], "two\nthree\n", 10), 10);
    EXPECT_TRUE(readUntil("3\n")) << got;
    // The end of input is what lets the publish finish, so this must come before waitpid.
    close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, "1\n2\n3\n");
  }
  EXPECT_EQ(s.Stop(), 0);
}

// Progress is drawn on a terminal only: with stderr a terminal a publish
// that runs past a second shows it there and wipes it at the end, while
// stdout keeps only the IDs; with stderr a pipe nothing but errors goes
// there.
TEST_F(ServerTest, ProgressIsDrawnOnATerminalOnly) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "stderr a terminal" : "stderr a pipe");
    const std::string logdir = dir / (terminal ? "tty" : "pipe");
    fsys::create_directory(logdir);
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int pty = -1, tty = -1;
    if (terminal) {
      // A pseudo-terminal pair: the tool writes to tty and the test reads the same text from pty.
      ASSERT_EQ(openpty(&pty, &tty, nullptr, nullptr, nullptr), 0);
      // openpty has no close-on-exec option, so the flag is set afterwards, for the same reason
      // the pipes are made with it.
      fcntl(pty, F_SETFD, FD_CLOEXEC);
      fcntl(tty, F_SETFD, FD_CLOEXEC);
      // Stored like a pipe, read end first, so that the spawning, draining and closing below are
      // the same in both passes.
      err[0] = pty;
      err[1] = tty;
    } else {
      ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = {kTool, "publish", logdir, "t"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Lines a few at a time, each published as it comes.
    std::string got_out, got_err;
    // Takes what is there now and returns without waiting. A result of zero or below covers the
    // end of a pipe as well as the read error a terminal gives once its other side is closed.
    auto drain = [&](int fd, std::string& into) {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
      }
    };
    // On a terminal, until the progress line shows (within a generous
    // bound, as a loaded machine may start the tool late); into a pipe,
    // for 1.5 s, past the second after which it would be drawn.
    const auto start = std::chrono::steady_clock::now();
    int lines = 0;
    // Both streams are drained in each round, so the tool is not held up by a full pipe while the
    // test goes on writing to it.
    while (terminal ? got_err.find("publishing") == std::string::npos &&
                          std::chrono::steady_clock::now() < start + 30s
                    : std::chrono::steady_clock::now() < start + 1500ms) {
      ASSERT_EQ(write(in[1], "line\n", 5), 5);
      ++lines;
      std::this_thread::sleep_for(50ms);
      drain(out[0], got_out);
      drain(err[0], got_err);
    }
    close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    // The tool has exited by now, so this takes the rest of its output, including the final wipe
    // of the progress line.
    drain(out[0], got_out);
    drain(err[0], got_err);
    close(out[0]);
    close(err[0]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // One ID for each line written, so the progress display neither loses output nor adds to it.
    EXPECT_EQ(Lines(got_out).size(), static_cast<size_t>(lines));
    EXPECT_EQ(got_out.find("publishing"), std::string::npos);
    if (terminal) {
      // A carriage return and ESC [ K move to the start of the line and erase it, so each redraw
      // replaces the one before.
      EXPECT_NE(got_err.find("\r\033[Kpublishing "), std::string::npos) << got_err;
      EXPECT_NE(got_err.find(" messages/s"), std::string::npos) << got_err;
      ASSERT_GE(got_err.size(), 4u);
      // The wipe is four bytes: carriage return, ESC, "[" and "K". As the last output, it leaves
      // an empty line. The size check above keeps the subtraction from wrapping below zero.
      EXPECT_EQ(got_err.substr(got_err.size() - 4), "\r\033[K") << got_err;
    } else {
      EXPECT_EQ(got_err, "");
    }
  }
}

// tail over a server shows the backlog, then each new message; when the
// server restarts under it, it reconnects on its own and resumes after the
// last message shown: every message once, in order, those stored while it
// was down included.
TEST_F(ServerTest, TailResumesAcrossAServerRestartWithoutGapOrRepeat) {
  const std::string token = WriteFile("token", "t0k\n");
  Server s;
  ASSERT_TRUE(s.Start(logs, {"--token-file", token}));
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "--token-file", token, "t"}, "m1\nm2\nm3\n").status, 0);
  Child tail;
  // With three messages stored, --last 2 starts at m2, so m1 must not appear.
  ASSERT_TRUE(tail.Start({kTool, "tail", "--server", s.url(), "--token-file", token, "t", "--last", "2"}));
  auto lines = [&](size_t n) {
    return tail.ReadUntil([n](const std::string& out) { return Lines(out).size() >= n; }, 60s);
  };
  ASSERT_TRUE(lines(2)) << tail.Out();
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "--token-file", token, "t"}, "m4\n").status, 0);
  // Waiting until m4 is shown fixes the point of resumption: the reconnect notice below must name
  // message 4.
  ASSERT_TRUE(lines(3)) << tail.Out();
  // The tail keeps trying the URL it was given, so the second server has to listen on the same
  // port.
  const int port = s.port();
  ASSERT_EQ(s.Stop(), 0);
  // Stored while no server runs.
  ASSERT_EQ(Tool({"publish", logs, "t"}, "m5\nm6\n").status, 0);
  Server again;
  ASSERT_TRUE(again.Start(logs, {"--token-file", token}, port)) << again.Err();
  ASSERT_EQ(Tool({"publish", "--server", again.url(), "--token-file", token, "t"}, "m7\n").status, 0);
  // Six lines are m2 to m7: three from before the stop, two stored while the server was down and
  // one after.
  ASSERT_TRUE(lines(6)) << tail.Out();
  // 128 plus the signal number is the shell's way of reporting a process ended by a signal, here
  // 143.
  EXPECT_EQ(tail.Signal(SIGTERM), 128 + SIGTERM);
  std::vector<std::string> got;
  for (const std::string& l : Lines(tail.Out()))
    got.push_back(l.substr(0, l.find('\t')) + l.substr(l.rfind('\t')));
  EXPECT_EQ(got, (std::vector<std::string>{"2\tm2", "3\tm3", "4\tm4", "5\tm5", "6\tm6", "7\tm7"}));
  // The lost connection and the reconnect are reported on stderr, so stdout carries messages only.
  EXPECT_NE(tail.Err().find("vantor: tail: warning: "), std::string::npos) << tail.Err();
  EXPECT_NE(tail.Err().find("reconnected to " + again.url() + ", resuming after message 4"),
            std::string::npos)
      << tail.Err();
  EXPECT_EQ(again.Stop(), 0);
}

// tail over a pattern: the last N of each matching topic, then the new
// ones, topics made later too; across a restart that missed messages of
// two topics and made a third, each topic goes on from where it was, with
// no gap and no repeat, and no other topic shows.
TEST_F(ServerTest, TailOverAPatternResumesEachTopicAcrossARestart) {
  Server s;
  ASSERT_TRUE(s.Start(logs));
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "orders.eu"}, "e1\ne2\ne3\n").status, 0);
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "orders.us"}, "u1\n").status, 0);
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "other"}, "x1\n").status, 0);
  // IDs count within one topic, so a single --from has no clear meaning for a pattern, and the
  // command line is refused with 64.
  RunResult bad_from = Tool({"tail", "--server", s.url(), "orders.>", "--from", "2"});
  EXPECT_EQ(bad_from.status, 64) << bad_from.err;

  Child tail;
  ASSERT_TRUE(tail.Start({kTool, "tail", "--server", s.url(), "orders.>", "--last", "2"}));
  auto lines = [&](size_t n) {
    return tail.ReadUntil([n](const std::string& out) { return Lines(out).size() >= n; }, 60s);
  };
  // Three lines: e2 and e3, the last two of orders.eu, and u1, the only one of orders.us.
  ASSERT_TRUE(lines(3)) << tail.Out();
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "orders.us"}, "u2\n").status, 0);
  ASSERT_TRUE(lines(4)) << tail.Out();
  const int port = s.port();
  ASSERT_EQ(s.Stop(), 0);
  // Stored while no server runs: one more of a followed topic, a topic the
  // tail has not seen yet, and one it must not show.
  ASSERT_EQ(Tool({"publish", logs, "orders.eu"}, "e4\ne5\n").status, 0);
  ASSERT_EQ(Tool({"publish", logs, "orders.new.x"}, "n1\n").status, 0);
  ASSERT_EQ(Tool({"publish", logs, "other"}, "x2\n").status, 0);
  Server again;
  ASSERT_TRUE(again.Start(logs, {}, port)) << again.Err();
  ASSERT_EQ(Tool({"publish", "--server", again.url(), "orders.us"}, "u3\n").status, 0);
  // Eight lines: the four shown before the stop, then e4, e5 and n1 from the time without a
  // server, and u3.
  ASSERT_TRUE(lines(8)) << tail.Out();
  // One more after the reconnect, so that a repeat sent before it is read too.
  ASSERT_EQ(Tool({"publish", "--server", again.url(), "orders.eu"}, "e6\n").status, 0);
  ASSERT_TRUE(lines(9)) << tail.Out();
  EXPECT_EQ(tail.Signal(SIGTERM), 128 + SIGTERM);

  // Order is kept within a topic, not across topics.
  std::map<std::string, std::vector<std::string>> got;
  for (const std::string& l : Lines(tail.Out())) {
    std::vector<std::string> f;
    std::istringstream in(l);
    // Splits at tabs. getline gives no field after a trailing tab, so the payloads in this test
    // must not be empty or the count of four would fail.
    for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
    ASSERT_EQ(f.size(), 4u) << l;  // TOPIC ID TIME PAYLOAD
    got[f[0]].push_back(f[1] + ":" + f[3]);
  }
  // e1 is absent because of --last 2, while orders.new.x starts at its first message because it
  // was made later. Its name also shows that ">" matches more than one further part.
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"orders.eu", {"2:e2", "3:e3", "4:e4", "5:e5", "6:e6"}},
                     {"orders.us", {"1:u1", "2:u2", "3:u3"}},
                     {"orders.new.x", {"1:n1"}}}));
  EXPECT_NE(tail.Err().find("reconnected to " + again.url()), std::string::npos) << tail.Err();
  EXPECT_EQ(again.Stop(), 0);
}

// consumers lists a topic's durable consumers on the server and consumer
// reset moves one, its pending deliveries dropped.
TEST_F(ServerTest, ConsumersOverAServer) {
  Server s;
  ASSERT_TRUE(s.Start(logs));
  ASSERT_EQ(Tool({"publish", "--server", s.url(), "t"}, "a\nb\nc\nd\ne\n").status, 0);
  HTTPResult fetched =
      Curl({"-X", "POST", "--data-binary", "{}", s.url() + "/topics/t/consumers/worker/fetch?max=2"});
  // This fetch is also what creates the consumer worker. It leaves messages 1 and 2 delivered but
  // not acknowledged.
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  RunResult list = Tool({"consumers", "--server", s.url(), "t"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The next delivery is 3. The lag of 5 is the 2 pending plus messages 3 to 5. Unlike the listing
  // made from the files, this one has no FLOOR column.
  EXPECT_EQ(list.out, "CONSUMER\tKIND\tNEXT\tPENDING\tLAG\nworker\texplicit\t3\t2\t5\n");
  // The server holds the log path, so while it runs the move goes through it and not through the
  // files.
  RunResult reset = Tool({"consumer", "reset", "--server", s.url(), "t", "worker", "--to", "5"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "t\tworker\tnext 5\n");
  RunResult json = Tool({"consumers", "--server", s.url(), "t", "--json"});
  EXPECT_EQ(json.out.rfind("{\"consumers\":[{\"name\":\"worker\",\"kind\":\"explicit\"", 0), 0u) << json.out;
  // The two deliveries that were pending are gone after the move, so messages 1 and 2 are no
  // longer waiting for an acknowledgement.
  EXPECT_NE(json.out.find("\"next\":5,\"pending\":0"), std::string::npos) << json.out;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string has;
  };
  const Case cases[] = {
      {{"consumer", "reset", "--server", s.url(), "t", "nobody", "--to", "1"},
       1,
       "404 Not Found: no such consumer nobody of t"},
      {{"consumers", "--server", s.url(), "none"}, 1, "404 Not Found: no such topic"},
      {{"consumer", "reset", "--server", s.url(), "t", "worker"}, 64, "reset needs --to ID"},
      {{"consumer", "reset", "--server", s.url(), "t", "worker", "--to", "0"},
       64,
       "--to: a message ID is 1 or above"},
      {{"consumer", "rewind", "--server", s.url(), "t", "worker"}, 64, "usage: vantor consumer reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.has);
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.has), std::string::npos) << r.err;
  }
  EXPECT_EQ(s.Stop(), 0);
}

// tail on a directory follows the log while a broker appends to it.
TEST_F(ServerTest, TailFollowsALogABrokerIsWriting) {
  // The broker stays open for the whole test: tail on a directory must work while another process
  // holds the log path.
  auto broker = NewVantor({[&](Options& o) {
    o.LogPath = logs;
    return platform::Error();
  }});
  ASSERT_TRUE(broker) << broker.error().Text();
  TopicPtr t = (*broker)->NewTopic("t");
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE((*broker)->Publish(t, p));
  struct Case {
    std::vector<std::string> args;
    const char* publish;
    std::vector<std::string> want;  // ID and payload of each line
  };
  // The order matters. The first case publishes "d" as message 4, which the second then finds as
  // its backlog with --from 4 before "e" arrives as 5. The second also names the topic by its path
  // and reads JSON.
  const Case cases[] = {
      {{"tail", logs, "t", "--last", "1"}, "d", {"3\tc", "4\td"}},
      {{"tail", logs + "/t", "--from", "4", "--json"}, "e", {"{\"id\":4,d", "{\"id\":5,e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child tail;
    ASSERT_TRUE(tail.Start(argv));
    // The backlog line proves that tail is running, so the message published next is one it has to
    // pick up by following the log.
    ASSERT_TRUE(tail.ReadUntil([](const std::string& out) { return !Lines(out).empty(); }, 60s))
        << tail.Out();
    ASSERT_TRUE((*broker)->Publish(t, c.publish));
    ASSERT_TRUE(tail.ReadUntil([](const std::string& out) { return Lines(out).size() >= 2; }, 60s))
        << tail.Out();
    tail.Signal(SIGTERM);
    std::vector<std::string> got;
    for (const std::string& l : Lines(tail.Out())) {
      if (l[0] == '{') {
        // Shortens a JSON line to its ID field and the first byte of its payload, such as
        // {"id":4,d for message 4. The offset 11 is the length of "payload":" with its quotes, and
        // one byte is enough for these payloads.
        got.push_back(l.substr(0, l.find(',') + 1) + l.substr(l.find("\"payload\":\"") + 11, 1));
      } else {
        got.push_back(l.substr(0, l.find('\t')) + l.substr(l.rfind('\t')));
      }
    }
    EXPECT_EQ(got, c.want) << tail.Out();
  }
}

// The response reader, fed a response whole and a byte at a time.
TEST(ResponseReaderTest, FramesAndRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
    bool end;  // the connection ends after the bytes
    int status;
    std::string body;  // what the body decodes to; the error's start when status is 0
  };
  // In the chunked case, size 3 (its extension ignored) gives "abc", the hexadecimal 0A gives ten
  // digits, and size 0 ends the body with its trailer left out. The overflow case has more than
  // sixteen hex digits, beyond 64 bits. Two framings or two unequal lengths are refused, since the
  // end of the body would be ambiguous.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\n{\"id\":1}", false, 201,
       "{\"id\":1}"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0A\r\n0123456789\r\n0\r\nT: "
       "v\r\n\r\n",
       false, 200, "abc0123456789"},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 200, "all of it"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"interim 100 first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", false, 404,
       "{}"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", false, 200, "x"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "not an HTTP/1.x status line"},
      {"both framings", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       0, "both Content-Length"},
      {"unequal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, 0,
       "Content-Length given twice"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0,
       "a malformed Content-Length"},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       false, 0, "a malformed chunk size"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       false, 0, "a chunk longer than its size"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 0,
       "the server closed the connection in mid-answer"},
      {"nothing at all", "", true, 0, "the server closed the connection without an answer"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, 0, "a folded header line"},
  };
  for (const Case& c : cases) {
    // Feeding single bytes puts a break inside every line, number and CRLF pair, so a reader that
    // needs a whole token in one piece would fail here.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte at a time" : ""));
      ResponseReader r;
      std::string body;
      platform::Error err;
      if (bytewise) {
        for (size_t i = 0; i < c.bytes.size() && err.ok(); ++i) {
          // Feeding stops at the first error. TakeBody hands out only what was decoded since the
          // last call, so the pieces add up to the body without repeats.
          err = r.Feed(std::string_view(c.bytes).substr(i, 1));
          body += r.TakeBody();
        }
      } else {
        err = r.Feed(c.bytes);
        body += r.TakeBody();
      }
      // Only cases whose connection closes reach End. It completes a body that has no length of
      // its own, and turns a cut or missing answer into an error. In the other cases the reader
      // must know from the bytes alone that it is done.
      if (err.ok() && c.end) err = r.End();
      body += r.TakeBody();
      // Status 0 marks a case that must fail; its body field then holds the start of the error
      // text.
      if (c.status == 0) {
        EXPECT_FALSE(err.ok());
        EXPECT_EQ(err.Text().rfind(c.body, 0), 0u) << err.Text();
        continue;
      }
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_TRUE(r.Done());
      EXPECT_EQ(r.status(), c.status);
      EXPECT_EQ(body, c.body);
    }
  }
  // A head that never ends is bounded.
  ResponseReader r(ResponseReader::Limits{128, 64});
  // The head is 217 bytes with no blank line, above both limits, so it has to be refused before
  // its end is seen.
  EXPECT_FALSE(r.Feed("HTTP/1.1 200 OK\r\n" + std::string(200, 'a')).ok());
}

TEST(JSONReaderTest, ValuesAndRefusals) {
  platform::Result<client::JSONValue> v =
      client::ParseJSON(" {\"a\":[1,-2.5e3,true,null],\"s\":\"\\u00e9\\ud83d\\ude00\\n\\\"\",\"n\":{}} ");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(v->Get("a") != nullptr && v->Get("a")->IsArray());
  EXPECT_EQ(v->Get("a")->items[0].Int(), 1);
  // The value equals -2500, but a number written with a fraction or an exponent is not taken as an
  // integer.
  EXPECT_EQ(v->Get("a")->items[1].Int(), std::nullopt);
  EXPECT_EQ(v->Get("s")->str, "\xc3\xa9\xf0\x9f\x98\x80\n\"");
  // begin and end bound the value's own source text; for {} that is two bytes, without the space
  // around the document.
  EXPECT_EQ(v->Get("n")->end - v->Get("n")->begin, 2u);
  EXPECT_EQ(v->Get("missing"), nullptr);
  // Among the refused texts are half surrogate pairs, a raw byte that is not UTF-8, a raw control
  // byte, a leading zero, a second value after the first and a word cut short.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"\\ud800\"", "\"\\udc00x\"", "\"\xff\"", "\"\x01\"",
                          "01", "1 2", "\"\\x\"", "tru"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(client::ParseJSON(bad));
  }
  // The brackets balance, so only the limit on nesting can refuse this. It keeps a deep input from
  // using up the stack.
  EXPECT_FALSE(client::ParseJSON(std::string(100, '[') + std::string(100, ']')));
  EXPECT_EQ(client::DecodeBase64("//4="), "\xff\xfe");
  EXPECT_EQ(client::DecodeBase64("YWJj"), "abc");
  EXPECT_EQ(client::DecodeBase64("YQ=="), "a");
  // Three characters are not a full group of four. In the next case the length is right, but "!"
  // is not in the alphabet.
  EXPECT_EQ(client::DecodeBase64("YQ="), std::nullopt);
  EXPECT_EQ(client::DecodeBase64("Y!=="), std::nullopt);
}

TEST(EventStreamReaderTest, EventsAcrossPieces) {
  const std::string stream =
      "retry: 2000\n: connected\n\nid: 1\ndata: {\"id\":1}\n\n: heartbeat\r\n\r\nid: 2\r\ndata: a\r\ndata: "
      "b\r\n\r\nid: p1;2:t\n\ndata: c\n\n";
  // Whole, single bytes and sevens: the last two split field names, values and CRLF pairs between
  // calls, so the reader must carry unfinished lines over.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    client::EventStreamReader r;
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      bool stop = false;
      ASSERT_TRUE(r.Feed(
                       std::string_view(stream).substr(i, piece),
                       [&](const client::EventStreamReader::Event& e) {
                         got.emplace_back(e.id, e.data);
                         return true;
                       },
                       &stop)
                      .ok());
    }
    // Comments and the retry field make no event. Two data lines are joined by a newline. An id
    // without data still arrives, with empty data, and the last event has no id of its own, so it
    // keeps the one before.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"1", "{\"id\":1}"}, {"2", "a\nb"}, {"p1;2:t", ""}, {"p1;2:t", "c"}}));
  }
}

TEST(PositionsTest, ReadAndRefused) {
  using Map = std::map<std::string, int64_t>;
  struct Case {
    const char* token;
    // No value means the token must be refused, which differs from the empty map that plain "p1"
    // gives.
    std::optional<Map> want;
  };
  // After the version come entries of an ID and a topic. A topic's own ";" is escaped as %3b, or
  // it would end the entry. Refused are another version, a missing or non-numeric ID, an empty
  // topic, a broken escape, a trailing ";" and an ID too large for 64 bits.
  const Case cases[] = {
      {"p1", Map{}},
      {"p1;3:orders.eu;0:orders.%C3%A9", Map{{"orders.eu", 3}, {"orders.\xC3\xA9", 0}}},
      {"p1;7:a%3bb", Map{{"a;b", 7}}},
      {"p2;1:a", std::nullopt},
      {"p1;x:a", std::nullopt},
      {"p1;:a", std::nullopt},
      {"p1;1:", std::nullopt},
      {"p1;1:a%G1", std::nullopt},
      {"p1;1:a%4", std::nullopt},
      {"p1;1:a;", std::nullopt},
      {"p1;99999999999999999999:a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(client::DecodePositions(c.token), c.want);
    if (c.want) {
      // Compares the maps and not the token text, as one topic name can be escaped in more than
      // one way.
      EXPECT_EQ(client::DecodePositions(client::EncodePositions(*c.want)), c.want);
    }
  }
}

TEST(ServerURLTest, Forms) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* prefix;
  };
  // The scheme may be left out, and the port is then 80 if none is given. Brackets around an IPv6
  // address are removed from the host, and the prefix loses its last slash so that a path such as
  // /topics can follow it directly.
  const Case ok[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"localhost:9", "localhost", "9", ""},
      {"http://[::1]:80/base/", "::1", "80", "/base"},
      {"http://example", "example", "80", ""},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    platform::Result<client::ServerURL> u = client::ParseServerURL(c.text);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->prefix, c.prefix);
  }
  // Also refused are an empty host, a user name and password in the address, a query and a bracket
  // that is not closed.
  for (const char* bad :
       {"https://x", "ftp://x", "http://:80", "http://x:port", "http://u:p@x", "http://x/?q", "[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(client::ParseServerURL(bad));
  }
}

}  // namespace
}  // namespace vantor::testing
