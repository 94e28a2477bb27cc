// GPIO set-up said once: the GPIO_Init record of push-pull pins in a mode, at a speed, with
// a pull. The console's pins, PB6 and each radio's SPI pins are set up from it. The caller
// keeps the record and hands it to GPIO_Init itself: the record then lives on to the end of
// the caller's set-up, and the code is the same as with its fields written out there.
#pragma once
#include <cstdint>

#include "stm32f30x.h"

namespace {

inline GPIO_InitTypeDef push_pull(std::uint32_t pins, GPIOMode_TypeDef mode, GPIOSpeed_TypeDef speed,
                                  GPIOPuPd_TypeDef pull) {
    GPIO_InitTypeDef record;
    record.GPIO_Pin = pins;
    record.GPIO_Mode = mode;
    record.GPIO_Speed = speed;
    record.GPIO_OType = GPIO_OType_PP;
    record.GPIO_PuPd = pull;
    return record;
}

}  // namespace
