// DOS names on Windows: the system's own names, in the OEM code page a DOS
// program's bytes are in, handed to the system's wide-character calls.
#pragma once
#include <cstddef>


constexpr size_t kWidePathMax = 1024;

// The host path as the system's wide characters (OEM code page); false
// when it does not fit.
bool WidePath(const char* hostPath, wchar_t* out, size_t capacity);
