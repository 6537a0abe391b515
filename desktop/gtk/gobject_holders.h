#pragma once
// Owners of GLib and GObject references: the reference is dropped when the owner goes away.

#include <glib-object.h>

#include <memory>

namespace lumora::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorHolder = std::unique_ptr<GError, GErrorFree>;

}  // namespace lumora::gtk
