#include "json_text.h"

#include <stdint.h>
#include <string.h>

#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>

#include "json_strict.h"
#include "text_check.h"

namespace host {
namespace {

// The writer the fast path must match; also what writes what it cannot.
std::string WithJsoncpp(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool HasComment(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) ||
         value.hasComment(Json::commentAfterOnSameLine) || value.hasComment(Json::commentAfter);
}

// The length of the well-formed UTF-8 sequence at `c` that starts with a
// byte of 0x80 or more (shortest form, no surrogate, at most U+10FFFF), or
// 0 when there is none.
size_t Utf8SequenceAt(const char* c, const char* end) {
  const unsigned char lead = static_cast<unsigned char>(*c);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (end - c < static_cast<std::ptrdiff_t>(length)) return 0;
  const unsigned char second = static_cast<unsigned char>(c[1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(c[k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The text being written, through a pointer into a buffer of its own (on
// the stack at first, then on the heap, doubling, never zero-filled), so
// that each piece costs a bounds check and a copy rather than a call into
// std::string; Done() appends what was written to the string.
class Output {
 public:
  Output() : begin_(inline_), at_(inline_), end_(inline_ + sizeof(inline_)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
  }
  // Only after Reserve(n) for the bytes written since.
  void Put(char c) { *at_++ = c; }
  // Where the next byte goes, for a caller that writes bytes itself (within
  // what it reserved) and then tells how many.
  char* Cursor() const { return at_; }
  void Advance(size_t n) { at_ += n; }
  void PutBytes(const char* bytes, size_t n) {
    memcpy(at_, bytes, n);
    at_ += n;
  }
  void Write(const char* bytes, size_t n) {
    Reserve(n);
    PutBytes(bytes, n);
  }
  void Write(char c) {
    Reserve(1);
    Put(c);
  }
  template <size_t N>
  void WriteLiteral(const char (&text)[N]) {
    Write(text, N - 1);
  }
  size_t Size() const { return static_cast<size_t>(at_ - begin_); }
  void Done(std::string* text) const { text->append(begin_, static_cast<size_t>(at_ - begin_)); }

 private:
  void Grow(size_t n) {
    const size_t used = static_cast<size_t>(at_ - begin_);
    const size_t size = std::max(static_cast<size_t>(end_ - begin_) * 2, used + n + 256);
    std::unique_ptr<char[]> bigger(new char[size]);
    memcpy(bigger.get(), begin_, used);
    heap_ = std::move(bigger);
    begin_ = heap_.get();
    at_ = begin_ + used;
    end_ = begin_ + size;
  }

  char inline_[1024];
  std::unique_ptr<char[]> heap_;
  char* begin_;
  char* at_;
  char* end_;
};

// Bytes that go into a quoted string as they are: printable ASCII but the
// quote and the backslash.
struct PlainBytes {
  constexpr PlainBytes() : plain() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  }
  bool plain[256];
};
constexpr PlainBytes kPlain;

// Whether any of the 8 bytes of `word` is one that is not plain: below
// 0x20, 0x80 or above, a quote or a backslash.
inline bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) != 0;
}

// As jsoncpp quotes with emitUTF8: the two-character escapes, \u00xx for
// the other control characters (NUL included), every other character as it
// is; but a byte that is not part of well-formed UTF-8 becomes U+FFFD, so
// that nothing written from text the server was given (a log file's bytes,
// a file name) can make the JSON unreadable to a strict reader.
void AppendQuoted(const char* begin, const char* end, Output* out) {
  static const char kHex[] = "0123456789abcdef";
  // The quotes and every byte as it is; escapes reserve more as they come.
  out->Reserve(static_cast<size_t>(end - begin) + 2);
  out->Put('"');
  const char* c = begin;
  // Short text (most member names and values of an answer) is checked and
  // copied in one pass a byte at a time: the word steps and the copy of a
  // run would cost more than they save.
  if (end - begin < 16) {
    char* const start = out->Cursor();
    char* at = start;
    while (c != end && kPlain.plain[static_cast<unsigned char>(*c)]) *at++ = *c++;
    out->Advance(static_cast<size_t>(at - start));
    if (c == end) {
      out->Put('"');
      return;
    }
  }
  while (c != end) {
    // Runs of bytes that need no escape go in with one copy, found 8 bytes
    // at a step.
    const char* run = c;
    while (end - c >= 8) {
      uint64_t word;
      memcpy(&word, c, 8);
      if (HasSpecialByte(word)) break;
      c += 8;
    }
    // Fewer than 8 left: the last 8 bytes of the text, when it has as many,
    // are checked in one step too.
    if (end - c < 8 && end - begin >= 8) {
      uint64_t word;
      memcpy(&word, end - 8, 8);
      if (!HasSpecialByte(word)) c = end;
    }
    while (c != end && kPlain.plain[static_cast<unsigned char>(*c)]) ++c;
    out->PutBytes(run, static_cast<size_t>(c - run));
    if (c == end) break;
    const unsigned char byte = static_cast<unsigned char>(*c);
    // The longest an escape makes of one byte is 6 bytes.
    out->Reserve(static_cast<size_t>(end - c) + 6);
    if (byte >= 0x80) {
      const size_t length = Utf8SequenceAt(c, end);
      if (length == 0) {
        out->PutBytes("\xEF\xBF\xBD", 3);
        ++c;
      } else {
        out->PutBytes(c, length);
        c += length;
      }
      continue;
    }
    ++c;
    switch (byte) {
      case '"': out->PutBytes("\\\"", 2); break;
      case '\\': out->PutBytes("\\\\", 2); break;
      case '\b': out->PutBytes("\\b", 2); break;
      case '\f': out->PutBytes("\\f", 2); break;
      case '\n': out->PutBytes("\\n", 2); break;
      case '\r': out->PutBytes("\\r", 2); break;
      case '\t': out->PutBytes("\\t", 2); break;
      default:
        out->PutBytes("\\u00", 4);
        out->Put(kHex[byte >> 4]);
        out->Put(kHex[byte & 0xF]);
    }
  }
  out->Reserve(1);
  out->Put('"');
}

void AppendQuoted(const char* begin, const char* end, std::string* text) {
  Output out;
  AppendQuoted(begin, end, &out);
  out.Done(text);
}

// Whether a string or member name anywhere in `value` is not well-formed
// UTF-8.
bool HoldsMalformedText(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return value.getString(&begin, &end) && !qiro::ValidUtf8(std::string(begin, end));
  }
  if (!value.isArray() && !value.isObject()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if ((value.isObject() && !qiro::ValidUtf8(it.name())) || HoldsMalformedText(*it)) return true;
  }
  return false;
}

// `value` with every string and member name written as AppendQuoted would.
Json::Value WellFormed(const Json::Value& value) {
  const auto fixed = [](const std::string& text) {
    std::string quoted;
    AppendQuoted(text.data(), text.data() + text.size(), &quoted);
    Json::Value back;
    // The quoted text is JSON by construction.
    qiro::ParseJsonStrict(quoted, &back);
    return back.asString();
  };
  if (value.isString()) return Json::Value(fixed(value.asString()));
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(WellFormed(item));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) out[fixed(it.name())] = WellFormed(*it);
    return out;
  }
  return value;
}

// An integer's decimal digits, without a string of its own.
template <typename Number>
bool AppendNumber(Number number, Output* out) {
  out->Reserve(24);
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), number);
  out->PutBytes(digits, static_cast<size_t>(end.ptr - digits));
  return true;
}

// False when the value holds something only jsoncpp should write.
bool Append(const Json::Value& value, Output* out, int depth) {
  if (depth > 1000 || HasComment(value)) return false;
  switch (value.type()) {
    case Json::nullValue:
      out->WriteLiteral("null");
      return true;
    case Json::booleanValue:
      if (value.asBool()) {
        out->WriteLiteral("true");
      } else {
        out->WriteLiteral("false");
      }
      return true;
    case Json::intValue:
      return AppendNumber(value.asLargestInt(), out);
    case Json::uintValue:
      return AppendNumber(value.asLargestUInt(), out);
    case Json::realValue:
      return false;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!value.getString(&begin, &end)) return false;
      AppendQuoted(begin, end, out);
      return true;
    }
    case Json::arrayValue: {
      // An array's items are walked in order, not looked up one index at a
      // time (each lookup is a search of the array's tree); an index the
      // array skips is null, as a lookup would find it.
      out->Write('[');
      Json::ArrayIndex next = 0;
      // end() makes an iterator: once, not once an item.
      const auto last = value.end();
      for (auto it = value.begin(); it != last; ++it, ++next) {
        for (; next < it.index(); ++next) {
          if (next > 0) {
            out->WriteLiteral(",null");
          } else {
            out->WriteLiteral("null");
          }
        }
        if (next > 0) out->Write(',');
        if (!Append(*it, out, depth + 1)) return false;
      }
      out->Write(']');
      return true;
    }
    case Json::objectValue: {
      out->Write('{');
      bool first = true;
      const auto last = value.end();
      for (auto it = value.begin(); it != last; ++it) {
        if (!first) out->Write(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (name == nullptr) return false;
        AppendQuoted(name, name_end, out);
        out->Write(':');
        if (!Append(*it, out, depth + 1)) return false;
      }
      out->Write('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string CompactJson(const Json::Value& value) {
  Output out;
  if (Append(value, &out, 0)) {
    std::string text;
    // Room for the line end most callers add.
    text.reserve(out.Size() + 1);
    out.Done(&text);
    return text;
  }
  // jsoncpp writes bytes as they are; what it is given must be well-formed.
  // (Comments are lost in the copy, so a value with malformed text loses
  // them; no answer carries comments.)
  return HoldsMalformedText(value) ? WithJsoncpp(WellFormed(value)) : WithJsoncpp(value);
}

void AppendJsonQuoted(const std::string& text, std::string* out) {
  AppendQuoted(text.data(), text.data() + text.size(), out);
}

std::string JsonQuoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(text.data(), text.data() + text.size(), &out);
  return out;
}

}  // namespace host
