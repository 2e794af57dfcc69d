#pragma once

#include <dlfcn.h>

#include <bit>

namespace lv {

// A display library GLFW has loaded for itself (it dlopens libX11 and
// libwayland-client), reached without loading it: so the program never links
// it, never loads a second copy, and finds none on the other platform. Null
// when it is not loaded. The reference is kept for the life of the process.
inline void* loaded_library(const char* soname) {
  return dlopen(soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
}

// One of its functions, or null when it has none of that name.
template <class Fn>
Fn find_symbol(void* library, const char* name) {
  // dlsym gives an object pointer; POSIX guarantees it converts.
  return std::bit_cast<Fn>(dlsym(library, name));
}

}  // namespace lv
