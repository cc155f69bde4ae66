// How many kill rounds a crash test runs: the environment variable
// VANTOR_KILL_ROUNDS when it is set to a positive number (`make stress` sets
// 1000), else the test's own bounded number for `make test`. Read once per
// process, so every test of a binary sees the same figure.
#pragma once

#include <cstdlib>

namespace vantor::testing {

inline int KillRoundsFromEnvironment() {
  static const int rounds = [] {
    const char* env = std::getenv("VANTOR_KILL_ROUNDS");
    int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : 0;
  }();
  return rounds;
}

// VANTOR_KILL_ROUNDS if set, else `bounded`.
inline int KillRounds(int bounded) {
  int n = KillRoundsFromEnvironment();
  return n > 0 ? n : bounded;
}

}  // namespace vantor::testing
