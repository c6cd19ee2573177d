// Libraries needed only for some files (HEIF pictures, video thumbnails)
// are opened the first time one is met instead of being linked.  Linked,
// the video thumbnailer alone brings its decoders' whole tree: over a
// hundred and sixty libraries loaded and relocated before a process that
// loads this library runs anything (about 30 ms for every start of the
// command-line tool, and the same for a host).
#ifndef VELMORIA_PLATFORM_SHAREDLIBRARY_H
#define VELMORIA_PLATFORM_SHAREDLIBRARY_H

#include <dlfcn.h>

namespace platform {

// The library of that name (its soname), opened with its symbols kept to
// itself; nullptr when it cannot be loaded.  Never closed: the functions
// found in it stay valid for the life of the process.
inline void* OpenSharedLibrary(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Finds function name in library as a pointer of the type of the function
// it declares (F is the type of a declaration from the library's header).
template <class F>
bool FindFunction(void* library, const char* name, F*& function) {
  function = library ? reinterpret_cast<F*>(dlsym(library, name)) : nullptr;
  return function != nullptr;
}

}  // namespace platform

#endif  // VELMORIA_PLATFORM_SHAREDLIBRARY_H
