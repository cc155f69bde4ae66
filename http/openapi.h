// The OpenAPI 3 document of the service's routes, served at /openapi.json.
// Its source is http/openapi.json, compiled in at build time; a test checks
// it against the route table and calls every route it documents. Internal
// to the http module.
#pragma once

#include <string_view>

namespace vantor::http {

std::string_view OpenAPIDocument();

}  // namespace vantor::http
