#include "faults.h"

#include <sstream>
#include <string>
#include <vector>

#include "last_error.h"
#include "parsed_cache.h"
#include "root.h"
#include "thread_state.h"

namespace appliance {
namespace {

struct FaultRule {
  std::string operation;
  bool has_argument = false;
  std::string argument;
};

using FaultRules = std::vector<FaultRule>;

ParseResult ParseFaults(const std::string& content) {
  auto rules = std::make_shared<FaultRules>();
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string::size_type hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    FaultRule rule;
    if (!(words >> rule.operation)) continue;
    // The argument is the rest of the line, so that a display-name string
    // with blanks can be named too.
    std::string rest;
    std::getline(words, rest);
    const std::string::size_type first = rest.find_first_not_of(" \t\r");
    if (first != std::string::npos) {
      const std::string::size_type last = rest.find_last_not_of(" \t\r");
      rule.has_argument = true;
      rule.argument = rest.substr(first, last - first + 1);
    }
    rules->push_back(rule);
  }
  return ParseResult{0, rules};
}

// The calling thread's rules and the path of the file they come from.
struct ThreadFaults {
  CheckMemo<int, std::shared_ptr<const FaultRules>> rules;
  std::string path;
};

thread_local ThreadFaults* t_faults = nullptr;

// The rules, loaded once per check of the calling thread (every library
// call asks for them). A missing or unreadable file is kept too: the call's
// own BeginCall forgets its note right after.
const FaultRules* CurrentRules() {
  ThreadFaults& faults = ThreadState(&t_faults);
  return faults.rules
      .Get(0,
           [&faults](std::shared_ptr<const FaultRules>* rules) {
             int error = 0;
             *rules = LoadParsed<FaultRules>(KeptUnderRoot(&faults.path, "/faults"),
                                             "faults", ParseFaults, &error);
             return true;
           })
      .get();
}

}  // namespace

bool FaultHit(const char* operation, const char* argument, const char* file, int line) {
  const FaultRules* const rules = CurrentRules();
  // After the load: a missing faults file is no failure of this call.
  BeginCall(operation, argument);
  if (rules == nullptr) return false;
  for (const FaultRule& rule : *rules) {
    if (rule.operation != operation) continue;
    if (rule.has_argument && (argument == nullptr || rule.argument != argument)) continue;
    RecordError(kErrFault, file, line);
    return true;
  }
  return false;
}

}  // namespace appliance
