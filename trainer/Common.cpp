/*
 * Gives the trainer its strict text parsing, saturating size arithmetic, memory and thread limits,
 * and file replacement by rename. A line is cut by text_split, TextFields hands out its tokens,
 * and the text_to functions check the spelling of a token before the C library converts it.
 * Parsers report bad input by their return value, while memory and finiteness checks end the job.
 * A file group is used in a fixed order: take the lock, recover what an earlier run left, open the
 * members, commit. The temporary file names, the held locks and the allocation label are shared by
 * the whole process.
 */
#include "Common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <new>
#include <set>

// Trimming, splitting and token reading all use this one set, so they agree on where a token ends.
static const char* const TEXT_BLANKS = " \t\r\n\v\f";

// The extent of a token without its surrounding blanks.
static bool tokenBounds(const char* token, const char** begin, const char** end)
{
    // TextFields::word gives null for a field that is not there, so a missing field ends up as a
    // failed parse and callers need no check of their own.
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
    // A sign without digits counts as no integer: "-12x" gives 3, "+" gives 0.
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
    // Digits may stand on either side of the point, so "5." and ".5" pass and a lone "." does not.
    if (ndigit < 1)
    {
        return 0;
    }
    if (q < end && (*q == 'e' || *q == 'E'))
    {
        const size_t nexp = integerLength(q + 1, end);
        // An exponent letter without digits spoils the whole token. Returning the length before
        // the letter would tell the caller that "1e" begins with a valid 1.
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
    // The scanned length must cover the whole trimmed token. For "12 3" the scan ends after 2 of 4
    // characters, so the token is refused.
    if (!tokenBounds(token, &p, &end) || integerLength(p, end) != (size_t) (end - p))
    {
        return false;
    }
    char buffer[64];
    // The digits are copied because the token may have blanks behind it, at which strtoll would
    // stop short of the end. A token of 64 characters or more is refused, even if leading zeros
    // make up its length.
    if (end - p >= (long) sizeof(buffer))
    {
        return false;
    }
    memcpy(buffer, p, end - p);
    buffer[end - p] = '\0';
    // strtoll reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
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
    // Only overflow is refused here: "1e400" becomes infinite and fails, while "1e-400" underflows
    // to zero and passes.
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
    // In single precision a finite double can still overflow: 1e39 is a valid double but infinite
    // as a float.
    const real r = (real) v;
    if (!std::isfinite(r))
    {
        return false;
    }
    *value = r;
    return true;
}

TextFields::TextFields(char* line)
{
    // The fields point into the caller's line, which is changed by the split and has to outlive
    // this object.
    this->numFields = line != nullptr ? text_split(line, this->fields, MAX_FIELDS) : 0;
}

const char* TextFields::word(int i) const
{
    // The count may be larger than the array, so both limits are needed: with 20 fields on a line,
    // word(17) is null.
    return (0 <= i && i < this->numFields && i < MAX_FIELDS) ? this->fields[i] : nullptr;
}

bool TextFields::toInt(int i, int* value) const
{
    return text_to_int(this->word(i), value);
}

bool TextFields::toLong(int i, long long* value) const
{
    return text_to_long(this->word(i), value);
}

bool TextFields::toDouble(int i, double* value) const
{
    return text_to_double(this->word(i), value);
}

bool TextFields::toReal(int i, real* value) const
{
    return text_to_real(this->word(i), value);
}

bool TextFields::isNumberLike(int i) const
{
    const char* token = this->word(i);
    if (token == nullptr || *token == '\0')
    {
        return false;
    }
    char* stop = nullptr;
    (void) strtod(token, &stop);
    // Ordinary numbers count as well, so this tells a damaged value from text only after the
    // strict parsing has refused the field. "6abc" is text here, because strtod stops at the a.
    return stop != token && *stop == '\0';
}

int TextFields::leadingInts(int max, int* values) const
{
    int k = 0;
    while (k < max && this->toInt(k, &values[k]))
    {
        ++k;
    }
    // With max 3, "3 4 abc" gives 2 and "3 4.5" gives -1, since 4.5 is a number but no integer.
    // Once max integers are read, the field after them is not looked at.
    if (k < max && this->isNumberLike(k))
    {
        return -1;
    }
    return k;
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
        // This has to be known before the blank is overwritten. Afterwards the end of the line
        // looks like any other cut, and the next step would read beyond it.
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
    int c = getc_unlocked(fp);
    if (c == EOF)
    {
        line[0] = '\0';
        return 0;
    }

    // A null character is no part of a text line: such a line does not fit.
    int length = 0;
    bool fits = true;
    while (c != EOF && c != '\n')
    {
        // A carriage return is dropped only before a line feed or the end of the file. Elsewhere
        // it belongs to the line, and the character read after it is put back.
        if (c == '\r')
        {
            const int next = getc_unlocked(fp);
            if (next == '\n' || next == EOF)
            {
                break;
            }
            ungetc(next, fp);
        }
        // Once false, this stays false, so the rest of the line is consumed without being stored.
        // With size 4, "abcde" leaves "abc" in the buffer and returns -1, and the next call starts
        // on the next line.
        fits = fits && c != '\0' && length < size - 1;
        if (fits)
        {
            line[length++] = (char) c;
        }
        c = getc_unlocked(fp);
    }

    line[length] = '\0';
    return fits ? 1 : -1;
}

// The temporary files of the AtomicFiles of this process that are not
// committed yet.
namespace
{
std::mutex unfinishedLock;

std::set<std::string>& unfinishedFiles()
{
    static std::set<std::string> names;
    return names;
}

void setUnfinished(const char* name, bool unfinished)
{
    std::lock_guard<std::mutex> guard(unfinishedLock);
    if (unfinished)
    {
        unfinishedFiles().insert(name);
    }
    else
    {
        unfinishedFiles().erase(name);
    }
}
}

void remove_unfinished_files()
{
    // a thread that stops while another registers a file leaves that one
    if (!unfinishedLock.try_lock())
    {
        return;
    }
    for (const std::string& name : unfinishedFiles())
    {
        remove(name.c_str());
    }
    unfinishedFiles().clear();
    unfinishedLock.unlock();
}

AtomicFile::AtomicFile(const char* fileName) : fp(nullptr), done(false)
{
    snprintf(this->fileName, sizeof(this->fileName), "%s", fileName);
    // The process number keeps two processes from writing the same temporary file. Within one
    // process a target may have only one AtomicFile at a time.
    snprintf(this->tempName, sizeof(this->tempName), "%s.tmp%d", fileName, (int) getpid());
    // A name that was cut to the buffer would point at another file, so nothing is opened for it:
    // get then gives null and commit gives false.
    if (strlen(fileName) < sizeof(this->fileName) - 1)
    {
        this->fp = fopen(this->tempName, "w");
        if (this->fp != nullptr)
        {
            setUnfinished(this->tempName, true);
        }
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
    // The name is taken off the list only after the file is gone, so a failure in between can
    // still remove it.
    setUnfinished(this->tempName, false);
}

bool AtomicFile::commit()
{
    if (this->fp == nullptr)
    {
        return false;
    }

    bool ok = fflush(this->fp) == 0 && ferror(this->fp) == 0;
    // fclose comes first in the expression so that the file is closed even after a failed flush. A
    // full disk may show up only at one of these two calls.
    ok = (fclose(this->fp) == 0) && ok;
    this->fp = nullptr;

    if (ok && rename(this->tempName, this->fileName) == 0)
    {
        this->done = true;
        return true;
    }
    return false;
}

void check_finite(const real* values, long long count, const char* what)
{
    if (!finite_values(values, count))
    {
        stop_by_format("%s is NaN or infinite.", what);
    }
}

void check_finite(double value, const char* what)
{
    if (!std::isfinite(value))
    {
        stop_by_format("%s is NaN or infinite.", what);
    }
}

long long size_add(long long a, long long b)
{
    long long sum = 0;
    // A negative operand is treated like an overflow, and a saturated sum stays saturated:
    // LLONG_MAX plus 1 is LLONG_MAX again, so a chain of calls needs a single check at its end.
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &sum))
    {
        return LLONG_MAX;
    }
    return sum;
}

long long size_mul(long long a, long long b)
{
    long long product = 0;
    // For example 3000000000 times 4000000000 is above the range of about 9.2e18 and gives
    // LLONG_MAX. A factor of zero gives 0, even with a saturated other factor.
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product))
    {
        return LLONG_MAX;
    }
    return product;
}

static inline bool isTextBlank(int c)
{
    // strchr also finds the null character that ends the set, so it has to be ruled out first.
    return c != '\0' && strchr(TEXT_BLANKS, c) != nullptr;
}

int readTextToken(FILE* fp, char* token, int size)
{
    int c;
    do
    {
        c = getc_unlocked(fp);
    } while (c != EOF && isTextBlank(c));

    if (c == EOF)
    {
        token[0] = '\0';
        return 0;
    }

    // A null character is no part of a text file: it spoils its token.
    int length = 0;
    bool fits = true;
    while (c != EOF && !isTextBlank(c))
    {
        fits = fits && c != '\0' && length < size - 1;
        if (fits)
        {
            token[length++] = (char) c;
        }
        c = getc_unlocked(fp);
    }
    token[length] = '\0';

    // The blank that ends the token has been consumed, so the next read begins after it, on the
    // next line if that blank was a line feed.
    return (fits && c != EOF) ? 1 : -1;
}

// ---------------------------------------------------------------------------
// Memory

namespace
{

// A value of "/proc/meminfo" in bytes, or a negative number.
double meminfoBytes(const char* key)
{
    FILE* fp = fopen("/proc/meminfo", "r");
    if (fp == nullptr)
    {
        return -1.0;
    }
    char line[256];
    double value = -1.0;
    const size_t keyLength = strlen(key);
    while (readTextLine(fp, line, sizeof(line)) != 0)
    {
        // The colon is compared too, so that a key which is only the beginning of a longer name
        // does not match.
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':')
        {
            char* tokens[3];
            long long kb = 0;
            if (text_split(line + keyLength + 1, tokens, 3) >= 1 && text_to_long(tokens[0], &kb))
            {
                value = 1024.0 * (double) kb;
            }
            break;
        }
    }
    fclose(fp);
    return value;
}

// The first number of a small file, or a negative number ("max" and the
// like).
double fileNumber(const char* fileName)
{
    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        return -1.0;
    }
    char line[128];
    double value = -1.0;
    char* tokens[1];
    long long number = 0;
    if (readTextLine(fp, line, sizeof(line)) == 1 && text_split(line, tokens, 1) >= 1 &&
        text_to_long(tokens[0], &number))
    {
        value = (double) number;
    }
    fclose(fp);
    return value;
}

double availableBytes()
{
    // Each figure found below can only lower this bound. Where none can be read it stays infinite
    // and every request fits.
    double available = HUGE_VAL;

    const double memory = meminfoBytes("MemAvailable");
    if (memory >= 0.0)
    {
        const double swap = meminfoBytes("SwapFree");
        available = memory + (swap > 0.0 ? swap : 0.0);
    }

    const double limit = fileNumber("/sys/fs/cgroup/memory.max");
    const double used = fileNumber("/sys/fs/cgroup/memory.current");
    if (limit >= 0.0 && used >= 0.0)
    {
        available = std::min(available, limit - used);
    }

    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    {
        // the first number of statm is the size of the address space in pages
        const double pages = fileNumber("/proc/self/statm");
        const double mapped = pages > 0.0 ? pages * (double) sysconf(_SC_PAGESIZE) : 0.0;
        // This limit counts mapped address space, not memory in use, so the mapped size is
        // subtracted. The result may be negative, and then no checked request fits.
        available = std::min(available, (double) rl.rlim_cur - mapped);
    }

#ifdef KIRUN_MEMORY_BUDGET_MB
    // builds for testing (the sanitizer build) keep every run small
    available = std::min(available, (double) KIRUN_MEMORY_BUDGET_MB * 1024.0 * 1024.0);
#endif

    return available;
}

// Requests below this size are not worth a look at the system's figures.
const double MEMORY_CHECK_THRESHOLD = 64.0 * 1024.0 * 1024.0;

std::atomic<const char*> allocationWhat(nullptr);

// operator new calls its handler again and again until memory is found or the handler does not
// return. Both paths here end the process, so there is no endless loop.
void allocationFailed()
{
    const char* what = allocationWhat.load();
    if (what != nullptr)
    {
        stop_by_format("cannot allocate memory for %s.", what);
    }
    stop_by_error("cannot allocate memory.");
}

}

int threads_for_work(double work, double grain)
{
#ifdef _OPENMP
    const int limit = omp_get_max_threads();
#else
    const int limit = 1;
#endif
    // The comparisons are negated so that a NaN also gives one thread. A second thread needs two
    // full grains: with grain 300, work 500 gives 1 and work 1000 gives 3.
    if (!(grain > 0.0) || !(work >= grain + grain))
    {
        return 1;
    }
    const double count = work / grain;
    // The limit is applied while the count is still a double, because a very large count would not
    // fit an int.
    return count >= (double) limit ? limit : (int) count;
}

ThreadCountScope::ThreadCountScope(int threads)
{
#ifdef _OPENMP
    this->saved = omp_get_max_threads();
    // With 8 threads allowed, 3 lowers the count to 3, while 0 or 12 leaves it at 8.
    if (threads >= 1 && threads < this->saved)
    {
        omp_set_num_threads(threads);
    }
#else
    (void) threads;
    this->saved = 1;
#endif
}

ThreadCountScope::~ThreadCountScope()
{
#ifdef _OPENMP
    if (omp_get_max_threads() != this->saved)
    {
        omp_set_num_threads(this->saved);
    }
#endif
}

bool memory_fits(double bytes)
{
    // Small requests return before any system file is read, which keeps the check cheap for
    // frequent callers.
    return bytes < MEMORY_CHECK_THRESHOLD || bytes <= availableBytes();
}

void check_memory(double bytes, const char* what)
{
    if (!memory_fits(bytes))
    {
        stop_by_format("cannot allocate memory for %s.", what);
    }
}

void install_allocation_handler()
{
    std::set_new_handler(allocationFailed);
}

// Only the pointer is kept, so the text must live as long as the scope. Scopes have to end in the
// reverse order of their start, or an outdated label is put back.
AllocationScope::AllocationScope(const char* what) : previous(allocationWhat.exchange(what))
{
}

AllocationScope::~AllocationScope()
{
    allocationWhat.store(this->previous);
}

// ---------------------------------------------------------------------------
// Groups of files replaced as one

static bool fileExists(const std::string& name)
{
    return access(name.c_str(), F_OK) == 0;
}

std::string AtomicFileGroup::tempName(const std::vector<std::string>& members, size_t member)
{
    // For members a and b this gives "a.new" and "b.tmp". The name "b.new" never comes from here;
    // it exists only once commit has renamed the marker's file, which is why recover can take it
    // as the sign of a complete group.
    return members[member] + (member + 1 == members.size() ? ".tmp" : ".new");
}

void AtomicFileGroup::recover(const std::vector<std::string>& members)
{
    if (members.empty())
    {
        return;
    }

    const std::string& marker = members.back();
    const std::string complete = marker + ".new";
    const size_t count = members.size();

    if (fileExists(complete))
    {
        // the new group is complete: finish moving it into place
        for (size_t i = 0; i + 1 < count; ++i)
        {
            const std::string name = tempName(members, i);
            // A missing file is no error: the member was not opened, or an earlier recover was
            // interrupted after moving it. This lets recover run again from any point.
            if (fileExists(name) && rename(name.c_str(), members[i].c_str()) != 0)
            {
                stop_by_format("cannot open file: %s", members[i].c_str());
            }
        }
        // The marker must move last. While its ".new" file exists, an interrupted move is taken up
        // again by the next recover; moved earlier, the remaining new members would be deleted as
        // leftovers.
        if (rename(complete.c_str(), marker.c_str()) != 0)
        {
            stop_by_format("cannot open file: %s", marker.c_str());
        }
    }
    else
    {
        // an interrupted group: the old files stand
        for (size_t i = 0; i + 1 < count; ++i)
        {
            remove(tempName(members, i).c_str());
        }
    }

    remove(tempName(members, count - 1).c_str());
}

AtomicFileGroup::AtomicFileGroup(const std::vector<std::string>& members)
    : lock(members), members(members), files(members.size(), nullptr), done(false)
{
    recover(members);
}

FileGroupReading::FileGroupReading(const std::vector<std::string>& members) : lock(members)
{
    AtomicFileGroup::recover(members);
}

// The locks this process holds: the lock file's descriptor and how many
// holders share it.
namespace
{
struct HeldLock
{
    int fd;
    int holders;
};

std::map<std::string, HeldLock>& heldLocks()
{
    static std::map<std::string, HeldLock> locks;
    return locks;
}
}

std::string FileGroupLock::lockName(const std::vector<std::string>& members)
{
    return members.empty() ? std::string() : members.back() + ".lock";
}

FileGroupLock::FileGroupLock(const std::vector<std::string>& members) : name(lockName(members))
{
    if (this->name.empty())
    {
        return;
    }

    std::map<std::string, HeldLock>& locks = heldLocks();
    // Locks are found by the text of their name, so all holders in a process must spell the
    // marker's path alike. A second descriptor for the same file would wait for the first one.
    auto held = locks.find(this->name);
    if (held != locks.end())
    {
        held->second.holders++;
        return;
    }

    // Close-on-exec keeps a program started from this process from inheriting the descriptor and
    // holding the lock after it is closed here.
    int fd = ::open(this->name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        // a directory this process may only read: it cannot write a store
        fd = ::open(this->name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd >= 0)
    {
        int status = 0;
        // A signal can interrupt the wait, which is then simply started again.
        while ((status = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
        {
        }
        if (status != 0)
        {
            // no locks on this file system
            close(fd);
            fd = -1;
        }
    }
    // The entry is made even when nothing could be locked, with -1 as descriptor, so that the
    // counting of holders works the same in the destructor.
    locks[this->name] = HeldLock{fd, 1};
}

FileGroupLock::~FileGroupLock()
{
    if (this->name.empty())
    {
        return;
    }

    std::map<std::string, HeldLock>& locks = heldLocks();
    auto held = locks.find(this->name);
    if (held == locks.end() || --held->second.holders > 0)
    {
        return;
    }
    if (held->second.fd >= 0)
    {
        close(held->second.fd);  // releases the lock
    }
    locks.erase(held);
}

AtomicFileGroup::~AtomicFileGroup()
{
    for (FILE* fp : this->files)
    {
        if (fp != nullptr)
        {
            fclose(fp);
        }
    }
    if (!this->done)
    {
        for (size_t i = 0; i < this->members.size(); ++i)
        {
            remove(tempName(this->members, i).c_str());
        }
    }
}

FILE* AtomicFileGroup::open(int member)
{
    // A member that is already open is refused, because opening it again for writing would empty
    // its file and lose the first stream.
    if (member < 0 || (size_t) member >= this->members.size() || this->files[member] != nullptr)
    {
        return nullptr;
    }
    this->files[member] = fopen(tempName(this->members, (size_t) member).c_str(), "w");
    return this->files[member];
}

bool AtomicFileGroup::commit()
{
    const size_t count = this->members.size();
    // Without the marker's file there would be nothing to rename as the sign of completion, so
    // such a group cannot be stored.
    if (count < 1 || this->files[count - 1] == nullptr || this->done)
    {
        return false;
    }

    bool ok = true;
    for (size_t i = 0; i < count; ++i)
    {
        FILE* fp = this->files[i];
        if (fp == nullptr)
        {
            continue;
        }
        // The contents must be on disk before the marker is renamed, or a crash could leave a
        // group that looks complete with empty members. The old result is tested last so that
        // every file is flushed even after a failure.
        ok = fflush(fp) == 0 && ferror(fp) == 0 && fsync(fileno(fp)) == 0 && ok;
        ok = fclose(fp) == 0 && ok;
        this->files[i] = nullptr;
    }

    const std::string& marker = this->members.back();
    const std::string complete = marker + ".new";
    // This rename decides the outcome. If it fails, no member has been touched, and the destructor
    // removes the new files.
    if (!ok || rename(tempName(this->members, count - 1).c_str(), complete.c_str()) != 0)
    {
        return false;
    }

    // From here on the group is stored: a reader's recover would finish it.
    this->done = true;
    // The same code moves the files here and after an interruption. A rename that fails at this
    // point stops the job instead of returning false, so false always means that the old group
    // stands.
    recover(this->members);
    return true;
}
