/*
 * Decodes JSON request bodies into ArchiveData and RetrieveData records from streamed parser
 * events, without building a document tree. Each record type has a table that maps a JSON key to a
 * field kind and a member address. Filler keeps a stack of frames for the record or list being
 * filled and routes each event to the current field, to a list element, or to nothing. Numbers are
 * checked against the field's signed or unsigned 64-bit range, including integers written with a
 * fraction or exponent. DecodeInto repairs invalid UTF-8, runs the parse and hands over the record
 * only when the body was an object.
 */
#include "model/json_decode.h"
#include "model/json_writer.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

namespace vk::model {

namespace {

// ---- Record layouts: JSON key, field kind and where the field lives. ----

enum class Kind : uint8_t { kText, kBool, kInt, kUint, kAppendList, kInfo, kPaths };

// at turns a record pointer into the address of one member. The caller casts the result to the
// type that kind implies.
struct Field {
  std::string_view key;
  Kind kind;
  void* (*at)(void* record);
};

struct Schema {
  std::string_view name;
  std::span<const Field> fields;
};

// The lambda captures nothing, so it converts to the plain pointer Field::at. member may be a
// nested path such as TransferTask.Size.
#define VK_FIELD(Rec, key, kind, member)                                            \
  Field {                                                                           \
    key, Kind::kind, [](void* r) -> void* { return &static_cast<Rec*>(r)->member; } \
  }

// Keys of the embedded TransferTask sit flat beside ArchiveData's own, so they are read from the
// top level of the same object.
const Field kArchiveFields[] = {
    VK_FIELD(ArchiveData, "archive_path", kText, ArchivePath),
    VK_FIELD(ArchiveData, "archive_removal_mode", kText, ArchiveRemovalMode),
    VK_FIELD(ArchiveData, "dst_path", kText, DstPath),
    VK_FIELD(ArchiveData, "is_unappend", kBool, IsUnappend),
    VK_FIELD(ArchiveData, "mnt_path", kText, MntPath),
    VK_FIELD(ArchiveData, "storage_type", kText, StorageType),
    VK_FIELD(ArchiveData, "tmp_file", kText, TmpFile),
    VK_FIELD(ArchiveData, "tmp_folder", kText, TmpFolder),
    VK_FIELD(ArchiveData, "project_id", kText, TransferTask.ProjectID),
    VK_FIELD(ArchiveData, "package_id", kText, TransferTask.PackageID),
    VK_FIELD(ArchiveData, "file_id", kText, TransferTask.FileID),
    VK_FIELD(ArchiveData, "path", kText, TransferTask.Path),
    VK_FIELD(ArchiveData, "size", kUint, TransferTask.Size),
    VK_FIELD(ArchiveData, "filename", kText, TransferTask.Filename),
    VK_FIELD(ArchiveData, "user_id", kText, TransferTask.UserID),
    VK_FIELD(ArchiveData, "composition", kInt, TransferTask.Composition),
};

// append_file is the only list of records here, and each element is decoded with
// kAppendFileSchema.
const Field kRetrieveFields[] = {
    VK_FIELD(RetrieveData, "append_file", kAppendList, AppendFiles),
    VK_FIELD(RetrieveData, "cur_dir", kText, CurDir),
    VK_FIELD(RetrieveData, "user_id", kText, UserID),
    VK_FIELD(RetrieveData, "zone_id", kText, ZoneID),
    VK_FIELD(RetrieveData, "node_id", kText, NodeID),
    VK_FIELD(RetrieveData, "tmp_path", kText, TmpPath),
    VK_FIELD(RetrieveData, "mnt_path", kText, MntPath),
    VK_FIELD(RetrieveData, "archive_path", kText, ArchivePath),
    VK_FIELD(RetrieveData, "storage_type", kText, StorageType),
    VK_FIELD(RetrieveData, "storage_name", kText, StorageName),
};

const Field kAppendFileFields[] = {
    VK_FIELD(AppendFile, "info", kInfo, Info),
    VK_FIELD(AppendFile, "paths", kPaths, Paths),
};

// The keys mix case styles. Lookup's case-insensitive fallback also accepts "id" for "Id".
const Field kFileInfoFields[] = {
    VK_FIELD(FileInfo, "Id", kText, Id),
    VK_FIELD(FileInfo, "name", kText, FileProfile.Name),
    VK_FIELD(FileInfo, "size", kUint, FileProfile.Size),
    VK_FIELD(FileInfo, "type", kInt, FileProfile.Type),
    VK_FIELD(FileInfo, "path", kText, FileProfile.Path),
    VK_FIELD(FileInfo, "abs_path", kText, FileProfile.AbsPath),
    VK_FIELD(FileInfo, "mode", kInt, FileProfile.Mode),
    VK_FIELD(FileInfo, "composition", kInt, FileProfile.Composition),
    VK_FIELD(FileInfo, "origin_size", kUint, FileProfile.OriginSize),
    VK_FIELD(FileInfo, "encryption_type", kInt, FileProfile.EncryptionType),
    VK_FIELD(FileInfo, "encryption_block_size", kUint, FileProfile.EncryptionBlockSize),
    VK_FIELD(FileInfo, "digest_method", kText, FileProfile.DigestMethod),
    VK_FIELD(FileInfo, "digest", kText, FileProfile.Digest),
    VK_FIELD(FileInfo, "PackageId", kText, PackageId),
    VK_FIELD(FileInfo, "ProjectId", kText, ProjectId),
    VK_FIELD(FileInfo, "Storage", kText, Storage),
    VK_FIELD(FileInfo, "StorageMode", kInt, StorageMode),
    VK_FIELD(FileInfo, "NumSegs", kInt, NumSegs),
    VK_FIELD(FileInfo, "SegAvgSize", kUint, SegAvgSize),
    VK_FIELD(FileInfo, "SegStartNo", kInt, SegStartNo),
};

#undef VK_FIELD

// The schema name appears in error texts when the top-level value cannot become the record.
const Schema kArchiveSchema{"ArchiveData", kArchiveFields};
const Schema kRetrieveSchema{"RetrieveData", kRetrieveFields};
const Schema kAppendFileSchema{"AppendFile", kAppendFileFields};
const Schema kFileInfoSchema{"FileInfo", kFileInfoFields};

// Only A to Z are folded, and bytes of 0x80 and above must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z')
      y += 'a' - 'A';
    if (x != y)
      return false;
  }
  return true;
}

// Exact match first; only when no key matches exactly, a match without regard to case.
const Field* Lookup(const Schema& s, std::string_view key) {
  for (const Field& f : s.fields) {
    if (f.key == key)
      return &f;
  }
  // For "ID" no key matches exactly, so this pass returns FileInfo's "Id" field.
  for (const Field& f : s.fields) {
    if (EqualFoldAscii(f.key, key))
      return &f;
  }
  return nullptr;
}

// This is used only to build error texts naming the expected type.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kText:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kAppendList:
      return "list of AppendFile";
    case Kind::kInfo:
      return "FileInfo";
    case Kind::kPaths:
      return "list of string";
  }
  return "?";
}

// ---- Numbers ----

// A JSON number as the parser reports it: a non-negative integer within 64 bits, a literal with
// a minus sign within signed 64 bits, or any other literal (fraction, exponent, out of range).
struct Number {
  // kNegative arrives through number_integer, kUnsigned through number_unsigned, and kOther
  // through number_float together with its literal.
  enum Form { kUnsigned, kNegative, kOther } form;
  uint64_t u = 0;
  int64_t i = 0;
  // literal points at the parser's string for the current event, so a Number must not outlive the
  // callback.
  std::string_view literal;  // only for kOther
};

struct Integral {
  bool negative;
  uint64_t magnitude;
};

// The exact value of a JSON number literal when it is an integer whose magnitude fits in 64
// bits (1e3 and 10e-1 qualify, 1.5 and 1e-1 do not).
std::optional<Integral> ExactInteger(std::string_view lit) {
  // The sign is taken from a leading '-' and kept even when the value turns out to be zero.
  Integral r{!lit.empty() && lit[0] == '-', 0};
  std::string digits;
  int64_t exp10 = 0;
  size_t i = r.negative ? 1 : 0;
  bool in_fraction = false;
  // This collects significant digits up to the exponent, and each digit after '.' lowers exp10 by
  // one. "1.00" gives digits "100" with exp10 -2.
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!(digits.empty() && lit[i] == '0'))
      digits += lit[i];  // drop leading zeros
    if (in_fraction)
      --exp10;
  }
  if (i < lit.size()) {
    ++i;
    const bool neg_exp = i < lit.size() && lit[i] == '-';
    if (i < lit.size() && (lit[i] == '-' || lit[i] == '+'))
      ++i;
    int64_t e = 0;
    // The exponent is capped at one billion so e cannot overflow. Any capped value is far past the
    // 20-digit limit below.
    for (; i < lit.size(); ++i) e = std::min<int64_t>(e * 10 + (lit[i] - '0'), 1'000'000'000);
    exp10 += neg_exp ? -e : e;
  }
  // All digits were zero, as in "-0.0e5", so the result is zero with its sign. FitUint then
  // rejects it if the sign is negative.
  if (digits.empty())
    return r;  // the value zero, whatever its exponent
  // Trailing zeros absorb a negative exponent: "100" with -2 becomes "1". "125" with -1 returns
  // nullopt, because 12.5 is not an integer.
  for (; exp10 < 0; ++exp10) {
    if (digits.back() != '0')
      return std::nullopt;  // a fraction remains
    digits.pop_back();
  }
  // More than 20 digits cannot fit in 64 bits, so "1e25" is rejected before a long run of zeros is
  // appended.
  if (static_cast<int64_t>(digits.size()) + exp10 > 20)
    return std::nullopt;
  digits.append(static_cast<size_t>(exp10), '0');
  // The overflow test still catches 20-digit values above 18446744073709551615.
  for (char c : digits) {
    const uint64_t d = c - '0';
    if (r.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return std::nullopt;
    r.magnitude = r.magnitude * 10 + d;
  }
  return r;
}

constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The number as a sign and magnitude, when it is an integer within 64 bits of magnitude.
std::optional<Integral> AsIntegral(const Number& n) {
  switch (n.form) {
    case Number::kUnsigned:
      return Integral{false, n.u};
    case Number::kNegative:
      // Unsigned negation gives the magnitude even for INT64_MIN, whose positive value has no
      // int64_t form. A "-0" arrives with i equal to 0 and stays negative.
      return Integral{true, n.i < 0 ? uint64_t{0} - static_cast<uint64_t>(n.i) : 0};
    case Number::kOther:
      break;
  }
  return ExactInteger(n.literal);
}

// An unsigned field takes no sign at all, not even on zero.
bool FitUint(const Number& n, uint64_t* v) {
  auto x = AsIntegral(n);
  if (!x || x->negative)
    return false;
  *v = x->magnitude;
  return true;
}

// Positive magnitudes up to 2^63-1 and negative ones up to 2^63 fit, so 9223372036854775808 is
// accepted only with a minus sign.
bool FitInt(const Number& n, int64_t* v) {
  auto x = AsIntegral(n);
  if (!x)
    return false;
  if (!x->negative) {
    if (x->magnitude > kInt64Max)
      return false;
    *v = static_cast<int64_t>(x->magnitude);
    return true;
  }
  if (x->magnitude > kInt64Max + 1)
    return false;
  *v = static_cast<int64_t>(uint64_t{0} - x->magnitude);  // two's complement, covers INT64_MIN
  return true;
}

// Integer forms are printed from their value, and other literals are shown as written, cut to 40
// characters.
std::string NumberText(const Number& n) {
  switch (n.form) {
    case Number::kUnsigned:
      return std::to_string(n.u);
    case Number::kNegative:
      return n.i == 0 ? "-0" : std::to_string(n.i);
    case Number::kOther:
      break;
  }
  constexpr size_t kMax = 40;  // error texts reach the log: keep them short
  if (n.literal.size() <= kMax)
    return std::string(n.literal);
  return std::string(n.literal.substr(0, kMax)) + "...";
}

// ---- The parser's event receiver ----

// Fills the records while the parser reports the body's events, so memory use follows the
// decoded records rather than the body: values under unknown keys are skipped, never stored.
// Member errors are remembered (the first one) and decoding goes on; only syntax errors and
// excessive nesting stop the parser.
class Filler {
 public:
  // The schema and the root record belong to the caller and must outlive the Filler.
  Filler(const Schema& root_schema, void* root) : root_schema_(root_schema), root_(root) {}

  bool null();
  bool boolean(bool v);
  bool number_integer(int64_t v) { return OnNumber({Number::kNegative, 0, v, {}}); }
  bool number_unsigned(uint64_t v) { return OnNumber({Number::kUnsigned, v, 0, {}}); }
  bool number_float(double, const std::string& lit) {
    return OnNumber({Number::kOther, 0, 0, lit});
  }
  bool string(std::string& v);
  bool binary(nlohmann::json::binary_t&) { return true; }  // not produced by the text parser
  bool start_object(size_t);
  bool key(std::string& k);
  bool end_object() { return Close(); }
  bool start_array(size_t);
  bool end_array() { return Close(); }
  // Returning false stops the parse. The position, and whether the parser's exception id was the
  // number-overflow id, are kept for Decode's message.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_ = true;
    number_overflow_ = ex.id == kNumberOverflowId;
    error_position_ = position;
    return false;
  }

  bool object_seen() const { return object_seen_; }
  bool matched() const { return matched_; }
  bool too_deep() const { return too_deep_; }
  bool syntax_error() const { return syntax_error_; }
  bool number_overflow() const { return number_overflow_; }
  size_t error_position() const { return error_position_; }
  const std::string& member_error() const { return member_error_; }

 private:
  enum class FrameKind : uint8_t { kRecord, kAppendList, kPaths };
  struct Frame {
    FrameKind kind;
    const Schema* schema;            // kRecord only
    void* target;                    // the record, or the list being filled
    // key sets this and leaves it null for unknown keys, so Next skips that member's value.
    const Field* pending = nullptr;  // kRecord: the field of the current member, if known
  };
  // Where the next value goes.
  enum class Dest : uint8_t { kSkip, kRoot, kField, kAppendElem, kPathElem };

  Dest Next() const;
  // This is valid only while Next() is kField.
  void* At() const { return stack_.back().pending->at(stack_.back().target); }
  Kind FieldKind() const { return stack_.back().pending->kind; }
  // This is valid only while the top frame is a kAppendList frame.
  std::vector<std::shared_ptr<AppendFile>>& AppendList() const {
    return *static_cast<std::vector<std::shared_ptr<AppendFile>>*>(stack_.back().target);
  }
  std::vector<std::string>& Paths() const {
    return *static_cast<std::vector<std::string>*>(stack_.back().target);
  }
  bool OnNumber(const Number& n);
  bool Open();  // false when one more level would be too deep
  void OpenRecord(const Schema& s, void* record) {
    stack_.push_back({FrameKind::kRecord, &s, record});
  }
  bool Close();
  void SkipValue(std::string_view what);  // a composite value that fits nowhere
  void NullIntoField();
  void Mismatch(std::string_view what);
  std::string Where() const;

  const Schema& root_schema_;
  void* root_;
  std::vector<Frame> stack_;
  int skip_ = 0;  // nesting depth inside a value that is being skipped
  static constexpr int kNumberOverflowId = 406;  // the parser's id for a number beyond double
  bool object_seen_ = false, matched_ = false, too_deep_ = false, syntax_error_ = false;
  bool number_overflow_ = false;
  size_t error_position_ = 0;
  std::string member_error_;
};

// An open skipped container takes precedence over the frame stack, so everything nested inside an
// ignored member goes nowhere.
Filler::Dest Filler::Next() const {
  if (skip_ > 0)
    return Dest::kSkip;
  if (stack_.empty())
    return Dest::kRoot;
  const Frame& f = stack_.back();
  switch (f.kind) {
    case FrameKind::kRecord:
      return f.pending ? Dest::kField : Dest::kSkip;
    case FrameKind::kAppendList:
      return Dest::kAppendElem;
    case FrameKind::kPaths:
      return Dest::kPathElem;
  }
  return Dest::kSkip;
}

// This names the destination of the current value for a mismatch message, such as "field size of
// type uint64".
std::string Filler::Where() const {
  switch (Next()) {
    case Dest::kRoot:
      return "a value of type " + std::string(root_schema_.name);
    case Dest::kField:
      return "field " + std::string(stack_.back().pending->key) + " of type " +
             std::string(KindName(FieldKind()));
    case Dest::kAppendElem:
      return "an element of append_file of type AppendFile";
    case Dest::kPathElem:
      return "an element of paths of type string";
    case Dest::kSkip:
      break;
  }
  return "an ignored value";
}

// Only the first mismatch is kept, so the error names the earliest offending member, while later
// ones are dropped.
void Filler::Mismatch(std::string_view what) {
  if (member_error_.empty()) {
    member_error_ = "json: cannot unmarshal " + std::string(what) + " into " + Where();
  }
}

// For a scalar field, null keeps the earlier value. For a list element, null still adds an entry,
// so positions match the JSON array.
bool Filler::null() {
  switch (Next()) {
    case Dest::kField:
      NullIntoField();
      break;
    case Dest::kAppendElem:
      AppendList().push_back(nullptr);
      break;
    case Dest::kPathElem:
      Paths().emplace_back();
      break;
    case Dest::kSkip:
    case Dest::kRoot:
      break;  // a null body leaves the slot empty
  }
  return true;
}

// Lists and references become absent; scalars keep their value.
void Filler::NullIntoField() {
  switch (FieldKind()) {
    case Kind::kAppendList:
      static_cast<NullableList<std::shared_ptr<AppendFile>>*>(At())->reset();
      break;
    case Kind::kPaths:
      static_cast<NullableList<std::string>*>(At())->reset();
      break;
    case Kind::kInfo:
      static_cast<std::shared_ptr<FileInfo>*>(At())->reset();
      break;
    default:
      break;
  }
}

// A mismatching field keeps its previous value. A mismatching list element still gets a
// placeholder, so each list keeps one entry per JSON element.
bool Filler::boolean(bool v) {
  const Dest d = Next();
  if (d == Dest::kField && FieldKind() == Kind::kBool) {
    *static_cast<bool*>(At()) = v;
  } else if (d != Dest::kSkip) {
    Mismatch("bool");
    if (d == Dest::kAppendElem)
      AppendList().push_back(nullptr);
    if (d == Dest::kPathElem)
      Paths().emplace_back();
  }
  return true;
}

// paths elements take strings, but an AppendFile element cannot, so it gets a null entry and an
// error.
bool Filler::string(std::string& v) {
  const Dest d = Next();
  if (d == Dest::kField && FieldKind() == Kind::kText) {
    *static_cast<std::string*>(At()) = std::move(v);
  } else if (d == Dest::kPathElem) {
    Paths().push_back(std::move(v));
  } else if (d != Dest::kSkip) {
    Mismatch("string");
    if (d == Dest::kAppendElem)
      AppendList().push_back(nullptr);
  }
  return true;
}

// Only kInt and kUint fields take numbers. Every other destination, including list elements, gets
// an error and, for lists, a placeholder.
bool Filler::OnNumber(const Number& n) {
  const Dest d = Next();
  if (d == Dest::kSkip)
    return true;
  bool fits = false;
  if (d == Dest::kField && FieldKind() == Kind::kUint) {
    fits = FitUint(n, static_cast<uint64_t*>(At()));
  } else if (d == Dest::kField && FieldKind() == Kind::kInt) {
    fits = FitInt(n, static_cast<int64_t*>(At()));
  }
  if (!fits) {
    Mismatch("number " + NumberText(n));
    if (d == Dest::kAppendElem)
      AppendList().push_back(nullptr);
    if (d == Dest::kPathElem)
      Paths().emplace_back();
  }
  return true;
}

// Depth counts record and list frames plus skipped containers, so kept and ignored nesting share
// one limit. Reaching it stops the parse.
bool Filler::Open() {
  if (stack_.size() + skip_ >= static_cast<size_t>(kMaxJsonDepth)) {
    too_deep_ = true;
    return false;
  }
  return true;
}

// Skipped containers close first, because they were opened above the top frame.
bool Filler::Close() {
  if (skip_ > 0) {
    --skip_;
  } else if (!stack_.empty()) {
    stack_.pop_back();
  }
  return true;
}

// skip_ rises even when already skipping, so each nested end event has a matching count to undo.
void Filler::SkipValue(std::string_view what) {
  const Dest d = Next();
  if (d != Dest::kSkip)
    Mismatch(what);
  if (d == Dest::kAppendElem)
    AppendList().push_back(nullptr);
  if (d == Dest::kPathElem)
    Paths().emplace_back();
  ++skip_;
}

// A root object opens the root record. Objects anywhere else fill a FileInfo field or an
// append_file element, or are skipped with a mismatch.
bool Filler::start_object(size_t) {
  if (!Open())
    return false;
  const Dest d = Next();
  if (d == Dest::kRoot) {
    object_seen_ = true;
    OpenRecord(root_schema_, root_);
  } else if (d == Dest::kField && FieldKind() == Kind::kInfo) {
    auto& info = *static_cast<std::shared_ptr<FileInfo>*>(At());
    if (!info)
      info = std::make_shared<FileInfo>();  // a repeated key fills the same record
    OpenRecord(kFileInfoSchema, info.get());
  } else if (d == Dest::kAppendElem) {
    auto& list = AppendList();
    // Each object element of append_file gets a fresh AppendFile, pushed before its members are
    // read.
    list.push_back(std::make_shared<AppendFile>());
    OpenRecord(kAppendFileSchema, list.back().get());
  } else {
    SkipValue("object");
  }
  return true;
}

// A top-level array reaches SkipValue with Dest::kRoot, so it is reported as a mismatch and the
// record is not assigned.
bool Filler::start_array(size_t) {
  if (!Open())
    return false;
  const Dest d = Next();
  if (d == Dest::kField && FieldKind() == Kind::kAppendList) {
    auto& list = *static_cast<NullableList<std::shared_ptr<AppendFile>>*>(At());
    list.emplace();  // a repeated key replaces the earlier list
    stack_.push_back({FrameKind::kAppendList, nullptr, &*list});
  } else if (d == Dest::kField && FieldKind() == Kind::kPaths) {
    auto& list = *static_cast<NullableList<std::string>*>(At());
    list.emplace();
    stack_.push_back({FrameKind::kPaths, nullptr, &*list});
  } else {
    SkipValue("array");
  }
  return true;
}

// Keys inside lists or skipped values are ignored. matched_ is set only when a top-level key names
// a known field, by either match.
bool Filler::key(std::string& k) {
  if (skip_ > 0 || stack_.empty() || stack_.back().kind != FrameKind::kRecord)
    return true;
  Frame& f = stack_.back();
  f.pending = Lookup(*f.schema, k);
  if (f.pending && stack_.size() == 1)
    matched_ = true;
  return true;
}

// error holds the first problem found, or is empty. matched tells whether any top-level key named
// a known field.
struct Outcome {
  std::string error;
  bool assign = false;  // the body was an object: the record is the result
  bool matched = false;
};

// A body of only whitespace returns "EOF" before any parsing.
Outcome Decode(std::string_view body, const Schema& schema, void* root) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return {"EOF"};
  Filler f(schema, root);
  // With strict set to false, the parser stops after the first complete value and does not report
  // text that follows it.
  nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &f,
                            nlohmann::json::input_format_t::json, /*strict=*/false);
  // Open's false return stops the parser, and depth is reported ahead of any syntax error.
  if (f.too_deep()) {
    return {"json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  }
  if (f.syntax_error()) {
    // The parser counts the end of input as one more character read.
    if (f.error_position() > body.size())
      return {"unexpected EOF"};
    if (f.number_overflow()) {
      return {"json: number out of range at offset " + std::to_string(f.error_position())};
    }
    return {"json: syntax error at offset " + std::to_string(f.error_position())};
  }
  // Member errors do not stop decoding, so an object body assigns a partly filled record together
  // with an error.
  return {f.member_error(), f.object_seen(), f.matched()};
}

template <class Record>
std::string DecodeInto(std::string_view body, const Schema& schema, std::shared_ptr<Record>* out,
                       bool* matched) {
  // The record is built before parsing and handed out only when assign is set. For a non-object
  // body, *out keeps its previous value.
  auto rec = std::make_shared<Record>();
  // Invalid UTF-8 inside a text becomes U+FFFD rather than failing the whole request.
  std::string repaired;
  if (!json::IsValidUtf8(body)) {
    repaired = json::CoerceUtf8(body);
    body = repaired;
  }
  Outcome o = Decode(body, schema, rec.get());
  if (o.assign)
    *out = std::move(rec);
  if (matched)
    *matched = o.matched;
  return std::move(o.error);
}

}  // namespace

std::string DecodeJson(std::string_view body, std::shared_ptr<ArchiveData>* out) {
  return DecodeInto(body, kArchiveSchema, out, nullptr);
}

std::string DecodeJson(std::string_view body, std::shared_ptr<RetrieveData>* out) {
  return DecodeInto(body, kRetrieveSchema, out, nullptr);
}

// For {"foo":1}, matched is false, because no top-level key names a RetrieveData field.
std::string DecodeJson(std::string_view body, std::shared_ptr<RetrieveData>* out, bool* matched) {
  return DecodeInto(body, kRetrieveSchema, out, matched);
}

}  // namespace vk::model
