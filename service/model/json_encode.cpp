/*
 * Builds the compact JSON text of each request record by appending to a caller's string. Each
 * public AppendJson writes its own braces and drives one Members helper, which places the commas
 * and keys and hands back the same buffer for the value. WriteMembers lists a record's members
 * without braces, so an embedding record (ArchiveData with TransferTask, FileInfo with
 * FileProfile) calls it inside its own braces and the embedded keys land in the same object.
 * References and lists go through Ref, TextList and RefList, which either recurse into AppendJson
 * or write null.
 */
#include "model/json_encode.h"

#include "model/json_writer.h"

namespace vk::model {

namespace {

// Writes the members of one object; the caller writes the braces, so embedded records can add
// their members to the enclosing object.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}

  void Text(const char* key, const std::string& v) { json::AppendString(Key(key), v); }
  void Uint(const char* key, uint64_t v) { json::AppendUint(Key(key), v); }
  void Int(const char* key, int64_t v) { json::AppendInt(Key(key), v); }
  void Bool(const char* key, bool v) { json::AppendBool(Key(key), v); }

  template <class Record>
  void Ref(const char* key, const std::shared_ptr<Record>& v) {
    if (v) {
      // The nested AppendJson opens its own braces and its own Members, so the comma state inside
      // the nested object starts fresh and does not touch this one.
      AppendJson(Key(key), *v);
    } else {
      Key(key) += "null";
    }
  }

  void TextList(const char* key, const NullableList<std::string>& v) {
    std::string& out = Key(key);
    if (!v) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < v->size(); ++i) {
      if (i > 0)
        out += ',';
      json::AppendString(out, (*v)[i]);
    }
    out += ']';
  }

  template <class Record>
  void RefList(const char* key, const NullableList<std::shared_ptr<Record>>& v) {
    std::string& out = Key(key);
    if (!v) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < v->size(); ++i) {
      if (i > 0)
        out += ',';
      if ((*v)[i]) {
        // A null element inside a present list is written as null rather than skipped, so the list
        // length is kept.
        AppendJson(out, *(*v)[i]);
      } else {
        out += "null";
      }
    }
    out += ']';
  }

 private:
  // first_ puts a comma before every key but the first; e.g. Text("a","x") then Uint("b",1) gives
  // "a":"x","b":1, and the returned buffer receives the value right after the colon.
  std::string& Key(const char* key) {
    if (!first_)
      out_ += ',';
    first_ = false;
    json::AppendString(out_, key);
    out_ += ':';
    return out_;
  }

  // Held by reference, so a Members must not outlive the string it writes into.
  std::string& out_;
  bool first_ = true;
};

void WriteMembers(Members& m, const TransferTask& v) {
  m.Text("project_id", v.ProjectID);
  m.Text("package_id", v.PackageID);
  m.Text("file_id", v.FileID);
  m.Text("path", v.Path);
  m.Uint("size", v.Size);
  m.Text("filename", v.Filename);
  m.Text("user_id", v.UserID);
  m.Int("composition", v.Composition);
}

void WriteMembers(Members& m, const FileProfile& v) {
  m.Text("name", v.Name);
  m.Uint("size", v.Size);
  m.Int("type", v.Type);
  m.Text("path", v.Path);
  m.Text("abs_path", v.AbsPath);
  m.Int("mode", v.Mode);
  m.Int("composition", v.Composition);
  m.Uint("origin_size", v.OriginSize);
  m.Int("encryption_type", v.EncryptionType);
  m.Uint("encryption_block_size", v.EncryptionBlockSize);
  m.Text("digest_method", v.DigestMethod);
  m.Text("digest", v.Digest);
}

// Used for records that have no embedded records, so their whole member list comes from one
// WriteMembers.
template <class Record>
void WriteObject(std::string& out, const Record& v) {
  out += '{';
  Members m(out);
  WriteMembers(m, v);
  out += '}';
}

}  // namespace

void AppendJson(std::string& out, const TransferTask& v) {
  WriteObject(out, v);
}

void AppendJson(std::string& out, const ArchiveData& v) {
  out += '{';
  Members m(out);
  m.Text("archive_path", v.ArchivePath);
  m.Text("archive_removal_mode", v.ArchiveRemovalMode);
  m.Text("dst_path", v.DstPath);
  m.Bool("is_unappend", v.IsUnappend);
  m.Text("mnt_path", v.MntPath);
  m.Text("storage_type", v.StorageType);
  m.Text("tmp_file", v.TmpFile);
  m.Text("tmp_folder", v.TmpFolder);
  // Shares m with the fields above, so the first TransferTask key is preceded by a comma and joins
  // the ArchiveData object.
  WriteMembers(m, v.TransferTask);
  out += '}';
}

void AppendJson(std::string& out, const FileProfile& v) {
  WriteObject(out, v);
}

void AppendJson(std::string& out, const FileInfo& v) {
  out += '{';
  Members m(out);
  m.Text("Id", v.Id);
  // The FileProfile keys sit between Id and PackageId in the output, following field order.
  WriteMembers(m, v.FileProfile);
  m.Text("PackageId", v.PackageId);
  m.Text("ProjectId", v.ProjectId);
  m.Text("Storage", v.Storage);
  m.Int("StorageMode", v.StorageMode);
  m.Int("NumSegs", v.NumSegs);
  m.Uint("SegAvgSize", v.SegAvgSize);
  m.Int("SegStartNo", v.SegStartNo);
  out += '}';
}

void AppendJson(std::string& out, const AppendFile& v) {
  out += '{';
  Members m(out);
  m.Ref("info", v.Info);
  m.TextList("paths", v.Paths);
  out += '}';
}

void AppendJson(std::string& out, const RetrieveData& v) {
  out += '{';
  Members m(out);
  m.RefList("append_file", v.AppendFiles);
  m.Text("cur_dir", v.CurDir);
  m.Text("user_id", v.UserID);
  m.Text("zone_id", v.ZoneID);
  m.Text("node_id", v.NodeID);
  m.Text("tmp_path", v.TmpPath);
  m.Text("mnt_path", v.MntPath);
  m.Text("archive_path", v.ArchivePath);
  m.Text("storage_type", v.StorageType);
  m.Text("storage_name", v.StorageName);
  out += '}';
}

}  // namespace vk::model
