#!/bin/sh

# CAUTION: do not change file names of `espresso.in' and `espresso.out'
# pw.x (the layer of build/platform/bin, first on PATH) on PW_RANKS MPI
# processes of one thread each, which share the k-points out (-nk). mpirun is
# started by its name, so that its ranks find the layer on PATH. The status
# is always 0: the driver judges the run by espresso.out.
n=${PW_RANKS:-2}
OMP_NUM_THREADS=1 mpirun --bind-to none -n $n pw.x -nk $n -in espresso.in 1> espresso.out 2> espresso.err

exit 0
