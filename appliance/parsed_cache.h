// A process-wide cache of parsed files, keyed by path and parser and
// checked against the file's stamp (device, inode, size, modification and
// change times) on every lookup. A lookup of an unchanged file costs one
// stat, a hash lookup and a reference count; a changed file is parsed anew,
// and so is a file changed within the last two seconds, whose coarse
// timestamps could hide a further change.
//
// The cache is the stand-in's only shared mutable state; it is guarded by a
// mutex and safe to use from several threads. Parsed values are immutable
// and shared.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace appliance {

struct ParseResult {
  int error = 0;                       // 0, or the code that a lookup reports
  std::shared_ptr<const void> value;   // set when error is 0
};

// `parser_name` tells apart two parsers of one file. `parse` turns the
// content into a value or an error (kErrMalformed usually). A missing or
// unreadable file gives its error code without calling `parse`.
ParseResult LoadParsedFile(const std::string& path, const char* parser_name,
                           const std::function<ParseResult(const std::string&)>& parse);

template <typename T>
std::shared_ptr<const T> LoadParsed(const std::string& path, const char* parser_name,
                                    const std::function<ParseResult(const std::string&)>& parse,
                                    int* error) {
  ParseResult result = LoadParsedFile(path, parser_name, parse);
  *error = result.error;
  return std::static_pointer_cast<const T>(result.value);
}

// How many parses the cache has run since the process started; lets a
// benchmark or test see that an unchanged file is not parsed twice.
long ParseCount();

}  // namespace appliance
