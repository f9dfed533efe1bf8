#ifndef SYNCEDFILE_H_
#define SYNCEDFILE_H_

#include <cstdio>
#include <string>

// Durable writes of the driver's files. A SyncedFile is written through the
// temporary "<path>.tmp" in the same directory; commit() flushes and syncs
// it, renames it over path and syncs the directory, so that path holds
// either its old or its whole new contents, also after a kill or a crash of
// the machine. An object that is not committed removes its temporary.
class SyncedFile
{
public:
    explicit SyncedFile(const std::string& path);
    ~SyncedFile();

    SyncedFile(const SyncedFile&) = delete;
    SyncedFile& operator=(const SyncedFile&) = delete;

    FILE* get() const
    {
        return this->fp;
    }

    // False on any write, sync or rename error (the old file then stands).
    bool commit();

    static std::string tempName(const std::string& path);

private:
    std::string path;
    FILE* fp;
    bool done;
};

// Writes text as the whole new contents of path (a SyncedFile).
bool synced_write_file(const std::string& path, const std::string& text);

// Syncs a file's data to the disk; true for a file that does not exist.
bool sync_file(const std::string& path);

// Syncs the directory that holds path, so that a rename or removal in it
// lasts.
bool sync_directory_of(const std::string& path);

// The byte length of a regular file, or -1 when nothing stands at the path.
long long file_length(const std::string& path);

#endif
