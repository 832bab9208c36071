#include "json_budget.h"

#include <array>

#include "json_strict.h"

namespace host {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A literal's characters (numbers, true, false, null, and what a parser
// would take for the start of one).
bool IsLiteral(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

std::string MiB(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

bool JsonBudget::Charge(const std::string& text, std::string* detail) {
  // Whether each open container is an object, and its members so far.
  struct Open {
    bool object;
    size_t members;
  };
  std::array<Open, kMaxDepth> open{};
  size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto over_cost = [detail] {
    *detail = "the request's JSON would take more than " + MiB(kMaxCost) + " once parsed (" +
              std::to_string(kValueCost) + " bytes a value, " + std::to_string(kContainerCost) +
              " an object or array, read or not, besides its strings); send less";
    return false;
  };
  // Every text is at least one value, even one that is not JSON (a form
  // field's plain text becomes a string).
  if (text.empty()) {
    cost_ += kValueCost;
    return cost_ <= kMaxCost || over_cost();
  }
  while (p < end) {
    const char c = *p;
    if (IsSpace(c) || c == ',' || c == ':') {
      ++p;
      continue;
    }
    if (c == '{' || c == '[') {
      cost_ += kContainerCost;
      if (depth == kMaxDepth) {
        *detail = "the request's JSON nests deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      open[depth++] = Open{c == '{', 0};
      ++p;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // not JSON: the parser stops here
      --depth;
      ++p;
    } else if (c == '"') {
      const char* q = p + 1;
      while (q < end && *q != '"') {
        if (*q == '\\' && end - q < 2) q = end;
        else q += *q == '\\' ? 2 : 1;
      }
      if (q >= end) {
        cost_ += static_cast<size_t>(end - p);  // unterminated: not JSON
        break;
      }
      cost_ += static_cast<size_t>(q - p - 1) + kStringCost;
      p = q + 1;
      const char* after = p;
      while (after < end && IsSpace(*after)) ++after;
      if (after < end && *after == ':' && depth > 0 && open[depth - 1].object) {
        // A member's name; its value is charged when it is read.
        if (++open[depth - 1].members > kMaxMembers) {
          *detail = "an object in the request's JSON holds more than " +
                    std::to_string(kMaxMembers) + " members";
          return false;
        }
      } else {
        cost_ += kValueCost;
      }
    } else if (IsLiteral(c)) {
      cost_ += kValueCost;
      while (p < end && IsLiteral(*p)) ++p;
    } else {
      break;  // not JSON: the parser stops here
    }
    if (cost_ > kMaxCost) return over_cost();
  }
  return cost_ <= kMaxCost || over_cost();
}

int ParseJsonWithin(const std::string& text, JsonBudget* budget, Json::Value* out,
                    std::string* detail) {
  if (!budget->Charge(text, detail)) return 413;
  if (!qiro::ParseJsonStrict(text, out, detail)) return 400;
  return 0;
}

}  // namespace host
