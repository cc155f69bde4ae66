// A real Prometheus server scrapes the service, and its query API returns
// the broker's figures.
#include <fstream>
#include <thread>

#include "tests/http/harness.h"
#include "tests/platform/free_port.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusTest, ScrapesThePublishedCount) {
  platform::testing::ScratchDir dir;
  std::string logs = dir / "logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ServedBroker served(logs);
  ASSERT_TRUE(served.Start());
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(Curl({"-X", "POST", "--data-binary", "@-", served.URL("/topics/scraped/messages")}, "m").status,
              201);
  }

  const std::string config = dir / "prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  evaluation_interval: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: vantor\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:"
                        << served.server().Port() << "']\n";
  // The free port may be taken again before Prometheus binds it; then it
  // exits, and the next try takes another.
  Child prom;
  int port = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = platform::testing::FreePort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(prom.Start({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + (dir / "data"),
                            "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"}));
    bool up = false;
    for (int i = 0; i < 300 && !up && prom.Running(); ++i) {
      up = Curl({"--max-time", "2", "http://127.0.0.1:" + std::to_string(port) + "/-/ready"}).status == 200;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (up) break;
    prom.Kill();
    port = -1;
  }
  ASSERT_GT(port, 0) << "prometheus did not come up: " << prom.Err();

  const std::string query =
      "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=vantor_bus_messages";
  std::string last;
  bool found = false;
  for (int i = 0; i < 600 && !found; ++i) {
    HTTPResult r = Curl({"--max-time", "5", query});
    last = r.body;
    // One sample, from our job, with the value 7.
    found = r.status == 200 && last.find("\"status\":\"success\"") != std::string::npos &&
            last.find("\"job\":\"vantor\"") != std::string::npos && last.find(",\"7\"]") != std::string::npos;
    if (!found) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(found) << last;
  // Prometheus's own view of the target: up, scraped without error.
  HTTPResult up =
      Curl({"--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=up"});
  EXPECT_NE(up.body.find(",\"1\"]"), std::string::npos) << up.body;
  EXPECT_EQ(prom.Signal(SIGTERM), 0) << prom.Err();
}

}  // namespace
}  // namespace vantor::testing
