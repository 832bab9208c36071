// qiro-webapi call and list, driven as a user would.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::ParseJson;

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class CliTest : public testing_support::RootTest {
 protected:
  CliRun Cli(const std::vector<std::string>& args) {
    std::string line = Quote(QIRO_BINARY_DIR "/bin/qiro-webapi");
    for (const std::string& arg : args) line += " " + Quote(arg);
    line += " >" + Path("cli.out") + " 2>" + Path("cli.err");
    CliRun run;
    run.status = testing_support::Shell(line);
    run.out = Read("cli.out");
    run.err = Read("cli.err");
    return run;
  }
  CliRun Call(std::vector<std::string> args) {
    args.insert(args.begin(), {"call", "--root", root_});
    return Cli(args);
  }
};

TEST_F(CliTest, ListPrintsTheTableInOrder) {
  const CliRun run = Cli({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "QIRO.Core.Service 1 get\nQIRO.Core.Service 1 control\n"
            "QIRO.Core.Service.PortInfo 1 load\nQIRO.Core.Service.Conf 1 get\n"
            "QIRO.Core.Service.Conf 1 set\nQIRO.Core.Service.Log 1 get\n");
}

TEST_F(CliTest, CallAnswersOneJsonLine) {
  const CliRun run = Call({"QIRO.Core.Service", "1", "get", "service_id=samba",
                        R"(additional=["status","port_info"])"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  const Json::Value answer = ParseJson(run.out);
  EXPECT_TRUE(answer["success"].asBool());
  EXPECT_EQ(answer["data"]["service"][0]["display_name"].asString(), "Microsoft Networking");
  EXPECT_EQ(answer["data"]["service"][0]["additional"]["status"].asString(), "enable");
  // A JSON string and the bare text are the same value.
  EXPECT_EQ(Call({"QIRO.Core.Service", "1", "get", R"(service_id="samba")",
                  R"(additional=["status","port_info"])"})
                .out,
            run.out);
}

TEST_F(CliTest, LanguageChangesTheTexts) {
  const CliRun run = Call({"--lang", "de", "QIRO.Core.Service", "1", "get", R"(service_id=["samba","ftpd"])"});
  const Json::Value answer = ParseJson(run.out);
  EXPECT_EQ(answer["data"]["service"][0]["display_name"].asString(), "FTP-Server");
  EXPECT_EQ(answer["data"]["service"][1]["display_name"].asString(), "Microsoft-Netzwerk");
}

TEST_F(CliTest, ErrorsExitOneAndLogLinesGoToStandardError) {
  CliRun run = Call({"QIRO.Core.Service.Conf", "1", "set", "service_fw_target_interface=eth9"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ParseJson(run.out), ParseJson(R"({"success":false,"error":{"code":2502,"detail":null}})"));
  EXPECT_NE(run.err.find("serviceman:"), std::string::npos);
  EXPECT_NE(run.err.find(" interface not found"), std::string::npos);

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"QIRO.Nothing", "1", "get"}, {"QIRO.Core.Service", "2", "get"},
           {"QIRO.Core.Service", "1", "nothing"}}) {
    run = Call(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ParseJson(run.out)["error"]["code"].asInt(), 404) << args[0] << args[1] << args[2];
  }
  run = Call({"QIRO.Core.Service", "1", "get", "service_id=\xff"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ParseJson(run.out)["error"]["code"].asInt(), 400);
}

TEST_F(CliTest, MalformedCommandLinesExitTwoWithUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"call"}, {"call", "QIRO.Core.Service", "1"},
           {"call", "QIRO.Core.Service", "one", "get"},
           {"call", "QIRO.Core.Service", "1", "get", "novalue"},
           {"call", "QIRO.Core.Service", "1", "get", "=x"}, {"call", "--root"}, {"list", "x"}}) {
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_NE(run.err.find("usage: qiro-webapi call"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliTest, StateIsSeenByTheNextCall) {
  EXPECT_EQ(Call({"QIRO.Core.Service.Conf", "1", "set", "service_fw_target_interface=eth1"}).status, 0);
  EXPECT_EQ(ParseJson(Call({"QIRO.Core.Service.Conf", "1", "get"}).out)["data"],
            ParseJson(R"({"service_fw_target_interface":"eth1"})"));
  EXPECT_EQ(Call({"QIRO.Core.Service", "1", "control",
                  R"(service=[{"service_id":"ftpd","action":"start"}])"})
                .status,
            0);
  const Json::Value answer =
      ParseJson(Call({"QIRO.Core.Service", "1", "get", "service_id=ftpd", R"(additional=["status"])"}).out);
  EXPECT_EQ(answer["data"]["service"][0]["additional"]["status"].asString(), "enable");
  EXPECT_TRUE(answer["data"]["service"][0]["enable"].asBool());
}

TEST_F(CliTest, EveryMethodAnswersOnTheFixture) {
  SetFaults("QLIBServiceStart ftpd\n");
  const CliRun control = Call({"QIRO.Core.Service", "1", "control",
                            R"(service=[{"service_id":"ftpd","action":"start"}])"});
  EXPECT_EQ(control.status, 1);
  EXPECT_EQ(ParseJson(control.out)["error"],
            ParseJson(R"({"code":2505,"detail":{"start":["FTP Server"]}})"));
  const CliRun load = Call({"QIRO.Core.Service.PortInfo", "1", "load", R"(target=["port_forward"])"});
  EXPECT_EQ(load.status, 0);
  EXPECT_EQ(ParseJson(load.out)["data"]["port_info"][0]["port_id"].asString(), "samba_smb");
}

}  // namespace
