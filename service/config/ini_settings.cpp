/*
 * Reads an INI file into flat "section.key" settings: the ini.h stream parser gets the text one
 * line at a time, values are collected per lowercased section, and each value has its %(key)s
 * references expanded before storing. Expansion looks in the value's own section and then the
 * default section, detects cycles, caps depth and size, and memoises results. Environment
 * variables named after the upper-cased settings can replace values afterwards.
 */
#include "config/ini_settings.h"

#include <ini.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace vk::config {

namespace fs = std::filesystem;

namespace {

// The parser's buffer must hold a full kMaxLineChars line plus its terminator, or the build fails
// here.
static_assert(INI_MAX_LINE >= kMaxLineChars + 2, "the parser's line buffer is too small");

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Feeds the INI parser one line at a time from a text held in memory, without indentation.
struct LineSource {
  std::string_view rest;
  int lineno = 0;
  std::string error;
};

// Serves as the line reader ini_parse_stream calls; returning null ends the input, either at the
// end of the text or after an error left in src->error for ParseIni to report.
char* ReadLine(char* buf, int size, void* stream) {
  auto* src = static_cast<LineSource*>(stream);
  if (src->rest.empty() || !src->error.empty())
    return nullptr;
  const size_t eol = src->rest.find('\n');
  const size_t len = eol == std::string_view::npos ? src->rest.size() : eol + 1;
  std::string_view line = src->rest.substr(0, len);
  src->rest.remove_prefix(len);
  ++src->lineno;
  // Indentation would make the parser treat the line as the continuation of the previous
  // value, which silently swallows indented keys; drop it so every line stands on its own.
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  // An embedded NUL would cut the C string handed to the parser short, so it is reported instead.
  if (line.find('\0') != std::string_view::npos) {
    src->error = "line " + std::to_string(src->lineno) + ": NUL character";
    return nullptr;
  }
  // The line end is not needed by the parser; leaving it out lets the whole buffer hold text.
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  // The limit is the smaller of kMaxLineChars and the buffer minus one byte for the terminator; a
  // longer line is an error, never silently cut.
  const size_t limit = std::min<size_t>(kMaxLineChars, static_cast<size_t>(size - 1));
  if (line.size() > limit) {
    src->error = "line " + std::to_string(src->lineno) + " is longer than " +
                 std::to_string(kMaxLineChars) + " characters";
    return nullptr;
  }
  std::memcpy(buf, line.data(), line.size());
  buf[line.size()] = '\0';
  return buf;
}

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* sections = static_cast<Sections*>(user);
  std::string sec = Lower(section);
  // Keys before any section header have an empty section name and are filed under kDefaultSection;
  // a repeated key overwrites the earlier value, and returning 1 lets parsing continue.
  if (sec.empty())
    sec = kDefaultSection;
  (*sections)[sec][Lower(name)] = value;
  return 1;
}

// Expands %(key)s references. Nested references are resolved in the context of the section
// of the key being read (that section, then the default section). Results are memoised so a
// value referring to the same key many times costs one resolution.
class Resolver {
 public:
  explicit Resolver(const Sections& sections) : sections_(sections) {}

  // Resolves key of section owner as read from section ctx.
  std::string Resolve(const std::string& ctx, const std::string& owner, const std::string& key,
                      std::string* out) {
    const std::string id = owner + "." + key;
    // The memo key includes the reading section because the same key can expand differently when
    // read from different sections; lines are split at '\n', so a name cannot contain one and keys
    // cannot collide.
    const std::string memo_key = ctx + "\n" + id;
    if (auto it = memo_.find(memo_key); it != memo_.end()) {
      *out = it->second;
      return "";
    }
    // chain_ holds the keys currently being expanded; meeting one again, as with a = %(b)s and b =
    // %(a)s, reports the whole path of the cycle.
    if (std::find(chain_.begin(), chain_.end(), id) != chain_.end())
      return CycleError(id);
    if (chain_.size() >= kMaxReferenceDepth) {
      return "references nested deeper than " + std::to_string(kMaxReferenceDepth) + " levels at " +
             chain_.front();
    }
    chain_.push_back(id);
    // at() finds the entry because owner and key come either from ResolveAll or from Owner, and
    // both yield only existing entries.
    std::string err = Expand(ctx, sections_.at(owner).at(key), out);
    chain_.pop_back();
    if (err.empty())
      memo_[memo_key] = *out;
    return err;
  }

 private:
  std::string Expand(const std::string& ctx, std::string_view raw, std::string* out) {
    out->clear();
    size_t i = 0;
    while (i < raw.size()) {
      const size_t open = raw.find("%(", i);
      const size_t close = open == std::string_view::npos ? open : raw.find(')', open + 2);
      // A reference needs "%(", a later ')' and an 's' right after it; otherwise text up to and
      // including "%(" is copied as is and scanning resumes after it, so "100%(" and "%(x)" stay
      // as written.
      if (close == std::string_view::npos || close + 1 >= raw.size() || raw[close + 1] != 's') {
        const size_t upto = open == std::string_view::npos ? raw.size() : open + 2;
        out->append(raw.substr(i, upto - i));
        i = upto;
      } else {
        out->append(raw.substr(i, open - i));
        std::string err = Substitute(ctx, raw.substr(open, close + 2 - open), out);
        if (!err.empty())
          return err;
        i = close + 2;
      }
      // The size is checked after each step, so references that keep multiplying a value stop once
      // it passes kMaxValueBytes.
      if (out->size() > kMaxValueBytes) {
        return "value of " + chain_.front() + " grows beyond " + std::to_string(kMaxValueBytes) +
               " bytes through references";
      }
    }
    return "";
  }

  // Appends the value that ref ("%(name)s") stands for, or ref itself for an unknown key.
  std::string Substitute(const std::string& ctx, std::string_view ref, std::string* out) {
    // Strips the "%(" and ")s" around the name and lowercases it to match the stored keys, so
    // %(Host)s finds host.
    const std::string key = Lower(ref.substr(2, ref.size() - 4));
    const std::string* owner = Owner(ctx, key);
    if (owner == nullptr) {
      out->append(ref);
      return "";
    }
    std::string value;
    std::string err = Resolve(ctx, *owner, key, &value);
    if (err.empty())
      out->append(value);
    return err;
  }

  const std::string* Owner(const std::string& ctx, const std::string& key) const {
    // The reading section is searched before the default section, so a local key shadows a default
    // key of the same name.
    for (const std::string& sec : {ctx, std::string(kDefaultSection)}) {
      auto it = sections_.find(sec);
      if (it != sections_.end() && it->second.count(key) != 0)
        return &it->first;
    }
    return nullptr;
  }

  std::string CycleError(const std::string& id) const {
    std::string text = "reference cycle: ";
    for (const std::string& step : chain_) text += step + " -> ";
    return text + id;
  }

  const Sections& sections_;
  std::vector<std::string> chain_;  // keys being resolved, outermost first
  std::map<std::string, std::string> memo_;
};

std::string ResolveAll(const Sections& sections, Settings* out) {
  Resolver resolver(sections);
  for (const auto& [sec, keys] : sections) {
    for (const auto& entry : keys) {
      std::string value;
      // Each value is read in its own section; the memo is shared across all keys, so a common
      // reference resolves once per file, and the first error aborts the rest.
      std::string err = resolver.Resolve(sec, sec, entry.first, &value);
      if (!err.empty())
        return err;
      (*out)[sec + "." + entry.first] = std::move(value);
    }
  }
  return "";
}

}  // namespace

std::string CleanDir(std::string_view dir) {
  if (dir.empty())
    return ".";
  // lexically_normal folds "a/./b/../c" into "a/c" but keeps a trailing separator, which the loop
  // strips, while the size check keeps the root "/".
  std::string clean = fs::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string FindConfigFile(const std::string& dir, std::string* path) {
  // Candidates are tried in this order with the bare name last; the first existing non-directory
  // file wins, whatever its extension.
  static constexpr std::array<std::string_view, 13> kExtensions{
      ".json", ".toml",   ".yaml",   ".yml", ".properties", ".props", ".prop",
      ".hcl",  ".tfvars", ".dotenv", ".env", ".ini",        ""};
  for (std::string_view ext : kExtensions) {
    fs::path candidate = fs::path(dir) / (std::string(kConfigName) + std::string(ext));
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      *path = candidate.string();
      return "";
    }
  }
  return "configuration \"" + std::string(kConfigName) + "\" not found in directory \"" + dir +
         "\"";
}

std::string ParseIni(std::string_view text, Settings* out) {
  out->clear();
  Sections sections;
  LineSource src{text, 0, ""};
  const int rc = ini_parse_stream(&ReadLine, &src, &OnValue, &sections);
  if (!src.error.empty())
    return src.error;
  // A positive code is the first line with a syntax error.
  if (rc > 0)
    return "line " + std::to_string(rc) + ": invalid INI syntax";
  if (rc != 0)
    return "INI parser failure " + std::to_string(rc);
  return ResolveAll(sections, out);
}

std::string ReadIniFile(const std::string& path, Settings* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return "cannot open " + path + ": " + std::strerror(errno);
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
  if (std::ferror(file.get()))
    return "cannot read " + path + ": " + std::strerror(errno);
  std::string err = ParseIni(text, out);
  return err.empty() ? "" : path + ": " + err;
}

void ApplyEnvOverride(Settings* settings) {
  for (auto& [name, value] : *settings) {
    // The setting "database.port" is matched by the variable DATABASE.PORT, the whole dotted name
    // upper-cased; an empty variable overrides nothing.
    const char* env = std::getenv(Upper(name).c_str());
    if (env != nullptr && *env != '\0')
      value = env;
  }
}

}  // namespace vk::config
