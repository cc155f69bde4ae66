// Request targets and query values as a client sends them: parsing must
// never crash, and a parsed target must route consistently through a route
// table shaped as the server's (literal and "{}" segments, several methods
// on one path).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/routes.h"

namespace {

const vantor::http::RouteTable& table() {
  static const vantor::http::RouteTable* t = [] {
    auto* t = new vantor::http::RouteTable();
    auto add = [t](const char* method, std::vector<std::string> pattern) {
      vantor::http::Route r;
      r.method = method;
      r.pattern = std::move(pattern);
      t->Add(std::move(r));
    };
    add("GET", {});
    add("GET", {"topics"});
    add("GET", {"topics", "{}", "messages"});
    add("POST", {"topics", "{}", "messages"});
    add("GET", {"topics", "{}", "messages", "next"});
    add("GET", {"topics", "{}", "messages", "{}"});
    add("DELETE", {"topics", "{}"});
    add("GET", {"topics", "{}", "events"});
    add("GET", {"events"});
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the method, the rest is the target.
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "DELETE", "PUT"};
  std::string_view method = kMethods[size > 0 ? data[0] % 5 : 0];
  if (size > 0) in.remove_prefix(1);
  vantor::platform::Result<vantor::http::Target> t = vantor::http::ParseTarget(in);
  if (!t) return 0;
  vantor::http::RouteTable::Match m = table().Find(method, t->segments);
  if (m.status != 0 && m.status != 404 && m.status != 405) __builtin_trap();
  if ((m.status == 0) != (m.route != nullptr)) __builtin_trap();
  if (m.status == 405 && m.allow.empty()) __builtin_trap();
  if (m.route != nullptr) {
    size_t holes = 0;
    for (const std::string& p : m.route->pattern) holes += p == "{}" ? 1 : 0;
    if (m.params.size() != holes || m.route->pattern.size() != t->segments.size()) __builtin_trap();
  }
  for (const auto& [k, v] : t->query) {
    (void)vantor::http::ParseID(v);
    (void)vantor::http::ParseLimit(v, 1000);
    vantor::platform::Result<std::chrono::nanoseconds> w =
        vantor::http::ParseWait(v, std::chrono::seconds(30));
    if (w && (w->count() < 0 || *w > std::chrono::seconds(30))) __builtin_trap();
  }
  return 0;
}
