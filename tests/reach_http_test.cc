// The server as a remote administrator reaches it: the proof that a client
// still reaches the server after a guarded interface change, against the
// built qiro-webapi serve over real connections.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "server_fixture.h"

namespace {

using testing_support::ParseJson;
using testing_support::RawConnection;

class ReachTest : public testing_support::ServerTest {
 protected:
  // A request's head up to (not including) its last fields: the rest is
  // sent later, so that the connection is busy reading a head meanwhile.
  static std::string HeadStart(const std::string& verb, const std::string& path) {
    return verb + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  }
  std::string HeadEnd(const std::string& body = "") const {
    std::string end = "Authorization: Bearer " + token_ + "\r\n";
    if (!body.empty()) {
      end += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    return end + "\r\n" + body;
  }
  static Json::Value BodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? Json::Value() : ParseJson(answer.substr(end + 4));
  }
  static bool SaysClose(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n")).find("\r\nConnection: close") !=
           std::string::npos;
  }
  // Whether the server has closed `connection` within `ms`.
  static bool ClosedByServer(const RawConnection& connection, int ms) {
    pollfd p{connection.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char byte;
    return recv(connection.fd(), &byte, 1, MSG_PEEK) == 0;
  }
};

// An answer on a connection the firewall let in before the change proves
// nothing: only a request on a connection accepted after it counts, and a
// keep is taken only from an address that made one.
TEST_F(ReachTest, OnlyAConnectionOpenedAfterTheChangeProvesTheClientReachesTheServer) {
  ASSERT_TRUE(Start()) << Log();
  // Before the change: one keep-alive connection between requests, and
  // three in the middle of a request's head.
  RawConnection idle(port_);
  ASSERT_TRUE(idle.Send(HeadStart("GET", "/webapi/interface-change") + HeadEnd()));
  ASSERT_EQ(testing_support::StatusCodes(idle.ReadAnswers(1, 5)), std::vector<int>{200});
  RawConnection old_probe(port_), old_keep(port_), later_keep(port_);
  ASSERT_TRUE(old_probe.Send(HeadStart("GET", "/webapi/interface-change/probe")));
  ASSERT_TRUE(old_keep.Send(HeadStart("POST", "/webapi/interface-change/keep")));
  ASSERT_TRUE(later_keep.Send(HeadStart("POST", "/webapi/interface-change/keep")));

  RawConnection changer(port_);
  ASSERT_TRUE(changer.Send(HeadStart("POST", "/webapi/interface-change") +
                           HeadEnd(R"({"interface":"eth1","keep_seconds":60})")));
  const std::string changed = changer.ReadAnswers(1, 5);
  const Json::Value change = BodyOf(changed);
  ASSERT_TRUE(change["success"].asBool()) << changed;
  const std::string id = change["data"]["change_id"].asString();
  EXPECT_TRUE(SaysClose(changed)) << changed;
  EXPECT_TRUE(ClosedByServer(changer, 2000));
  EXPECT_TRUE(ClosedByServer(idle, 2000)) << "an idle keep-alive connection stayed open";

  // A probe on a connection opened before the change: not proof, and its
  // connection ends so that the next probe opens a new one.
  ASSERT_TRUE(old_probe.Send(HeadEnd()));
  const std::string stale = old_probe.ReadAnswers(1, 5);
  EXPECT_EQ(BodyOf(stale)["data"]["change_id"].asString(), id) << stale;
  EXPECT_EQ(BodyOf(stale)["data"]["new_connection"], Json::Value(false)) << stale;
  EXPECT_TRUE(SaysClose(stale)) << stale;

  const std::string keep_body = R"({"change_id":")" + id + R"("})";
  ASSERT_TRUE(old_keep.Send(HeadEnd(keep_body)));
  const std::string refused = old_keep.ReadAnswers(1, 5);
  EXPECT_EQ(testing_support::StatusCodes(refused), std::vector<int>{409}) << refused;
  EXPECT_NE(BodyOf(refused)["error"]["detail"].asString().find("new connection"),
            std::string::npos);

  RawConnection fresh(port_);
  ASSERT_TRUE(fresh.Send(HeadStart("GET", "/webapi/interface-change/probe") + HeadEnd()));
  const std::string proof = fresh.ReadAnswers(1, 5);
  EXPECT_EQ(BodyOf(proof)["data"]["new_connection"], Json::Value(true)) << proof;
  EXPECT_TRUE(SaysClose(proof)) << proof;

  // The address has proven itself: its keep counts, whatever it comes on.
  ASSERT_TRUE(later_keep.Send(HeadEnd(keep_body)));
  const std::string kept = later_keep.ReadAnswers(1, 5);
  EXPECT_EQ(testing_support::StatusCodes(kept), std::vector<int>{200}) << kept;
  auto conf = Post(R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})");
  EXPECT_EQ(conf.second["data"]["service_fw_target_interface"].asString(), "eth1");
}

// A script's keep comes on a connection of its own, made after the change:
// that is its proof. With nothing waiting the probe says so.
TEST_F(ReachTest, AKeepOnANewConnectionIsItsOwnProof) {
  ASSERT_TRUE(Start()) << Log();
  auto client = Client();
  auto res = client.Get("/webapi/interface-change/probe");
  ASSERT_TRUE(res);
  EXPECT_TRUE(ParseJson(res->body)["data"]["new_connection"].isNull()) << res->body;
  // Plain HTTP cannot make a browser keep to HTTPS; the header is HTTPS's.
  EXPECT_FALSE(res->has_header("Strict-Transport-Security"));
  res = client.Post("/webapi/interface-change", R"({"interface":"eth0"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string id = ParseJson(res->body)["data"]["change_id"].asString();
  res = Client().Post("/webapi/interface-change/keep", R"({"change_id":")" + id + R"("})",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// HTTPS with certificates made for the test.
class TlsReachTest : public ReachTest {
 protected:
  // A self-signed certificate for 127.0.0.1 with subject CN=`name`, and its
  // key (mode 0600).
  void MakeCert(const std::string& name, const std::string& cert, const std::string& key) {
    ASSERT_EQ(testing_support::Shell(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-days 2 -subj /CN=" + name +
                  " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                  "' 2>/dev/null && chmod 0600 '" + key + "'"),
              0);
  }
  // The output of `command`.
  static std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
  }
  // The status of a Conf get with `bearer` and Host `host`.
  std::string Status(const std::string& bearer, const std::string& host = "127.0.0.1") {
    return Output("curl -sk --max-time 5 -o /dev/null -w '%{http_code}' -H 'Host: " + host +
                  "' -H 'Authorization: Bearer " + bearer + "' 'https://127.0.0.1:" +
                  std::to_string(port_) +
                  "/webapi?api=QIRO.Core.Service.Conf&version=1&method=get'");
  }
  // The subject of the certificate a new handshake is given.
  std::string Subject() {
    return Output("echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                  " 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
  }
  // Sends SIGHUP and waits for the reload's lines (the count of "reload:"
  // lines in the log grows).
  void Reload() {
    const size_t before = Count(Log(), "reload: ");
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
    for (int i = 0; i < 100 && Count(Log(), "reload: ") == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(Count(Log(), "reload: "), before) << Log();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }
};

// The key must be the server's alone: readable by a group (a metrics
// scraper's) or by others, it stops the start with the file and its mode.
TEST_F(TlsReachTest, AKeyReadableByGroupOrOthersIsRefusedNamingTheFileAndItsMode) {
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  MakeCert("localhost", cert, key);
  struct Case {
    mode_t mode;
    bool starts;
  };
  const Case kCases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0644, false}};
  for (const Case& c : kCases) {
    ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(Start({"--tls-cert", cert, "--tls-key", key}), c.starts) << mode << Log();
    if (c.starts) {
      EXPECT_EQ(Stop(), 0);
      continue;
    }
    EXPECT_EQ(exit_status_, 1) << mode;
    EXPECT_NE(Log().find("the key " + key + " is readable by group or others (mode " + mode + ")"),
              std::string::npos)
        << Log();
  }
}

// SIGHUP reads the token files, the allowed host names and the certificate
// and key again, says what changed, and never ends the server; a bad new
// file keeps the value held before and says why.
TEST_F(TlsReachTest, SighupReloadsTokensHostNamesAndCertificateAndKeepsWhatIsBad) {
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  MakeCert("first", cert, key);
  ASSERT_TRUE(Start({"--tls-cert", cert, "--tls-key", key})) << Log();
  const std::string viewer_file = root_ + "/etc/webapi-viewer.token";
  const std::string old_admin = token_, old_viewer = testing_support::ReadToken(viewer_file);
  EXPECT_EQ(Status(old_admin), "200");
  EXPECT_EQ(Status(old_admin, "nas.example.test"), "421");
  EXPECT_NE(Subject().find("CN = first"), std::string::npos) << Subject();
  // Every answer over HTTPS, the engine's own refusals and the page too,
  // tells the browser to keep to HTTPS.
  for (const char* path : {"/", "/webapi/nothing-here", "/webapi"}) {
    EXPECT_NE(Output("curl -sk --max-time 5 -D - -o /dev/null https://127.0.0.1:" +
                     std::to_string(port_) + std::string(path))
                  .find("\r\nStrict-Transport-Security: max-age=31536000\r\n"),
              std::string::npos)
        << path;
  }

  // A session from the sign-in code the server printed.
  const Json::Value signed_in = ParseJson(Output(
      "curl -sk --max-time 5 -H 'Content-Type: application/json' --data '{\"code\":\"" + code_ +
      "\"}' https://127.0.0.1:" + std::to_string(port_) + "/webapi/session"));
  const std::string session = signed_in["data"]["token"].asString();
  ASSERT_FALSE(session.empty()) << signed_in.toStyledString();
  EXPECT_EQ(Status(session), "200");

  // New files of every kind, then SIGHUP.
  const std::string admin(64, 'a'), viewer(64, 'b');
  const auto write_token = [](const std::string& path, const std::string& token, mode_t mode) {
    testing_support::WriteText(path, token + "\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  write_token(root_ + "/etc/webapi.token", admin, 0600);
  write_token(viewer_file, viewer, 0640);
  testing_support::WriteText(root_ + "/etc/webapi-allowed-hosts",
                             "# the names of this machine\nNAS.example.test\n\n");
  MakeCert("second", cert, key);
  Reload();
  const std::string log = Log();
  for (const char* said : {"reload: changed the administrator's token",
                           "every session from a sign-in code ended",
                           "reload: changed the viewer's token",
                           "reload: changed allowed host names of", "added nas.example.test",
                           "reload: changed the TLS certificate and key (/CN=second"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  }
  EXPECT_EQ(log.find(admin), std::string::npos) << "a token in the log";
  EXPECT_EQ(Status(old_admin), "401");
  EXPECT_EQ(Status(old_viewer), "401");
  EXPECT_EQ(Status(session), "401");
  EXPECT_EQ(Status(admin), "200");
  EXPECT_EQ(Status(viewer), "200");
  EXPECT_EQ(Status(admin, "nas.example.test:5443"), "200");
  EXPECT_NE(Subject().find("CN = second"), std::string::npos) << Subject();

  // Bad new files: each keeps what the server holds, and the log says why.
  write_token(root_ + "/etc/webapi.token", std::string(64, 'c'), 0644);
  testing_support::WriteText(root_ + "/etc/webapi-allowed-hosts", "nas.example.test\nbad name\n");
  ASSERT_EQ(testing_support::Shell("cp -p '" + cert + "' '" + cert + ".second' && cp -p '" + key +
                                   "' '" + key + ".second'"),
            0);
  MakeCert("third", cert, key);
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  Reload();
  const std::string later = Log().substr(log.size());
  for (const char* said : {"; the administrator's token stays",
                           "webapi-allowed-hosts:2: not a host name or address; the allowed host "
                           "names stay",
                           "is readable by group or others (mode 0640)",
                           "; the certificate and key stay"}) {
    EXPECT_NE(later.find(said), std::string::npos) << said << "\n" << later;
  }
  EXPECT_EQ(Status(admin), "200");
  EXPECT_EQ(Status(admin, "nas.example.test"), "200");
  EXPECT_NE(Subject().find("CN = second"), std::string::npos) << Subject();
  // The files as the server holds them again: nothing changed, and it says so.
  write_token(root_ + "/etc/webapi.token", admin, 0600);
  testing_support::WriteText(root_ + "/etc/webapi-allowed-hosts", "nas.example.test\n");
  ASSERT_EQ(testing_support::Shell("cp -p '" + cert + ".second' '" + cert + "' && cp -p '" + key +
                                   ".second' '" + key + "'"),
            0);
  const size_t before = Log().size();
  Reload();
  EXPECT_NE(Log().substr(before).find("reload: nothing changed"), std::string::npos) << Log();
  EXPECT_EQ(Stop(), 0) << Log();
}

}  // namespace
