/*
 * Helpers the installer uses to format text, build paths, parse numbers and read or rewrite files
 * such as php.ini. StringPrintf and StringPrintfV build messages, including the texts the file
 * helpers leave in `error`. Rewrites go through ReplaceFileContent or CopyFile: each writes a
 * separate temporary file, syncs it and renames it over the target, and removes the temporary file
 * on any failure. RemoveLineFromFileIfContains reads with ReadWholeFile, splits with SplitLines
 * and then rewrites through ReplaceFileContent.
 */
#include "utilityfunctions.h"
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string StringPrintfV(const char *format, va_list args)
{
    // vsnprintf consumes a va_list, so the measuring call gets a copy and `args` stays usable for
    // the real write.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative result is a format error; both that and an empty result give an empty string.
    if (n <= 0) {
        return std::string();
    }
    // One extra byte holds the NUL that vsnprintf writes, and the resize drops it: n = 5 gives a
    // 6-byte buffer trimmed to 5.
    std::string out((size_t)n + 1, '\0');
    vsnprintf(&out[0], out.size(), format, args);
    out.resize((size_t)n);
    return out;
}

std::string StringPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = StringPrintfV(format, args);
    va_end(args);
    return out;
}

std::string JoinPath(const std::string &base, const std::vector<std::string> &names)
{
    fs::path path(base);
    for (const std::string &name : names) {
        path /= name;
    }
    // lexically_normal folds "." and "x/.." without touching the disk; a name that is an absolute
    // path replaces everything before it, as std::filesystem's /= does.
    return path.lexically_normal().string();
}

bool HasLineBreakOrNul(const std::string &text)
{
    // The length 3 is needed because a string built from the literal alone would stop at its NUL
    // and search only for CR and LF.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string EscapeForLog(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

bool ParseInt32(const std::string &text, long long &value, std::string &reason)
{
    size_t i = 0;
    bool negative = false;
    // At most one sign is taken; leading spaces or a second sign fail as not a decimal number.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    // Empty text and a lone sign are rejected here.
    if (i == text.size()) {
        reason = "not a decimal number";
        return false;
    }
    long long magnitude = 0;
    bool tooLarge = false;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c < '0' || c > '9') {
            reason = "not a decimal number";
            return false;
        }
        // Once the magnitude passes 2147483648, digits are still checked but no longer added, so a
        // long run of digits cannot overflow the long long.
        if (!tooLarge) {
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > 2147483648LL) {
                tooLarge = true;
            }
        }
    }
    long long result = negative ? -magnitude : magnitude;
    // The magnitude may reach 2147483648 because "-2147483648" is INT_MIN and valid, while
    // "2147483648" fails here as above INT_MAX.
    if (tooLarge || result > INT_MAX || result < INT_MIN) {
        reason = "out of range";
        return false;
    }
    value = result;
    return true;
}

static std::string format_number(double number)
{
    /* Range first: converting a double outside the integer's range is undefined. */
    if (number > -9.2e18 && number < 9.2e18 && number == (double)(long long)number) {
        // Whole values print without a fraction or exponent: 3.0 gives "3" and 1e10 gives
        // "10000000000".
        return std::to_string((long long)number);
    }
    char buffer[64];
    // 17 significant digits let the text read back as the same double; 0.1 prints as
    // 0.10000000000000001.
    snprintf(buffer, sizeof(buffer), "%.17g", number);
    return buffer;
}

std::string FormatSettingValue(const SettingValue &value)
{
    switch (value.kind) {
    case SettingValue::Integer:
        return std::to_string(value.integer);
    case SettingValue::Number:
        return format_number(value.number);
    case SettingValue::Text:
    default:
        return value.text;
    }
}

bool SplitLines(const std::string &content, std::vector<std::string> &lines, std::string &error)
{
    lines.clear();
    size_t start = 0;
    // Empty content gives no lines, and a final line feed adds no empty line: "a\r\nb\n" gives "a"
    // and "b", while "\n\n" gives two empty lines.
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        size_t stop = end == std::string::npos ? content.size() : end;
        // The limit is checked before a trailing CR is dropped, so the CR counts towards it.
        if (stop - start > maxLineLength) {
            error = "line " + std::to_string(lines.size() + 1) + " is longer than " +
                    std::to_string(maxLineLength) + " bytes";
            lines.clear();
            return false;
        }
        size_t len = stop - start;
        if (end != std::string::npos && len > 0 && content[stop - 1] == '\r') {
            len--;
        }
        lines.push_back(content.substr(start, len));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

static std::string errno_text(const char *op, const std::string &path, int e)
{
    return StringPrintf("%s %s: %s", op, path.c_str(), plat_error_text(e).c_str());
}

bool ReadWholeFile(const std::string &path, std::string &content, std::string &error)
{
    content.clear();
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        error = errno_text("open", path, errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof(buffer), file);
        content.append(buffer, n);
        // A short read means end of file or an error; ferror below tells them apart.
        if (n < sizeof(buffer)) {
            break;
        }
    }
    if (ferror(file)) {
        // errno is saved before fclose, which may change it.
        int e = errno;
        fclose(file);
        content.clear();
        error = errno_text("read", path, e);
        return false;
    }
    fclose(file);
    return true;
}

bool ReplaceFileContent(const std::string &path, const std::string &content, unsigned mode, bool keepMode,
                        std::string &error)
{
    std::error_code ec;
    /* Edit the file a link points at, so the link itself stays in place. */
    fs::path real = fs::canonical(path, ec);
    // A path that canonical cannot resolve, such as a missing file, is written under the name
    // given.
    bool exists = !ec;
    if (!exists) {
        real = fs::path(path);
    }
    // Bits of `mode` outside the permission mask are dropped.
    fs::perms perms = (fs::perms)mode & fs::perms::mask;
    if (exists) {
        /* Renaming over a read-only file would slip past its permissions: honour them. */
        FILE *check = fopen(real.string().c_str(), "r+b");
        // r+ opens for writing without truncating, so this tests access and leaves the content as
        // it is.
        if (!check) {
            error = errno_text("open", path, errno);
            return false;
        }
        fclose(check);
        // If status fails, the file gets `mode` even with keepMode set.
        if (keepMode) {
            fs::file_status st = fs::status(real, ec);
            if (!ec) {
                perms = st.permissions() & fs::perms::mask;
            }
        }
    }
    /* Created with its final permissions: the content may hold the account key. */
    std::string temp;
    FILE *file = plat_create_temp_beside(real.string(), (unsigned)perms, temp, error);
    if (!file) {
        return false;
    }
    bool ok = true;
    int e = 0;
    // For empty content fwrite is skipped, which gives an empty file.
    if (!content.empty() && fwrite(content.data(), 1, content.size(), file) != content.size()) {
        ok = false;
        e = errno;
    }
    // The data is flushed and synced before the rename, so the new content is on disk before it
    // replaces the old.
    if (ok && (fflush(file) != 0 || !plat_sync_file(file))) {
        ok = false;
        e = errno;
    }
    // fclose runs even after a failure so the handle is released; its errno counts only when no
    // earlier step failed.
    if (fclose(file) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        error = errno_text("write", temp, e);
        fs::remove(temp, ec);
        return false;
    }
    if (exists) {
        // Only an existing file has an owner to carry over to the replacement.
        plat_copy_owner(real.string(), temp);
    }
    // The rename targets the resolved path, so a symlink at `path` keeps pointing at the updated
    // file.
    fs::rename(temp, real, ec);
    if (ec) {
        error = StringPrintf("rename %s: %s", path.c_str(), ec.message().c_str());
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

bool RemoveLineFromFileIfContains(const std::string &path, const std::vector<std::string> &texts,
                                  std::string &error)
{
    std::string content;
    if (!ReadWholeFile(path, content, error)) {
        return false;
    }
    std::vector<std::string> lines;
    if (!SplitLines(content, lines, error)) {
        error = "read " + path + ": " + error;
        return false;
    }
    std::string kept;
    kept.reserve(content.size());
    // Every kept line gets a line feed back, so CRLF endings become LF and a last line without a
    // line feed gains one.
    for (const std::string &line : lines) {
        bool drop = false;
        for (const std::string &text : texts) {
            /* An empty text is in every line: it would empty the file. */
            if (!text.empty() && line.find(text) != std::string::npos) {
                drop = true;
                break;
            }
        }
        if (!drop) {
            kept += line;
            kept += '\n';
        }
    }
    // The file was just read, so keepMode keeps its bits; 0666 applies only when the path cannot
    // be resolved.
    return ReplaceFileContent(path, kept, 0666, true, error);
}

bool InsertTextIntoFile(const std::string &path, const std::string &text, std::string &error)
{
    // Append mode creates a missing file and writes every byte at the end.
    FILE *file = fopen(path.c_str(), "ab");
    if (!file) {
        error = errno_text("open", path, errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    int e = errno;
    if (fclose(file) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        error = errno_text("write", path, e);
    }
    return ok;
}

bool CopyFile(const std::string &source, const std::string &target, std::string &error)
{
    FILE *in = fopen(source.c_str(), "rb");
    if (!in) {
        error = errno_text("open", source, errno);
        return false;
    }
    /* A new file of our own, renamed over the target: nothing planted beside it is written through. */
    std::string temp;
    FILE *out = plat_create_temp_beside(target, 0644, temp, error);
    if (!out) {
        fclose(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    int e = 0;
    // op records which side failed, so the message names the source for a read error and the
    // temporary file for a write error.
    const char *op = "read";
    for (;;) {
        size_t n = fread(buffer, 1, sizeof(buffer), in);
        if (n > 0 && fwrite(buffer, 1, n, out) != n) {
            ok = false;
            e = errno;
            op = "write";
            break;
        }
        // A short read ends the copy, and ferror separates a read error from end of file.
        if (n < sizeof(buffer)) {
            if (ferror(in)) {
                ok = false;
                e = errno;
            }
            break;
        }
    }
    fclose(in);
    if (ok && (fflush(out) != 0 || !plat_sync_file(out))) {
        ok = false;
        e = errno;
        op = "write";
    }
    if (fclose(out) != 0 && ok) {
        ok = false;
        e = errno;
        op = "write";
    }
    std::error_code ec;
    if (!ok) {
        error = errno_text(op, op[0] == 'r' ? source : temp, e);
        fs::remove(temp, ec);
        return false;
    }
    // On failure the temporary file is removed and the target keeps its old content.
    fs::rename(temp, target, ec);
    if (ec) {
        error = StringPrintf("rename %s: %s", target.c_str(), ec.message().c_str());
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}
