// Debug console on USART2 (PA2, 9600 baud 8N1), output only. One formatted text holds at
// most 127 characters; bytes go out unchanged (no newline translation).
#pragma once

extern "C" {
// Sends the bytes of s up to its NUL.
void uart_puts(const char* s);
// Formats one line and sends it followed by "\r\n".
void uart_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats and sends text without a line end.
void uart_p(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}
