// qiro-webapi serve, driven over HTTP with a real client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;

// Drives a running server process over HTTP with cpp-httplib clients and checks statuses, JSON
// bodies, headers, log lines and files under the server's root. A test first puts any files or
// environment variables the server needs in place, then calls Start(), after which port_, token_
// and pid_ describe the running process. Client() and Post() carry the admin token, while tests
// about access build their own httplib::Client. Within one test the requests share the server's
// state, so their order matters: a setting stored by one request is read back by a later one, and
// counters and log lines add up. Where a test calls Stop(), it expects exit status 0.
class HttpTest : public testing_support::ServerTest {};

// The steps depend on each other. The form post stores eth1, which the first batch entry must read
// back, and the batch's third entry stops ftpd, which its fourth must see as disabled. Reordering
// either pair breaks the checks below.
TEST_F(HttpTest, EveryMethodInEveryRequestForm) {
  ASSERT_TRUE(Start()) << Log();
  httplib::Client client = Client();
  // Query fields.
  auto res = client.Get(
      "/webapi?api=QIRO.Core.Service&version=1&method=get&service_id=samba&"
      "additional=%5B%22status%22%2C%22port_info%22%5D");
  // A httplib result holds no response when the connection itself failed, so it has to be asserted
  // before the first use of res->; going on would dereference nothing.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json::Value answer = ParseJson(res->body);
  EXPECT_EQ(answer["data"]["service"][0]["additional"]["port_info"].size(), 4u);
  // Form fields.
  res = client.Post("/webapi",
                    httplib::Params{{"api", "QIRO.Core.Service.Conf"}, {"version", "1"},
                                    {"method", "set"}, {"service_fw_target_interface", "eth1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(ParseJson(res->body), ParseJson(R"({"success":true,"data":null})"));
  // JSON object, and a batch answered in order.
  auto [status, batch] = Post(R"([
    {"api":"QIRO.Core.Service.Conf","version":1,"method":"get"},
    {"api":"QIRO.Core.Service.PortInfo","version":1,"method":"load","params":{"target":["port_forward"]}},
    {"api":"QIRO.Core.Service","version":1,"method":"control",
     "params":{"service":[{"service_id":"ftpd","action":"stop"}]}},
    {"api":"QIRO.Core.Service","version":1,"method":"get","params":{"service_id":"ftpd"}},
    {"api":"Nope","version":1,"method":"get"}])");
  // The batch as a whole is 200 although its last entry names an unknown API. That entry's own
  // error object carries the 404, and the entries before it keep their results.
  EXPECT_EQ(status, 200);
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch[0]["data"]["service_fw_target_interface"].asString(), "eth1");
  EXPECT_EQ(batch[1]["data"]["port_info"][0]["port_id"].asString(), "samba_smb");
  EXPECT_TRUE(batch[2]["success"].asBool());
  EXPECT_FALSE(batch[3]["data"]["service"][0]["enable"].asBool());
  EXPECT_EQ(batch[4]["error"]["code"].asInt(), 404);
  // The same call with looser types: the version is a string instead of a number and service_id an
  // array instead of a single string. Both must be accepted.
  auto [one_status, one] = Post(R"({"api":"QIRO.Core.Service","version":"1","method":"get",
      "params":{"service_id":["ntpd-server"]}})");
  EXPECT_EQ(one_status, 200);
  EXPECT_EQ(one["data"]["service"][0]["display_name"].asString(), "NTP Server");
  // Access and audit lines.
  const std::string log = Log();
  // The pattern stops at "ms=" because the duration that follows differs from run to run.
  EXPECT_NE(log.find("access client=127.0.0.1 api=\"QIRO.Core.Service.Conf\" method=\"set\" "
                     "version=1 code=ok ms="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(audit control services=["ftpd"] actions=["stop"] failed=null code=ok)"),
            std::string::npos)
      << log;
  // The token went out with the requests above, so this shows that logging a request does not copy
  // its credentials.
  EXPECT_EQ(log.find(token_), std::string::npos);
}

// Checks which language wins: a "lang" field in the request goes before the Accept-Language
// header, the header's entries are taken by weight among the languages that have texts, and
// English is the answer when nothing is asked for.
TEST_F(HttpTest, LanguageByLangAndByAcceptLanguage) {
  ASSERT_TRUE(Start()) << Log();
  // The outer JSON object is left open on purpose: each case closes it, either with a plain brace
  // or after adding a "lang" field.
  const std::string get = R"({"api":"QIRO.Core.Service","version":1,"method":"get",
      "params":{"service_id":"samba"})";
  struct Case {
    std::string body;
    const char* accept;
    const char* name;
  };
  // In the third case French ranks first but has no texts, so German at 0.5 is taken. In the
  // fourth German is listed first, yet English wins with 0.9 against 0.1, so the order of the list
  // alone does not decide.
  const Case kCases[] = {
      {get + R"(,"lang":"de"})", nullptr, "Microsoft-Netzwerk (SMB)"},
      {get + "}", "de-DE,de;q=0.9,en;q=0.8", "Microsoft-Netzwerk (SMB)"},
      {get + "}", "fr-FR, fr;q=0.9, de;q=0.5", "Microsoft-Netzwerk (SMB)"},
      {get + "}", "de;q=0.1, en;q=0.9", "Microsoft Networking (SMB)"},
      {get + R"(,"lang":"en"})", "de", "Microsoft Networking (SMB)"},
      {get + "}", nullptr, "Microsoft Networking (SMB)"},
  };
  for (const Case& c : kCases) {
    httplib::Headers headers;
    if (c.accept != nullptr) headers.emplace("Accept-Language", c.accept);
    auto [status, answer] = Post(c.body, headers);
    EXPECT_EQ(answer["data"]["service"][0]["display_name"].asString(), c.name)
        << (c.accept ? c.accept : "") << c.body;
  }
}

TEST_F(HttpTest, ThousandsOfLanguagesAskedForLeaveTheServerWhole) {
  // Each request names 32 valid languages no request named before: the
  // server looks up a file for each, thousands in all, more than a thread
  // keeps from request to request. Every answer comes, in the default
  // language, and the server ends cleanly (a sanitized build aborts on a
  // use of freed memory).
  ASSERT_TRUE(Start()) << Log();
  const std::string get = R"({"api":"QIRO.Core.Service","version":1,"method":"get",
      "params":{"service_id":"samba"}})";
  // Counts on across requests, so no tag comes twice. 160 requests of 32 languages need 5120 tags,
  // and the scheme below gives 26 * 26 * 26 = 17576 before it repeats.
  int tag = 0;
  for (int request = 0; request < 160; ++request) {
    std::string accept;
    // Only k, raised when a language is accepted, ends the loop; tag moves on at each pass. A
    // skipped language therefore costs a tag but not a place, and each header still names exactly
    // 32.
    for (int k = 0; k < 32; ++tag) {
      // The first letter changes fastest: tag 0 gives aa-AZ, tag 1 ba-AZ, tag 26 ab-AZ and tag 676
      // aa-BZ. The closing '\0' is needed because the array is used as a C string below.
      const char language[] = {static_cast<char>('a' + tag % 26),
                               static_cast<char>('a' + tag / 26 % 26), '-',
                               static_cast<char>('A' + tag / 676 % 26), 'Z', '\0'};
      // Languages with texts (German, English) would be chosen.
      if (std::string(language, 2) == "de" || std::string(language, 2) == "en") continue;
      accept += std::string(k++ == 0 ? "" : ",") + language;
    }
    auto [status, answer] = Post(get, {{"Accept-Language", accept}});
    ASSERT_EQ(status, 200) << "request " << request << "\n" << Log();
    EXPECT_EQ(answer["data"]["service"][0]["display_name"].asString(),
              "Microsoft Networking (SMB)");
  }
  EXPECT_EQ(Stop(), 0) << Log();
}

// Sends a control request that would change something with missing, wrong or misplaced
// credentials, then uses the real token to look for traces of it in the service's setting and in
// the log.
TEST_F(HttpTest, WithoutTheTokenNoModuleIsReached) {
  ASSERT_TRUE(Start()) << Log();
  const std::string control = "/webapi?api=QIRO.Core.Service&version=1&method=control&service=" +
                              httplib::detail::encode_query_param(R"([{"service_id":"ftpd","action":"stop"}])");
  for (const char* token : {"", "wrong", "Bearer"}) {
    httplib::Client client("127.0.0.1", port_);
    // The empty case sends no Authorization header at all, which differs from sending a wrong
    // token.
    if (token[0] != '\0') client.set_bearer_token_auth(token);
    auto res = client.Get(control.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << token;
    EXPECT_EQ(ParseJson(res->body)["error"]["code"].asInt(), 401);
  }
  httplib::Client basic("127.0.0.1", port_);
  // The password is the real token, so only the scheme is wrong: a correct secret counts only as a
  // bearer token.
  basic.set_basic_auth("admin", token_.c_str());
  auto res = basic.Get(control.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // ftpd still has its start setting: the stop never ran.
  auto [status, answer] = Post(R"({"api":"QIRO.Core.Service","version":1,"method":"get",
      "params":{"service_id":"ftpd"}})");
  // A stop that went through turns this flag to false, as the batch in the first test shows, so
  // true means the module was not called.
  EXPECT_TRUE(answer["data"]["service"][0]["enable"].asBool());
  EXPECT_EQ(Log().find("audit"), std::string::npos);
}

TEST_F(HttpTest, HostErrorsCarryTheirHttpStatus) {
  ASSERT_TRUE(Start()) << Log();
  httplib::Client client = Client();
  struct Case {
    const char* path;
    int status;
  };
  // The 404 cases name an API, method or version that does not exist. The 400 cases are malformed:
  // a byte that is not valid UTF-8, no api field, a version that is not a number, and a field
  // given twice.
  const Case kCases[] = {
      {"/webapi?api=QIRO.Nothing&version=1&method=get", 404},
      {"/webapi?api=QIRO.Core.Service&version=1&method=nothing", 404},
      {"/webapi?api=QIRO.Core.Service&version=7&method=get", 404},
      {"/webapi?api=QIRO.Core.Service&version=1&method=get&service_id=%FF", 400},
      {"/webapi?version=1&method=get", 400},
      {"/webapi?api=QIRO.Core.Service&version=x&method=get", 400},
      {"/webapi?api=QIRO.Core.Service&version=1&method=get&a=1&a=2", 400},
  };
  for (const Case& c : kCases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // The status appears twice, in the status line and in the JSON error, and the two must agree.
    EXPECT_EQ(ParseJson(res->body)["error"]["code"].asInt(), c.status) << c.path;
  }
  EXPECT_EQ(Post("{not json").first, 400);
  EXPECT_EQ(Post(R"({"version":1,"method":"get"})").first, 400);
  // Nested past the JSON budget's depth: refused before it is parsed.
  EXPECT_EQ(Post("[" + std::string(200, '[')).first, 413);
  // 1100000 bytes is just over the body limit of 1 MiB (1048576), so the size decides before it
  // matters that blanks are not JSON.
  auto big = client.Post("/webapi", std::string(1100000, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The server is still answering.
  EXPECT_EQ(Post(R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})").first, 200);
}

// Eight threads send 15 requests each, 120 in all, mixing listings, service control and writes to
// one configuration file. Failures are only counted in the threads; the file is examined after the
// join, when no writer is left.
TEST_F(HttpTest, MixedLoadFromManyThreadsKeepsEveryAnswerWellFormed) {
  ASSERT_TRUE(Start()) << Log();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t, &bad] {
      // Each thread has a client and so a connection of its own; a shared one would put the
      // requests in a row and take away the overlap the test is after.
      httplib::Client client = Client();
      for (int i = 0; i < 15; ++i) {
        std::string body;
        // Adding t shifts the threads against each other: at i = 0, thread 0 lists, thread 1
        // controls and thread 2 writes the setting. Over 15 steps each thread sends each kind five
        // times.
        switch ((t + i) % 3) {
          case 0:
            body = R"({"api":"QIRO.Core.Service","version":1,"method":"get",
                "params":{"additional":["status","port_info"]}})";
            break;
          case 1:
            body = std::string(R"({"api":"QIRO.Core.Service","version":1,"method":"control",
                "params":{"service":[{"service_id":"samba","action":")") +
                   (i % 2 ? "start" : "stop") + R"("},{"service_id":"webdav-httpd-pure","action":"start"}]}})";
            break;
          default:
            body = std::string(R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"set",
                "params":{"service_fw_target_interface":")") + (i % 2 ? "eth0" : "all") + "\"}}";
        }
        auto res = client.Post("/webapi", body, "application/json");
        if (!res || res->status != 200) {
          ++bad;
          continue;
        }
        const Json::Value answer = ParseJson(res->body);
        // The type is tested first because asBool throws on a string, and an exception that leaves
        // a thread's function ends the whole test program.
        if (!answer["success"].isBool() || !answer["success"].asBool()) ++bad;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  const std::string conf = testing_support::ReadText(root_ + "/etc/qiroinfo.conf");
  // Which thread wrote last is unknown, so either value is right. The line breaks around the
  // pattern demand one whole line, which a mixed or cut write would not give.
  EXPECT_TRUE(std::regex_search(conf, std::regex("\nservice_fw_target_interface=\"(all|eth0)\"\n")))
      << conf;
  // A key that no request here touches: rewriting the file for one setting must not drop the
  // others.
  EXPECT_NE(conf.find("WebDavPort=\"5005\"\n"), std::string::npos);
  EXPECT_EQ(Post(R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})").first, 200);
  EXPECT_EQ(Stop(), 0);
}

// Loads a test module beside the real one and calls methods of it that misbehave. Each must cost
// only its own request, a 500, while the real module still answers afterwards and the server ends
// with 0.
TEST_F(HttpTest, ModuleThatThrowsOrAnswersNothingGives500AndTheServerGoesOn) {
  const std::string modules = dir_ + "/modules";
  ASSERT_EQ(testing_support::Shell("mkdir -p '" + modules + "' && ln -s '" QIRO_MODULE_PATH "' '" +
                                   modules + "/' && ln -s '" QIRO_BINARY_DIR
                                   "/tests/libtest_module_misbehave.so' '" + modules + "/'"),
            0);
  // The server inherits the variable when Start() launches it. The result is kept in a variable so
  // that unsetenv runs before the assertion, which would leave the test and let the setting reach
  // later ones.
  setenv("QIRO_WEBAPI_MODULES", modules.c_str(), 1);
  const bool started = Start();
  unsetenv("QIRO_WEBAPI_MODULES");
  ASSERT_TRUE(started) << Log();
  // "throw" comes again at the end to show that the module can still be called, and fails in the
  // same way, after the other two failures.
  for (const char* method : {"throw", "silent", "twice", "throw"}) {
    auto [status, answer] =
        Post(std::string(R"({"api":"Test.Misbehave","version":1,"method":")") + method + "\"}");
    EXPECT_EQ(status, 500) << method;
    EXPECT_EQ(answer["error"]["code"].asInt(), 500) << method;
  }
  EXPECT_EQ(Post(R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})").first, 200);
  EXPECT_NE(Log().find("qiro-webapi: Test.Misbehave 1 throw threw: boom"), std::string::npos)
      << Log();
  EXPECT_EQ(Stop(), 0);
}

TEST_F(HttpTest, TokenFileIsMadePrivateAndAnOpenOneIsRefused) {
  ASSERT_TRUE(Start()) << Log();
  struct stat st;
  ASSERT_EQ(stat((root_ + "/etc/webapi.token").c_str(), &st), 0);
  // Only the permission bits are compared, since st_mode also holds the file type: the owner may
  // read and write, group and others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Stop(), 0);
  // The same token serves again after a restart.
  const std::string token = token_;
  ASSERT_TRUE(Start()) << Log();
  EXPECT_EQ(token_, token);
  EXPECT_EQ(Stop(), 0);

  // Changed only while the server is stopped, because the check under test belongs to the start.
  // 0644 lets other users read the token, so the next Start() must fail with exit status 1.
  chmod((root_ + "/etc/webapi.token").c_str(), 0644);
  EXPECT_FALSE(Start());
  EXPECT_EQ(exit_status_, 1);
  EXPECT_NE(Log().find("readable or writable by other users"), std::string::npos) << Log();
}

TEST_F(HttpTest, SigtermFinishesTheRequestInFlight) {
  // The sample's rsyncd on a port of this test's own: a start fails when
  // another run of the sample holds 8873.
  const std::string registry = root_ + "/usr/qiro/services.json";
  std::string text = testing_support::ReadText(registry);
  const std::string::size_type at = text.find("--port=8873");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "--port=8873". The registry has to be rewritten before Start() for the new
  // port to be the one used.
  text.replace(at, 11, "--port=" + std::to_string(FreePort()));
  testing_support::WriteText(registry, text);
  ASSERT_TRUE(Start()) << Log();
  // A stop of a supervised service takes a moment; SIGTERM arrives meanwhile.
  ASSERT_EQ(Post(R"({"api":"QIRO.Core.Service","version":1,"method":"control",
      "params":{"service":[{"service_id":"rsyncd","action":"start"}]}})").first, 200);
  const std::string state = root_ + "/var/services/rsyncd.state";
  // This snapshot is the reference for the wait below, so it must be taken while rsyncd runs and
  // before the restart is sent; the check for a pid confirms that it shows a running process.
  const std::string running = testing_support::ReadText(state);
  ASSERT_NE(running.find("pid=\""), std::string::npos) << running;
  // Written by the request thread and read here only after join(), which is what makes the
  // unlocked access correct.
  std::pair<int, Json::Value> answer;
  std::thread request([&] {
    // Restart and stop travel in one request: when the state file shows that the restart has
    // begun, the rest of the restart and the stop are still to be done, so the signal meets
    // unfinished work.
    answer = Post(R"({"api":"QIRO.Core.Service","version":1,"method":"control",
        "params":{"service":[{"service_id":"rsyncd","action":"restart"},{"service_id":"rsyncd","action":"stop"}]}})");
  });
  // The signal comes once the request is with a worker: its restart has
  // stopped the running process (a fixed pause may end before a loaded
  // machine has even sent the request).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing_support::ReadText(state) == running && std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  // This has to be an EXPECT: an ASSERT would return from the test while the request thread is
  // still joinable, and destroying such a std::thread terminates the program.
  EXPECT_NE(testing_support::ReadText(state), running) << "the restart did not begin";
  kill(pid_, SIGTERM);
  request.join();
  EXPECT_EQ(answer.first, 200);
  EXPECT_TRUE(answer.second["success"].asBool());
  EXPECT_EQ(testing_support::StopProgram(pid_, SIGTERM, 5), 0);
  // The process has ended and its status was collected, so its number may come to belong to
  // another process; clearing it keeps later code from signalling it.
  pid_ = 0;
}

// The counters run from the server's start, so the exact numbers checked at the end depend on each
// request this test sends. Adding a refused request or another Log call means adjusting the
// expected samples.
TEST_F(HttpTest, MetricsCountCallsAndPassPromtool) {
  ASSERT_TRUE(Start()) << Log();
  // Scrapers take the admin or the viewer token; the page's session works too.
  const auto [signed_in, session] = SignIn();
  ASSERT_EQ(signed_in, 200);
  const std::string viewer = testing_support::ReadToken(root_ + "/etc/webapi-viewer.token");
  struct Case {
    const char* name;
    std::string token;  // "" for none
    int status;
  };
  // The first two cases are the two 401 answers that the sample code="401" counts further down.
  const Case kCases[] = {
      {"none", "", 401},       {"wrong", "0123abcd", 401}, {"admin", token_, 200},
      {"viewer", viewer, 200}, {"session", session, 200},
  };
  for (const Case& c : kCases) {
    httplib::Client scraper("127.0.0.1", port_);
    if (!c.token.empty()) scraper.set_bearer_token_auth(c.token.c_str());
    auto res = scraper.Get("/metrics");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }

  // A Host the server does not know is refused before any route.
  httplib::Client stranger("127.0.0.1", port_);
  // The Host header is given explicitly and replaces the one the client would derive from its
  // address. The single 421 here is counted below as well.
  auto res = stranger.Get("/metrics", {{"Host", "elsewhere.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 421);

  httplib::Client client = Client();
  // One log request for a known service and one for an unknown service. Both are HTTP 200, because
  // the second fails inside the API answer; they give one "success" and one "failure" under the
  // same labels.
  ASSERT_EQ(Post(R"({"api":"QIRO.Core.Service.Log","version":1,"method":"get",
                     "params":{"service_id":"rsyncd"}})").first, 200);
  ASSERT_EQ(Post(R"({"api":"QIRO.Core.Service.Log","version":1,"method":"get",
                     "params":{"service_id":"nosuch"}})").first, 200);
  res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A reference into res, so res must not be assigned again while text is in use.
  const std::string& text = res->body;
  const std::string labels = R"(api="QIRO.Core.Service.Log",version="1",method="get")";
  EXPECT_NE(text.find("qiro_api_requests_total{" + labels + ",outcome=\"success\"} 1\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("qiro_api_requests_total{" + labels + ",outcome=\"failure\"} 1\n"),
            std::string::npos);
  // This very connection is open; the sample's rsyncd is stopped.
  EXPECT_EQ(text.find("qiro_http_open_connections 0\n"), std::string::npos);
  EXPECT_NE(text.find("qiro_service_up{service=\"rsyncd\"} 0\n"), std::string::npos);
  // Every answer by status: the refusals above (two 401s, one 421) too.
  for (const char* sample :
       {"qiro_http_responses_total{code=\"401\",class=\"4xx\"} 2\n",
        "qiro_http_responses_total{code=\"421\",class=\"4xx\"} 1\n",
        "qiro_service_state{service=\"rsyncd\",state=\"stopped\"} 1\n",
        "qiro_service_state{service=\"rsyncd\",state=\"running\"} 0\n",
        "qiro_build_info{version=\"" QIRO_VERSION "\"} 1\n", "\nprocess_start_time_seconds ",
        "\nprocess_resident_memory_bytes ", "\nprocess_open_fds "}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  }
  testing_support::WriteText(dir_ + "/metrics.txt", text);
  // promtool reads the saved text on standard input and must exit with 0, so the program has to be
  // on the path of the machine that runs the tests.
  EXPECT_EQ(testing_support::Shell("promtool check metrics < '" + dir_ + "/metrics.txt'"), 0);
}

}  // namespace

namespace {

// Every route writes one access line naming its path, whichever part of the
// server answers it, and never the token, a session or the sign-in code.
TEST_F(HttpTest, EveryRouteWritesAnAccessLine) {
  // Collects requests first and reads the log only after Stop(), when the server can add nothing
  // more. The later count of session lines relies on exactly the session requests made here.
  ASSERT_TRUE(Start()) << Log();
  const auto [first, session] = SignIn();
  ASSERT_EQ(first, 200);
  // The second sign-in uses the same one-time code. Its refusal also supplies the
  // "/webapi/session" line with code 401 that the table expects.
  EXPECT_EQ(SignIn().first, 401) << "the code was used";
  httplib::Client anonymous("127.0.0.1", port_);
  {
    // A stream is logged once it is open.
    testing_support::RawConnection stream(port_);
    ASSERT_TRUE(stream.Send("GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            token_ + "\r\n\r\n"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The stream does not end by itself, so the log is polled for up to 5 s instead of waiting for
    // a full answer. Leaving the block closes the connection.
    while (Log().find("path=\"/webapi/events\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(10000);
    }
  }
  httplib::Client client = Client();
  httplib::Client signed_in("127.0.0.1", port_);
  signed_in.set_bearer_token_auth(session.c_str());
  ASSERT_TRUE(client.Get("/webapi/activity?limit=3"));
  ASSERT_TRUE(client.Get("/metrics"));
  ASSERT_TRUE(anonymous.Get("/metrics"));
  ASSERT_TRUE(client.Get("/webapi/openapi.json"));
  ASSERT_TRUE(signed_in.Get("/webapi/session"));
  // Deleting the session comes last because signed_in depends on it for the request before.
  ASSERT_TRUE(signed_in.Delete("/webapi/session"));
  EXPECT_EQ(Stop(), 0);
  const std::string log = Log();
  const std::pair<const char*, const char*> kLines[] = {
      {"/webapi/session", "ok"},     {"/webapi/session", "401"},      {"/webapi/events", "ok"},
      {"/webapi/activity", "ok"},    {"/metrics", "ok"},              {"/metrics", "401"},
      {"/webapi/openapi.json", "ok"},
  };
  for (const auto& line : kLines) {
    // A token's requests name their user, "token"; a sign-in's refusal none.
    const std::regex expected(std::string(" access client=127\\.0\\.0\\.1 api=- method=- version=- "
                                          "code=") +
                              line.second + " ms=[0-9.]+ path=\"" + line.first +
                              "\"( user=\"token\")?\n");
    // The expression ends in a line break right after the path and the optional user, so an extra
    // field, such as a query string or another user's name, would fail the match.
    EXPECT_TRUE(std::regex_search(log, expected)) << line.first << " " << line.second << "\n" << log;
  }
  size_t session_lines = 0;
  for (size_t at = log.find("path=\"/webapi/session\""); at != std::string::npos;
       at = log.find("path=\"/webapi/session\"", at + 1)) {
    ++session_lines;
  }
  // Four requests went to this path: the sign-in, its refused repeat, the GET and the DELETE.
  EXPECT_EQ(session_lines, 4u) << log;
  for (const std::string& secret : {token_, code_, session}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace

namespace {

// Each path is fetched as raw bytes, without compression and, where gzip is expected, once more
// through a client that inflates, so that both the encoding and the content behind it are checked.
TEST_F(HttpTest, LargeTextAnswersAreGzippedForClientsThatTakeIt) {
  ASSERT_TRUE(Start()) << Log();
  const std::string listing =
      "/webapi?api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22,%22port_info%22%5D";
  struct Case {
    std::string path;
    bool token;
    std::string accept;
    bool gzipped;
  } const kCases[] = {
      {listing, true, "gzip, deflate, br", true},
      {listing, true, "br;q=1, gzip;q=0.5", true},
      {listing, true, "identity", false},
      {listing, true, "gzip;q=0", false},
      {"/webapi?api=QIRO.Core.Service.Conf&version=1&method=get", true, "gzip", false},  // small
      {"/metrics", true, "gzip", true},
      {"/app.js", false, "gzip", true},
      {"/favicon.svg", false, "gzip", false},  // under 1 KB
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    // The bytes as sent, and the same answer asked for without compression.
    httplib::Client raw("127.0.0.1", port_);
    // By default httplib inflates a gzip body before handing it over, which would hide the bytes
    // that were really sent.
    raw.set_decompress(false);
    httplib::Client plain("127.0.0.1", port_);
    if (c.token) {
      raw.set_bearer_token_auth(token_.c_str());
      plain.set_bearer_token_auth(token_.c_str());
    }
    auto sent = raw.Get(c.path, {{"Accept-Encoding", c.accept}});
    auto identity = plain.Get(c.path, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(sent && identity);
    ASSERT_EQ(sent->status, 200);
    // get_header_value gives an empty string for a header that is absent, so "" here means the
    // answer was sent unencoded.
    EXPECT_EQ(sent->get_header_value("Content-Encoding"), c.gzipped ? "gzip" : "");
    EXPECT_EQ(identity->get_header_value("Content-Encoding"), "");
    if (c.gzipped) {
      EXPECT_EQ(sent->get_header_value("Vary"), "Accept-Encoding");
      ASSERT_GE(sent->body.size(), 2u);
      // 0x1f 0x8b are the two bytes that open each gzip stream; the size check above keeps the
      // indexing within the body.
      EXPECT_EQ(static_cast<unsigned char>(sent->body[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>(sent->body[1]), 0x8b);
      EXPECT_LT(sent->body.size(), identity->body.size() / 2);
      // Decompressed, it is the answer.
      httplib::Client inflating("127.0.0.1", port_);
      if (c.token) inflating.set_bearer_token_auth(token_.c_str());
      auto inflated = inflating.Get(c.path, {{"Accept-Encoding", "gzip"}});
      ASSERT_TRUE(inflated);
      // (The metrics change between two scrapes.)
      if (c.path.rfind("/metrics", 0) != 0) {
        EXPECT_EQ(inflated->body, identity->body);
      }
    } else {
      EXPECT_EQ(sent->body, identity->body);
    }
  }
  // A compressed page file's tag is weak, and still answers If-None-Match.
  httplib::Client raw("127.0.0.1", port_);
  raw.set_decompress(false);
  auto js = raw.Get("/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(js);
  const std::string tag = js->get_header_value("ETag");
  // W/ marks a weak tag, one that promises the same content but not the same bytes, as fits a body
  // that exists both compressed and plain. If-None-Match compares weakly, so sending the tag back
  // must give 304.
  EXPECT_EQ(tag.rfind("W/\"", 0), 0u) << tag;
  js = raw.Get("/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 304);
  EXPECT_EQ(js->body, "");
}

TEST_F(HttpTest, PageFilesCarryAnETagAndAnUnchangedOneIsAnswered304) {
  const std::string web = dir_ + "/web";
  testing_support::WriteText(web + "/index.html", "<!doctype html><title>x</title>");
  testing_support::WriteText(web + "/a.txt", "first");
  ASSERT_TRUE(Start({"--web-dir", web})) << Log();
  httplib::Client anonymous("127.0.0.1", port_);
  auto res = anonymous.Get("/a.txt");
  ASSERT_TRUE(res);
  const std::string tag = res->get_header_value("ETag");
  // A plain answer has a strong tag, without W/: hex digits and dashes in quotes. The cases below
  // rely on those quotes when they cut and rebuild it.
  ASSERT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f-]+\""))) << tag;
  struct Case {
    std::string if_none_match;
    int status;
  } const kCases[] = {
      {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"*", 304},
      {"\"other\"", 200}, {tag.substr(0, tag.size() - 2) + "\"", 200},
  };
  for (const Case& c : kCases) {
    res = anonymous.Get("/a.txt", {{"If-None-Match", c.if_none_match}});
    ASSERT_TRUE(res) << c.if_none_match;
    EXPECT_EQ(res->status, c.status) << c.if_none_match;
    // The tag comes with the 304 as well as with the 200, so a client can go on using it for its
    // stored copy.
    EXPECT_EQ(res->get_header_value("ETag"), tag) << c.if_none_match;
    EXPECT_EQ(res->body, c.status == 304 ? "" : "first") << c.if_none_match;
  }
  // A changed file has another tag: the old one gets the new content.
  testing_support::WriteText(web + "/a.txt", "second!");
  res = anonymous.Get("/a.txt", {{"If-None-Match", tag}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "second!");
  EXPECT_NE(res->get_header_value("ETag"), tag);
}

TEST_F(HttpTest, ThePageFolderAnswersWithoutAToken) {
  ASSERT_TRUE(Start()) << Log();
  httplib::Client anonymous("127.0.0.1", port_);
  const std::string icon = testing_support::ReadText(QIRO_SOURCE_DIR "/web/favicon.svg");
  // An empty icon would silently switch off the comparison below, since "" stands for a body that
  // is not compared.
  ASSERT_FALSE(icon.empty());
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;  // "" when not compared
  };
  // favicon.ico must give the SVG's bytes and type, but another .ico name is a plain 404. The path
  // with ".." is refused too, not shortened to the icon that exists at /favicon.svg.
  const Case kCases[] = {
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/favicon.svg", 200, "image/svg+xml", icon},
      {"/favicon.ico", 200, "image/svg+xml", icon},
      {"/nosuch.ico", 404, "text/html; charset=utf-8", ""},
      {"/../favicon.svg", 404, "text/html; charset=utf-8", ""},
  };
  for (const Case& c : kCases) {
    auto res = anonymous.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
  }
}

}  // namespace
