#!/bin/sh

# CAUTION: do not change file names of `kirun.e_out' and `kirun.q_out'
#kirun --classical    1> kirun.c_out 2> kirun.c_err
kirun --train-energy 1> kirun.e_out 2> kirun.e_err || exit 1
#kirun --train-charge 1> kirun.q_out 2> kirun.q_err
kirun --export >/dev/null 2>&1
