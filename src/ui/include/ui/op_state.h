// The state of one backend operation as the window sees it: nothing asked, asked and waiting, or answered.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "backend/events.h"

namespace tallowick::ui {

template <class T>
class OpState {
 public:
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  using Done = backend::TextResult<T>;

  OpState() = default;
  static OpState idle() { return OpState(); }
  static OpState running() { return OpState(Running{}); }
  static OpState done(Done answer) { return OpState(std::move(answer)); }

  bool is_idle() const { return std::holds_alternative<Idle>(state_); }
  bool is_running() const { return std::holds_alternative<Running>(state_); }
  // The answer, or null while nothing has been answered.
  const Done* done() const { return std::get_if<Done>(&state_); }

  bool operator==(const OpState&) const = default;

 private:
  template <class S>
  explicit OpState(S state) : state_(std::move(state)) {}
  std::variant<Idle, Running, Done> state_;
};

}  // namespace tallowick::ui
