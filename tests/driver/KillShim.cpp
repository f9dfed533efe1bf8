// Preloaded into a test program (LD_PRELOAD) to kill it at a chosen file
// operation: counts every call that changes what a file holds or where it
// stands (fclose of a stream open for writing, rename, remove, unlink,
// truncate, ftruncate, fsync, fdatasync, mkdir) and, when the count reaches
// KILL_AT, sends SIGKILL to the process before the operation runs. A
// process that is never killed writes its count to KILL_COUNT_FILE at its
// exit, so that a test knows how many points a run has. Syncs are counted
// but not carried out: a kill loses nothing that a sync would keep, and the
// kill tables run many thousands of them.
#include <dlfcn.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{

long killAt = -1;
long count = 0;
bool ready = false;

void setUp()
{
    if (!ready)
    {
        ready = true;
        const char* at = getenv("KILL_AT");
        killAt = at != nullptr ? strtol(at, nullptr, 10) : -1;
    }
}

void point()
{
    setUp();
    ++count;
    if (count == killAt)
    {
        kill(getpid(), SIGKILL);
    }
}

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Report
{
    ~Report()
    {
        const char* name = getenv("KILL_COUNT_FILE");
        if (name == nullptr)
        {
            return;
        }
        static int (*realFclose)(FILE*) = real<int (*)(FILE*)>("fclose");
        FILE* fp = fopen(name, "w");
        if (fp != nullptr)
        {
            fprintf(fp, "%ld\n", count);
            realFclose(fp);
        }
    }
} report;

}

extern "C" {

int fclose(FILE* fp)
{
    static int (*next)(FILE*) = real<int (*)(FILE*)>("fclose");
    if (fp != nullptr && __fwritable(fp) != 0 && fp != stdout && fp != stderr)
    {
        point();
    }
    return next(fp);
}

int rename(const char* from, const char* to)
{
    static int (*next)(const char*, const char*) = real<int (*)(const char*, const char*)>("rename");
    point();
    return next(from, to);
}

int remove(const char* path)
{
    static int (*next)(const char*) = real<int (*)(const char*)>("remove");
    point();
    return next(path);
}

int unlink(const char* path)
{
    static int (*next)(const char*) = real<int (*)(const char*)>("unlink");
    point();
    return next(path);
}

int truncate(const char* path, off_t length)
{
    static int (*next)(const char*, off_t) = real<int (*)(const char*, off_t)>("truncate");
    point();
    return next(path, length);
}

int ftruncate(int fd, off_t length)
{
    static int (*next)(int, off_t) = real<int (*)(int, off_t)>("ftruncate");
    point();
    return next(fd, length);
}

int fsync(int)
{
    point();
    return 0;
}

int fdatasync(int)
{
    point();
    return 0;
}

int mkdir(const char* path, mode_t mode)
{
    static int (*next)(const char*, mode_t) = real<int (*)(const char*, mode_t)>("mkdir");
    point();
    return next(path, mode);
}

}
