// Owners of the GLib, WebKit and JavaScriptCore handles the shell keeps
// beyond one scope (members, captures): each releases its handle once, when
// it goes, and cannot be copied. A handle used within one function is held
// with g_autoptr or g_autofree instead. Included only by the shell's units.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

namespace qm::desktop::shell {

template <auto Release>
struct Releases {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// One reference of a GObject (a view, a context, a content manager).
template <class T>
using ObjectRef = std::unique_ptr<T, Releases<g_object_unref>>;

// One reference of a page call's reply.
using ReplyRef = std::unique_ptr<WebKitScriptMessageReply, Releases<webkit_script_message_reply_unref>>;

// A weak reference of a GObject: gives a reference of its own while the
// object lives, nothing once it is gone.
template <class T>
class WeakRef {
 public:
  explicit WeakRef(T* object) { g_weak_ref_init(&ref_, object); }
  ~WeakRef() { g_weak_ref_clear(&ref_); }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;

  ObjectRef<T> get() { return ObjectRef<T>(static_cast<T*>(g_weak_ref_get(&ref_))); }

 private:
  GWeakRef ref_;
};

}  // namespace qm::desktop::shell
