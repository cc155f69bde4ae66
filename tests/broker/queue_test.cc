// The ring queue: growth, wrap, shrink, the growth limit and the full-ring
// policy, checked by scripts and against a model.
#include "broker/queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vantor/record.h"

namespace vantor {
namespace {

// Runs a script of steps separated by blanks:
//   +x  push x, expecting no drop      !x  push x, expecting the oldest dropped
//   -x  pop, expecting x               -   pop, expecting nothing
//   =n  expect n slots                 #n  expect n elements
//   F   expect Full()                  f   expect !Full()
void RunScript(int64_t maxlen, const std::string& script) {
  std::unique_ptr<Queue<std::string>> q = NewQueue<std::string>(maxlen);
  std::istringstream steps(script);
  std::string step;
  int at = 0;
  while (steps >> step) {
    SCOPED_TRACE(testing::Message() << "step " << ++at << " '" << step << "'");
    std::string arg = step.substr(1);
    switch (step[0]) {
      case '+':
        EXPECT_FALSE(q->Push(arg));
        break;
      case '!':
        EXPECT_TRUE(q->Push(arg));
        break;
      case '-': {
        std::optional<std::string> got = q->Pop();
        if (arg.empty()) {
          EXPECT_FALSE(got.has_value()) << *got;
        } else {
          EXPECT_EQ(got, std::optional<std::string>(arg));
        }
        break;
      }
      case '=':
        EXPECT_EQ(q->Size(), std::stoll(arg));
        break;
      case '#':
        EXPECT_EQ(q->Len(), std::stoll(arg));
        EXPECT_EQ(q->Empty(), arg == "0");
        break;
      case 'F':
        EXPECT_TRUE(q->Full());
        break;
      case 'f':
        EXPECT_FALSE(q->Full());
        break;
      default:
        FAIL() << "bad step";
    }
  }
}

TEST(QueueTest, ScriptedGrowthWrapShrinkAndLimit) {
  struct Case {
    const char* name;
    int64_t maxlen;
    const char* script;
  };
  const Case cases[] = {
      {"fresh pop allocates nothing", 0, "- =0 #0 - =0 +a =2 #1"},
      {"three pushes take four slots", 0, "+a +b +c =4 #3 -a =4 -b =2 -c =2 - =2 #0"},
      {"order survives growth across the wrap", 0,
       "+a +b +c +d =4 -a -b +e +f =4 f +g =8 -c -d -e -f -g - #0"},
      {"shrinks at a quarter, never below two", 0,
       "+1 +2 +3 +4 +5 +6 +7 +8 =8 -1 =8 -2 =8 -3 =8 -4 =8 -5 =8 #3 -6 =4 #2 -7 =2 -8 =2 - =2"},
      {"after a resize the ring is half full", 0, "+a +b +c =4 -a =4 -b =2 +c2 =2 +d =4 -c =4 -c2 =2"},
      {"maxlen 1 still gives two slots", 1, "+a f +b F =2 !c =2 #2 -b -c - =2"},
      {"maxlen 2 stops at two slots", 2, "+a +b F !c !d =2 #2 -c -d -"},
      {"negative maxlen gives two slots", -5, "+a +b F !c =2 -b -c -"},
      {"maxlen 3 rounds up to four slots", 3, "+a +b +c f =4 +d F =4 #4 !e =4 -b -c -d -e -"},
      {"a drop across the wrap keeps order", 2, "+a +b -a +c !d !e -d -e - =2"},
      {"shrinking again after drops", 4, "+1 +2 +3 +4 !5 !6 =4 -3 -4 =4 -5 =2 -6 - =2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunScript(c.maxlen, c.script);
  }
}

TEST(QueueTest, GrowthLimitRoundsUpToAPowerOfTwo) {
  struct Case {
    int64_t maxlen;
    int64_t slots;  // slots and elements once growth is refused
  };
  const Case cases[] = {{1024, 1024}, {1000, 1024}, {1025, 2048}, {5, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxlen " << c.maxlen);
    auto q = NewQueue<int64_t>(c.maxlen);
    EXPECT_EQ(q->MaxLen(), c.maxlen);
    for (int64_t i = 0; i < c.slots; ++i) ASSERT_FALSE(q->Push(i)) << i;
    EXPECT_EQ(q->Size(), c.slots);
    EXPECT_EQ(q->Len(), c.slots);
    EXPECT_TRUE(q->Full());
    // The next push drops the oldest element and keeps the ring as it is.
    EXPECT_TRUE(q->Push(c.slots));
    EXPECT_EQ(q->Size(), c.slots);
    EXPECT_EQ(q->Len(), c.slots);
    EXPECT_EQ(q->Peek(), std::optional<int64_t>(1));
  }
  // Without a limit the ring keeps doubling.
  auto q = NewQueue<int64_t>(0);
  for (int64_t i = 0; i < 1025; ++i) ASSERT_FALSE(q->Push(i));
  EXPECT_EQ(q->Size(), 2048);
  EXPECT_FALSE(q->Full());
}

// Popped, dropped and moved slots hold no reference to elements that left.
TEST(QueueTest, SlotsKeepNoReferenceToDepartedElements) {
  auto q = NewQueue<std::shared_ptr<int>>(2);
  std::vector<std::weak_ptr<int>> weak;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<int>(i);
    weak.push_back(p);
    ASSERT_FALSE(q->Push(std::move(p)));
  }
  auto p2 = std::make_shared<int>(2);
  weak.push_back(p2);
  ASSERT_TRUE(q->Push(std::move(p2)));
  EXPECT_TRUE(weak[0].expired()) << "the dropped element is still referenced";
  q->Pop().reset();
  EXPECT_TRUE(weak[1].expired()) << "the popped element is still referenced";
  EXPECT_EQ(weak[2].use_count(), 1);

  // Through growth and shrinking, only the queue holds each element, once.
  auto big = NewQueue<std::shared_ptr<int>>(0);
  std::vector<std::weak_ptr<int>> held;
  for (int i = 0; i < 9; ++i) {
    auto p = std::make_shared<int>(i);
    held.push_back(p);
    ASSERT_FALSE(big->Push(std::move(p)));
  }
  ASSERT_EQ(big->Size(), 16);
  for (auto& w : held) EXPECT_EQ(w.use_count(), 1);
  for (int i = 0; i < 7; ++i) big->Pop().reset();
  EXPECT_EQ(big->Size(), 4);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(held[i].use_count(), i < 7 ? 0 : 1) << i;
}

TEST(QueueTest, PeekAndForEachSeeOldestFirstWithoutRemoving) {
  auto q = NewQueue<int>(0);
  EXPECT_EQ(q->Peek(), std::nullopt);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(q->Push(i));
  q->Pop();
  q->Pop();
  ASSERT_FALSE(q->Push(4));
  ASSERT_FALSE(q->Push(5));  // the ring has wrapped: head at slot 2
  std::vector<int> seen;
  q->ForEach([&seen](const int& v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(q->Peek(), std::optional<int>(2));
  EXPECT_EQ(q->Len(), 4);
}

TEST(QueueTest, QueuedMessagesShareTheirPayloadAndTopic) {
  auto q = NewQueue<Message>(DefaultMaxQueueSize);
  Message m;
  m.ID = 1;
  m.Topic = std::make_shared<Topic>("foo", 1, Time::Now());
  m.Payload = std::make_shared<const std::string>("Hello World!");
  ASSERT_FALSE(q->Push(m));
  std::optional<Message> got = q->Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload, m.Payload);
  EXPECT_EQ(got->Topic, m.Topic);
  EXPECT_EQ(got->ID, 1);
  EXPECT_EQ(got->Created, m.Created);
}

// Random pushes and pops against a deque and a model of the slot count:
// 0 until the first push, then 2; doubling at a full ring while fewer than
// maxlen elements are held; halving after a pop when the slots exceed 2 and
// equal four times the elements; dropping the oldest when full and refused.
TEST(QueueTest, RandomOperationsMatchTheModel) {
  const int64_t limits[] = {0, 1, 2, 3, 7, 16, 100};
  std::mt19937_64 rng(99);
  for (int64_t maxlen : limits) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << "maxlen " << maxlen << " round " << round);
      auto q = NewQueue<int>(maxlen);
      std::deque<int> model;
      int64_t slots = 0;
      int next = 0;
      // Phases favour pushes, then pops, so the ring grows and shrinks.
      for (int op = 0; op < 3000; ++op) {
        bool favourPush = (op / 250) % 2 == 0;
        bool push = rng() % 10 < (favourPush ? 7u : 3u);
        if (push) {
          bool drop = false;
          if (slots == 0) {
            slots = 2;
          } else if (static_cast<int64_t>(model.size()) == slots) {
            if (maxlen == 0 || static_cast<int64_t>(model.size()) < maxlen) {
              slots *= 2;
            } else {
              drop = true;
              model.pop_front();
            }
          }
          ASSERT_EQ(q->Full(), drop) << "op " << op;
          ASSERT_EQ(q->Push(next), drop) << "op " << op;
          model.push_back(next++);
        } else {
          std::optional<int> got = q->Pop();
          if (model.empty()) {
            ASSERT_FALSE(got.has_value()) << "op " << op;
          } else {
            ASSERT_EQ(got, std::optional<int>(model.front())) << "op " << op;
            model.pop_front();
            if (slots > 2 && slots == 4 * static_cast<int64_t>(model.size())) slots /= 2;
          }
        }
        ASSERT_EQ(q->Len(), static_cast<int64_t>(model.size())) << "op " << op;
        ASSERT_EQ(q->Size(), slots) << "op " << op;
        ASSERT_EQ(q->Peek(), model.empty() ? std::nullopt : std::optional<int>(model.front())) << "op " << op;
      }
      std::vector<int> rest;
      q->ForEach([&rest](const int& v) { rest.push_back(v); });
      EXPECT_EQ(rest, std::vector<int>(model.begin(), model.end()));
    }
  }
}

TEST(QueueBytes, ThePushThatGoesOverTheBudgetDropsTheOldestFirst) {
  struct Case {
    const char* name;
    int64_t maxlen, maxbytes;
    std::vector<std::string> pushes;
    std::vector<int64_t> drops;  // what each push reports
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"within the budget", 0, 10, {"aaa", "bbb", "ccc"}, {0, 0, 0}, {"aaa", "bbb", "ccc"}},
      {"exactly the budget", 0, 9, {"aaa", "bbb", "ccc"}, {0, 0, 0}, {"aaa", "bbb", "ccc"}},
      {"one over drops the oldest", 0, 8, {"aaa", "bbb", "ccc"}, {0, 0, 1}, {"bbb", "ccc"}},
      {"a large one drops several", 0, 9, {"a", "b", "c", "dddddddd"}, {0, 0, 0, 2}, {"c", "dddddddd"}},
      {"larger than the budget is held alone", 0, 4, {"ab", "cd", "efghij"}, {0, 0, 2}, {"efghij"}},
      {"empty elements cost nothing", 0, 2, {"", "ab", "", ""}, {0, 0, 0, 0}, {"", "ab", "", ""}},
      {"the count limit still holds", 2, 100, {"a", "b", "c"}, {0, 0, 1}, {"b", "c"}},
      {"both limits in one push", 2, 4, {"aa", "bb", "ccc"}, {0, 0, 2}, {"ccc"}},
      {"no budget", 0, 0, {"aaaa", "bbbb"}, {0, 0}, {"aaaa", "bbbb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewQueue<std::string>(c.maxlen, c.maxbytes,
                                   [](const std::string& v) { return static_cast<int64_t>(v.size()); });
    std::vector<int64_t> drops;
    for (const std::string& p : c.pushes) drops.push_back(q->Push(p));
    EXPECT_EQ(drops, c.drops);
    std::vector<std::string> kept;
    q->ForEach([&](const std::string& v) { kept.push_back(v); });
    EXPECT_EQ(kept, c.kept);
    int64_t sum = 0;
    for (const std::string& v : kept) sum += static_cast<int64_t>(v.size());
    EXPECT_EQ(q->Bytes(), c.maxbytes > 0 ? sum : 0);
    // Pops give the budget back.
    while (q->Pop()) {
    }
    EXPECT_EQ(q->Bytes(), 0);
    // The same pushes in one PushAll keep the same and drop as many.
    auto all = NewQueue<std::string>(c.maxlen, c.maxbytes,
                                     [](const std::string& v) { return static_cast<int64_t>(v.size()); });
    std::vector<std::string> pushes = c.pushes;
    int64_t dropped = 0;
    for (int64_t d : c.drops) dropped += d;
    EXPECT_EQ(all->PushAll(pushes), dropped);
    kept.clear();
    all->ForEach([&](const std::string& v) { kept.push_back(v); });
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(all->Bytes(), c.maxbytes > 0 ? sum : 0);
  }
}

// A message given back goes in front, as the oldest, unless the bounds have
// no room for it; the ring wraps and grows around it as for a push.
TEST(QueueBytes, PushFrontPutsBackInFrontWithinTheBounds) {
  struct Case {
    const char* name;
    int64_t maxlen, maxbytes;
    std::vector<std::string> pushes;
    int pops;  // before the PushFront
    std::string front;
    bool taken;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"into an empty queue", 0, 0, {}, 0, "x", true, {"x"}},
      {"after a pop", 0, 0, {"a", "b", "c"}, 1, "a", true, {"a", "b", "c"}},
      {"growing the ring, wrapping to its last slot", 0, 0, {"a", "b"}, 0, "z", true, {"z", "a", "b"}},
      {"into a slot a pop freed", 4, 0, {"a", "b", "c", "d"}, 2, "y", true, {"y", "c", "d"}},
      {"full at the count bound", 2, 0, {"a", "b"}, 0, "z", false, {"a", "b"}},
      {"over the byte budget", 0, 5, {"aa", "bb"}, 0, "zz", false, {"aa", "bb"}},
      {"at the byte budget", 0, 6, {"aa", "bb"}, 0, "zz", true, {"zz", "aa", "bb"}},
      {"larger than the budget, alone", 0, 2, {}, 0, "zzz", true, {"zzz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewQueue<std::string>(c.maxlen, c.maxbytes,
                                   [](const std::string& v) { return static_cast<int64_t>(v.size()); });
    for (const std::string& p : c.pushes) q->Push(p);
    for (int i = 0; i < c.pops; ++i) q->Pop();
    EXPECT_EQ(q->PushFront(c.front), c.taken);
    std::vector<std::string> kept;
    q->ForEach([&](const std::string& v) { kept.push_back(v); });
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(q->Len(), static_cast<int64_t>(c.kept.size()));
    int64_t sum = 0;
    for (const std::string& v : kept) sum += static_cast<int64_t>(v.size());
    EXPECT_EQ(q->Bytes(), c.maxbytes > 0 ? sum : 0);
    for (const std::string& want : c.kept) EXPECT_EQ(q->Pop(), want);
    EXPECT_EQ(q->Bytes(), 0);
  }
}

}  // namespace
}  // namespace vantor
