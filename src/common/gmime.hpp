// Ownership of GMime/GLib objects, and the one-time library set-up.
#pragma once

#include <memory>

#include <gmime/gmime.h>

namespace corvane {

// Initialises GMime once per process (thread-safe); call before any use.
void ensure_gmime();

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};

// An owned reference to a GObject (GMimeMessage, GMimeStream, ...).
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns.
template <class T>
GPtr<T> adopt(T* object) {
    return GPtr<T>(object);
}

// Adds a reference to a borrowed object.
template <class T>
GPtr<T> retain(T* object) {
    if (object) g_object_ref(object);
    return GPtr<T>(object);
}

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
// An owned C string from GLib (g_free).
using GString_ = std::unique_ptr<char, GFree>;

}  // namespace corvane
