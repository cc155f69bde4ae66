// Consumers over HTTP, driven by curl and by worker processes.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/http/harness.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Runs a served broker on a scratch directory and checks its consumer endpoints from outside, by
// status code, JSON body and files on disk. Tests mostly publish in-process through the broker
// object, then fetch, answer, seek and delete with curl, so both routes work on the same topics. A
// first successful fetch creates an explicit consumer, so tests that answer, inspect or seek one
// fetch first. Offset consumers are made through the broker object and share the same list, seek
// and delete routes. The last test replaces curl with Python worker processes that compete for one
// consumer.
class ConsumersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.Start()); }

  // The body goes to curl's standard input, which "@-" reads, and --data-binary sends it byte for
  // byte, so malformed JSON arrives exactly as a test wrote it.
  HTTPResult Post(const std::string& path, const std::string& body) {
    return Curl(
        {"-X", "POST", "--data-binary", "@-", "-H", "Content-Type: application/json", served.URL(path)},
        body);
  }
  HTTPResult Get(const std::string& path) { return Curl({served.URL(path)}); }
  HTTPResult Delete(const std::string& path) { return Curl({"-X", "DELETE", served.URL(path)}); }

  // Payloads count from 0 but message IDs from 1, so ID 3 carries "m2". A failed ASSERT here
  // leaves this helper, not the calling test, which goes on with the failure recorded.
  void Publish(const std::string& topic, int n) {
    TopicPtr t = served.broker().NewTopic(topic);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(served.broker().Publish(t, "m" + std::to_string(i)));
  }

  // The "id" (or another integer field) values of a body, in order.
  static std::vector<int64_t> Ints(const std::string& body, const std::string& field) {
    std::vector<int64_t> out;
    // The quotes and colon must surround the exact name, so "id" does not match inside "ids".
    // Matches are taken at any nesting depth, while quoted or negative values are passed over.
    std::regex re("\"" + field + "\":(\\d+)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back(std::stoll((*it)[1]));
    }
    return out;
  }

  // Must stay declared before served, whose initializer reads its path; members are destroyed in
  // reverse, so the directory also outlives the broker.
  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(ConsumersTest, FetchAckRedeliverAndRefuseAStaleAck) {
  Publish("jobs", 3);
  // This fetch creates consumer w and sets its ack_wait; the later fetches send an empty body and
  // still rely on that one second.
  HTTPResult f = Post("/topics/jobs/consumers/w/fetch?max=2", R"({"ack_wait":"1s"})");
  ASSERT_EQ(f.status, 200) << f.body << f.curl_error;
  EXPECT_EQ(Ints(f.body, "id"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Ints(f.body, "delivery"), (std::vector<int64_t>{1, 1}));
  EXPECT_NE(f.body.find("\"payload\":\"m0\""), std::string::npos) << f.body;
  EXPECT_NE(f.body.find("\"deadline\":\""), std::string::npos) << f.body;

  EXPECT_EQ(Post("/topics/jobs/consumers/w/ack", R"({"ids":[1]})").status, 204);
  // Message 2 is held for a second; 3 is next.
  HTTPResult g = Post("/topics/jobs/consumers/w/fetch?max=5", "");
  ASSERT_EQ(g.status, 200) << g.body;
  // Asking for up to five does not bring 1, which is acknowledged, or 2, which is still held by
  // the first fetch.
  EXPECT_EQ(Ints(g.body, "id"), (std::vector<int64_t>{3}));
  // After ack_wait, 2 comes again as delivery 2.
  HTTPResult again = Post("/topics/jobs/consumers/w/fetch?max=5&wait=10s", "");
  ASSERT_EQ(again.status, 200) << again.body;
  // The wait of 10s outlasts the 1s hold, so the request stays open until 2 is due. Message 3 was
  // handed out later than 2, so its hold ends later and it is not in this answer.
  EXPECT_EQ(Ints(again.body, "id"), (std::vector<int64_t>{2}));
  EXPECT_EQ(Ints(again.body, "delivery"), (std::vector<int64_t>{2}));
  // The first delivery's answer is stale now and changes nothing.
  HTTPResult stale = Post("/topics/jobs/consumers/w/ack", R"({"ids":[2],"deliveries":[1]})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  HTTPResult info = Get("/topics/jobs/consumers/w");
  ASSERT_EQ(info.status, 200) << info.body;
  // Still pending at delivery 2: the refused ack neither settled the message nor altered its
  // count.
  EXPECT_NE(info.body.find("\"pending_messages\":[{\"id\":2,\"deliveries\":2"), std::string::npos)
      << info.body;
  // The two arrays pair up by position: message 2 is answered for delivery 2, message 3 for
  // delivery 1.
  EXPECT_EQ(Post("/topics/jobs/consumers/w/ack", R"({"ids":[2,3],"deliveries":[2,1]})").status, 204);
  EXPECT_EQ(Post("/topics/jobs/consumers/w/fetch", "").status, 204);
  info = Get("/topics/jobs/consumers/w");
  // With 1 to 3 settled, the floor moves past the last ID to 4 and meets next; the one redelivery
  // was message 2.
  EXPECT_NE(info.body.find("\"floor\":4,\"next\":4,\"pending\":0,\"redeliveries\":1"), std::string::npos)
      << info.body;
}

TEST_F(ConsumersTest, NakProgressAndTermToTheDeadLetterTopic) {
  Publish("jobs", 3);
  // The dead-letter topic is a setting of the consumer, given on the fetch that creates it; the
  // term below merely asks for its use with a flag.
  HTTPResult f = Post("/topics/jobs/consumers/w/fetch?max=3", R"({"dead_letter":"jobs.dlq"})");
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(Post("/topics/jobs/consumers/w/nak", R"({"ids":[1],"delay":"1h","reason":"busy"})").status, 204);
  EXPECT_EQ(Post("/topics/jobs/consumers/w/progress", R"({"ids":[2]})").status, 204);
  EXPECT_EQ(Post("/topics/jobs/consumers/w/term", R"({"ids":[3],"dead_letter":true})").status, 204);
  HTTPResult info = Get("/topics/jobs/consumers/w");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_NE(info.body.find("{\"id\":1,\"deliveries\":1,\"deadline\":"), std::string::npos) << info.body;
  // A nak gives up the hold but leaves the message pending, with its reason kept until it is
  // delivered again.
  EXPECT_NE(info.body.find("\"held\":false,\"reason\":\"busy\""), std::string::npos) << info.body;
  EXPECT_NE(info.body.find("\"dead_lettered\":1"), std::string::npos) << info.body;
  // Message 3 is gone from the pending list, since term settles it; 1 waits for its delay and 2
  // had its hold extended.
  EXPECT_EQ(Ints(info.body, "id"), (std::vector<int64_t>{1, 2}));
  // The dead letter is an ordinary message of its topic, naming its origin.
  HTTPResult dlq = Get("/topics/jobs.dlq/messages");
  // The test never creates jobs.dlq itself, so a 200 here shows that dead-lettering made the
  // topic.
  ASSERT_EQ(dlq.status, 200) << dlq.body;
  EXPECT_NE(dlq.body.find("\"payload\":\"m2\""), std::string::npos) << dlq.body;
  EXPECT_NE(dlq.body.find("jobs"), std::string::npos) << dlq.body;
  // A nak'd message waits out its delay: nothing to fetch.
  EXPECT_EQ(Post("/topics/jobs/consumers/w/fetch", "").status, 204);
  // A second answer to a terminated message is refused.
  EXPECT_EQ(Post("/topics/jobs/consumers/w/ack", R"({"ids":[3]})").status, 409);
}

TEST_F(ConsumersTest, BadInputIsRefusedAndChangesNothing) {
  Publish("jobs", 2);
  // Both messages are now pending for w, so IDs 1 and 2 in the cases below are answerable and a
  // refusal comes from the form of the request.
  ASSERT_EQ(Post("/topics/jobs/consumers/w/fetch?max=2", "").status, 200);
  std::string before = Get("/topics/jobs/consumers/w").body;
  struct Case {
    const char* what;
    const char* path;
    const char* body;
  };
  // Answers and seeks aim at the existing w, whose state can be compared afterwards. Most bad
  // fetches name v, which does not exist, so a consumer created before its input was checked would
  // show up. For the seek past the end, two messages make 3 the next ID, and 4 lies one beyond it.
  const Case cases[] = {
      {"not JSON", "/topics/jobs/consumers/w/ack", "ids=1"},
      {"trailing bytes", "/topics/jobs/consumers/w/ack", R"({"ids":[1]} x)"},
      {"unknown field", "/topics/jobs/consumers/w/ack", R"({"ids":[1],"idz":[2]})"},
      {"no ids", "/topics/jobs/consumers/w/ack", R"({})"},
      {"empty ids", "/topics/jobs/consumers/w/ack", R"({"ids":[]})"},
      {"ID 0", "/topics/jobs/consumers/w/ack", R"({"ids":[0,1]})"},
      {"a fraction", "/topics/jobs/consumers/w/ack", R"({"ids":[1.5]})"},
      {"strings for IDs", "/topics/jobs/consumers/w/ack", R"({"ids":["1"]})"},
      {"deliveries of another length", "/topics/jobs/consumers/w/ack", R"({"ids":[1,2],"deliveries":[1]})"},
      {"a name twice", "/topics/jobs/consumers/w/ack", R"({"ids":[1],"ids":[2]})"},
      {"bad delay", "/topics/jobs/consumers/w/nak", R"({"ids":[1],"delay":"soon"})"},
      {"delay on an ack", "/topics/jobs/consumers/w/ack", R"({"ids":[1],"delay":"1s"})"},
      {"term's dead_letter not a flag", "/topics/jobs/consumers/w/term", R"({"ids":[1],"dead_letter":"x"})"},
      {"zero ack_wait", "/topics/jobs/consumers/v/fetch", R"({"ack_wait":"0"})"},
      {"negative max_deliver", "/topics/jobs/consumers/v/fetch", R"({"max_deliver":-1})"},
      {"own topic as dead letter", "/topics/jobs/consumers/v/fetch", R"({"dead_letter":"jobs"})"},
      {"bad dead-letter name", "/topics/jobs/consumers/v/fetch", R"({"dead_letter":"a/b"})"},
      {"max 0", "/topics/jobs/consumers/v/fetch?max=0", ""},
      {"bad wait", "/topics/jobs/consumers/v/fetch?wait=forever", ""},
      {"bad consumer name", "/topics/jobs/consumers/..%2Fx/fetch", ""},
      {"seek without an ID", "/topics/jobs/consumers/w/seek", R"({})"},
      {"seek to 0", "/topics/jobs/consumers/w/seek", R"({"id":0})"},
      {"seek past the end", "/topics/jobs/consumers/w/seek", R"({"id":4})"},
      {"seek to a time that is none", "/topics/jobs/consumers/w/seek", R"({"time":"yesterday"})"},
      {"seek to a number as time", "/topics/jobs/consumers/w/seek", R"({"time":5})"},
      {"seek to an ID and a time", "/topics/jobs/consumers/w/seek",
       R"({"id":1,"time":"2026-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    HTTPResult r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body << r.curl_error;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // even refusals must be JSON objects that open with an error.
    EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u) << c.what << ": " << r.body;
  }
  // The same state, apart from the lag in seconds, which grows.
  auto state = [](const std::string& s) {
    return std::regex_replace(s, std::regex("\"lag_seconds\":[0-9.]+"), "");
  };
  EXPECT_EQ(state(Get("/topics/jobs/consumers/w").body), state(before));
  // No consumer "v" was made by the refused fetches.
  EXPECT_EQ(Get("/topics/jobs/consumers/v").status, 404);
  // An explicit consumer keeps its state in an .ackq file under its topic's directory, so the disk
  // is checked as well as the 404.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/jobs/v.ackq"));
}

TEST_F(ConsumersTest, UnknownTopicsAndConsumers) {
  // A fetch on a topic that does not exist creates nothing.
  HTTPResult f = Post("/topics/nope/consumers/w/fetch", "");
  EXPECT_EQ(f.status, 404) << f.body;
  EXPECT_EQ(Get("/topics").body.find("nope"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nope"));
  EXPECT_EQ(Get("/topics/nope/consumers").status, 404);

  // From here the topic exists and the consumer does not, so each 404 below is about the consumer.
  Publish("jobs", 1);
  for (const char* path : {"/topics/jobs/consumers/w/ack", "/topics/jobs/consumers/w/nak",
                           "/topics/jobs/consumers/w/progress", "/topics/jobs/consumers/w/term"}) {
    HTTPResult r = Post(path, R"({"ids":[1]})");
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
  }
  EXPECT_EQ(Post("/topics/jobs/consumers/w/seek", R"({"id":1})").status, 404);
  EXPECT_EQ(Get("/topics/jobs/consumers/w").status, 404);
  EXPECT_EQ(Delete("/topics/jobs/consumers/w").status, 404);
  // Unlike a fetch, an answer, seek or delete must not bring a consumer into being, on disk
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/jobs/w.ackq"));
  // An offset consumer's name takes no fetch.
  auto c = served.broker().Consumer(served.broker().NewTopic("jobs"), "offset");
  ASSERT_TRUE(c);
  // A conflict, not a 404: the name exists but belongs to the other kind of consumer.
  EXPECT_EQ(Post("/topics/jobs/consumers/offset/fetch", "").status, 409);
}

TEST_F(ConsumersTest, ListSeekAndDeleteBothKinds) {
  Publish("jobs", 5);
  TopicPtr t = served.broker().NewTopic("jobs");
  auto offset = served.broker().Consumer(t, "billing");
  ASSERT_TRUE(offset);
  // Committing 2 means that messages up to 2 are done, so the list shows floor and next both at 3.
  ASSERT_TRUE((*offset)->Commit(2).ok());
  ASSERT_EQ(Post("/topics/jobs/consumers/w/fetch?max=2", "").status, 200);

  HTTPResult list = Get("/topics/jobs/consumers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(R"({"name":"billing","kind":"offset","committed":2,"floor":3,"next":3)"),
            std::string::npos)
      << list.body;
  // Two messages fetched and none acknowledged: next has moved to 3 while the floor stays at 1,
  // the oldest unanswered message.
  EXPECT_NE(list.body.find(R"({"name":"w","kind":"explicit","floor":1,"next":3,"pending":2)"),
            std::string::npos)
      << list.body;
  // Five is w's lag: delivered but unacknowledged messages still count. The offset consumer, with
  // 2 committed, has three left.
  EXPECT_NE(list.body.find("\"lag_messages\":5"), std::string::npos) << list.body;

  // Seek moves either kind; the next fetch starts there.
  EXPECT_EQ(Post("/topics/jobs/consumers/w/seek", R"({"id":5})").status, 204);
  HTTPResult f = Post("/topics/jobs/consumers/w/fetch?max=5", "");
  // The seek also dropped the pending 1 and 2; otherwise they could come back later, behind the
  // new position.
  EXPECT_EQ(Ints(f.body, "id"), (std::vector<int64_t>{5})) << f.body;
  EXPECT_EQ(Post("/topics/jobs/consumers/billing/seek", R"({"id":1})").status, 204);
  // An offset consumer stores the last finished ID, so seeking to message 1 leaves 0 committed.
  EXPECT_EQ((*offset)->Committed(), 0);

  EXPECT_EQ(Delete("/topics/jobs/consumers/w").status, 204);
  EXPECT_EQ(Get("/topics/jobs/consumers/w").status, 404);
  EXPECT_EQ(Delete("/topics/jobs/consumers/billing").status, 204);
  EXPECT_EQ(Get("/topics/jobs/consumers").body, "{\"consumers\":[]}\n");
}

// Seek and replay by time: the place of a time is the first message stamped
// at or after it, whatever earlier stamps follow.
TEST_F(ConsumersTest, SeekAndReplayByTime) {
  TopicPtr t = served.broker().NewTopic("jobs");
  for (int64_t sec : {10, 20, 5, 30, 40}) {  // the clock stepped back at message 3
    // Message creation and Put are separate steps here so that the stamp can be overwritten before
    // the message is stored.
    Message m = served.broker().NewMessage(t, "m");
    m.Created = Time::Unix(1767225600 + sec, 0);  // 2026-01-01T00:00:00Z + sec
    ASSERT_TRUE(served.broker().Put(m).ok());
  }
  auto offset = served.broker().Consumer(t, "billing");
  ASSERT_TRUE(offset);
  // Creates w, since seeking an unknown consumer gives 404.
  ASSERT_EQ(Post("/topics/jobs/consumers/w/fetch?max=1", "").status, 200);
  struct Case {
    const char* time;
    int64_t next;
  };
  // With stamps 10, 20, 5, 30, 40: second 15 lands on message 2, despite the earlier stamp at 3.
  // 01:00:25+01:00 is 00:00:25Z, so message 4. An hour before the first stamp gives 1, and second
  // 41 is past the last, giving 6, the ID after the end.
  for (const Case& c : {Case{"2026-01-01T00:00:15Z", 2}, Case{"2026-01-01T01:00:25+01:00", 4},
                        Case{"2025-12-31T23:00:00Z", 1}, Case{"2026-01-01T00:00:41Z", 6}}) {
    SCOPED_TRACE(c.time);
    const std::string body = std::string(R"({"time":")") + c.time + "\"}";
    ASSERT_EQ(Post("/topics/jobs/consumers/w/seek", body).status, 204);
    HTTPResult f = Post("/topics/jobs/consumers/w/fetch?max=1", "");
    // An empty fetch answers 204, which stands for position 6 here.
    EXPECT_EQ(f.status == 204 ? 6 : Ints(f.body, "id").at(0), c.next) << f.body;
    ASSERT_EQ(Post("/topics/jobs/consumers/billing/seek", body).status, 204);
    EXPECT_EQ((*offset)->Committed(), c.next - 1);
    std::string since = c.time;
    // A bare plus in a query string can be read as a space, which would spoil the zone offset.
    since = std::regex_replace(since, std::regex("\\+"), "%2B");
    HTTPResult r = Get("/topics/jobs/messages?limit=1&since=" + since);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> ids = Ints(r.body, "id");
    EXPECT_EQ(ids.empty() ? 6 : ids.at(0), c.next) << r.body;
    // The reply's next is where reading resumes: one past the single message returned, as in 2
    // then 3, or 6 itself when nothing was found.
    EXPECT_NE(r.body.find("\"next\":" + std::to_string(c.next == 6 ? 6 : c.next + 1)), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(Get("/topics/jobs/messages?since=soon").status, 400);
  // With from too, the later of the two.
  EXPECT_EQ(Ints(Get("/topics/jobs/messages?since=2026-01-01T00:00:15Z&from=4").body, "id"),
            (std::vector<int64_t>{4, 5}));
  // Second 25 gives place 4, which beats from=1; in the check above, second 15 gives place 2 and
  // from=4 wins.
  EXPECT_EQ(Ints(Get("/topics/jobs/messages?since=2026-01-01T00:00:25Z&from=1").body, "id"),
            (std::vector<int64_t>{4, 5}));
}

TEST_F(ConsumersTest, ConsumersOnDiskAreListedAfterARestartWithoutBeingOpened) {
  Publish("jobs", 3);
  // The hour-long ack_wait keeps message 2 held across the restart, so it cannot come due and join
  // the final fetch.
  ASSERT_EQ(Post("/topics/jobs/consumers/w/fetch?max=2", R"({"ack_wait":"1h"})").status, 200);
  ASSERT_EQ(Post("/topics/jobs/consumers/w/ack", R"({"ids":[1]})").status, 204);
  // Starting again restarts the broker on the same directory, so what follows must come from disk.
  ASSERT_TRUE(served.Start());
  HTTPResult info = Get("/topics/jobs/consumers/w");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_NE(info.body.find(R"("floor":2,"next":3,"pending":1)"), std::string::npos) << info.body;
  // The answer after the restart is durable and opens the consumer.
  EXPECT_EQ(Post("/topics/jobs/consumers/w/ack", R"({"ids":[2]})").status, 204);
  HTTPResult f = Post("/topics/jobs/consumers/w/fetch?max=5", "");
  EXPECT_EQ(Ints(f.body, "id"), (std::vector<int64_t>{3})) << f.body;
}

TEST_F(ConsumersTest, TwoWorkerProcessesShareTheWorkAndTakeOverAKilledOnesMessages) {
  TopicPtr t = served.broker().NewTopic("jobs");
  const std::string script = std::string(VANTOR_SOURCE_DIR) + "/tests/http/consumer_worker.py";
  const std::string base = served.URL("");
  // These five are published before any worker runs, so the holder can take them all.
  ASSERT_TRUE(served.broker().Publish(t, "first"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(served.broker().Publish(t, "early" + std::to_string(i)));
  // The held worker takes the first five and never answers.
  Child holder;
  ASSERT_TRUE(holder.Start({"python3", script, base, "jobs", "q", "hold"}));
  ASSERT_TRUE(
      holder.ReadUntil([](const std::string& s) { return s.find("holding") != std::string::npos; }, 60s))
      << holder.Out() << holder.Err();
  std::set<int64_t> held;
  {
    std::istringstream in(holder.Out());
    std::string word;
    int64_t id = 0, delivery = 0;
    while (in >> word) {
      // The worker prints "held", an ID and a delivery number; other words in its output are
      // skipped.
      if (word == "held" && in >> id >> delivery) held.insert(id);
    }
  }
  ASSERT_EQ(held, (std::set<int64_t>{1, 2, 3, 4, 5})) << holder.Out();

  Child a, b;
  ASSERT_TRUE(a.Start({"python3", script, base, "jobs", "q", "work"}));
  ASSERT_TRUE(b.Start({"python3", script, base, "jobs", "q", "work"}));
  auto started = [](const std::string& s) { return s.find("started") != std::string::npos; };
  // Both workers must be running before the 40 messages go out, or one could finish them alone and
  // fail the sharing check at the end.
  ASSERT_TRUE(a.ReadUntil(started, 60s)) << a.Err();
  ASSERT_TRUE(b.ReadUntil(started, 60s)) << b.Err();
  holder.Kill();
  constexpr int kMore = 40;
  for (int i = 0; i < kMore; ++i) ASSERT_TRUE(served.broker().Publish(t, "m" + std::to_string(i)));

  // Every message is acknowledged once, by one of the two, the killed
  // worker's five as their second delivery.
  std::map<int64_t, int64_t> acked;  // ID -> delivery
  // Counts the acknowledgements of each ID, which the map above would hide by overwriting a
  // repeated one.
  std::map<int64_t, int> times;
  std::set<int> by;
  // Each call parses both workers' whole output from the start, so the containers are cleared
  // first; otherwise every poll would count the same lines again. It returns true once 45 distinct
  // IDs are acknowledged.
  auto collect = [&] {
    acked.clear();
    times.clear();
    by.clear();
    int who = 0;
    for (Child* c : {&a, &b}) {
      std::istringstream in(c->Out());
      std::string word;
      int64_t id = 0, delivery = 0;
      while (in >> word) {
        if (word == "acked" && in >> id >> delivery) {
          acked[id] = delivery;
          ++times[id];
          by.insert(who);
        }
      }
      ++who;
    }
    return acked.size() == 5 + static_cast<size_t>(kMore);
  };
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!collect() && std::chrono::steady_clock::now() < deadline) {
    // The predicate is never satisfied, so these calls serve to gather more output for up to 100ms
    // each between polls.
    a.ReadUntil([](const std::string&) { return false; }, 100ms);
    b.ReadUntil([](const std::string&) { return false; }, 100ms);
  }
  ASSERT_EQ(acked.size(), static_cast<size_t>(5 + kMore)) << a.Out() << b.Out() << a.Err() << b.Err();
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << "message " << id;
  // Delivery 1 went to the killed holder, so whichever worker took over must have seen delivery 2.
  for (int64_t id : held) EXPECT_EQ(acked[id], 2) << "message " << id;
  EXPECT_EQ(by.size(), 2u) << "one worker did all the work:\n" << a.Out() << "--\n" << b.Out();
  HTTPResult info = Get("/topics/jobs/consumers/q");
  // 5 + 40 messages settled put floor and next at 46, and the redeliveries are exactly the
  // holder's five.
  EXPECT_NE(info.body.find(R"("floor":46,"next":46,"pending":0,"redeliveries":5)"), std::string::npos)
      << info.body;
}

}  // namespace
}  // namespace vantor::testing
