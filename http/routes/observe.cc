// The routes that watch the broker rather than use it: its metrics, the
// health check, the dashboard page and the document of the routes.
#include "http/dashboard.h"
#include "http/openapi.h"
#include "http/routes.h"

namespace vantor::http {

namespace {

Response dashboard() {
  Response r;
  r.body = std::string(DashboardPage());
  r.content_type = "text/html; charset=utf-8";
  r.headers.emplace_back("Content-Security-Policy", std::string(DashboardPolicy()));
  return r;
}

}  // namespace

void AddObserveRoutes(RouteContext& routes) {
  const auto& registry = routes.registry();
  routes.Add({"GET", {"metrics"}, Work::kInline, false, nullptr, [&registry](Request&, Exchange&) {
                return MetricsResponse(registry);
              }});
  // Health checks and the dashboard page itself (which holds no data and
  // asks for the token) are open; everything else needs the token.
  routes.Add({"GET", {}, Work::kInline, true, nullptr, [](Request&, Exchange&) { return dashboard(); }});
  routes.Add({"GET", {"healthz"}, Work::kInline, true, nullptr, [](Request&, Exchange&) {
                return JSONResponse(200, "{\"status\":\"ok\"}\n");
              }});
  // The API's shape is no secret (the README says as much), and tools read
  // it before they have a token: open like the health check.
  routes.Add({"GET", {"openapi.json"}, Work::kInline, true, nullptr, [](Request&, Exchange&) {
                return JSONResponse(200, std::string(OpenAPIDocument()));
              }});
}

}  // namespace vantor::http
