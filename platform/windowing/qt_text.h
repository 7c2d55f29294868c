// Text from Qt's UTF-16 to the program's UTF-8, without allocating.
#pragma once

#include <QString>

// The text as UTF-8 into the buffer, cut to maxCount - 1 bytes without
// splitting a character, and terminated; returns the bytes written before
// the terminator. A lone surrogate in the text is written as U+FFFD.
// Allocates nothing. 0 (nothing written) when buffer is null or maxCount < 1.
int CopyUtf8(const QString& text, char* buffer, int maxCount);

