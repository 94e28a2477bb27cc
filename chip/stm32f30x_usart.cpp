// USART: frame format, baud-rate divider from the USART's kernel clock, enable, ISR, TDR.
#include "stm32f30x.h"
#include "stm32f30x_bits.h"

namespace {

// Reads the clock tree afresh at each call. Anything other than USART1 or USART2 is taken as
// USART3, so the caller must have checked the pointer.
uint32_t kernel_clock(const USART_TypeDef* USARTx)
{
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    if (USARTx == USART1) {
        return clocks.USART1CLK_Frequency;
    }
    return USARTx == USART2 ? clocks.USART2CLK_Frequency : clocks.USART3CLK_Frequency;
}

}  // namespace

// Sets up frame, flow control and baud rate, and returns with the USART disabled; USART_Cmd has to
// enable it afterwards, even if it was running before.
extern "C" void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct)
{
    assert_param(IS_USART_ALL_PERIPH(USARTx));
    assert_param(IS_USART_BAUDRATE(USART_InitStruct->USART_BaudRate));
    assert_param(IS_USART_WORD_LENGTH(USART_InitStruct->USART_WordLength));
    assert_param(IS_USART_STOPBITS(USART_InitStruct->USART_StopBits));
    assert_param(IS_USART_PARITY(USART_InitStruct->USART_Parity));
    assert_param(IS_USART_MODE(USART_InitStruct->USART_Mode));
    assert_param(IS_USART_HARDWARE_FLOW_CONTROL(USART_InitStruct->USART_HardwareFlowControl));

    // The frame format may only change while the USART is disabled.
    USARTx->CR1 &= ~USART_CR1_UE;
    USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | USART_InitStruct->USART_StopBits;
    // Both M bits are cleared before the new length goes in; otherwise a change from 9 to 7 bits
    // would leave M0 and M1 set together.
    USARTx->CR1 = (USARTx->CR1 & ~(USART_CR1_M0 | USART_CR1_M1 | USART_CR1_PCE | USART_CR1_PS |
                                   USART_CR1_TE | USART_CR1_RE)) |
                  USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                  USART_InitStruct->USART_Mode;
    USARTx->CR3 = (USARTx->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) |
                  USART_InitStruct->USART_HardwareFlowControl;

    // BRR = f_ck / baud, rounded; with OVER8 the fraction keeps 3 bits in BRR[2:0].
    const uint32_t baud = USART_InitStruct->USART_BaudRate;
    // Oversampling is not part of the init struct; the mode already in CR1 decides how BRR is
    // coded.
    const bool over8 = (USARTx->CR1 & USART_CR1_OVER8) != 0;
    // Adding half the baud rate rounds to nearest: 36 MHz / 115200 is 312.5 and gives 313.
    // Doubling for OVER8 fits in 32 bits, as 72 MHz becomes only 144 million.
    const uint32_t divider = ((kernel_clock(USARTx) << (over8 ? 1 : 0)) + baud / 2U) / baud;
    // Limits the rate by the actual clock: at 36 MHz with oversampling by 16, the highest is 36
    // MHz / 16 = 2.25 Mbaud.
    assert_param(divider >= 16U && divider <= 0xFFFFU);
    // With OVER8, 313 (0x139) becomes 0x130 | (9 >> 1) = 0x134; the lowest bit is dropped.
    USARTx->BRR = over8 ? (divider & ~0xFUL) | ((divider & 0xFUL) >> 1) : divider;
}

extern "C" void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState)
{
    assert_param(IS_USART_ALL_PERIPH(USARTx));
    assert_param(IS_FUNCTIONAL_STATE(NewState));
    // Disabling cuts off a frame still being sent, so wait for TC first.
    chip::set_bits(USARTx->CR1, USART_CR1_UE, NewState);
}

extern "C" FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint32_t USART_FLAG)
{
    assert_param(IS_USART_ALL_PERIPH(USARTx));
    assert_param(IS_USART_FLAG(USART_FLAG));
    // Reading ISR clears nothing; a flag lasts until its own clearing action, such as a data
    // access for RXNE and TXE.
    return (USARTx->ISR & USART_FLAG) != 0 ? SET : RESET;
}

extern "C" void USART_SendData(USART_TypeDef* USARTx, uint16_t Data)
{
    assert_param(IS_USART_ALL_PERIPH(USARTx));
    assert_param(IS_USART_DATA(Data));
    // Does not wait, so poll TXE first, or a value still in TDR is overwritten.
    USARTx->TDR = Data & 0x1FFU;
}

extern "C" uint16_t USART_ReceiveData(USART_TypeDef* USARTx)
{
    assert_param(IS_USART_ALL_PERIPH(USARTx));
    // The read also clears RXNE. With parity on, the received parity bit is part of the value: in
    // an 8-bit frame it is bit 7, which the caller masks off.
    return static_cast<uint16_t>(USARTx->RDR & 0x1FFU);
}
