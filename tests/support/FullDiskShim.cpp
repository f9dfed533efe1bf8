// Preloaded (LD_PRELOAD) into a program to make its disk run full: the
// files it opens for writing through stdio whose path contains FULL_DISK_PATH
// are counted, and from the (FULL_DISK_AFTER + 1)-th one on every such
// stream fails as a stream on a full disk does: its fflush and fclose return
// EOF with errno ENOSPC, after the data reached the file only in part.
#include <dlfcn.h>
#include <errno.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace
{

std::mutex lock;
std::set<FILE*>& fullStreams()
{
    static std::set<FILE*> streams;
    return streams;
}
long opened = 0;

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void count(FILE* fp, const char* path, const char* mode)
{
    const char* pattern = getenv("FULL_DISK_PATH");
    const char* after = getenv("FULL_DISK_AFTER");
    if (fp == nullptr || pattern == nullptr || after == nullptr || strchr(mode, 'r') != nullptr ||
        strstr(path, pattern) == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (++opened > strtol(after, nullptr, 10))
    {
        fullStreams().insert(fp);
    }
}

bool isFull(FILE* fp)
{
    std::lock_guard<std::mutex> guard(lock);
    return fullStreams().count(fp) != 0;
}

}

extern "C" {

FILE* fopen(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    FILE* fp = real(path, mode);
    count(fp, path, mode);
    return fp;
}

FILE* fopen64(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    FILE* fp = real(path, mode);
    count(fp, path, mode);
    return fp;
}

int fflush(FILE* fp)
{
    static auto real = next<int (*)(FILE*)>("fflush");
    if (fp != nullptr && isFull(fp))
    {
        // what the stream holds never reaches the file
        __fpurge(fp);
        errno = ENOSPC;
        return EOF;
    }
    return real(fp);
}

int fclose(FILE* fp)
{
    static auto real = next<int (*)(FILE*)>("fclose");
    if (fp != nullptr && isFull(fp))
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            fullStreams().erase(fp);
        }
        __fpurge(fp);
        real(fp);
        errno = ENOSPC;
        return EOF;
    }
    return real(fp);
}

}
