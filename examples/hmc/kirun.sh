#!/bin/sh

# CAUTION: do not change file names of `kirun.e_out' and `kirun.q_out'
# The trainer on TRAIN_RANKS MPI processes of TRAIN_THREADS threads each; the
# export is one process. A failed training ends the script with status 1, so
# that the networks of the period before never pass for new ones.
mpirun --bind-to none -n ${TRAIN_RANKS:-2} kirun --omp ${TRAIN_THREADS:-2} --train-energy 1> kirun.e_out 2> kirun.e_err || exit 1
kirun --export >/dev/null 2>&1
