#pragma once
// Reading the configuration file into flat settings: finding the file in the search directory,
// parsing its INI text, substituting %(key)s references and applying environment overrides.
//
// INI dialect:
// - "[name]" opens a section; "key = value" (or "key: value") sets a key; lines whose first
//   non-blank character is '#' or ';' are comments, and " ;" starts a comment after a value.
// - Section and key names are matched without regard to case (they are lowercased).
// - Keys before the first section header, and keys of a section named DEFAULT, belong to the
//   section "default".
// - Leading whitespace carries no meaning: an indented line is an ordinary line, never the
//   continuation of the previous value.
// - A key given twice keeps its last value. Quotes are part of the value text.
// - A line may hold at most kMaxLineChars characters; a longer line is an error rather than
//   being cut, so a long secret is never silently shortened.
#include <map>
#include <string>
#include <string_view>

namespace vk::config {

// "section.key" (both lowercased) -> value text.
using Settings = std::map<std::string, std::string>;

inline constexpr std::string_view kConfigName = "config";
inline constexpr std::string_view kDefaultSection = "default";
inline constexpr int kMaxLineChars = 198;
// Limits of %(key)s substitution: how deep references may nest, and how long a value may grow.
inline constexpr size_t kMaxReferenceDepth = 32;
inline constexpr size_t kMaxValueBytes = 64 * 1024;

// The search directory in cleaned form: redundant separators and "." parts removed, no trailing
// slash ("/" stays "/"); an empty text means the current directory ".".
std::string CleanDir(std::string_view dir);

// Looks in dir for config.json, config.toml, config.yaml, config.yml, config.properties,
// config.props, config.prop, config.hcl, config.tfvars, config.dotenv, config.env, config.ini
// and then config, in that order; the first that exists and is not a directory is the
// configuration file. On success stores its path in *path and returns "", otherwise returns
// the not-found error, which names the configuration name and the directory.
std::string FindConfigFile(const std::string& dir, std::string* path);

// Parses INI text into *out (cleared first): one setting per key of every section, named
// "section.key", holding the value after %(key)s substitution. A reference names a key of the
// same section, else of the default section, and may itself hold references; a reference to
// no known key stays as written. Returns "" or the error (syntax error with its line number,
// reference cycle, nesting or size limit exceeded).
std::string ParseIni(std::string_view text, Settings* out);

// Reads the file at path and parses it with ParseIni. Errors name the path.
std::string ReadIniFile(const std::string& path, Settings* out);

// For every setting, the environment variable named like the setting in upper case, dot kept
// (RABBITMQ.HOST for rabbitmq.host), replaces the value when it is set and not empty. The
// variable's text is used as it is (no reference substitution). Settings not in *settings are
// never added.
void ApplyEnvOverride(Settings* settings);

}  // namespace vk::config
