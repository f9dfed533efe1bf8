#include "Common.h"

#include <unistd.h>

int readTextLine(FILE* fp, char* line, int size)
{
    if (fgets(line, size, fp) == nullptr)
    {
        line[0] = '\0';
        return 0;
    }

    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
    {
        line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r')
        {
            line[--len] = '\0';
        }
        return 1;
    }

    // The buffer is full: the line fits only if its end comes next.
    int c = fgetc(fp);
    if (c == EOF || c == '\n')
    {
        if (len > 0 && line[len - 1] == '\r')
        {
            line[--len] = '\0';
        }
        return 1;
    }

    // The line goes on: skip the rest of it.
    while ((c = fgetc(fp)) != EOF && c != '\n')
    {
    }
    return -1;
}

AtomicFile::AtomicFile(const char* fileName) : fp(nullptr), done(false)
{
    snprintf(this->fileName, sizeof(this->fileName), "%s", fileName);
    snprintf(this->tempName, sizeof(this->tempName), "%s.tmp%d", fileName, (int) getpid());
    if (strlen(fileName) < sizeof(this->fileName) - 1)
    {
        this->fp = fopen(this->tempName, "w");
    }
}

AtomicFile::~AtomicFile()
{
    if (this->fp != nullptr)
    {
        fclose(this->fp);
    }
    if (!this->done)
    {
        remove(this->tempName);
    }
}

bool AtomicFile::commit()
{
    if (this->fp == nullptr)
    {
        return false;
    }

    bool ok = fflush(this->fp) == 0 && ferror(this->fp) == 0;
    ok = (fclose(this->fp) == 0) && ok;
    this->fp = nullptr;

    if (ok && rename(this->tempName, this->fileName) == 0)
    {
        this->done = true;
        return true;
    }
    return false;
}
