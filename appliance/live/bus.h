// A connection to a D-Bus bus (the system bus unless told otherwise) with a
// thread of its own, for the live backends (systemd's units, the firewall).
//
// sd-bus objects may be touched by one thread only, so the connection lives
// on the bus thread: it runs an sd-event loop over the connection and a
// queue of work posted from other threads. Method calls are made from any
// thread and wait with a bound; signal matches call their handlers on the
// bus thread. When the bus goes away (sd-bus's local Disconnected signal)
// the thread makes a new connection that waits for the bus's socket to be
// there and take connections (sd_bus_set_watch_bind); once it is up (the
// Connected signal, sd_bus_set_connected_signal) every match is installed
// again and the OnConnect handlers are told, which must read their state
// afresh: signals sent while it was away are lost. A connection that cannot
// even be made is tried again after a growing pause.
//
// Handlers (Append, Parse, match and connect handlers, posted work) run on
// the bus thread and must not block; they must not call the blocking Call
// either (it refuses to, with an error). Every public member is safe to call
// from several threads. The Bus owns its thread and connection; destroying
// it stops the thread, and no handler runs after the destructor returns.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

typedef struct sd_bus_message sd_bus_message;

namespace appliance {
namespace live {

// The outcome of a method call. `ok` false with the error's D-Bus name
// ("org.freedesktop.DBus.Error.AccessDenied") and message, or a local
// reason ("not connected to the bus") with `name` empty.
struct BusResult {
  bool ok = true;
  std::string name;
  std::string message;
  // The errno the failure stands for: sd_bus_error_get_errno of a D-Bus
  // error, ETIMEDOUT for a call that got no reply in time, ENOTCONN while
  // not connected; 0 when none is known.
  int error = 0;
  // "NAME: message", or the message alone without a name.
  std::string Text() const;
};

// One method of one object.
struct BusMethod {
  std::string destination;  // a bus name: "org.freedesktop.systemd1"
  std::string path;         // an object path
  std::string interface;
  std::string member;
};

// (string, string) pairs: firewalld's ports, a(ss).
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// A property's value as read from a variant. Types other than these (and
// arrays of strings and of string pairs) are skipped and read as
// std::monostate.
using PropertyValue =
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                 std::vector<std::string>, StringPairs>;
using PropertyMap = std::map<std::string, PropertyValue>;

// Typed reads of a PropertyMap: `fallback` when the property is missing or
// of another type (signed and unsigned integers convert to each other).
std::string PropertyString(const PropertyMap& map, const std::string& name,
                           const std::string& fallback = "");
uint64_t PropertyUnsigned(const PropertyMap& map, const std::string& name, uint64_t fallback = 0);
int64_t PropertySigned(const PropertyMap& map, const std::string& name, int64_t fallback = 0);
bool PropertyBool(const PropertyMap& map, const std::string& name, bool fallback = false);
// An array of strings (as) or of string pairs (a(ss)); empty otherwise.
std::vector<std::string> PropertyStrings(const PropertyMap& map, const std::string& name);
StringPairs PropertyPairs(const PropertyMap& map, const std::string& name);

// Reads an a{sv} dictionary at the message's current position into `*out`
// (replacing entries of the same name). A negative errno on a malformed
// message, else 0.
int ReadPropertyMap(sd_bus_message* message, PropertyMap* out);

// Reads a PropertiesChanged signal's body (s a{sv} as).
int ReadPropertiesChanged(sd_bus_message* message, std::string* interface, PropertyMap* changed,
                          std::vector<std::string>* invalidated);

class Bus {
 public:
  struct Options {
    std::string address;  // empty: the system bus
    std::string description = "qiro";
    // The pause before trying again after a connection that could not be
    // made, or was lost before it came up, grows from the first to the last.
    std::chrono::milliseconds reconnect_first{100};
    std::chrono::milliseconds reconnect_last{5000};
  };

  // Appends a call's arguments; returns a negative errno to give up.
  using Append = std::function<int(sd_bus_message* call)>;
  // Reads a successful reply; returns a negative errno when it is malformed.
  using Parse = std::function<int(sd_bus_message* reply)>;
  // The end of an asynchronous call: the reply (null on failure) and the
  // outcome.
  using Done = std::function<void(sd_bus_message* reply, const BusResult& result)>;

  // Starts the bus thread and makes the first connection attempt before it
  // returns (whether it worked: connected()). Never null.
  static std::unique_ptr<Bus> Start(Options options);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool connected() const;
  // How many connections were made (1 after the first, 2 after a reconnect).
  uint64_t connections() const;
  // Method calls and matched signals seen so far (for the benchmarks and
  // the tests: a steady state makes none).
  uint64_t calls_made() const;
  uint64_t signals_seen() const;

  // Calls `method` and waits for the reply at most `timeout`; `append` and
  // `parse` (either may be empty) run on the bus thread, `parse` only on a
  // successful reply. Must not be called from the bus thread.
  BusResult Call(const BusMethod& method, const Append& append, const Parse& parse,
                 std::chrono::milliseconds timeout);

  // The same without waiting: `done` runs on the bus thread, exactly once
  // (with a failure when the Bus is destroyed first or not connected).
  void CallAsync(BusMethod method, Append append, Done done, std::chrono::milliseconds timeout);

  // Reads every property of `interface` on the object (GetAll).
  BusResult GetAll(const std::string& destination, const std::string& path,
                   const std::string& interface, PropertyMap* out,
                   std::chrono::milliseconds timeout);

  // Calls `handler` on the bus thread for every message matching `rule` (a
  // D-Bus match rule), on this connection and every later one. Returns an id
  // for RemoveMatch. A match the bus daemon refuses is tried again each
  // second until it is taken; MatchInstalled says whether it is now. For a
  // rule that needs more than a signal's four fields (an argument's value).
  int AddMatch(std::string rule, std::function<void(sd_bus_message*)> handler);
  // The same for a signal by its four fields (empty: any), through
  // sd_bus_match_signal_async, which builds and escapes the rule.
  struct SignalMatch {
    std::string sender, path, interface, member;
  };
  // `*taken`, when given, is whether the daemon has taken the match on the
  // current connection, readable without the bus's lock (it outlives the
  // match).
  int AddSignalMatch(const SignalMatch& signal, std::function<void(sd_bus_message*)> handler,
                     std::shared_ptr<const std::atomic<bool>>* taken = nullptr);
  // Whether the daemon has taken match `id` on the current connection.
  bool MatchInstalled(int id) const;
  // After it returns the match's handler is not called again.
  void RemoveMatch(int id);

  // Calls `handler` on the bus thread after every connection is made and
  // its matches are installed (now, when already connected). The handlers
  // live as long as the Bus.
  void OnConnect(std::function<void()> handler);

  // Runs `work` on the bus thread soon.
  void Post(std::function<void()> work);

  // Whether the calling thread is the bus thread.
  bool OnBusThread() const;

 private:
  struct Impl;
  explicit Bus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace live
}  // namespace appliance
