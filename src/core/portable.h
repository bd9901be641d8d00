// Compiler and target differences in one place, so that no other file
// spells an attribute or a calling convention of its own: the printf-format
// check, the one export of the server library, and the calling convention
// of the functions that cross the library's border.
// Threads: declarations only.
#pragma once

// printf-style format checking. mingw's plain `printf` archetype checks
// against the system's C library, which knows no %zu; the server formats
// with the GNU one (mingw's ANSI stdio), so it is checked as GNU printf.
#if defined(__MINGW32__)
#define KORVANE_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(gnu_printf, format_index, first_arg)))
#elif defined(__GNUC__)
#define KORVANE_PRINTF_FORMAT(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define KORVANE_PRINTF_FORMAT(format_index, first_arg)
#endif

// The server library's one export (initialize). A DLL exports what is
// marked dllexport; an ELF library built with hidden visibility exports what
// is marked default.
#if defined(_WIN32)
#define KORVANE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define KORVANE_EXPORT __attribute__((visibility("default")))
#else
#define KORVANE_EXPORT
#endif

// The calling convention of initialize and of the host's log function:
// cdecl on 32-bit Windows, where the host may be built by another compiler;
// the only one there is elsewhere. The 64-bit test build has one convention
// whatever is written here, so a wrong convention shows only in the 32-bit
// runs: the Windows suite checks the i686 DLL's export is the undecorated
// "initialize" (stdcall would give "_initialize@4") and, where 32-bit code
// runs, that korvane-host.exe calls it.
#if defined(_WIN32)
#define KORVANE_CDECL __cdecl
#else
#define KORVANE_CDECL
#endif
