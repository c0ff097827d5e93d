// A request body as a client may send it: decoded as an archive and as a retrieve request; every
// body that decodes is encoded as a queue message and written back as JSON. Nothing may crash,
// and a decoded request must always encode (or fail with one of the encoder's errors).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/json_decode.h"
#include "model/json_encode.h"
#include "model/records.h"
#include "queue/encoding/encode.h"

namespace {

template <class Record>
void Exercise(std::string_view body, const char* type) {
  std::shared_ptr<Record> rec;
  if (!vk::model::DecodeJson(body, &rec).empty() || !rec)
    return;
  std::string out;
  std::string err = vk::queue::EncodeMessage({type, rec}, &out);
  if (err.empty() == out.empty())
    std::abort();  // success must produce bytes, failure must leave none
  std::string json = vk::model::ToJson(*rec);
  if (json.empty() || json.front() != '{' || json.back() != '}')
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Exercise<vk::model::ArchiveData>(body, "archive");
  Exercise<vk::model::RetrieveData>(body, "retrieve");
  return 0;
}
