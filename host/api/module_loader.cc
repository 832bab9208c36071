/*
 * Loads shared libraries as web-API modules and builds one flat list of method rows that requests
 * are looked up in. For each path, Load opens the library, copies its method table into rows_,
 * then lets the module's optional tables adjust the rows just added. Those tables reach their rows
 * through OwnRow, so one module cannot alter another's. Find serves both sides: it catches
 * duplicates during loading and resolves calls afterwards. The entry pointers in rows_ point into
 * the opened libraries, so they hold only as long as the ModuleSet does.
 */
#include "module_loader.h"

#include "install_paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string.h>

#include <algorithm>
#include <functional>

namespace host {
namespace {

// A table longer than this has surely lost its end row.
constexpr int kMaxRows = 1024;
// The most a work table may say one call costs: a request's whole budget.
constexpr int kMaxWork = 4096;

}  // namespace

ModuleSet::~ModuleSet() {
  // Closing a library can unmap the code its rows' entry pointers lead to, so no call may still be
  // running and no copied MethodRow may be called after this.
  for (void* handle : handles_) dlclose(handle);
}

bool ModuleSet::Load(const std::vector<std::string>& paths, std::string* error) {
  for (const std::string& path : paths) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at the first call into it.
    // RTLD_LOCAL keeps a module's symbols out of the lookup for later libraries, which matters as
    // the modules export the same names.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = dlerror();
      *error = path + ": cannot load: " + (why != nullptr ? why : "unknown error");
      return false;
    }
    // Stored before any check, so that the destructor also closes a module refused further down.
    handles_.push_back(handle);
    void* symbol = dlsym(handle, QIRO_GET_API_TABLE_SYMBOL);
    if (symbol == nullptr) {
      *error = path + ": no " QIRO_GET_API_TABLE_SYMBOL;
      return false;
    }
    QIRO_GET_API_TABLE_FUNC get_table = nullptr;
    static_assert(sizeof(get_table) == sizeof(symbol), "function and data pointers differ");
    // The bits are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    memcpy(&get_table, &symbol, sizeof(get_table));
    const QIRO_API_TABLE_ENTRY* table = get_table();
    if (table == nullptr) {
      *error = path + ": " QIRO_GET_API_TABLE_SYMBOL " returned no table";
      return false;
    }
    int n = 0;
    // Only a row with all three pointers null ends the table; a partly filled one is malformed.
    // 1,024 rows are accepted, and a further row that is not the end row is refused as row 1025.
    for (; table[n].szApi != nullptr || table[n].szMethod != nullptr || table[n].pfnEntry != nullptr;
         ++n) {
      const QIRO_API_TABLE_ENTRY& entry = table[n];
      if (n >= kMaxRows || entry.szApi == nullptr || entry.szMethod == nullptr ||
          entry.pfnEntry == nullptr) {
        *error = path + ": malformed method table at row " + std::to_string(n + 1);
        return false;
      }
      const MethodRow* existing = nullptr;
      // Rows of this same table are already in rows_, so a method listed twice in one module is
      // caught too.
      if (Find(entry.szApi, entry.nVersion, entry.szMethod, &existing) == FindResult::kFound) {
        *error = path + ": duplicate method " + entry.szApi + " " +
                 std::to_string(entry.nVersion) + " " + entry.szMethod + " (already served by " +
                 existing->module_path + ")";
        return false;
      }
      rows_.push_back(
          MethodRow{entry.szApi, entry.nVersion, entry.szMethod, entry.pfnEntry, path, true, 1,
                    false});
    }
    // Each pass of the loop added exactly one row: with 5 rows from earlier modules and a table of
    // 3, the size is 8 and this module starts at 5.
    const size_t first_row = rows_.size() - static_cast<size_t>(n);
    // MarkReadOnly must come before MarkPlainRead, which refuses a row whose changes_state is
    // still true.
    if (!MarkReadOnly(handle, path, first_row, error) ||
        !MarkWork(handle, path, first_row, error) ||
        !MarkPlainRead(handle, path, first_row, error)) {
      return false;
    }
  }
  return true;
}

MethodRow* ModuleSet::OwnRow(size_t first_row, const char* api, int version,
                             const char* method) {
  // The returned pointer holds only until rows_ grows; marking adds no rows.
  for (size_t i = first_row; i < rows_.size(); ++i) {
    MethodRow& row = rows_[i];
    if (row.api == api && row.version == version && row.method == method) return &row;
  }
  return nullptr;
}

bool ModuleSet::MarkNamed(void* handle, const std::string& path, size_t first_row,
                          const char* symbol_name, const char* label,
                          const std::function<std::string(MethodRow&)>& mark,
                          std::string* error) {
  void* symbol = dlsym(handle, symbol_name);
  if (symbol == nullptr) return true;  // nothing declared
  const QIRO_API_METHOD_NAME* (*get_table)(void) = nullptr;
  memcpy(&get_table, &symbol, sizeof(get_table));
  const QIRO_API_METHOD_NAME* names = get_table();
  if (names == nullptr) {
    *error = path + ": " + symbol_name + " returned no table";
    return false;
  }
  // The version plays no part in finding the end row, so it may hold anything there.
  for (int n = 0; names[n].szApi != nullptr || names[n].szMethod != nullptr; ++n) {
    if (n >= kMaxRows || names[n].szApi == nullptr || names[n].szMethod == nullptr) {
      *error = path + ": malformed " + label + " table at row " + std::to_string(n + 1);
      return false;
    }
    MethodRow* row = OwnRow(first_row, names[n].szApi, names[n].nVersion, names[n].szMethod);
    // `mark` runs only when the row exists; an empty string means the row was marked.
    const std::string why =
        row == nullptr ? "which its method table does not serve" : mark(*row);
    if (!why.empty()) {
      *error = path + ": " + label + " table names " + names[n].szApi + " " +
               std::to_string(names[n].nVersion) + " " + names[n].szMethod + ", " + why;
      return false;
    }
  }
  return true;
}

bool ModuleSet::MarkReadOnly(void* handle, const std::string& path, size_t first_row,
                             std::string* error) {
  // Nothing declared: every method changes state.
  return MarkNamed(handle, path, first_row, QIRO_GET_READ_ONLY_TABLE_SYMBOL, "read-only",
                   [](MethodRow& row) {
                     row.changes_state = false;
                     return std::string();
                   },
                   error);
}

bool ModuleSet::MarkWork(void* handle, const std::string& path, size_t first_row,
                         std::string* error) {
  void* symbol = dlsym(handle, QIRO_GET_WORK_TABLE_SYMBOL);
  if (symbol == nullptr) return true;  // nothing declared: every call costs 1
  QIRO_GET_WORK_TABLE_FUNC get_table = nullptr;
  memcpy(&get_table, &symbol, sizeof(get_table));
  const QIRO_API_METHOD_WORK* rows = get_table();
  if (rows == nullptr) {
    *error = path + ": " QIRO_GET_WORK_TABLE_SYMBOL " returned no table";
    return false;
  }
  for (int n = 0; rows[n].szApi != nullptr || rows[n].szMethod != nullptr; ++n) {
    // A cost of 0 or less, or above 4,096, refuses the whole module rather than being clamped.
    if (n >= kMaxRows || rows[n].szApi == nullptr || rows[n].szMethod == nullptr ||
        rows[n].nWork < 1 || rows[n].nWork > kMaxWork) {
      *error = path + ": malformed work table at row " + std::to_string(n + 1);
      return false;
    }
    MethodRow* row = OwnRow(first_row, rows[n].szApi, rows[n].nVersion, rows[n].szMethod);
    if (row == nullptr) {
      *error = path + ": work table names " + rows[n].szApi + " " +
               std::to_string(rows[n].nVersion) + " " + rows[n].szMethod +
               ", which its method table does not serve";
      return false;
    }
    row->work = static_cast<size_t>(rows[n].nWork);
  }
  return true;
}

bool ModuleSet::MarkPlainRead(void* handle, const std::string& path, size_t first_row,
                              std::string* error) {
  // Nothing declared: every call may wait.
  return MarkNamed(handle, path, first_row, QIRO_GET_PLAIN_READ_TABLE_SYMBOL, "plain-read",
                   [](MethodRow& row) {
                     if (row.changes_state) return std::string("which is not read-only");
                     row.plain_read = true;
                     return std::string();
                   },
                   error);
}

FindResult ModuleSet::Find(const std::string& api, int version, const std::string& method,
                           const MethodRow** row) const {
  // The flags record how far the best match got: for a method served in versions 1 and 2, asking
  // for 3 gives kNoSuchVersion. `*row` is written only on kFound.
  bool api_known = false, method_known = false;
  for (const MethodRow& candidate : rows_) {
    if (candidate.api != api) continue;
    api_known = true;
    if (candidate.method != method) continue;
    method_known = true;
    if (candidate.version == version) {
      *row = &candidate;
      return FindResult::kFound;
    }
  }
  if (!api_known) return FindResult::kNoSuchApi;
  return method_known ? FindResult::kNoSuchVersion : FindResult::kNoSuchMethod;
}

std::string DefaultModuleDir() {
  const char* dir = getenv("QIRO_WEBAPI_MODULES");
  // A variable set to an empty string counts as unset.
  if (dir != nullptr && dir[0] != '\0') return dir;
  return InstallPrefix() + "/lib/qiro-webapi/modules";
}

std::vector<std::string> ModuleFiles(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, the same as one without modules.
  if (d == nullptr) return files;
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test skips a file named just ".so".
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
      files.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  // readdir promises no order; sorting fixes the load order, and with it the row order and which
  // module a duplicate is blamed on.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace host
