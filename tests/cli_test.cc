// qiro-webapi on the command line, driven as a user would: call, list,
// the root check, help, and serve's start and stop.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/writer.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <sstream>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace {

using testing_support::ParseJson;

// The -1 default is no exit status a program can return, so a run that was never filled in cannot
// pass for a success.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Makes one shell word out of any argument. Inside single quotes the shell leaves $, double
// quotes, spaces and backslashes alone, so JSON passes through unchanged. A single quote closes
// the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument
// still yields '', so it is not dropped from the command line.
std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the built program once per call, each time as a new process, so whatever one call leaves
// for the next has to be in the fixture root.
class CliTest : public testing_support::RootTest {
 protected:
  // Runs qiro-webapi with `args`, under `env` (shell words put before it,
  // e.g. "QIRO_ROOT=/x"; QIRO_ROOT is otherwise unset). In arguments and
  // `env`, {root} is the fixture root.
  CliRun Cli(const std::vector<std::string>& args, const std::string& env = "") {
    // `env` is left unquoted so that the shell splits it into words. env(1) takes leading
    // NAME=VALUE words as variables and the first other word as the command, so "SUDO_UID=1
    // SUDO_USER=daemon" sets two variables, while "setpriv --reuid=1 ..." becomes the command that
    // then runs qiro-webapi. QIRO_ROOT is removed before these words are read, so a case can still
    // set it.
    std::string line = "env -u QIRO_ROOT " + Fill(env) + " " + Quote(QIRO_BINARY_DIR "/bin/qiro-webapi");
    // Fill comes before Quote so that the root's path is inside the quotes with the rest of the
    // argument.
    for (const std::string& arg : args) line += " " + Quote(Fill(arg));
    // The shell opens both files before it starts the command, so they belong to the user running
    // the tests even when `env` switches to another user. Each run truncates them, which is why
    // Cli reads them back before it returns.
    line += " >" + Path("cli.out") + " 2>" + Path("cli.err");
    CliRun run;
    run.status = testing_support::Shell(line);
    run.out = Read("cli.out");
    run.err = Read("cli.err");
    return run;
  }
  // Works on its own copy and replaces every {root}, 6 characters long, with the fixture root. The
  // search starts from the beginning after each replacement, so it ends only because the root's
  // path does not contain {root} itself.
  std::string Fill(std::string text) const {
    for (std::string::size_type at; (at = text.find("{root}")) != std::string::npos;) {
      text.replace(at, 6, root_);
    }
    return text;
  }
  // Puts the command and the root in front, so `args` may begin with more options, such as --lang,
  // before the API, version and method.
  CliRun Call(std::vector<std::string> args) {
    args.insert(args.begin(), {"call", "--root", root_});
    return Cli(args);
  }
};

// The whole output is compared, so a method that is added, removed or moved in the table has to be
// changed here too. No root is given: list works without one.
TEST_F(CliTest, ListPrintsTheTableInOrder) {
  const CliRun run = Cli({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "QIRO.Core.Service 1 get\nQIRO.Core.Service 1 control\n"
            "QIRO.Core.Service.PortInfo 1 load\nQIRO.Core.Service.Conf 1 get\n"
            "QIRO.Core.Service.Conf 1 set\nQIRO.Core.Service.Log 1 get\n"
            "QIRO.Core.Service.Log 1 list\nQIRO.Core.Service.StartSetting 1 set\n");
}

TEST_F(CliTest, CallAnswersOneJsonLine) {
  const CliRun run = Call({"QIRO.Core.Service", "1", "get", "service_id=samba",
                        R"(additional=["status","port_info"])"});
  EXPECT_EQ(run.status, 0);
  // One newline means the answer and its line end are all there is on standard output. This is an
  // assertion because the text is parsed as one JSON value next.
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
  // The request names samba first, yet the checks below expect ftpd at index 0: the answer does
  // not follow the order of the request.
  const CliRun run = Call({"--lang", "de", "QIRO.Core.Service", "1", "get", R"(service_id=["samba","ftpd"])"});
  const Json::Value answer = ParseJson(run.out);
  EXPECT_EQ(answer["data"]["service"][0]["display_name"].asString(), "FTP-Server");
  EXPECT_EQ(answer["data"]["service"][1]["display_name"].asString(), "Microsoft-Netzwerk");
}

// Checks two numbers for each failure: the code in the JSON answer and the exit status of the
// process. A status stands for a class of errors, so several codes share one: 400 and 2502 both
// exit with 65.
TEST_F(CliTest, ErrorsExitByTheirClassAndLogLinesGoToStandardError) {
  CliRun run = Call({"QIRO.Core.Service.Conf", "1", "set", "service_fw_target_interface=eth9"});
  EXPECT_EQ(run.status, 65);  // EX_DATAERR: no such interface is the caller's mistake
  EXPECT_EQ(ParseJson(run.out), ParseJson(R"({"success":false,"error":{"code":2502,"detail":null}})"));
  // The start of the log line and its message are looked for separately, so what stands between
  // them is left open.
  EXPECT_NE(run.err.find("serviceman:"), std::string::npos);
  EXPECT_NE(run.err.find(" interface not found"), std::string::npos);

  // One code, 2503, is a bad parameter in the Log API and a system failure
  // in PortInfo; the status follows the API that answered.
  SetFaults("QIROFwServiceEnum\n");
  // The first three cases get one wrong part each, the API, the version or the method, and all end
  // in 404 and 66. The \xff byte is not valid UTF-8, and is refused with 400 before a service of
  // that name is looked for.
  struct Case {
    std::vector<std::string> args;
    int code;
    int status;
  } const kCases[] = {
      {{"QIRO.Nothing", "1", "get"}, 404, 66},
      {{"QIRO.Core.Service", "2", "get"}, 404, 66},
      {{"QIRO.Core.Service", "1", "nothing"}, 404, 66},
      {{"QIRO.Core.Service", "1", "get", "service_id=\xff"}, 400, 65},
      {{"QIRO.Core.Service.Log", "1", "get", "service_id=nosuch"}, 2503, 65},
      {{"QIRO.Core.Service.PortInfo", "1", "load"}, 2503, 74},
  };
  // The fault set above stays in force for all cases; only the PortInfo one is expected to fail by
  // it. Every case needs at least three arguments, because the failure message prints the API and
  // the method from positions 0 and 2.
  for (const Case& c : kCases) {
    run = Call(c.args);
    EXPECT_EQ(ParseJson(run.out)["error"]["code"].asInt(), c.code) << c.args[0] << c.args[2];
    EXPECT_EQ(run.status, c.status) << c.args[0] << c.args[2];
  }
}

// Both need root: sudo's environment, and a user who cannot read the root.
TEST_F(CliTest, ThroughSudoTheChangeIsRecordedAsWhoRanSudo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Cli is used instead of Call because the variables that sudo would set have to go in front of
  // the program.
  const CliRun run = Cli({"call", "--root", "{root}", "QIRO.Core.Service.Conf", "1", "set",
                          "service_fw_target_interface=eth1"},
                         "SUDO_UID=1 SUDO_USER=daemon");
  ASSERT_EQ(run.status, 0) << run.err;
  // The file is parsed as one JSON value, which works because the fresh root has seen exactly one
  // change and so holds one line.
  const Json::Value entry =
      ParseJson(testing_support::ReadText(root_ + "/var/log/webapi-activity.jsonl"));
  EXPECT_EQ(entry["user"].asString(), "daemon");  // uid 1
}

TEST_F(CliTest, ARootTheUserCannotReadSaysSoAndHowToRunInstead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Another user must be able to run the built program at all (a build
  // below root's closed home folder cannot be).
  if (testing_support::Shell("setpriv --reuid=1 --regid=1 --clear-groups " +
                             Quote(QIRO_BINARY_DIR "/bin/qiro-webapi") +
                             " --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the build folder is closed to other users: uid 1 cannot run the program";
  }
  // Done only after the check above, so that a failure below comes from the closed root and not
  // from a program that uid 1 cannot start. The tests run as root here, so root owns the folder
  // and mode 700 shuts uid 1 out.
  ASSERT_EQ(testing_support::Shell("chmod 700 '" + root_ + "'"), 0);
  const CliRun run = Cli({"call", "--root", "{root}", "QIRO.Core.Service.Conf", "1", "get"},
                         "setpriv --reuid=1 --regid=1 --clear-groups");
  // The same status as for a wrong command line or a folder that is no root: the API was never
  // reached, so none of its error classes applies.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qiro-webapi: cannot read " + root_ +
                         ": permission denied; run as its owner or with sudo\n");
}

// Four calls run in four processes: set, get, control, get. Each get has to find what the process
// before it left in the root.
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
  // `enable` is a field of its own beside the status: starting the service is expected to change
  // both.
  EXPECT_TRUE(answer["data"]["service"][0]["enable"].asBool());
  // The two changes are on the activity record, as made on the command line;
  // the reads are not.
  std::istringstream lines(testing_support::ReadText(root_ + "/var/log/webapi-activity.jsonl"));
  std::vector<Json::Value> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(ParseJson(line));
  // Four calls were made and two of them changed something, so two lines are expected. This is an
  // assertion because the entries are indexed right after it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["method"].asString(), "set");
  EXPECT_EQ(entries[0]["request"]["service_fw_target_interface"].asString(), "eth1");
  EXPECT_EQ(entries[1]["method"].asString(), "control");
  for (const Json::Value& entry : entries) {
    // These hold for both entries: a command-line change has a role of its own and no client
    // address, but it still names a user.
    EXPECT_EQ(entry["role"].asString(), "command-line");
    EXPECT_TRUE(entry["client"].isNull());
    EXPECT_FALSE(entry["user"].asString().empty());
    EXPECT_EQ(entry["outcome"].asString(), "success");
  }
}

TEST_F(CliTest, EveryMethodAnswersOnTheFixture) {
  // Makes the start of ftpd fail in the fixture's system layer. The fault stays set for the
  // PortInfo call further down, which has to succeed all the same.
  SetFaults("QLIBServiceStart ftpd\n");
  const CliRun control = Call({"QIRO.Core.Service", "1", "control",
                            R"(service=[{"service_id":"ftpd","action":"start"}])"});
  EXPECT_EQ(control.status, 74);  // EX_IOERR: the system could not start it
  // The detail groups the failures by action and gives the display name, "FTP Server", not the id
  // from the request.
  EXPECT_EQ(ParseJson(control.out)["error"],
            ParseJson(R"({"code":2505,"detail":{"start":["FTP Server"]}})"));
  const CliRun load = Call({"QIRO.Core.Service.PortInfo", "1", "load", R"(target=["port_forward"])"});
  EXPECT_EQ(load.status, 0);
  EXPECT_EQ(ParseJson(load.out)["data"]["port_info"][0]["port_id"].asString(), "samba_smb");
}


// One command line and what it must leave behind. The two texts are searched for as substrings
// after {root} is filled in.
struct LineCase {
  std::vector<std::string> args;
  std::string env;
  int status;
  std::string out_has;  // "" when standard output must be empty
  // Follows the same rule as `out_has`: "" demands that standard error is empty, so a successful
  // case with "" also proves that no warning was printed.
  std::string err_has;
};

TEST_F(CliTest, CommandLinesExitWithTheirStatusAndSayWhy) {
  // This folder has an etc but no usr/qiro, which is what gets it refused. The count of 3 at the
  // end of the test is the folder itself, its etc and this file; one more entry would mean that a
  // refused command wrote there.
  Write("not-a-root/etc/qiroinfo.conf", "");
  Write("a-file", "x");
  const std::string kTryCall = "Try 'qiro-webapi call --help'";
  // All cases share one root and run in order. The signin case that expects no token file depends
  // on every serve case being refused, since a server that starts leaves that file in the root.
  // The JSON positions count from 1: [{"service_id":"rsyncd" is 23 characters long, so the missing
  // bracket is reported at column 24, and in 2x the extra character is at column 2.
  const LineCase kCases[] = {
      {{}, "", 2, "", "a command is needed"},
      {{"frobnicate"}, "", 2, "", "unknown command frobnicate\nusage: qiro-webapi COMMAND"},
      {{"--frobnicate"}, "", 2, "", "unknown option --frobnicate"},
      {{"serve", "--root", "{root}", "--lisen", "x"}, "", 2, "", "unknown option --lisen for serve"},
      {{"call"}, "", 2, "", "call needs API, VERSION and METHOD\nusage: qiro-webapi call"},
      {{"call", "--root"}, "", 2, "", "--root needs a value\nusage: qiro-webapi call"},
      {{"call", "--root=", "A", "1", "get"}, "", 2, "", "--root needs a value"},
      {{"call", "--root", "{root}", "QIRO.Core.Service", "one", "get"}, "", 2, "",
       "VERSION must be a number, not one"},
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "get", "novalue"}, "", 2, "",
       "a parameter must be NAME=VALUE: novalue\n" + std::string("usage: qiro-webapi call")},
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "get", "=x"}, "", 2, "", kTryCall},
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "get", "method=x"}, "", 2, "",
       "parameter name method is reserved"},
      // A field is given once, on the command line as over HTTP.
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "get", "service_id=ftpd",
        "service_id=samba"},
       "", 2, "", "parameter service_id is given twice\nusage: qiro-webapi call"},
      {{"call", "--root", "{root}", "--lang", "de", "--lang", "en", "QIRO.Core.Service", "1",
        "get"},
       "", 2, "", "--lang is given twice"},
      {{"serve", "--root", "{root}", "--root", "{root}"}, "", 2, "", "--root is given twice"},
      // Text that starts as JSON but is not JSON is still a string; standard
      // error says where the JSON broke. Plain text and JSON say nothing.
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "control",
        R"(service=[{"service_id":"rsyncd")"},
       "", 65, R"("code":2502)",
       "qiro-webapi: service is not JSON (line 1, column 24: Missing ',' or '}' in object "
       "declaration); it is taken as a string\n"},
      {{"call", "--root", "{root}", "QIRO.Core.Service.Log", "1", "get", "service_id=rsyncd",
        "lines=2x"},
       "", 65, "lines must be a whole number", "lines is not JSON (line 1, column 2: Extra non-whitespace after JSON value.)"},
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "get", "service_id=samba",
        R"(additional=["status"])"},
       "", 0, R"("success":true)", ""},
      // A language without texts is answered in English, and said so.
      {{"call", "--root", "{root}", "--lang", "xx", "QIRO.Core.Service", "1", "get",
        "service_id=samba"},
       "", 0, "Microsoft Networking", "qiro-webapi: this root has no texts in xx; the texts are in English (en)\n"},
      {{"call", "--root", "{root}", "--lang", "de_DE", "QIRO.Core.Service", "1", "get",
        "service_id=samba"},
       "", 0, R"("success":true)", "--lang de_DE is not a language code"},
      {{"call", "--root", "{root}", "--lang", "de", "QIRO.Core.Service", "1", "get",
        "service_id=samba"},
       "", 0, "Microsoft-Netzwerk", ""},
      {{"list", "x"}, "", 2, "", "list takes no arguments"},
      {{"list", "--module-dir", "{root}/none"}, "", 2, "", "no modules (*.so) in {root}/none"},
      {{"serve", "--root", "{root}", "--listen", "nowhere"}, "", 2, "",
       "--listen must be ADDR:PORT, not nowhere"},
      {{"serve", "--root", "{root}", "--session-timeout", "0"}, "", 2, "",
       "--session-timeout must be 1 to"},
      {{"serve", "extra"}, "", 2, "", "serve takes no arguments"},
      // No implicit root: every command that needs one names both ways to give it.
      {{"call", "QIRO.Core.Service", "1", "get"}, "", 2, "",
       "call needs an appliance root: give --root DIR or set QIRO_ROOT\n"},
      {{"serve"}, "", 2, "", "serve needs an appliance root: give --root DIR or set QIRO_ROOT\n"},
      {{"serve"}, "QIRO_ROOT=", 2, "", "serve needs an appliance root"},
      {{"signin"}, "", 2, "", "signin needs an appliance root"},
      // A root is checked before anything runs.
      {{"serve", "--root", "{root}/not-a-root"}, "", 2, "",
       "qiro-webapi: {root}/not-a-root is not an appliance root: it has no usr/qiro folder\n"},
      {{"call", "QIRO.Core.Service", "1", "get"}, "QIRO_ROOT={root}/not-a-root", 2, "",
       "{root}/not-a-root is not an appliance root: it has no usr/qiro folder"},
      {{"call", "--root", "{root}/missing", "QIRO.Core.Service", "1", "get"}, "", 2, "",
       "{root}/missing is not an appliance root: cannot use it: No such file or directory"},
      {{"signin", "--root", "{root}/a-file"}, "", 2, "",
       "{root}/a-file is not an appliance root: it is not a folder"},
      // --root wins over QIRO_ROOT; QIRO_ROOT alone is enough.
      {{"call", "--root", "{root}", "QIRO.Core.Service.Conf", "1", "get"},
       "QIRO_ROOT={root}/not-a-root", 0, R"("success":true)", ""},
      {{"call", "QIRO.Core.Service.Conf", "1", "get"}, "QIRO_ROOT={root}", 0, R"("success":true)",
       ""},
      {{"signin", "--root", "{root}"}, "", 1, "", "no token file at {root}/etc/webapi.token"},
      // Help and version go to standard output.
      {{"--version"}, "", 0, "qiro-webapi " QIRO_VERSION "\n", ""},
      {{"--help"}, "", 0, "Usage: qiro-webapi COMMAND", ""},
      {{"help"}, "", 0, "QIRO_WEBAPI_MODULES", ""},
      {{"help", "serve"}, "", 0, "Usage: qiro-webapi serve --root DIR", ""},
      {{"serve", "--help"}, "", 0, "(default 127.0.0.1:5080;", ""},
      {{"call", "--root", "{root}", "QIRO.Core.Service", "1", "get", "--help"}, "", 0,
       "Usage: qiro-webapi call", ""},
      {{"list", "-h"}, "", 0, "Usage: qiro-webapi list", ""},
      {{"help", "frobnicate"}, "", 2, "", "no such command: frobnicate"},
  };
  for (const LineCase& c : kCases) {
    // Only for failure messages: the case as written in the table, with {root} left in.
    std::string shown = c.env;
    for (const std::string& a : c.args) shown += " " + a;
    const CliRun run = Cli(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(run.out, "") << shown;
    } else {
      // The expected text goes through Fill as well, because the program prints the real path of
      // the root.
      EXPECT_NE(run.out.find(Fill(c.out_has)), std::string::npos) << shown << "\n" << run.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(run.err, "") << shown;
    } else {
      EXPECT_NE(run.err.find(Fill(c.err_has)), std::string::npos) << shown << "\n" << run.err;
    }
  }
  // Nothing was written to the refused folder.
  EXPECT_EQ(testing_support::Shell("test \"$(find '" + Path("not-a-root") +
                                   "' | wc -l)\" = 3"),
            0);
}

// An option that is renamed or a default that changes has to be updated in these lists too, since
// each entry must appear word for word in that command's help.
TEST_F(CliTest, EachCommandsHelpNamesEveryOptionAndItsDefaults) {
  struct HelpCase {
    std::string command;
    std::vector<std::string> mentions;
  } const kCases[] = {
      {"call", {"--root DIR", "QIRO_ROOT", "--lang LANG", "else en", "--module-dir DIR",
                "QIRO_WEBAPI_MODULES", "lib/qiro-webapi/modules", "Exit status"}},
      {"list", {"--module-dir DIR", "QIRO_WEBAPI_MODULES"}},
      {"serve", {"--root DIR", "QIRO_ROOT", "--listen ADDR:PORT", "127.0.0.1:5080",
                 "--token-file FILE", "ROOT/etc/webapi.token", "--viewer-token-file FILE",
                 "ROOT/etc/webapi-viewer.token", "--allow-host NAME", "repeatable",
                 "--session-timeout SECONDS", "43200", "--module-dir DIR", "--web-dir DIR",
                 "QIRO_WEBAPI_WEB", "share/qiro-webapi/web", "keep running"}},
      {"signin", {"--root DIR", "--listen ADDR:PORT", "127.0.0.1:5080", "--token-file FILE"}},
  };
  for (const HelpCase& c : kCases) {
    const CliRun run = Cli({c.command, "--help"});
    EXPECT_EQ(run.status, 0) << c.command;
    // `help COMMAND` and `COMMAND --help` must print the same text, so the entries below need
    // checking in one of them only.
    EXPECT_EQ(Cli({"help", c.command}).out, run.out) << c.command;
    for (const std::string& m : c.mentions) {
      EXPECT_NE(run.out.find(m), std::string::npos) << c.command << " --help lacks " << m;
    }
  }
}

TEST_F(CliTest, WatcherIsNamedForItsServiceInPs) {
  // Replaces the fixture's service table with one service that runs a real process. 300 seconds is
  // far longer than the test needs, so the process is still there when /proc is read.
  Write("usr/qiro/services.json",
        R"([{"id":"sleeper","display_name":"Sleeper","exec":["sleep","300"]}])");
  ASSERT_EQ(Call({"QIRO.Core.Service", "1", "control",
                  R"(service=[{"service_id":"sleeper","action":"start"}])"})
                .status,
            0);
  // The Log API is asked for the process id; lines=0 because the log text itself is of no use
  // here.
  const Json::Value log = ParseJson(
      Call({"QIRO.Core.Service.Log", "1", "get", "service_id=sleeper", "lines=0"}).out);
  // Without a number there is no /proc path to build, so the test ends here and prints the answer
  // it got.
  ASSERT_TRUE(log["data"]["pid"].isInt()) << log;
  const std::string pid = std::to_string(log["data"]["pid"].asInt());
  // The service's parent is its watcher; ps shows its command line and name.
  const std::string stat = testing_support::ReadText("/proc/" + pid + "/stat");
  // The line has the form "PID (name) STATE PARENT ...". The name may itself contain spaces or
  // brackets, so the last ')' is the only sure mark. Four characters on, past the bracket, a
  // space, the one-letter state and another space, the parent's number begins: "812 (sleep) S 790
  // 1" gives 790. atoi stops at the space after it.
  const std::string watcher =
      std::to_string(atoi(stat.c_str() + stat.rfind(')') + 4));  // field 4, the parent
  std::string cmdline = testing_support::ReadText("/proc/" + watcher + "/cmdline");
  // The kernel ends arguments with NUL bytes, and a title written over the old arguments can leave
  // more of them behind. All trailing ones are cut. If there is nothing but NULs, find_last_not_of
  // returns npos, npos + 1 is 0, and the string becomes empty.
  cmdline.erase(cmdline.find_last_not_of('\0') + 1);
  EXPECT_EQ(cmdline, "qiro-webapi: watching sleeper");
  // Linux keeps at most 15 characters of a process name. "watching sleeper" has 16, so the last
  // letter is lost; the newline is added by /proc.
  EXPECT_EQ(testing_support::ReadText("/proc/" + watcher + "/comm"), "watching sleepe\n");
}

TEST_F(CliTest, StartHintNamesTheProgramAsTheUserCanRunIt) {
  const std::string bin = QIRO_BINARY_DIR "/bin";
  // The hint is expected in the shortest form that works: the bare name if PATH leads to this very
  // program, a relative path if the program lies below the working folder, and the full path
  // otherwise.
  struct HintCase {
    std::string folder;  // the working folder
    std::string path;    // PATH
    std::string program;
  } const kCases[] = {
      {QIRO_BINARY_DIR, "/usr/bin:/bin", "bin/qiro-webapi"},
      {"/", "/usr/bin:/bin", bin + "/qiro-webapi"},
      {"/", bin + ":/usr/bin:/bin", "qiro-webapi"},
      // Another program of that name comes first on PATH: not this one.
      {"/", Path("other") + ":" + bin + ":/usr/bin:/bin", bin + "/qiro-webapi"},
  };
  Write("other/qiro-webapi", "#!/bin/sh\n");
  // A PATH search passes over files that are not executable, so without this mode the stub would
  // not stand in the way and the last case would test nothing.
  ASSERT_EQ(chmod(Path("other/qiro-webapi").c_str(), 0755), 0);
  for (const HintCase& c : kCases) {
    // A fresh file each time, so that the wait below never reads a line of
    // the case before.
    const std::string out = Path("hint.out");
    unlink(out.c_str());
    // Starts the server in the background and looks for the hint every 0.05 s, up to 400 times, so
    // for about 20 s. Then it sends SIGTERM, whether or not the hint came. env replaces itself
    // with the server, so $! is the server's own process id, and the final wait makes the server's
    // exit status that of the whole line. PATH is changed for the server only; seq and grep are
    // still found through the test's own.
    const int status = testing_support::Shell(
        "cd " + Quote(c.folder) + " && { env PATH=" + Quote(c.path) + " " +
        Quote(bin + "/qiro-webapi") + " serve --root " + Quote(root_) +
        " --listen 127.0.0.1:0 >" + out + " 2>/dev/null & p=$!; for i in $(seq 400); do " +
        "grep -q 'a fresh one' " + out + " && break; sleep 0.05; done; kill -TERM $p; wait $p; }");
    EXPECT_EQ(status, 0) << c.folder;
    const std::string text = Read("hint.out");
    EXPECT_NE(text.find("; a fresh one: " + c.program + " signin --root " + root_ + " --listen "),
              std::string::npos)
        << c.folder << " " << c.path << "\n" << text;
  }
}

// A port that nothing listens on at the moment.
int FreePort() {
  // Gives a number that two servers can be told to use. Listening on port 0 would not do for that,
  // as each server would get a different port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // The port in `address` is still 0 from the initialiser, which asks the kernel to choose a free
  // one.
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), size);
  // Overwrites `address` with the one really bound, which is the only way to learn the chosen
  // port.
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size);
  // Closing gives the port up again so that the server can bind it. The socket never listened or
  // connected, so nothing lingers on the port.
  close(fd);
  return ntohs(address.sin_port);
}

// Adds a server running in the background to the command-line fixture. A test calls Serve first,
// which fills in the port and the sign-in code, and then talks to the server through Send. Cli and
// Call can still be used beside it on the same root.
class ServeTest : public CliTest {
 protected:
  // The server is stopped before the base class tears down, because it works in the root that
  // belongs to the base class. After a Stop the pid here is 0.
  void TearDown() override {
    testing_support::StopProgram(server_.pid, SIGTERM, 5);
    CliTest::TearDown();
  }
  // Starts the server and takes the port and the sign-in code from the address it prints. The port
  // is read back because most tests listen on port 0 and learn the real one only this way. Returns
  // false if the program did not start or its first line does not end in such an address; port_
  // and code_ then keep their old values.
  bool Serve(const std::string& listen, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {QIRO_BINARY_DIR "/bin/qiro-webapi", "serve", "--root",
                                     root_, "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The old pid is overwritten, so a server started earlier has to be ended with Stop before
    // Serve is called again.
    server_ = testing_support::StartProgram(argv, Path("serve.err"));
    std::smatch m;
    // The matches in `m` point into server_.first_line, so that string must stay unchanged until
    // both have been copied out below.
    if (server_.pid == 0 ||
        !std::regex_search(server_.first_line, m,
                           std::regex("http://127\\.0\\.0\\.1:([0-9]+)/#code=([0-9a-f]+)$"))) {
      return false;
    }
    port_ = std::stoi(m[1]);
    code_ = m[2];
    return true;
  }
  // The answer's status and JSON body; `bearer` "" sends no token.
  std::pair<int, Json::Value> Send(const std::string& verb, const std::string& path,
                                   const std::string& bearer, const std::string& body = "") {
    // A new client for each request, so no connection is carried over and the bearer token alone
    // decides who is asking.
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    // Any verb other than GET and DELETE is sent as POST, and only POST carries `body`.
    httplib::Result res = verb == "GET"      ? client.Get(path.c_str(), headers)
                          : verb == "DELETE" ? client.Delete(path.c_str(), headers)
                                             : client.Post(path.c_str(), headers, body,
                                                           "application/json");
    // No answer at all gives -1, which equals no HTTP status, so a comparison with 200 or 401
    // fails instead of crashing on an empty result.
    if (!res) return {-1, Json::Value()};
    return {res->status, ParseJson(res->body)};
  }
  // Call it only after Serve has succeeded: a fresh root has no token file yet.
  std::string FileToken() { return testing_support::ReadToken(Path("etc/webapi.token")); }
  std::string code_;
  int port_ = 0;
  int Stop(int signal) {
    const int status = testing_support::StopProgram(server_.pid, signal, 5);
    // Forgets the pid, so that TearDown does not signal a number which by then may belong to
    // another process.
    server_.pid = 0;
    return status;
  }
  testing_support::Started server_;
};

TEST_F(ServeTest, OneServerPerAddress) {
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  ASSERT_TRUE(Serve(listen)) << Read("serve.err");
  // Cli waits for the program to end, so this returns only because the second server gives up by
  // itself.
  const CliRun second = Cli({"serve", "--root", root_, "--listen", listen});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "qiro-webapi: address " + listen + " is already in use\n");
  EXPECT_EQ(second.out, "");
  // The first goes on answering every request.
  httplib::Client client("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
  // No token is sent, so 401 is the right answer and shows that the server is alive. Several
  // requests are made because a second server sharing the port could take some of them and leave
  // the first one looking healthy.
  for (int i = 0; i < 8; ++i) {
    const auto res = client.Get("/webapi?api=QIRO.Core.Service.Conf&version=1&method=get");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_EQ(Stop(SIGTERM), 0);
  // Once it has stopped, the address is free again at once.
  ASSERT_TRUE(Serve(listen)) << Read("serve.err");
}

TEST_F(ServeTest, InterruptStopsTheServerAndItsServicesKeepRunning) {
  Write("usr/qiro/services.json", R"([{"id":"sleeper","display_name":"Sleeper","exec":["sleep","300"]}])");
  ASSERT_TRUE(Serve("127.0.0.1:0")) << Read("serve.err") << server_.first_line;
  const auto [status, started] = Send(
      "POST", "/webapi", FileToken(),
      R"({"api":"QIRO.Core.Service","version":1,"method":"control","params":{"service":[{"service_id":"sleeper","action":"start"}]}})");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(started["success"].asBool()) << started;
  // The exit status must be 0: an interrupt is an ordinary way to stop the server, not a failure.
  EXPECT_EQ(Stop(SIGINT), 0) << Read("serve.err");
  // The server is gone, so the question goes through the command line, which finds the service
  // still running from the state in the root.
  const Json::Value answer = ParseJson(
      Call({"QIRO.Core.Service", "1", "get", "service_id=sleeper", R"(additional=["status"])"}).out);
  EXPECT_EQ(answer["data"]["service"][0]["additional"]["status"].asString(), "enable");
}


// systemd sets JOURNAL_STREAM to the device and inode of the stream it connected to the journal.
// The test plays that part with a plain file, once with matching numbers and once with numbers
// that belong to something else.
TEST_F(ServeTest, UnderTheJournalEachLineIsWrittenOnceWithItsPriority) {
  struct JournalCase {
    bool journal;  // JOURNAL_STREAM names the server's standard error
    std::string access;  // how an access line starts
    // Whether the module's own message also reaches standard error. Under the journal it must not,
    // or the journal would hold it twice: once from the system log and once from this stream.
    bool module_line_on_stderr;
  } const kCases[] = {
      {true, "<6>access client=127.0.0.1 ", false},
      {false, "Z access client=127.0.0.1 ", true},
  };
  for (const JournalCase& c : kCases) {
    SCOPED_TRACE(c.journal ? "journal" : "elsewhere");
    // The file exists before the server opens it, so its inode is known.
    Write("serve.err", "");
    struct stat st;
    ASSERT_EQ(stat(Path("serve.err").c_str(), &st), 0);
    // Device and inode in decimal with a colon between them. It matches only if the server's
    // standard error is this same file, so the file has to be reused and not replaced when the
    // server starts.
    const std::string stream = c.journal ? std::to_string(st.st_dev) + ":" +
                                               std::to_string(st.st_ino)
                                         : "1:1";  // a stream inherited, not ours
    // Set in the test's own environment, which the server inherits. It is removed before the
    // result of Serve is checked, so that a failed start does not leave it set for later programs.
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const bool started = Serve("127.0.0.1:0");
    unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(started) << Read("serve.err");
    // The module logs this refusal to the system log.
    EXPECT_EQ(Send("POST", "/webapi", FileToken(),
                   R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"set",)"
                   R"("params":{"service_fw_target_interface":"eth9"}})")
                  .first,
              200);
    // Stopping comes before reading, so that the file is complete and includes the line about
    // stopping.
    EXPECT_EQ(Stop(SIGTERM), 0);
    const std::string err = Read("serve.err");
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto access = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("access client=") != std::string::npos;
    });
    ASSERT_NE(access, lines.end()) << err;
    if (c.journal) {
      // rfind with position 0 can match only at the start of the line, so the priority has to be
      // the very first thing in it.
      EXPECT_EQ(access->rfind(c.access, 0), 0u) << *access;
      // Every line of the host's own has its priority and no time of ours.
      for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex("<[0-7]>.*"))) << line;
        EXPECT_FALSE(std::regex_search(line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T"))) << line;
      }
      // The newlines on both sides make this a whole line, and one that is not the first in the
      // file.
      EXPECT_NE(err.find("\n<6>stopped\n"), std::string::npos) << err;
    } else {
      // 23 characters are a date of 10, the T, and a time of 12 with its milliseconds; the Z
      // follows.
      EXPECT_TRUE(std::regex_match(*access, std::regex("[0-9T:.-]{23}Z access client=.*")))
          << *access;
    }
    // Compares presence with expectation, so it fails both when the message is missing and when it
    // is there but should not be.
    EXPECT_EQ(err.find(" interface not found") != std::string::npos, c.module_line_on_stderr)
        << err;
  }
}

// A request that changes nothing, used to test a token: 200 means it is accepted, 401 that it is
// not.
const char kControlGet[] = R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})";

TEST_F(ServeTest, SigninCodeSignsInOnceAndTheSessionEndsOnSignOut) {
  ASSERT_TRUE(Serve("127.0.0.1:0")) << Read("serve.err") << server_.first_line;
  // The printed address never carries the token itself.
  EXPECT_EQ(server_.first_line.find(FileToken()), std::string::npos);
  // This spends the code that the server printed; the first refusal further down depends on it.
  // `status` and `answer` are assigned again with std::tie through the rest of the test.
  auto [status, answer] = Send("POST", "/webapi/session", "", R"({"code":")" + code_ + "\"}");
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["data"]["role"], "admin");
  // The default session length in seconds, 12 hours, as no --session-timeout was given.
  EXPECT_EQ(answer["data"]["expires_in"], 43200);
  ASSERT_TRUE(answer["data"]["token"].isString());
  const std::string session = answer["data"]["token"].asString();
  EXPECT_NE(session, FileToken());

  EXPECT_EQ(Send("POST", "/webapi", session, kControlGet).first, 200);
  std::tie(status, answer) = Send("GET", "/webapi/session", session);
  EXPECT_EQ(status, 200);
  // The whole object is compared, so a field added to the answer fails here. A session opened with
  // a code has a lifetime but no user; the token from the file, checked next, is the reverse: user
  // "token" and no expiry.
  EXPECT_EQ(answer["data"], ParseJson(R"({"role":"admin","expires_in":43200,"user":null,"password_signin":true,"root":")" + root_ + R"("})"));
  std::tie(status, answer) = Send("GET", "/webapi/session", FileToken());
  EXPECT_EQ(answer["data"], ParseJson(R"({"role":"admin","expires_in":null,"user":"token","password_signin":true,"root":")" + root_ + R"("})"));

  // A code is good once; a used, foreign or malformed one is refused with
  // the way to a fresh one.
  struct Refusal {
    std::string body;
    int status;
    // Compared as the beginning of the detail, so a case may give only the first words.
    std::string detail;
  } const kRefusals[] = {
      {R"({"code":")" + code_ + "\"}", 401,
       "sign-in code already used; run `qiro-webapi signin --root DIR` for a fresh sign-in address"},
      {R"({"code":")" + std::string(80, 'a') + "\"}", 401, "sign-in code not valid for this server"},
      {R"({"code":1})", 400, "the body must be {\"code\":\"CODE\"}"},
      {"not json", 400, "the body must be"},
  };
  for (const Refusal& r : kRefusals) {
    std::tie(status, answer) = Send("POST", "/webapi/session", "", r.body);
    EXPECT_EQ(status, r.status) << r.body;
    // For these refusals the code in the body repeats the HTTP status.
    EXPECT_EQ(answer["error"]["code"], r.status) << r.body;
    EXPECT_EQ(answer["error"]["detail"].asString().rfind(r.detail, 0), 0u) << answer;
  }

  // `signin` mints a fresh code from the token file, without the server.
  const CliRun signin =
      Cli({"signin", "--root", root_, "--listen", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(signin.status, 0) << signin.err;
  std::smatch m;
  // regex_match has to cover the whole output, so signin may print the address and its newline and
  // nothing else.
  ASSERT_TRUE(std::regex_match(signin.out, m,
                               std::regex("http://127\\.0\\.0\\.1:[0-9]+/#code=([0-9a-f]+)\n")))
      << signin.out;
  // The running server accepts a code that another process made, although the two share only the
  // token file.
  std::tie(status, answer) = Send("POST", "/webapi/session", "", "{\"code\":\"" + m[1].str() + "\"}");
  EXPECT_EQ(status, 200) << answer;
  // A second session, opened while the first is still valid, so that ending one can be shown to
  // leave the other alone.
  const std::string second = answer["data"]["token"].asString();

  // For a server on every address, the address names the machine, which a
  // browser elsewhere can open.
  char machine[256] = {};
  // gethostname need not end a cut-off name with a NUL. It is given one byte less than the array
  // has, and the last byte stays 0 from the initialiser.
  ASSERT_EQ(gethostname(machine, sizeof(machine) - 1), 0);
  // Nothing listens on port 5443 here: signin only builds the address from its options, and
  // --https changes the scheme.
  const CliRun everywhere = Cli({"signin", "--root", root_, "--listen", "0.0.0.0:5443", "--https"});
  EXPECT_EQ(everywhere.out.rfind(std::string("https://") + machine + ":5443/#code=", 0), 0u)
      << everywhere.out;

  // Sign-out ends that session only; both forms work.
  std::tie(status, answer) = Send("DELETE", "/webapi/session", session);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["data"]["ended"], true);
  EXPECT_EQ(Send("POST", "/webapi", session, kControlGet).first, 401);
  EXPECT_EQ(Send("POST", "/webapi", second, kControlGet).first, 200);
  EXPECT_EQ(Send("POST", "/webapi/session/end", second).first, 200);
  EXPECT_EQ(Send("GET", "/webapi/session", second).first, 401);
  EXPECT_EQ(Send("GET", "/webapi/session", "").first, 401);
  // The token from the file is not a session, so it is still good after both sessions have ended.
  EXPECT_EQ(Send("POST", "/webapi", FileToken(), kControlGet).first, 200);
}

TEST_F(ServeTest, ExpiredSessionIsRefusedWithTheSigninHint) {
  ASSERT_TRUE(Serve("127.0.0.1:0", {"--session-timeout", "1"})) << Read("serve.err");
  auto [status, answer] = Send("POST", "/webapi/session", "", R"({"code":")" + code_ + "\"}");
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer["data"]["expires_in"], 1);
  const std::string session = answer["data"]["token"].asString();
  EXPECT_EQ(Send("POST", "/webapi", session, kControlGet).first, 200);
  // 1.2 s is longer than the 1 s limit, whether that is counted from the sign-in or from the
  // request just made.
  usleep(1200 * 1000);
  std::tie(status, answer) = Send("POST", "/webapi", session, kControlGet);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(answer["error"]["detail"],
            "session expired; run `qiro-webapi signin --root DIR` for a fresh sign-in address");
}


TEST_F(ServeTest, StopSignalIsNeverLostDuringStart) {
  // A signal at any moment of the start, before the server listens included,
  // ends it: StopProgram fails the test when one does not within 5 s.
  for (int attempt = 0; attempt < 30; ++attempt) {
    // Not started through Serve, which waits for the printed address and so would skip the very
    // moments this test is about.
    const pid_t pid = testing_support::SpawnQuietly(
        {QIRO_BINARY_DIR "/bin/qiro-webapi", "serve", "--root", root_, "--listen", "127.0.0.1:0"});
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(attempt * 1000));  // 0 to 29 ms into the start
    // Even attempts send SIGTERM and odd ones SIGINT, 15 of each. The exit status is not compared;
    // what counts is that the program ends.
    const int status = testing_support::StopProgram(pid, attempt % 2 ? SIGINT : SIGTERM, 5);
    // Gives up at the first server that does not stop. Otherwise 30 failures of 5 s each would
    // take two and a half minutes.
    if (status == -1 && HasFailure()) break;
  }
}

}  // namespace
