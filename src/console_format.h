// The console's formatter, private to src/main.cpp: format(buffer, size, fmt, args) writes
// at most size - 1 characters and the NUL. The project's own bounded formatter by default;
// newlib-nano's vsnprintf with DUORADIO_NEWLIB_FORMATTER (cmake -DDUORADIO_FORMATTER=newlib),
// for comparing their flash use. Everything lies in an anonymous namespace.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if DUORADIO_NEWLIB_FORMATTER
#include <cstdio>
#endif

namespace {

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

}  // namespace
