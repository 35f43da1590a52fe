// Setup mistakes that must speak up: switch URLs, auth_env names, listen
// addresses, validation without the secrets, and the warnings for what is
// allowed but most likely wrong.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace vizo::config {
namespace {

namespace fs = std::filesystem;

class SetupMistakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vizo-mistakes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/fabric.json")
        << R"({"nodes": {"a": {"host": "leaf1"}, "b": {"host": "edge1"}}})";
    setenv("VIZO_MISTAKES_AUTH", "admin:s3cret-pass", 1);
    unsetenv("VIZO_MISTAKES_UNSET");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<Config> LoadText(const std::string& yaml) {
    std::ofstream(dir_ + "/config.yaml") << "fabric_map: " << dir_ << "/fabric.json\n" << yaml;
    return Load(dir_ + "/config.yaml");
  }
  // The validation outcome: "" when valid, else the error text.
  std::string Check(const std::string& yaml, Credentials creds = Credentials::kRequired) {
    auto c = LoadText(yaml + "\n");
    if (!c) return "load: " + c.error().Text();
    Status st = c->Validate(c->FabricMap, creds);
    return st ? "" : st.error().Text();
  }
  static std::string Switch(const std::string& url, const std::string& env = "VIZO_MISTAKES_AUTH") {
    return "vantages: [{id: leaf1, kind: rpcapi, url: '" + url + "', auth_env: '" + env + "'}]";
  }

  std::string dir_;
};

TEST_F(SetupMistakesTest, SwitchURLsAndAuthEnvNames) {
  const std::string bad_url = R"(vantage "leaf1": url )";
  const std::string no_scheme = " needs http:// or https:// and a host";
  const std::string in_url = R"(vantage "leaf1": put credentials in auth_env, not in url)";
  const std::string not_a_name = R"(vantage "leaf1": auth_env must name an environment variable)";
  struct Case {
    std::string name, yaml, want;
  };
  const std::vector<Case> cases = {
      {"https", Switch("https://leaf1/command-api"), ""},
      {"http is allowed (with a warning)", Switch("http://leaf1:8080/command-api"), ""},
      {"no scheme", Switch("leaf1/command-api"), bad_url + "\"leaf1/command-api\"" + no_scheme},
      {"other scheme", Switch("ftp://leaf1/x"), bad_url + "\"ftp://leaf1/x\"" + no_scheme},
      {"no host", Switch("https:///command-api"), bad_url + "\"https:///command-api\"" + no_scheme},
      {"only a port", Switch("https://:443/x"), bad_url + "\"https://:443/x\"" + no_scheme},
      {"user and password", Switch("https://admin:s3cret-pass@leaf1/command-api"), in_url},
      {"user only", Switch("https://admin@leaf1/command-api"), in_url},
      {"password with an @", Switch("https://admin:s3cret@pass@leaf1/x"), in_url},
      {"userinfo without a scheme", Switch("admin:s3cret-pass@leaf1/x"), in_url},
      {"the secret written as the name", Switch("https://leaf1/x", "admin:s3cret-pass"),
       not_a_name},
      {"a name with a space", Switch("https://leaf1/x", "VIZO AUTH"), not_a_name},
      {"an assignment", Switch("https://leaf1/x", "VIZO_AUTH=s3cret-pass"), not_a_name},
      {"a leading digit", Switch("https://leaf1/x", "1VIZO"), not_a_name},
      {"a lower-case name", Switch("https://leaf1/x", "vizo_mistakes_unset"),
       R"(vantage "leaf1": environment variable vizo_mistakes_unset is empty)"},
  };
  for (const auto& c : cases) {
    const std::string got = Check(c.yaml);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << c.name << ": credential leaked";
  }
}

TEST_F(SetupMistakesTest, ListenAddresses) {
  struct Case {
    const char* addr;
    const char* why;  // nullptr: valid
  } cases[] = {
      {":8080", nullptr},
      {"127.0.0.1:0", nullptr},  // a free port, as tests use
      {"localhost:65535", nullptr},
      {"[::1]:5000", nullptr},
      {"[::]:5000", nullptr},
      {"127.0.0.1:99999", "port must be a number in 1..65535"},
      {":65536", "port must be a number in 1..65535"},
      {"host:", "port must be a number in 1..65535"},
      {"host:http", nullptr},  // a service name, as the listeners take it
      {"host:nosuchservice", "port must be a number in 1..65535"},
      {":-1", "port must be a number in 1..65535"},
      {"8080", "want host:port"},
      {"", "want host:port"},
      {"::1:8080", "an IPv6 address needs brackets, as [::1]:8080"},
      {"[10.0.0.1]:80", "want an IPv6 address inside brackets"},
      {"[::1:80", "want host:port"},
      {"a b:80", "want host:port"},
  };
  for (const auto& c : cases) {
    for (const char* key : {"api", "bmp"}) {
      const std::string got = Check(std::string("listen: {") + key + ": '" + c.addr + "'}");
      const std::string want = c.why == nullptr ? ""
                                                : "listen." + std::string(key) + " \"" + c.addr +
                                                      "\" invalid (" + c.why + ")";
      EXPECT_EQ(got, want) << key << " " << c.addr;
    }
  }
}

TEST_F(SetupMistakesTest, OfflineValidationSkipsOnlyTheSecrets) {
  const std::string unset = Switch("https://leaf1/x", "VIZO_MISTAKES_UNSET");
  EXPECT_EQ(Check(unset), R"(vantage "leaf1": environment variable VIZO_MISTAKES_UNSET is empty)");
  EXPECT_EQ(Check(unset, Credentials::kOffline), "");
  // Everything else is still checked.
  EXPECT_EQ(Check(Switch("https://leaf1/x", "not a name"), Credentials::kOffline),
            R"(vantage "leaf1": auth_env must name an environment variable)");
  EXPECT_EQ(Check(Switch("leaf1"), Credentials::kOffline),
            R"(vantage "leaf1": url "leaf1" needs http:// or https:// and a host)");
}

TEST_F(SetupMistakesTest, Warnings) {
  struct Case {
    std::string name, yaml;
    std::vector<std::string> want;
  };
  const std::string edge = "vantages: [{id: edge1, kind: bmp, sources: [10.0.0.1]}]";
  const std::vector<Case> cases = {
      {"clean", edge, {}},
      {"no vantages", "", {"no vantages configured: nothing will be collected"}},
      {"misspelt sections and keys",
       "vantage: []\nlisten: {apі: ':1'}\napi: {rate: 3}\nlog: {levl: debug}\n"
       "vantages:\n  - {id: edge1, kind: bmp, sources: [10.0.0.1], intervall: 30s}\n"
       "  - id: leaf1\n    kind: rpcapi\n    url: https://leaf1/x\n    auth_env: "
       "VIZO_MISTAKES_AUTH\n"
       "    auth: x\n",
       {R"(line 2: unknown key "vantage" ignored)", R"(line 3: unknown key "listen.apі" ignored)",
        R"(line 4: unknown key "api.rate" ignored)", R"(line 5: unknown key "log.levl" ignored)",
        R"(line 7: unknown key "vantages[0].intervall" ignored)",
        R"(line 12: unknown key "vantages[1].auth" ignored)"}},
      {"another tool's section is named once, not its contents",
       edge + "\nother_tool: {a: 1, b: {c: 2}}",
       {R"(line 3: unknown key "other_tool" ignored)"}},
      {"plain http",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'http://leaf1/x', auth_env: VIZO_MISTAKES_AUTH}]",
       {R"(vantage "leaf1": url "http://leaf1/x" sends the switch's credentials unencrypted; use https://)"}},
      {"sources on a switch",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/x', auth_env: VIZO_MISTAKES_AUTH,"
       " sources: [10.0.0.9, '2001:db8::9']}]",
       {R"(vantage "leaf1": sources on an rpcapi vantage admit BMP streams from [10.0.0.9 2001:db8::9] into this vantage's tables)"}},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.yaml + "\n");
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    ASSERT_TRUE(cfg->Validate(cfg->FabricMap)) << c.name;
    EXPECT_EQ(cfg->Warnings(), c.want) << c.name;
  }
}

TEST_F(SetupMistakesTest, TrustedProxies) {
  auto c = LoadText(
      "api: {trusted_proxies: [10.0.0.0/8, 192.0.2.1, '::ffff:192.0.2.2', '2001:db8::/32', ~]}\n");
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::string> got;
  for (const IPPrefix& p : c->API.TrustedProxies) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1/32", "192.0.2.2/32",
                                           "2001:db8::/32"}));
  for (const char* bad : {"[10.0.0.0/33]", "[proxy.example]", "[{a: 1}]", "10.0.0.0/8"}) {
    auto r = LoadText(std::string("api:\n  trusted_proxies: ") + bad + "\n");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("parse config: yaml: line 3: ", 0), 0u)
        << bad << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace vizo::config
