// The handful of scalar types and constants the program's code is written in.
// They keep the link, panel and app code reading like the system they
// implement; nothing here depends on the operating system.
#pragma once

#include <cstdint>

using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LPCSTR = const char*;
using LPCTSTR = const char*;
using LPSTR = char*;
using LPVOID = void*;
using LPCVOID = const void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
