// tools: makes a fresh "<number>-logs" directory in the temporary directory,
// prints its path, then sweeps every "-logs" entry of the temporary
// directory away, the made directory included.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stdlog.h"
#include "tools/test_mkdirtemp/pattern.h"
#include "tools/test_mkdirtemp/quote.h"
#include "tools/test_mkdirtemp/tempdir.h"

namespace {

constexpr std::string_view kLogsPattern = "*-logs";

// Writes all of `text` to standard output; a failure is not examined.
void writeStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main() {
  namespace stdlog = vantor::platform::stdlog;
  using mkdirtemp::Quote;

  // The tool runs on one thread, so reading the environment is safe.
  const char* tmpdir_env = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)

  std::string made;
  if (vantor::platform::Error err = mkdirtemp::MakeTempDir(mkdirtemp::TempDir(tmpdir_env), kLogsPattern,
                                                           mkdirtemp::RandomUint32, &made);
      !err.ok()) {
    stdlog::Fatal(err.Text());
  }
  // Written straight to the descriptor: the fatal path below ends the
  // process without flushing any stdio buffer.
  writeStdout("logsDir: " + made);

  const std::string pattern = mkdirtemp::JoinPath(mkdirtemp::TempDir(tmpdir_env), kLogsPattern);
  std::vector<std::string> matches;
  if (vantor::platform::Error err = mkdirtemp::Expand(pattern, &matches); !err.ok()) {
    // Ends the process at once, so the made directory stays in place.
    stdlog::Fatal("Failed to match " + Quote(pattern) + ": " + err.Text());
  }
  for (const std::string& path : matches) {
    if (vantor::platform::Error err = mkdirtemp::RemoveAll(path); !err.ok()) {
      stdlog::Print("Failed to remove " + Quote(path) + ": " + err.Text());
    }
  }
  // Normally the sweep has removed it already; nothing depends on the result.
  (void)mkdirtemp::RemoveAll(made);
  return 0;
}
