// The decisions the server makes from a request's head alone: the Host
// check, the route, authentication, the verb and the declared body size.
#include "head_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using host::BodyFraming;
using host::Decision;
using host::HttpRequest;
using host::HttpResponse;
using host::Route;
using host::RouteTable;

// Both tests run requests through host::DecideHead against the one route table built here, and
// read the outcome from the returned Decision and from the fields it fills in the request. The
// table mixes an exact API path, a nested path with its own Allow text, and a catch-all page open
// without a token, so that one request can tell the checks apart. The first test walks a list of
// cases covering routed and refused requests; the second looks at the headers of refusals and at
// the principal and query left in the request. No socket or server is involved.
RouteTable Table() {
  RouteTable table;
  table.authenticate = [](const HttpRequest& req) {
    host::AuthResult result;
    // The whole header value must match, so "Bearer x" and a request without the header both end
    // in the refusal below.
    if (req.Header("authorization") == "Bearer good") {
      result.ok = true;
      result.principal.role = "admin";
    } else {
      result.detail = "wrong token";
    }
    return result;
  };
  Route api;
  api.path = "/webapi";
  api.verbs = {"GET", "POST"};
  api.handler = [](const HttpRequest&) { return HttpResponse(); };
  table.routes.push_back(api);
  // Copying `api` keeps its handler and its token setting; only the path, the verbs and the Allow
  // text differ.
  Route control = api;
  control.path = "/webapi/control";
  control.verbs = {"POST", "HEAD"};
  // Deliberately not the same as the verbs: joining them would give "POST, HEAD", so a test can
  // see which of the two the answer used.
  control.allow = "POST";
  table.routes.push_back(control);
  Route page;
  page.path = "/";
  // Matches paths below "/" as well, which is how "/a%20b+c" reaches this route.
  page.prefix = true;
  page.needs_token = false;
  page.verbs = {"GET", "HEAD"};
  page.handler = api.handler;
  table.routes.push_back(page);
  return table;
}

TEST(HeadPolicyTest, DecidesFromTheHeadAlone) {
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    BodyFraming framing;
    int status;  // 0: the request goes to `route`
    bool close;
    std::string route, path, detail;
  };
  const std::vector<std::pair<std::string, std::string>> kOk = {{"host", "127.0.0.1:5080"},
                                                                {"authorization", "Bearer good"}};
  BodyFraming none;
  BodyFraming length10;
  length10.has_length = true;
  length10.length = 10;
  // One byte over the limit of 100 given to the policy below, while `length10` stays under it.
  BodyFraming too_long = length10;
  too_long.length = 101;
  BodyFraming chunked;
  chunked.chunked = true;
  BodyFraming http10;
  // Stands for HTTP/1.0, where a missing Host is accepted; the untouched default in `none` is
  // treated as HTTP/1.1.
  http10.version = 10;
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    // Appends to a copy of kOk, so a repeated name stays a second entry in the list; the cases
    // with two Hosts or two Authorization headers depend on that.
    std::vector<std::pair<std::string, std::string>> all = kOk;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // Note the `close` column: the 400, 421 and 413 cases end the connection, while 404 and 405
  // without a body keep it. A wrong token does either: it keeps the connection when there is no
  // body, but closes it when a chunked body is still unread.
  const std::vector<Case> kCases = {
      {"a call", "GET", "/webapi?api=x", kOk, none, 0, false, "/webapi", "/webapi", ""},
      {"an escaped path is decoded, '+' kept", "GET", "/a%20b+c", kOk, none, 0, false, "/",
       "/a b+c", ""},
      {"a body by length", "POST", "/webapi", kOk, length10, 0, false, "/webapi", "/webapi", ""},
      {"a target not starting with /", "GET", "webapi", kOk, none, 400, true, "", "",
       "malformed request target"},
      {"a broken escape", "GET", "/we%zzapi", kOk, none, 400, true, "", "",
       "malformed request target"},
      {"an escape cut short", "GET", "/webapi%2", kOk, none, 400, true, "", "",
       "malformed request target"},
      {"two Authorization headers", "GET", "/webapi", with({{"authorization", "Bearer good"}}),
       none, 400, true, "", "", "more than one Authorization header"},
      {"no Host in HTTP/1.1", "GET", "/", {}, none, 400, true, "", "",
       "a request needs exactly one Host header"},
      {"two Hosts", "GET", "/", with({{"host", "localhost"}}), none, 400, true, "", "",
       "a request needs exactly one Host header"},
      {"no Host in HTTP/1.0", "GET", "/", {}, http10, 0, false, "/", "/", ""},
      {"a foreign Host", "GET", "/", {{"host", "evil.example"}}, none, 421, true, "", "",
       "this server does not answer for that Host"},
      {"localhost in capitals", "GET", "/", {{"host", "LOCALHOST:5080"}}, none, 0, false, "/", "/",
       ""},
      {"an allowed name", "GET", "/", {{"host", "nas.example"}}, none, 0, false, "/", "/", ""},
      {"a wrong token", "GET", "/webapi", {{"host", "localhost"}, {"authorization", "Bearer x"}},
       none, 401, false, "", "", "wrong token"},
      {"a wrong token with a body unread", "POST", "/webapi",
       {{"host", "localhost"}, {"authorization", "Bearer x"}}, chunked, 401, true, "", "",
       "wrong token"},
      {"no route under /webapi", "GET", "/webapi/none", kOk, none, 404, false, "", "",
       "no such path"},
      {"a verb the route does not take", "DELETE", "/webapi", kOk, none, 405, false, "", "",
       "method DELETE is not allowed here"},
      {"a body over the limit", "POST", "/webapi", kOk, too_long, 413, true, "", "",
       "request too large"},
  };
  const RouteTable table = Table();
  const std::vector<std::string> allowed = {"nas.example"};
  const host::HeadPolicy policy{table, 100, allowed};
  for (const Case& c : kCases) {
    // A new request for each case, because DecideHead writes its results, such as the decoded
    // path, into it.
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = c.headers;
    const Decision d = host::DecideHead(policy, c.framing, "127.0.0.1", &req);
    if (c.status == 0) {
      EXPECT_FALSE(d.answer_now) << c.what << ": " << d.answer.body;
      // ASSERT rather than EXPECT, since the next line dereferences the pointer; a failure ends
      // the whole test, not just this case.
      ASSERT_NE(d.route, nullptr) << c.what;
      EXPECT_EQ(d.route->path, c.route) << c.what;
      EXPECT_EQ(req.path, c.path) << c.what;
      // A body is expected when it is chunked or has a length above 0: true for `length10`, false
      // for `none` and `http10`.
      EXPECT_EQ(d.has_body, c.framing.chunked || c.framing.length > 0) << c.what;
      continue;
    }
    ASSERT_TRUE(d.answer_now) << c.what;
    EXPECT_EQ(d.answer.status, c.status) << c.what;
    EXPECT_EQ(d.close, c.close) << c.what;
    // Searching for the key with both quotes around the text makes the detail match as a whole,
    // not as the start of a longer one.
    EXPECT_NE(d.answer.body.find("\"detail\":\"" + c.detail + "\""), std::string::npos)
        << c.what << ": " << d.answer.body;
  }
}

TEST(HeadPolicyTest, RefusalsCarryTheirHeadersAndTheCallItsPrincipal) {
  const RouteTable table = Table();
  const std::vector<std::string> allowed;
  const host::HeadPolicy policy{table, 100, allowed};
  auto header = [](const HttpResponse& r, const std::string& name) {
    for (const auto& f : r.headers) {
      if (f.first == name) return f.second;
    }
    // A marker instead of an empty text, so that a missing header shows up in a failure message.
    // It has to be a std::string, because both returns of the lambda must deduce the same type.
    return std::string("<none>");
  };
  HttpRequest req;
  req.method = "GET";
  // GET is not among this route's verbs, so the request is refused, yet the principal and the
  // query are expected to be filled in by then.
  req.target = "/webapi/control?x=1";
  req.headers = {{"host", "localhost"}, {"authorization", "Bearer good"}};
  Decision d = host::DecideHead(policy, BodyFraming(), "127.0.0.1", &req);
  ASSERT_TRUE(d.answer_now);
  EXPECT_EQ(header(d.answer, "Allow"), "POST") << "the route's own Allow";
  EXPECT_EQ(req.principal.role, "admin");
  EXPECT_EQ(req.query, "x=1");

  // Starts from an empty request, so that the principal, query and headers of the previous step
  // cannot satisfy the next checks.
  req = HttpRequest();
  req.method = "PUT";
  req.target = "/";
  req.headers = {{"host", "localhost"}};
  d = host::DecideHead(policy, BodyFraming(), "127.0.0.1", &req);
  // The "/" route sets no Allow text of its own, so its verbs are listed instead.
  EXPECT_EQ(header(d.answer, "Allow"), "GET, HEAD") << "the verbs joined";

  req = HttpRequest();
  req.method = "GET";
  req.target = "/webapi";
  req.headers = {{"host", "localhost"}};
  d = host::DecideHead(policy, BodyFraming(), "127.0.0.1", &req);
  EXPECT_EQ(d.answer.status, 401);
  EXPECT_EQ(header(d.answer, "WWW-Authenticate"), "Bearer");

  req = HttpRequest();
  req.method = "GET";
  req.target = "/webapi/none";
  // The brackets and the port must be taken off before the comparison with the local address
  // "::1".
  req.headers = {{"host", "[::1]:5080"}, {"authorization", "Bearer good"}};
  d = host::DecideHead(policy, BodyFraming(), "::1", &req);
  // The "/" prefix would cover "/webapi/none" too; 404 shows that it is not used for paths under
  // /webapi.
  EXPECT_EQ(d.answer.status, 404) << "a bracketed IPv6 Host matches the local address";
  EXPECT_EQ(d.answer.content_type, "application/json; charset=utf-8")
      << "the page never answers under /webapi";
}

}  // namespace
