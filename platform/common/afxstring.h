// CString: the text string of the panel and the link (status lines, port
// names, message texts). A value type over std::string; copies are cheap
// enough for strings of a few characters and never share mutable state.
#pragma once

#include <string>
#include <string_view>

class CString {
public:
    CString() = default;
    CString(const char* text) : m_text(text ? text : "") {}
    CString(std::string_view text) : m_text(text) {}
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(const char* text) { m_text = text ? text : ""; return *this; }

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    const char* GetString() const { return m_text.c_str(); }
    operator const char*() const { return m_text.c_str(); }
    const std::string& str() const { return m_text; }

    // printf-style formatting; replaces the whole content.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // 0 when equal ignoring ASCII letter case, else <0 or >0 like strcmp.
    int CompareNoCase(const char* other) const;

    CString& operator+=(const CString& more) { m_text += more.m_text; return *this; }
    CString& operator+=(const char* more) { m_text += more ? more : ""; return *this; }
    friend CString operator+(CString left, const CString& right) { left += right; return left; }
    friend CString operator+(CString left, const char* right) { left += right; return left; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == (b ? b : ""); }

private:
    std::string m_text;
};
