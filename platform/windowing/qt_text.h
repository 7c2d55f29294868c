// Text between the program's UTF-8 and Qt's UTF-16, without allocating:
// window texts are read into the caller's buffer, and captions are decoded
// for drawing on the stack.
#pragma once

#include <QString>

// The text as UTF-8 into the buffer, cut to maxCount - 1 bytes without
// splitting a character, and terminated; returns the bytes written before
// the terminator. A lone surrogate in the text is written as U+FFFD.
// Allocates nothing. 0 (nothing written) when buffer is null or maxCount < 1.
int CopyUtf8(const QString& text, char* buffer, int maxCount);

// Decodes count bytes of UTF-8 into out as UTF-16 and returns the units
// written, exactly as QString::fromUtf8 decodes them. Only well-formed
// sequences become characters: each byte of an overlong form, of a
// surrogate encoded in UTF-8, of a code point above U+10FFFF or of a
// sequence cut short, and each stray continuation byte, becomes one U+FFFD,
// so out never holds an unpaired surrogate. A byte order mark at the start
// is dropped. Never more units than count. -1 when they do not fit in
// capacity (out then holds no text to use). Allocates nothing.
int Utf8ToUtf16(const char* text, int count, char16_t* out, int capacity);
