#pragma once

namespace lv {

// One callable made of several lambdas, for std::visit: one overload per
// alternative of a variant. A visit that misses an alternative does not
// compile, and the alternatives' order never matters.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace lv
