// The firmware's spine: board bring-up, the debug console on USART2 and the parameter-check
// hook of the peripheral library.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include "stm32f30x.h"

#include "console.h"
#include "console_format.h"
#include "gpio_pins.h"
#include "radio.h"
#include "timer.h"

extern "C" {
void rcc_init(void);
void gpio_init(void);
void gpiob_init(void);
void uart_init(void);
}

namespace {

constexpr size_t console_buffer_size = 128;   // 127 characters and the NUL

// One console text: cleared buffer, bounded formatting, the text up to its first NUL.
void send_formatted(const char* fmt, va_list args)
{
    char dstr[console_buffer_size];
    bzero(dstr, sizeof dstr);
    format(dstr, sizeof dstr, fmt, args);
    uart_puts(dstr);
}

}  // namespace

extern "C" void uart_puts(const char* s)
{
    for (; *s != '\0'; ++s) {
        while (USART_GetFlagStatus(USART2, USART_FLAG_TXE) != SET) {
        }
        USART_SendData(USART2, static_cast<uint8_t>(*s));
    }
}

extern "C" void uart_printf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    send_formatted(fmt, args);
    va_end(args);
    uart_puts("\r\n");
}

extern "C" void uart_p(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    send_formatted(fmt, args);
    va_end(args);
}

extern "C" void rcc_init(void)
{
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART2, ENABLE);
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_GPIOA, ENABLE);
    RCC_AHBPeriphClockCmd(RCC_AHBPeriph_GPIOB, ENABLE);
}

// PA2 (TX) and PA3 (RX) to USART2, alternate function 7.
extern "C" void gpio_init(void)
{
    GPIO_InitTypeDef GPIO_InitStructure =
        push_pull(GPIO_Pin_2 | GPIO_Pin_3, GPIO_Mode_AF, GPIO_Speed_Level_2, GPIO_PuPd_NOPULL);
    GPIO_Init(GPIOA, &GPIO_InitStructure);
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource2, GPIO_AF_7);
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource3, GPIO_AF_7);
}

// PB6: the transmitting radio's chip select, push-pull output with pull-up. Its level is
// left to the radio side, which drives it high before the first transaction.
extern "C" void gpiob_init(void)
{
    uart_printf("Initialisieren GPIOB...");
    GPIO_InitTypeDef GPIO_InitStructure = push_pull(GPIO_Pin_6, GPIO_Mode_OUT, GPIO_Speed_Level_2, GPIO_PuPd_UP);
    GPIO_Init(GPIOB, &GPIO_InitStructure);
    uart_printf("Initialisieren GPIOB...fertig");
}

// 9600 baud 8N1, receiver and transmitter on; the library derives BRR from PCLK1.
extern "C" void uart_init(void)
{
    USART_InitTypeDef USART_InitStructure;
    USART_InitStructure.USART_BaudRate = 9600;
    USART_InitStructure.USART_WordLength = USART_WordLength_8b;
    USART_InitStructure.USART_StopBits = USART_StopBits_1;
    USART_InitStructure.USART_Parity = USART_Parity_No;
    USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(USART2, &USART_InitStructure);
    USART_Cmd(USART2, ENABLE);
}

// A failed parameter check of the peripheral library: one line, then stop for good with
// interrupts on (the millisecond counter keeps counting).
extern "C" void assert_failed(uint8_t* file, uint32_t line)
{
    uart_printf("Wrong parameters value: file %s on line %d\r\n", reinterpret_cast<const char*>(file),
                static_cast<int>(line));
    for (;;) {
        __asm volatile("");
    }
}

int main(void)
{
    rcc_init();
    SysTick_Init();
    gpio_init();
    uart_init();
    uart_printf("\r\n\r\nWelcome to Nucleo F302R8");
    gpiob_init();
    delay_ms(100);
    listener_init();
    beacon_init();
    for (;;) {
        uart_printf("\r\n\r\n");
        send_testdata();
        recv();
    }
}
