// The shared helpers that the readers and the stores rely on: bounded lines
// and tokens, the fields of a line, saturating sizes, groups of files
// replaced as one, and the message of an allocation that fails.
#include <gtest/gtest.h>

#include "ArchTestUtil.h"
#include "Common.h"
#include "TestUtil.h"

#include <omp.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace
{

FILE* textFile(const std::string& text)
{
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

}  // namespace

TEST(TextInput, LinesAndTokensAreBoundedAndNeverCut)
{
    // lines: status and text of each call
    {
        const std::string text = std::string("a b\r\n") + std::string(9, 'x') + "\r\n" + std::string(10, 'y') +
                                 "\n" + std::string("nul\0here\n", 9) + "last";
        FILE* fp = textFile(text);
        char line[10];
        const struct
        {
            int status;
            const char* text;
        } expected[] = {{1, "a b"}, {1, "xxxxxxxxx"}, {-1, nullptr}, {-1, nullptr}, {1, "last"}, {0, ""}};
        for (const auto& e : expected)
        {
            EXPECT_EQ(readTextLine(fp, line, sizeof(line)), e.status);
            if (e.text != nullptr)
            {
                EXPECT_STREQ(line, e.text);
            }
        }
        fclose(fp);
    }

    // tokens: a value is whole only when a blank follows it
    {
        const std::string text = std::string("1.5 \n -2e3\t") + std::string(70, '7') + " ok " +
                                 std::string("nul\0x", 5) + " 4.25";
        FILE* fp = textFile(text);
        char token[64];
        const struct
        {
            int status;
            const char* text;
        } expected[] = {{1, "1.5"}, {1, "-2e3"}, {-1, nullptr}, {1, "ok"}, {-1, nullptr}, {-1, "4.25"}, {0, ""}};
        for (const auto& e : expected)
        {
            EXPECT_EQ(readTextToken(fp, token, sizeof(token)), e.status);
            if (e.text != nullptr)
            {
                EXPECT_STREQ(token, e.text);
            }
        }
        fclose(fp);
    }
}

TEST(TextInput, FieldsTellTextFromDamagedNumbers)
{
    const struct
    {
        const char* line;
        int count;
        int ints;  // leadingInts(4)
    } cases[] = {
        {"3 1 1 0", 4, 4}, {"3 1 1", 3, 3}, {"2", 1, 1}, {"3 1 1 word", 4, 3}, {"3 1 1 nan", 4, -1},
        {"3 1 1 1.5", 4, -1}, {"3 99999999999 1", 3, -1}, {"x 1", 2, 0}, {"", 0, 0}, {"1 2 3 4 5 nan", 6, 4},
    };
    for (const auto& c : cases)
    {
        std::string copy = c.line;
        TextFields fields(&copy[0]);
        int values[4];
        EXPECT_EQ(fields.count(), c.count) << c.line;
        EXPECT_EQ(fields.leadingInts(4, values), c.ints) << c.line;
    }

    char line[] = "Si 1.0.0 -inf 0x10 2.5 7";
    TextFields fields(line);
    real value = ZERO;
    EXPECT_STREQ(fields.word(0), "Si");
    EXPECT_EQ(fields.word(6), nullptr);
    EXPECT_FALSE(fields.isNumberLike(0));
    EXPECT_FALSE(fields.isNumberLike(1));  // no number at all
    EXPECT_TRUE(fields.isNumberLike(2));
    EXPECT_TRUE(fields.isNumberLike(3));
    EXPECT_FALSE(fields.toReal(2, &value));
    EXPECT_TRUE(fields.toReal(4, &value));
    EXPECT_EQ(value, (real) 2.5);
    int n = 0;
    EXPECT_TRUE(fields.toInt(5, &n));
    EXPECT_EQ(n, 7);
}

TEST(Sizes, SaturateInsteadOfWrapping)
{
    EXPECT_EQ(size_mul(65536, 65536), 4294967296LL);
    EXPECT_EQ(size_mul(LLONG_MAX / 2, 3), LLONG_MAX);
    EXPECT_EQ(size_mul(-1, 5), LLONG_MAX);
    EXPECT_EQ(size_add(LLONG_MAX, 1), LLONG_MAX);
    EXPECT_EQ(size_add(2, 3), 5);
    EXPECT_EQ(size_add(size_mul(1LL << 40, 1LL << 40), 1), LLONG_MAX);
}

TEST(AtomicFileGroup, ReplacesAllOrNothingAndRecoversEitherWay)
{
    testutil::ScopedTempDir dir;
    const std::vector<std::string> group = {"w_e", "w_q", "w"};
    auto lay = [](const std::vector<std::pair<std::string, std::string>>& files) {
        for (const char* name : {"w", "w_e", "w_q", "w.tmp", "w.new", "w_e.new", "w_q.new"})
        {
            unlink(name);
        }
        for (const auto& f : files)
        {
            testutil::writeFile(f.first, f.second);
        }
    };
    auto contents = [] {
        std::string all;
        for (const char* name : {"w", "w_e", "w_q", "w.tmp", "w.new", "w_e.new", "w_q.new"})
        {
            all += std::string(name) + "=" + (testutil::fileExists(name) ? testutil::readFile(name) : "-") + ";";
        }
        return all;
    };

    // what a kill leaves at each step of a store, and what a reader finds
    const struct
    {
        const char* moment;
        std::vector<std::pair<std::string, std::string>> files;
        const char* recovered;
    } cases[] = {
        {"while writing", {{"w", "old"}, {"w_e", "old"}, {"w_e.new", "ne"}, {"w.tmp", "n"}},
         "w=old;w_e=old;w_q=-;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;"},
        {"at the commit", {{"w", "old"}, {"w_e", "old"}, {"w_e.new", "new"}, {"w.new", "new"}},
         "w=new;w_e=new;w_q=-;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;"},
        {"between the renames", {{"w", "old"}, {"w_e", "new"}, {"w_q", "old"}, {"w.new", "new"}},
         "w=new;w_e=new;w_q=old;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;"},
        {"nothing interrupted", {{"w", "old"}, {"w_e", "old"}},
         "w=old;w_e=old;w_q=-;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;"},
    };
    for (const auto& c : cases)
    {
        lay(c.files);
        AtomicFileGroup::recover(group);
        EXPECT_EQ(contents(), c.recovered) << c.moment;
    }

    // a store writes the members it opens and leaves the others alone
    lay({{"w", "old"}, {"w_e", "old"}, {"w_q", "charges"}, {"w_q.new", "stale"}});
    {
        AtomicFileGroup store(group);
        fputs("new", store.open(0));
        fputs("new", store.open(2));
        EXPECT_EQ(store.open(2), nullptr);  // once
        EXPECT_TRUE(store.commit());
    }
    EXPECT_EQ(contents(), "w=new;w_e=new;w_q=charges;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;");

    // one that is given up leaves nothing behind
    {
        AtomicFileGroup store(group);
        fputs("newer", store.open(0));
        fputs("newer", store.open(2));
    }
    EXPECT_EQ(contents(), "w=new;w_e=new;w_q=charges;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;");

    // without the marker there is no store
    {
        AtomicFileGroup store(group);
        fputs("newer", store.open(0));
        EXPECT_FALSE(store.commit());
    }
    EXPECT_EQ(contents(), "w=new;w_e=new;w_q=charges;w.tmp=-;w.new=-;w_e.new=-;w_q.new=-;");
}

// Not a test of its own: AllocationFailure runs it in a child process.
TEST(AllocationChild, DISABLED_Run)
{
    const char* what = getenv("KIRUN_ALLOCATION_CASE");
    ASSERT_NE(what, nullptr);
    install_allocation_handler();  // as the programs' start does
    {
        AllocationScope outer("outer data");
        AllocationScope scope(what);
        volatile size_t huge = ((size_t) 1) << 62;
        char* p = new char[huge];
        printf("allocated %p\n", (void*) p);
    }
    printf("returned without a stop\n");
    fflush(stdout);
    _exit(0);
}

TEST(AllocationFailure, StopsNamingWhatWasAllocated)
{
    auto r = archtest::runSelf("AllocationChild.DISABLED_Run", "KIRUN_ALLOCATION_CASE", "test data");
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, "[STOP] cannot allocate memory for test data.");

    // more than any machine has
    testutil::ScopedTempDir dir;
    EXPECT_TRUE(memory_fits(1.0e6));
    EXPECT_FALSE(memory_fits(1.0e18));
}

// Threads of a loop by its work: one per grain, at least one, at most what
// the process may use; nothing usable (no grain, no work, not a number) runs
// on the calling thread.
TEST(ThreadsForWork, OnePerGrainWithinTheProcessLimit)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(8);
    const struct
    {
        double work, grain;
        int threads;
    } cases[] = {
        {0.0, 256.0, 1},     {255.0, 256.0, 1},  {511.0, 256.0, 1},  {512.0, 256.0, 2},
        {1000.0, 256.0, 3},  {2048.0, 256.0, 8}, {1.0e12, 256.0, 8}, {100.0, 0.0, 1},
        {100.0, -1.0, 1},    {-5.0, 1.0, 1},     {NAN, 1.0, 1},      {100.0, NAN, 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(threads_for_work(c.work, c.grain), c.threads) << c.work << " " << c.grain;
    }
    omp_set_num_threads(1);
    EXPECT_EQ(threads_for_work(1.0e12, 1.0), 1);
    omp_set_num_threads(saved);
}

// A scope lowers the thread count of the regions inside it, never raises it,
// and puts the count back when it ends, nested scopes in their order.
TEST(ThreadCountScope, LowersWithinAndRestores)
{
    const int saved = omp_get_max_threads();
    const struct
    {
        int before, asked, inside;
    } cases[] = {{8, 3, 3}, {8, 1, 1}, {8, 8, 8}, {8, 20, 8}, {8, 0, 8}, {8, -2, 8}, {1, 4, 1}};
    for (const auto& c : cases)
    {
        omp_set_num_threads(c.before);
        {
            ThreadCountScope scope(c.asked);
            EXPECT_EQ(omp_get_max_threads(), c.inside) << c.before << " " << c.asked;
            int team = 0;
            #pragma omp parallel
            {
                #pragma omp single
                team = omp_get_num_threads();
            }
            EXPECT_EQ(team, c.inside) << c.before << " " << c.asked;
        }
        EXPECT_EQ(omp_get_max_threads(), c.before) << c.before << " " << c.asked;
    }

    omp_set_num_threads(8);
    {
        ThreadCountScope outer(5);
        {
            ThreadCountScope inner(2);
            EXPECT_EQ(omp_get_max_threads(), 2);
        }
        EXPECT_EQ(omp_get_max_threads(), 5);
    }
    EXPECT_EQ(omp_get_max_threads(), 8);
    omp_set_num_threads(saved);
}
