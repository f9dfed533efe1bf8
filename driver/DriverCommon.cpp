/*
 * Gives the driver its stop messages, file checks, line reading and string formatting. Both stop
 * functions end in exit(1) and do not come back to the caller, while the other functions report a
 * failure through their result.
 */
#include "DriverCommon.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>

void stop_by_error(const char* message)
{
    printf("[STOP] %s\n", message != nullptr ? message : "");
    fflush(stdout);
    exit(1);
}

void stop_by_format(const char* format, ...)
{
    char message[MESSAGE_LENGTH];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    stop_by_error(message);
}

bool driver_path_exists(const char* path)
{
    struct stat st;
    // Any failure but ENOENT, such as a denied permission, is taken as something being there.
    return stat(path, &st) == 0 || errno != ENOENT;
}

FILE* driver_open_text(const char* path)
{
    FILE* fp = fopen(path, "r");
    if (fp == nullptr)
    {
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))
    {
        fclose(fp);
        errno = EISDIR;
        return nullptr;
    }
    return fp;
}

bool driver_read_line(FILE* fp, std::string* line)
{
    line->clear();
    int c = getc_unlocked(fp);
    if (c == EOF)
    {
        return false;
    }
    while (c != EOF && c != '\n')
    {
        line->push_back((char) c);
        c = getc_unlocked(fp);
    }
    // A last line without a line end still counts, and an empty line gives true with an empty
    // string.
    return true;
}

std::string driver_format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This first pass only measures and uses up its argument list, hence the copy; the second
    // writes length + 1 bytes, the last being the string's own terminator.
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? (size_t) length : 0, '\0');
    if (length > 0)
    {
        vsnprintf(&text[0], (size_t) length + 1, format, args);
    }
    va_end(args);
    return text;
}

bool driver_write_file(const char* fileName, const std::string& text)
{
    AtomicFile file(fileName);
    if (file.get() == nullptr)
    {
        return false;
    }
    fwrite(text.data(), 1, text.size(), file.get());
    return file.commit();
}
