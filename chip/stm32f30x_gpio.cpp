// General-purpose I/O: MODER/OTYPER/OSPEEDR/PUPDR per pin, AFRL/AFRH, BSRR/BRR.
#include "stm32f30x.h"

namespace {

// Replaces the field of `width` bits that belongs to `pin` in a register of fields.
void set_field(__IO uint32_t& reg, uint32_t pin, uint32_t width, uint32_t value)
{
    // Pin 5 with 2-bit fields gives shift 10 and mask 0xC00; pin 2 with 4-bit fields gives shift 8
    // and mask 0xF00.
    const uint32_t shift = pin * width;
    const uint32_t mask = ((1UL << width) - 1U) << shift;
    // A value wider than its field is cut by the mask, so it can't spill into the next pin's
    // field. The other pins' fields are written back as they were read.
    reg = (reg & ~mask) | ((value << shift) & mask);
}

}  // namespace

// Gives every pin in the mask the same set-up and leaves the port's other pins alone. The port's
// AHB clock must already be on, or the register writes have no effect.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GPIO_PIN(GPIO_InitStruct->GPIO_Pin));
    assert_param(IS_GPIO_MODE(GPIO_InitStruct->GPIO_Mode));
    assert_param(IS_GPIO_PUPD(GPIO_InitStruct->GPIO_PuPd));

    const GPIOMode_TypeDef mode = GPIO_InitStruct->GPIO_Mode;
    const bool drives = mode == GPIO_Mode_OUT || mode == GPIO_Mode_AF;
    // Input and analog set-ups may leave speed and output type unfilled, since the two fields are
    // neither checked nor used for them.
    if (drives) {
        assert_param(IS_GPIO_SPEED(GPIO_InitStruct->GPIO_Speed));
        assert_param(IS_GPIO_OTYPE(GPIO_InitStruct->GPIO_OType));
    }
    for (uint32_t pin = 0; pin < 16U; ++pin) {
        if ((GPIO_InitStruct->GPIO_Pin & (1UL << pin)) == 0) {
            continue;
        }
        // Speed and output type go in before MODER, so a pin that becomes an output drives with
        // the right type from the start.
        if (drives) {
            set_field(GPIOx->OSPEEDR, pin, 2, GPIO_InitStruct->GPIO_Speed);
            set_field(GPIOx->OTYPER, pin, 1, GPIO_InitStruct->GPIO_OType);
        }
        set_field(GPIOx->MODER, pin, 2, mode);
        set_field(GPIOx->PUPDR, pin, 2, GPIO_InitStruct->GPIO_PuPd);
    }
}

extern "C" void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GPIO_PIN_SOURCE(GPIO_PinSource));
    assert_param(IS_GPIO_AF(GPIO_AF));
    // Pins 0 to 7 are in AFR[0] and 8 to 15 in AFR[1]. Pin 10 gives index 1 and field 2, hence
    // bits 11:8.
    set_field(GPIOx->AFR[(GPIO_PinSource >> 3) & 1U], GPIO_PinSource & 7U, 4, GPIO_AF);
}

extern "C" void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GPIO_PIN(GPIO_Pin));
    // Zero bits in BSRR do nothing, so one write sets the pins without a read-modify-write of ODR.
    GPIOx->BSRR = GPIO_Pin;
}

extern "C" void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GPIO_PIN(GPIO_Pin));
    GPIOx->BRR = GPIO_Pin;
}

extern "C" void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GPIO_PIN(GPIO_Pin));
    assert_param(IS_GPIO_BIT_ACTION(BitVal));
    if (BitVal != Bit_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

extern "C" uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GET_GPIO_PIN(GPIO_Pin));
    // The check admits a single pin only, so the result is that pin's level and not an OR of
    // several.
    return (GPIOx->IDR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

extern "C" uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    assert_param(IS_GPIO_ALL_PERIPH(GPIOx));
    assert_param(IS_GET_GPIO_PIN(GPIO_Pin));
    // ODR holds the level last asked for, which can differ from IDR, for example when an
    // open-drain line is held low from outside.
    return (GPIOx->ODR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}
