#pragma once
// Every JSON reply of the service goes through ResponseJSON: {"data": …}, compact, HTML-safe.
#include <optional>
#include <string>
#include <string_view>

#include "app/http.h"

namespace vk::app {

// Writes status and {"data":<data>}: data as a JSON string, or {} when absent. The header
// Content-Type: application/json is added to any already present.
void ResponseJSON(ResponseWriter& w, int status, std::optional<std::string_view> data);

// 404 {"data":"Not Found"}.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace vk::app
