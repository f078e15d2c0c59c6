// The API-key check on the real binary: which header fields pass, what a
// refused request gets (401, empty body) and what the operator sees; where
// the key comes from (API_KEY, a key file, a systemd credential).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

// One agent serves the whole table; each row goes out twice, once to a real route and once to a
// path with no route. A refused request must look the same on both, so the 401 gives no hint about
// which paths exist.
TEST(ApiKey, FieldsThatPassAndFieldsThatDont) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"API_KEY", "s3cret"}});
  agent.WaitReady();
  struct Case {
    std::string fields;  // header lines, each ending in CRLF
    bool passes;
  };
  const Case cases[] = {
      {"X-Api-Key: s3cret\r\n", true},
      {"x-api-key: s3cret\r\n", true},
      {"X-API-KEY: s3cret\r\n", true},
      {"X-Api-Key: \t s3cret \t\r\n", true},  // surrounding blanks are not part of the value
      {"X-Api-Key: s3cret\r\nX-Api-Key: wrong\r\n", true},
      {"X-Api-Key: wrong\r\nX-Api-Key: s3cret\r\n", false},  // only the first field counts
      {"X-Api-Key: S3cret\r\n", false},
      {"X-Api-Key: s3cre\r\n", false},
      {"X-Api-Key: s3crett\r\n", false},
      {"X-Api-Key:\r\n", false},
      {"", false},
      {"Authorization: s3cret\r\n", false},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/allowed-ip/", "/no/such/route"}) {
      // The request is put together by hand so that repeated fields, odd letter case and blanks
      // reach the agent exactly as the row spells them. Since c.fields brings its own line ends,
      // the last CRLF closes the header block even for the row without a field.
      auto r = RawHttp(agent.Port(),
                       "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + c.fields + "\r\n");
      // A passing row expects 200 on /allowed-ip/ and 404 on /no/such/route; the 404 shows that
      // the request got past the key check. A failing row expects 401 on both.
      const int expected = c.passes ? (target == "/allowed-ip/" ? 200 : 404) : 401;
      EXPECT_EQ(r.status, expected) << target << " with " << c.fields;
      if (!c.passes) {
        EXPECT_EQ(r.body, "");
      }
    }
  }
}

TEST(ApiKey, RefusalIsWarnedAndLoggedTwice) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  auto r = Http(agent.Port(), "POST", "/allowed-ip/", "10.0.0.1", {{"X-Api-Key", "wrong"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(agent.Process().WaitForStderr("WARN: bad or missing API key from 127.0.0.1\n", 5s));
  EXPECT_TRUE(agent.Process().WaitForStdout("| 401 |", 5s));
  // The wait above is met by the first record, so output is collected a little longer to let the
  // second one arrive.
  agent.Process().Drain(200ms);
  const auto& out = agent.Process().Stdout();
  // The second search starts one character after the first match, so the same record can't count
  // twice. With no match at all, npos + 1 wraps to 0, the search runs from the start, finds
  // nothing again and the check fails as it should.
  EXPECT_NE(out.find("| 401 |", out.find("| 401 |") + 1), std::string::npos) << out;
  EXPECT_TRUE(SetMembers(agent.SetName()).empty()) << "a refused request changed the set";
}

// An empty API_KEY is a setting of its own, unlike an unset one, which the table below expects to
// stop the start. The POST carries no key and the GET an arbitrary one; the GET's "true" also
// depends on the POST having added the address.
TEST(ApiKey, EmptyKeySwitchesTheCheckOff) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"API_KEY", ""}});
  agent.WaitReady();
  EXPECT_EQ(Http(agent.Port(), "POST", "/allowed-ip/", "10.0.0.1").status, 204);
  EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/10.0.0.1", "", {{"X-Api-Key", "anything"}}).body, "true");
}

}  // namespace

namespace {

// Where the key comes from: API_KEY, a file named by API_KEY_FILE, or the
// credential api-key that systemd's LoadCredential= puts in
// CREDENTIALS_DIRECTORY. Each row makes its files in a fresh directory
// ($DIR in paths and lines) and starts the agent without API_KEY unless it
// sets one.
struct KeyFileSpec {
  std::string path;  // under $DIR; a "/" at its end makes a directory
  // Set with chmod once the content is written, so the umask has no say in it. Its owner bits are
  // also copied into the ACL when there is one.
  unsigned mode;
  std::string content;
  bool readableByNobody = false;  // through an ACL, as systemd shares a credential
};
// One row of the table. The name becomes the end of the test's name, so it must be unique and made
// only of characters gtest accepts there.
struct KeySource {
  const char* name;
  std::vector<KeyFileSpec> files;
  // Laid over an environment where API_KEY is unset; "$DIR" in a value is replaced before the
  // agent starts.
  Env env;
  std::string stderrLine;  // empty: the agent serves with the key "s3cret"
};
PRINT_TABLE_ROW_AS(KeySource, name)

// Read access for the user nobody through a POSIX ACL (the kernel's
// little-endian xattr form), as systemd gives the service's user its
// credential: the file's group bits then show the ACL's mask, r.
int grantNobodyRead(const std::filesystem::path& file, unsigned ownerPerm) {
  // Copied byte for byte into the attribute, so the field order and sizes are the format: 2 + 2 +
  // 4 = 8 bytes without padding. The host must be little-endian for the same reason.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kVersion = 2, kNoId = ~0u;
  // The kernel takes entries only in this order of tags, and insists on a mask once a user is
  // named. The named user's rights are cut down by the mask: 4 & 4 leaves read.
  const Entry entries[] = {{0x01, static_cast<std::uint16_t>(ownerPerm), kNoId},  // the owner
                           {0x02, 4, 65534},                                      // nobody: read
                           {0x04, 0, kNoId},                                      // the group
                           {0x10, 4, kNoId},                                      // the mask
                           {0x20, 0, kNoId}};                                     // others
  // The version comes first, then the entries: 4 + 5 * 8 = 44 bytes.
  std::string value(reinterpret_cast<const char*>(&kVersion), sizeof kVersion);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  // Returns 0, or -1 with errno set, which the caller reads to tell a file system without ACLs
  // from a real failure.
  return ::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0);
}

std::string withDir(std::string text, const std::string& dir) {
  // The search resumes after the inserted text, so a directory name is never expanded itself and
  // the loop ends. With dir "/tmp/x", "$DIR/key" becomes "/tmp/x/key" and the next search starts
  // at 6.
  for (auto at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size()))
    text.replace(at, 4, dir);
  return text;
}

class ApiKeySource : public ::testing::TestWithParam<KeySource> {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "agent-key-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable string. dir_ is set only after it
    // succeeds, so TearDown never gets the unfilled template.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_P(ApiKeySource, ServesWithTheKeyOrRefusesTheStart) {
  REQUIRE_PRIVATE_NETNS();
  const auto& p = GetParam();
  for (const auto& f : p.files) {
    const auto path = std::filesystem::path(dir_) / f.path;
    if (f.path.ends_with('/')) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << f.content;
    }
    // The stream above was a temporary, so the content is already flushed and closed. The mode has
    // to come after the writing, as 0400 would keep an ordinary user from opening the file for it,
    // and before the ACL, as a later chmod would overwrite the ACL's mask with the group bits.
    ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);
    // The shift picks the owner's bits, so the ACL leaves the owner's rights as they were: 0600
    // gives 6, 0400 gives 4.
    if (f.readableByNobody && grantNobodyRead(path, (f.mode >> 6) & 7) != 0) {
      if (errno == EOPNOTSUPP) GTEST_SKIP() << "no ACLs on " << dir_;
      FAIL() << "setxattr: " << std::strerror(errno);
    }
  }
  Env env{{"API_KEY", Agent::kUnset}};
  // The row's values win over the unset API_KEY, which lets a row set it, even to the empty
  // string.
  for (const auto& [name, value] : p.env) env[name] = withDir(value, dir_);
  Agent agent(env);
  if (p.stderrLine.empty()) {
    agent.WaitReady();
    // The three requests together show that the key was read without its line end and that the
    // check is on: an agent that had dropped the key would answer 200 to the other two as well.
    EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/", "", {{"X-Api-Key", "s3cret"}}).status, 200);
    EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/", "", {{"X-Api-Key", "wrong"}}).status, 401);
    EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/").status, 401);
    EXPECT_EQ(OwnStderr(agent).find("ERROR"), std::string::npos) << OwnStderr(agent);
  } else {
    EXPECT_EQ(agent.Process().Wait(10s), 1);
    // Compared as a whole, so a second message or a missing line end fails the row too.
    EXPECT_EQ(agent.Process().Stderr(), withDir(p.stderrLine, dir_));
    EXPECT_EQ(agent.Process().Stdout(), "");
  }
  // Holds for both outcomes: a message about a bad key file may name the file but must not quote
  // its content.
  EXPECT_EQ(agent.Process().Stderr().find("s3cret"), std::string::npos) << "the key was shown";
}

const std::string kOwnersAlone = "; the key must be its owner's alone\n";
const std::string kNoKey = ": holds no key; API_KEY='' is the way to switch the key check off\n";
// A request's value loses its surrounding blanks, so the key " s3cret" could never be equal to
// one. The rows also pin down that just one line end is taken off: "s3cret\n\n" keeps a newline
// and "s3cret\r" its carriage return, while "s3cret\r\n" is fine.
const std::string kUnmatchable =
    ": the key starts or ends with a blank or tab, or holds a control character; "
    "no request could ever match it\n";
const Env kFile{{"API_KEY_FILE", "$DIR/key"}};
const Env kCredentials{{"CREDENTIALS_DIRECTORY", "$DIR/creds"}};
const std::string kFileName = "ERROR: API_KEY_FILE \"$DIR/key\"";
const std::string kCredentialName = "ERROR: credential api-key \"$DIR/creds/api-key\"";

// The two sources differ in what they allow. An ACL that shows as group read is refused for
// API_KEY_FILE (0640) but accepted for the credential (0440), where only access by others is
// refused. For the conflict check, an empty API_KEY counts as given, an empty API_KEY_FILE does
// not, and neither does a credentials directory without api-key.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiKeySource,
    ::testing::Values(
        KeySource{"FileWithALineEnd", {{"key", 0600, "s3cret\n"}}, kFile, ""},
        KeySource{"FileWithoutALineEnd", {{"key", 0400, "s3cret"}}, kFile, ""},
        KeySource{"FileWithACrLf", {{"key", 0600, "s3cret\r\n"}}, kFile, ""},
        KeySource{"FileVariableEmptyLeavesApiKey", {}, {{"API_KEY_FILE", ""}, {"API_KEY", "s3cret"}}, ""},
        KeySource{"FileVariableEmptyWithoutApiKey",
                  {},
                  {{"API_KEY_FILE", ""}},
                  "ERROR: API_KEY not set, to disable set API_KEY=''\n"},
        KeySource{"FileReadableByItsGroup",
                  {{"key", 0640, "s3cret\n"}},
                  kFile,
                  kFileName + ": its group or others may read or write it (mode 0640)" + kOwnersAlone},
        KeySource{"FileReadableByOthers",
                  {{"key", 0604, "s3cret\n"}},
                  kFile,
                  kFileName + ": its group or others may read or write it (mode 0604)" + kOwnersAlone},
        KeySource{"FileWritableByItsGroup",
                  {{"key", 0620, "s3cret\n"}},
                  kFile,
                  kFileName + ": its group or others may read or write it (mode 0620)" + kOwnersAlone},
        KeySource{"FileEmpty", {{"key", 0600, ""}}, kFile, kFileName + kNoKey},
        KeySource{"FileOfALineEnd", {{"key", 0600, "\r\n"}}, kFile, kFileName + kNoKey},
        KeySource{"FileMissing", {}, kFile, kFileName + ": No such file or directory\n"},
        KeySource{"FileADirectory", {{"key/", 0700, ""}}, kFile, kFileName + ": not a regular file\n"},
        KeySource{"FileKeyWithALeadingBlank", {{"key", 0600, " s3cret\n"}}, kFile, kFileName + kUnmatchable},
        KeySource{"FileWithTwoLineEnds", {{"key", 0600, "s3cret\n\n"}}, kFile, kFileName + kUnmatchable},
        KeySource{
            "FileEndingInACarriageReturn", {{"key", 0600, "s3cret\r"}}, kFile, kFileName + kUnmatchable},
        KeySource{"FileSharedThroughAnAcl",
                  {{"key", 0600, "s3cret\n", true}},
                  kFile,
                  kFileName + ": its group or others may read or write it (mode 0640)" + kOwnersAlone},
        KeySource{"FileAndApiKey",
                  {{"key", 0600, "s3cret\n"}},
                  {{"API_KEY_FILE", "$DIR/key"}, {"API_KEY", "s3cret"}},
                  "ERROR: the key is given in more than one place (API_KEY, API_KEY_FILE); keep one\n"},
        KeySource{"FileAndEmptyApiKey",
                  {{"key", 0600, "s3cret\n"}},
                  {{"API_KEY_FILE", "$DIR/key"}, {"API_KEY", ""}},
                  "ERROR: the key is given in more than one place (API_KEY, API_KEY_FILE); keep one\n"},
        // systemd's two layouts: 0400 owned by the service's user, or owned
        // by root with an ACL for that user, which shows as 0440.
        KeySource{"Credential", {{"creds/api-key", 0400, "s3cret\n"}}, kCredentials, ""},
        KeySource{"CredentialWithAnAcl", {{"creds/api-key", 0400, "s3cret\n", true}}, kCredentials, ""},
        KeySource{"CredentialsWithoutTheKey",
                  {{"creds/agent.key", 0400, "not the key"}},
                  {{"CREDENTIALS_DIRECTORY", "$DIR/creds"}, {"API_KEY", "s3cret"}},
                  ""},
        KeySource{"CredentialReadableByOthers",
                  {{"creds/api-key", 0444, "s3cret\n"}},
                  kCredentials,
                  kCredentialName + ": others may read or write it (mode 0444)" + kOwnersAlone},
        KeySource{"CredentialEmpty", {{"creds/api-key", 0400, ""}}, kCredentials, kCredentialName + kNoKey},
        KeySource{
            "CredentialAndApiKey",
            {{"creds/api-key", 0400, "s3cret\n"}},
            {{"CREDENTIALS_DIRECTORY", "$DIR/creds"}, {"API_KEY", "s3cret"}},
            "ERROR: the key is given in more than one place (API_KEY, the credential api-key); keep one\n"},
        KeySource{"CredentialAndFile",
                  {{"creds/api-key", 0400, "s3cret\n"}, {"key", 0600, "s3cret\n"}},
                  {{"CREDENTIALS_DIRECTORY", "$DIR/creds"}, {"API_KEY_FILE", "$DIR/key"}},
                  "ERROR: the key is given in more than one place (API_KEY_FILE, the credential api-key); "
                  "keep one\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
