// Register helpers shared by the peripheral library's sources (not part of its interface).
#pragma once

#include <type_traits>

#include "stm32f30x.h"

namespace chip {

// ENABLE sets `bits` in `reg`, DISABLE clears them.
template <typename Reg>
inline void set_bits(volatile Reg& reg, std::type_identity_t<Reg> bits, FunctionalState state)
{
    if (state != DISABLE) {
        reg = static_cast<Reg>(reg | bits);
    } else {
        reg = static_cast<Reg>(reg & ~bits);
    }
}

}  // namespace chip
