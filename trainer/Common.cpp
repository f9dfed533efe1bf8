#include "Common.h"

#include <unistd.h>
#include <cerrno>
#include <climits>

static const char* const TEXT_BLANKS = " \t\r\n\v\f";

// The extent of a token without its surrounding blanks.
static bool tokenBounds(const char* token, const char** begin, const char** end)
{
    if (token == nullptr)
    {
        return false;
    }
    const char* p = token + strspn(token, TEXT_BLANKS);
    const char* q = p + strlen(p);
    while (q > p && strchr(TEXT_BLANKS, q[-1]) != nullptr)
    {
        --q;
    }
    *begin = p;
    *end = q;
    return q > p;
}

// Length of a decimal integer at p (sign and digits), 0 if there is none.
static size_t integerLength(const char* p, const char* end)
{
    const char* q = p;
    if (q < end && (*q == '+' || *q == '-'))
    {
        ++q;
    }
    const char* digits = q;
    while (q < end && *q >= '0' && *q <= '9')
    {
        ++q;
    }
    return q > digits ? (size_t) (q - p) : 0;
}

// Length of a decimal real at p, 0 if there is none.
static size_t realLength(const char* p, const char* end)
{
    const char* q = p;
    if (q < end && (*q == '+' || *q == '-'))
    {
        ++q;
    }
    int ndigit = 0;
    while (q < end && *q >= '0' && *q <= '9')
    {
        ++q;
        ++ndigit;
    }
    if (q < end && *q == '.')
    {
        ++q;
        while (q < end && *q >= '0' && *q <= '9')
        {
            ++q;
            ++ndigit;
        }
    }
    if (ndigit < 1)
    {
        return 0;
    }
    if (q < end && (*q == 'e' || *q == 'E'))
    {
        const size_t nexp = integerLength(q + 1, end);
        if (nexp < 1)
        {
            return 0;
        }
        q += 1 + nexp;
    }
    return (size_t) (q - p);
}

bool text_to_long(const char* token, long long* value)
{
    const char* p;
    const char* end;
    if (!tokenBounds(token, &p, &end) || integerLength(p, end) != (size_t) (end - p))
    {
        return false;
    }
    char buffer[64];
    if (end - p >= (long) sizeof(buffer))
    {
        return false;
    }
    memcpy(buffer, p, end - p);
    buffer[end - p] = '\0';
    errno = 0;
    char* stop = nullptr;
    const long long v = strtoll(buffer, &stop, 10);
    if (errno != 0 || stop == buffer || *stop != '\0')
    {
        return false;
    }
    *value = v;
    return true;
}

bool text_to_int(const char* token, int* value)
{
    long long v = 0;
    if (!text_to_long(token, &v) || v < INT_MIN || v > INT_MAX)
    {
        return false;
    }
    *value = (int) v;
    return true;
}

bool text_to_double(const char* token, double* value)
{
    const char* p;
    const char* end;
    if (!tokenBounds(token, &p, &end) || realLength(p, end) != (size_t) (end - p))
    {
        return false;
    }
    char buffer[128];
    if (end - p >= (long) sizeof(buffer))
    {
        return false;
    }
    memcpy(buffer, p, end - p);
    buffer[end - p] = '\0';
    char* stop = nullptr;
    const double v = strtod(buffer, &stop);
    if (stop == buffer || *stop != '\0' || !std::isfinite(v))
    {
        return false;
    }
    *value = v;
    return true;
}

bool text_to_real(const char* token, real* value)
{
    double v = 0.0;
    if (!text_to_double(token, &v))
    {
        return false;
    }
    const real r = (real) v;
    if (!std::isfinite(r))
    {
        return false;
    }
    *value = r;
    return true;
}

int text_split(char* line, char** tokens, int maxTokens)
{
    int count = 0;
    char* p = line;
    while (true)
    {
        p += strspn(p, TEXT_BLANKS);
        if (*p == '\0')
        {
            break;
        }
        char* q = p + strcspn(p, TEXT_BLANKS);
        const bool last = (*q == '\0');
        *q = '\0';
        if (count < maxTokens)
        {
            tokens[count] = p;
        }
        ++count;
        if (last)
        {
            break;
        }
        p = q + 1;
    }
    return count;
}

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
