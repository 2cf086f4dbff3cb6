/* The installer's operating-system layer on Windows (see platform.h). */
#include "platform.h"
#include "platform_shared.h"

#include <cerrno>
#include <cstring>

#include <io.h>
#include <windows.h>
#include <wincrypt.h>

static std::wstring widen(const std::string &text)
{
    if (text.empty()) {
        return std::wstring();
    }
    // The first call measures the UTF-16 length; the second converts into a string of that size.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
    return out;
}

static std::string narrow(const wchar_t *text, size_t len)
{
    if (len == 0) {
        return std::string();
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text, (int)len, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, (int)len, &out[0], n, nullptr, nullptr);
    return out;
}

static std::string last_error_text()
{
    wchar_t *buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, GetLastError(), 0, (LPWSTR)&buffer, 0, nullptr);
    // FormatMessageW allocates the buffer, which is freed here. The line breaks and spaces that
    // system messages end with are then trimmed.
    std::string text = buffer ? narrow(buffer, n) : std::string("unknown error");
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

/* Quotes one argument by the rules CommandLineToArgvW reads back. */
static void append_quoted(std::wstring &line, const std::wstring &arg)
{
    // Backslashes are counted and written only once the next character is known. Before a quote
    // they are doubled and one more escapes the quote, so the argument a\"b becomes "a\\\"b". At
    // the end they are doubled so the closing quote stays unescaped. Anywhere else they are
    // written as they are.
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool plat_run_capture(const std::string &program, const std::vector<std::string> &args, int timeoutMs,
                      size_t maxOutput, std::string &output, std::string &error)
{
    output.clear();
    // The pipe and NUL handles are inheritable so the child can use them as its standard handles.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        error = last_error_text();
        return false;
    }
    // The read end is not inherited. Once this process closes its write end, the pipe breaks as
    // soon as the child's copies close.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    /* CreateProcess searches the path for a bare name and adds ".exe" when it has no extension. */
    std::wstring line;
    append_quoted(line, widen(program));
    for (const std::string &arg : args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    // Handles are inherited (TRUE) and no console window is opened. CreateProcessW needs a
    // writable command line, hence &line[0].
    BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &si, &pi);
    if (!started) {
        error = "cannot run " + program + ": " + last_error_text();
    }
    // The parent's own write end is closed so the end of the child's output can be detected.
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) {
        CloseHandle(nul);
    }
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);

    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)timeoutMs;
    bool timedOut = false;
    bool flooded = false;
    for (;;) {
        DWORD available = 0;
        // PeekNamedPipe reports how many bytes can be read without blocking, so ReadFile is only
        // called when data is waiting and never blocks past the deadline.
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) {
            break; /* every writer has closed */
        }
        if (available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) || got == 0) {
                break;
            }
            output.append(buffer, got);
            if (output.size() > maxOutput) {
                flooded = true;
                break;
            }
            continue;
        }
        // The deadline is checked only when nothing is waiting. A program that keeps writing is
        // therefore stopped by the output cap rather than by the timeout.
        if (GetTickCount64() >= deadline) {
            timedOut = true;
            break;
        }
        Sleep(10);
    }
    if (!timedOut && !flooded) {
        ULONGLONG now = GetTickCount64();
        // The wait for the exit gets only what remains of the deadline, or zero once it has
        // passed.
        DWORD wait = now >= deadline ? 0 : (DWORD)(deadline - now);
        timedOut = WaitForSingleObject(pi.hProcess, wait) != WAIT_OBJECT_0;
    }
    CloseHandle(readEnd);
    if (timedOut || flooded) {
        // The process is killed with exit code 1 and waited for before its handle is closed.
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        output.clear();
        error = flooded ? plat_output_cap_text(maxOutput)
                        : "no answer within " + std::to_string(timeoutMs / 1000) + " s, killed";
        return false;
    }
    // Starts at 1, so a failed GetExitCodeProcess counts as a failure.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (code != 0) {
        error = "exit status " + std::to_string(code);
        return false;
    }
    return true;
}

std::string plat_executable_path()
{
    // GetModuleFileNameW returns the full buffer size when the path was cut. The buffer therefore
    // doubles from MAX_PATH until the path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &buffer[0], (DWORD)buffer.size());
        if (n == 0) {
            return std::string();
        }
        if (n < buffer.size()) {
            return narrow(buffer.data(), n);
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool plat_getenv(const char *name, std::string &value)
{
    std::wstring wname = widen(name);
    // Cleared first, so the check below reads only this call's error. A zero size counts as a
    // missing variable only with ERROR_ENVVAR_NOT_FOUND.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        value.clear();
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    // The first call's size includes the terminating null. The second call returns the number of
    // characters copied without it, which is the length converted.
    std::wstring buffer(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), &buffer[0], n);
    value = narrow(buffer.data(), n);
    return true;
}

bool plat_sync_file(FILE *file)
{
    return _commit(_fileno(file)) == 0;
}

FILE *plat_create_temp_beside(const std::string &target, unsigned mode, std::string &tempPath,
                              std::string &error)
{
    (void)mode; /* a new file takes the folder's inherited access rules */
    // Tries up to 100 random names. Only a name that already exists moves on to the next attempt;
    // any other error ends the call at once.
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        HCRYPTPROV provider = 0;
        bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
                  CryptGenRandom(provider, sizeof(random), random);
        if (provider) {
            CryptReleaseContext(provider, 0);
        }
        if (!ok) {
            error = "create " + target + ".wyr-*: " + last_error_text();
            return nullptr;
        }
        static const char hex[] = "0123456789abcdef";
        std::string name = target + ".wyr-";
        // Each of the six random bytes becomes two hex digits, twelve in all; for example, bytes
        // 0x3a and 0x0f give "3a0f".
        for (unsigned char b : random) {
            name += hex[b >> 4];
            name += hex[b & 0xF];
        }
        /* CREATE_NEW fails on any existing name, a link included. */
        HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // Share mode 0 keeps others from opening the file meanwhile, and
        // FILE_FLAG_OPEN_REPARSE_POINT makes the call act on a link itself rather than its target.
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            error = "create " + name + ": " + last_error_text();
            return nullptr;
        }
        // Once _open_osfhandle succeeds, the descriptor owns the handle, so cleanup closes the
        // descriptor. Before that point, the raw handle is closed instead.
        int fd = _open_osfhandle((intptr_t)h, 0);
        FILE *file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (!file) {
            if (fd >= 0) {
                _close(fd);
            } else {
                CloseHandle(h);
            }
            DeleteFileW(widen(name).c_str());
            error = "create " + name + ": cannot open the new file";
            return nullptr;
        }
        tempPath = name;
        return file;
    }
    error = "create " + target + ".wyr-*: no free name";
    return nullptr;
}

void plat_copy_owner(const std::string &, const std::string &)
{
    /* A new file takes the folder's inherited access rules. */
}
