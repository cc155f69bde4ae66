// The OpenAPI document served at /openapi.json, against the server: it
// documents exactly the routes of the route table, says which need no
// token, declares every path parameter, and every operation it documents,
// called with the document's own examples, answers a documented success
// of the documented type.
#include "http/openapi.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/json_reader.h"
#include "http/routes.h"
#include "tests/http/harness.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using client::JSONValue;

// The member `name` of an object, or null.
const JSONValue* member(const JSONValue& v, std::string_view name) {
  return v.IsObject() ? v.Get(name) : nullptr;
}

std::string text(const JSONValue* v) { return v != nullptr && v->IsString() ? v->str : ""; }

class OpenAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(served.Start());
    HTTPResult r = Curl({served.URL("/openapi.json")});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(Header(r.headers, "Content-Type"), "application/json");
    source = r.body;
    ASSERT_EQ(source, http::OpenAPIDocument());
    platform::Result<JSONValue> parsed = client::ParseJSON(source);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    doc = std::move(*parsed);
    ASSERT_EQ(text(member(doc, "openapi")), "3.0.3");
    const JSONValue* paths = member(doc, "paths");
    ASSERT_TRUE(paths != nullptr && paths->IsObject());
    for (size_t i = 0; i < paths->items.size(); ++i) {
      const JSONValue& item = paths->items[i];
      for (size_t j = 0; j < item.items.size(); ++j) {
        std::string method = item.names[j];
        std::transform(method.begin(), method.end(), method.begin(), ::toupper);
        ops.push_back({method, paths->names[i], &item.items[j]});
      }
    }
  }

  // `v` itself, or what its "$ref" (#/a/b/c) names.
  const JSONValue& resolve(const JSONValue& v) {
    const JSONValue* ref = member(v, "$ref");
    if (ref == nullptr) return v;
    std::string path = text(ref);
    EXPECT_EQ(path.rfind("#/", 0), 0u) << path;
    const JSONValue* at = &doc;
    for (size_t pos = 2; pos <= path.size() && at != nullptr;) {
      size_t slash = std::min(path.find('/', pos), path.size());
      at = member(*at, std::string_view(path).substr(pos, slash - pos));
      pos = slash + 1;
    }
    EXPECT_NE(at, nullptr) << "unresolved " << path;
    return at != nullptr ? *at : v;
  }

  struct Operation {
    std::string method;
    std::string path;  // as documented, "/topics/{name}/messages"
    const JSONValue* op;
  };

  std::vector<const JSONValue*> parameters(const Operation& o) {
    std::vector<const JSONValue*> out;
    if (const JSONValue* ps = member(*o.op, "parameters")) {
      for (const JSONValue& p : ps->items) out.push_back(&resolve(p));
    }
    return out;
  }

  // The example's text as a request carries it: a string's own text, any
  // other value as the document writes it.
  std::string example(const JSONValue& v) {
    const JSONValue* e = member(v, "example");
    if (e == nullptr) return "";
    if (e->IsString()) return e->str;
    return source.substr(e->begin, e->end - e->begin);
  }

  // The segments of a documented path, "{x}" as the table's "{}".
  static std::vector<std::string> pattern(const std::string& path) {
    std::vector<std::string> out;
    if (path == "/") return out;
    for (size_t pos = 1; pos <= path.size();) {
      size_t slash = std::min(path.find('/', pos), path.size());
      std::string seg = path.substr(pos, slash - pos);
      out.push_back(seg.size() > 1 && seg.front() == '{' && seg.back() == '}' ? "{}" : seg);
      pos = slash + 1;
    }
    return out;
  }

  struct Call {
    int status = 0;
    std::string type;  // Content-Type without its parameters
    std::string body;
    std::string what;
  };

  // Calls `o` with its examples; `topic` in place of the topic's example
  // when not empty.
  Call call(const Operation& o, const std::string& topic = "") {
    std::string path = o.path, query, stdin_body;
    std::vector<std::string> args = {"-X", o.method};
    for (const JSONValue* p : parameters(o)) {
      const std::string in = text(member(*p, "in")), name = text(member(*p, "name"));
      std::string value = example(*p);
      EXPECT_FALSE(value.empty()) << o.method << " " << o.path << ": no example for " << name;
      if (in == "path") {
        if (name == "name" && !topic.empty()) value = topic;
        size_t at = path.find("{" + name + "}");
        EXPECT_NE(at, std::string::npos) << name;
        if (at != std::string::npos) path.replace(at, name.size() + 2, value);
      } else if (in == "query") {
        query += (query.empty() ? "?" : "&") + name + "=" + value;
      } else if (in == "header") {
        args.insert(args.end(), {"-H", name + ": " + value});
      }
    }
    if (const JSONValue* body = member(*o.op, "requestBody")) {
      const JSONValue* content = member(resolve(*body), "content");
      EXPECT_TRUE(content != nullptr && content->items.size() == 1) << o.path;
      if (content != nullptr && !content->items.empty()) {
        args.insert(args.end(), {"-H", "Content-Type: " + content->names[0], "--data-binary", "@-"});
        stdin_body = example(content->items[0]);
      }
    }
    Call c;
    c.what = o.method + " " + path + query;
    const std::string url = served.URL(path + query);
    // A stream is read until its head is whole, then left.
    const JSONValue* ok = member(*member(*o.op, "responses"), "200");
    if (ok != nullptr && member(resolve(*ok), "content") != nullptr &&
        member(*member(resolve(*ok), "content"), "text/event-stream") != nullptr && topic.empty()) {
      Child stream;
      std::vector<std::string> argv = {"curl", "-sS", "-N", "-i"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(url);
      EXPECT_TRUE(stream.Start(argv));
      stream.ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 30s);
      stream.Kill();
      stream.Wait();
      std::string out = stream.Out();
      size_t end = out.find("\r\n\r\n");
      if (out.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return c;
      c.status = std::atoi(out.substr(9, 3).c_str());
      c.type = Header(out.substr(0, end + 2), "Content-Type");
    } else {
      args.push_back(url);
      HTTPResult r = Curl(args, stdin_body);
      c.status = r.status;
      c.type = Header(r.headers, "Content-Type");
      c.body = r.body;
    }
    c.type = c.type.substr(0, c.type.find(';'));
    return c;
  }

  // Whether `c` is one of the operation's documented answers, of its type.
  ::testing::AssertionResult documented(const Operation& o, const Call& c) {
    const JSONValue* responses = member(*o.op, "responses");
    const JSONValue* r = responses != nullptr ? member(*responses, std::to_string(c.status)) : nullptr;
    if (r == nullptr)
      return ::testing::AssertionFailure() << c.what << ": " << c.status << " is not documented: " << c.body;
    const JSONValue* content = member(resolve(*r), "content");
    if (content == nullptr) {
      if (!c.body.empty())
        return ::testing::AssertionFailure() << c.what << ": a body where none is documented";
      return ::testing::AssertionSuccess();
    }
    if (member(*content, c.type) == nullptr) {
      return ::testing::AssertionFailure() << c.what << ": type " << c.type << " is not documented";
    }
    if (c.type == "application/json") {
      if (platform::Result<JSONValue> v = client::ParseJSON(c.body); !v) {
        return ::testing::AssertionFailure() << c.what << ": not JSON: " << c.body;
      }
    }
    return ::testing::AssertionSuccess();
  }

  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
  std::string source;
  JSONValue doc;
  std::vector<Operation> ops;
};

TEST_F(OpenAPITest, DocumentsEveryRouteOfTheTableAndNothingElse) {
  // The table the server answers from.
  platform::metrics::Registry registry;
  HTTPOptions options;
  http::Service service(&served.broker(), registry, options, "");
  std::set<std::tuple<std::string, std::vector<std::string>>> table, documented_routes;
  std::set<std::tuple<std::string, std::vector<std::string>>> open;
  for (const http::Route& r : service.Table().Routes()) {
    table.insert({r.method, r.pattern});
    if (r.open) open.insert({r.method, r.pattern});
  }
  for (const Operation& o : ops) {
    SCOPED_TRACE(o.method + " " + o.path);
    const auto key = std::make_tuple(o.method, pattern(o.path));
    documented_routes.insert(key);
    EXPECT_FALSE(text(member(*o.op, "summary")).empty());
    const JSONValue* responses = member(*o.op, "responses");
    ASSERT_TRUE(responses != nullptr && !responses->items.empty());
    // A route that needs no token says so; every other one has the
    // document's bearer token.
    const JSONValue* security = member(*o.op, "security");
    EXPECT_EQ(security != nullptr && security->IsArray() && security->items.empty(), open.count(key) == 1);
    // Every {x} of the path is a required path parameter, and no other.
    std::set<std::string> in_path, declared;
    for (size_t pos = o.path.find('{'); pos != std::string::npos; pos = o.path.find('{', pos + 1)) {
      in_path.insert(o.path.substr(pos + 1, o.path.find('}', pos) - pos - 1));
    }
    for (const JSONValue* p : parameters(o)) {
      if (text(member(*p, "in")) != "path") continue;
      declared.insert(text(member(*p, "name")));
      const JSONValue* required = member(*p, "required");
      EXPECT_TRUE(required != nullptr && required->kind == JSONValue::Kind::kBool && required->boolean);
    }
    EXPECT_EQ(in_path, declared);
  }
  EXPECT_EQ(documented_routes.size(), ops.size()) << "an operation documented twice";
  std::vector<std::tuple<std::string, std::vector<std::string>>> undocumented, unserved;
  std::set_difference(table.begin(), table.end(), documented_routes.begin(), documented_routes.end(),
                      std::back_inserter(undocumented));
  std::set_difference(documented_routes.begin(), documented_routes.end(), table.begin(), table.end(),
                      std::back_inserter(unserved));
  EXPECT_TRUE(undocumented.empty()) << "routes missing from http/openapi.json: "
                                    << ::testing::PrintToString(undocumented);
  EXPECT_TRUE(unserved.empty()) << "documented routes the server does not have: "
                                << ::testing::PrintToString(unserved);
}

TEST_F(OpenAPITest, EveryDocumentedOperationAnswersAsDocumented) {
  // The examples name the topic "orders": it holds three messages before
  // the walk.
  TopicPtr orders = served.broker().NewTopic("orders");
  for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(served.broker().Publish(orders, p));

  // Every operation that documents 404 answers it for a topic that does
  // not exist, and makes nothing.
  size_t absent = 0;
  for (const Operation& o : ops) {
    const JSONValue* responses = member(*o.op, "responses");
    if (o.path.find("{name}") == std::string::npos || member(*responses, "404") == nullptr) continue;
    Call c = call(o, "absent");
    EXPECT_EQ(c.status, 404) << c.what << ": " << c.body;
    EXPECT_TRUE(documented(o, c));
    ++absent;
  }
  EXPECT_GT(absent, 0u);
  for (const TopicPtr& t : served.broker().Topics()) EXPECT_NE(t->Name, "absent");

  // Then each with its examples: what publishes and changes first, then
  // what reads, then what deletes, the innermost first; each answers a
  // documented success.
  std::vector<Operation> walk = ops;
  auto rank = [](const Operation& o) { return o.method == "POST" ? 0 : o.method == "GET" ? 1 : 2; };
  std::stable_sort(walk.begin(), walk.end(), [&](const Operation& a, const Operation& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (rank(a) == 2) return a.path.size() > b.path.size();
    return false;
  });
  for (const Operation& o : walk) {
    Call c = call(o);
    SCOPED_TRACE(c.what);
    EXPECT_GE(c.status, 200) << c.body;
    EXPECT_LT(c.status, 300) << c.body;
    EXPECT_TRUE(documented(o, c));
  }
  // The walk ended by deleting the topic.
  EXPECT_EQ(Curl({served.URL("/topics/orders/messages")}).status, 404);
}

}  // namespace
}  // namespace vantor::testing
