// Child processes for tests that drive real clients (curl, promtool,
// prometheus, chromium, the vantor tool): run one to completion, or start
// one and read its output as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace vantor::testing {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not start
  std::string out;
  std::string err;
};

// A started child with its stdout (and stderr) readable through pipes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Starts argv[0] (looked up on PATH) with `env` added to the environment.
  // `stdin_data`, when given, is written to its stdin, which is then closed.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string* stdin_data = nullptr) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (const std::string& e : env) envs.push_back(e);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      close(in[1]);
      return false;
    }
    if (stdin_data != nullptr) {
      size_t off = 0;
      while (off < stdin_data->size()) {
        ssize_t n = write(in[1], stdin_data->data() + off, stdin_data->size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    close(in[1]);
    return true;
  }

  // Reads stdout (appending to Out()) until `done` holds for it, the child
  // closes it, or `timeout` passes; returns whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out_text_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return done(out_text_);
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      out_text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the child has not ended yet. Once it has, its output is read to
  // the end and Wait returns its status.
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t got = waitpid(pid_, &st, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return true;
    status_ = got != pid_ ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    pid_ = -1;
    drain(out_, out_text_);
    drain(err_, err_text_);
    return false;
  }

  // Sends `sig` and waits for the child; returns its status as RunResult does.
  int Signal(int sig) {
    if (pid_ <= 0) return status_;
    kill(pid_, sig);
    return Wait();
  }
  void Kill() { Signal(SIGKILL); }

  // Reads both pipes to their end and waits for the exit.
  int Wait() {
    if (pid_ <= 0) return status_;
    drain(out_, out_text_);
    drain(err_, err_text_);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return status_;
  }

  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }
  pid_t pid() const { return pid_; }

 private:
  static void drain(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<size_t>(n));
    close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  std::string out_text_, err_text_;
};

// Runs argv to completion, reading its stdout as it comes. Its stdin is
// written first and stderr read last, so a child that writes more than a
// pipe's worth (64 KiB) to stderr, or outputs much before reading all of a
// large stdin, must not be run this way.
inline RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                     const std::vector<std::string>& env = {}) {
  Child c;
  RunResult r;
  if (!c.Start(argv, env, &stdin_data)) return r;
  c.ReadUntil([](const std::string&) { return false; }, std::chrono::minutes(5));
  r.status = c.Wait();
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

}  // namespace vantor::testing
