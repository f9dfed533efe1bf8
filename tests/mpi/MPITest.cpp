/*
 * Checks the helpers for rank, sum, minimum, maximum, broadcast and point-to-point copy against
 * values worked out from the rank and the number of processes, so the tests hold for any process
 * count. Each rank starts from data that depends on its rank, calls the helper, and compares its
 * own buffer with the closed formula. The reductions and broadcasts work in place and need every
 * rank to make the same calls in the same order. The last test uses a sum as a gather to compare
 * the random draws of all ranks.
 */
#include <gtest/gtest.h>

#include "Common.h"
#include "MyMPI.h"
#include "Random.h"

#include <vector>

TEST(MPIHelpers, RankAndSize)
{
    const int rank = mympi_get_this_rank();
    const int size = mympi_get_num_procs();
    EXPECT_GE(rank, 0);
    EXPECT_LT(rank, size);
    EXPECT_EQ(mympi_is_root(), rank == 0);
    mympi_wait();
}

TEST(MPIHelpers, Reductions)
{
    const int rank = mympi_get_this_rank();
    const int size = mympi_get_num_procs();

    // Using rank + 1 lets rank 0 contribute too: four ranks give 1 + 2 + 3 + 4 = 10, which is 4 *
    // 5 / 2.
    int ivalues[2] = {rank + 1, -(rank + 1)};
    mympi_sum(ivalues, 2);
    EXPECT_EQ(ivalues[0], size * (size + 1) / 2);
    EXPECT_EQ(ivalues[1], -size * (size + 1) / 2);

    int imin[1] = {rank + 1};
    mympi_min(imin, 1);
    EXPECT_EQ(imin[0], 1);

    float fvalues[3] = {(float) rank, 0.5f, (float) (10 - rank)};
    // The reductions overwrite their input, so the maximum and the minimum need copies taken
    // before the sum.
    float fmaxv[3] = {fvalues[0], fvalues[1], fvalues[2]};
    float fminv[3] = {fvalues[0], fvalues[1], fvalues[2]};
    mympi_sum(fvalues, 3);
    mympi_max(fmaxv, 3);
    mympi_min(fminv, 3);
    EXPECT_EQ(fvalues[0], (float) (size * (size - 1) / 2));
    EXPECT_EQ(fvalues[1], 0.5f * size);
    EXPECT_EQ(fmaxv[0], (float) (size - 1));
    // The third entry falls with the rank, so its maximum comes from rank 0 and its minimum from
    // the last rank, the reverse of the first entry.
    EXPECT_EQ(fmaxv[2], 10.0f);
    EXPECT_EQ(fminv[0], 0.0f);
    EXPECT_EQ(fminv[2], (float) (10 - (size - 1)));

    // Only rank 0 adds 1e300, so the sum stays exactly that. The value is far beyond the float
    // range and would become infinite if the double version went through floats.
    double dvalues[2] = {1.0e300 * (rank == 0 ? 1 : 0), (double) rank};
    double dmaxv[1] = {(double) rank};
    double dminv[1] = {(double) -rank};
    mympi_sum(dvalues, 2);
    mympi_max(dmaxv, 1);
    mympi_min(dminv, 1);
    EXPECT_EQ(dvalues[0], 1.0e300);
    EXPECT_EQ(dvalues[1], (double) (size * (size - 1) / 2));
    EXPECT_EQ(dmaxv[0], (double) (size - 1));
    EXPECT_EQ(dminv[0], (double) -(size - 1));
}

TEST(MPIHelpers, EmptySizesLeaveArraysAlone)
{
    const int rank = mympi_get_this_rank();
    // The start values differ from rank to rank, so any exchange despite the empty size would
    // show.
    int ivalue = 7 + rank;
    double dvalue = 3.0 + rank;
    real rvalue = (real) (2 + rank);
    char cvalue = (char) ('a' + rank);
    mympi_sum(&ivalue, 0);
    mympi_min(&ivalue, -1);
    mympi_max(&dvalue, 0);
    mympi_share(&rvalue, 0);
    mympi_share(&cvalue, 0);
    // With a count of 0 nothing may be sent, even though rank 1 does not exist in a run of one
    // process.
    mympi_transfer(&ivalue, &ivalue, 0, 1, 5);
    EXPECT_EQ(ivalue, 7 + rank);
    EXPECT_EQ(dvalue, 3.0 + rank);
    EXPECT_EQ(rvalue, (real) (2 + rank));
    EXPECT_EQ(cvalue, (char) ('a' + rank));
    mympi_wait();
}

TEST(MPIHelpers, ShareGivesRootValues)
{
    const int rank = mympi_get_this_rank();
    char text[8];
    snprintf(text, sizeof(text), "rank%d", rank);
    int ivalues[3] = {rank, rank * 2, 42};
    float fvalue = 1.5f + rank;
    double dvalues[2] = {0.25 + rank, -rank * 1.0};

    // All 8 bytes are shared, so the terminating zero travels with the text.
    mympi_share(text, 8);
    mympi_share(ivalues, 3);
    mympi_share(&fvalue, 1);
    mympi_share(dvalues, 2);

    EXPECT_STREQ(text, "rank0");
    EXPECT_EQ(ivalues[0], 0);
    EXPECT_EQ(ivalues[1], 0);
    EXPECT_EQ(ivalues[2], 42);
    EXPECT_EQ(fvalue, 1.5f);
    EXPECT_EQ(dvalues[0], 0.25);
    EXPECT_EQ(dvalues[1], 0.0);
}

TEST(MPIHelpers, TransferDealsFromRoot)
{
    const int rank = mympi_get_this_rank();
    const int size = mympi_get_num_procs();

    // Rank 0 sends a distinct block to every rank, itself included (a local copy).
    for (int irank = 0; irank < size; ++irank)
    {
        std::vector<int> isrc(4), idst(4, -1);
        std::vector<double> dsrc(3), ddst(3, -1.0);
        std::vector<float> fsrc(2), fdst(2, -1.0f);
        // Sources on the other ranks hold -7 and destinations start at -1, so a copy from the
        // wrong rank and a missing copy give different wrong values.
        for (int k = 0; k < 4; ++k) isrc[k] = rank == 0 ? 100 * irank + k : -7;
        for (int k = 0; k < 3; ++k) dsrc[k] = rank == 0 ? irank + 0.5 * k : -7.0;
        for (int k = 0; k < 2; ++k) fsrc[k] = rank == 0 ? irank - 0.25f * k : -7.0f;

        // Every rank makes every call, also those that neither send nor receive; their buffers
        // must stay at -1. The last argument differs for each type and destination, such as 21, 22
        // and 23 for rank 2.
        mympi_transfer(isrc.data(), idst.data(), 4, irank, 10 * irank + 1);
        mympi_transfer(dsrc.data(), ddst.data(), 3, irank, 10 * irank + 2);
        mympi_transfer(fsrc.data(), fdst.data(), 2, irank, 10 * irank + 3);

        if (rank == irank)
        {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(idst[k], 100 * irank + k);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(ddst[k], irank + 0.5 * k);
            for (int k = 0; k < 2; ++k) EXPECT_EQ(fdst[k], irank - 0.25f * k);
        }
        else
        {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(idst[k], -1);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(ddst[k], -1.0);
            for (int k = 0; k < 2; ++k) EXPECT_EQ(fdst[k], -1.0f);
        }
    }
    mympi_wait();
}

// Ranks seed from the same clock second plus their rank: their draws differ.
TEST(MPIHelpers, RanksDrawDifferentSequences)
{
    const int rank = mympi_get_this_rank();
    const int size = mympi_get_num_procs();

    double draws[4];
    for (int k = 0; k < 4; ++k)
    {
        draws[k] = random_real_double();
    }

    // Each rank fills only its own four slots and leaves zeros elsewhere, so the sum returns every
    // draw unchanged. Rank 1 owns slots 4 to 7.
    std::vector<double> all(4 * size, 0.0);
    for (int k = 0; k < 4; ++k)
    {
        all[4 * rank + k] = draws[k];
    }
    mympi_sum(all.data(), 4 * size);

    for (int i = 0; i < size; ++i)
    {
        for (int j = i + 1; j < size; ++j)
        {
            bool same = true;
            for (int k = 0; k < 4; ++k)
            {
                // Two ranks count as equal only if all four draws agree, so one chance match does
                // not fail the test. With a single rank there are no pairs.
                same = same && all[4 * i + k] == all[4 * j + k];
            }
            EXPECT_FALSE(same) << "ranks " << i << " and " << j;
        }
    }
}
