#pragma once
// The JSON form of the request records: every member is written, in field order, with no
// member left out for a zero value; embedded records (TransferTask in ArchiveData, FileProfile
// in FileInfo) have their members written in place; absent references and absent lists are
// null. Output is compact and uses the shared writer's escaping (model/json_writer.h).
#include <string>

#include "model/records.h"

namespace vk::model {

void AppendJson(std::string& out, const TransferTask& v);
void AppendJson(std::string& out, const ArchiveData& v);
void AppendJson(std::string& out, const FileProfile& v);
void AppendJson(std::string& out, const FileInfo& v);
void AppendJson(std::string& out, const AppendFile& v);
void AppendJson(std::string& out, const RetrieveData& v);

template <class Record>
std::string ToJson(const Record& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace vk::model
