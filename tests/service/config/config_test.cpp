/*
 * These tests check Config::Load and LoadConfig against INI text written into a fresh temporary
 * directory. They cover which file name is picked, case-insensitive section and key names, typed
 * decoding of ports, booleans and durations, %(name)s references and environment overrides. Load
 * returns "" on success or an error string prefixed "Fail to load configs: " or "Unable to decode
 * application configs: ". LoadConfig, per the death tests, logs that error after a date-time stamp
 * and exits with status 1.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace vk::config {
namespace {

using std::chrono::seconds;
using testing::ScopedEnv;
using testing::TempDir;

// Each helper uses a new Config, so values from an earlier load in the same test never leak into
// the next check.
class ConfigLoadTest : public ::testing::Test {
 protected:
  // Loads from the temporary directory and expects success.
  Config MustLoad() {
    Config c;
    EXPECT_EQ(c.Load(dir_.path()), "");
    return c;
  }
  std::string LoadError() {
    Config c;
    return c.Load(dir_.path());
  }

  TempDir dir_;
};

// config.json wins over config.ini, yet its contents are still read as INI text.
TEST_F(ConfigLoadTest, ConfigJsonIsFoundBeforeConfigIniAndParsedAsIni) {
  dir_.Write("config.ini", "[rabbitmq]\nhost = from-ini\n");
  dir_.Write("config.json", "[rabbitmq]\nhost = from-json\n");
  EXPECT_EQ(MustLoad().RabbitMQ.Host, "from-json");
}

// The bare name config is used only while no extension variant exists. Once config.ini appears it
// takes over.
TEST_F(ConfigLoadTest, PlainConfigIsFoundAfterEveryExtension) {
  dir_.Write("config", "[application]\nport = 1\n");
  EXPECT_EQ(MustLoad().App.Port, 1);
  dir_.Write("config.ini", "[application]\nport = 2\n");
  EXPECT_EQ(MustLoad().App.Port, 2);
}

TEST_F(ConfigLoadTest, TrailingSlashOfTheDirectoryIsAccepted) {
  dir_.Write("config", "[application]\nport = 8080\n");
  Config c;
  ASSERT_EQ(c.Load(dir_.path() + "/"), "");
  EXPECT_EQ(c.App.Port, 8080);
}

// Keys absent from the file leave their fields empty, zero or false, including the duration.
TEST_F(ConfigLoadTest, AbsentKeysLeaveFieldsZero) {
  dir_.Write("config.ini", "[rabbitmq]\nhost = broker.local\n");
  Config c = MustLoad();
  EXPECT_EQ(c.RabbitMQ.Host, "broker.local");
  EXPECT_EQ(c.RabbitMQ.Port, 0);
  EXPECT_EQ(c.RabbitMQ.Username, "");
  EXPECT_EQ(c.RabbitMQ.Password, "");
  EXPECT_FALSE(c.RabbitMQ.IsMock);
  EXPECT_EQ(c.RabbitMQ.ReconnectInterval.count(), 0);
  EXPECT_EQ(c.App.Port, 0);
  EXPECT_EQ(c.App.MaxBodyBytes, 0);
  EXPECT_EQ(c.Queue.ArchiveDataTypeName, "");
}

// "0x1F" is read as hex, giving 31. "T" counts as true, and "1m" is 60 seconds.
TEST_F(ConfigLoadTest, DecodesTypedValues) {
  dir_.Write("config.ini",
             "[application]\nport = 0x1F\n"
             "[rabbitmq]\nismock = T\nreconnectinterval = 1m\n");
  Config c = MustLoad();
  EXPECT_EQ(c.App.Port, 31);
  EXPECT_TRUE(c.RabbitMQ.IsMock);
  EXPECT_EQ(c.RabbitMQ.ReconnectInterval, seconds(60));
}

TEST_F(ConfigLoadTest, SectionAndKeyNamesIgnoreCase) {
  dir_.Write("config.ini",
             "[RabbitMQ]\nHost = x\nIsMock = true\n[APPLICATION]\nWORKER_NUMBER = 4\n");
  Config c = MustLoad();
  EXPECT_EQ(c.RabbitMQ.Host, "x");
  EXPECT_TRUE(c.RabbitMQ.IsMock);
  EXPECT_EQ(c.App.WorkerNumber, 4);
}

// Each section and key maps to one field. The compound duration "1m30s" adds up to 90 seconds.
TEST_F(ConfigLoadTest, FillsEveryFieldFromItsKey) {
  dir_.Write("config.ini",
             "[application]\nport = 8080\nworker_number = 3\nmax_body_bytes = 1024\n"
             "[database]\nusername = du\npassword = dp\nhost = dh\nport = 5432\n"
             "database = dd\nlogs = true\n"
             "[sqlite]\ndbpath = /var/db.sqlite\n"
             "[rabbitmq]\nhost = rh\nport = 5672\nusername = ru\npassword = rp\nismock = 1\n"
             "reconnectinterval = 1m30s\n"
             "[archive_s3]\nenabled = True\nregion = r\naccess_key_id = ak\n"
             "secret_access_key = sk\nbucket = b\nendpoint = http://e\ndisable_ssl = t\n"
             "upload_timeout = 30\ndownload_timeout = 60\n"
             "[zone]\nzone_url = http://zone\n"
             "[archive]\narchive_path = /a\ntmp_path = /t\narchive_removal_mode = keep\n"
             "[queue]\narchive_data_type_name = A\nretrieve_data_type_name = R\n");
  Config c = MustLoad();
  EXPECT_EQ(c.App.Port, 8080);
  EXPECT_EQ(c.App.WorkerNumber, 3);
  EXPECT_EQ(c.App.MaxBodyBytes, 1024);
  EXPECT_EQ(c.DB.Username, "du");
  EXPECT_EQ(c.DB.Password, "dp");
  EXPECT_EQ(c.DB.Host, "dh");
  EXPECT_EQ(c.DB.Port, 5432);
  EXPECT_EQ(c.DB.Database, "dd");
  EXPECT_TRUE(c.DB.Logs);
  EXPECT_EQ(c.Sqlite.DbPath, "/var/db.sqlite");
  EXPECT_EQ(c.RabbitMQ.Host, "rh");
  EXPECT_EQ(c.RabbitMQ.Port, 5672);
  EXPECT_EQ(c.RabbitMQ.Username, "ru");
  EXPECT_EQ(c.RabbitMQ.Password, "rp");
  EXPECT_TRUE(c.RabbitMQ.IsMock);
  EXPECT_EQ(c.RabbitMQ.ReconnectInterval, seconds(90));
  EXPECT_TRUE(c.ArchiveS3.Enabled);
  EXPECT_EQ(c.ArchiveS3.Region, "r");
  EXPECT_EQ(c.ArchiveS3.AccessKeyID, "ak");
  EXPECT_EQ(c.ArchiveS3.SecretAccessKey, "sk");
  EXPECT_EQ(c.ArchiveS3.Bucket, "b");
  EXPECT_EQ(c.ArchiveS3.Endpoint, "http://e");
  EXPECT_TRUE(c.ArchiveS3.DisableSSL);
  EXPECT_EQ(c.ArchiveS3.UploadTimeout, 30);
  EXPECT_EQ(c.ArchiveS3.DownloadTimeout, 60);
  EXPECT_EQ(c.Zone.ZoneURL, "http://zone");
  EXPECT_EQ(c.Archive.ArchivePath, "/a");
  EXPECT_EQ(c.Archive.TmpPath, "/t");
  EXPECT_EQ(c.Archive.ArchiveRemovalMode, "keep");
  EXPECT_EQ(c.Queue.ArchiveDataTypeName, "A");
  EXPECT_EQ(c.Queue.RetrieveDataTypeName, "R");
}

// base_port sits above the first section header yet is still reachable from %(base_port)s inside
// [rabbitmq]. The substituted text "5600" is then decoded as the integer port. %(host)s resolves
// within the same section to "h", giving "h-user".
TEST_F(ConfigLoadTest, ReferencesFeedTypedFields) {
  dir_.Write("config.ini",
             "base_port = 5600\n"
             "[rabbitmq]\nport = %(base_port)s\nhost = h\nusername = %(host)s-user\n");
  Config c = MustLoad();
  EXPECT_EQ(c.RabbitMQ.Port, 5600);
  EXPECT_EQ(c.RabbitMQ.Username, "h-user");
}

// A variable named SECTION.KEY in upper case replaces the file's value only when that key exists
// in the file and the variable is non-empty. An empty or unset variable keeps 5672, and
// RABBITMQ.HOST is ignored because the file has no host key.
TEST_F(ConfigLoadTest, EnvironmentOverridesOnlyKeysPresentInTheFile) {
  dir_.Write("config.ini", "[rabbitmq]\nport = 5672\n");
  {
    ScopedEnv port("RABBITMQ.PORT", "5673");
    EXPECT_EQ(MustLoad().RabbitMQ.Port, 5673);
  }
  {
    ScopedEnv port("RABBITMQ.PORT", "");
    EXPECT_EQ(MustLoad().RabbitMQ.Port, 5672);
  }
  {
    ScopedEnv port("RABBITMQ.PORT", std::nullopt);
    EXPECT_EQ(MustLoad().RabbitMQ.Port, 5672);
  }
  ScopedEnv host("RABBITMQ.HOST", "env-host");
  EXPECT_EQ(MustLoad().RabbitMQ.Host, "");
}

// Environment text goes through the same decoder as file text. "250ms" parses, while a bare "5"
// has no unit and fails with the field named.
TEST_F(ConfigLoadTest, EnvironmentValueIsDecodedLikeFileText) {
  dir_.Write("config.ini", "[rabbitmq]\nreconnectinterval = 5s\n");
  {
    ScopedEnv interval("RABBITMQ.RECONNECTINTERVAL", "250ms");
    EXPECT_EQ(MustLoad().RabbitMQ.ReconnectInterval, std::chrono::milliseconds(250));
  }
  ScopedEnv interval("RABBITMQ.RECONNECTINTERVAL", "5");
  EXPECT_EQ(LoadError(),
            "Unable to decode application configs: rabbitmq.reconnectinterval: "
            "missing unit in duration \"5\"");
}

// Each bad value must produce an error that starts with the decode prefix and then section.key. An
// empty duration fails too, and the 20-digit timeout is out of range.
TEST_F(ConfigLoadTest, DecodeErrorsNameTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {"[application]\nport = abc\n", "application.port: "},
      {"[rabbitmq]\nreconnectinterval = 5\n", "rabbitmq.reconnectinterval: "},
      {"[rabbitmq]\nreconnectinterval =\n", "rabbitmq.reconnectinterval: "},
      {"[rabbitmq]\nismock = yes\n", "rabbitmq.ismock: "},
      {"[archive_s3]\nupload_timeout = 99999999999999999999\n", "archive_s3.upload_timeout: "},
  };
  for (const auto& [text, field] : cases) {
    dir_.Write("config.ini", text);
    EXPECT_EQ(LoadError().rfind(std::string("Unable to decode application configs: ") + field, 0),
              0u)
        << text;
  }
}

// Read failures use the "Fail to load configs: " prefix. A missing file names the directory. A key
// that refers to itself reports the file path and the cycle.
TEST_F(ConfigLoadTest, ReadErrorsAreLoadFailures) {
  EXPECT_EQ(LoadError(),
            "Fail to load configs: configuration \"config\" not found in directory \"" +
                dir_.path() + "\"");
  const std::string path = dir_.Write("config.ini", "[rabbitmq]\nhost = %(host)s\n");
  EXPECT_EQ(LoadError(),
            "Fail to load configs: " + path + ": reference cycle: rabbitmq.host -> rabbitmq.host");
}

// A load that fails during decoding must keep the values from the last good load.
TEST_F(ConfigLoadTest, FailedLoadLeavesTheRecordUnchanged) {
  dir_.Write("config.ini", "[rabbitmq]\nhost = good\n");
  Config c;
  ASSERT_EQ(c.Load(dir_.path()), "");
  dir_.Write("config.ini", "[rabbitmq]\nhost = bad\nport = x\n");
  EXPECT_NE(c.Load(dir_.path()), "");
  EXPECT_EQ(c.RabbitMQ.Host, "good");
}

// A successful reload starts from empty, so the port from the first load drops back to 0 when the
// second file omits it.
TEST_F(ConfigLoadTest, ReloadStartsFromAnEmptyRecord) {
  dir_.Write("config.ini", "[rabbitmq]\nhost = first\nport = 1\n");
  Config c;
  ASSERT_EQ(c.Load(dir_.path()), "");
  dir_.Write("config.ini", "[rabbitmq]\nhost = second\n");
  ASSERT_EQ(c.Load(dir_.path()), "");
  EXPECT_EQ(c.RabbitMQ.Host, "second");
  EXPECT_EQ(c.RabbitMQ.Port, 0);
}

// The example from the source tree is loaded under the bare name config, and the listed values
// must come out of it.
TEST_F(ConfigLoadTest, ExampleConfigurationLoads) {
  std::filesystem::copy_file(std::string(VK_SOURCE_DIR) + "/config.example.ini",
                             dir_.path() + "/config");
  Config c = MustLoad();
  EXPECT_EQ(c.App.Port, 8080);
  EXPECT_EQ(c.App.MaxBodyBytes, 0);
  EXPECT_EQ(c.RabbitMQ.Host, "127.0.0.1");
  EXPECT_EQ(c.RabbitMQ.Port, 5672);
  EXPECT_EQ(c.RabbitMQ.Username, "guest");
  EXPECT_FALSE(c.RabbitMQ.IsMock);
  EXPECT_EQ(c.RabbitMQ.ReconnectInterval, seconds(5));
  EXPECT_EQ(c.Sqlite.DbPath, "/var/lib/vaultkeeper/vaultkeeper.db");
  EXPECT_EQ(c.Archive.TmpPath, "/var/lib/vaultkeeper/tmp");
  EXPECT_EQ(c.Queue.ArchiveDataTypeName, "");
}

using ConfigLoadDeathTest = ConfigLoadTest;

// The fatal line carries the standard logger's "YYYY/MM/DD HH:MM:SS " prefix.
constexpr char kStamp[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// LoadConfig must log the load error after the stamp and exit with status 1. EXPECT_EXIT runs it
// in a child process and matches the pattern against stderr.
TEST_F(ConfigLoadDeathTest, MissingFileExitsWithStatusOne) {
  Config c;
  EXPECT_EXIT(c.LoadConfig(dir_.path()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "Fail to load configs: configuration \"config\" not found");
}

TEST_F(ConfigLoadDeathTest, BadValueExitsWithStatusOne) {
  dir_.Write("config.ini", "[rabbitmq]\nreconnectinterval = 5\n");
  Config c;
  EXPECT_EXIT(c.LoadConfig(dir_.path()), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "Unable to decode application configs: "
                  "rabbitmq.reconnectinterval: ");
}

// An unclosed section header is a syntax error and is reported with its line number.
TEST_F(ConfigLoadDeathTest, InvalidIniExitsWithStatusOne) {
  dir_.Write("config", "[rabbitmq\n");
  Config c;
  EXPECT_EXIT(c.LoadConfig(dir_.path()), ::testing::ExitedWithCode(1),
              "Fail to load configs: .*line 1: invalid INI syntax");
}

// On success LoadConfig returns normally and leaves the decoded values in the record.
TEST_F(ConfigLoadTest, LoadConfigReturnsOnSuccess) {
  dir_.Write("config", "[application]\nport = 8080\n");
  Config c;
  c.LoadConfig(dir_.path());
  EXPECT_EQ(c.App.Port, 8080);
}

}  // namespace
}  // namespace vk::config
