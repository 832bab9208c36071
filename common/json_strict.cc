#include "json_strict.h"

#include <json/reader.h>

#include <memory>

namespace qiro {

bool ParseJsonStrict(const std::string& text, Json::Value* out) {
  std::string error;
  return ParseJsonStrict(text, out, &error);
}

namespace {

std::unique_ptr<Json::CharReader> NewStrictReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["strictRoot"] = false;
  builder.settings_["stackLimit"] = 200;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Making a reader (its settings are a JSON object of their own) costs far
// more than parsing a short text, so each thread keeps one and parses with
// it again and again: a reader starts each parse afresh. Should a parse
// ever begin while this thread's reader is mid-parse, it gets a reader of
// its own.
class ThreadReader {
 public:
  ThreadReader() {
    if (!t_busy) {
      if (!t_reader) t_reader = NewStrictReader();
      reader_ = t_reader.get();
      t_busy = true;
      shared_ = true;
    } else {
      own_ = NewStrictReader();
      reader_ = own_.get();
    }
  }
  ~ThreadReader() {
    if (shared_) t_busy = false;
  }
  ThreadReader(const ThreadReader&) = delete;
  ThreadReader& operator=(const ThreadReader&) = delete;
  Json::CharReader* operator->() const { return reader_; }

 private:
  static thread_local std::unique_ptr<Json::CharReader> t_reader;
  static thread_local bool t_busy;
  std::unique_ptr<Json::CharReader> own_;
  Json::CharReader* reader_ = nullptr;
  bool shared_ = false;
};

thread_local std::unique_ptr<Json::CharReader> ThreadReader::t_reader;
thread_local bool ThreadReader::t_busy = false;

}  // namespace

bool ParseJsonStrict(const std::string& text, Json::Value* out, std::string* error) {
  const ThreadReader reader;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    // The reader throws when the depth limit is passed.
    *error = "nested deeper than 200 levels";
    return false;
  }
  if (parsed) return true;
  // The reader writes "* Line L, Column C\n  Reason\n" for each error; the
  // first one is where the text stops being JSON.
  std::string first = errors.substr(0, errors.find("\n*", 1));
  if (first.rfind("* Line", 0) == 0) first = "line" + first.substr(6);
  const std::string::size_type column = first.find(", Column ");
  if (column != std::string::npos) first[column + 2] = 'c';
  std::string::size_type at;
  while ((at = first.find("\n  ")) != std::string::npos) first.replace(at, 3, ": ");
  while (!first.empty() && (first.back() == '\n' || first.back() == ' ')) first.pop_back();
  *error = first.empty() ? "not JSON" : first;
  return false;
}

}  // namespace qiro
