/*
 * Builds the service's JSON replies as a {"data": …} envelope, holding either a JSON string or an
 * empty object, plus the 404 handler built on it.
 */
#include "app/response.h"

#include "model/json_writer.h"

namespace vk::app {

void ResponseJSON(ResponseWriter& w, int status, std::optional<std::string_view> data) {
  w.headers().Add("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = "{\"data\":";
  if (data) {
    json::AppendString(body, *data);
  } else {
    body += "{}";
  }
  body += '}';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) {
  ResponseJSON(w, 404, "Not Found");
}

}  // namespace vk::app
