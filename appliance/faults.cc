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
  // What a check found of the name "faults" in the root folder, whose
  // trusted stamp was `root`: while a later request's check of the root
  // finds that same stamp, its entries are the same. With no entry of that
  // name the file is still missing and needs no stat of its own; with one
  // (a link to nothing) it is stat'ed, and the entry need not be looked for
  // again.
  enum class Entry : unsigned char { kUnknown, kNone, kThere };
  Entry entry = Entry::kUnknown;
  FileStamp root;
};

thread_local ThreadFaults* t_faults = nullptr;

// The rules of the current check: none when the file is missing.
std::shared_ptr<const FaultRules> LoadRules(ThreadFaults* faults) {
  using Entry = ThreadFaults::Entry;
  FileStamp root;
  int64_t root_checked_at = 0;
  // The root is checked once a request, so only the request's first check
  // goes by it; a later one (after a write or a lock) stats the file.
  const bool root_checked =
      CheckMark() == CurrentRequest() && RootFolderStamp(&root, &root_checked_at);
  if (root_checked && !(faults->root == root)) faults->entry = Entry::kUnknown;
  if (root_checked && faults->entry == Entry::kNone) return nullptr;
  int error = 0;
  auto rules = LoadParsed<FaultRules>(KeptUnderRoot(&faults->path, "/faults"), "faults",
                                      ParseFaults, &error);
  if (error == kErrNotFound && faults->entry == Entry::kUnknown && root_checked &&
      StampTrusted(root, root_checked_at)) {
    faults->entry = NoEntryInRoot("faults") ? Entry::kNone : Entry::kThere;
    faults->root = root;
  }
  return rules;
}

// The rules, loaded once per check of the calling thread (every library
// call asks for them). A missing or unreadable file is kept too: the call's
// own BeginCall forgets its note right after.
const FaultRules* CurrentRules() {
  ThreadFaults& faults = ThreadState(&t_faults);
  return faults.rules
      .Get(0,
           [&faults](std::shared_ptr<const FaultRules>* rules) {
             *rules = LoadRules(&faults);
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
