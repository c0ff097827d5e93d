/*
 * Turns the flat "section.key" settings from the INI reader into the typed Config record. A static
 * table pairs each setting name with a decoder bound through member pointers, and Decode walks
 * that table. Load chains file lookup, reading, environment override and decoding, replacing the
 * record only when every step succeeds.
 */
#include "config/config.h"

#include <functional>
#include <utility>
#include <vector>

#include "config/ini_settings.h"
#include "config/value_forms.h"
#include "log/std_logger.h"

namespace vk::config {

namespace {

// Overload resolution on the member's type picks one of these; each parses text into *out and
// returns "" or an error message.
std::string DecodeValue(const std::string& text, int64_t* out) {
  return ParseInt(text, out);
}
std::string DecodeValue(const std::string& text, bool* out) {
  return ParseBool(text, out);
}
std::string DecodeValue(const std::string& text, std::chrono::nanoseconds* out) {
  return ParseDuration(text, out);
}
std::string DecodeValue(const std::string& text, std::string* out) {
  *out = text;
  return "";
}

// One field of the record and the setting that fills it.
struct Field {
  // The dotted name, with section and key in lowercase as the INI reader stores them.
  const char* setting;
  // Parses the text into the bound field of the given Config and returns "" or the error.
  std::function<std::string(Config*, const std::string&)> decode;
};

template <class S, class T>
Field MakeField(const char* setting, S Config::*section, T S::*member) {
  // The lambda holds two member pointers: c->*section picks the record, say App, and .*member
  // picks its field, say Port, so the int64_t decoder is chosen at compile time.
  return {setting, [section, member](Config* c, const std::string& text) {
            return DecodeValue(text, &((c->*section).*member));
          }};
}

const std::vector<Field>& Fields() {
  // Built once, on the first call, and shared by every later Load.
  static const std::vector<Field> fields = {
      MakeField("application.port", &Config::App, &ApplicationConfig::Port),
      MakeField("application.worker_number", &Config::App, &ApplicationConfig::WorkerNumber),
      MakeField("application.max_body_bytes", &Config::App, &ApplicationConfig::MaxBodyBytes),
      MakeField("database.username", &Config::DB, &Database::Username),
      MakeField("database.password", &Config::DB, &Database::Password),
      MakeField("database.host", &Config::DB, &Database::Host),
      MakeField("database.port", &Config::DB, &Database::Port),
      MakeField("database.database", &Config::DB, &Database::Database),
      MakeField("database.logs", &Config::DB, &Database::Logs),
      MakeField("sqlite.dbpath", &Config::Sqlite, &Sqlite::DbPath),
      MakeField("rabbitmq.host", &Config::RabbitMQ, &RabbitMQSettings::Host),
      MakeField("rabbitmq.port", &Config::RabbitMQ, &RabbitMQSettings::Port),
      MakeField("rabbitmq.username", &Config::RabbitMQ, &RabbitMQSettings::Username),
      MakeField("rabbitmq.password", &Config::RabbitMQ, &RabbitMQSettings::Password),
      MakeField("rabbitmq.ismock", &Config::RabbitMQ, &RabbitMQSettings::IsMock),
      MakeField("rabbitmq.reconnectinterval", &Config::RabbitMQ,
                &RabbitMQSettings::ReconnectInterval),
      MakeField("archive_s3.enabled", &Config::ArchiveS3, &ArchiveS3::Enabled),
      MakeField("archive_s3.region", &Config::ArchiveS3, &ArchiveS3::Region),
      MakeField("archive_s3.access_key_id", &Config::ArchiveS3, &ArchiveS3::AccessKeyID),
      MakeField("archive_s3.secret_access_key", &Config::ArchiveS3, &ArchiveS3::SecretAccessKey),
      MakeField("archive_s3.bucket", &Config::ArchiveS3, &ArchiveS3::Bucket),
      MakeField("archive_s3.endpoint", &Config::ArchiveS3, &ArchiveS3::Endpoint),
      MakeField("archive_s3.disable_ssl", &Config::ArchiveS3, &ArchiveS3::DisableSSL),
      MakeField("archive_s3.upload_timeout", &Config::ArchiveS3, &ArchiveS3::UploadTimeout),
      MakeField("archive_s3.download_timeout", &Config::ArchiveS3, &ArchiveS3::DownloadTimeout),
      MakeField("zone.zone_url", &Config::Zone, &Zone::ZoneURL),
      MakeField("archive.archive_path", &Config::Archive, &Archive::ArchivePath),
      MakeField("archive.tmp_path", &Config::Archive, &Archive::TmpPath),
      MakeField("archive.archive_removal_mode", &Config::Archive, &Archive::ArchiveRemovalMode),
      MakeField("queue.archive_data_type_name", &Config::Queue,
                &QueueSettings::ArchiveDataTypeName),
      MakeField("queue.retrieve_data_type_name", &Config::Queue,
                &QueueSettings::RetrieveDataTypeName),
  };
  return fields;
}

// Fills the fields whose settings are present; settings that match no field are ignored.
std::string Decode(const Settings& settings, Config* out) {
  // Decoding stops at the first failing setting, returning for example "application.port: <parse
  // error>", and leaves the fields after it in table order unset.
  for (const Field& field : Fields()) {
    auto it = settings.find(field.setting);
    if (it == settings.end())
      continue;
    std::string err = field.decode(out, it->second);
    if (!err.empty())
      return std::string(field.setting) + ": " + err;
  }
  return "";
}

}  // namespace

std::string Config::Load(const std::string& dir) {
  std::string path;
  Settings settings;
  // The directory is normalised before the search, so "conf/" and "conf" find the same file; a
  // lookup error skips reading and reaches the shared failure message.
  std::string err = FindConfigFile(CleanDir(dir), &path);
  if (err.empty())
    err = ReadIniFile(path, &settings);
  if (!err.empty())
    return "Fail to load configs: " + err;
  // Environment values replace file values before decoding, so they pass through the same parsers
  // and errors; only keys already present in the file can be overridden.
  ApplyEnvOverride(&settings);
  // A fresh record starts every field at zero, so keys absent from the file keep no values from an
  // earlier Load.
  Config loaded;
  err = Decode(settings, &loaded);
  if (!err.empty())
    return "Unable to decode application configs: " + err;
  *this = std::move(loaded);
  return "";
}

void Config::LoadConfig(const std::string& dir) {
  const std::string message = Load(dir);
  if (!message.empty())
    log::Std().Fatalf("%s", message);
}

}  // namespace vk::config
