// The dashboard page served at "/": plain HTML, CSS and JavaScript, with
// nothing fetched from elsewhere. Internal to the http module.
#pragma once

#include <string_view>

namespace vantor::http {

std::string_view DashboardPage();

}  // namespace vantor::http
