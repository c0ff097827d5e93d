/*
 * Case-insensitive header lookup, and the first-status-wins logic of the reply buffer.
 */
#include "app/http.h"

#include <strings.h>

namespace vk::app {

namespace {
bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first, so strncasecmp never reads past either view, and neither view needs
  // to end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (SameName(k, name))
      return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& item : items_) {
    if (SameName(item.first, name))
      return true;
  }
  return false;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0)
    status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0)
    status_ = 200;
  body_.append(bytes);
}

void ResponseWriter::Reset() {
  headers_ = Headers();
  body_.clear();
  // aborted_ is left as it was.
  status_ = 0;
}

}  // namespace vk::app
