// The firmware's spine: board bring-up, the debug console on USART2 and the parameter-check
// hook of the peripheral library.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include "stm32f30x.h"

#include "console.h"
#include "radio.h"
#include "timer.h"

#if DUORADIO_NEWLIB_FORMATTER
#include <cstdio>
#endif

extern "C" {
void rcc_init(void);
void gpio_init(void);
void gpiob_init(void);
void uart_init(void);
}

namespace {

constexpr size_t console_buffer_size = 128;   // 127 characters and the NUL

#if DUORADIO_NEWLIB_FORMATTER

void format(char* buffer, size_t size, const char* fmt, va_list args)
{
    vsnprintf(buffer, size, fmt, args);
}

#else

// The console's formatter: printf conversions d i u o x X c s p % with the flags - 0 + blank
// #, field width and precision (also as *) and the length modifiers hh h l z t L. 64-bit
// integers (ll, j) are not converted: their argument is taken and the directive goes out
// as written, as does anything else that is no conversion. Floating-point conversions and
// %n take their argument and print nothing. The text is cut to size - 1 characters and
// always NUL-terminated.
enum Flag : unsigned { left = 1, zero = 2, plus = 4, blank = 8, alternate = 16 };

struct Sink {
    char* out;
    char* end;   // the NUL's place

    void put(char c)
    {
        if (out < end) {
            *out++ = c;
        }
    }
    void repeat(char c, int count)
    {
        for (; count > 0 && out < end; --count) {
            *out++ = c;
        }
    }
};

struct Field {
    unsigned flags;
    int width;
    int precision;   // < 0: none
};

// [blanks] prefix [zeros] body [blanks], the blanks filling the field width.
void emit(Sink& sink, const Field& field, const char* prefix, int prefix_length, int zeros,
          const char* body, int length)
{
    const int pad = field.width - prefix_length - zeros - length;
    if ((field.flags & left) == 0) {
        sink.repeat(' ', pad);
    }
    for (int i = 0; i < prefix_length; ++i) {
        sink.put(prefix[i]);
    }
    sink.repeat('0', zeros);
    for (int i = 0; i < length; ++i) {
        sink.put(body[i]);
    }
    if ((field.flags & left) != 0) {
        sink.repeat(' ', pad);
    }
}

void integer(Sink& sink, const Field& field, uint32_t value, char conversion, char sign)
{
    char digits[11];   // 32 bits in octal
    char* const last = digits + sizeof digits;
    char* first = last;
    const unsigned base = conversion == 'o' ? 8U : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16U : 10U;
    const char* const symbols = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    const bool nonzero = value != 0;
    while (value != 0) {
        const uint32_t quotient = value / base;
        *--first = symbols[value - quotient * base];
        value = quotient;
    }
    const int length = static_cast<int>(last - first);
    char prefix[2] = {sign, conversion == 'X' ? 'X' : 'x'};
    int prefix_length = sign != '\0' ? 1 : 0;
    if (conversion == 'p' || (base == 16U && nonzero && (field.flags & alternate) != 0)) {
        prefix[0] = '0';
        prefix_length = 2;
    }
    // Precision: the least number of digits (none for 0 with precision 0); without one,
    // at least "0", and the 0 flag fills the field with zeros.
    int zeros = field.precision >= 0 ? field.precision - length : (length == 0 ? 1 : 0);
    if (zeros < 0) {
        zeros = 0;
    }
    if (base == 8U && (field.flags & alternate) != 0 && zeros == 0) {
        zeros = 1;   // "#o": the first digit is a 0
    }
    if ((field.flags & (zero | left)) == zero && field.precision < 0) {
        const int fill = field.width - prefix_length - length;
        zeros = fill > zeros ? fill : zeros;
    }
    emit(sink, field, prefix, prefix_length, zeros, first, length);
}

// A field width or precision: digits, or * for the next int argument.
int number(const char*& fmt, va_list* args)
{
    if (*fmt == '*') {
        ++fmt;
        return va_arg(*args, int);
    }
    int value = 0;
    for (; *fmt >= '0' && *fmt <= '9'; ++fmt) {
        value = value * 10 + (*fmt - '0');
    }
    return value;
}

void format(char* buffer, size_t size, const char* fmt, va_list arguments)
{
    va_list args;
    va_copy(args, arguments);
    Sink sink{buffer, buffer + size - 1};
    while (*fmt != '\0') {
        if (*fmt != '%') {
            sink.put(*fmt++);
            continue;
        }
        const char* directive = fmt++;
        Field field{0, 0, -1};
        for (;; ++fmt) {
            static constexpr char flag_chars[] = "-0+ #";
            unsigned i = 0;
            while (i < 5 && flag_chars[i] != *fmt) {
                ++i;
            }
            if (i == 5) {
                break;
            }
            field.flags |= 1U << i;
        }
        field.width = number(fmt, &args);
        if (field.width < 0) {
            field.flags |= left;
            field.width = -field.width;
        }
        if (*fmt == '.') {
            ++fmt;
            const int precision = number(fmt, &args);
            field.precision = precision < 0 ? -1 : precision;
        }
        // Length: each h halves; l, z, t and L change nothing (int, long and pointers are 32
        // bits, long double is double).
        int size_code = 0;   // -2 char, -1 short, 0 int or long, 1 long long
        for (;; ++fmt) {
            if (*fmt == 'h') {
                --size_code;
            } else if (*fmt == 'j' || (*fmt == 'l' && fmt[1] == 'l')) {
                size_code = 1;
                fmt += *fmt == 'l' ? 1 : 0;
            } else if (*fmt != 'l' && *fmt != 'z' && *fmt != 't' && *fmt != 'L') {
                break;
            }
        }
        const char conversion = *fmt;
        if (conversion == '\0') {
            break;
        }
        ++fmt;
        const bool is_signed = conversion == 'd' || conversion == 'i';
        const bool is_integer = is_signed || conversion == 'u' || conversion == 'o' || conversion == 'x' ||
                                conversion == 'X';
        if (is_integer && size_code <= 0) {
            uint32_t value = is_signed ? static_cast<uint32_t>(va_arg(args, int)) : va_arg(args, unsigned);
            if (size_code == -2) {
                value = is_signed ? static_cast<uint32_t>(static_cast<signed char>(value)) : static_cast<unsigned char>(value);
            } else if (size_code == -1) {
                value = is_signed ? static_cast<uint32_t>(static_cast<short>(value)) : static_cast<unsigned short>(value);
            }
            char sign = '\0';
            if (is_signed) {
                if (static_cast<int32_t>(value) < 0) {
                    sign = '-';
                    value = 0U - value;
                } else if ((field.flags & plus) != 0) {
                    sign = '+';
                } else if ((field.flags & blank) != 0) {
                    sign = ' ';
                }
            }
            integer(sink, field, value, conversion, sign);
        } else if (conversion == 'p') {
            integer(sink, field, reinterpret_cast<uintptr_t>(va_arg(args, void*)), conversion, '\0');
        } else if (conversion == 'c') {
            const char c = static_cast<char>(va_arg(args, int));
            emit(sink, field, nullptr, 0, 0, &c, 1);
        } else if (conversion == 's') {
            const char* s = va_arg(args, const char*);
            s = s != nullptr ? s : "(null)";
            const int limit = field.precision >= 0 ? field.precision : 0x7FFFFFFF;
            int length = 0;
            while (length < limit && s[length] != '\0') {
                ++length;
            }
            emit(sink, field, nullptr, 0, 0, s, length);
        } else if (conversion == '%') {
            sink.put('%');
        } else {
            if (is_integer) {
                static_cast<void>(va_arg(args, long long));   // 64-bit: taken, not converted
            } else if ((conversion | 0x20) == 'a' || ((conversion | 0x20) >= 'e' && (conversion | 0x20) <= 'g')) {
                static_cast<void>(va_arg(args, double));      // floating point: nothing printed
                continue;
            } else if (conversion == 'n') {
                static_cast<void>(va_arg(args, void*));       // nothing is stored
                continue;
            }
            while (directive < fmt) {
                sink.put(*directive++);
            }
        }
    }
    va_end(args);
    *sink.out = '\0';
}

#endif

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
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_2 | GPIO_Pin_3;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_Level_2;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOA, &GPIO_InitStructure);
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource2, GPIO_AF_7);
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource3, GPIO_AF_7);
}

// PB6: the transmitting radio's chip select, push-pull output with pull-up. Its level is
// left to the radio side, which drives it high before the first transaction.
extern "C" void gpiob_init(void)
{
    uart_printf("Initialisieren GPIOB...");
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = GPIO_Pin_6;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_Level_2;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_UP;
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
