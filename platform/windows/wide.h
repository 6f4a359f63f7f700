// DOS names on Windows: the system's own names, in the OEM code page a DOS
// program's bytes are in, handed to the system's wide-character calls.
#pragma once
#include <cstddef>


constexpr size_t kWidePathMax = 1024;

// The host path as the system's wide characters (OEM code page); false
// when it does not fit or its bytes are no text of that code page.
bool WidePath(const char* hostPath, wchar_t* out, size_t capacity);
// Wide text (`wideLength` characters, or -1 up to and with its zero) as
// the OEM code page's bytes, `length` of them. False when a character has
// no byte of its own there: the system would write a look-alike or a
// default character (an L for an L with a stroke), and a name so made
// leads to another file.
bool OemText(const wchar_t* wide, int wideLength, char* out, int capacity, int& length);
