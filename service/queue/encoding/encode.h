#pragma once
// The queue message encoding: one Event per message body, in a self-describing binary stream
// that first describes the record types it carries (names, field names, field types) and then
// carries the values. Every body is complete by itself: it describes every type it uses,
// whatever earlier bodies described. Type ids are allocated once per process (from 65, in the
// order the process first describes the types), so consumers take them from each body's own
// descriptions.
#include <string>
#include <string_view>

#include "model/records.h"

namespace vk::queue {

// The names under which the request records travel inside an event; consumers resolve the
// concrete record type from them, so they must equal the names the consumers register.
inline constexpr std::string_view ArchiveDataTypeName = "nsvc.ArchiveData";
inline constexpr std::string_view RetrieveDataTypeName = "nsvc.RetrieveData";

// Sets the registered names from configuration; meant to be called once at start-up, before
// any event is encoded. An empty name keeps the default above, which also applies when this is
// never called. Safe to call concurrently with EncodeMessage.
void SetRegisteredNames(std::string archive, std::string retrieve);

// Appends the complete message bytes for ev to *out and returns "", or returns the error text
// and leaves *out as it was. Errors:
//   "encode: cannot send a null ArchiveData inside an interface value" (or RetrieveData): Data
//     holds an absent reference;
//   "encode: absent element in list of AppendFile": a RetrieveData's AppendFiles holds an
//     absent entry;
//   "encode: type not registered: <record>": no name is registered for the record.
// Data holding a request by value encodes exactly as a reference to it; Data holding nothing
// sends the Event without its Data field. Safe to call from several threads.
std::string EncodeMessage(const model::Event& ev, std::string* out);

}  // namespace vk::queue
