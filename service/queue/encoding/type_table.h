#pragma once
// The process-wide table of the message stream's type ids and the description bytes derived
// from it. A type receives its id the first time the process describes it (from 65 upwards, a
// record before the types of its fields, a list after its element type) and keeps it for the
// life of the process. Everything here is computed once per process and then only read.
#include <cstdint>
#include <string>

namespace vk::queue {

// The descriptions a message needs for one concrete request record.
struct RootTypes {
  int32_t id = 0;
  std::string id_bytes;     // the id as a signed integer, as it precedes the value
  std::string description;  // -id and the record's type description: ends message 2
  std::string tail;         // the description messages of the types it uses, counts included
};

struct EventTypes {
  int32_t id = 0;
  std::string id_bytes;  // the id as a signed integer, as it starts the Event value
  std::string message1;  // the complete first message: Event's description
};

// Each allocates ids on first use (safe for concurrent first use) and returns a record that
// stays valid and unchanged for the life of the process.
const EventTypes& EventTypesOnce();
const RootTypes& ArchiveTypesOnce();
const RootTypes& RetrieveTypesOnce();

}  // namespace vk::queue
