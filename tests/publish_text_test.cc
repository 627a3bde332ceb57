// The parts of publishing for spectators that need no broker: the broker's
// URL, the settings from the environment, the state's JSON text and
// loading the MQTT library.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "publish/mosquitto_library.h"
#include "publish/mqtt_url.h"
#include "publish/publish_settings.h"
#include "publish/state_json.h"

namespace paddleball {
namespace {

// The passwords the cases below hold, none of which any warning may show.
void ExpectNoPassword(const std::string& text) {
  for (const char* secret : {"hunter2", "secret", "s3cr3t"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in: " << text;
  }
}

struct GoodUrl {
  const char* text;
  bool tls;
  const char* user;
  const char* password;  // null: none given
  const char* host;
  uint16_t port;
  const char* redacted;
};

TEST(MqttUrlTest, ReadsEveryPartAndFillsInTheSchemesPort) {
  const GoodUrl cases[] = {
      {"mqtt://127.0.0.1", false, "", nullptr, "127.0.0.1", 1883, "mqtt://127.0.0.1:1883"},
      {"mqtts://broker.example", true, "", nullptr, "broker.example", 8883,
       "mqtts://broker.example:8883"},
      {"mqtt://localhost:12383/", false, "", nullptr, "localhost", 12383, "mqtt://localhost:12383"},
      {"mqtt://paddleball:s3cret@127.0.0.1:1883", false, "paddleball", "s3cret", "127.0.0.1", 1883,
       "mqtt://paddleball@127.0.0.1:1883"},
      {"mqtt://only-user@h", false, "only-user", nullptr, "h", 1883, "mqtt://only-user@h:1883"},
      {"mqtt://u:@h", false, "u", "", "h", 1883, "mqtt://u@h:1883"},
      // The password may hold ":" and, escaped or not, "@".
      {"mqtts://u:a:b%40c@d@[::1]:8884", true, "u", "a:b@c@d", "::1", 8884, "mqtts://u@[::1]:8884"},
      {"mqtt://[::1]", false, "", nullptr, "::1", 1883, "mqtt://[::1]:1883"},
      {"mqtt://h:65535", false, "", nullptr, "h", 65535, "mqtt://h:65535"},
  };
  for (const GoodUrl& c : cases) {
    SCOPED_TRACE(c.text);
    const MqttUrlParse parsed = ParseMqttUrl(c.text);
    ASSERT_TRUE(parsed.url) << parsed.error;
    EXPECT_EQ(parsed.url->tls, c.tls);
    EXPECT_EQ(parsed.url->user, c.user);
    EXPECT_EQ(parsed.url->password.has_value(), c.password != nullptr);
    EXPECT_EQ(parsed.url->password.value_or(""), c.password ? c.password : "");
    EXPECT_EQ(parsed.url->host, c.host);
    EXPECT_EQ(parsed.url->port, c.port);
    EXPECT_EQ(RedactedUrl(*parsed.url), c.redacted);
  }
}

TEST(MqttUrlTest, SaysWhatIsWrongAndNeverRepeatsThePassword) {
  struct Bad {
    const char* text;
    const char* says;
  };
  const Bad cases[] = {
      {"hunter2", "not a URL"},
      {"127.0.0.1:1883", "not a URL"},
      {"http://u:hunter2@h", "unknown scheme \"http\""},
      {"mqtt://u:hunter2@", "no host"},
      {"mqtt://u:hunter2@h:0", "bad port \"0\""},
      {"mqtt://u:hunter2@h:65536", "bad port \"65536\""},
      {"mqtt://u:hunter2@h:18x3", "bad port \"18x3\""},
      {"mqtt://u:hunter2@h:", "bad port"},
      {"mqtt://u:hunter2@h:-1", "bad port"},
      {"mqtt://u:hunter2@h/topic", "a path"},
      {"mqtt://u:hunter2@h?x=1", "a path"},
      {"mqtt://u:hunter2@[::1", "IPv6"},
      {"mqtt://u:hunter2%4@h", "percent-escape in the password"},
      {"mqtt://:hunter2@h", "empty user name"},
      // "@host" forgotten: what looks like host and port is user and
      // password, and a short port is quoted only past an "@".
      {"mqtt://user:secret", "bad port (1 to 65535; a user and password go before \"@\""},
      {"mqtts://paddleball:hunter2/", "bad port (1 to 65535; a user and password go before"},
      {"mqtt://u:s3cr3t", "bad port (1 to 65535"},
      // The user and password before the scheme, and a scheme of any text.
      {"user:secret@mqtt://host", "text before \"mqtt://\" (a user and password go after it"},
      {"u:hunter2@mqtts://host:8883", "text before \"mqtts://\""},
      {"secret://host", "unknown scheme (mqtt:// or mqtts://)"},
      {"HTTPS://u:hunter2@h", "unknown scheme \"https\""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    const MqttUrlParse parsed = ParseMqttUrl(c.text);
    EXPECT_FALSE(parsed.url);
    EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
    ExpectNoPassword(parsed.error);
  }
}

TEST(PublishSettingsTest, UnsetOrEmptyAsksForNothingAndSaysNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const PublishSettingsRead read = ReadPublishSettings(value, "x", nullptr);
    EXPECT_FALSE(read.settings);
    EXPECT_EQ(read.warning, "");
  }
}

TEST(PublishSettingsTest, TakesThePrefixAndCaFileOrNamesTheVariableThatIsWrong) {
  PublishSettingsRead read = ReadPublishSettings("mqtt://h", nullptr, nullptr);
  ASSERT_TRUE(read.settings);
  EXPECT_EQ(read.settings->topic_prefix, "paddleball");
  read = ReadPublishSettings("mqtts://h", "arena/7", "/tmp/ca.pem");
  ASSERT_TRUE(read.settings);
  EXPECT_EQ(read.settings->topic_prefix, "arena/7");
  EXPECT_EQ(read.settings->cafile, "/tmp/ca.pem");

  struct Bad {
    const char* mqtt;
    const char* topic;
    const char* cafile;
    const char* variable;
  };
  const Bad cases[] = {
      {"mqtt://u:hunter2@h:99999", nullptr, nullptr, "PADDLEBALL_MQTT: "},
      {"ftp://u:hunter2@h", nullptr, nullptr, "PADDLEBALL_MQTT: "},
      {"mqtt://u:hunter2@h", "arena/#", nullptr, "PADDLEBALL_MQTT_TOPIC: "},
      {"mqtt://u:hunter2@h", "+", nullptr, "PADDLEBALL_MQTT_TOPIC: "},
      {"mqtt://u:hunter2@h", nullptr, "/tmp/ca.pem", "PADDLEBALL_MQTT_CAFILE: "},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.mqtt);
    read = ReadPublishSettings(c.mqtt, c.topic, c.cafile);
    EXPECT_FALSE(read.settings);
    EXPECT_EQ(read.warning.rfind(c.variable, 0), 0u) << read.warning;
    ExpectNoPassword(read.warning);
  }
}

// PADDLEBALL_MQTT as a list of nodes: each good item in its place, the bad
// ones named by their place (never by their text, which may hold a
// password) and left out, and nothing at all when no item is good.
TEST(PublishSettingsTest, ReadsAListOfNodesInOrderAndNamesTheBadItems) {
  struct Case {
    const char* mqtt;
    std::vector<std::string> nodes;  // redacted, in order; empty: no settings
    const char* warning;             // a part of it; "" for none at all
  };
  const Case cases[] = {
      {"mqtt://a:1", {"mqtt://a:1"}, ""},
      {"mqtt://a:1,mqtt://u:hunter2@b:2,mqtts://c",
       {"mqtt://a:1", "mqtt://u@b:2", "mqtts://c:8883"},
       ""},
      {"  mqtt://a:1 ,\tmqtt://b:2\t, mqtt://c:3  ",
       {"mqtt://a:1", "mqtt://b:2", "mqtt://c:3"},
       ""},
      {"mqtt://a:1,,mqtt://b:2,", {"mqtt://a:1", "mqtt://b:2"}, ""},
      {"mqtt://a:1, mqtt://u:hunter2@b:99999, mqtt://c:3",
       {"mqtt://a:1", "mqtt://c:3"},
       "PADDLEBALL_MQTT: item 2 of 3: bad port \"99999\""},
      {"http://u:hunter2@a, mqtt://b:2",
       {"mqtt://b:2"},
       "item 1 of 2: unknown scheme \"http\" (mqtt:// or mqtts://); publishing to the other one "
       "only"},
      {"mqtt://u:hunter2@a:0, hunter2",
       {},
       "PADDLEBALL_MQTT: item 1 of 2: bad port \"0\" (1 to 65535); item 2 of 2: not a URL"},
      {"mqtt://u:hunter2@a:0", {}, "PADDLEBALL_MQTT: bad port \"0\""},
      {"mqtt://user:secret,mqtt://127.0.0.1:1883",
       {"mqtt://127.0.0.1:1883"},
       "PADDLEBALL_MQTT: item 1 of 2: bad port (1 to 65535; a user and password go before"},
      {"mqtt://127.0.0.1:1883, mqtt://paddleball:s3cr3t",
       {"mqtt://127.0.0.1:1883"},
       "item 2 of 2: bad port (1 to 65535; "},
      {"user:secret@mqtt://host, mqtt://b:2", {"mqtt://b:2"}, "item 1 of 2: text before"},
      {" , ,", {}, "PADDLEBALL_MQTT: no broker URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mqtt);
    const PublishSettingsRead read = ReadPublishSettings(c.mqtt, nullptr, nullptr);
    std::vector<std::string> nodes;
    if (read.settings) {
      for (const MqttUrl& url : read.settings->urls) nodes.push_back(RedactedUrl(url));
    }
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(read.settings.has_value(), !c.nodes.empty());
    if (*c.warning == '\0') {
      EXPECT_EQ(read.warning, "");
    } else {
      EXPECT_NE(read.warning.find(c.warning), std::string::npos) << read.warning;
    }
    if (!read.settings) {
      EXPECT_NE(read.warning.find("spectators get nothing"), std::string::npos) << read.warning;
    }
    ExpectNoPassword(read.warning);
  }
  // A CA file needs an mqtts:// node among them, not all of them.
  EXPECT_TRUE(ReadPublishSettings("mqtt://a, mqtts://b", nullptr, "/tmp/ca.pem").settings);
  EXPECT_FALSE(ReadPublishSettings("mqtt://a, mqtt://b", nullptr, "/tmp/ca.pem").settings);
}

TEST(JsonFloatTest, WritesTheShortestTextThatReadsBackAndNullForNonFinite) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {232.5f, "232.5"},
      {-5.0f, "-5"},
      {0.1f, "0.1"},
      {1e-7f, "1e-07"},
      {176.0f, "176"},
      {-0.0f, "-0"},
      {16777217.0f, "16777216"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonFloat(c.value), c.text);
  }
}

TEST(JsonFloatTest, EveryFiniteValueReadsBackToTheSameBitsWhateverTheLocale) {
  // The program runs under the user's locale, whose decimal symbol may be
  // ",": the text must not follow it.
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  std::mt19937 random(20261217);
  for (int i = 0; i < 20000; ++i) {
    const float value = std::bit_cast<float>(static_cast<uint32_t>(random()));
    if (!std::isfinite(value)) continue;
    const std::string text = JsonFloat(value);
    ASSERT_EQ(text.find(','), std::string::npos) << text;
    float back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(value)) << text;
    // Valid JSON, which has no leading "+" or ".5" or "5.".
    ASSERT_FALSE(QJsonDocument::fromJson(QByteArray::fromStdString("[" + text + "]")).isNull())
        << text;
  }
  std::setlocale(LC_ALL, saved.c_str());
  if (!german) GTEST_SKIP() << "locale de_DE.UTF-8 missing: checked in the C locale only";
}

TEST(JsonStringTest, EscapesWhatJsonRequiresAndKeepsTheRest) {
  EXPECT_EQ(JsonString("1100;250"), "\"1100;250\"");
  EXPECT_EQ(JsonString("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(JsonString("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(JsonString(std::string("\x00\x01\x1f\x20\x7f", 5)), "\"\\u0000\\u0001\\u001f \x7f\"");
  EXPECT_EQ(JsonString("\xef\xbf\xbd"), "\"\xef\xbf\xbd\"");  // U+FFFD as it is
  // Every control character comes back as it was once parsed.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray::fromStdString("[" + JsonString(all) + "]"));
  ASSERT_TRUE(doc.isArray());
  EXPECT_EQ(doc.array().at(0).toString().toStdString(), all);
}

TEST(StateJsonTest, HasExactlyTheMembersInTheirOrder) {
  SpectatorState state;
  state.ball = {186, 210};
  state.red = {232, 224};
  state.green = {160, 272};
  state.kr = 0;
  state.zel = 0;
  state.line = "1100;250";
  state.client = {363, 480};
  state.bounds = {365, 513};
  EXPECT_EQ(StateJson(42, StateJsonBody(state)),
            "{\"seq\":42,\"ball\":{\"x\":186,\"y\":210},\"red\":{\"x\":232,\"y\":224},"
            "\"green\":{\"x\":160,\"y\":272},\"hits\":{\"red\":0,\"green\":0},"
            "\"line\":\"1100;250\",\"client\":{\"width\":363,\"height\":480},"
            "\"bounds\":{\"width\":365,\"height\":513}}");
  state.red = {232.5f, std::numeric_limits<float>::infinity()};
  state.kr = 2147483647;
  state.zel = -3;
  state.line = "3\"\n";
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray::fromStdString(StateJson(18446744073709ull, StateJsonBody(state))));
  ASSERT_TRUE(doc.isObject());
  const QJsonObject o = doc.object();
  EXPECT_EQ(o["seq"].toDouble(), 18446744073709.0);
  EXPECT_EQ(o["red"].toObject()["x"].toDouble(), 232.5);
  EXPECT_TRUE(o["red"].toObject()["y"].isNull());
  EXPECT_EQ(o["hits"].toObject()["red"].toDouble(), 2147483647.0);
  EXPECT_EQ(o["hits"].toObject()["green"].toDouble(), -3.0);
  EXPECT_EQ(o["line"].toString(), QStringLiteral("3\"\n"));
}

TEST(MosquittoLibraryTest, TheSystemsLibraryLoadsWithEveryFunctionAndIsTheHeadersVersion) {
  const MosquittoLoad load = LoadMosquittoLibrary(kMosquittoLibraryName);
  ASSERT_TRUE(load.library) << load.error;
  EXPECT_EQ(load.error, "");
  int major = -1;
  int minor = -1;
  int revision = -1;
  const int number = load.library->mosquitto_lib_version(&major, &minor, &revision);
  EXPECT_EQ(major, LIBMOSQUITTO_MAJOR);
  EXPECT_EQ(number, major * 1000000 + minor * 1000 + revision);
  // The table holds the library's own functions, not just any symbols.
  EXPECT_STREQ(load.library->mosquitto_connack_string(5), "Connection Refused: not authorised.");
}

TEST(MosquittoLibraryTest, TheLibraryIsLoadedOnceAndCanBeUsed) {
  const MosquittoLoad& first = TheMosquittoLibrary();
  ASSERT_TRUE(first.library) << first.error;
  EXPECT_EQ(&TheMosquittoLibrary(), &first);
  const MosquittoLibrary& mq = *first.library;
  ASSERT_EQ(mq.mosquitto_lib_init(), MOSQ_ERR_SUCCESS);
  mosquitto* client = mq.mosquitto_new("paddleball-load-test", true, nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(mq.mosquitto_socket(client), -1);  // not connected
  mq.mosquitto_destroy(client);
  mq.mosquitto_lib_cleanup();
}

struct UnusableLibrary {
  const char* name;
  const char* error;  // a part of the error text
};

TEST(MosquittoLibraryTest, ALibraryThatCannotBeUsedSaysWhatFailedInDlerrorsWords) {
  const UnusableLibrary cases[] = {
      {"libpaddleball-no-such-library.so.1",
       "cannot load the MQTT library: libpaddleball-no-such-library.so.1: cannot open shared "
       "object file"},
      // A real library without the functions: the first one missing is named.
      {"libm.so.6", "cannot use the MQTT library: "},
      {"libm.so.6", "libm.so.6: undefined symbol: mosquitto_lib_version"},
  };
  for (const UnusableLibrary& c : cases) {
    SCOPED_TRACE(c.name);
    const MosquittoLoad load = LoadMosquittoLibrary(c.name);
    EXPECT_FALSE(load.library);
    EXPECT_NE(load.error.find(c.error), std::string::npos) << load.error;
    EXPECT_EQ(load.error.find('\n'), std::string::npos) << load.error;
  }
}

}  // namespace
}  // namespace paddleball
