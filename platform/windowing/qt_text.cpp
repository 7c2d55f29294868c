#include "platform/windowing/qt_text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the well-formed sequence that starts the bytes, with its
// code point in *code; 0 when none does. The second byte's range is what
// rules out overlong forms (E0, F0), encoded surrogates (ED) and code points
// above U+10FFFF (F4); C0, C1 and F5-FF never lead a well-formed sequence.
int DecodeOne(const unsigned char* bytes, int available, char32_t* code)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    int length;
    char32_t value;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (available < length)
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = bytes[k];
        if (next < low || next > high)
            return 0;
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
    }
    *code = value;
    return length;
}

} // namespace

int Utf8ToUtf16(const char* text, int count, char16_t* out, int capacity)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    // Qt's decoder drops a leading byte order mark; so does this one, so that
    // a caption reads the same whichever of the two decoded it.
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        i = 3;
    int n = 0;
    while (i < count) {
        char32_t code = kReplacement;
        const int length = DecodeOne(bytes + i, count - i, &code);
        // An ill-formed sequence costs only its first byte: decoding starts
        // again at the next one, as Qt's decoder does.
        i += length > 0 ? length : 1;
        if (code >= 0x10000) {
            if (n + 2 > capacity)
                return -1;
            code -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            if (n + 1 > capacity)
                return -1;
            out[n++] = static_cast<char16_t>(code);
        }
    }
    return n;
}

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
            code = kReplacement;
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
