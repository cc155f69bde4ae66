// The restore reads index files and scans the topics' logs ahead on a few
// threads; what it restores, prints and refuses is what a restore of the
// same directory without index files gives, line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

namespace sfs = std::filesystem;
using platform::Error;
using testing::At;
using testing::TempDir;

struct Restored {
  std::string error;
  std::vector<std::string> lines;   // every log line, the directory written as <dir>
  std::vector<std::string> topics;  // "<name> <sequence>: <id>=<payload> ..."
  std::vector<std::string> damaged;
};

std::string Scrub(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find(dir)) != std::string::npos;) s.replace(at, dir.size(), "<dir>");
  return s;
}

Restored Restore(const std::string& dir) {
  Restored r;
  testing::LogCapture capture;
  auto b = NewVantor({At(dir), [](Options& o) {
                        o.SkipDamagedTopics = true;
                        return Error();
                      }});
  for (const auto& [level, line] : capture.lines()) {
    r.lines.push_back(std::to_string(static_cast<int>(level)) + " " + Scrub(line, dir));
  }
  if (!b) {
    r.error = Scrub(b.error().Text(), dir);
    return r;
  }
  for (const TopicPtr& t : (*b)->Topics()) {
    std::string s = t->Name + " " + std::to_string(t->Sequence.load()) + ":";
    while (std::optional<Message> m = (*b)->Get(t)) s += " " + std::to_string(m->ID) + "=" + *m->Payload;
    r.topics.push_back(s);
  }
  std::sort(r.topics.begin(), r.topics.end());
  for (const DamagedTopic& d : (*b)->DamagedTopics())
    r.damaged.push_back(d.Name + ": " + Scrub(d.Error.Text(), dir));
  return r;
}

TEST(RestoreAhead, ReadsAsWithoutIndexFiles) {
  TempDir base;
  const std::string with = base.sub("with"), without = base.sub("without");
  // Three logs large enough for index files, and a torn, a damaged, an
  // empty and a small one among them.
  for (const char* name : {"a", "c", "e"}) testing::WriteTopicLog(with + "/" + name, name, 1, 70000);
  for (const char* name : {"a", "c", "e"}) {
    auto log = seglog::Open(with + "/" + name);  // its close writes the index
    ASSERT_TRUE(log) << log.error().Text();
  }
  for (const char* name : {"a", "c", "e"}) {
    ASSERT_TRUE(sfs::exists(with + "/" + name + "/" + seglog::segmentName(1) + ".index")) << name;
  }
  testing::WriteTopicLog(with + "/b", "b", 1, 50);
  std::string torn = testing::Record(51, "b", "m51");
  std::ofstream(with + "/b/" + seglog::segmentName(1), std::ios::binary | std::ios::app)
      << char(torn.size()) << torn.substr(0, 20);
  testing::WriteTopicLog(with + "/d", "d", 1, 50);
  std::ofstream(with + "/d/" + seglog::segmentName(1), std::ios::binary | std::ios::app)
      << std::string(12, '\xff');
  sfs::create_directories(with + "/f");
  testing::WriteTopicLog(with + "/g", "g", 7, 9);

  sfs::copy(with, without, sfs::copy_options::recursive);
  for (const auto& e : sfs::recursive_directory_iterator(without)) {
    if (e.path().extension() == ".index") sfs::remove(e.path());
  }
  Restored a = Restore(with), b = Restore(without);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.topics, b.topics);
  EXPECT_EQ(a.damaged, b.damaged);
  // What the restore is expected to have found at all.
  EXPECT_EQ(a.topics.size(), 6u);
  EXPECT_EQ(a.damaged.size(), 1u);
}

}  // namespace
}  // namespace vantor
