// A shared library that a feature opens when it first runs, instead of the program linking
// it: what only a rarely used feature needs then takes no memory until that feature is used.
// The library stays loaded for the rest of the process's life.
#pragma once

#include <dlfcn.h>

namespace tavo::loader {

class RuntimeLibrary {
 public:
  // Opens the library by its file name (its soname), with every symbol bound at once and
  // none of them visible to libraries loaded later.
  explicit RuntimeLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  // Points `fn` at the library's function `name`; false (and `fn` null) when the library
  // did not load or has no such function.
  template <class Fn>
  bool bind(Fn*& fn, const char* name) const {
    fn = handle_ ? reinterpret_cast<Fn*>(::dlsym(handle_, name)) : nullptr;
    return fn != nullptr;
  }

 private:
  void* handle_;
};

}  // namespace tavo::loader
