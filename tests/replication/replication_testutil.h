// Helpers of the replication tests: reading a whole stream back, and an
// in-memory stand-in for a broker's topics (for the replicator's own
// tests, where the broker is not the point).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "replication/names.h"
#include "replication/nats_client.h"
#include "replication/replicator.h"

namespace vantor::jetstream::testing {

using namespace std::chrono_literals;

// One message of a stream, as read back.
struct StreamEntry {
  std::string topic;
  int64_t id = 0;
  std::string data;
};

// Every message of `stream`, in stream order; a failure is reported and
// ends the list. Right after a node of a cluster comes back, JetStream may
// answer "temporarily unavailable" or not at all for a while, so each read
// is retried for up to a minute before it counts as failed.
inline std::vector<StreamEntry> ReadStream(Client& c, const std::string& stream) {
  auto retried = [](auto read) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto r = read();
    while (!r && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      r = read();
    }
    return r;
  };
  std::vector<StreamEntry> out;
  auto tail = retried([&] { return c.Tail(stream); });
  if (!tail) {
    ADD_FAILURE() << tail.error().Text();
    return out;
  }
  for (uint64_t seq = tail->first_seq; seq != 0 && seq <= tail->last_seq; ++seq) {
    auto m = retried([&] { return c.MessageAt(stream, seq); });
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      break;
    }
    auto id = ParseMsgId(m->msg_id);
    out.push_back({id ? id->topic : "?", id ? id->id : -1, m->data});
  }
  return out;
}

inline std::unique_ptr<Client> ConnectOrFail(const std::string& url) {
  ClientConfig cfg;
  cfg.url = url;
  for (int i = 0; i < 200; ++i) {
    auto c = Client::Connect(cfg, {});
    if (c) return std::move(*c);
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "cannot connect to " << url;
  return nullptr;
}

// Waits (generously) until `pred` holds; returns whether it did.
template <class P>
bool Eventually(P pred, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Topics held in memory, with positions.
class MemoryLocal : public Local {
 public:
  // Appends a message under the topic's next ID; returns it.
  LocalMessage Add(const std::string& topic, const std::string& payload) {
    std::lock_guard l(mu_);
    auto& v = topics_[topic];
    v.push_back({static_cast<int64_t>(v.size()) + 1, std::make_shared<const std::string>(payload),
                 platform::Time::Now()});
    return v.back();
  }
  std::vector<std::string> TopicNames() override {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [n, v] : topics_) out.push_back(n);
    return out;
  }
  platform::Error Bounds(const std::string& topic, int64_t& first, int64_t& last) override {
    std::lock_guard l(mu_);
    auto& v = topics_[topic];
    first = v.empty() ? 0 : 1;
    last = static_cast<int64_t>(v.size());
    return {};
  }
  platform::Result<std::vector<LocalMessage>> Read(const std::string& topic, int64_t from,
                                                   size_t max) override {
    std::lock_guard l(mu_);
    auto& v = topics_[topic];
    std::vector<LocalMessage> out;
    for (int64_t i = std::max<int64_t>(from, 1); i <= static_cast<int64_t>(v.size()) && out.size() < max;
         ++i) {
      out.push_back(v[i - 1]);
    }
    read_back_ += static_cast<int64_t>(out.size());
    return out;
  }
  platform::Result<int64_t> LoadPosition(const std::string& topic) override {
    std::lock_guard l(mu_);
    return positions_[topic];
  }
  platform::Error StorePosition(const std::string& topic, int64_t id) override {
    std::lock_guard l(mu_);
    positions_[topic] = id;
    return {};
  }
  platform::Error Append(const std::string& topic, const LocalMessage& m) override {
    std::lock_guard l(mu_);
    auto& v = topics_[topic];
    if (m.id != static_cast<int64_t>(v.size()) + 1) return platform::Error::New("out of order");
    v.push_back(m);
    return {};
  }
  std::vector<LocalMessage> All(const std::string& topic) {
    std::lock_guard l(mu_);
    return topics_[topic];
  }
  int64_t Position(const std::string& topic) {
    std::lock_guard l(mu_);
    return positions_[topic];
  }
  // Messages Read has returned so far, over all topics.
  int64_t ReadBack() {
    std::lock_guard l(mu_);
    return read_back_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<LocalMessage>> topics_;
  std::map<std::string, int64_t> positions_;
  int64_t read_back_ = 0;
};

}  // namespace vantor::jetstream::testing
