// The server as a remote administrator reaches it: the proof that a client
// still reaches the server after a guarded interface change, against the
// built qiro-webapi serve over real connections.
#include <poll.h>
#include <sys/socket.h>

#include <string>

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
  EXPECT_NE(BodyOf(refused)["error"]["detail"].asString().find("new connection"), std::string::npos);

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
  res = client.Post("/webapi/interface-change", R"({"interface":"eth0"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string id = ParseJson(res->body)["data"]["change_id"].asString();
  res = Client().Post("/webapi/interface-change/keep", R"({"change_id":")" + id + R"("})",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

}  // namespace
