// The dashboard page served at "/": HTML, CSS, Chart.js and the page's
// script in one document, put together at build time from http/dashboard/
// (see embed.cmake there), with nothing fetched from elsewhere. Internal to
// the http module.
#pragma once

#include <string_view>

namespace vantor::http {

// The page.
std::string_view DashboardPage();
// The Content-Security-Policy to serve it with: scripts and styles only
// those inline in the page (by their hashes), requests only to this server.
std::string_view DashboardPolicy();

}  // namespace vantor::http
