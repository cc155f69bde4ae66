// vantor: the command-line tool. Serves a log path over HTTP; inspects,
// verifies and repairs topic logs offline; and lists, reads, publishes to
// and follows topics either in a log path or on a running server
// (--server URL).
//
// Every command prints --help; a failure is one line on stderr and exit
// status 1, a mistake in the command line exit status 64 (EX_USAGE in
// sysexits.h). Output goes to stdout, one record per line, JSON with
// --json; progress, on a terminal only, goes to stderr.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "cli/consumers.h"
#include "cli/http_client.h"
#include "cli/offline_log.h"
#include "cli/remote.h"
#include "http/json.h"
#include "http/request.h"
#include "http/server.h"
#include "platform/fs.h"
#include "platform/rfc3339.h"
#include "vantor/vantor.h"

namespace {

using vantor::platform::Error;
using vantor::platform::Result;
namespace fs = vantor::platform::fs;
namespace inspect = vantor::inspect;

// The arguments of one command: positionals and --name value flags
// (--name=value too; --json and --help take no value).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
  bool json = false;
  bool help = false;
  bool deep = false;  // verify --deep

  // Tells a missing flag from an empty one: `--listen=` gives an empty string, no `--listen` at
  // all gives nullopt.
  std::optional<std::string> Flag(const std::string& name) const {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
};

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  std::vector<std::string> flags;  // the value flags it takes
  bool json;                       // whether it takes --json
  int (*run)(const Args&);
};

// The exit status of a mistake in the command line.
constexpr int kUsageError = 64;

Result<Args> parseArgs(const Command& cmd, int argc, char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) a.positional.emplace_back(argv[i]);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      a.help = true;
      continue;
    }
    if (arg == "--json" && cmd.json) {
      a.json = true;
      continue;
    }
    if (arg == "--deep" && std::string_view(cmd.name) == "verify") {
      a.deep = true;
      continue;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      bool has_value = false;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      bool known = false;
      for (const std::string& f : cmd.flags) known = known || f == name;
      if (!known) return Error::New("unknown flag --" + name + " (see vantor " + cmd.name + " --help)");
      if (!has_value) {
        if (i + 1 >= argc) return Error::New("flag --" + name + " needs a value");
        value = argv[++i];
      }
      a.flags[name] = value;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      return Error::New("unknown flag " + arg + " (see vantor " + cmd.name + " --help)");
    }
    a.positional.push_back(arg);
  }
  return a;
}

// One line on stderr. Errors carry paths and names from the log, which
// could hold anything: the line is escaped for a terminal, so no control
// byte in a name reaches it raw.
int fail(const std::string& cmd, const std::string& text) {
  std::fprintf(stderr, "%s\n", inspect::TerminalEscape("vantor: " + cmd + ": " + text).c_str());
  return 1;
}

// A mistake in the command line: one line, naming what to read.
int usageError(const std::string& cmd, const std::string& text) {
  fail(cmd, text);
  return kUsageError;
}

void warn(const std::string& cmd, const std::string& text) {
  std::fprintf(stderr, "%s\n", inspect::TerminalEscape("vantor: " + cmd + ": warning: " + text).c_str());
}

// Says, for each topic directory under `log_path` that is a symbolic link,
// that a broker does not restore it.
void warnLinked(const std::string& cmd, const std::string& log_path, const std::vector<std::string>& linked) {
  for (const std::string& name : linked) {
    warn(cmd, fs::Join(log_path, name) +
                  " is a symbolic link: a broker does not restore a linked topic directory, so the messages "
                  "there are not read at start (publishing to the topic goes through the link)");
  }
}

// Refuses a log path that is not one, before anything there is read or
// written: a directory under it holding files but no segment and none of
// the broker's own side files (a mistyped path, a directory of other
// things). Warns about linked topic directories and about directories
// holding only side files, the leftovers of an interrupted topic deletion.
Result<inspect::LogPathCheck> checkLogPath(const std::string& cmd, const std::string& dir,
                                           const inspect::Dir& log) {
  Result<inspect::LogPathCheck> check = inspect::CheckLogPath(log);
  if (!check) return check.error();
  if (!check->foreign.empty()) {
    std::string more;
    if (check->foreign.size() > 1) more = " (and " + std::to_string(check->foreign.size() - 1) + " more)";
    return Error::New(dir + " is not a log path: " + fs::Join(dir, check->foreign.front()) +
                      " holds files but no segment file" + more + "; nothing was read or written");
  }
  warnLinked(cmd, dir, check->linked);
  for (const std::string& name : check->leftovers) {
    warn(cmd, fs::Join(dir, name) +
                  " holds consumer positions or segment indexes but no segment: the leftovers of an "
                  "interrupted topic deletion, left as they are");
  }
  // A broker restores such a directory as an empty topic, so it is listed
  // as one.
  check->topics.insert(check->topics.end(), check->leftovers.begin(), check->leftovers.end());
  std::sort(check->topics.begin(), check->topics.end());
  return check;
}

// The result includes the surrounding quotes, so callers paste it straight after a colon or comma.
std::string jsonString(std::string_view s) {
  std::string out;
  vantor::http::AppendJSONString(out, s);
  return out;
}

// JSON text (valid UTF-8) with the C1 controls U+0080..U+009F written as
// \u escapes: JSON lets them through raw, and a terminal may act on them.
// They can only stand inside strings, where the escape reads the same.
std::string terminalSafeJSON(std::string json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    auto c = static_cast<unsigned char>(json[i]);
    auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xf];
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// A given value passes through int64_t and so cannot exceed INT64_MAX, while `def` is returned
// untouched and may be larger: dump passes UINT64_MAX to mean no limit.
Result<uint64_t> numberFlag(const Args& a, const std::string& name, uint64_t def) {
  std::optional<std::string> v = a.Flag(name);
  if (!v) return def;
  Result<int64_t> n = vantor::http::ParseID(*v);
  if (!n) return Error::New("--" + name + " " + *v + ": " + n.error().Text());
  return static_cast<uint64_t>(*n);
}

// A DIR/TOPIC argument split into the log path and the topic name, both
// held open: the topic directory is the entry of the log path itself,
// never a link, so that the log path's lock covers it.
struct TopicPath {
  inspect::Dir log_path;
  inspect::Dir dir;
  std::string topic;
};

Result<TopicPath> topicPath(const std::string& arg) {
  std::string clean = fs::Clean(arg);
  size_t slash = clean.rfind('/');
  std::string log_path = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string topic = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (topic.empty() || topic == "." || topic == "..") return Error::New(arg + ": not a DIR/TOPIC path");
  Result<inspect::Dir> log = inspect::Dir::Open(log_path);
  if (!log) return log.error();
  Result<inspect::Dir> dir = log->Sub(topic);
  if (!dir) return dir.error();
  Result<std::vector<inspect::SegmentFile>> segs = inspect::ListSegments(*dir);
  if (!segs) return segs.error();
  if (segs->empty()) return Error::New(arg + ": not a topic log (no segment files)");
  return TopicPath{std::move(*log), std::move(*dir), std::move(topic)};
}

// --checksums on|off: whether the records a command writes carry a checksum;
// on unless turned off.
Result<bool> checksumsFlag(const Args& a) {
  std::optional<std::string> v = a.Flag("checksums");
  if (!v || *v == "on") return true;
  if (*v == "off") return false;
  return Error::New("--checksums " + *v + ": want on or off");
}

// The topic a command names: "DIR TOPIC", or the older single "DIR/TOPIC".
Result<TopicPath> topicArgs(const std::vector<std::string>& pos) {
  if (pos.size() == 1) return topicPath(pos[0]);
  const std::string& log_path = pos[0];
  const std::string& topic = pos[1];
  const std::string shown = fs::Join(log_path, topic);
  if (topic.empty() || topic == "." || topic == ".." || topic.find('/') != std::string::npos) {
    return Error::New(topic + ": not a topic name");
  }
  Result<inspect::Dir> log = inspect::Dir::Open(log_path);
  if (!log) return log.error();
  Result<inspect::Dir> dir = log->Sub(topic);
  if (!dir) return dir.error();
  Result<std::vector<inspect::SegmentFile>> segs = inspect::ListSegments(*dir);
  if (!segs) return segs.error();
  if (segs->empty()) return Error::New(shown + ": not a topic log (no segment files)");
  return TopicPath{std::move(*log), std::move(*dir), topic};
}

// --server URL [--token-file F]: the client of a running server, or none
// for the commands' directory forms. `status` is non-zero when the flags
// were refused (64 for a malformed URL or a token file without a server,
// 1 for a token file that cannot be read), the line already printed.
struct ServerChoice {
  std::optional<vantor::client::Client> client;
  int status = 0;
};
ServerChoice serverFlag(const std::string& cmd, const Args& a) {
  ServerChoice out;
  std::optional<std::string> url = a.Flag("server");
  std::optional<std::string> token_file = a.Flag("token-file");
  if (!url) {
    if (token_file) out.status = usageError(cmd, "--token-file goes with --server");
    return out;
  }
  Result<vantor::client::ServerURL> u = vantor::client::ParseServerURL(*url);
  if (!u) {
    out.status = usageError(cmd, u.error().Text());
    return out;
  }
  std::string token;
  if (token_file) {
    Result<std::string> t = vantor::client::ReadTokenFile(*token_file);
    if (!t) {
      out.status = fail(cmd, t.error().Text());
      return out;
    }
    token = std::move(*t);
  }
  out.client.emplace(std::move(*u), std::move(token));
  return out;
}

// A progress line on stderr for a long run, drawn only when stderr is a
// terminal (never into a pipe or a file) and only once the run has taken a
// second, redrawn at most five times a second and wiped at the end.
class Progress {
 public:
  // `total` in the unit counted; 0 when it is not known.
  Progress(std::string what, int64_t total, bool bytes)
      : what_(std::move(what)),
        total_(total),
        bytes_(bytes),
        on_(isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(int64_t done, int64_t messages) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    std::string line = "\r\033[K" + what_ + " " + amount(done);
    if (total_ > 0) {
      line +=
          " of " + amount(total_) + " (" + std::to_string(std::min<int64_t>(done * 100 / total_, 100)) + "%)";
    }
    if (bytes_) line += ", " + std::to_string(messages) + " messages";
    double secs = std::chrono::duration<double>(now - start_).count();
    char rate[64];
    std::snprintf(rate, sizeof rate, ", %.0f messages/s", static_cast<double>(messages) / secs);
    line += rate;
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
  }
  void Done() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  std::string amount(int64_t n) const {
    if (!bytes_) return std::to_string(n);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
    return buf;
  }
  std::string what_;
  int64_t total_;
  bool bytes_;
  bool on_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
};

// One message as dump and tail print it: ID, time and payload (escaped for
// a terminal), or the message's JSON object.
void printMessage(bool json, int64_t id, const std::string& time, const std::string& payload,
                  const std::string& json_text) {
  if (json) {
    std::printf("%s\n", terminalSafeJSON(json_text).c_str());
  } else {
    std::printf("%lld\t%s\t%s\n", static_cast<long long>(id), time.c_str(),
                inspect::TerminalEscape(payload).c_str());
  }
}

// Lines of stdin, taken in batches: a batch ends when it is full, at the
// end of input, or when no more input is ready at once, so that a writer
// who types a line sees it published as it is typed, while a file or a fast
// pipe goes in large batches (one write and one sync each).
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}

  Error Take(std::vector<std::string>& out, size_t max_lines, size_t max_bytes) {
    size_t bytes = 0;
    for (;;) {
      while (out.size() < max_lines && bytes < max_bytes) {
        size_t nl = buf_.find('\n', pos_);
        if (nl == std::string::npos) break;
        out.emplace_back(buf_, pos_, nl - pos_);
        bytes += nl - pos_ + 1;
        pos_ = nl + 1;
      }
      if (out.size() >= max_lines || bytes >= max_bytes) return Error();
      if (eof_) {
        if (pos_ < buf_.size()) out.emplace_back(buf_, pos_);
        pos_ = buf_.size();
        return Error();
      }
      if (!out.empty() && !ready()) return Error();
      buf_.erase(0, pos_);
      pos_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + kRead);
      ssize_t n = ::read(fd_, buf_.data() + old, kRead);
      buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New("reading stdin: " + vantor::platform::ErrnoText(errno));
      if (n == 0) eof_ = true;
      consumed_ += n;
    }
  }
  bool Done() const { return eof_ && pos_ == buf_.size(); }
  int64_t Consumed() const { return consumed_; }

 private:
  bool ready() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  static constexpr size_t kRead = 1 << 20;
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t consumed_ = 0;
};

// Each batch allocates and frees some megabytes (its lines, their records,
// the write buffer). Left to itself, glibc gives the freed top of the heap
// back to the kernel after every batch and the next one faults it in
// again, which costs more CPU than the publishing itself; a pad of 32 MiB
// kept at the top of the heap makes the batches reuse it.
// Called on the main thread before the publishing starts; it only sets a
// tuning value that malloc reads.
void keepHeapBetweenBatches() { mallopt(M_TOP_PAD, 32 << 20); }  // NOLINT(concurrency-mt-unsafe)

// The server's requests allocate and free a few MiB each (a batch's body,
// its payloads and records) on several threads. By default glibc serves
// blocks of a MiB with mmap and unmaps them at free, and trims each
// thread's heap as it empties, so every request faults its memory in
// afresh; that took a third of the server's CPU on a stream of 1 MiB
// batches. Blocks up to 4 MiB come from the heaps instead, and up to
// 64 MiB freed at the top of a heap is kept for the next request.
// Called before any thread starts.
void keepServerHeap() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);   // NOLINT(concurrency-mt-unsafe)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // NOLINT(concurrency-mt-unsafe)
  mallopt(M_TOP_PAD, 32 << 20);         // NOLINT(concurrency-mt-unsafe)
}

// The size of stdin when it is a regular file (for progress), else 0.
int64_t stdinSize() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return 0;
}

// serve

// The byte bound vantor serve puts on every queue and subscriber channel
// unless --max-queue-bytes says otherwise.
constexpr uint64_t kServeMaxQueueBytes = uint64_t{64} << 20;

int runServe(const Args& a) {
  keepServerHeap();
  std::optional<std::string> logs = a.Flag("logs");
  if (!logs) return usageError("serve", "--logs DIR is required");
  if (!a.positional.empty()) return usageError("serve", "unexpected argument " + a.positional[0]);
  Result<uint64_t> max_body_flag = numberFlag(a, "max-body", vantor::HTTPOptions{}.MaxBodyBytes);
  if (!max_body_flag) return usageError("serve", max_body_flag.error().Text());
  Result<uint64_t> max_conn_flag = numberFlag(a, "max-connections", vantor::HTTPOptions{}.MaxConnections);
  if (!max_conn_flag) return usageError("serve", max_conn_flag.error().Text());
  if (*max_conn_flag == 0) return usageError("serve", "--max-connections must be at least 1");
  // A server holds each topic's queue and every event stream's channel for
  // clients it does not control, so it bounds their bytes unless told not to
  // (0); the library leaves them unbounded by default.
  Result<uint64_t> queue_bytes_flag = numberFlag(a, "max-queue-bytes", kServeMaxQueueBytes);
  if (!queue_bytes_flag) return usageError("serve", queue_bytes_flag.error().Text());
  if (*queue_bytes_flag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return usageError("serve", "--max-queue-bytes is too large");
  }
  // A missing log path fails as the broker's open says; one that is not a
  // log path is refused before the broker writes into it.
  if (Result<inspect::Dir> log = inspect::Dir::Open(*logs); log) {
    if (Result<inspect::LogPathCheck> check = checkLogPath("serve", *logs, *log); !check) {
      return fail("serve", check.error().Text());
    }
  }
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string log_path = *logs;
  Result<bool> checksums = checksumsFlag(a);
  if (!checksums) return usageError("serve", checksums.error().Text());
  Result<std::unique_ptr<vantor::Vantor>> broker = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = log_path;
    o.Metrics = true;
    o.Checksums = *checksums;
    o.MaxQueueBytes = static_cast<int64_t>(*queue_bytes_flag);
    return Error();
  }});
  if (!broker) return fail("serve", broker.error().Text());
  vantor::HTTPOptions opts;
  if (std::optional<std::string> v = a.Flag("listen")) opts.Listen = *v;
  if (std::optional<std::string> v = a.Flag("token-file")) opts.TokenFile = *v;
  if (std::optional<std::string> v = a.Flag("token-env")) opts.TokenEnv = *v;
  if (std::optional<std::string> v = a.Flag("access-log")) opts.AccessLog = *v;
  opts.MaxBodyBytes = *max_body_flag;
  opts.MaxConnections = *max_conn_flag;
  Result<std::unique_ptr<vantor::HTTPServer>> server = vantor::ServeHTTP(**broker, opts);
  if (!server) return fail("serve", server.error().Text());
  std::string host = (*server)->Host();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::printf("listening on http://%s:%d\n", host.c_str(), (*server)->Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "vantor: serve: %s, stopping\n", sig == SIGINT ? "interrupted" : "terminated");
  (*server)->Stop();
  return 0;
}

// topics

int topicsOnServer(const Args& a, vantor::client::Client& c) {
  Result<std::vector<vantor::client::RemoteTopic>> topics = vantor::client::ListTopics(c);
  if (!topics) return fail("topics", topics.error().Text());
  if (a.json) {
    std::string json = "{\"topics\":[";
    for (size_t i = 0; i < topics->size(); ++i) json += (i ? "," : "") + (*topics)[i].json;
    std::printf("%s]}\n", terminalSafeJSON(std::move(json)).c_str());
    return 0;
  }
  std::printf("%s\t%s\t%s\t%s\n", "TOPIC", "FIRST", "LAST", "QUEUED");
  for (const vantor::client::RemoteTopic& t : *topics) {
    std::printf("%s\t%lld\t%lld\t%lld\n", inspect::TerminalEscape(t.name).c_str(),
                static_cast<long long>(t.first_id), static_cast<long long>(t.last_id),
                static_cast<long long>(t.queue_length));
  }
  return 0;
}

int runTopics(const Args& a) {
  ServerChoice server = serverFlag("topics", a);
  if (server.status != 0) return server.status;
  if (server.client) {
    if (!a.positional.empty()) return usageError("topics", "usage: vantor topics --server URL [--json]");
    return topicsOnServer(a, *server.client);
  }
  if (a.positional.size() != 1) return usageError("topics", "usage: vantor topics DIR|--server URL [--json]");
  const std::string& dir = a.positional[0];
  Result<inspect::Dir> log = inspect::Dir::Open(dir);
  if (!log) return fail("topics", log.error().Text());
  Result<inspect::LogPathCheck> listing = checkLogPath("topics", dir, *log);
  if (!listing) return fail("topics", listing.error().Text());
  const std::vector<std::string>* topics = &listing->topics;
  if (!a.json) std::printf("%s\t%s\t%s\t%s\n", "TOPIC", "FIRST", "LAST", "SEGMENTS");
  std::string json = "{\"topics\":[";
  bool first = true;
  for (const std::string& t : *topics) {
    Result<inspect::Dir> tdir = log->Sub(t);
    if (!tdir) return fail("topics", tdir.error().Text());
    Result<inspect::Bounds> b = inspect::LogBounds(*tdir);
    if (!b) return fail("topics", t + ": " + b.error().Text());
    if (a.json) {
      if (!first) json += ',';
      first = false;
      json += "{\"name\":" + jsonString(t) + ",\"first_id\":" + std::to_string(b->first_id) +
              ",\"last_id\":" + std::to_string(b->last_id) + ",\"segments\":" + std::to_string(b->segments) +
              "}";
    } else {
      std::printf("%s\t%llu\t%llu\t%zu\n", inspect::TerminalEscape(t).c_str(),
                  static_cast<unsigned long long>(b->first_id), static_cast<unsigned long long>(b->last_id),
                  b->segments);
    }
  }
  if (a.json) std::printf("%s]}\n", terminalSafeJSON(std::move(json)).c_str());
  return 0;
}

// dump

// Whether a dump draws progress: into a file or a pipe while a person
// watches the terminal.
bool dumpProgress() { return isatty(STDOUT_FILENO) != 1 && isatty(STDERR_FILENO) == 1; }

int dumpFromServer(const Args& a, vantor::client::Client& c, uint64_t from, uint64_t limit) {
  if (a.positional.size() != 1) {
    return usageError("dump", "usage: vantor dump --server URL TOPIC [--from ID] [--limit N] [--json]");
  }
  const std::string& topic = a.positional[0];
  int64_t total = 0;
  if (dumpProgress()) {
    if (Result<std::vector<vantor::client::RemoteTopic>> ts = vantor::client::ListTopics(c); ts) {
      for (const vantor::client::RemoteTopic& t : *ts) {
        if (t.name == topic)
          total = t.last_id - std::max<int64_t>(static_cast<int64_t>(from), t.first_id) + 1;
      }
    }
  }
  Progress progress("dumping", std::max<int64_t>(total, 0), false);
  int64_t shown = 0;
  Error err = vantor::client::Replay(c, topic, static_cast<int64_t>(from), limit,
                                     [&](const vantor::client::RemoteMessage& m) {
                                       printMessage(a.json, m.id, m.time, m.payload, m.json);
                                       ++shown;
                                       progress.Update(shown, shown);
                                       return true;
                                     });
  progress.Done();
  if (!err.ok()) return fail("dump", err.Text());
  return 0;
}

int runDump(const Args& a) {
  ServerChoice server = serverFlag("dump", a);
  if (server.status != 0) return server.status;
  Result<uint64_t> from = numberFlag(a, "from", 0);
  if (!from) return usageError("dump", from.error().Text());
  Result<uint64_t> limit = numberFlag(a, "limit", UINT64_MAX);
  if (!limit) return usageError("dump", limit.error().Text());
  if (server.client) return dumpFromServer(a, *server.client, *from, *limit);
  if (a.positional.empty() || a.positional.size() > 2) {
    return usageError("dump", "usage: vantor dump DIR TOPIC [--from ID] [--limit N] [--json]");
  }
  Result<TopicPath> tp = topicArgs(a.positional);
  if (!tp) return fail("dump", tp.error().Text());
  int64_t total = 0;
  if (dumpProgress()) {
    if (Result<inspect::Bounds> b = inspect::LogBounds(tp->dir); b && b->last_id > 0) {
      total =
          static_cast<int64_t>(b->last_id) - static_cast<int64_t>(std::max<uint64_t>(*from, b->first_id)) + 1;
    }
  }
  Progress progress("dumping", std::max<int64_t>(total, 0), false);
  Result<inspect::LogScan> scan = inspect::LogScan::Open(tp->dir, *from);
  if (!scan) return fail("dump", scan.error().Text());
  uint64_t shown = 0;
  while (shown < *limit) {
    Result<std::optional<inspect::Entry>> e = scan->Next();
    if (!e) return fail("dump", e.error().Text());
    if (!*e) break;
    if ((*e)->index < *from) continue;
    Result<vantor::Message> m = vantor::LoadMessage((*e)->data);
    if (!m) {
      return fail("dump", (*e)->file->path + " at byte " + std::to_string((*e)->offset) + ": entry " +
                              std::to_string((*e)->index) + " is not a message record: " + m.error().Text());
    }
    printMessage(a.json, m->ID, m->Created.RFC3339(), m->Payload ? *m->Payload : std::string(),
                 a.json ? vantor::http::MessageJSON(*m) : std::string());
    ++shown;
    progress.Update(static_cast<int64_t>(shown), static_cast<int64_t>(shown));
  }
  progress.Done();
  if (const std::optional<inspect::Damage>& d = scan->damage(); d && shown < *limit) {
    return fail("dump", d->file + " at byte " + std::to_string(d->offset) + ": " + d->what +
                            (d->torn_tail ? " (a torn final entry; vantor repair cuts it)" : ""));
  }
  return 0;
}

// publish

// Batches of stdin's lines: at most this many lines and bytes go into one
// write and one sync.
constexpr size_t kPublishBatchLines = 10000;
constexpr size_t kPublishBatchBytes = 4 << 20;

// Prints the IDs of one batch as soon as it is stored, so that a pipe that
// stays open sees them as they go (or keeps them for --json's one object).
void printIDs(bool json, const std::vector<int64_t>& ids, std::string& all) {
  for (int64_t id : ids) {
    if (json) {
      if (!all.empty()) all += ',';
      all += std::to_string(id);
    } else {
      std::printf("%lld\n", static_cast<long long>(id));
    }
  }
  if (!json) std::fflush(stdout);
}

int publishToServer(const Args& a, vantor::client::Client& c) {
  if (a.positional.size() != 1) {
    return usageError("publish", "usage: vantor publish --server URL TOPIC [--json] < payloads");
  }
  if (a.Flag("checksums"))
    return usageError("publish", "--checksums is the server's choice (vantor serve --checksums)");
  const std::string& topic = a.positional[0];
  keepHeapBetweenBatches();
  LineInput in(STDIN_FILENO);
  Progress progress("publishing", stdinSize(), true);
  std::string ids;
  int64_t published = 0;
  bool warned = false;
  while (!in.Done()) {
    std::vector<std::string> lines;
    if (Error err = in.Take(lines, vantor::client::kMaxBatchLines, vantor::client::kMaxBatchBody);
        !err.ok()) {
      return fail("publish", err.Text());
    }
    if (lines.empty()) continue;
    std::vector<std::string_view> views(lines.begin(), lines.end());
    vantor::client::PublishResult r = vantor::client::PublishLines(c, topic, views);
    printIDs(a.json, r.ids, ids);
    published += static_cast<int64_t>(r.ids.size());
    if (r.not_replicated && !warned) {
      warn("publish",
           "the server stored messages that its replica has not confirmed yet (they are forwarded later)");
      warned = true;
    }
    if (!r.error.ok()) {
      progress.Done();
      return fail("publish", r.error.Text());
    }
    progress.Update(in.Consumed(), published);
  }
  progress.Done();
  if (a.json) std::printf("{\"ids\":[%s]}\n", ids.c_str());
  return 0;
}

int runPublish(const Args& a) {
  ServerChoice server = serverFlag("publish", a);
  if (server.status != 0) return server.status;
  if (server.client) return publishToServer(a, *server.client);
  if (a.positional.size() != 2)
    return usageError("publish", "usage: vantor publish DIR TOPIC [--json] < payloads");
  const std::string& dir = a.positional[0];
  Result<inspect::Dir> log = inspect::Dir::Open(dir);
  if (!log) return fail("publish", log.error().Text());
  if (Result<inspect::LogPathCheck> check = checkLogPath("publish", dir, *log); !check) {
    return fail("publish", check.error().Text());
  }
  Result<bool> checksums = checksumsFlag(a);
  if (!checksums) return usageError("publish", checksums.error().Text());
  Result<std::unique_ptr<vantor::Vantor>> broker = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir;
    o.Checksums = *checksums;
    return Error();
  }});
  if (!broker) return fail("publish", broker.error().Text());
  vantor::TopicPtr topic = (*broker)->NewTopic(a.positional[1]);
  keepHeapBetweenBatches();
  LineInput in(STDIN_FILENO);
  Progress progress("publishing", stdinSize(), true);
  std::string ids;
  int64_t published = 0;
  while (!in.Done()) {
    std::vector<std::string> lines;
    if (Error err = in.Take(lines, kPublishBatchLines, kPublishBatchBytes); !err.ok()) {
      return fail("publish", err.Text());
    }
    if (lines.empty()) continue;
    vantor::BatchResult stored = (*broker)->PublishBatch(topic, std::move(lines));
    std::vector<int64_t> got;
    got.reserve(stored.Stored.size());
    for (const vantor::Message& m : stored.Stored) got.push_back(m.ID);
    printIDs(a.json, got, ids);
    published += static_cast<int64_t>(got.size());
    if (!stored.Error.ok()) {
      progress.Done();
      return fail("publish", stored.Error.Text());
    }
    progress.Update(in.Consumed(), published);
  }
  progress.Done();
  if (a.json) std::printf("{\"ids\":[%s]}\n", ids.c_str());
  return 0;
}

// tail

// Where a tail starts: --from ID, or the last N messages (--last, 10 by
// default, as tail(1) shows), given the log's bounds.
Result<int64_t> tailStart(const Args& a, int64_t first_id, int64_t last_id) {
  if (a.Flag("from") == "start") return int64_t{1};
  if (a.Flag("from")) {
    Result<uint64_t> from = numberFlag(a, "from", 1);
    if (!from) return from.error();
    return std::max<int64_t>(static_cast<int64_t>(*from), 1);
  }
  Result<uint64_t> last = numberFlag(a, "last", 10);
  if (!last) return last.error();
  if (last_id <= 0) return int64_t{1};
  int64_t n = static_cast<int64_t>(std::min<uint64_t>(*last, static_cast<uint64_t>(INT64_MAX / 2)));
  return std::max<int64_t>({last_id - n + 1, first_id, int64_t{1}});
}

// tail over a pattern: every matching topic's last N messages (or its
// whole kept log with --from start), then each new message of any of them,
// a line each naming its topic.
int tailPatternOnServer(const Args& a, vantor::client::Client& c, const std::string& pattern) {
  if (Error err = vantor::ValidPattern(pattern); !err.ok()) return usageError("tail", err.Text());
  vantor::client::PatternFrom from = vantor::client::PatternFrom::kStart;
  std::map<std::string, int64_t> after;
  if (std::optional<std::string> f = a.Flag("from"); f && *f != "start") {
    return usageError("tail", "--from: over a pattern only \"start\" (each topic's first kept message)");
  }
  if (!a.Flag("from")) {
    Result<uint64_t> last = numberFlag(a, "last", 10);
    if (!last) return usageError("tail", last.error().Text());
    if (*last == 0) {
      from = vantor::client::PatternFrom::kNow;
    } else {
      Result<std::vector<vantor::client::RemoteTopic>> ts = vantor::client::ListTopics(c);
      if (!ts) return fail("tail", ts.error().Text());
      from = vantor::client::PatternFrom::kAfter;
      for (const vantor::client::RemoteTopic& t : *ts) {
        if (!vantor::SubjectMatches(pattern, t.name)) continue;
        Result<int64_t> start = tailStart(a, t.first_id, t.last_id);
        if (!start) return usageError("tail", start.error().Text());
        after[t.name] = *start - 1;
      }
      // Too many topics for a position the server takes back: each from
      // its start instead, the older messages dropped here.
      if (vantor::client::EncodePositions(after).size() > vantor::client::kMaxPositionToken) {
        from = vantor::client::PatternFrom::kStart;
      }
    }
  }
  Error err = vantor::client::FollowPattern(
      c, pattern, from, after,
      [&](const vantor::client::RemoteMessage& m) {
        if (a.json) {
          std::printf("%s\n", terminalSafeJSON(m.json).c_str());
        } else {
          std::printf("%s\t", inspect::TerminalEscape(m.topic).c_str());
          printMessage(false, m.id, m.time, m.payload, m.json);
        }
        std::fflush(stdout);
        return true;
      },
      [](const std::string& text) { warn("tail", text); });
  if (!err.ok()) return fail("tail", err.Text());
  return 0;
}

int tailOnServer(const Args& a, vantor::client::Client& c) {
  if (a.positional.size() != 1)
    return usageError("tail",
                      "usage: vantor tail --server URL TOPIC|PATTERN [--from ID | --last N] [--json]");
  const std::string& topic = a.positional[0];
  if (vantor::HasWildcardToken(topic)) return tailPatternOnServer(a, c, topic);
  if (Error err = vantor::ValidTopicName(topic); !err.ok()) return usageError("tail", err.Text());
  int64_t first_id = 0, last_id = 0;
  if (!a.Flag("from")) {
    Result<std::vector<vantor::client::RemoteTopic>> ts = vantor::client::ListTopics(c);
    if (!ts) return fail("tail", ts.error().Text());
    for (const vantor::client::RemoteTopic& t : *ts) {
      if (t.name == topic) first_id = t.first_id, last_id = t.last_id;
    }
  }
  Result<int64_t> start = tailStart(a, first_id, last_id);
  if (!start) return usageError("tail", start.error().Text());
  Error err = vantor::client::Follow(
      c, topic, *start,
      [&](const vantor::client::RemoteMessage& m) {
        printMessage(a.json, m.id, m.time, m.payload, m.json);
        std::fflush(stdout);
        return true;
      },
      [](const std::string& text) { warn("tail", text); });
  if (!err.ok()) return fail("tail", err.Text());
  return 0;
}

// What tells that a log has changed: its segment names and the newest
// one's size.
std::string logShape(const inspect::Dir& dir) {
  Result<std::vector<inspect::SegmentFile>> segs = inspect::ListSegments(dir);
  if (!segs) return "!" + segs.error().Text();
  std::string shape;
  for (const inspect::SegmentFile& s : *segs) shape += s.name + "/";
  if (!segs->empty()) {
    struct stat st {};
    if (::fstatat(dir.fd(), segs->back().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      shape += std::to_string(st.st_size);
    }
  }
  return shape;
}

int runTail(const Args& a) {
  ServerChoice server = serverFlag("tail", a);
  if (server.status != 0) return server.status;
  if (a.Flag("from") && a.Flag("last")) return usageError("tail", "--from and --last exclude each other");
  if (server.client) return tailOnServer(a, *server.client);
  if (a.positional.empty() || a.positional.size() > 2) {
    return usageError("tail", "usage: vantor tail DIR TOPIC [--from ID | --last N] [--json]");
  }
  if (vantor::HasWildcardToken(a.positional.back())) {
    return usageError("tail", "a pattern (" + a.positional.back() + ") is followed over --server only");
  }
  Result<TopicPath> tp = topicArgs(a.positional);
  if (!tp) return fail("tail", tp.error().Text());
  int64_t first_id = 0, last_id = 0;
  if (!a.Flag("from")) {
    Result<inspect::Bounds> b = inspect::LogBounds(tp->dir);
    if (!b) return fail("tail", b.error().Text());
    first_id = static_cast<int64_t>(b->first_id);
    last_id = static_cast<int64_t>(b->last_id);
  }
  Result<int64_t> start = tailStart(a, first_id, last_id);
  if (!start) return usageError("tail", start.error().Text());
  // The log is read from the segment holding the next message each time it
  // changes, as a broker appends to it; a broker syncs a message before it
  // acknowledges it, so what is read here was acknowledged or is about to
  // be. A final entry still being written reads as a tear, and is waited
  // for rather than reported.
  uint64_t next = static_cast<uint64_t>(*start);
  std::string shape;
  for (;;) {
    std::string now = logShape(tp->dir);
    if (now != shape) {
      shape = now;
      Result<inspect::LogScan> scan = inspect::LogScan::Open(tp->dir, next);
      if (!scan) return fail("tail", scan.error().Text());
      for (;;) {
        Result<std::optional<inspect::Entry>> e = scan->Next();
        if (!e) return fail("tail", e.error().Text());
        if (!*e || (*e)->data.empty()) break;
        if ((*e)->index < next) continue;
        Result<vantor::Message> m = vantor::LoadMessage((*e)->data);
        if (!m) {
          return fail("tail", (*e)->file->path + " at byte " + std::to_string((*e)->offset) + ": entry " +
                                  std::to_string((*e)->index) +
                                  " is not a message record: " + m.error().Text());
        }
        printMessage(a.json, m->ID, m->Created.RFC3339(), m->Payload ? *m->Payload : std::string(),
                     a.json ? vantor::http::MessageJSON(*m) : std::string());
        next = (*e)->index + 1;
      }
      std::fflush(stdout);
      if (const std::optional<inspect::Damage>& d = scan->damage(); d && !d->torn_tail) {
        return fail("tail", d->file + " at byte " + std::to_string(d->offset) + ": " + d->what);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// consumers, consumer reset

// The offline forms read a log path's consumer files; a reset rewrites one
// under the log path's lock, so it is refused while a broker has it open.
int consumersOffline(const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2) {
    return usageError("consumers", "usage: vantor consumers DIR TOPIC [--json]");
  }
  Result<TopicPath> tp = topicArgs(a.positional);
  if (!tp) return fail("consumers", tp.error().Text());
  Result<std::vector<vantor::ConsumerView>> list = inspect::ListConsumers(tp->dir);
  if (!list) return fail("consumers", list.error().Text());
  if (a.json) {
    std::string json = "{\"consumers\":[";
    for (size_t i = 0; i < list->size(); ++i)
      json += (i ? "," : "") + vantor::ConsumerViewJSON((*list)[i], false);
    std::printf("%s]}\n", terminalSafeJSON(std::move(json)).c_str());
    return 0;
  }
  std::printf("CONSUMER\tKIND\tFLOOR\tNEXT\tPENDING\tLAG\n");
  for (const vantor::ConsumerView& c : *list) {
    std::printf("%s\t%s\t%lld\t%lld\t%lld\t%lld\n", inspect::TerminalEscape(c.name).c_str(),
                c.kind == vantor::AckMode::kOffset ? "offset" : "explicit",
                static_cast<long long>(c.info.Floor), static_cast<long long>(c.info.Next),
                static_cast<long long>(c.info.Pending), static_cast<long long>(c.info.LagMessages));
  }
  return 0;
}

int resetOffline(const Args& a) {
  if (a.positional.size() != 4 || a.positional[0] != "reset") {
    return usageError("consumer", "usage: vantor consumer reset DIR TOPIC NAME --to ID|TIME");
  }
  std::optional<std::string> to = a.Flag("to");
  if (!to) return usageError("consumer", "reset needs --to ID|TIME, the next message the consumer is given");
  int64_t id = 0;
  std::optional<vantor::Time> when;
  if (Result<int64_t> n = vantor::http::ParseID(*to)) {
    if (*n < 1) return usageError("consumer", "--to: a message ID is 1 or above");
    id = *n;
  } else {
    Result<vantor::Time> t = vantor::platform::ParseRFC3339(*to);
    if (!t) return usageError("consumer", "--to: neither a message ID nor a time: " + t.error().Text());
    when = *t;
  }
  const std::string& name = a.positional[3];
  Result<TopicPath> tp = topicArgs({a.positional[1], a.positional[2]});
  if (!tp) return fail("consumer", tp.error().Text());
  Result<std::unique_ptr<inspect::LogPathLock>> lock = inspect::LogPathLock::Take(tp->log_path);
  if (!lock) return fail("consumer", lock.error().Text());
  if (when) {
    Result<int64_t> found = inspect::FirstStoredAtOrAfter(tp->dir, *when);
    if (!found) return fail("consumer", found.error().Text());
    id = *found;
  }
  Result<inspect::ResetResult> r = inspect::ResetConsumer(tp->dir, name, id);
  if (!r) return fail("consumer", r.error().Text());
  std::printf("%s\t%s\tnext %lld\n", inspect::TerminalEscape(tp->topic).c_str(),
              inspect::TerminalEscape(name).c_str(), static_cast<long long>(id));
  return 0;
}

int runConsumers(const Args& a) {
  ServerChoice server = serverFlag("consumers", a);
  if (server.status != 0) return server.status;
  if (!server.client) return consumersOffline(a);
  if (a.positional.size() != 1) {
    return usageError("consumers", "usage: vantor consumers --server URL TOPIC [--json]");
  }
  Result<std::vector<vantor::client::RemoteConsumer>> list =
      vantor::client::ListConsumers(*server.client, a.positional[0]);
  if (!list) return fail("consumers", list.error().Text());
  if (a.json) {
    std::string json = "{\"consumers\":[";
    for (size_t i = 0; i < list->size(); ++i) json += (i ? "," : "") + (*list)[i].json;
    std::printf("%s]}\n", terminalSafeJSON(std::move(json)).c_str());
    return 0;
  }
  std::printf("CONSUMER\tKIND\tNEXT\tPENDING\tLAG\n");
  for (const vantor::client::RemoteConsumer& c : *list) {
    std::printf("%s\t%s\t%lld\t%lld\t%lld\n", inspect::TerminalEscape(c.name).c_str(),
                inspect::TerminalEscape(c.kind).c_str(), static_cast<long long>(c.next),
                static_cast<long long>(c.pending), static_cast<long long>(c.lag_messages));
  }
  return 0;
}

int runConsumer(const Args& a) {
  ServerChoice server = serverFlag("consumer", a);
  if (server.status != 0) return server.status;
  if (!server.client) return resetOffline(a);
  if (a.positional.empty() || a.positional[0] != "reset" || a.positional.size() != 3) {
    return usageError("consumer", "usage: vantor consumer reset --server URL TOPIC NAME --to ID");
  }
  if (!a.Flag("to"))
    return usageError("consumer", "reset needs --to ID, the next message the consumer is given");
  Result<uint64_t> to = numberFlag(a, "to", 1);
  if (!to || *to < 1)
    return usageError("consumer", to ? "--to: a message ID is 1 or above" : to.error().Text());
  const std::string& topic = a.positional[1];
  const std::string& name = a.positional[2];
  if (Error err = vantor::client::SeekConsumer(*server.client, topic, name, static_cast<int64_t>(*to));
      !err.ok()) {
    return fail("consumer", err.Text());
  }
  std::printf("%s\t%s\tnext %llu\n", inspect::TerminalEscape(topic).c_str(),
              inspect::TerminalEscape(name).c_str(), static_cast<unsigned long long>(*to));
  return 0;
}

// verify

int runVerify(const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2) {
    return usageError("verify", "usage: vantor verify DIR [TOPIC] [--deep] [--json]");
  }
  // DIR TOPIC is the topic's directory, which must be a topic log.
  std::string arg = a.positional[0];
  if (a.positional.size() == 2) {
    if (Result<TopicPath> tp = topicArgs(a.positional); !tp) return fail("verify", tp.error().Text());
    arg = fs::Join(a.positional[0], a.positional[1]);
  }
  Result<inspect::Dir> opened = inspect::Dir::Open(arg);
  if (!opened) return fail("verify", opened.error().Text());
  // A topic directory given directly (it holds segment files) is verified
  // as the one topic of its log path.
  Result<std::vector<inspect::SegmentFile>> own = inspect::ListSegments(*opened);
  if (!own) return fail("verify", own.error().Text());
  std::string dir = arg;
  std::optional<inspect::Dir> log;
  std::vector<std::string> only;
  if (!own->empty()) {
    std::string clean = fs::Clean(arg);
    size_t slash = clean.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
    only.push_back(slash == std::string::npos ? clean : clean.substr(slash + 1));
    Result<inspect::Dir> parent = inspect::Dir::Open(dir);
    if (!parent) return fail("verify", parent.error().Text());
    log = std::move(*parent);
  } else {
    log = std::move(*opened);
    Result<inspect::LogPathCheck> check = checkLogPath("verify", dir, *log);
    if (!check) return fail("verify", check.error().Text());
    only = std::move(check->topics);
    if (only.empty()) return fail("verify", "no topic logs under " + dir);
  }
  const std::vector<std::string>* topics = &only;
  // The bar needs the total, which a listing of sizes gives cheaply; it is
  // drawn only on a terminal and only for trees worth waiting for.
  constexpr int64_t kBarFrom = 64 << 20;
  const bool tty = isatty(STDERR_FILENO) == 1;
  int64_t total = 0;
  if (tty) {
    for (const std::string& t : *topics) {
      Result<inspect::Dir> tdir = log->Sub(t);
      if (!tdir) continue;
      Result<std::vector<inspect::SegmentFile>> segs = inspect::ListSegments(*tdir);
      if (!segs) continue;
      for (const inspect::SegmentFile& s : *segs) {
        struct stat st {};
        if (::fstatat(tdir->fd(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
          total += st.st_size;
        }
      }
    }
  }
  const bool bar = tty && total >= kBarFrom;
  int64_t done_before = 0;
  auto draw = [&](int64_t done) {
    int pct = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    pct = std::min(pct, 100);
    std::string b(static_cast<size_t>(pct / 4), '#');
    b.resize(25, ' ');
    std::fprintf(stderr, "\rverifying [%s] %3d%%", b.c_str(), pct);
  };
  bool damaged = false;
  std::string json = "{\"topics\":[";
  bool first = true;
  for (const std::string& t : *topics) {
    int64_t read = 0;
    inspect::LogReport r;
    auto progress = [&](int64_t n) {
      read = n;
      if (bar) draw(done_before + n);
    };
    if (Result<inspect::Dir> tdir = log->Sub(t); tdir) {
      inspect::VerifyTuning tuning;
      tuning.deep = a.deep;
      r = inspect::VerifyLog(*tdir, t, progress, tuning);
    } else {
      r.topic = t;
      r.damage.push_back(inspect::Damage{fs::Join(dir, t), 0, tdir.error().Text(), false});
    }
    done_before += read;
    damaged = damaged || !r.damage.empty();
    if (bar) std::fprintf(stderr, "\r\033[K");
    if (a.json) {
      if (!first) json += ',';
      first = false;
      json += "{\"name\":" + jsonString(t) + ",\"entries\":" + std::to_string(r.entries) +
              ",\"first_id\":" + std::to_string(r.first_id) + ",\"last_id\":" + std::to_string(r.last_id) +
              ",\"damage\":[";
      for (size_t i = 0; i < r.damage.size(); ++i) {
        const inspect::Damage& d = r.damage[i];
        json += std::string(i ? "," : "") + "{\"file\":" + jsonString(d.file) +
                ",\"offset\":" + std::to_string(d.offset) + ",\"what\":" + jsonString(d.what) +
                ",\"torn_tail\":" + (d.torn_tail ? "true" : "false") + "}";
      }
      json += "],\"leftovers\":[";
      for (size_t i = 0; i < r.leftovers.size(); ++i)
        json += std::string(i ? "," : "") + jsonString(r.leftovers[i]);
      json += "]}";
      continue;
    }
    std::printf("%s\tentries %llu\tfirst %llu\tlast %llu\t%s\n", inspect::TerminalEscape(t).c_str(),
                static_cast<unsigned long long>(r.entries), static_cast<unsigned long long>(r.first_id),
                static_cast<unsigned long long>(r.last_id), r.damage.empty() ? "ok" : "DAMAGED");
    for (const inspect::Damage& d : r.damage) {
      std::printf("%s\tdamage\t%s at byte %lld: %s%s\n", inspect::TerminalEscape(t).c_str(),
                  inspect::TerminalEscape(d.file).c_str(), static_cast<long long>(d.offset),
                  inspect::TerminalEscape(d.what).c_str(),
                  d.torn_tail ? " (torn final entry; repairable)" : "");
    }
    for (const std::string& l : r.leftovers) {
      std::printf("%s\tnote\tleftover rollover file %s (a broker recovers it when it opens the log)\n",
                  inspect::TerminalEscape(t).c_str(), inspect::TerminalEscape(l).c_str());
    }
  }
  if (a.json) {
    std::printf("%s],\"damaged\":%s}\n", terminalSafeJSON(std::move(json)).c_str(),
                damaged ? "true" : "false");
  }
  return damaged ? 1 : 0;
}

// repair

int runRepair(const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2)
    return usageError("repair", "usage: vantor repair DIR TOPIC");
  Result<TopicPath> tp = topicArgs(a.positional);
  if (!tp) return fail("repair", tp.error().Text());
  // The broker's own lock: no cut while a broker has the log open.
  Result<std::unique_ptr<inspect::LogPathLock>> lock = inspect::LogPathLock::Take(tp->log_path);
  if (!lock) return fail("repair", lock.error().Text());
  Result<std::optional<inspect::Cut>> cut = inspect::PlanCut(tp->dir);
  if (!cut) return fail("repair", cut.error().Text());
  if (!*cut) {
    std::printf("%s: nothing to repair\n", inspect::TerminalEscape(tp->dir.path()).c_str());
    return 0;
  }
  const inspect::Cut& c = **cut;
  std::printf("%s: cutting a torn final entry: %lld bytes from byte %lld to the end\n",
              inspect::TerminalEscape(c.file).c_str(), static_cast<long long>(c.bytes),
              static_cast<long long>(c.offset));
  std::fflush(stdout);
  if (Error err = inspect::ApplyCut(tp->dir, c); !err.ok()) return fail("repair", err.Text());
  std::printf("%s: cut\n", inspect::TerminalEscape(c.file).c_str());
  return 0;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"serve",
       "vantor serve --logs DIR [--listen ADDR] [--token-file F | --token-env VAR] [--max-body BYTES]\n"
       "             [--max-connections N] [--max-queue-bytes BYTES] [--checksums on|off] [--access-log "
       "FILE|-]",
       "Serves the broker over HTTP on ADDR (default 127.0.0.1:8080; port 0 picks a free one, and the\n"
       "line \"listening on http://HOST:PORT\" on stdout tells which). SIGINT or SIGTERM stop it cleanly.\n"
       "Refuses a DIR that is not a log path (a directory under it holds files but no segment).\n"
       "  --logs DIR             the log path (must exist)\n"
       "  --listen ADDR          host:port\n"
       "  --token-file F         require the bearer token held in file F\n"
       "  --token-env VAR        require the bearer token held in environment variable VAR\n"
       "  --max-body BYTES       largest request body (default 1048576)\n"
       "  --max-connections N    connections held open at once, idle ones included (default 10000)\n"
       "  --max-queue-bytes BYTES  payload bytes each topic's queue and each subscriber's channel\n"
       "                         holds, the restore's queues included (default 67108864, 64 MiB;\n"
       "                         0: no bound, as the library has by default)\n"
       "  --checksums on|off     whether new records carry a CRC-32C (default on)\n"
       "  --access-log FILE|-    a line per request (time, client, method, target, status, bytes,\n"
       "                         duration) appended to FILE, or written to stdout for -\n",
       {"logs", "listen", "token-file", "token-env", "max-body", "max-connections", "max-queue-bytes",
        "checksums", "access-log"},
       false,
       runServe},
      {"topics",
       "vantor topics DIR [--json]\n"
       "       vantor topics --server URL [--token-file F] [--json]",
       "Lists the topics under the log path DIR with their first and last message ID and segment count,\n"
       "offline; with --server, the topics of a running server with their first and last ID and queue\n"
       "length.\n"
       "  --server URL           a running vantor serve (http://HOST:PORT) instead of a directory\n"
       "  --token-file F         the bearer token the server wants, held in file F\n"
       "  --json                 one JSON object\n",
       {"server", "token-file"},
       true,
       runTopics},
      {"dump",
       "vantor dump DIR TOPIC [--from ID] [--limit N] [--json]\n"
       "       vantor dump --server URL [--token-file F] TOPIC [--from ID] [--limit N] [--json]",
       "Prints a topic's messages: ID, time and payload, one per line, payloads escaped for a terminal;\n"
       "offline from the log path DIR (DIR/TOPIC is taken too), or from a running server. Into a file\n"
       "or a pipe, with a terminal on stderr, it shows its progress there.\n"
       "  --server URL           a running vantor serve (http://HOST:PORT) instead of a directory\n"
       "  --token-file F         the bearer token the server wants, held in file F\n"
       "  --from ID              start at message ID (default: the first)\n"
       "  --limit N              print at most N messages\n"
       "  --json                 one JSON object per message\n",
       {"server", "token-file", "from", "limit"},
       true,
       runDump},
      {"publish",
       "vantor publish DIR TOPIC [--json] [--checksums on|off] < payloads\n"
       "       vantor publish --server URL [--token-file F] TOPIC [--json] < payloads",
       "Publishes each line of stdin as one message and prints its ID once it is stored; into the log\n"
       "path DIR (taken like a broker), or on a running server. Lines that arrive together are stored\n"
       "together, in batches of one write and one sync. A long run shows its progress on a terminal.\n"
       "  --server URL           a running vantor serve (http://HOST:PORT) instead of a directory\n"
       "  --token-file F         the bearer token the server wants, held in file F\n"
       "  --json                 the IDs as one JSON object at the end\n"
       "  --checksums on|off     whether the records carry a CRC-32C (default on; offline only)\n",
       {"server", "token-file", "checksums"},
       true,
       runPublish},
      {"tail",
       "vantor tail DIR TOPIC [--from ID | --last N] [--json]\n"
       "       vantor tail --server URL [--token-file F] TOPIC|PATTERN [--from ID | --last N] [--json]",
       "Prints a topic's last messages, then each new one as it is stored, until interrupted, as\n"
       "tail -f does; from the log path DIR (even while a broker has it open), or from a running server,\n"
       "where a lost connection is retried and resumed after the last message shown, so that none is\n"
       "missed or shown twice. Over a server, a pattern (orders.*, orders.>) follows every matching\n"
       "topic, topics made later too, each line starting with its topic.\n"
       "  --server URL           a running vantor serve (http://HOST:PORT) instead of a directory\n"
       "  --token-file F         the bearer token the server wants, held in file F\n"
       "  --from ID|start        start at message ID, or at the first kept one (a pattern: start only)\n"
       "  --last N               start with the last N messages (default 10; of each topic of a pattern)\n"
       "  --json                 one JSON object per message\n",
       {"server", "token-file", "from", "last"},
       true,
       runTail},
      {"consumers",
       "vantor consumers DIR TOPIC [--json]\n"
       "       vantor consumers --server URL [--token-file F] TOPIC [--json]",
       "Lists the durable consumers of a topic: name, kind (offset or explicit), the next message each\n"
       "is given, its pending deliveries and how many messages it lags; in the log path DIR, read from\n"
       "the consumers' files without opening them (with the floor: the lowest message not yet done), or\n"
       "on a running server.\n"
       "  --server URL           a running vantor serve (http://HOST:PORT)\n"
       "  --token-file F         the bearer token the server wants, held in file F\n"
       "  --json                 one JSON object, the server's description of each\n",
       {"server", "token-file"},
       true,
       runConsumers},
      {"consumer",
       "vantor consumer reset DIR TOPIC NAME --to ID|TIME\n"
       "       vantor consumer reset --server URL [--token-file F] TOPIC NAME --to ID",
       "Moves a durable consumer of a topic so that message ID is the next it is given; an\n"
       "acknowledging consumer's pending deliveries are dropped with it. In the log path DIR it takes\n"
       "the log path's lock (refused while a broker has it open) and also a time (RFC 3339): the first\n"
       "message stored at or after it, found by reading the log. Or on a running server, by ID.\n"
       "  --server URL           a running vantor serve (http://HOST:PORT)\n"
       "  --token-file F         the bearer token the server wants, held in file F\n"
       "  --to ID|TIME           the next message the consumer is given, or the time it was stored\n",
       {"server", "token-file", "to"},
       false,
       runConsumer},
      {"verify",
       "vantor verify DIR [TOPIC] [--deep] [--json]",
       "Reads every topic log under the log path DIR offline (or the one topic TOPIC, or DIR when it is\n"
       "a topic's directory) and reports per topic its entries, first and last ID and any damage with its "
       "file and\n"
       "byte offset, a record whose CRC-32C does not match its bytes included. Exit status 1 when damage\n"
       "is found, or when DIR holds no topic log.\n"
       "  --deep                 also check each record without a checksum as far as its structure\n"
       "                         allows: laid out as the writer lays out its message, naming its topic\n"
       "  --json                 one JSON object\n",
       {},
       true,
       runVerify},
      {"repair",
       "vantor repair DIR TOPIC",
       "Cuts a torn final entry (left by a crash during a write) off the topic's newest segment, after\n"
       "saying what it cuts (DIR/TOPIC is taken too). Refuses any other damage, which needs a person.\n",
       {},
       false,
       runRepair},
  };
  return kCommands;
}

void usage(FILE* out) {
  std::fprintf(out, "usage: vantor COMMAND [ARGS]\n       vantor --version\n\ncommands:\n");
  for (const Command& c : commands()) std::fprintf(out, "  %s\n", c.usage);
  std::fprintf(
      out,
      "\nvantor COMMAND --help describes one.\n"
      "\nExit status: 0 done; 1 failed (one line on stderr says why); 64 a mistake in the command line\n"
      "(EX_USAGE); 2 the lock watchdog ended a process whose lock was held too long.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return kUsageError;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("vantor %s\n", VANTOR_VERSION);
    return 0;
  }
  for (const Command& c : commands()) {
    if (name != c.name) continue;
    Result<Args> args = parseArgs(c, argc - 2, argv + 2);
    if (!args) return usageError(c.name, args.error().Text());
    if (args->help) {
      std::printf("usage: %s\n\n%s", c.usage, c.help);
      return 0;
    }
    // A last guard: whatever a hostile log makes the tool meet, it ends
    // with one line, never an abort.
    try {
      return c.run(*args);
    } catch (const std::bad_alloc&) {
      return fail(c.name, "out of memory");
    } catch (const std::exception& e) {
      return fail(c.name, e.what());
    }
  }
  return usageError(name, "unknown command (see vantor --help)");
}
