/*
 * Formats in two passes, one to measure and one to write, so no text is cut.
 */
#include "platform/common/afxstring.h"

#include <cstdarg>
#include <cstdio>
#include <strings.h>

void CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        m_text.clear();
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));
    // Replaced only now, so an argument may point into this string's old text.
    m_text = std::move(text);
}

int CString::CompareNoCase(const char* other) const
{
    return ::strcasecmp(m_text.c_str(), other ? other : "");
}
