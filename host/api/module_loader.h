// Loading web-API modules: an RAII handle per shared library, its method
// table checked on load, and the lookup of a request's row across all
// loaded modules. A loaded ModuleSet is immutable and may be used from
// several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qiro_webapi.h"

namespace host {

struct MethodRow {
  std::string api;
  int version = 0;
  std::string method;
  QIRO_API_ENTRY_FUNC entry = nullptr;
  std::string module_path;
  // From the module's read-only table: false for the methods it names there,
  // true for every other (answered only by POST, only to an administrator).
  bool changes_state = true;
  // From the module's work table: what one call costs in the request's
  // budget before its list parameters multiply it (1 for a method not named).
  size_t work = 1;
  // From the module's plain-read table: a read that may be tried where
  // nothing may wait, in the libraries' no-wait mode (never a method that
  // changes state).
  bool plain_read = false;
};

enum class FindResult { kFound, kNoSuchApi, kNoSuchMethod, kNoSuchVersion };

class ModuleSet {
 public:
  ModuleSet() = default;
  ~ModuleSet();
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // Loads the modules at `paths` in order. False with `*error` naming the
  // file when one cannot be loaded, lacks GetAPITable, or has a malformed
  // table or a row that another row already serves, or when its read-only
  // or work table is malformed or names a method its table does not serve,
  // or its plain-read table names one that is not read-only.
  bool Load(const std::vector<std::string>& paths, std::string* error);

  // The rows of every module, in table order.
  const std::vector<MethodRow>& Rows() const { return rows_; }

  FindResult Find(const std::string& api, int version, const std::string& method,
                  const MethodRow** row) const;

 private:
  // The row from `first_row` on (this module's) that serves the method, or
  // nullptr.
  MethodRow* OwnRow(size_t first_row, const char* api, int version, const char* method);
  // Reads the module's optional table of method names `symbol_name` (its
  // errors name it a `label` table) and calls `mark` on the row of each:
  // `mark` gives "" or why that row cannot be so marked.
  bool MarkNamed(void* handle, const std::string& path, size_t first_row,
                 const char* symbol_name, const char* label,
                 const std::function<std::string(MethodRow&)>& mark, std::string* error);
  // Clears changes_state for the rows from `first_row` on that the module's
  // read-only table names.
  bool MarkReadOnly(void* handle, const std::string& path, size_t first_row, std::string* error);
  // Sets `work` for the rows from `first_row` on that the module's work
  // table names.
  bool MarkWork(void* handle, const std::string& path, size_t first_row, std::string* error);
  // Sets plain_read for the rows from `first_row` on that the module's
  // plain-read table names; each must be read-only.
  bool MarkPlainRead(void* handle, const std::string& path, size_t first_row,
                     std::string* error);

  std::vector<void*> handles_;
  std::vector<MethodRow> rows_;
};

// The modules folder: QIRO_WEBAPI_MODULES when set, else this
// installation's lib/qiro-webapi/modules beside the program's bin folder.
std::string DefaultModuleDir();

// The *.so files of `dir`, sorted by name.
std::vector<std::string> ModuleFiles(const std::string& dir);

}  // namespace host
