/*
 * Joins the module calls with what the server keeps around them: who may call, what gets recorded
 * and what is pushed. Start loads both tokens, so it must succeed before Authenticate can tell
 * roles apart. The role found there goes into AnswerWebApi, which answers the request first and
 * then hands its calls to the activity log and the hub. An EventStream subscribes to that same hub
 * and turns the events taken from it into text.
 */
#include "live_state.h"

#include "dispatch.h"
#include "root.h"
#include "token.h"

namespace host {

LiveState::LiveState(const ModuleSet& modules)
    : modules_(modules), activity_(ActivityLog::DefaultPath()), watcher_(modules, &hub_) {}

LiveState::~LiveState() { Stop(); }

bool LiveState::Start(const std::string& token_file, const std::string& viewer_token_file,
                      std::string* error) {
  const std::string admin_file =
      token_file.empty() ? appliance::UnderRoot("/etc/webapi.token") : token_file;
  const std::string viewer_file = viewer_token_file.empty()
                                      ? appliance::UnderRoot("/etc/webapi-viewer.token")
                                      : viewer_token_file;
  if (!LoadOrCreateToken(admin_file, &admin_token_, error)) return false;
  if (!LoadOrCreateToken(viewer_file, &viewer_token_, error)) return false;
  // With equal tokens every viewer would come out as administrator, because Authenticate tests the
  // administrator's token first.
  if (TokenMatches(admin_token_, viewer_token_)) {
    *error = "the viewer token file " + viewer_file + " holds the administrator's token";
    return false;
  }
  return watcher_.Start(error);
}

void LiveState::Stop() {
  // The watcher publishes to the hub, so it ends before the hub shuts down.
  watcher_.Stop();
  hub_.Shutdown();
}

bool LiveState::Authenticate(const std::string& bearer, Role* role) const {
  // Both comparisons always run, so the time taken tells nothing of which
  // token was near.
  const bool admin = TokenMatches(admin_token_, bearer);
  const bool viewer = TokenMatches(viewer_token_, bearer);
  // `*role` is left untouched when neither token matches, so callers must check the result first.
  if (admin) *role = Role::kAdmin;
  else if (viewer) *role = Role::kViewer;
  return admin || viewer;
}

WebAnswer LiveState::AnswerWebApi(const std::string& verb, bool json_body, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::string& fallback_lang, const std::string& client,
                                  Role role) {
  Caller caller;
  caller.role = role;
  caller.verb = verb;
  WebAnswer answer = json_body ? AnswerJsonBody(modules_, body, fallback_lang, &caller)
                               : AnswerFields(modules_, fields, fallback_lang, &caller);
  RecordActivity(&activity_, &hub_, modules_, client, RoleName(role), answer.calls);
  return answer;
}

Json::Value LiveState::ActivityAnswer(const std::string& limit) {
  size_t n = 100;
  if (!limit.empty()) {
    // Three digits at most keep stoi from overflowing: "1000" and "-5" become 0 and are refused
    // below, as is "501", while "007" reads as 7.
    const bool digits = limit.size() <= 3 && limit.find_first_not_of("0123456789") == std::string::npos;
    n = digits ? static_cast<size_t>(std::stoi(limit)) : 0;
    if (n < 1 || n > static_cast<size_t>(ActivityLog::kMaxReadLimit)) {
      return HostError(kBadRequest, "limit must be a whole number from 1 to 500");
    }
  }
  Json::Value answer;
  answer["success"] = true;
  // Set as an array up front, so that an empty log answers [] and not null.
  Json::Value& entries = answer["data"]["entries"] = Json::Value(Json::arrayValue);
  for (Json::Value& entry : activity_.Newest(n)) entries.append(std::move(entry));
  return answer;
}

EventStream::EventStream(EventHub* hub, const std::string& last_event_id)
    : subscription_(hub->Subscribe(last_event_id)) {}

EventStream::~EventStream() { subscription_->Close(); }

std::string EventStream::Opening() { return "retry: 3000\n: connected\n\n"; }

namespace {

bool Format(Subscription::State state, const std::vector<Event>& events, std::string* text) {
  text->clear();
  for (const Event& event : events) *text += FormatEvent(event);
  // Events taken along with a closing state are still in `*text`, so a false result can come with
  // text to send.
  return state == Subscription::State::kOpen;
}

}  // namespace

bool EventStream::Next(int wait_ms, std::string* text) {
  std::vector<Event> events;
  const Subscription::State state = subscription_->WaitAndTake(wait_ms, &events);
  const bool open = Format(state, events, text);
  // Only an open stream gets a heartbeat; Poll gives empty text instead.
  if (open && text->empty()) *text = kHeartbeat;
  return open;
}

bool EventStream::Poll(std::string* text) {
  std::vector<Event> events;
  return Format(subscription_->Take(&events), events, text);
}

}  // namespace host
