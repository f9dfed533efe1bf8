#!/bin/sh

# CAUTION: do not change file names of `inp.lammps' and `out.lammps'
# The lammps layer: one process of MD_THREADS threads (one is best for a cell
# of eight atoms). The script's status is the program's.
OMP_NUM_THREADS=${MD_THREADS:-1} lammps < inp.lammps 1> out.lammps 2> err.lammps
