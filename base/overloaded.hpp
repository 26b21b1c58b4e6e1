// Overloaded{lambdas...}: one callable made of several, for std::visit over a variant.
#pragma once

namespace veltrane::base {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace veltrane::base
