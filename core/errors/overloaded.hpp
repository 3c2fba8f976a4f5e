#pragma once
// One visitor out of several lambdas, for std::visit over the error variants.

namespace movra {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace movra
