/*
 * Keeps one D-Bus connection alive on a thread of its own and lets other threads call methods and
 * watch signals through it. Callers put closures on a queue and wake the thread through an
 * eventfd; the thread runs them between sd-bus events, so sd-bus objects need no lock. A blocking
 * call is an asynchronous one whose caller waits on a condition variable. When the connection is
 * lost, a timer drops it and makes another, and once that is up the kept matches are installed
 * again and the connect handlers run. Replies and signals carry variants, which are read into
 * property maps and looked up by type with a fallback.
 */
#include "bus.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "mutex.h"

namespace appliance {
namespace live {

// The name is the D-Bus error name from a reply. Failures made on this side leave it empty, so
// their text is the message alone.
std::string BusResult::Text() const { return name.empty() ? message : name + ": " + message; }

namespace {

// Null both when the name is absent and when the value holds another type, so the getters below
// give their fallback in either case. The pointer is into the map and lasts as long as that entry
// does.
template <typename T>
const T* Find(const PropertyMap& map, const std::string& name) {
  const auto it = map.find(name);
  return it == map.end() ? nullptr : std::get_if<T>(&it->second);
}

// How long Start waits for the first connection to come up.
constexpr uint64_t kFirstConnectUs = 1000 * 1000;

BusResult Failure(std::string message, int error = EIO) {
  return BusResult{false, "", std::move(message), error};
}

// Takes sd-bus's negative return value: -ENOTCONN becomes the text for ENOTCONN after the prefix,
// with the positive number kept as the error.
BusResult FromErrno(const char* what, int r) {
  return Failure(std::string(what) + ": " + strerror(-r), -r);
}

// Reads the variant at the message's position into `*out`.
int ReadVariant(sd_bus_message* m, PropertyValue* out) {
  // The variant's content signature must be known before it can be entered, so it is peeked first.
  // At the end of a container the peek returns 0, which is refused here like a value that is not a
  // variant.
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) return -EBADMSG;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0) return r;
  // The integer types below are widened to uint64_t or int64_t according to their sign, so a
  // getter has two types to look for and not six.
  const std::string sig = contents;
  if (sig == "s" || sig == "o" || sig == "g") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &s);
    // The string read belongs to the message, so it is copied to outlive it.
    if (r >= 0) *out = std::string(s != nullptr ? s : "");
  } else if (sig == "b") {
    // sd-bus writes a D-Bus boolean into an int; a bool here would be overrun.
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    if (r >= 0) *out = b != 0;
  } else if (sig == "y") {
    uint8_t v = 0;
    r = sd_bus_message_read_basic(m, 'y', &v);
    if (r >= 0) *out = static_cast<uint64_t>(v);
  } else if (sig == "q") {
    uint16_t v = 0;
    r = sd_bus_message_read_basic(m, 'q', &v);
    if (r >= 0) *out = static_cast<uint64_t>(v);
  } else if (sig == "u") {
    uint32_t v = 0;
    r = sd_bus_message_read_basic(m, 'u', &v);
    if (r >= 0) *out = static_cast<uint64_t>(v);
  } else if (sig == "t") {
    uint64_t v = 0;
    r = sd_bus_message_read_basic(m, 't', &v);
    if (r >= 0) *out = v;
  } else if (sig == "n") {
    int16_t v = 0;
    r = sd_bus_message_read_basic(m, 'n', &v);
    if (r >= 0) *out = static_cast<int64_t>(v);
  } else if (sig == "i") {
    int32_t v = 0;
    r = sd_bus_message_read_basic(m, 'i', &v);
    if (r >= 0) *out = static_cast<int64_t>(v);
  } else if (sig == "x") {
    int64_t v = 0;
    r = sd_bus_message_read_basic(m, 'x', &v);
    if (r >= 0) *out = v;
  } else if (sig == "d") {
    double v = 0;
    r = sd_bus_message_read_basic(m, 'd', &v);
    if (r >= 0) *out = v;
  } else if (sig == "as") {
    char** strv = nullptr;
    // Unlike a single string, the array and its strings are allocated for the caller, and are
    // freed below whether or not the read succeeded.
    r = sd_bus_message_read_strv(m, &strv);
    if (r >= 0) {
      std::vector<std::string> items;
      for (char** p = strv; p != nullptr && *p != nullptr; ++p) items.emplace_back(*p);
      *out = std::move(items);
    }
    for (char** p = strv; p != nullptr && *p != nullptr; ++p) free(*p);
    free(strv);
  } else if (sig == "a(ss)") {
    StringPairs pairs;
    // Reading an element returns 0 at the end of the array, which ends the loop without an error;
    // a negative value skips both the exit and the assignment.
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ss)");
    const char *a = nullptr, *b = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(m, "(ss)", &a, &b)) > 0) pairs.emplace_back(a, b);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) *out = std::move(pairs);
  } else if (sig == "a(sbbsi)") {
    // systemd's Conditions and Asserts: kept are the ones that failed at
    // their last check, as a unit file writes them ("ConditionPathExists=
    // !/etc/x"), so that a start they stopped can say which.
    std::vector<std::string> failed;
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sbbsi)");
    while (r > 0) {
      const char* name = nullptr;
      const char* parameter = nullptr;
      int trigger = 0, negate = 0;
      int32_t state = 0;
      r = sd_bus_message_read(m, "(sbbsi)", &name, &trigger, &negate, &parameter, &state);
      if (r > 0 && state < 0) {
        // The trigger mark comes before the negation, as in unit files: ConditionPathExists with
        // both flags set and /etc/x gives "ConditionPathExists=|!/etc/x".
        failed.push_back(std::string(name) + "=" + (trigger ? "|" : "") + (negate ? "!" : "") +
                         parameter);
      }
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) *out = std::move(failed);
  } else {
    // A type not handled above must still be consumed, since the variant can be left only at its
    // end. The name stays in the map with an empty value, which the typed getters treat as absent.
    r = sd_bus_message_skip(m, contents);
    if (r >= 0) *out = std::monostate();
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

std::string PropertyString(const PropertyMap& map, const std::string& name,
                           const std::string& fallback) {
  const std::string* v = Find<std::string>(map, name);
  return v != nullptr ? *v : fallback;
}

// Accepts either sign of integer, so a caller need not know the width or sign the service sends: 5
// sent as "i" is stored as int64_t and found at the second look. A negative value is converted
// modulo 2^64, so -1 becomes 18446744073709551615.
uint64_t PropertyUnsigned(const PropertyMap& map, const std::string& name, uint64_t fallback) {
  if (const uint64_t* v = Find<uint64_t>(map, name)) return *v;
  if (const int64_t* v = Find<int64_t>(map, name)) return static_cast<uint64_t>(*v);
  return fallback;
}

int64_t PropertySigned(const PropertyMap& map, const std::string& name, int64_t fallback) {
  if (const int64_t* v = Find<int64_t>(map, name)) return *v;
  if (const uint64_t* v = Find<uint64_t>(map, name)) return static_cast<int64_t>(*v);
  return fallback;
}

bool PropertyBool(const PropertyMap& map, const std::string& name, bool fallback) {
  const bool* v = Find<bool>(map, name);
  return v != nullptr ? *v : fallback;
}

std::vector<std::string> PropertyStrings(const PropertyMap& map, const std::string& name) {
  const std::vector<std::string>* v = Find<std::vector<std::string>>(map, name);
  return v != nullptr ? *v : std::vector<std::string>();
}

StringPairs PropertyPairs(const PropertyMap& map, const std::string& name) {
  const StringPairs* v = Find<StringPairs>(map, name);
  return v != nullptr ? *v : StringPairs();
}

// Reads an a{sv} array at the message's position. Entries are added to what the map already holds,
// a repeated name takes the later value, and on an error the entries read so far stay in it.
int ReadPropertyMap(sd_bus_message* m, PropertyMap* out) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  // Entering returns 0 when no entry is left, which ends the loop; each entry must be left again
  // before the next can be entered.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    PropertyValue value;
    r = ReadVariant(m, &value);
    if (r < 0) return r;
    (*out)[name] = std::move(value);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads the body of a PropertiesChanged signal in its fixed order: interface name, changed
// properties with values, then names whose values were not sent. Both containers are added to, not
// cleared first.
int ReadPropertiesChanged(sd_bus_message* m, std::string* interface, PropertyMap* changed,
                          std::vector<std::string>* invalidated) {
  const char* name = nullptr;
  int r = sd_bus_message_read_basic(m, 's', &name);
  if (r < 0) return r;
  *interface = name != nullptr ? name : "";
  r = ReadPropertyMap(m, changed);
  if (r < 0) return r;
  char** strv = nullptr;
  r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** p = strv; p != nullptr && *p != nullptr; ++p) {
    invalidated->emplace_back(*p);
    free(*p);
  }
  free(strv);
  return 0;
}

// Everything below that names sd_bus or sd_event is touched on the bus
// thread only; the queue and the counters are the only state shared with
// callers. Lock order: mu_ is a leaf (no other lock is taken under it).
struct Bus::Impl {
  Options options;
  std::thread thread;

  qiro::Mutex mu;
  std::vector<std::function<void()>> queue GUARDED_BY(mu);
  // An eventfd made before the thread starts and closed after it is joined, so a post can write to
  // it at any time between. It is in blocking mode, which the fallback loop in Main relies on.
  int wake_fd = -1;

  std::atomic<bool> connected{false};
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> signals{0};
  // Incremented before use, so the first id is 1.
  std::atomic<int> next_match{0};
  // The matches the bus daemon has taken on the current connection.
  std::set<int> installed GUARDED_BY(mu);
  std::atomic<bool> stopping{false};

  // Bus thread only.
  sd_event* event = nullptr;
  sd_event_source* wake_source = nullptr;
  sd_event_source* retry_source = nullptr;
  sd_bus* bus = nullptr;
  // The wait before the next attempt. It doubles up to reconnect_last while attempts fail and goes
  // back to reconnect_first once a connection is up.
  std::chrono::milliseconds pause{0};
  // Held by pointer in the map, because sd-bus and the retry timer keep its address as their user
  // data and it must not move.
  struct Match {
    Impl* impl = nullptr;
    int id = 0;
    std::string rule;  // a whole rule, or empty for a signal's four fields below
    std::string sender, path, interface, member;
    std::function<void(sd_bus_message*)> handler;
    sd_bus_slot* slot = nullptr;
    sd_event_source* retry = nullptr;  // a refused match's next try
    // Whether the daemon has taken it on the current connection, for
    // readers that may not take the bus's lock (MatchInstalled takes it).
    std::shared_ptr<std::atomic<bool>> taken = std::make_shared<std::atomic<bool>>(false);
    std::string Describe() const {
      return rule.empty() ? sender + " " + path + " " + interface + "." + member : rule;
    }
    // Releasing the timer and the slot stops both from calling back with a pointer to a match that
    // is gone.
    ~Match() {
      if (retry != nullptr) sd_event_source_unref(retry);
      if (slot != nullptr) sd_bus_slot_unref(slot);
    }
  };
  std::map<int, std::unique_ptr<Match>> matches;
  std::vector<std::function<void()>> connect_handlers;

  // The state of one call in flight. It is freed with the call's slot, and `finished` tells that
  // cleanup whether the outcome has already been reported.
  struct Pending {
    Done done;
    bool finished = false;
  };

  // Set by Main on its own thread and null on others. Comparing it with the instance keeps two
  // buses apart: the thread of one is not the bus thread of the other.
  static thread_local const Impl* current;

  // Callable from any thread. The work is queued before the wake is written, so the woken thread
  // finds it. Wakes add up: three posts before the thread gets there are one read and one run of
  // three closures, in the order posted.
  void Post(std::function<void()> work) {
    {
      qiro::MutexLock lock(&mu);
      queue.push_back(std::move(work));
    }
    const uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  void RunQueue() {
    std::vector<std::function<void()>> work;
    {
      qiro::MutexLock lock(&mu);
      // Taking the whole queue lets the closures run without the lock, so they may post again.
      // What they post goes to the fresh queue and runs on a later wake.
      work.swap(queue);
    }
    for (auto& w : work) w();
  }

  static int OnWake(sd_event_source*, int fd, uint32_t, void* userdata) {
    // The count is cleared before the queue is taken. The other way round, work posted between the
    // two steps would lose its wake and lie in the queue until the next post.
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    static_cast<Impl*>(userdata)->RunQueue();
    return 0;
  }

  static int OnMatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* match = static_cast<Match*>(userdata);
    match->impl->signals.fetch_add(1, std::memory_order_relaxed);
    // The message is lent to the handler for the length of this call. Returning 0 lets sd-bus go
    // on to other matches that fit the same message.
    match->handler(m);
    return 0;
  }

  // The daemon's answer to a match: taken, or refused (too many matches,
  // a policy), when it is tried again a second later, and again, until it
  // is taken or removed; meanwhile MatchInstalled says it is missing.
  static int OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* match = static_cast<Match*>(userdata);
    Impl* impl = match->impl;
    if (!sd_bus_message_is_method_error(m, nullptr)) {
      match->taken->store(true);
      qiro::MutexLock lock(&impl->mu);
      impl->installed.insert(match->id);
      return 0;
    }
    const sd_bus_error* e = sd_bus_message_get_error(m);
    syslog(LOG_ERR, "bus: match %s refused: %s; trying again", match->Describe().c_str(),
           e != nullptr && e->message != nullptr ? e->message : "unknown error");
    // The slot is dropped on the next turn, not while sd-bus dispatches it.
    impl->RetryLater(match, std::chrono::milliseconds(1000));
    return 0;
  }

  // Arms at most one timer a match; a second request while one is pending changes nothing.
  // sd-event counts in microseconds, so 1000 ms adds 1000000, and the timer may fire up to 1000 µs
  // late.
  void RetryLater(Match* match, std::chrono::milliseconds after) {
    if (match->retry != nullptr) return;
    uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    sd_event_add_time(event, &match->retry, CLOCK_MONOTONIC,
                      now + static_cast<uint64_t>(after.count()) * 1000, 1000, OnMatchRetry,
                      match);
  }

  static int OnMatchRetry(sd_event_source*, uint64_t, void* userdata) {
    auto* match = static_cast<Match*>(userdata);
    // The fired timer is released first, since RetryLater does nothing while one is set and
    // Install may need to arm it again. Without a connection nothing is installed here, as Ready
    // installs the kept matches.
    match->retry = sd_event_source_unref(match->retry);
    if (match->slot != nullptr) match->slot = sd_bus_slot_unref(match->slot);
    if (match->impl->connected) match->impl->Install(match);
    return 0;
  }

  // From any thread: the match is kept on the bus thread and installed on
  // this connection and every later one.
  int Add(std::unique_ptr<Match> match) {
    const int id = ++next_match;
    match->impl = this;
    match->id = id;
    // A std::function must be copyable and a unique_ptr is not, so the match travels in a shared
    // holder until the bus thread moves it into the map.
    auto holder = std::make_shared<std::unique_ptr<Match>>(std::move(match));
    Post([this, id, holder] {
      Match* raw = holder->get();
      matches[id] = std::move(*holder);
      if (connected) Install(raw);
    });
    return id;
  }

  // Asks for the match without waiting for the daemon, whose answer comes to OnMatchInstalled. An
  // empty signal field is passed as null, which matches any value.
  void Install(Match* match) {
    int r = 0;
    if (match->rule.empty()) {
      r = sd_bus_match_signal_async(
          bus, &match->slot, match->sender.empty() ? nullptr : match->sender.c_str(),
          match->path.empty() ? nullptr : match->path.c_str(),
          match->interface.empty() ? nullptr : match->interface.c_str(),
          match->member.empty() ? nullptr : match->member.c_str(), OnMatch, OnMatchInstalled,
          match);
    } else {
      r = sd_bus_add_match_async(bus, &match->slot, match->rule.c_str(), OnMatch,
                                 OnMatchInstalled, match);
    }
    if (r < 0) {
      match->slot = nullptr;
      syslog(LOG_ERR, "bus: cannot add match %s: %s; trying again", match->Describe().c_str(),
             strerror(-r));
      RetryLater(match, std::chrono::milliseconds(1000));
    }
  }

  // sd-bus's own signals about the connection (sd_bus_set_connected_signal
  // and the local Disconnected): matched on the connection, never sent to
  // the daemon.
  static int OnConnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Impl*>(userdata)->Ready();
    return 0;
  }

  static int OnDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Impl*>(userdata)->Lost();
    return 0;
  }

  // The connection is up (its Hello answered): the matches go in again and
  // the connect handlers read their state afresh.
  void Ready() {
    // The exchange lets one pass through for each connection. Matches are requested before the
    // handlers run, so the daemon gets those requests ahead of the calls a handler makes, and a
    // change after the state was read is signalled.
    if (connected.exchange(true)) return;
    connections.fetch_add(1);
    pause = options.reconnect_first;
    for (auto& entry : matches) Install(entry.second.get());
    for (auto& handler : connect_handlers) handler();
  }

  // The connection went away: a new one is made on the event loop's next
  // turn (sd-bus is still dispatching from this one), which waits for the
  // bus's socket to be there and take connections (sd_bus_set_watch_bind)
  // rather than trying again on a timer.
  void Lost() {
    const bool was = connected.exchange(false);
    if (was) {
      syslog(LOG_WARNING, "bus: connection to %s lost; connecting again",
             options.address.empty() ? "the system bus" : options.address.c_str());
    }
    // A connection that had been up is replaced at once. One that never came up waits, longer each
    // time: with a first pause of 1 s and a last of 5 s, the waits are 1, 2, 4, 5 and 5 s.
    Retry(was ? std::chrono::milliseconds(0) : pause);
    if (!was) pause = std::min(pause * 2, options.reconnect_last);
  }

  // Replaces a retry already pending, so there is one reconnect timer at most.
  void Retry(std::chrono::milliseconds after) {
    if (retry_source != nullptr) retry_source = sd_event_source_unref(retry_source);
    uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    sd_event_add_time(event, &retry_source, CLOCK_MONOTONIC,
                      now + static_cast<uint64_t>(after.count()) * 1000, 1000, OnRetry, this);
  }

  static int OnRetry(sd_event_source*, uint64_t, void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    impl->retry_source = sd_event_source_unref(impl->retry_source);
    // The old connection must go before Connect stores the new one in the same pointer. Doing it
    // from a timer keeps this out of the old connection's own dispatch.
    impl->Drop();
    if (!impl->Connect()) {
      impl->Retry(impl->pause);
      impl->pause = std::min(impl->pause * 2, impl->options.reconnect_last);
    }
    return 0;
  }

  // Releases what belongs to this connection but keeps the matches themselves, which Ready
  // installs on the next one. With no slot, timer or taken mark left over, each starts afresh
  // there.
  void Drop() {
    for (auto& entry : matches) {
      Match& match = *entry.second;
      if (match.slot != nullptr) match.slot = sd_bus_slot_unref(match.slot);
      if (match.retry != nullptr) match.retry = sd_event_source_unref(match.retry);
      match.taken->store(false);
    }
    {
      qiro::MutexLock lock(&mu);
      installed.clear();
    }
    if (bus != nullptr) {
      sd_bus_detach_event(bus);
      // Closed without a flush, which could wait without bound on a peer
      // that does not read; pending calls end here with a failure, through
      // their slots.
      sd_bus_close(bus);
      bus = sd_bus_unref(bus);
    }
    connected = false;
  }

  // Makes a new connection, which comes up later (Ready) or is lost
  // (Lost); false when it cannot even be made (a malformed address), when
  // it is tried again after a pause.
  bool Connect() {
    std::string address = options.address;
    if (address.empty()) {
      // An unset or empty variable gives the usual system socket. secure_getenv also returns null
      // in a program run with raised privileges, so its caller's environment cannot redirect it.
      const char* system = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
      address = system != nullptr && system[0] != '\0' ? system
                                                      : "unix:path=/run/dbus/system_bus_socket";
    }
    sd_bus* b = nullptr;
    // Each step runs only if those before it succeeded, so the first error is the one reported
    // below.
    int r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_set_description(b, options.description.c_str());
    if (r >= 0) r = sd_bus_set_watch_bind(b, 1);
    if (r >= 0) r = sd_bus_set_connected_signal(b, 1);
    if (r >= 0) {
      // With no slot asked for, sd-bus keeps the match as long as the connection, and Drop need
      // not release it. Both local matches go in before the start, so neither event can be missed.
      r = sd_bus_match_signal_async(b, nullptr, "org.freedesktop.DBus.Local", nullptr,
                                    "org.freedesktop.DBus.Local", "Connected", OnConnected,
                                    nullptr, this);
    }
    if (r >= 0) {
      r = sd_bus_match_signal_async(b, nullptr, "org.freedesktop.DBus.Local", nullptr,
                                    "org.freedesktop.DBus.Local", "Disconnected", OnDisconnected,
                                    nullptr, this);
    }
    if (r >= 0) r = sd_bus_attach_event(b, event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) r = sd_bus_start(b);
    if (r < 0) {
      syslog(LOG_ERR, "bus: cannot connect to %s: %s", address.c_str(), strerror(-r));
      sd_bus_detach_event(b);
      sd_bus_unref(b);
      return false;
    }
    bus = b;
    return true;
  }

  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    // Marked before the outcome is passed on, so that OnPendingDestroy, which follows when the
    // slot is freed, does not report a second one. A timeout also arrives here, as an error reply
    // made by sd-bus.
    pending->finished = true;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      BusResult result{false, e != nullptr && e->name != nullptr ? e->name : "",
                       e != nullptr && e->message != nullptr ? e->message : "failed",
                       e != nullptr ? sd_bus_error_get_errno(e) : EIO};
      pending->done(nullptr, result);
    } else {
      pending->done(m, BusResult{});
    }
    return 0;
  }

  // Runs when the slot is freed, after a reply or when the connection goes away with the call
  // unanswered. It frees the pending state in both cases and reports a reset in the second.
  static void OnPendingDestroy(void* userdata) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(userdata));
    if (!pending->finished) {
      pending->done(nullptr, Failure("the connection to the bus was closed", ECONNRESET));
    }
  }

  // Runs on the bus thread and hands `done` one outcome on each path, either before returning or
  // later through OnReply or OnPendingDestroy. The reply is null on failure.
  void StartCall(const BusMethod& method, const Append& append, Done done,
                 std::chrono::milliseconds timeout) {
    if (bus == nullptr || !connected) {
      done(nullptr, Failure("not connected to the bus", ENOTCONN));
      return;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &m, method.destination.empty() ? nullptr : method.destination.c_str(),
        method.path.c_str(), method.interface.empty() ? nullptr : method.interface.c_str(),
        method.member.c_str());
    if (r < 0) {
      done(nullptr, FromErrno("cannot make the call", r));
      return;
    }
    // An empty `append` means a call without arguments; `r` then keeps its earlier success.
    if (append) r = append(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      done(nullptr, FromErrno("cannot append the call's arguments", r));
      return;
    }
    auto pending = std::make_unique<Pending>();
    pending->done = std::move(done);
    sd_bus_slot* slot = nullptr;
    // sd-bus takes 0 as its own default timeout, so zero and negative values are raised to 1 ms: 0
    // gives 1000 µs, and 2500 ms gives 2500000 µs.
    const uint64_t usec = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 1)) * 1000;
    r = sd_bus_call_async(bus, &slot, m, OnReply, pending.get(), usec);
    sd_bus_message_unref(m);
    if (r < 0) {
      pending->done(nullptr, FromErrno("cannot send the call", r));
      return;
    }
    calls.fetch_add(1, std::memory_order_relaxed);
    // The slot now owns `pending` and belongs to the connection.
    sd_bus_slot_set_destroy_callback(slot, OnPendingDestroy);
    pending.release();
    // Floating ties the slot's life to the connection. Without it, dropping the reference on the
    // next line would cancel the call just sent.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }

  void Main(std::promise<void>* started) {
    current = this;
    int r = sd_event_new(&event);
    if (r >= 0) r = sd_event_add_io(event, &wake_source, wake_fd, EPOLLIN, OnWake, this);
    if (r < 0) {
      syslog(LOG_ERR, "bus: cannot make the event loop: %s", strerror(-r));
      started->set_value();
      // Nothing can run; fail whatever is posted until the Bus goes.
      for (;;) {
        uint64_t count = 0;
        // The read blocks until something is posted, so the loop does not spin. Calls run here
        // fail with ENOTCONN, as there is no connection. The destructor sets `stopping` before its
        // own post, so that wake ends the loop.
        if (read(wake_fd, &count, sizeof count) < 0 && errno != EINTR) break;
        RunQueue();
        if (stopping) break;
      }
      return;
    }
    pause = options.reconnect_first;
    if (!Connect()) Retry(pause);
    // The first connection is given a moment to come up, so that a caller
    // that asks at once finds it connected.
    uint64_t now = 0, deadline = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    deadline = now + kFirstConnectUs;
    // Each turn gets what is left of the second. The wait ends when connected, at the deadline or
    // on an error of the loop, and in the last two cases Start still returns a bus, which goes on
    // trying.
    while (!connected && now < deadline && sd_event_run(event, deadline - now) >= 0) {
      sd_event_now(event, CLOCK_MONOTONIC, &now);
    }
    // The promise is a local of Start, which may return from here on, so `started` must not be
    // used again.
    started->set_value();
    sd_event_loop(event);
    // The event loop goes last, since the timers, the connection and the wake source are all
    // attached to it. Drop reports the calls still in flight as failed before the matches are
    // freed.
    if (retry_source != nullptr) retry_source = sd_event_source_unref(retry_source);
    Drop();
    matches.clear();
    RunQueue();  // posted calls fail: there is no connection any more
    wake_source = sd_event_source_unref(wake_source);
    event = sd_event_unref(event);
  }
};

thread_local const Bus::Impl* Bus::Impl::current = nullptr;

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns once the thread has had its first try at connecting, connected or not. The thread keeps
// a raw pointer to the Impl, which stays valid because moving the unique_ptr into the Bus does not
// move the object.
std::unique_ptr<Bus> Bus::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC);
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &started] { raw->Main(&started); });
  ready.wait();
  return std::unique_ptr<Bus>(new Bus(std::move(impl)));
}

// The loop is told to exit from its own thread, as sd-event is not made for use from several. The
// descriptor is closed after the join, when nobody reads it any more. A Bus must be destroyed on
// another thread, since a thread cannot join itself.
Bus::~Bus() {
  Impl* impl = impl_.get();
  impl->stopping = true;
  impl->Post([impl] {
    if (impl->event != nullptr) sd_event_exit(impl->event, 0);
  });
  impl->thread.join();
  close(impl->wake_fd);
}

bool Bus::connected() const { return impl_->connected.load(); }
uint64_t Bus::connections() const { return impl_->connections.load(); }
uint64_t Bus::calls_made() const { return impl_->calls.load(); }
uint64_t Bus::signals_seen() const { return impl_->signals.load(); }
bool Bus::OnBusThread() const { return Impl::current == impl_.get(); }

void Bus::Post(std::function<void()> work) { impl_->Post(std::move(work)); }

// Returns at once; `append` and `done` run later on the bus thread, so what they refer to must
// live until then. The timeout starts when the call is sent, not when it is queued.
void Bus::CallAsync(BusMethod method, Append append, Done done,
                    std::chrono::milliseconds timeout) {
  Impl* impl = impl_.get();
  impl->Post([impl, method = std::move(method), append = std::move(append),
              done = std::move(done), timeout]() mutable {
    impl->StartCall(method, append, std::move(done), timeout);
  });
}

namespace {

// Shared by the waiting caller and the two closures of its call, so it outlives whichever ends
// first. Under the lock either `done` or `abandoned` is set first, and that decides whether the
// result counts.
struct SyncCall {
  qiro::Mutex mu;
  qiro::CondVar cv{&mu};
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  BusResult result GUARDED_BY(mu);
};

}  // namespace

BusResult Bus::Call(const BusMethod& method, const Append& append, const Parse& parse,
                    std::chrono::milliseconds timeout) {
  // The reply is dispatched on this same thread, so waiting for it here would hold it up until the
  // deadline.
  if (OnBusThread()) return Failure("a blocking call on the bus thread");
  auto state = std::make_shared<SyncCall>();
  // `parse` belongs to the caller; it runs only while the caller still
  // waits, under the state's lock, so it never outlives the caller's data.
  const Parse* parse_ptr = &parse;
  const Append* append_ptr = &append;
  CallAsync(
      method,
      [state, append_ptr](sd_bus_message* call) {
        qiro::MutexLock lock(&state->mu);
        // A caller that gave up has taken its arguments with it, so `append` must not be touched;
        // the error keeps the call from being sent.
        if (state->abandoned) return -ECANCELED;
        return *append_ptr ? (*append_ptr)(call) : 0;
      },
      [state, parse_ptr](sd_bus_message* reply, const BusResult& result) {
        qiro::MutexLock lock(&state->mu);
        if (state->abandoned) return;
        state->result = result;
        if (result.ok && *parse_ptr) {
          const int r = (*parse_ptr)(reply);
          if (r < 0) state->result = FromErrno("malformed reply", r);
        }
        state->done = true;
        state->cv.SignalAll();
      },
      timeout);
  // sd-bus ends the call at `timeout`; the margin only guards against a
  // bus thread that does not get to it.
  const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(2);
  qiro::MutexLock lock(&state->mu);
  while (!state->done) {
    // `done` is looked at again after a timed-out wait, so a reply that came just at the deadline
    // is still used. With a timeout of 5000 ms the caller gives up after about 7 s, counting the
    // time in the queue.
    if (!state->cv.WaitUntil(&state->mu, deadline) && !state->done) {
      state->abandoned = true;
      return Failure(method.member + ": no reply within " + std::to_string(timeout.count()) + " ms",
                     ETIMEDOUT);
    }
  }
  return state->result;
}

BusResult Bus::GetAll(const std::string& destination, const std::string& path,
                      const std::string& interface, PropertyMap* out,
                      std::chrono::milliseconds timeout) {
  // The closures may refer to the caller's arguments because Call stops using them once it
  // returns. A malformed reply can leave `out` partly filled.
  return Call(
      BusMethod{destination, path, "org.freedesktop.DBus.Properties", "GetAll"},
      [&interface](sd_bus_message* m) { return sd_bus_message_append(m, "s", interface.c_str()); },
      [out](sd_bus_message* reply) { return ReadPropertyMap(reply, out); }, timeout);
}

int Bus::AddMatch(std::string rule, std::function<void(sd_bus_message*)> handler) {
  auto match = std::make_unique<Impl::Match>();
  match->rule = std::move(rule);
  match->handler = std::move(handler);
  return impl_->Add(std::move(match));
}

int Bus::AddSignalMatch(const SignalMatch& signal, std::function<void(sd_bus_message*)> handler,
                        std::shared_ptr<const std::atomic<bool>>* taken) {
  auto match = std::make_unique<Impl::Match>();
  // Shared with the match, so the caller's flag stays readable after the match is removed, and
  // then reads false.
  if (taken != nullptr) *taken = match->taken;
  match->sender = signal.sender;
  match->path = signal.path;
  match->interface = signal.interface;
  match->member = signal.member;
  match->handler = std::move(handler);
  return impl_->Add(std::move(match));
}

bool Bus::MatchInstalled(int id) const {
  qiro::MutexLock lock(&impl_->mu);
  return impl_->installed.count(id) != 0;
}

// An unknown id is ignored. Called from another thread, it returns after the bus thread has
// removed the match, so the handler is no longer running and will not run again.
void Bus::RemoveMatch(int id) {
  Impl* impl = impl_.get();
  auto remove = [impl, id] {
    const auto it = impl->matches.find(id);
    if (it == impl->matches.end()) return;
    it->second->taken->store(false);
    impl->matches.erase(it);  // its slot and retry go with it
    qiro::MutexLock lock(&impl->mu);
    impl->installed.erase(id);
  };
  if (OnBusThread()) {
    remove();
    return;
  }
  std::promise<void> removed;
  std::future<void> done = removed.get_future();
  // Capturing locals by reference works because this function waits below until the closure has
  // finished with them.
  impl->Post([&] {
    remove();
    removed.set_value();
  });
  done.wait();
}

void Bus::OnConnect(std::function<void()> handler) {
  Impl* impl = impl_.get();
  impl->Post([impl, handler = std::move(handler)] {
    impl->connect_handlers.push_back(handler);
    // If the connection is already up, Ready has passed and would not call the new handler until
    // the next one, so it runs here. Both run on the bus thread, so a connection is neither missed
    // nor reported twice.
    if (impl->connected) impl->connect_handlers.back()();
  });
}

}  // namespace live
}  // namespace appliance
