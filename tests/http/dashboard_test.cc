// Headless Chromium loads the dashboard and shows what is published, as
// text. Chromium is driven through its DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on fd 3, answers on fd 4, each message
// ending in a NUL byte).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/http/harness.h"

extern char** environ;

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// The text of a JSON string starting at `s` (just after its opening
// quote), escapes decoded; enough for the answers read here.
std::string JSONText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u': {
        unsigned cp = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

// The string value of field `name` in a JSON text; empty when absent.
std::string Field(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  return JSONText(std::string_view(json).substr(at + key.size()));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Unbase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

class Chromium {
 public:
  // Starts headless Chromium with a new, empty profile in `profile`.
  bool Start(const std::string& profile) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    posix_spawn_file_actions_adddup2(&fa, to[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from[1], 4);
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--window-size=1280,800",
                                     "--remote-debugging-pipe"};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "chromium", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(devnull);
    close(to[0]);
    close(from[1]);
    out_ = to[1];
    in_ = from[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  ~Chromium() { Stop(); }

  // Closes the browser and waits for it; kills it if it does not go.
  void Stop() {
    if (pid_ <= 0) return;
    Send("Browser.close", "{}");
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close(out_);
    close(in_);
  }

  // Sends one command (to the page's session once attached) and returns
  // its answer, or "" after the timeout.
  std::string Send(const std::string& method, const std::string& params,
                   std::chrono::milliseconds timeout = 60s) {
    int id = ++next_id_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",";
    if (!session_.empty()) msg += "\"sessionId\":" + Quote(session_) + ",";
    msg += "\"method\":" + Quote(method) + ",\"params\":" + params + "}";
    msg.push_back('\0');
    if (write(out_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    const std::string want = "{\"id\":" + std::to_string(id) + ",";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nul;
      while ((nul = buf_.find('\0')) != std::string::npos) {
        std::string one = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        if (one.rfind(want, 0) == 0) return one;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = read(in_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // Opens a page and attaches to it; later commands go to that page.
  bool OpenPage(const std::string& url) {
    std::string target = Field(Send("Target.createTarget", "{\"url\":" + Quote(url) + "}"), "targetId");
    if (target.empty()) return false;
    session_ = Field(Send("Target.attachToTarget", "{\"targetId\":" + Quote(target) + ",\"flatten\":true}"),
                     "sessionId");
    return !session_.empty();
  }

  // As OpenPage, with `preload` run in the page before any of its own
  // scripts (and again on every load).
  bool OpenPageWith(const std::string& url, const std::string& preload) {
    if (!OpenPage("about:blank")) return false;
    Send("Page.enable", "{}");
    if (Send("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + Quote(preload) + "}").empty())
      return false;
    return !Send("Page.navigate", "{\"url\":" + Quote(url) + "}").empty();
  }

  // Lays the page out as on a screen `width` x `height` CSS pixels wide.
  bool SetViewport(int width, int height, bool mobile) {
    std::string params = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                         ",\"deviceScaleFactor\":1,\"mobile\":" + (mobile ? "true" : "false") + "}";
    return Send("Emulation.setDeviceMetricsOverride", params).find("\"error\"") == std::string::npos;
  }

  // The string a JavaScript expression evaluates to in the page.
  std::string Eval(const std::string& expr) {
    std::string answer =
        Send("Runtime.evaluate", "{\"expression\":" + Quote(expr) + ",\"returnByValue\":true}");
    return Field(answer, "value");
  }

  // Evaluates `expr` until it gives "true"; false after the timeout.
  bool WaitFor(const std::string& expr, std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Eval("String(" + expr + ")") == "true") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A PNG of the page.
  std::string Screenshot() {
    return Unbase64(Field(Send("Page.captureScreenshot", "{\"format\":\"png\"}"), "data"));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int next_id_ = 0;
  std::string session_;
  std::string buf_;
};

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_TRUE(served.Start());
    ASSERT_TRUE(browser.Start(dir / "profile"));
  }
  HTTPResult Publish(const std::string& topic, const std::string& payload) {
    return Curl({"-X", "POST", "--data-binary", "@-", served.URL("/topics/" + topic + "/messages")}, payload);
  }
  // Opens the dashboard on `topic` and waits for its event stream.
  void Open(const std::string& topic) {
    // Read routes answer 404 for a topic the broker does not have; the
    // tests open topics before their first message, made here in-process.
    served.broker().NewTopic(topic);
    ASSERT_TRUE(browser.OpenPage(served.URL("/?topic=" + topic)));
    ASSERT_TRUE(browser.WaitFor("document.getElementById('status').textContent === 'live'"))
        << browser.Eval("document.body.innerText");
  }

  platform::testing::ScratchDir dir;
  std::string logs = dir / "logs";
  ServedBroker served{logs};
  Chromium browser;
};

const char kPayloadCells[] =
    "Array.from(document.querySelectorAll('#messages td.payload')).map(e => e.textContent)";

TEST_F(DashboardTest, ShowsMessagesPublishedWithCurl) {
  ASSERT_EQ(Publish("dash", "an older message").status, 201);
  ASSERT_EQ(Publish("other", "elsewhere").status, 201);
  Open("dash");
  // Published before, it comes from the log; after the page is up, over
  // the event stream.
  EXPECT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".includes('an older message')"))
      << browser.Eval("document.body.innerText");
  // The page notes when the live message's row appears, on its own clock,
  // from just before the publish: the delay is reported, not asserted (a
  // loaded machine may take longer; the wait below is bounded generously).
  ASSERT_EQ(browser.Eval("window.shownAt = null; new MutationObserver(() => {"
                         "  if (window.shownAt === null && " +
                         std::string(kPayloadCells) +
                         ".includes('hello from curl')) window.shownAt = performance.now();"
                         "}).observe(document.getElementById('messages'), {childList: true, subtree: true});"
                         "window.sentAt = performance.now(); 'ok'"),
            "ok");
  ASSERT_EQ(Publish("dash", "hello from curl").status, 201);
  EXPECT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".includes('hello from curl')"))
      << browser.Eval("document.body.innerText");
  ASSERT_TRUE(browser.WaitFor("window.shownAt !== null"));
  const std::string shown_ms = browser.Eval("String(Math.round(window.shownAt - window.sentAt))");
  RecordProperty("live_message_shown_ms", shown_ms);
  std::printf("a live message was shown %s ms after its publish began\n", shown_ms.c_str());
  // The topics table lists both topics with their sequences.
  EXPECT_TRUE(browser.WaitFor(
      "Array.from(document.querySelectorAll('#topics tbody tr')).map(r => r.cells[0].textContent + ':' + "
      "r.cells[1].textContent).join(',') === 'dash:2,other:1'"))
      << browser.Eval("document.querySelector('#topics').innerText");
  // And the bytes each topic's log holds, for people, the exact figure on
  // hover, as /topics gives it.
  HTTPResult topics = Curl({served.URL("/topics")});
  std::smatch bytes;
  ASSERT_TRUE(std::regex_search(topics.body, bytes, std::regex("\"name\":\"dash\"[^}]*\"bytes\":(\\d+)")))
      << topics.body;
  ASSERT_GT(std::stol(bytes[1]), 0);
  EXPECT_TRUE(browser.WaitFor(
      "(() => { const r = Array.from(document.querySelectorAll('#topics tbody tr'))"
      ".find(r => r.cells[0].textContent === 'dash');"
      " return r !== undefined && r.cells[3].title === '" +
      bytes[1].str() + " bytes' && r.cells[3].textContent === '" + bytes[1].str() + " B'; })()"))
      << browser.Eval("document.querySelector('#topics').innerText");

  // The page as it looks now, kept beside the test binaries.
  std::string png = browser.Screenshot();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::string artefacts = std::string(VANTOR_BIN_DIR) + "/../test-artefacts";
  std::filesystem::create_directories(artefacts);
  std::ofstream(artefacts + "/dashboard.png", std::ios::binary) << png;
}

TEST_F(DashboardTest, AScriptPayloadIsShownAsText) {
  // Nothing the page runs may open a dialog.
  Open("xss");
  ASSERT_EQ(browser.Eval("window.alerted = 0; window.alert = () => { window.alerted++; }; 'set'"), "set");
  const std::string payload = "<script>alert(1)</script><img src=x onerror=alert(2)>";
  ASSERT_EQ(Publish("xss", payload).status, 201);
  ASSERT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".length === 1"));
  EXPECT_EQ(browser.Eval(std::string(kPayloadCells) + "[0]"), payload);
  EXPECT_EQ(browser.Eval("String(document.querySelectorAll('#messages script, #messages img').length)"), "0");
  EXPECT_EQ(browser.Eval("String(window.alerted)"), "0");
  // Loaded afresh, the page shows it from the log, as text too.
  Open("xss");
  ASSERT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".length === 1"));
  EXPECT_EQ(browser.Eval(std::string(kPayloadCells) + "[0]"), payload);
  EXPECT_EQ(browser.Eval("String(document.querySelectorAll('#messages script, #messages img').length)"), "0");
}

// Keeps the page's Content-Security-Policy violations where the test can
// read them, from before the page's own scripts run.
const char kRecordViolations[] =
    "window.violations = [];"
    "document.addEventListener('securitypolicyviolation', e => window.violations.push(e.violatedDirective));";

// Pixels of a canvas that are not transparent.
std::string PaintedPixels(const std::string& id) {
  return "(() => { const c = document.getElementById('" + id +
         "'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
         " let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++; return n; })()";
}

void SaveScreenshot(Chromium& browser, const std::string& name) {
  std::string png = browser.Screenshot();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::string artefacts = std::string(VANTOR_BIN_DIR) + "/../test-artefacts";
  std::filesystem::create_directories(artefacts);
  std::ofstream(artefacts + "/" + name, std::ios::binary) << png;
}

TEST_F(DashboardTest, LandsOnTheFirstTopicAndChartsIt) {
  ASSERT_EQ(Publish("alpha", "a1").status, 201);
  ASSERT_EQ(Publish("beta", "b1").status, 201);
  ASSERT_TRUE(browser.OpenPageWith(served.URL("/"), kRecordViolations));
  // No topic in the address: the first one is chosen, and its history shown.
  ASSERT_TRUE(browser.WaitFor("document.getElementById('status').textContent === 'live'"))
      << browser.Eval("document.body.innerText");
  EXPECT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".includes('a1')"));
  EXPECT_EQ(browser.Eval("document.querySelector('#topics tr.chosen').cells[0].textContent"), "alpha");
  // Times for people: the clock to the millisecond, the stored value on hover.
  EXPECT_TRUE(
      browser.WaitFor("/^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$/.test(document.querySelector('#messages td.time')"
                      ".textContent)"))
      << browser.Eval("document.querySelector('#messages td.time').textContent");
  EXPECT_TRUE(browser.WaitFor("/Z$/.test(document.querySelector('#messages td.time').title)"));
  // A few polls with publishes in between give the rate chart points.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Publish("alpha", "more " + std::to_string(i)).status, 201);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(browser.WaitFor(PaintedPixels("rates") + " > 500")) << browser.Eval(PaintedPixels("rates"));
  EXPECT_TRUE(browser.WaitFor(PaintedPixels("backlog") + " > 500")) << browser.Eval(PaintedPixels("backlog"));
  EXPECT_EQ(browser.Eval("JSON.stringify(window.violations)"), "[]");
  SaveScreenshot(browser, "dashboard-1280x800.png");

  // On a phone's width nothing is cut off: the page does not scroll
  // sideways and the messages panel fits.
  ASSERT_TRUE(browser.SetViewport(390, 844, true));
  EXPECT_TRUE(browser.WaitFor("document.documentElement.scrollWidth <= 390", 10s)) << browser.Eval(
      "Array.from(document.querySelectorAll('body *')).filter(e => "
      "e.getBoundingClientRect().right > 390).map(e => e.tagName + '#' + e.id + '.' + "
      "e.className + ':' + Math.round(e.getBoundingClientRect().right)).slice(0, 12).join(' ')");
  EXPECT_TRUE(
      browser.WaitFor("document.getElementById('messages').closest('section').getBoundingClientRect()"
                      ".right <= 390"));
  SaveScreenshot(browser, "dashboard-390x844.png");
}

TEST_F(DashboardTest, JumpsToAnIdAndPagesThroughHistory) {
  std::vector<std::string> payloads;
  for (int i = 1; i <= 120; ++i) payloads.push_back("m" + std::to_string(i));
  std::string body;
  for (const std::string& p : payloads) body += p + "\n";
  ASSERT_EQ(Curl({"-X", "POST", "--data-binary", "@-", served.URL("/topics/hist/messages?batch=lines")}, body)
                .status,
            201);
  Open("hist");
  ASSERT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".includes('m120')"));
  const std::string ids =
      "Array.from(document.querySelectorAll('#messages tbody tr')).map(r => r.dataset.id)";
  ASSERT_EQ(browser.Eval("document.getElementById('jump-to').value = '10';"
                         "document.getElementById('jump').requestSubmit(); 'sent'"),
            "sent");
  EXPECT_TRUE(browser.WaitFor(ids + ".length === 50 && " + ids + "[49] === '10' && " + ids + "[0] === '59'"))
      << browser.Eval(ids + ".join(',')");
  ASSERT_EQ(browser.Eval("document.getElementById('newer').click(); 'ok'"), "ok");
  EXPECT_TRUE(browser.WaitFor(ids + "[49] === '60'")) << browser.Eval(ids + ".join(',')");
  ASSERT_EQ(browser.Eval("document.getElementById('live').click(); 'ok'"), "ok");
  EXPECT_TRUE(
      browser.WaitFor(ids + "[0] === '120' && document.getElementById('status').textContent === 'live'"));
}

TEST_F(DashboardTest, SignsInWithTheTokenAndKeepsItOutOfUrlsAndCookies) {
  const std::string token_file = dir / "token";
  std::ofstream(token_file) << "s3cret-token\n";
  HTTPOptions options;
  options.TokenFile = token_file;
  ASSERT_TRUE(served.Start(options));
  ASSERT_EQ(Curl({"-X", "POST", "-H", "Authorization: Bearer s3cret-token", "--data-binary", "@-",
                  served.URL("/topics/locked/messages")},
                 "behind the token")
                .status,
            201);
  ASSERT_TRUE(browser.OpenPage(served.URL("/")));
  ASSERT_TRUE(browser.WaitFor("!document.getElementById('signin').hidden"))
      << browser.Eval("document.body.innerText");
  // A wrong token is refused and asked for again.
  ASSERT_EQ(browser.Eval("document.getElementById('token').value = 'wrong';"
                         "document.getElementById('signin-form').requestSubmit(); 'sent'"),
            "sent");
  EXPECT_TRUE(
      browser.WaitFor("!document.getElementById('signin').hidden && "
                      "document.getElementById('signin-error').textContent !== ''"));
  ASSERT_EQ(browser.Eval("document.getElementById('token').value = 's3cret-token';"
                         "document.getElementById('signin-form').requestSubmit(); 'sent'"),
            "sent");
  EXPECT_TRUE(
      browser.WaitFor("document.getElementById('signin').hidden && "
                      "document.getElementById('status').textContent === 'live'"))
      << browser.Eval("document.body.innerText");
  EXPECT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".includes('behind the token')"));
  EXPECT_EQ(browser.Eval("sessionStorage.getItem('vantor-token')"), "s3cret-token");
  EXPECT_EQ(browser.Eval("document.cookie"), "");
  EXPECT_EQ(browser.Eval("location.href.includes('s3cret') ? 'in url' : 'not in url'"), "not in url");
  // The live stream goes through with the token too.
  ASSERT_EQ(Curl({"-X", "POST", "-H", "Authorization: Bearer s3cret-token", "--data-binary", "@-",
                  served.URL("/topics/locked/messages")},
                 "live behind the token")
                .status,
            201);
  EXPECT_TRUE(browser.WaitFor(std::string(kPayloadCells) + ".includes('live behind the token')"));
}

}  // namespace
}  // namespace vantor::testing
