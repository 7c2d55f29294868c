#include "platform/windowing/qt_text.h"

int CopyUtf8(const QString& text, char* buffer, int maxCount)
{
    if (!buffer || maxCount < 1)
        return 0;
    int written = 0;
    const qsizetype units = text.size();
    for (qsizetype i = 0; i < units; ++i) {
        char32_t code = text.at(i).unicode();
        if (QChar::isHighSurrogate(code) && i + 1 < units && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(static_cast<char16_t>(code), text.at(i + 1).unicode());
            ++i;
        } else if (QChar::isSurrogate(code)) {
            code = 0xFFFD;
        }
        char bytes[4];
        int length;
        if (code < 0x80) {
            bytes[0] = static_cast<char>(code);
            length = 1;
        } else if (code < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (code >> 6));
            bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
            length = 2;
        } else if (code < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (code >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
            length = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (code >> 18));
            bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
            length = 4;
        }
        // Stop before a character that would not fit whole.
        if (written + length > maxCount - 1)
            break;
        for (int k = 0; k < length; ++k)
            buffer[written++] = bytes[k];
    }
    buffer[written] = '\0';
    return written;
}
