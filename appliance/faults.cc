#include "faults.h"

#include <sstream>
#include <string>
#include <vector>

#include "last_error.h"
#include "parsed_cache.h"
#include "root.h"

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

// The rules as this thread last loaded them, for a root, while the cache
// has seen no change.
struct RulesMemo {
  uint64_t epoch = 0;  // 0: none
  std::string root;
  std::shared_ptr<const FaultRules> rules;
};

// The rules stay this thread's until its next call.
const std::shared_ptr<const FaultRules>& CurrentRules() {
  thread_local RulesMemo t_memo;
  const uint64_t epoch = ChangeEpoch();
  const std::string& root = RootDir();
  if (t_memo.epoch == epoch && t_memo.root == root) return t_memo.rules;
  int error = 0;
  bool cached = false;
  t_memo.rules = LoadParsed<FaultRules>(root + "/faults", "faults", ParseFaults, &error, &cached);
  t_memo.epoch = cached ? epoch : 0;
  t_memo.root = root;
  return t_memo.rules;
}

}  // namespace

bool FaultHit(const char* operation, const char* argument, const char* file, int line) {
  const auto& rules = CurrentRules();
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
