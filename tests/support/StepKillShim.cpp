// Preloaded (LD_PRELOAD) into a shell script and every program it starts,
// to kill the whole job at a chosen step. A step is a call that changes what
// a file holds or where it stands: a write to a regular file, a
// copy_file_range (taken 64 KiB at a time, so that a large copy takes
// several steps), a rename, a truncation, an unlink, a mkdir, and an open
// that creates or empties a file. The steps of all processes are counted in
// one file, STEP_COUNTER, one byte per step (appends are atomic); when the
// count reaches STEP_KILL_AT, the process group is killed by SIGKILL before
// the step runs. Without STEP_KILL_AT the counter only counts, so that a
// test learns how many steps a run has.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{

long killAt()
{
    static long at = -2;
    if (at == -2)
    {
        const char* value = getenv("STEP_KILL_AT");
        at = value != nullptr ? strtol(value, nullptr, 10) : -1;
    }
    return at;
}

// One more step; kills the job when it is the chosen one.
void step()
{
    const char* counter = getenv("STEP_COUNTER");
    if (counter == nullptr)
    {
        return;
    }
    const int fd = (int) syscall(SYS_openat, AT_FDCWD, counter, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return;
    }
    const char byte = 's';
    struct stat st;
    long count = -1;
    if (syscall(SYS_write, fd, &byte, 1) == 1 && fstat(fd, &st) == 0)
    {
        count = (long) st.st_size;
    }
    syscall(SYS_close, fd);
    if (count == killAt())
    {
        kill(0, SIGKILL);
        kill(getpid(), SIGKILL);
    }
}

bool regularFile(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool changesFile(int flags)
{
    return (flags & (O_CREAT | O_TRUNC)) != 0;
}

}

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (regularFile(fd))
    {
        step();
    }
    return real(fd, buffer, size);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size, unsigned int flags)
{
    static auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    step();
    const size_t chunk = 64 * 1024;
    return real(in, inOffset, out, outOffset, size < chunk ? size : chunk, flags);
}

int rename(const char* from, const char* to)
{
    static auto real = next<int (*)(const char*, const char*)>("rename");
    step();
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    step();
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    step();
    return real(fromDir, from, toDir, to, flags);
}

int ftruncate(int fd, off_t length)
{
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    step();
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    static auto real = next<int (*)(int, off64_t)>("ftruncate64");
    step();
    return real(fd, length);
}

int truncate(const char* path, off_t length)
{
    static auto real = next<int (*)(const char*, off_t)>("truncate");
    step();
    return real(path, length);
}

int unlink(const char* path)
{
    static auto real = next<int (*)(const char*)>("unlink");
    step();
    return real(path);
}

int unlinkat(int dir, const char* path, int flags)
{
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    step();
    return real(dir, path, flags);
}

int mkdir(const char* path, mode_t mode)
{
    static auto real = next<int (*)(const char*, mode_t)>("mkdir");
    step();
    return real(path, mode);
}

int open(const char* path, int flags, ...)
{
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg(args, int) : 0;
    va_end(args);
    if (changesFile(flags))
    {
        step();
    }
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg(args, int) : 0;
    va_end(args);
    if (changesFile(flags))
    {
        step();
    }
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg(args, int) : 0;
    va_end(args);
    if (changesFile(flags))
    {
        step();
    }
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg(args, int) : 0;
    va_end(args);
    if (changesFile(flags))
    {
        step();
    }
    return real(dir, path, flags, mode);
}

}
