// Visiting a variant with one lambda per alternative.
#pragma once

namespace tallowick::ui {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace tallowick::ui
