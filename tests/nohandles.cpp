// Starts a Windows command line with no standard handles at all, as a
// service or a scheduled task may start a program, and exits with its
// status: a stream that is not there is neither the source nor the
// target, and keeps nothing from running.
//
// usage (under Wine): nohandles.exe PROGRAM ARGUMENTS...

#include <windows.h>

int wmain(int argc, wchar_t ** /*argv*/)
{
    if (argc < 2) {
        return 2;
    }
    // The command line after this program's own name, quoted or not.
    wchar_t *line = ::GetCommandLineW();
    bool quoted = false;
    while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t'))) {
        quoted = *line == L'"' ? !quoted : quoted;
        ++line;
    }
    while (*line == L' ' || *line == L'\t') {
        ++line;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = nullptr;
    si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(
            nullptr, line, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi) == 0) {
        return 3;
    }
    (void)::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 3;
    (void)::GetExitCodeProcess(pi.hProcess, &code);
    (void)::CloseHandle(pi.hThread);
    (void)::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
