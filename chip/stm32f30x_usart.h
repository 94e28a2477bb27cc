// USART (the register set with ISR/ICR/RDR/TDR): set-up, enable, flags, data. Included
// through stm32f30x.h.
#pragma once

#include "stm32f30x.h"

// The baud rate is a plain number; the other fields hold bits already in register position, so
// USART_Init ORs them in unshifted.
struct USART_InitTypeDef {
    uint32_t USART_BaudRate;
    // Counts the parity bit: eight data bits plus parity need USART_WordLength_9b.
    uint32_t USART_WordLength;            // CR1 M1/M0
    uint32_t USART_StopBits;              // CR2 STOP
    uint32_t USART_Parity;                // CR1 PCE/PS
    uint32_t USART_Mode;                  // CR1 RE/TE
    uint32_t USART_HardwareFlowControl;   // CR3 RTSE/CTSE
};

#define USART_WordLength_8b 0x00000000UL
#define USART_WordLength_9b USART_CR1_M0
// M1 and M0 form one code: 00 is 8 bits, 01 is 9, 10 is 7. Both set is no valid length, and the
// check below refuses it.
#define USART_WordLength_7b USART_CR1_M1
#define IS_USART_WORD_LENGTH(L) \
    (((L) == USART_WordLength_8b) || ((L) == USART_WordLength_9b) || ((L) == USART_WordLength_7b))

#define USART_StopBits_1 0x00000000UL
// STOP is bits 13:12, so 0x2000 is code 10 and 0x3000 code 11. Code 01 has no name here and is
// refused.
#define USART_StopBits_2 0x00002000UL
#define USART_StopBits_1_5 0x00003000UL
#define IS_USART_STOPBITS(S) \
    (((S) == USART_StopBits_1) || ((S) == USART_StopBits_2) || ((S) == USART_StopBits_1_5))

#define USART_Parity_No 0x00000000UL
#define USART_Parity_Even USART_CR1_PCE
// PS selects odd parity but counts only with PCE set, so PS alone is refused.
#define USART_Parity_Odd (USART_CR1_PCE | USART_CR1_PS)
#define IS_USART_PARITY(P) \
    (((P) == USART_Parity_No) || ((P) == USART_Parity_Even) || ((P) == USART_Parity_Odd))

#define USART_Mode_Rx USART_CR1_RE
#define USART_Mode_Tx USART_CR1_TE
// Receiver, transmitter or both, but at least one.
#define IS_USART_MODE(M) ((((M) & ~(USART_Mode_Rx | USART_Mode_Tx)) == 0) && ((M) != 0))

#define USART_HardwareFlowControl_None 0x00000000UL
#define USART_HardwareFlowControl_RTS USART_CR3_RTSE
#define USART_HardwareFlowControl_CTS USART_CR3_CTSE
#define USART_HardwareFlowControl_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
// RTS and CTS are independent bits, so all four combinations are valid, zero included.
#define IS_USART_HARDWARE_FLOW_CONTROL(F) (((F) & ~USART_HardwareFlowControl_RTS_CTS) == 0)

// At most 9 Mbaud: 72 MHz with oversampling by 8.
#define IS_USART_BAUDRATE(B) (((B) > 0) && ((B) < 9000001UL))

// ISR flags
#define USART_FLAG_PE (1UL << 0)
#define USART_FLAG_FE (1UL << 1)
#define USART_FLAG_NE (1UL << 2)
#define USART_FLAG_ORE (1UL << 3)
#define USART_FLAG_IDLE (1UL << 4)
#define USART_FLAG_RXNE (1UL << 5)
// TC means the last frame has fully left the line; TXE below only means that TDR can take the next
// value. Wait for TXE between values and for TC before disabling the USART.
#define USART_FLAG_TC (1UL << 6)
#define USART_FLAG_TXE (1UL << 7)
#define USART_FLAG_LBD (1UL << 8)
#define USART_FLAG_nCTSS (1UL << 9)
#define USART_FLAG_CTS (1UL << 10)
#define USART_FLAG_RTO (1UL << 11)
#define USART_FLAG_EOB (1UL << 12)
#define USART_FLAG_ABRE (1UL << 14)
#define USART_FLAG_ABRF (1UL << 15)
#define USART_FLAG_BUSY (1UL << 16)
#define USART_FLAG_CM (1UL << 17)
#define USART_FLAG_SBK (1UL << 18)
#define USART_FLAG_RWU (1UL << 19)
#define USART_FLAG_WU (1UL << 20)
#define USART_FLAG_TEACK (1UL << 21)
#define USART_FLAG_REACK (1UL << 22)
// One flag: a single bit of ISR[22:0], bit 13 unused.
#define IS_USART_FLAG(F) \
    (((F) != 0) && (((F) & ((F) - 1)) == 0) && ((F) <= USART_FLAG_REACK) && ((F) != (1UL << 13)))

// Nine bits, the longest frame; shorter frames send only the low bits.
#define IS_USART_DATA(D) ((D) <= 0x1FFU)
#define IS_USART_ALL_PERIPH(P) (((P) == USART1) || ((P) == USART2) || ((P) == USART3))

extern "C" {
// Needs the USART's clock enabled and the clock tree settled, because the divider is computed
// once. After a later clock change, call it again.
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint32_t USART_FLAG);
// Neither data call waits or reports an error; the caller polls USART_GetFlagStatus, for TXE
// before sending and RXNE before receiving.
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data);
uint16_t USART_ReceiveData(USART_TypeDef* USARTx);
}
