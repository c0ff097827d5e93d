#pragma once
// The service configuration: one record per INI section, filled from the configuration file in
// the search directory with environment override. The records apply no defaults: an absent key
// leaves its field zero (0, empty, false, zero duration) and each user of a value applies its
// own default for zero.
#include <chrono>
#include <cstdint>
#include <string>

namespace vk::config {

// The directory searched when the command line names none.
inline constexpr char kDefaultConfigDir[] = "/opt/velmar/marlo3/vaultkeeper/";

// [application]
struct ApplicationConfig {
  int64_t Port = 0;          // port: HTTP listening port
  int64_t WorkerNumber = 0;  // worker_number
  int64_t MaxBodyBytes = 0;  // max_body_bytes: request body cap; 0 = the HTTP layer's default
};

// [database]
struct Database {
  std::string Username;  // username
  std::string Password;  // password
  std::string Host;      // host
  int64_t Port = 0;      // port
  std::string Database;  // database
  bool Logs = false;     // logs
};

// [sqlite]
struct Sqlite {
  std::string DbPath;  // dbpath
};

// [rabbitmq]
struct RabbitMQSettings {
  std::string Host;                              // host
  int64_t Port = 0;                              // port
  std::string Username;                          // username
  std::string Password;                          // password
  bool IsMock = false;                           // ismock: use the in-process fake broker
  std::chrono::nanoseconds ReconnectInterval{};  // reconnectinterval: pause before reconnecting
};

// [archive_s3]
struct ArchiveS3 {
  bool Enabled = false;         // enabled
  std::string Region;           // region
  std::string AccessKeyID;      // access_key_id
  std::string SecretAccessKey;  // secret_access_key
  std::string Bucket;           // bucket
  std::string Endpoint;         // endpoint
  bool DisableSSL = false;      // disable_ssl
  int64_t UploadTimeout = 0;    // upload_timeout
  int64_t DownloadTimeout = 0;  // download_timeout
};

// [zone]
struct Zone {
  std::string ZoneURL;  // zone_url
};

// [archive]
struct Archive {
  std::string ArchivePath;         // archive_path
  std::string TmpPath;             // tmp_path
  std::string ArchiveRemovalMode;  // archive_removal_mode
};

// [queue]: names under which the request records are registered with the queue message
// encoding; empty means the encoder's own default name.
struct QueueSettings {
  std::string ArchiveDataTypeName;   // archive_data_type_name
  std::string RetrieveDataTypeName;  // retrieve_data_type_name
};

struct Config {
  // The types are spelled in full because each field shares its type's name.
  ::vk::config::ApplicationConfig App;
  ::vk::config::Database DB;
  ::vk::config::Sqlite Sqlite;
  ::vk::config::RabbitMQSettings RabbitMQ;
  ::vk::config::ArchiveS3 ArchiveS3;
  ::vk::config::Zone Zone;
  ::vk::config::Archive Archive;
  ::vk::config::QueueSettings Queue;

  // Loads the configuration file from dir (cleaned; a trailing slash is allowed), applies the
  // environment override and decodes every known setting. Returns "" on success, otherwise the
  // complete fatal message: "Fail to load configs: <reader error>" or
  // "Unable to decode application configs: <decoder error>". The record is replaced only on
  // success; on failure it is left as it was.
  std::string Load(const std::string& dir);

  // As Load, but a failure writes its message through the standard logger's fatal form and
  // ends the process with exit status 1. Returns only on success.
  void LoadConfig(const std::string& dir = kDefaultConfigDir);
};

}  // namespace vk::config
