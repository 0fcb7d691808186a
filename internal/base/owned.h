#pragma once

// A unique_ptr for a C library's object that its own function frees, such
// as base::Owned<X509, X509_free>.

#include <memory>

namespace vintrel::base {

template <auto F>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

template <class T, auto F>
using Owned = std::unique_ptr<T, FreeWith<F>>;

}  // namespace vintrel::base
