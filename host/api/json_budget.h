// What a request's JSON may cost the server, counted on its text before a
// tree is built. A parsed value costs far more than its text: "[0,0,...]" of
// 1 MiB is half a million values, over 60 MiB as Json::Value nodes, and a
// member the call never reads (a "pad") is built like any other. So every
// JSON text a request carries (a body, a form field's value) is scanned
// first and charged to the request's one budget: each value, read or not,
// what jsoncpp would allocate for it, each string and member name its bytes
// besides; objects
// may hold kMaxMembers members, values nest kMaxDepth deep. Past a bound the
// request is refused (413) with the bound named, and nothing is parsed.
//
// The scan is lexical and errs high: text that is not JSON is charged for
// what a parser could build from it before it stopped, and then left to the
// parser to refuse. One budget a request, used by one thread.
#pragma once

#include <json/value.h>

#include <stddef.h>

#include <string>

namespace host {

class JsonBudget {
 public:
  // About what jsoncpp allocates for a value in an array or object (its map
  // node with the key and the value: 94 bytes measured), for an object or
  // an array besides (its own map: 143 in all), and for a string or a
  // member name besides its bytes (their block).
  static constexpr size_t kValueCost = 96;
  static constexpr size_t kContainerCost = 144;
  static constexpr size_t kStringCost = 16;
  // 64 listings of 1,024 ids in one batch (7.6 MiB by this count) are
  // within it; a 1 MiB array of zeros (50 MiB) is not.
  static constexpr size_t kMaxCost = 8 << 20;
  static constexpr size_t kMaxDepth = 64;
  static constexpr size_t kMaxMembers = 1024;

  // Charges the JSON text `text`; true while the request stays within every
  // bound, else false with the 413's detail in *detail (naming the bound).
  bool Charge(const std::string& text, std::string* detail);
  // The cost charged so far, in bytes.
  size_t cost() const { return cost_; }

 private:
  size_t cost_ = 0;
};

// Charges `text` to `budget` and, when within it, parses it strictly
// (json_strict.h). Returns 0 with *out on success, 413 with *detail when
// the text is past the budget (nothing is parsed), 400 with *detail when it
// is not JSON.
int ParseJsonWithin(const std::string& text, JsonBudget* budget, Json::Value* out,
                    std::string* detail);

}  // namespace host
