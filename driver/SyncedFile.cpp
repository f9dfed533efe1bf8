/*
 * Replaces a file in one step by writing a temporary beside it, syncing it and renaming it over
 * the target. The constructor opens the temporary, the caller writes through get(), and commit()
 * comes last, since the destructor discards what was not committed. The free functions sync
 * through descriptors of their own.
 */
#include "SyncedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

SyncedFile::SyncedFile(const std::string& path) : path(path), fp(nullptr), done(false)
{
    this->fp = fopen(tempName(path).c_str(), "w");
}

SyncedFile::~SyncedFile()
{
    if (this->fp != nullptr)
    {
        fclose(this->fp);
    }
    if (!this->done)
    {
        remove(tempName(this->path).c_str());
    }
}

std::string SyncedFile::tempName(const std::string& path)
{
    return path + ".tmp";
}

bool SyncedFile::commit()
{
    if (this->fp == nullptr || this->done)
    {
        return false;
    }
    // fflush comes before fsync, which covers just what has already left the stdio buffer.
    bool ok = fflush(this->fp) == 0 && ferror(this->fp) == 0 && fsync(fileno(this->fp)) == 0;
    // fclose stands first so that the stream is closed even when ok is already false.
    ok = fclose(this->fp) == 0 && ok;
    this->fp = nullptr;
    if (!ok || rename(tempName(this->path).c_str(), this->path.c_str()) != 0)
    {
        return false;
    }
    // The rename has used up the temporary name, so the destructor has nothing left to remove.
    this->done = true;
    return sync_directory_of(this->path);
}

bool synced_write_file(const std::string& path, const std::string& text)
{
    SyncedFile file(path);
    if (file.get() == nullptr)
    {
        return false;
    }
    if (!text.empty() && fwrite(text.data(), 1, text.size(), file.get()) != text.size())
    {
        return false;
    }
    return file.commit();
}

bool sync_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return errno == ENOENT;
    }
    const bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool sync_directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // For example, movra.prop gives ".", /a gives "/" and run/a gives "run".
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

long long file_length(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
    {
        return -1;
    }
    return (long long) st.st_size;
}
