// qiro-webapi call against servers over HTTP(S): one server answers as the
// local call does, several are asked at once and answer a line each, and
// every failure exits with its documented status. The servers are the built
// qiro-webapi serve on copies of the sample appliance, on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testing_support::ParseJson;

// The outcome of one command run. The status starts at -1, so a run that was never filled in
// matches none of the expected exit statuses.
struct CliRun {
  int status = -1;
  std::string out, err;
};

// Makes one argument a single shell word by wrapping it in single quotes, inside which the shell
// expands nothing. A single quote in the argument closes the quoted part, adds an escaped quote
// and opens a new part: it's becomes 'it'\''s'. Requests such as target=["port_forward"] need
// this, or the shell would strip their double quotes and treat the brackets as a pattern.
std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Gives each test its own temporary directory, which holds the server roots, their logs, the token
// and hosts files and the captured output. Every server started is recorded in servers_, so that
// TearDown can stop it even when a test ends early at a failed assertion.
class RemoteCallTest : public ::testing::Test {
 protected:
  struct Server {
    std::string root;
    pid_t pid = 0;
    // Ends with a slash, and stays empty when the server's first line did not have the expected
    // form. Tests check it before they use it.
    std::string url;
    std::string token_file;
  };

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qiro-remote-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Servers and the services they started are stopped while their roots still exist; removing
    // the directory first would pull the files away from running programs.
    for (Server& s : servers_) {
      if (s.pid > 0) testing_support::StopProgram(s.pid);
      testing_support::StopRecordedServices(s.root);
    }
    testing_support::Shell("rm -rf '" + dir_ + "'");
  }

  // Starts a server on a fresh copy of the sample; `extra` options added.
  const Server& StartServer(const std::vector<std::string>& extra = {}) {
    Server s;
    // The count of servers recorded so far numbers the root: root0, root1, root2. It stays unique
    // because each call records its server before returning.
    s.root = dir_ + "/root" + std::to_string(servers_.size());
    EXPECT_EQ(testing_support::Shell("cp -R '" QIRO_SOURCE_DIR "/examples/appliance' '" + s.root +
                                     "'"),
              0);
    // Port 0 lets the system choose a free port, so several servers can run side by side. The port
    // chosen is known only from the line the server prints.
    std::vector<std::string> args = {QIRO_BINARY_DIR "/bin/qiro-webapi", "serve", "--root",
                                     s.root, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing_support::Started started =
        testing_support::StartProgram(args, s.root + ".log");
    s.pid = started.pid;
    static const std::regex kServing(R"(qiro-webapi: serving .* on (https?)://127\.0\.0\.1:([0-9]+)/#.*)");
    std::smatch m;
    // An expectation and not an assertion, since fatal assertions work only in functions returning
    // void. Going on also means the process is still recorded below and gets stopped.
    EXPECT_TRUE(std::regex_match(started.first_line, m, kServing))
        << started.first_line << testing_support::ReadText(s.root + ".log");
    if (!m.empty()) s.url = std::string(m[1]) + "://127.0.0.1:" + std::string(m[2]) + "/";
    s.token_file = s.root + "/etc/webapi.token";
    servers_.push_back(s);
    // The reference points into the vector and may dangle once another server is added, so tests
    // that start several keep copies.
    return servers_.back();
  }

  // Runs the built command through the shell and waits for it. QIRO_ROOT is removed from its
  // environment so that a value set by the caller cannot influence the call. Each run overwrites
  // the same two output files, which are therefore read before returning.
  CliRun Cli(const std::vector<std::string>& args) {
    std::string line = "env -u QIRO_ROOT " + Quote(QIRO_BINARY_DIR "/bin/qiro-webapi");
    for (const std::string& arg : args) line += " " + Quote(arg);
    line += " >" + dir_ + "/out 2>" + dir_ + "/err";
    CliRun run;
    run.status = testing_support::Shell(line);
    run.out = testing_support::ReadText(dir_ + "/out");
    run.err = testing_support::ReadText(dir_ + "/err");
    return run;
  }

  std::string dir_;
  std::vector<Server> servers_;
};

TEST_F(RemoteCallTest, OneServerAnswersAsTheLocalCallAndExitsByClass) {
  const Server a = StartServer();
  ASSERT_FALSE(a.url.empty());
  const std::string token = testing_support::ReadToken(a.token_file);
  CliRun remote = Cli({"call", "--url", a.url, "--token-file", a.token_file,
                    "QIRO.Core.Service.PortInfo", "1", "load", R"(target=["port_forward"])"});
  // The local call works on the same root the server serves, so both outputs can be compared byte
  // for byte.
  const CliRun local = Cli({"call", "--root", a.root, "QIRO.Core.Service.PortInfo", "1", "load",
                         R"(target=["port_forward"])"});
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.out, local.out);
  EXPECT_TRUE(ParseJson(remote.out)["success"].asBool());
  EXPECT_EQ(remote.err, "");
  // A token file others may read is used, with a warning.
  ASSERT_EQ(testing_support::Shell("cp '" + a.token_file + "' '" + dir_ + "/open.token' && chmod 644 '" +
                                   dir_ + "/open.token'"),
            0);
  const CliRun open = Cli({"call", "--url", a.url, "--token-file", dir_ + "/open.token",
                           "QIRO.Core.Service.Conf", "1", "get"});
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.err, "qiro-webapi: " + dir_ + "/open.token may be read by other users; chmod 600 it\n");

  testing_support::WriteText(dir_ + "/wrong.token", "not-the-token\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    // Text the error output must contain. An empty string is found in any output, so those cases
    // check the status alone.
    std::string err_has;
  } const kCases[] = {
      // The module's own errors, by class.
      {{"--url", a.url, "--token-file", a.token_file, "QIRO.Core.Service.Log", "1", "get",
        "service_id=nosuch"}, 65, ""},
      {{"--url", a.url, "--token-file", a.token_file, "QIRO.Nothing", "1", "get"}, 66, ""},
      // The host's refusals.
      {{"--url", a.url, "--token-file", dir_ + "/wrong.token", "QIRO.Core.Service.Conf", "1",
        "get"}, 77, ""},
      // No server, no usable token file, no usable URL.
      {{"--url", "http://127.0.0.1:1/", "--token-file", a.token_file, "QIRO.Core.Service.Conf",
        "1", "get"}, 69, "cannot connect to http://127.0.0.1:1/"},
      {{"--url", a.url, "--token-file", dir_ + "/none", "QIRO.Core.Service.Conf", "1", "get"},
       78, "cannot read the token file"},
      {{"--url", "ftp://x/", "--token-file", a.token_file, "QIRO.Core.Service.Conf", "1", "get"},
       78, "must start with http:// or https://"},
      // A token file belongs to the --url before it.
      {{"--token-file", a.token_file, "--url", a.url, "QIRO.Core.Service.Conf", "1", "get"}, 2,
       "belongs to the --url before it"},
      {{"--url", a.url, "QIRO.Core.Service.Conf", "1", "get"}, 2, "needs a --token-file"},
      {{"--url", a.url, "--token-file", a.token_file, "--root", a.root, "QIRO.Core.Service.Conf",
        "1", "get"}, 2, "for a local call"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, c.status) << c.args[1] << " " << c.args.back() << "\n" << run.err;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    // The token is sent, never shown.
    EXPECT_EQ(run.out.find(token), std::string::npos);
    EXPECT_EQ(run.err.find(token), std::string::npos);
  }
  // A change made remotely is the server's: it is in its activity record.
  remote = Cli({"call", "--url", a.url, "--token-file", a.token_file, "QIRO.Core.Service", "1",
                "control", R"(service=[{"service_id":"ftpd","action":"stop"}])"});
  EXPECT_EQ(remote.status, 0) << remote.out << remote.err;
  EXPECT_NE(testing_support::ReadText(a.root + "/var/log/webapi-activity.jsonl")
                .find(R"("client":"127.0.0.1")"),
            std::string::npos);
}

TEST_F(RemoteCallTest, SeveralServersAnswerALineEachNamingTheirUrl) {
  const Server a = StartServer(), b = StartServer(), c = StartServer();
  ASSERT_FALSE(a.url.empty() || b.url.empty() || c.url.empty());
  const std::string dead = "http://127.0.0.1:1/";
  // The file mixes a comment, an empty line and fields separated by one space, two spaces and a
  // tab, and must still name the same four servers as the options below. The dead server stands
  // before the last one, which shows that a failure does not keep later servers from answering.
  testing_support::WriteText(dir_ + "/hosts",
                             "# the fleet\n" + a.url + " " + a.token_file + "\n\n" + b.url + " " +
                                 b.token_file + "\n" + dead + "  " + a.token_file + "\n" + c.url +
                                 "\t" + c.token_file + "\n");
  const std::vector<std::string> request = {"QIRO.Core.Service", "1", "get", "service_id=rsyncd"};
  // The dead server gets a token file too, because a --url without one ends the command with
  // status 2 before anything is asked.
  std::vector<std::string> by_url = {"call", "--url", a.url, "--token-file", a.token_file,
                                     "--url", b.url, "--token-file", b.token_file,
                                     "--url", dead, "--token-file", a.token_file,
                                     "--url", c.url, "--token-file", c.token_file};
  by_url.insert(by_url.end(), request.begin(), request.end());
  std::vector<std::string> by_file = {"call", "--hosts", dir_ + "/hosts"};
  by_file.insert(by_file.end(), request.begin(), request.end());
  for (const auto& args : {by_url, by_file}) {
    const CliRun run = Cli(args);
    // The dead server fails the command with its status; the others answer.
    EXPECT_EQ(run.status, 69) << args[1] << "\n" << run.out << run.err;
    std::istringstream lines(run.out);
    std::string line;
    // Collected as a set, so the test does not depend on the order in which the servers answer.
    std::set<std::string> urls;
    while (std::getline(lines, line)) {
      const Json::Value answer = ParseJson(line);
      ASSERT_TRUE(answer.isObject()) << line;
      urls.insert(answer["url"].asString());
      if (answer["url"].asString() == dead) {
        EXPECT_EQ(answer["exit"].asInt(), 69);
        EXPECT_NE(answer["unreachable"].asString().find("cannot connect"), std::string::npos);
        // Without an answer from the server there is no module result to report, so the line
        // carries only the failure and its status.
        EXPECT_FALSE(answer.isMember("success"));
      } else {
        EXPECT_EQ(answer["exit"].asInt(), 0) << line;
        EXPECT_TRUE(answer["success"].asBool()) << line;
        EXPECT_EQ(answer["data"]["service"][0]["service_id"].asString(), "rsyncd");
      }
    }
    // The checks in the loop pass when a line is missing; this one requires a line from each of
    // the four servers.
    EXPECT_EQ(urls, (std::set<std::string>{a.url, b.url, c.url, dead})) << run.out;
  }
  // A line with a URL but no token file is a usage error, reported with the file name and line
  // number.
  testing_support::WriteText(dir_ + "/bad-hosts", a.url + "\n");
  const CliRun bad = Cli({"call", "--hosts", dir_ + "/bad-hosts", "QIRO.Core.Service", "1", "get"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("bad-hosts:1: a line is URL TOKEN_FILE [CACERT_FILE]"), std::string::npos)
      << bad.err;
}

TEST_F(RemoteCallTest, HttpsIsCheckedAgainstTheCaFileGiven) {
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  ASSERT_EQ(testing_support::Shell(
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                key + "' -out '" + cert + "' 2>/dev/null"),
            0);
  const Server s = StartServer({"--tls-cert", cert, "--tls-key", key});
  ASSERT_EQ(s.url.compare(0, 8, "https://"), 0) << s.url;
  const std::string by_name = "https://localhost:" + s.url.substr(s.url.rfind(':') + 1);
  CliRun run = Cli({"call", "--url", s.url, "--token-file", s.token_file, "--cacert", cert,
                 "QIRO.Core.Service.Conf", "1", "get"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ParseJson(run.out)["success"].asBool());
  run = Cli({"call", "--url", by_name, "--token-file", s.token_file, "--cacert", cert,
             "QIRO.Core.Service.Conf", "1", "get"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Not trusted by the system's CAs: refused before any request is sent.
  run = Cli({"call", "--url", s.url, "--token-file", s.token_file, "QIRO.Core.Service.Conf", "1",
             "get"});
  // A failed TLS handshake shares its status with a server that cannot be reached; the error text
  // tells them apart.
  EXPECT_EQ(run.status, 69);
  EXPECT_NE(run.err.find("TLS with"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
