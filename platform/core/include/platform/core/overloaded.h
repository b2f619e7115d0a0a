// Visiting a variant with one lambda per alternative: `std::visit(Overloaded{[](const A&) {...}, ...}, v)`.
#pragma once

namespace platform::core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace platform::core
